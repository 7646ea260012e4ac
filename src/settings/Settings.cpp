#include "Settings.h"

#include "IniFile.h"

#include <common/Erreur.h>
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
const QString kCOMPTEURS = QStringLiteral("COMPTEURS");

// A number of our own in [HTTP]: missing or empty gives the default, and a
// whole number out of range, however long, is brought into it; anything
// else raises Erreur naming the key and what it takes.
qint32 lireBorne(const IniFile &ini, const QString &cle, qint32 defaut, qint32 min, qint32 max,
                 const QString &unite)
{
    const QString texte = ini.lireChaine(kHTTP, cle, QString()).trimmed();
    if (texte.isEmpty())
        return defaut;
    static const QRegularExpression entier(QStringLiteral("\\A[+-]?[0-9]+\\z"));
    if (!entier.match(texte).hasMatch())
        throw Erreur(QStringLiteral("[HTTP] %1=%2 : nombre entier attendu, de %3 à %4 %5")
                         .arg(cle, texte)
                         .arg(min)
                         .arg(max)
                         .arg(unite));
    bool ok = false;
    const qlonglong v = texte.toLongLong(&ok);
    if (!ok)
        return texte.startsWith(u'-') ? min : max;
    return static_cast<qint32>(std::clamp<qlonglong>(v, min, max));
}

// [MQTT] ADRESSE into host, port and TLS; raises Erreur for an address that
// names no broker, with what it should look like.
void lireAdresseMqtt(Settings::Mqtt &m)
{
    const auto refus = [&](const QString &raison) {
        throw Erreur(u"[MQTT] ADRESSE=" + m.adresse + u" : " + raison +
                     u" (attendu : mqtt://hôte:1883 ou mqtts://hôte:8883)");
    };
    const QUrl url(m.adresse, QUrl::StrictMode);
    const QString schema = url.scheme().toLower();
    if (!url.isValid() || (schema != u"mqtt" && schema != u"mqtts"))
        refus(QStringLiteral("adresse non reconnue"));
    if (url.host().isEmpty())
        refus(QStringLiteral("l'hôte manque"));
    if (!url.path().isEmpty() && url.path() != u"/")
        refus(QStringLiteral("un broker MQTT n'a pas de chemin"));
    if (!url.userInfo().isEmpty())
        refus(QStringLiteral("le login et le mot de passe vont dans LOGIN et PASS"));
    m.tls = schema == u"mqtts";
    const int port = url.port(m.tls ? 8883 : 1883);
    if (port <= 0)
        refus(QStringLiteral("port invalide"));
    m.port = quint16(port);
    m.hote = url.host();
}

// A topic's first levels as [MQTT] `cle` gives them: raises Erreur for what
// the broker would refuse or put out of reach of the hubs.
void verifierSujetMqtt(const QString &cle, const QString &valeur)
{
    const auto refus = [&](const QString &raison) {
        throw Erreur(u"[MQTT] " + cle + u'=' + valeur + u" : " + raison);
    };
    if (std::any_of(valeur.cbegin(), valeur.cend(),
                    [](QChar c) { return c.category() == QChar::Other_Control; }))
        refus(QStringLiteral("les caractères de contrôle sont interdits dans un sujet"));
    if (valeur.contains(u'+') || valeur.contains(u'#'))
        refus(QStringLiteral("les caractères + et # sont réservés aux abonnements"));
    if (valeur.startsWith(u'$'))
        refus(QStringLiteral("les sujets commençant par $ sont réservés au broker"));
    if (valeur.split(u'/').contains(QString()))
        refus(QStringLiteral("niveau vide (deux / de suite, ou un / au début ou à la fin)"));
}

