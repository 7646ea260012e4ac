#include "Settings.h"

#include "IniFile.h"

#include <common/Error.h>
#include <common/StrToInt.h>

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QUrl>

#include <algorithm>
#include <cmath>
#include <functional>
#include <optional>

QString Settings::Counter::name() const
{
    return (kind == Kind::Pulses ? u"IMPULSIONS_D" : u"MARCHE_D") + QString::number(input);
}

namespace SettingsFile {

namespace {
const QString kCOM = QStringLiteral("COM");
const QString kHTTP = QStringLiteral("HTTP");
const QString kMQTT = QStringLiteral("MQTT");
const QString kCOUNTERS = QStringLiteral("COMPTEURS");

// A number of our own in [HTTP]: missing or empty gives the default, and a
// whole number out of range, however long, is brought into it; anything
// else raises Error naming the key and what it takes.
qint32 readBounded(const IniFile &ini, const QString &key, qint32 fallback, qint32 min, qint32 max,
                   const QString &unit)
{
    const QString text = ini.readString(kHTTP, key, QString()).trimmed();
    if (text.isEmpty())
        return fallback;
    static const QRegularExpression integer(QStringLiteral("\\A[+-]?[0-9]+\\z"));
    if (!integer.match(text).hasMatch())
        throw Error(QStringLiteral("[HTTP] %1=%2 : nombre entier attendu, de %3 à %4 %5")
                        .arg(key, text)
                        .arg(min)
                        .arg(max)
                        .arg(unit));
    bool ok = false;
    const qlonglong v = text.toLongLong(&ok);
    if (!ok)
        return text.startsWith(u'-') ? min : max;
    return static_cast<qint32>(std::clamp<qlonglong>(v, min, max));
}

// [MQTT] ADRESSE into host, port and TLS; raises Error for an address that
// names no broker, with what it should look like.
void readMqttAddress(Settings::Mqtt &m)
{
    const auto refusal = [&](const QString &reason) {
        throw Error(u"[MQTT] ADRESSE=" + m.address + u" : " + reason +
                    u" (attendu : mqtt://hôte:1883 ou mqtts://hôte:8883)");
    };
    const QUrl url(m.address, QUrl::StrictMode);
    const QString scheme = url.scheme().toLower();
    if (!url.isValid() || (scheme != u"mqtt" && scheme != u"mqtts"))
        refusal(QStringLiteral("adresse non reconnue"));
    if (url.host().isEmpty())
        refusal(QStringLiteral("l'hôte manque"));
    if (!url.path().isEmpty() && url.path() != u"/")
        refusal(QStringLiteral("un broker MQTT n'a pas de chemin"));
    if (!url.userInfo().isEmpty())
        refusal(QStringLiteral("le login et le mot de passe vont dans LOGIN et PASS"));
    m.tls = scheme == u"mqtts";
    const int port = url.port(m.tls ? 8883 : 1883);
    if (port <= 0)
        refusal(QStringLiteral("port invalide"));
    m.port = quint16(port);
    m.host = url.host();
}

// A topic's first levels as [MQTT] `key` gives them: raises Error for what
// the broker would refuse or put out of reach of the hubs.
void checkMqttTopic(const QString &key, const QString &value)
{
    const auto refusal = [&](const QString &reason) {
        throw Error(u"[MQTT] " + key + u'=' + value + u" : " + reason);
    };
    if (std::any_of(value.cbegin(), value.cend(),
                    [](QChar c) { return c.category() == QChar::Other_Control; }))
        refusal(QStringLiteral("les caractères de contrôle sont interdits dans un sujet"));
    if (value.contains(u'+') || value.contains(u'#'))
        refusal(QStringLiteral("les caractères + et # sont réservés aux abonnements"));
    if (value.startsWith(u'$'))
        refusal(QStringLiteral("les sujets commençant par $ sont réservés au broker"));
    if (value.split(u'/').contains(QString()))
        refusal(QStringLiteral("niveau vide (deux / de suite, ou un / au début ou à la fin)"));
}

// One line of [COMPTEURS]: "D<n>=impulsions|marche [factor [unit]]". The
// factor takes a decimal point or comma, as people write it here.
Settings::Counter readCounter(const QString &key, const QString &value)
{
    const auto refusal = [&](const QString &reason) {
        throw Error(u"[COMPTEURS] " + key + u'=' + value + u" : " + reason);
    };
    static const QRegularExpression input(QStringLiteral("\\AD([0-7])\\z"),
                                          QRegularExpression::CaseInsensitiveOption);
    const QRegularExpressionMatch m = input.match(key.trimmed());
    if (!m.hasMatch())
        refusal(QStringLiteral("entrée inconnue (D0 à D7)"));
    Settings::Counter c;
    c.input = m.captured(1).toInt();
    QStringList words = value.simplified().split(u' ', Qt::SkipEmptyParts);
    const QString kind = words.isEmpty() ? QString() : words.takeFirst().toLower();
    if (kind == u"impulsions")
        c.kind = Settings::Counter::Kind::Pulses;
    else if (kind == u"marche")
        c.kind = Settings::Counter::Kind::OnTime;
    else
        refusal(QStringLiteral("« impulsions » ou « marche » attendu"));
    if (!words.isEmpty()) {
        bool ok = false;
        c.factor = QString(words.takeFirst()).replace(u',', u'.').toDouble(&ok);
        if (!ok || !std::isfinite(c.factor) || c.factor <= 0)
            refusal(QStringLiteral("facteur attendu après le genre, un nombre positif "
                                   "(impulsions 0.5 L)"));
        c.unit = words.join(u' ');
    }
    return c;
}

void readCounters(QList<Settings::Counter> &counters, const IniFile &ini,
                  const std::function<void(const Error &)> &note)
{
    counters.clear();
    for (const QString &key : ini.keys(kCOUNTERS)) {
        try {
            const Settings::Counter c = readCounter(key, ini.readString(kCOUNTERS, key, QString()));
            counters.append(c);
        } catch (const Error &e) {
            note(e);
        }
    }
    std::sort(
        counters.begin(), counters.end(),
        [](const Settings::Counter &a, const Settings::Counter &b) { return a.input < b.input; });
}

void readMqtt(Settings::Mqtt &m, const IniFile &ini)
{
    const Settings::Mqtt d;
    m = d;
    m.address = ini.readString(kMQTT, QStringLiteral("ADRESSE"), {});
    m.ca = ini.readString(kMQTT, QStringLiteral("CA"), {});
    m.login = ini.readString(kMQTT, QStringLiteral("LOGIN"), {});
    m.pass = ini.readString(kMQTT, QStringLiteral("PASS"), {});
    m.prefix = ini.readString(kMQTT, QStringLiteral("PREFIXE"), d.prefix);
    m.name = ini.readString(kMQTT, QStringLiteral("NOM"), d.name);
    m.discovery = ini.readString(kMQTT, QStringLiteral("DECOUVERTE"), d.discovery);
    // Topics are joined with '/': a prefix typed with its own slashes at
    // either end would give empty levels.
    while (m.prefix.endsWith(u'/'))
        m.prefix.chop(1);
    while (m.prefix.startsWith(u'/'))
        m.prefix.remove(0, 1);
    if (m.prefix.isEmpty())
        m.prefix = d.prefix;
    if (m.name.trimmed().isEmpty())
        m.name = d.name;
    checkMqttTopic(QStringLiteral("PREFIXE"), m.prefix);
    if (!m.discovery.isEmpty())
        checkMqttTopic(QStringLiteral("DECOUVERTE"), m.discovery);
    if (!m.address.isEmpty())
        readMqttAddress(m);
}
} // namespace

QString path()
{
    const QDir folder = QFileInfo(QCoreApplication::applicationFilePath()).absoluteDir();
    const QString beside = folder.filePath(FileName);
    if (QFileInfo::exists(beside))
        return beside;
    // An installed copy, its menu entry under share/ beside bin/, keeps one
    // file per user, even for an administrator who could write beside it.
    const bool installed =
        QFileInfo::exists(folder.filePath(QStringLiteral("../share/applications/tessivo.desktop")));
    if (!installed && QFileInfo(folder.absolutePath()).isWritable())
        return beside;
    const QString config = QStandardPaths::writableLocation(QStandardPaths::AppConfigLocation);
    QDir().mkpath(config);
    return QDir(config).filePath(FileName);
}

void load(Settings &s, const QString &filePath)
{
    const IniFile ini = IniFile::read(filePath);

    s.devices.clear();
    for (int n = 1; n <= 9; ++n) {
        if (const auto name = ini.value(kCOM, QStringLiteral("COM%1").arg(n));
            name && !name->isEmpty())
            s.devices.insert(n, *name);
    }
    // Read with the port devices, before anything can stop the load, and
    // never written: a choice made by hand in the file.
    s.retry = ini.readString(kHTTP, QStringLiteral("REPRISE"), QStringLiteral("0")) == u"1";

    // A missing key gives the value a default Settings holds.
    const Settings d;
    s.com = ini.readString(kCOM, kCOM, d.com);
    s.login = ini.readString(kHTTP, QStringLiteral("LOGIN"), d.login);
    s.pass = ini.readString(kHTTP, QStringLiteral("PASS"), d.pass);
    s.sending = ini.readString(kHTTP, QStringLiteral("ENVOI"),
                               d.sending ? QStringLiteral("1") : QStringLiteral("0")) == u"1";
    s.period = std::clamp(
        StrToInt(ini.readString(kHTTP, QStringLiteral("PERIODE"), QString::number(d.period))),
        Settings::MinPeriod, Settings::MaxPeriod);
    s.address = ini.readString(kHTTP, QStringLiteral("ADRESSE"), d.address);

    // Chosen by hand in the file, like REPRISE, and never written.
    s.change = ini.readString(kHTTP, QStringLiteral("CHANGEMENT"), QStringLiteral("0")) == u"1";
    // Each key is read whatever the one before it holds; the first error
    // is raised once all are read.
    std::optional<Error> error;
    const auto read = [&](auto &&reading) {
        try {
            reading();
        } catch (const Error &e) {
            if (!error)
                error = e;
        }
    };
    read([&] {
        s.debounce = readBounded(ini, QStringLiteral("ANTIREBOND"), d.debounce, 0,
                                 Settings::MaxDebounce, QStringLiteral("millisecondes"));
    });
    read([&] {
        s.maxChanges =
            readBounded(ini, QStringLiteral("MAXCHANGEMENTS"), d.maxChanges, 1,
                        Settings::MaxChangesLimit, QStringLiteral("rapports par seconde"));
    });
    // The broker comes last, like the keys above never written: a wrong
    // address raises Error with every other key read, and the HTTP reports
    // run as before.
    read([&] { readMqtt(s.mqtt, ini); });
    // Each line on its own: a wrong one is said, and the others count.
    readCounters(s.counters, ini, [&](const Error &e) {
        if (!error)
            error = e;
    });
    if (error)
        throw *error;
}

bool hasAddress(const QString &filePath)
{
    const auto address = IniFile::read(filePath).value(kHTTP, QStringLiteral("ADRESSE"));
    return address && !address->isEmpty();
}

void record(const Settings &s, const QString &filePath, bool keepAddress)
{
    IniFile ini = IniFile::read(filePath);
    ini.write(kCOM, kCOM, s.com);
    ini.write(kHTTP, QStringLiteral("LOGIN"), s.login);
    ini.write(kHTTP, QStringLiteral("PASS"), s.pass);
    ini.write(kHTTP, QStringLiteral("ENVOI"),
              s.sending ? QStringLiteral("1") : QStringLiteral("0"));
    ini.write(kHTTP, QStringLiteral("PERIODE"), QString::number(s.period));
    if (!keepAddress)
        ini.write(kHTTP, QStringLiteral("ADRESSE"), s.address);
    if (!ini.record(filePath))
        throw Error(u"Impossible d'écrire dans " + QDir::toNativeSeparators(filePath));
}

} // namespace SettingsFile