// One line of [COMPTEURS]: "D<n>=impulsions|marche [factor [unit]]". The
// factor takes a decimal point or comma, as people write it here.
Settings::Counter lireCompteur(const QString &cle, const QString &valeur)
{
    const auto refus = [&](const QString &raison) {
        throw Erreur(u"[COMPTEURS] " + cle + u'=' + valeur + u" : " + raison);
    };
    static const QRegularExpression entree(QStringLiteral("\\AD([0-7])\\z"),
                                           QRegularExpression::CaseInsensitiveOption);
    const QRegularExpressionMatch m = entree.match(cle.trimmed());
    if (!m.hasMatch())
        refus(QStringLiteral("entrée inconnue (D0 à D7)"));
    Settings::Counter c;
    c.input = m.captured(1).toInt();
    QStringList mots = valeur.simplified().split(u' ', Qt::SkipEmptyParts);
    const QString sorte = mots.isEmpty() ? QString() : mots.takeFirst().toLower();
    if (sorte == u"impulsions")
        c.kind = Settings::Counter::Kind::Pulses;
    else if (sorte == u"marche")
        c.kind = Settings::Counter::Kind::OnTime;
    else
        refus(QStringLiteral("« impulsions » ou « marche » attendu"));
    if (!mots.isEmpty()) {
        bool ok = false;
        c.factor = QString(mots.takeFirst()).replace(u',', u'.').toDouble(&ok);
        if (!ok || !std::isfinite(c.factor) || c.factor <= 0)
            refus(QStringLiteral("facteur attendu après le genre, un nombre positif "
                                 "(impulsions 0.5 L)"));
        c.unit = mots.join(u' ');
    }
    return c;
}

void lireCompteurs(QList<Settings::Counter> &compteurs, const IniFile &ini,
                   const std::function<void(const Erreur &)> &noter)
{
    compteurs.clear();
    for (const QString &cle : ini.cles(kCOMPTEURS)) {
        try {
            const Settings::Counter c =
                lireCompteur(cle, ini.lireChaine(kCOMPTEURS, cle, QString()));
            compteurs.append(c);
        } catch (const Erreur &e) {
            noter(e);
        }
    }
    std::sort(
        compteurs.begin(), compteurs.end(),
        [](const Settings::Counter &a, const Settings::Counter &b) { return a.input < b.input; });
}

void lireMqtt(Settings::Mqtt &m, const IniFile &ini)
{
    const Settings::Mqtt d;
    m = d;
    m.adresse = ini.lireChaine(kMQTT, QStringLiteral("ADRESSE"), {});
    m.ca = ini.lireChaine(kMQTT, QStringLiteral("CA"), {});
    m.login = ini.lireChaine(kMQTT, QStringLiteral("LOGIN"), {});
    m.pass = ini.lireChaine(kMQTT, QStringLiteral("PASS"), {});
    m.prefixe = ini.lireChaine(kMQTT, QStringLiteral("PREFIXE"), d.prefixe);
    m.nom = ini.lireChaine(kMQTT, QStringLiteral("NOM"), d.nom);
    m.decouverte = ini.lireChaine(kMQTT, QStringLiteral("DECOUVERTE"), d.decouverte);
    // Topics are joined with '/': a prefix typed with its own slashes at
    // either end would give empty levels.
    while (m.prefixe.endsWith(u'/'))
        m.prefixe.chop(1);
    while (m.prefixe.startsWith(u'/'))
        m.prefixe.remove(0, 1);
    if (m.prefixe.isEmpty())
        m.prefixe = d.prefixe;
    if (m.nom.trimmed().isEmpty())
        m.nom = d.nom;
    verifierSujetMqtt(QStringLiteral("PREFIXE"), m.prefixe);
    if (!m.decouverte.isEmpty())
        verifierSujetMqtt(QStringLiteral("DECOUVERTE"), m.decouverte);
    if (!m.adresse.isEmpty())
        lireAdresseMqtt(m);
}
} // namespace

QString chemin()
{
    const QDir dossier = QFileInfo(QCoreApplication::applicationFilePath()).absoluteDir();
    const QString aCote = dossier.filePath(NomFichier);
    if (QFileInfo::exists(aCote))
        return aCote;
    // An installed copy, its menu entry under share/ beside bin/, keeps one
    // file per user, even for an administrator who could write beside it.
    const bool installe = QFileInfo::exists(
        dossier.filePath(QStringLiteral("../share/applications/tessivo.desktop")));
    if (!installe && QFileInfo(dossier.absolutePath()).isWritable())
        return aCote;
    const QString config = QStandardPaths::writableLocation(QStandardPaths::AppConfigLocation);
    QDir().mkpath(config);
    return QDir(config).filePath(NomFichier);
}

void charger(Settings &s, const QString &cheminFichier)
{
    const IniFile ini = IniFile::lire(cheminFichier);

    s.peripheriques.clear();
    for (int n = 1; n <= 9; ++n) {
        if (const auto nom = ini.valeur(kCOM, QStringLiteral("COM%1").arg(n));
            nom && !nom->isEmpty())
            s.peripheriques.insert(n, *nom);
    }
    // Read with the port devices, before anything can stop the load, and
    // never written: a choice made by hand in the file.
    s.reprise = ini.lireChaine(kHTTP, QStringLiteral("REPRISE"), QStringLiteral("0")) == u"1";

    // A missing key gives the value a default Settings holds.
    const Settings d;
    s.com = ini.lireChaine(kCOM, kCOM, d.com);
    s.login = ini.lireChaine(kHTTP, QStringLiteral("LOGIN"), d.login);
    s.pass = ini.lireChaine(kHTTP, QStringLiteral("PASS"), d.pass);
    s.envoi = ini.lireChaine(kHTTP, QStringLiteral("ENVOI"),
                             d.envoi ? QStringLiteral("1") : QStringLiteral("0")) == u"1";
    s.periode = std::clamp(
        StrToInt(ini.lireChaine(kHTTP, QStringLiteral("PERIODE"), QString::number(d.periode))),
        Settings::PeriodeMin, Settings::PeriodeMax);
    s.adresse = ini.lireChaine(kHTTP, QStringLiteral("ADRESSE"), d.adresse);

    // Chosen by hand in the file, like REPRISE, and never written.
    s.changement = ini.lireChaine(kHTTP, QStringLiteral("CHANGEMENT"), QStringLiteral("0")) == u"1";
    // Each key is read whatever the one before it holds; the first error
    // is raised once all are read.
    std::optional<Erreur> erreur;
    const auto lire = [&](auto &&lecture) {
        try {
            lecture();
        } catch (const Erreur &e) {
            if (!erreur)
                erreur = e;
        }
    };
    lire([&] {
        s.antirebond = lireBorne(ini, QStringLiteral("ANTIREBOND"), d.antirebond, 0,
                                 Settings::AntirebondMax, QStringLiteral("millisecondes"));
    });
    lire([&] {
        s.maxChangements =
            lireBorne(ini, QStringLiteral("MAXCHANGEMENTS"), d.maxChangements, 1,
                      Settings::MaxChangementsMax, QStringLiteral("rapports par seconde"));
    });
    // The broker comes last, like the keys above never written: a wrong
    // address raises Erreur with every other key read, and the HTTP reports
    // run as before.
    lire([&] { lireMqtt(s.mqtt, ini); });
    // Each line on its own: a wrong one is said, and the others count.
    lireCompteurs(s.compteurs, ini, [&](const Erreur &e) {
        if (!erreur)
            erreur = e;
    });
    if (erreur)
        throw *erreur;
}

bool donneAdresse(const QString &cheminFichier)
{
    const auto adresse = IniFile::lire(cheminFichier).valeur(kHTTP, QStringLiteral("ADRESSE"));
    return adresse && !adresse->isEmpty();
}

void enregistrer(const Settings &s, const QString &cheminFichier, bool garderAdresse)
{
    IniFile ini = IniFile::lire(cheminFichier);
    ini.ecrire(kCOM, kCOM, s.com);
    ini.ecrire(kHTTP, QStringLiteral("LOGIN"), s.login);
    ini.ecrire(kHTTP, QStringLiteral("PASS"), s.pass);
    ini.ecrire(kHTTP, QStringLiteral("ENVOI"), s.envoi ? QStringLiteral("1") : QStringLiteral("0"));
    ini.ecrire(kHTTP, QStringLiteral("PERIODE"), QString::number(s.periode));
    if (!garderAdresse)
        ini.ecrire(kHTTP, QStringLiteral("ADRESSE"), s.adresse);
    if (!ini.enregistrer(cheminFichier))
        throw Erreur(u"Impossible d'écrire dans " + QDir::toNativeSeparators(cheminFichier));
}

} // namespace SettingsFile
