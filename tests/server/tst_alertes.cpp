// What the report server tells: the real receiver in a process, a web hook
// of the test's own on loopback, the real mail chain (Debian's msmtp as
// sendmail, delivering to an aiosmtpd server on loopback), SQLite and a
// PostgreSQL server of the test's own, and the page in headless Chromium.

#include "ReceiverProcess.h"
#include "ThrowawayPostgres.h"
#include <server/alerts/AlertRules.h>
#include <server/storage/Migrations.h>
#include <server/storage/ReceivedReport.h>
#include <server/storage/Store.h>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QScopeGuard>
#include <QSqlQuery>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QTimeZone>
#include <QUrl>

#include <ctime>
#include <memory>

namespace {

// A web hook on loopback: records each POST (path, body) and answers 200,
// 503, never, or with the test's own bytes (then a filler, the connection
// left open); "/ailleurs" always gets 200, for a redirection to follow.
class WebHook final : public QObject
{
public:
    enum class Mode
    {
        Answers,
        Failing,
        Silent,
        Raw
    };

    struct Call
    {
        QByteArray path;
        QByteArray body;
    };

    explicit WebHook(Mode mode = Mode::Answers)
        : m_mode(mode)
    {
        m_server.listen(QHostAddress::LocalHost);
        connect(&m_server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket *s = m_server.nextPendingConnection()) {
                m_openSockets.append(s);
                connect(s, &QTcpSocket::readyRead, this, [this, s] { read(s); });
                connect(s, &QTcpSocket::disconnected, this, [this, s] {
                    m_openSockets.removeAll(s);
                    s->deleteLater();
                });
            }
        });
    }

    // Its connections still open go without telling a half-destroyed hook.
    ~WebHook() override
    {
        for (QTcpSocket *s : m_server.findChildren<QTcpSocket *>())
            s->disconnect(this);
    }

    QString url(const QString &path = QStringLiteral("/alerte")) const
    {
        return QStringLiteral("http://127.0.0.1:%1%2").arg(m_server.serverPort()).arg(path);
    }
    void setMode(Mode mode) { m_mode = mode; }
    void setRaw(const QByteArray &reply, qint64 filler)
    {
        m_mode = Mode::Raw;
        m_raw = reply;
        m_filler = filler;
    }
    const QList<Call> &calls() const { return m_calls; }
    // Requests read and left unanswered, their connection still open.
    qsizetype pending() const { return m_openSockets.size(); }
    // The bodies whose JSON "evenement" is genre, for a board.
    QList<QJsonObject> events(const QString &kind, const QString &board) const
    {
        QList<QJsonObject> result;
        for (const Call &a : m_calls) {
            const QJsonObject o = QJsonDocument::fromJson(a.body).object();
            if (o.value(QStringLiteral("evenement")).toString() == kind &&
                o.value(QStringLiteral("carte")).toString() == board)
                result << o;
        }
        return result;
    }

private:
    void read(QTcpSocket *s)
    {
        QByteArray &buffer = m_buffers[s];
        buffer += s->readAll();
        const qsizetype end = buffer.indexOf("\r\n\r\n");
        if (end < 0)
            return;
        qsizetype length = 0;
        for (const QByteArray &line : buffer.left(end).split('\n')) {
            if (line.toLower().startsWith("content-length:"))
                length = line.mid(15).trimmed().toLongLong();
        }
        if (buffer.size() < end + 4 + length)
            return;
        const QList<QByteArray> first = buffer.left(buffer.indexOf("\r\n")).split(' ');
        m_calls.append({first.value(1), buffer.mid(end + 4, length)});
        m_buffers.remove(s);
        if (m_mode == Mode::Silent)
            return;
        if (m_mode == Mode::Raw && first.value(1) != "/ailleurs") {
            s->write(m_raw);
            const QByteArray bloc(64 * 1024, 'x');
            for (qint64 rest = m_filler; rest > 0; rest -= bloc.size())
                s->write(bloc.left(std::min<qint64>(rest, bloc.size())));
            return;
        }
        s->write(
            m_mode != Mode::Failing
                ? QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok")
                : QByteArray("HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\n"
                             "Connection: close\r\n\r\n"));
        s->disconnectFromHost();
    }

    Mode m_mode;
    QByteArray m_raw;
    qint64 m_filler = 0;
    QTcpServer m_server;
    QList<Call> m_calls;
    QList<QTcpSocket *> m_openSockets;
    QHash<QTcpSocket *, QByteArray> m_buffers;
};

// The real mail chain: an aiosmtpd server on a free loopback port and a
// sendmail that is msmtp pointed at it.
class MailChain final
{
public:
    ~MailChain()
    {
        m_smtp.kill();
        m_smtp.waitForFinished();
    }

    // Empty when it runs; otherwise why not (for QSKIP).
    QString start()
    {
        if (QStandardPaths::findExecutable(QStringLiteral("msmtp")).isEmpty())
            return QStringLiteral("msmtp est absent (paquet msmtp)");
        // Debian's own Python, where its python3-aiosmtpd is, whatever
        // python3 comes first on the PATH.
        m_python = QFile::exists(QStringLiteral("/usr/bin/python3"))
                       ? QStringLiteral("/usr/bin/python3")
                       : QStringLiteral("python3");
        QProcess attempt;
        attempt.start(m_python, {QStringLiteral("-c"), QStringLiteral("import aiosmtpd")});
        if (!attempt.waitForFinished(30000) || attempt.exitCode() != 0)
            return QStringLiteral("aiosmtpd est absent (paquet python3-aiosmtpd)");
        QDir().mkpath(mailbox());
        m_smtp.start(m_python, {QStringLiteral(TESSIVO_SMTP_BOUCLE), mailbox()});
        if (!m_smtp.waitForReadyRead(30000))
            return QStringLiteral("le serveur SMTP ne démarre pas : ") +
                   QString::fromUtf8(m_smtp.readAllStandardError());
        const int port = m_smtp.readLine().trimmed().toInt();
        QFile conf(m_folder.filePath(QStringLiteral("msmtprc")));
        conf.open(QIODevice::WriteOnly);
        conf.write(QStringLiteral("account default\nhost 127.0.0.1\nport %1\n"
                                  "from tessivo@localhost\nauth off\ntls off\n")
                       .arg(port)
                       .toUtf8());
        conf.close();
        conf.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
        QFile script(sendmail());
        script.open(QIODevice::WriteOnly);
        script.write("#!/bin/sh\nexec msmtp -C '" + conf.fileName().toUtf8() + "' \"$@\"\n");
        script.close();
        script.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                              QFileDevice::ExeOwner);
        return {};
    }

    QString sendmail() const { return m_folder.filePath(QStringLiteral("sendmail")); }
    QString mailbox() const { return m_folder.filePath(QStringLiteral("boite")); }
    // Each message received: its recipients, a blank line, the message.
    QList<QByteArray> messages() const
    {
        QList<QByteArray> result;
        const QDir d(mailbox());
        for (const QString &name :
             d.entryList({QStringLiteral("*.eml")}, QDir::Files, QDir::Name)) {
            QFile f(d.filePath(name));
            f.open(QIODevice::ReadOnly);
            result << f.readAll();
        }
        return result;
    }

private:
    QTemporaryDir m_folder;
    QProcess m_smtp;
    QString m_python;
};

QJsonObject api(const ReceiverProcess &r, const QString &path)
{
    return QJsonDocument::fromJson(r.fetch(path)).object();
}

// The notifications of the server's events, as the page reads them.
QList<QJsonObject> notifications(const ReceiverProcess &r, const QString &kind = {})
{
    QList<QJsonObject> result;
    const QJsonArray events =
        api(r, QStringLiteral("/api/alertes?n=500")).value(QStringLiteral("evenements")).toArray();
    for (const QJsonValue &e : events) {
        if (!kind.isEmpty() && e[QStringLiteral("genre")].toString() != kind)
            continue;
        for (const QJsonValue &n : e[QStringLiteral("notifications")].toArray()) {
            QJsonObject o = n.toObject();
            o.insert(QStringLiteral("genre"), e[QStringLiteral("genre")]);
            o.insert(QStringLiteral("enregistre"), e[QStringLiteral("enregistre")]);
            result << o;
        }
    }
    return result;
}

qsizetype countInState(const QList<QJsonObject> &list, const QString &state)
{
    return std::count_if(list.cbegin(), list.cend(), [&](const QJsonObject &o) {
        return o.value(QStringLiteral("etat")).toString() == state;
    });
}

QByteArray now()
{
    return QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")).toUtf8();
}

bool post(const ReceiverProcess &r, const QByteArray &login, int valdec, int number, int period)
{
    return r.send(reportRequest(login, "x", reportBody(valdec, now(), number, period)))
        .contains("200 OK");
}

// Headless Chromium's arguments to print the page once its scripts ran.
QStringList pageArguments(const ReceiverProcess &r, const QString &profile)
{
    return {QStringLiteral("--headless"),
            QStringLiteral("--no-sandbox"),
            QStringLiteral("--disable-gpu"),
            QStringLiteral("--no-first-run"),
            QStringLiteral("--disable-background-networking"),
            QStringLiteral("--disable-component-update"),
            QStringLiteral("--disable-sync"),
            QStringLiteral("--lang=fr"),
            QStringLiteral("--window-size=1280,1100"),
            QStringLiteral("--virtual-time-budget=5000"),
            QStringLiteral("--user-data-dir=") + profile,
            QStringLiteral("--dump-dom"),
            r.url()};
}

// The page as headless Chromium leaves it, once its scripts ran.
QString renderedPage(const QString &chromium, const ReceiverProcess &r)
{
    QTemporaryDir profile;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove(QStringLiteral("LD_PRELOAD"));
    QProcess p;
    p.setProcessEnvironment(env);
    p.start(chromium, pageArguments(r, profile.filePath(QStringLiteral("p"))));
    if (!p.waitForFinished(90000)) {
        p.kill();
        p.waitForFinished();
    }
    return QString::fromUtf8(p.readAllStandardOutput());
}

} // namespace

class TstAlerts final : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_folder;
    ThrowawayPostgres m_postgres;
    QString m_noPostgres;
    int m_fileCount = 0;

    QString file(const QByteArray &content)
    {
        const QString path = m_folder.filePath(QStringLiteral("alertes%1.ini").arg(++m_fileCount));
        QFile f(path);
        f.open(QIODevice::WriteOnly);
        f.write(content);
        return path;
    }

    QString newDatabase(const QString &kind)
    {
        if (kind == u"sqlite")
            return m_folder.filePath(QStringLiteral("base%1.sqlite").arg(++m_fileCount));
        return m_postgres.newDatabase();
    }

    void databaseData()
    {
        QTest::addColumn<QString>("base");
        QTest::newRow("sqlite") << QStringLiteral("sqlite");
        QTest::newRow("postgresql") << QStringLiteral("postgresql");
    }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(m_folder.isValid());
        m_noPostgres = m_postgres.start();
        if (!m_noPostgres.isEmpty())
            qWarning("PostgreSQL : %s", qPrintable(m_noPostgres));
    }

    void cleanupTestCase() { m_postgres.stop(); }

    // The rules file: what it accepts, and each mistake told with its line.
    void rules_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<QString>("error"); // empty: accepted
        const QByteArray hook = "webhook = http://127.0.0.1:9/a\n";
        QTest::newRow("complet") << QByteArray("# les alertes\n\n[porte]\ncartes = atelier, "
                                               "chaufferie\nevenements = changement\n"
                                               "entrees = D3 ON, D5 OFF, D1\n"
                                               "; un commentaire\n") +
                                        hook + "format = texte\ncourriel = a@b.fr, c@d.fr\n"
                                 << QString();
        QTest::newRow("duree") << QByteArray("[a]\nevenements = changement\nentrees = D3 ON, "
                                             "D5 OFF\nduree = 5 min\n") +
                                      hook
                               << QString();
        QTest::newRow("crlf et bom")
            << QByteArray("\xEF\xBB\xBF[tout]\r\ncourriel = a@b.fr\r\n") << QString();
        QTest::newRow("vide") << QByteArray("# rien\n") << QString();
        QTest::newRow("cle inconnue")
            << QByteArray("[a]\n") + hook + "couleur = rouge\n"
            << QStringLiteral("a.ini, ligne 3 : clé « couleur » inconnue");
        QTest::newRow("avant toute regle")
            << hook << QStringLiteral("a.ini, ligne 1 : « webhook » avant toute règle");
        QTest::newRow("ni section ni cle")
            << QByteArray("[a]\n") + hook + "\n\nbonjour\n"
            << QStringLiteral("a.ini, ligne 5 : « bonjour » n'est ni");
        QTest::newRow("crochet ouvert")
            << QByteArray("[a\n") << QStringLiteral("a.ini, ligne 1 : « [a » : un nom");
        QTest::newRow("evenement inconnu")
            << QByteArray("[a]\n") + hook + "evenements = muette, panne\n"
            << QStringLiteral("a.ini, ligne 3 : événement « panne » inconnu");
        QTest::newRow("entree hors plage") << QByteArray("[a]\n") + hook + "entrees = D8 ON\n"
                                           << QStringLiteral("a.ini, ligne 3 : entrée « D8 ON »");
        QTest::newRow("etat inconnu") << QByteArray("[a]\n") + hook + "entrees = D3 OUVERT\n"
                                      << QStringLiteral("a.ini, ligne 3 : entrée « D3 OUVERT »");
        QTest::newRow("duree illisible") << QByteArray("[a]\n") + hook + "duree = bientôt\n"
                                         << QStringLiteral("a.ini, ligne 3 : durée « bientôt »");
        QTest::newRow("adresse ftp") << QByteArray("[a]\nwebhook = ftp://x/y\n")
                                     << QStringLiteral("a.ini, ligne 2 : adresse « ftp://x/y »");
        QTest::newRow("format inconnu") << QByteArray("[a]\n") + hook + "format = xml\n"
                                        << QStringLiteral("a.ini, ligne 3 : format « xml »");
        QTest::newRow("courriel faux")
            << QByteArray("[a]\ncourriel = personne\n")
            << QStringLiteral("a.ini, ligne 2 : adresse électronique « personne »");
        // An address that sendmail would read as an option.
        QTest::newRow("courriel option") << QByteArray("[a]\ncourriel = -oQ/tmp@x\n")
                                         << QStringLiteral("a.ini, ligne 2 : adresse électronique");
        QTest::newRow("sans destination")
            << QByteArray("[a]\ncartes = x\n[b]\n") + hook
            << QStringLiteral("a.ini, ligne 1 : la règle [a] n'a pas de destination");
        QTest::newRow("derniere sans destination")
            << QByteArray("[a]\n") + hook + "[b]\n"
            << QStringLiteral("a.ini, ligne 3 : la règle [b] n'a pas de destination");
        QTest::newRow("regle en double")
            << QByteArray("[a]\n") + hook + "[a]\n" + hook
            << QStringLiteral("a.ini, ligne 3 : la règle [a] existe déjà");
        QTest::newRow("duree sans etat")
            << QByteArray("[a]\n") + hook + "evenements = changement\nentrees = D3\nduree = 5 s\n"
            << QStringLiteral("a.ini, ligne 1 : la règle [a] a une durée : l'entrée D3 doit dire");
        QTest::newRow("duree pour silence")
            << QByteArray("[a]\n") + hook + "duree = 5 s\n"
            << QStringLiteral("a.ini, ligne 1 : la règle [a] a une durée : elle ne vaut que");
        QTest::newRow("heures calmes")
            << QByteArray("[a]\n") + hook + "heures_calmes = 22:00-7:00\n"
            << QString();
        QTest::newRow("heures calmes fausses")
            << QByteArray("[a]\n") + hook + "heures_calmes = 22:00-24:00\n"
            << QStringLiteral("a.ini, ligne 3 : heures calmes « 22:00-24:00 » : HH:MM-HH:MM");
        QTest::newRow("heures calmes vides")
            << QByteArray("[a]\n") + hook + "heures_calmes = 8:00-08:00\n"
            << QStringLiteral("a.ini, ligne 3 : heures calmes « 8:00-08:00 »");
        QTest::newRow("valeur vide") << QByteArray("[a]\n") + hook + "cartes =\n"
                                     << QStringLiteral("a.ini, ligne 3 : « cartes » sans valeur");
        QTest::newRow("utf-16") << QByteArray("\xFF\xFE[\0a\0]\0\n\0", 10)
                                << QStringLiteral("a.ini : octets nuls");
        // A key that holds one value, written twice: never silently replaced.
        for (const char *key : {"cartes = x", "evenements = muette", "entrees = D3 ON",
                                "duree = 5 s", "format = texte", "heures_calmes = 22:00-07:00"}) {
            const QByteArray line(key);
            QTest::newRow(QByteArray("deux fois " + line.left(line.indexOf(' '))).constData())
                << QByteArray("[a]\n") + hook + line + "\n# entre\n" + line + "\n"
                << QStringLiteral("a.ini, ligne 5 : « %1 » est déjà à la ligne 3 dans la règle [a]")
                       .arg(QString::fromLatin1(line.left(line.indexOf(' '))));
        }
        QTest::newRow("deux fois webhook")
            << QByteArray("[a]\n") + hook + hook
            << QStringLiteral(
                   "a.ini, ligne 3 : « webhook » est déjà à la ligne 2 dans la règle [a]");
        QTest::newRow("deux courriels")
            << QByteArray("[a]\ncourriel = a@b.fr\ncourriel = c@d.fr\n") << QString();
        QTest::newRow("meme cle dans deux regles")
            << QByteArray("[a]\n") + hook +
                   "duree = 5 s\nevenements = changement\nentrees = D1 ON\n[b]\n" + hook +
                   "duree = 5 s\nevenements = changement\nentrees = D1 ON\n"
            << QString();
    }

    void rules()
    {
        QFETCH(QByteArray, text);
        QFETCH(QString, error);
        QString errorText;
        const auto rules = AlertRules::readText(QStringLiteral("a.ini"), text, errorText);
        if (error.isEmpty()) {
            QVERIFY2(rules, qPrintable(errorText));
        } else {
            QVERIFY(!rules);
            QVERIFY2(errorText.startsWith(error), qPrintable(errorText));
        }
    }

    // Which events a rule sends, and how many notifications: the board,
    // the input and its direction, one per held input.
    void deliveries_data()
    {
        QTest::addColumn<QByteArray>("regle");
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("login");
        QTest::addColumn<int>("before");
        QTest::addColumn<int>("after");
        QTest::addColumn<QList<int>>("bits"); // -1: one for the event, no hold
        const QByteArray hook = "[r]\nwebhook = http://127.0.0.1:9/a\n";
        const QList<int> one{-1};
        const QList<int> none;
        QTest::newRow("tout") << hook << "muette"
                              << "atelier" << 0 << 0 << one;
        QTest::newRow("autre carte") << hook + "cartes = chaufferie\n"
                                     << "muette"
                                     << "atelier" << 0 << 0 << none;
        QTest::newRow("carte nommee") << hook + "cartes = chaufferie atelier\n"
                                      << "retour"
                                      << "atelier" << 0 << 0 << one;
        QTest::newRow("autre evenement") << hook + "evenements = muette\n"
                                         << "refus"
                                         << "atelier" << 0 << 0 << none;
        QTest::newRow("D3 ON monte") << hook + "entrees = D3 ON\n"
                                     << "changement"
                                     << "atelier" << 0 << 8 << one;
        QTest::newRow("D3 ON descend") << hook + "entrees = D3 ON\n"
                                       << "changement"
                                       << "atelier" << 8 << 0 << none;
        QTest::newRow("D3 OFF descend") << hook + "entrees = D3 OFF\n"
                                        << "changement"
                                        << "atelier" << 9 << 1 << one;
        QTest::newRow("D3 autre entree") << hook + "entrees = D3\n"
                                         << "changement"
                                         << "atelier" << 0 << 4 << none;
        QTest::newRow("D3 tout sens") << hook + "entrees = D3\n"
                                      << "changement"
                                      << "atelier" << 8 << 0 << one;
        // A rules file saved by a Windows editor.
        QTest::newRow("carte en Windows-1252") << hook + "cartes = ch\xE2teau\n"
                                               << "muette"
                                               << "château" << 0 << 0 << one;
        QTest::newRow("deux tenues") << hook + "evenements = changement\nentrees = D3 ON, D5 ON, "
                                               "D0 OFF\nduree = 1 min\n"
                                     << "changement"
                                     << "atelier" << 1 << 40 << QList<int>{5, 3, 0};
    }

    void deliveries()
    {
        QFETCH(QByteArray, regle);
        QFETCH(QString, kind);
        QFETCH(QString, login);
        QFETCH(int, before);
        QFETCH(int, after);
        QFETCH(QList<int>, bits);
        QString error;
        const auto rules = AlertRules::readText(QStringLiteral("a.ini"), regle, error);
        QVERIFY2(rules, qPrintable(error));
        ServerEvent e;
        e.login = login;
        e.kind = kind;
        e.value = after;
        e.before = before;
        const QList<Dispatch> deliveries = rules->deliveries(e);
        QCOMPARE(deliveries.size(), bits.size());
        for (qsizetype i = 0; i < deliveries.size(); ++i) {
            QCOMPARE(deliveries[i].bit, bits[i]);
            QCOMPARE(deliveries[i].wait, bits[i] >= 0 ? 60000 : 0);
        }
    }

    // Quiet hours: within them, the time they end (across midnight too);
    // outside, nothing.
    void quietHoursWindow_data()
    {
        QTest::addColumn<QByteArray>("hours");
        QTest::addColumn<QTime>("now");
        QTest::addColumn<int>("days"); // the end's day, from today; -1: not quiet
        QTest::addColumn<QTime>("end");
        QTest::newRow("la nuit, avant minuit")
            << QByteArray("22:00-07:00") << QTime(23, 30) << 1 << QTime(7, 0);
        QTest::newRow("la nuit, après minuit")
            << QByteArray("22:00-07:00") << QTime(6, 59) << 0 << QTime(7, 0);
        QTest::newRow("la nuit, à sa fin")
            << QByteArray("22:00-07:00") << QTime(7, 0) << -1 << QTime();
        QTest::newRow("la nuit, le jour")
            << QByteArray("22:00-07:00") << QTime(12, 0) << -1 << QTime();
        QTest::newRow("midi, dedans")
            << QByteArray("12:00-14:00") << QTime(12, 0) << 0 << QTime(14, 0);
        QTest::newRow("midi, avant") << QByteArray("12:00-14:00") << QTime(11, 59) << -1 << QTime();
    }

    void quietHoursWindow()
    {
        QFETCH(QByteArray, hours);
        QFETCH(QTime, now);
        QFETCH(int, days);
        QFETCH(QTime, end);
        QString error;
        const auto rules = AlertRules::readText(
            QStringLiteral("a.ini"),
            "[nuit]\nwebhook = http://127.0.0.1:9/\nheures_calmes = " + hours + "\n", error);
        QVERIFY2(rules, qPrintable(error));
        // A day without a clock change here.
        const QDate day(2026, 6, 10);
        const std::optional<qint64> spanEnd =
            rules->quietHoursEnd(QStringLiteral("nuit"), QDateTime(day, now).toMSecsSinceEpoch());
        if (days < 0) {
            QVERIFY(!spanEnd);
            return;
        }
        QVERIFY(spanEnd);
        QCOMPARE(QDateTime::fromMSecsSinceEpoch(*spanEnd), QDateTime(day.addDays(days), end));
        QVERIFY(!rules->quietHoursEnd(QStringLiteral("autre"),
                                      QDateTime(day, now).toMSecsSinceEpoch()));
    }

    // Quiet hours on the nights the clock changes in Europe/Paris (in spring
    // 02:00 does not exist, the clock goes to 03:00; in autumn 02:00 to
    // 02:59 shows twice). What falls due at each minute of the night is
    // sent once, when the clock first reads the end: the notifier sends at
    // the due time unless quietHoursEnd puts it off, then again asks quietHoursEnd
    // at the time it was put off to. Each row: the quiet spans, in UTC,
    // and what falls due in them goes at their end.
    void quietHoursClockChange_data()
    {
        QTest::addColumn<QByteArray>("hours");
        QTest::addColumn<QString>("night"); // UTC, 22:00 the evening before
        QTest::addColumn<QStringList>("quietRanges");
        const auto utc = [](const char *start, const char *end) {
            return QStringLiteral("%1/%2").arg(QLatin1String(start), QLatin1String(end));
        };
        // 01:00 CET is 00:00 UTC, 03:30 CEST 01:30 UTC.
        QTest::newRow("printemps")
            << QByteArray("01:00-03:30") << QStringLiteral("2027-03-27T22:00:00Z")
            << QStringList{utc("2027-03-28T00:00:00Z", "2027-03-28T01:30:00Z")};
        // 01:00 CEST is 23:00 UTC, 03:30 CET 02:30 UTC.
        QTest::newRow("automne") << QByteArray("01:00-03:30")
                                 << QStringLiteral("2026-10-24T22:00:00Z")
                                 << QStringList{
                                        utc("2026-10-24T23:00:00Z", "2026-10-25T02:30:00Z")};
        // An end the spring clock skips: quiet hours end when it jumps
        // past them, at 03:00 CEST.
        QTest::newRow("printemps, fin sautée")
            << QByteArray("01:00-02:30") << QStringLiteral("2027-03-27T22:00:00Z")
            << QStringList{utc("2027-03-28T00:00:00Z", "2027-03-28T01:00:00Z")};
        // An end the autumn clock shows twice: quiet until it first reads
        // 02:30 (CEST), loud till it goes back to 02:00, quiet again until
        // 02:30 CET.
        QTest::newRow("automne, fin répétée")
            << QByteArray("01:00-02:30") << QStringLiteral("2026-10-24T22:00:00Z")
            << QStringList{utc("2026-10-24T23:00:00Z", "2026-10-25T00:30:00Z"),
                           utc("2026-10-25T01:00:00Z", "2026-10-25T01:30:00Z")};
        QTest::newRow("automne, à cheval sur minuit")
            << QByteArray("23:00-02:15") << QStringLiteral("2026-10-24T20:00:00Z")
            << QStringList{utc("2026-10-24T21:00:00Z", "2026-10-25T00:15:00Z"),
                           utc("2026-10-25T01:00:00Z", "2026-10-25T01:15:00Z")};
    }

    void quietHoursClockChange()
    {
        QFETCH(QByteArray, hours);
        QFETCH(QString, night);
        QFETCH(QStringList, quietRanges);
        const QByteArray previousTz = qgetenv("TZ");
        const bool hadTimeZone = qEnvironmentVariableIsSet("TZ");
        qputenv("TZ", "Europe/Paris");
        ::tzset();
        const auto restore = qScopeGuard([&] {
            if (hadTimeZone)
                qputenv("TZ", previousTz);
            else
                qunsetenv("TZ");
            ::tzset();
        });
        QCOMPARE(QDateTime::fromString(QStringLiteral("2027-03-28T01:00:00Z"), Qt::ISODate)
                     .toLocalTime()
                     .time(),
                 QTime(3, 0));
        QString error;
        const auto rules = AlertRules::readText(
            QStringLiteral("a.ini"),
            "[nuit]\nwebhook = http://127.0.0.1:9/\nheures_calmes = " + hours + "\n", error);
        QVERIFY2(rules, qPrintable(error));
        const auto instant = [](const QString &iso) {
            return QDateTime::fromString(iso, Qt::ISODate).toMSecsSinceEpoch();
        };
        const auto text = [](qint64 ms) {
            return QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC).toString(Qt::ISODate);
        };
        const qint64 start = instant(night);
        // Every minute and a half, for seven hours: every instant of the
        // night, on and off the minute.
        for (qint64 due = start; due < start + 7 * 3600000; due += 90000 + 7) {
            qint64 expected = due;
            for (const QString &quietHours : quietRanges) {
                const qint64 a = instant(quietHours.section(u'/', 0, 0));
                const qint64 b = instant(quietHours.section(u'/', 1, 1));
                if (due >= a - a % 60000 && due < b)
                    expected = b;
            }
            const std::optional<qint64> deferred =
                rules->quietHoursEnd(QStringLiteral("nuit"), due);
            const qint64 sending = deferred.value_or(due);
            QVERIFY2(sending == expected,
                     qPrintable(QStringLiteral("dû à %1 : envoyé à %2, attendu à %3")
                                    .arg(text(due), text(sending), text(expected))));
            // Once: at the end it goes, and is not put off again.
            QVERIFY2(
                !rules->quietHoursEnd(QStringLiteral("nuit"), sending),
                qPrintable(
                    QStringLiteral("dû à %1 : encore reporté à %2").arg(text(due), text(sending))));
        }
    }

    // In the receiver: what falls due in quiet hours waits, untried, for
    // their end.
    void quietHoursReceiver()
    {
        WebHook webHook;
        const QTime t = QTime::currentTime();
        const QByteArray hours = t.addSecs(-3600).toString(QStringLiteral("HH:mm")).toUtf8() + "-" +
                                 t.addSecs(3600).toString(QStringLiteral("HH:mm")).toUtf8();
        ReceiverProcess r;
        QVERIFY2(r.start({QStringLiteral("--base"), newDatabase(QStringLiteral("sqlite")),
                          QStringLiteral("--alertes"),
                          file("[nuit]\nwebhook = " + webHook.url().toUtf8() +
                               "\nheures_calmes = " + hours + "\n")}),
                 r.output().constData());
        QVERIFY(post(r, "atelier", 0, 1, 600));
        QVERIFY(post(r, "atelier", 2, 2, 600));
        const qint64 sending = QDateTime::currentMSecsSinceEpoch();
        // Put off past now to about an hour from now.
        QTRY_VERIFY_WITH_TIMEOUT(
            notifications(r).value(0).value(QStringLiteral("prochain")).toInteger() >
                sending + 3000000,
            30000);
        const QJsonObject n = notifications(r).first();
        QCOMPARE(n.value(QStringLiteral("etat")).toString(), QStringLiteral("attente"));
        QCOMPARE(n.value(QStringLiteral("essais")).toInt(), 0);
        QVERIFY(n.value(QStringLiteral("prochain")).toInteger() <= sending + 3660000);
        QCOMPARE(webHook.calls().size(), 0);
        // The page says until when.
        const QString chromium = QStandardPaths::findExecutable(QStringLiteral("chromium"));
        if (!chromium.isEmpty()) {
            const QString dom = renderedPage(chromium, r);
            QVERIFY2(dom.contains(u"data-pret=\"1\""), qPrintable(dom.left(2000)));
            QVERIFY2(dom.contains(u"en attente jusqu'à"), qPrintable(dom.left(6000)));
        }
        QVERIFY(r.stop());
    }

    // A file far too big for rules (a wrong path: a log, a device) is
    // refused, not read whole.
    void fileTooLarge()
    {
        const QString path = file(QByteArray(2 * 1024 * 1024, '#'));
        QString error;
        QVERIFY(!AlertRules::read(path, error));
        QVERIFY2(error.contains(QStringLiteral("trop grand (plus de 1 Mio)")), qPrintable(error));
    }

    // A bad rules file stops the server before it listens, with the line.
    void refusedFile()
    {
        ReceiverProcess r;
        QVERIFY(!r.start({QStringLiteral("--base"), newDatabase(QStringLiteral("sqlite")),
                          QStringLiteral("--alertes"),
                          file("[porte]\nwebhook = http://127.0.0.1:9/\nentrees = D9\n")}));
        const QString output = QString::fromUtf8(r.output());
        QVERIFY2(output.contains(QStringLiteral("ligne 3 : entrée « D9 »")), qPrintable(output));
        QCOMPARE(r.process().exitCode(), 1);
    }

    // A board that stops reporting is told once by hook and by mail, not
    // before its deadline; its return is told once; the page's card says
    // it, and the events list the silence and the return.
    void silence()
    {
        MailChain mail;
        const QString noMailReason = mail.start();
        if (!noMailReason.isEmpty())
            QSKIP(qPrintable(noMailReason));
        WebHook webHook;
        ReceiverProcess r;
        QVERIFY2(
            r.start({QStringLiteral("--base"), newDatabase(QStringLiteral("sqlite")),
                     QStringLiteral("--marge-silence"), QStringLiteral("1"),
                     QStringLiteral("--sendmail"), mail.sendmail(), QStringLiteral("--alertes"),
                     file("# silences\n[silence]\nevenements = muette, retour\n"
                          "webhook = " +
                          webHook.url().toUtf8() + "\ncourriel = gardien@exemple.fr\n")}),
            r.output().constData());
        const qint64 sending = QDateTime::currentMSecsSinceEpoch();
        QVERIFY(post(r, "atelier", 5, 1, 1));
        QTRY_COMPARE_WITH_TIMEOUT(
            webHook.events(QStringLiteral("muette"), QStringLiteral("atelier")).size(), 1, 30000);
        // Its deadline: twice its 1 s period and the 1 s margin.
        const QJsonObject silentSince =
            webHook.events(QStringLiteral("muette"), QStringLiteral("atelier")).first();
        QVERIFY(QDateTime::fromString(silentSince.value(QStringLiteral("enregistre")).toString(),
                                      Qt::ISODateWithMs)
                    .toMSecsSinceEpoch() >= sending + 3000);
        QTRY_COMPARE_WITH_TIMEOUT(mail.messages().size(), 1, 30000);
        const QByteArray message = mail.messages().first();
        QVERIFY2(message.startsWith("gardien@exemple.fr\n\n"), message.constData());
        const QByteArray subject =
            "Subject: =?UTF-8?B?" +
            QStringLiteral("Tessivo : la carte atelier est muette").toUtf8().toBase64() + "?=";
        QVERIFY2(message.contains(subject), message.constData());
        QVERIFY(message.contains("La carte « atelier » est muette : aucun rapport depuis le"));
        const QJsonObject board = api(r, QStringLiteral("/api/etat"))
                                      .value(QStringLiteral("cartes"))
                                      .toArray()
                                      .first()
                                      .toObject();
        QVERIFY(!board.value(QStringLiteral("muette")).isNull());

        // Another board that falls silent later: the checks went on while
        // the first stayed silent, and told it no second time.
        QVERIFY(post(r, "temoin", 1, 1, 1));
        QTRY_COMPARE_WITH_TIMEOUT(
            webHook.events(QStringLiteral("muette"), QStringLiteral("temoin")).size(), 1, 30000);
        QCOMPARE(webHook.events(QStringLiteral("muette"), QStringLiteral("atelier")).size(), 1);

        // It answers again: told once, even as it goes on reporting.
        QVERIFY(post(r, "atelier", 5, 2, 600));
        QTRY_COMPARE_WITH_TIMEOUT(
            webHook.events(QStringLiteral("retour"), QStringLiteral("atelier")).size(), 1, 30000);
        QVERIFY(post(r, "atelier", 5, 3, 600));
        QVERIFY(post(r, "temoin", 1, 2, 600));
        QTRY_COMPARE_WITH_TIMEOUT(
            webHook.events(QStringLiteral("retour"), QStringLiteral("temoin")).size(), 1, 30000);
        QCOMPARE(webHook.events(QStringLiteral("retour"), QStringLiteral("atelier")).size(), 1);
        QTRY_COMPARE_WITH_TIMEOUT(mail.messages().size(), 4, 30000);
        QVERIFY(api(r, QStringLiteral("/api/etat"))
                    .value(QStringLiteral("cartes"))
                    .toArray()
                    .first()[QStringLiteral("muette")]
                    .isNull());
        const QList<QJsonObject> all = notifications(r);
        QCOMPARE(all.size(), 8);
        QTRY_COMPARE_WITH_TIMEOUT(countInState(notifications(r), QStringLiteral("livree")), 8,
                                  30000);
        QVERIFY(r.stop());
    }

    // "D3 ON for more than 3 s": an ON that ends sooner is not told; one
    // that stays is, once the hold is over.
    void duration()
    {
        WebHook webHook;
        ReceiverProcess r;
        QVERIFY2(r.start({QStringLiteral("--base"), newDatabase(QStringLiteral("sqlite")),
                          QStringLiteral("--alertes"),
                          file("[porte]\nevenements = changement\nentrees = D3 ON\n"
                               "duree = 3 s\nformat = texte\nwebhook = " +
                               webHook.url().toUtf8() + "\n")}),
                 r.output().constData());
        QVERIFY(post(r, "atelier", 0, 1, 600));
        QVERIFY(post(r, "atelier", 8, 2, 600)); // D3 ON...
        QVERIFY(post(r, "atelier", 0, 3, 600)); // ...OFF at once
        QVERIFY(post(r, "atelier", 9, 4, 600)); // D3 ON, and it stays
        QTRY_COMPARE_WITH_TIMEOUT(webHook.calls().size(), 1, 30000);
        QVERIFY2(webHook.calls().first().body.startsWith(
                     QStringLiteral("Carte « atelier » : D3 ON depuis plus de 3 s").toUtf8()),
                 webHook.calls().first().body.constData());
        QTRY_COMPARE_WITH_TIMEOUT(countInState(notifications(r), QStringLiteral("livree")), 1,
                                  30000);
        const QList<QJsonObject> list = notifications(r);
        QCOMPARE(list.size(), 2);
        QCOMPARE(countInState(list, QStringLiteral("annulee")), 1);
        for (const QJsonObject &n : list) {
            if (n.value(QStringLiteral("etat")).toString() == u"livree")
                QVERIFY(n.value(QStringLiteral("fin")).toInteger() -
                            n.value(QStringLiteral("enregistre")).toInteger() >=
                        3000);
        }
        QCOMPARE(webHook.calls().size(), 1);
        QVERIFY(r.stop());
    }

    void kill9_data() { databaseData(); }

    // A notification that could not go out yet stays in the base through a
    // kill -9 and goes once the receiver is back and the hook answers.
    void kill9()
    {
        QFETCH(QString, base);
        if (base == u"postgresql" && !m_noPostgres.isEmpty())
            QSKIP(qPrintable(m_noPostgres));
        const QString address = newDatabase(base);
        WebHook webHook(WebHook::Mode::Failing);
        const QString rules =
            file("[tout]\nevenements = changement\nwebhook = " + webHook.url().toUtf8() + "\n");
        const QStringList arguments{QStringLiteral("--base"),          address,
                                    QStringLiteral("--alertes"),       rules,
                                    QStringLiteral("--delai-alertes"), QStringLiteral("2")};
        {
            ReceiverProcess r;
            QVERIFY2(r.start(arguments), r.output().constData());
            QVERIFY(post(r, "atelier", 0, 1, 600));
            QVERIFY(post(r, "atelier", 4, 2, 600));
            QTRY_VERIFY_WITH_TIMEOUT(webHook.calls().size() >= 1, 30000);
            QTRY_VERIFY_WITH_TIMEOUT(
                notifications(r).value(0).value(QStringLiteral("essais")).toInt() >= 1, 30000);
            r.process().kill();
            QVERIFY(r.process().waitForFinished(10000));
            QCOMPARE(r.process().exitStatus(), QProcess::CrashExit);
        }
        const qsizetype before = webHook.calls().size();
        webHook.setMode(WebHook::Mode::Answers);
        ReceiverProcess r;
        QVERIFY2(r.start(arguments), r.output().constData());
        QTRY_COMPARE_WITH_TIMEOUT(countInState(notifications(r), QStringLiteral("livree")), 1,
                                  60000);
        QVERIFY(webHook.calls().size() > before);
        const QJsonObject received = QJsonDocument::fromJson(webHook.calls().last().body).object();
        QCOMPARE(received.value(QStringLiteral("carte")).toString(), QStringLiteral("atelier"));
        QCOMPARE(received.value(QStringLiteral("valeur")).toInt(), 4);
        QCOMPARE(received.value(QStringLiteral("avant")).toInt(), 0);
        QCOMPARE(notifications(r).size(), 1);
        QVERIFY(r.stop());
    }

    // Two receivers behind a proxy on one PostgreSQL base: a board whose
    // report reached both (its first try timed out, its retry went to the
    // other) has it stored once, with its change event and notification
    // once; a silence is marked and told once, whichever receiver checks
    // first; each notification is taken from the outbox by one of them.
    void twoReceivers()
    {
        if (!m_noPostgres.isEmpty())
            QSKIP(qPrintable(m_noPostgres));
        WebHook webHook;
        const QString address = newDatabase(QStringLiteral("postgresql"));
        const QStringList arguments{
            QStringLiteral("--base"),
            address,
            QStringLiteral("--marge-silence"),
            QStringLiteral("1"),
            QStringLiteral("--alertes"),
            file("[tout]\nevenements = changement, muette, retour\nwebhook = " +
                 webHook.url().toUtf8() + "\n")};
        ReceiverProcess a, b;
        QVERIFY2(a.start(arguments), a.output().constData());
        QVERIFY2(b.start(arguments), b.output().constData());

        // The same bytes to both at once, ten times; the value changes
        // each time.
        for (int number = 1; number <= 10; ++number) {
            const QByteArray request =
                reportRequest("navette", "x", reportBody(number % 2 ? 1 : 3, now(), number, 600));
            QTcpSocket toA, toB;
            toA.connectToHost(QHostAddress::LocalHost, a.port());
            toB.connectToHost(QHostAddress::LocalHost, b.port());
            QVERIFY(toA.waitForConnected(5000) && toB.waitForConnected(5000));
            toA.write(request);
            toB.write(request);
            QByteArray fromA, fromB;
            QTRY_VERIFY_WITH_TIMEOUT((fromA += toA.readAll(), fromB += toB.readAll(),
                                      toA.state() == QAbstractSocket::UnconnectedState &&
                                          toB.state() == QAbstractSocket::UnconnectedState),
                                     15000);
            fromA += toA.readAll();
            fromB += toB.readAll();
            QVERIFY2(fromA.startsWith("HTTP/1.1 200 OK") || fromA.startsWith("HTTP/1.0 200 OK"),
                     fromA.constData());
            QVERIFY2(fromB.startsWith("HTTP/1.1 200 OK") || fromB.startsWith("HTTP/1.0 200 OK"),
                     fromB.constData());
        }
        // A duplicate is answered as the first time, and said so in the log.
        QTRY_VERIFY_WITH_TIMEOUT(QByteArray(a.output() + b.output()).count("(déjà reçu)") == 10,
                                 30000);
        QTRY_COMPARE_WITH_TIMEOUT(
            webHook.events(QStringLiteral("changement"), QStringLiteral("navette")).size(), 9,
            30000);
        {
            QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"),
                                                        QStringLiteral("deuxRecepteurs"));
            const QUrl url(address);
            db.setHostName(url.host());
            db.setPort(url.port());
            db.setUserName(url.userName());
            db.setDatabaseName(url.path().mid(1));
            QVERIFY(db.open());
            QSqlQuery q(db);
            QVERIFY(q.exec(QStringLiteral("SELECT COUNT(*), COUNT(DISTINCT numero) FROM rapports"
                                          " WHERE login = 'navette'")) &&
                    q.next());
            QCOMPARE(q.value(0).toInt(), 10);
            QCOMPARE(q.value(1).toInt(), 10);
            QVERIFY(q.exec(QStringLiteral("SELECT COUNT(*) FROM evenements WHERE login = 'navette'"
                                          " AND genre = 'changement'")) &&
                    q.next());
            QCOMPARE(q.value(0).toInt(), 9);
            q.finish();
            db.close();
        }
        QSqlDatabase::removeDatabase(QStringLiteral("deuxRecepteurs"));

        // A board that falls silent: both receivers check every second.
        // Witnesses fall silent after it, one at a time, until each
        // receiver has marked one of them: both checked after the first's
        // deadline, and it was still told once.
        QVERIFY(post(a, "muet", 7, 1, 1));
        QTRY_COMPARE_WITH_TIMEOUT(
            webHook.events(QStringLiteral("muette"), QStringLiteral("muet")).size(), 1, 30000);
        QByteArray logA, logB;
        for (int k = 0; k < 40; ++k) {
            const QByteArray control = "temoin" + QByteArray::number(k);
            QVERIFY(post(k % 2 ? a : b, control, 1, 1, 1));
            QTRY_COMPARE_WITH_TIMEOUT(
                webHook.events(QStringLiteral("muette"), QString::fromUtf8(control)).size(), 1,
                30000);
            QTRY_VERIFY_WITH_TIMEOUT(
                (logA += a.errors(), logB += b.errors(),
                 QByteArray(logA + logB).contains(QByteArray("« " + control + " » muette"))),
                30000);
            if (logA.contains("« temoin") && logB.contains("« temoin"))
                break;
        }
        QVERIFY2(logA.contains("« temoin") && logB.contains("« temoin"),
                 QByteArray(logA + logB).constData());
        QCOMPARE(QByteArray(logA + logB).count("« muet » muette"), 1);
        QCOMPARE(webHook.events(QStringLiteral("muette"), QStringLiteral("muet")).size(), 1);
        // Its return, posted to the other: told once too.
        QVERIFY(post(b, "muet", 7, 2, 600));
        QTRY_COMPARE_WITH_TIMEOUT(
            webHook.events(QStringLiteral("retour"), QStringLiteral("muet")).size(), 1, 30000);

        // The outbox: every notification delivered, each once.
        QTRY_VERIFY_WITH_TIMEOUT(
            [&] {
                const QList<QJsonObject> all = notifications(a);
                return !all.isEmpty() && countInState(all, QStringLiteral("livree")) == all.size();
            }(),
            30000);
        QCOMPARE(webHook.calls().size(), notifications(b).size());
        QCOMPARE(webHook.events(QStringLiteral("changement"), QStringLiteral("navette")).size(), 9);
        QVERIFY(a.stop());
        QVERIFY(b.stop());
    }

    // A hook that never answers: every report is answered while its
    // requests hang, and its notifications end in the dead letters.
    void deadWebHook()
    {
        WebHook webHook(WebHook::Mode::Silent);
        ReceiverProcess r;
        QVERIFY2(r.start({QStringLiteral("--base"), newDatabase(QStringLiteral("sqlite")),
                          QStringLiteral("--delai-alertes"), QStringLiteral("1"),
                          QStringLiteral("--abandon-alertes"), QStringLiteral("2"),
                          QStringLiteral("--alertes"),
                          file("[tout]\nwebhook = " + webHook.url().toUtf8() + "\n")}),
                 r.output().constData());
        QVERIFY(post(r, "atelier", 0, 1, 600));
        QVERIFY(post(r, "atelier", 1, 2, 600));
        // The hook has the first one and keeps it.
        QTRY_VERIFY_WITH_TIMEOUT(webHook.pending() >= 1, 30000);
        constexpr int reports = 20;
        for (int i = 0; i < reports; ++i)
            QVERIFY(post(r, "atelier", i % 2, 3 + i, 600));
        QTRY_COMPARE_WITH_TIMEOUT(
            api(r, QStringLiteral("/api/alertes")).value(QStringLiteral("mortes")).toArray().size(),
            reports + 1, 90000);
        const QJsonObject dead = api(r, QStringLiteral("/api/alertes"))
                                     .value(QStringLiteral("mortes"))
                                     .toArray()
                                     .first()
                                     .toObject();
        QCOMPARE(dead.value(QStringLiteral("erreur")).toString(),
                 QStringLiteral("pas de réponse en 1 s"));
        QVERIFY(dead.value(QStringLiteral("essais")).toInt() >= 1);
        QCOMPARE(countInState(notifications(r), QStringLiteral("attente")), 0);
        QVERIFY(r.stop());
    }

    // The hook's status line decides, whatever its body does after: a 2xx
    // is delivered even if the body never ends; anything else fails at
    // once, with the start of the body; a redirection is never followed.
    void webHookReplies_data()
    {
        QTest::addColumn<QByteArray>("reply");
        QTest::addColumn<qint64>("filler"); // bytes of body sent after, never ended
        QTest::addColumn<QString>("error"); // empty: delivered
        QTest::newRow("200, corps sans fin")
            << QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 100000000\r\n\r\nok") << qint64(10)
            << QString();
        QTest::newRow("204, puis rien")
            << QByteArray("HTTP/1.1 204 No Content\r\n\r\n") << qint64(0) << QString();
        QTest::newRow("500 bavard")
            << QByteArray("HTTP/1.1 500 Oups\r\nContent-Length: 100000000\r\n\r\npanne du "
                          "service")
            << qint64(32 * 1024 * 1024) << QStringLiteral("réponse HTTP 500 : panne du servicexxx");
        QTest::newRow("302")
            << QByteArray("HTTP/1.1 302 Found\r\nLocation: /ailleurs\r\nContent-Length: 0\r\n\r\n")
            << qint64(0)
            << QStringLiteral("réponse HTTP 302 vers « /ailleurs » : les redirections");
        QTest::newRow("307") << QByteArray(
                                    "HTTP/1.1 307 Temporary Redirect\r\nLocation: /ailleurs\r\n"
                                    "Content-Length: 0\r\n\r\n")
                             << qint64(0) << QStringLiteral("réponse HTTP 307 vers « /ailleurs »");
    }

    void webHookReplies()
    {
        QFETCH(QByteArray, reply);
        QFETCH(qint64, filler);
        QFETCH(QString, error);
        WebHook webHook;
        webHook.setRaw(reply, filler);
        ReceiverProcess r;
        // A time limit far longer than the test waits: the status alone
        // must decide.
        QVERIFY2(r.start({QStringLiteral("--base"), newDatabase(QStringLiteral("sqlite")),
                          QStringLiteral("--delai-alertes"), QStringLiteral("600"),
                          QStringLiteral("--alertes"),
                          file("[tout]\nevenements = changement\nwebhook = " +
                               webHook.url().toUtf8() + "\n")}),
                 r.output().constData());
        QVERIFY(post(r, "atelier", 0, 1, 600));
        QVERIFY(post(r, "atelier", 4, 2, 600));
        QTRY_VERIFY_WITH_TIMEOUT(
            notifications(r).value(0).value(QStringLiteral("essais")).toInt() >= 1, 60000);
        const QJsonObject n = notifications(r).first();
        if (error.isEmpty()) {
            QCOMPARE(n.value(QStringLiteral("etat")).toString(), QStringLiteral("livree"));
        } else {
            QCOMPARE(n.value(QStringLiteral("etat")).toString(), QStringLiteral("attente"));
            QVERIFY2(n.value(QStringLiteral("erreur")).toString().startsWith(error),
                     qPrintable(n.value(QStringLiteral("erreur")).toString()));
            QVERIFY(n.value(QStringLiteral("erreur")).toString().size() <= 330);
        }
        // Only POSTs to the hook's own address.
        for (const auto &call : webHook.calls())
            QCOMPARE(call.path, QByteArray("/alerte"));
        QVERIFY(r.stop());
    }

    // A hook's address with a password: the hook gets it, the page and the
    // log never show it, delivered or failed.
    void passwordHidden()
    {
        WebHook webHook(WebHook::Mode::Failing);
        const QByteArray address =
            webHook.url().toUtf8().replace("http://", "http://jean:motdepasse@");
        ReceiverProcess r;
        QVERIFY2(r.start({QStringLiteral("--base"), newDatabase(QStringLiteral("sqlite")),
                          QStringLiteral("--alertes"),
                          file("[tout]\nevenements = changement\nwebhook = " + address + "\n")}),
                 r.output().constData());
        QVERIFY(post(r, "atelier", 0, 1, 600));
        QVERIFY(post(r, "atelier", 4, 2, 600));
        QByteArray journal; // its standard error
        QTRY_VERIFY_WITH_TIMEOUT((journal += r.errors()).contains("non livrée"), 30000);
        webHook.setMode(WebHook::Mode::Answers);
        QTRY_COMPARE_WITH_TIMEOUT(countInState(notifications(r), QStringLiteral("livree")), 1,
                                  30000);
        QTRY_VERIFY_WITH_TIMEOUT((journal += r.errors()).contains(" livrée ("), 30000);
        const QString target = notifications(r).first().value(QStringLiteral("cible")).toString();
        QVERIFY2(target.startsWith(QStringLiteral("http://jean@127.0.0.1:")), qPrintable(target));
        QVERIFY2(!journal.contains("motdepasse"), journal.constData());
        QVERIFY(!r.fetch(QStringLiteral("/api/alertes")).contains("motdepasse"));
        QVERIFY(r.stop());
    }

    // A sendmail that prints megabytes before failing: its start is told,
    // the rest dropped as it comes, not kept in the receiver's memory.
    void chattySendmail()
    {
        QTemporaryDir folder;
        const QString sendmail = folder.filePath(QStringLiteral("sendmail"));
        QFile script(sendmail);
        QVERIFY(script.open(QIODevice::WriteOnly));
        script.write("#!/bin/sh\ncat >/dev/null\necho 'refus du relais'\n"
                     "head -c 400000000 /dev/zero | tr '\\0' 'z'\nexit 75\n");
        script.close();
        script.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                              QFileDevice::ExeOwner);
        // In the sanitizer build, the receiver keeps freed blocks in a
        // quarantine of up to 256 MB, which would blur the figure below: a
        // small one for this receiver (the variable means nothing to the
        // normal build).
        const QByteArray optionsAsan = qgetenv("ASAN_OPTIONS");
        qputenv("ASAN_OPTIONS", optionsAsan + ":quarantine_size_mb=16");
        const auto restore = qScopeGuard([&] { qputenv("ASAN_OPTIONS", optionsAsan); });
        ReceiverProcess r;
        QVERIFY2(r.start({QStringLiteral("--base"), newDatabase(QStringLiteral("sqlite")),
                          QStringLiteral("--delai-alertes"), QStringLiteral("600"),
                          QStringLiteral("--sendmail"), sendmail, QStringLiteral("--alertes"),
                          file("[tout]\nevenements = changement\ncourriel = a@b.fr\n")}),
                 r.output().constData());
        QVERIFY(post(r, "atelier", 0, 1, 600));
        QVERIFY(post(r, "atelier", 4, 2, 600));
        QTRY_VERIFY_WITH_TIMEOUT(
            notifications(r).value(0).value(QStringLiteral("essais")).toInt() >= 1, 120000);
        const QString error = notifications(r).first().value(QStringLiteral("erreur")).toString();
        QVERIFY2(
            error.startsWith(sendmail + QStringLiteral(" a échoué (code 75) : refus du relais")),
            qPrintable(error));
        // Its peak memory: below what it printed, which it would hold at
        // least once if kept.
        QFile status(QStringLiteral("/proc/%1/status").arg(r.process().processId()));
        QVERIFY(status.open(QIODevice::ReadOnly));
        const QByteArray text = status.readAll();
        const qsizetype i = text.indexOf("VmHWM:");
        QVERIFY(i >= 0);
        const qint64 ko =
            text.mid(i + 6, text.indexOf('\n', i) - i - 6).replace("kB", "").trimmed().toLongLong();
        QVERIFY2(ko < 400 * 1000 * 1000 / 1024, qPrintable(QString::number(ko)));
        QVERIFY(r.stop());
    }

    // A hold over the reports as they come: changes found in time order (a
    // late report compared with none, and none compared with it), and only
    // a change before the hold's end cancels it, however late it is looked
    // at.
    void holdTime_data()
    {
        QTest::addColumn<QList<QList<int>>>("reports"); // {valdec, date s, received s}
        QTest::addColumn<int>("changes");
        QTest::addColumn<bool>("markCancelled");
        QTest::newRow("changée pendant")
            << QList<QList<int>>{{0, 0, 0}, {8, 10, 10}, {0, 12, 12}} << 2 << true;
        QTest::newRow("changée après sa fin")
            << QList<QList<int>>{{0, 0, 0}, {8, 10, 10}, {0, 20, 20}} << 2 << false;
        QTest::newRow("autre entrée pendant")
            << QList<QList<int>>{{0, 0, 0}, {8, 10, 10}, {9, 12, 12}} << 2 << false;
        QTest::newRow("inchangée")
            << QList<QList<int>>{{0, 0, 0}, {8, 10, 10}, {8, 12, 12}} << 1 << false;
        QTest::newRow("rapport en retard")
            << QList<QList<int>>{{0, 0, 0}, {8, 10, 10}, {0, 5, 11}, {8, 13, 13}} << 1 << false;
        QTest::newRow("rapport en retard, puis changée")
            << QList<QList<int>>{{0, 0, 0}, {8, 10, 10}, {0, 5, 11}, {0, 13, 13}} << 2 << true;
    }

    void holdTime()
    {
        QFETCH(QList<QList<int>>, reports);
        QFETCH(int, changes);
        QFETCH(bool, markCancelled);
        QString error;
        std::unique_ptr<Store> base = Store::open(newDatabase(QStringLiteral("sqlite")), error);
        QVERIFY2(base, qPrintable(error));
        const auto rules =
            AlertRules::readText(QStringLiteral("a.ini"),
                                 "[porte]\nevenements = changement\nentrees = D3 ON\nduree = 5 s\n"
                                 "webhook = http://127.0.0.1:9/\n",
                                 error);
        QVERIFY2(rules, qPrintable(error));
        base->setAlerter([&](const ServerEvent &e) { return rules->deliveries(e); }, [] {});
        const QDateTime origin(QDate(2026, 6, 10), QTime(12, 0));
        int number = 0;
        for (const QList<int> &r : reports) {
            ReceivedReport report;
            report.login = QStringLiteral("atelier");
            report.valdec = r[0];
            const QDateTime date = origin.addSecs(r[1]);
            report.date = date.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
            report.instant = date.toMSecsSinceEpoch();
            report.received = origin.addSecs(r[2]).toMSecsSinceEpoch();
            report.period = 600;
            report.number = ++number;
            report.address = QStringLiteral("127.0.0.1");
            QCOMPARE(base->reports().record(report), ReportWriter::Result::New);
        }
        QCOMPARE(base->deliveries().notifyEvents(100), std::optional<int>(changes));
        // Looked at an hour later, as after quiet hours or a restart.
        const auto due =
            base->deliveries().takeDue(origin.addSecs(3600).toMSecsSinceEpoch(), 1000, 10);
        QVERIFY2(due, qPrintable(base->base().lastError()));
        QCOMPARE(due->size(), 1);
        QCOMPARE(base->events().changedSince(due->first()), std::optional<bool>(markCancelled));
        // The card shows the latest report in time.
        QCOMPARE(base->history().boards()->first().valdec, std::optional<int>(reports.last()[0]));
    }

    // With many rules, every listed event comes with all its notifications,
    // over more than one batch read back.
    void fullLog()
    {
        QString error;
        std::unique_ptr<Store> base = Store::open(newDatabase(QStringLiteral("sqlite")), error);
        QVERIFY2(base, qPrintable(error));
        QByteArray text;
        for (int i = 0; i < 30; ++i)
            text += "[r" + QByteArray::number(i) + "]\nwebhook = http://127.0.0.1:9/\n";
        const auto rules = AlertRules::readText(QStringLiteral("a.ini"), text, error);
        QVERIFY2(rules, qPrintable(error));
        base->setAlerter([&](const ServerEvent &e) { return rules->deliveries(e); }, [] {});
        const QDateTime origin(QDate(2026, 6, 10), QTime(12, 0));
        for (int i = 0; i <= 25; ++i) {
            ReceivedReport report;
            report.login = QStringLiteral("atelier");
            report.valdec = i % 2;
            const QDateTime date = origin.addSecs(i);
            report.date = date.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
            report.instant = report.received = date.toMSecsSinceEpoch();
            report.period = 600;
            report.number = i + 1;
            report.address = QStringLiteral("127.0.0.1");
            QCOMPARE(base->reports().record(report), ReportWriter::Result::New);
        }
        QCOMPARE(base->deliveries().notifyEvents(100), std::optional<int>(25));
        const auto journal = base->history().journal({.n = 20});
        QVERIFY2(journal, qPrintable(base->base().lastError()));
        QCOMPARE(journal->size(), 20);
        for (const auto &[event, notifications] : *journal) {
            QCOMPARE(notifications.size(), 30);
            // Periodic reports' changes: at their DATE, whole seconds.
            QVERIFY(!event.exact);
        }

        // The period's changes are those the events saw: periodic reports
        // whose value moved, not change reports alone; from within the
        // period too, its first report against the one before it.
        const qint64 t0 = origin.toMSecsSinceEpoch();
        for (const auto &[start, expectations] : {std::pair{t0, 25}, std::pair{t0 + 10000, 16}}) {
            const auto changes =
                base->history().events(QStringLiteral("atelier"), start, t0 + 60000, 100);
            QVERIFY(changes);
            QCOMPARE(changes->size(), expectations);
            QCOMPARE(changes->last().before, std::optional<int>(start == t0 ? 0 : 1));
        }

        // The page's filters: a board, a kind, a state of the
        // notifications, and the pages further back.
        const qint64 markDelivered = journal->first().second.first().id;
        QVERIFY(base->deliveries().markDelivered(markDelivered, origin.toMSecsSinceEpoch()));
        const qint64 twentieth = journal->last().first.id;
        const QList<QPair<History::LogFilter, int>> cases{
            {{.login = QStringLiteral("atelier"), .n = 100}, 25},
            {{.login = QStringLiteral("autre"), .n = 100}, 0},
            {{.kind = QStringLiteral("changement"), .n = 100}, 25},
            {{.kind = QStringLiteral("muette"), .n = 100}, 0},
            {{.state = QStringLiteral("livree"), .n = 100}, 1},
            {{.state = QStringLiteral("attente"), .n = 100}, 25},
            {{.state = QStringLiteral("morte"), .n = 100}, 0},
            {{.notifiedOnly = true, .n = 100}, 25},
            {{.before = twentieth, .n = 100}, 5},
            {{.state = QStringLiteral("livree"), .before = journal->first().first.id, .n = 100}, 0},
        };
        for (const auto &[filter, expectations] : cases) {
            const auto fetched = base->history().journal(filter);
            QVERIFY2(fetched, qPrintable(base->base().lastError()));
            QVERIFY2(fetched->size() == expectations,
                     qPrintable(QStringLiteral("%1/%2/%3/%4 : %5")
                                    .arg(filter.login, filter.kind, filter.state)
                                    .arg(filter.before)
                                    .arg(fetched->size())));
        }
    }

    // A refused report is an event of its own, told like the others.
    void refusal()
    {
        WebHook webHook;
        const QString accounts = m_folder.filePath(QStringLiteral("comptes"));
        QFile f(accounts);
        f.open(QIODevice::WriteOnly);
        f.write("atelier:bon\n");
        f.close();
        f.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
        ReceiverProcess r;
        QVERIFY2(r.start({QStringLiteral("--base"), newDatabase(QStringLiteral("sqlite")),
                          QStringLiteral("--comptes"), accounts, QStringLiteral("--alertes"),
                          file("[refus]\nevenements = refus\nwebhook = " + webHook.url().toUtf8() +
                               "\n")}),
                 r.output().constData());
        QVERIFY(r.send(reportRequest("atelier", "faux", reportBody(1, now(), 1))).contains("403"));
        QTRY_COMPARE_WITH_TIMEOUT(
            webHook.events(QStringLiteral("refus"), QStringLiteral("atelier")).size(), 1, 30000);
        QVERIFY(webHook.events(QStringLiteral("refus"), QStringLiteral("atelier"))
                    .first()
                    .value(QStringLiteral("message"))
                    .toString()
                    .contains(QStringLiteral("venu de 127.0.0.1")));
        QVERIFY(r.stop());
    }

    void migration_data() { databaseData(); }

    // A base of the previous schema keeps its boards and reports, and its
    // boards are watched from the receiver's start.
    void migration()
    {
        QFETCH(QString, base);
        if (base == u"postgresql" && !m_noPostgres.isEmpty())
            QSKIP(qPrintable(m_noPostgres));
        const QString address = newDatabase(base);
        {
            ReceiverProcess r;
            QVERIFY2(r.start({QStringLiteral("--base"), address}), r.output().constData());
            QVERIFY(post(r, "atelier", 3, 1, 1));
            QVERIFY(r.stop());
        }
        {
            // Back to the previous schema, as that receiver left it.
            QString error;
            std::unique_ptr<Store> b = Store::open(address, error);
            QVERIFY2(b, qPrintable(error));
            QSqlQuery q(b->base().connection());
            for (const char *sql :
                 {"DROP TABLE notifications", "DROP TABLE evenements",
                  "ALTER TABLE cartes DROP COLUMN muette", "UPDATE tessivo_schema SET version = 4"})
                QVERIFY2(q.exec(QString::fromLatin1(sql)), sql);
        }
        WebHook webHook;
        ReceiverProcess r;
        QVERIFY2(r.start({QStringLiteral("--base"), address, QStringLiteral("--marge-silence"),
                          QStringLiteral("1"), QStringLiteral("--alertes"),
                          file("[a]\nwebhook = " + webHook.url().toUtf8() + "\n")}),
                 r.output().constData());
        QTRY_COMPARE_WITH_TIMEOUT(
            webHook.events(QStringLiteral("muette"), QStringLiteral("atelier")).size(), 1, 30000);
        QVERIFY(post(r, "atelier", 7, 2, 600));
        QTRY_COMPARE_WITH_TIMEOUT(
            webHook.events(QStringLiteral("changement"), QStringLiteral("atelier")).size(), 1,
            30000);
        QCOMPARE(webHook.events(QStringLiteral("retour"), QStringLiteral("atelier")).size(), 1);
        QVERIFY(r.stop());
        QString error;
        std::unique_ptr<Store> b = Store::open(address, error);
        QVERIFY2(b, qPrintable(error));
        QSqlQuery q(b->base().connection());
        QVERIFY(q.exec(QStringLiteral("SELECT version FROM tessivo_schema")) && q.next());
        QCOMPARE(q.value(0).toInt(), Migrations::SchemaVersion);
        QVERIFY(q.exec(QStringLiteral("SELECT COUNT(*) FROM rapports")) && q.next());
        QCOMPARE(q.value(0).toInt(), 2);
    }

    // The autumn night in Europe/Paris, replayed on the receiver's clock: a
    // board dating its reports in local time sends one each minute; 02:00
    // to 02:59 comes twice and the second time its reports read an hour
    // before the latest (its first occurrence). Its silence follows what
    // arrives: never silent, nothing told, every report stored (the same
    // DATE twice, with other bodies), the card on the latest report and
    // saying how far its dates are.
    void quietNightInAutumn_data() { databaseData(); }

    void quietNightInAutumn()
    {
        QFETCH(QString, base);
        if (base == u"postgresql" && !m_noPostgres.isEmpty())
            QSKIP(qPrintable(m_noPostgres));
        const QByteArray previousTz = qgetenv("TZ");
        const bool hadTimeZone = qEnvironmentVariableIsSet("TZ");
        qputenv("TZ", "Europe/Paris");
        ::tzset();
        const auto restore = qScopeGuard([&] {
            if (hadTimeZone)
                qputenv("TZ", previousTz);
            else
                qunsetenv("TZ");
            ::tzset();
        });
        QString error;
        std::unique_ptr<Store> b = Store::open(newDatabase(base), error);
        QVERIFY2(b, qPrintable(error));
        const QTimeZone paris("Europe/Paris");
        constexpr qint64 margin = 30000;
        // 01:30 CEST to 03:30 CET: three hours of the receiver's clock.
        const qint64 start =
            QDateTime::fromString(QStringLiteral("2026-10-24T23:30:00Z"), Qt::ISODate)
                .toMSecsSinceEpoch();
        const qint64 end = start + 3 * 3600000;
        int sent = 0;
        qint64 largestGap = 0;
        for (qint64 received = start; received < end; received += 60000) {
            const QDateTime local = QDateTime::fromMSecsSinceEpoch(received, paris);
            ReceivedReport r;
            r.login = QStringLiteral("chaudiere");
            r.valdec = sent % 7;
            r.date = local.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
            r.instant = localInstant(local.date(), local.time());
            r.period = 60;
            r.number = ++sent;
            r.received = received + 150; // on its way
            r.address = QStringLiteral("127.0.0.1");
            QCOMPARE(b->reports().record(r), ReportWriter::Result::New);
            // Checked as the receiver does each second, up to the next report.
            for (const qint64 t : {r.received + 1000, r.received + 59000}) {
                const auto silent = b->events().markSilentBoards(t, margin, start);
                QVERIFY2(silent, qPrintable(b->base().lastError()));
                QVERIFY2(silent->isEmpty(), qPrintable(r.date));
            }
            const auto boards = b->history().boards();
            QVERIFY(boards && boards->size() == 1);
            QCOMPARE(boards->first().arrival, r.received);
            QVERIFY(!boards->first().silentSince);
            largestGap = qMax(largestGap, boards->first().gap);
        }
        // The repeated hour's reports were an hour behind their arrival.
        QCOMPARE(largestGap, 3600000 + 150);
        QSqlQuery q(b->base().connection());
        QVERIFY(
            q.exec(QStringLiteral("SELECT COUNT(*), COUNT(DISTINCT date_rapport) FROM rapports")));
        QVERIFY(q.next());
        QCOMPARE(q.value(0).toInt(), sent);
        QCOMPARE(q.value(1).toInt(), sent - 60);
        // No silence, no return; the repeated hour made no change of its own
        // (each late report is compared with nothing).
        QVERIFY(
            q.exec(QStringLiteral("SELECT COUNT(*) FROM evenements WHERE genre <> 'changement'")));
        QVERIFY(q.next());
        QCOMPARE(q.value(0).toInt(), 0);
        // The card stays on the latest report in time, 03:29 CET.
        const auto boards = b->history().boards();
        QCOMPARE(boards->first().date, QStringLiteral("2026-10-25 03:29:00"));
        QCOMPARE(boards->first().gap, 150);

        // Silent at last, then a report dated before its latest arrives: the
        // board answers again, once, and its card stays on its latest report.
        const auto silent = b->events().markSilentBoards(end + 3600000, margin, start);
        QVERIFY(silent && silent->size() == 1);
        ReceivedReport late;
        late.login = QStringLiteral("chaudiere");
        late.valdec = 1;
        late.date = QStringLiteral("2026-10-25 02:30:30");
        late.instant = localInstant(QDate(2026, 10, 25), QTime(2, 30, 30));
        late.period = 60;
        late.number = ++sent;
        late.received = end + 3600000 + 1000;
        late.address = QStringLiteral("127.0.0.1");
        QCOMPARE(b->reports().record(late), ReportWriter::Result::New);
        const auto after = b->history().boards();
        QVERIFY(!after->first().silentSince);
        QCOMPARE(after->first().arrival, late.received);
        QCOMPARE(after->first().date, QStringLiteral("2026-10-25 03:29:00"));
        QVERIFY(q.exec(QStringLiteral("SELECT genre FROM evenements WHERE genre <> 'changement'"
                                      " ORDER BY id")));
        QStringList Kinds;
        while (q.next())
            Kinds << q.value(0).toString();
        QCOMPARE(Kinds, (QStringList{QStringLiteral("muette"), QStringLiteral("retour")}));
    }

    // A board whose sender dates its reports an hour behind the receiver
    // (a window on a machine in another zone), after one report dated
    // right: its reports are late, and still it is live on the page, its
    // card says its dates are off, and no silence is told; a board that
    // stops beside it is, meanwhile.
    void pageDatesOff()
    {
        const QString chromium = QStandardPaths::findExecutable(QStringLiteral("chromium"));
        if (chromium.isEmpty())
            QSKIP("Chromium est absent (paquet chromium)");
        WebHook webHook;
        ReceiverProcess r;
        QVERIFY2(r.start({QStringLiteral("--base"), newDatabase(QStringLiteral("sqlite")),
                          QStringLiteral("--marge-silence"), QStringLiteral("1"),
                          QStringLiteral("--alertes"),
                          file("[silence]\nevenements = muette, retour\nwebhook = " +
                               webHook.url().toUtf8() + "\n")}),
                 r.output().constData());
        QVERIFY(post(r, "decalee", 3, 1, 1));
        QVERIFY(post(r, "temoin", 1, 1, 1));
        const auto arrival = [&r](const QString &login) -> qint64 {
            for (const QJsonValue &c :
                 api(r, QStringLiteral("/api/etat")).value(QStringLiteral("cartes")).toArray()) {
                if (c[QStringLiteral("login")].toString() == login)
                    return c[QStringLiteral("arrivee")].toInteger();
            }
            return 0;
        };
        const qint64 first = arrival(QStringLiteral("decalee"));
        QVERIFY(first > 0);
        // Its deadline is 3 s (twice its 1 s period and the 1 s margin):
        // reports an hour behind, one after the other, for three deadlines
        // of the receiver's clock, and until the stopped board is told.
        int number = 1;
        while (arrival(QStringLiteral("decalee")) - first < 9000 ||
               webHook.events(QStringLiteral("muette"), QStringLiteral("temoin")).isEmpty()) {
            const QByteArray date = QDateTime::currentDateTime()
                                        .addSecs(-3600)
                                        .toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"))
                                        .toUtf8();
            QVERIFY(r.send(reportRequest("decalee", "x", reportBody(3, date, ++number, 1)))
                        .contains("200 OK"));
            QCoreApplication::processEvents();
        }
        QVERIFY(webHook.events(QStringLiteral("muette"), QStringLiteral("decalee")).isEmpty());
        // It goes on reporting while the page is read.
        QString dom;
        {
            QTemporaryDir profile;
            QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
            env.remove(QStringLiteral("LD_PRELOAD"));
            QProcess p;
            p.setProcessEnvironment(env);
            p.start(chromium, pageArguments(r, profile.filePath(QStringLiteral("p"))));
            while (!p.waitForFinished(100) && p.state() != QProcess::NotRunning) {
                const QByteArray date = QDateTime::currentDateTime()
                                            .addSecs(-3600)
                                            .toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"))
                                            .toUtf8();
                QVERIFY(r.send(reportRequest("decalee", "x", reportBody(3, date, ++number, 1)))
                            .contains("200 OK"));
            }
            dom = QString::fromUtf8(p.readAllStandardOutput());
        }
        QVERIFY2(dom.contains(u"data-pret=\"1\""), qPrintable(dom.left(2000)));
        const qsizetype board = dom.indexOf(u"data-login=\"decalee\"");
        QVERIFY2(board >= 0, qPrintable(dom.left(3000)));
        const QString text = dom.mid(board, dom.indexOf(u"</button>", board) - board);
        QVERIFY2(!dom.mid(dom.lastIndexOf(u"<button", board), 80).contains(u"muette"),
                 qPrintable(text));
        QVERIFY2(text.contains(u"rapports datés 1 h avant leur réception"), qPrintable(text));
        QVERIFY(webHook.events(QStringLiteral("muette"), QStringLiteral("decalee")).isEmpty());
        QVERIFY(r.stop());
    }

    // The page in headless Chromium: the silent board's card first, marked,
    // saying since when; the header counts it; the events list it.
    void pageSilentBoard()
    {
        const QString chromium = QStandardPaths::findExecutable(QStringLiteral("chromium"));
        if (chromium.isEmpty())
            QSKIP("Chromium est absent (paquet chromium)");
        ReceiverProcess r;
        QVERIFY2(r.start({QStringLiteral("--base"), newDatabase(QStringLiteral("sqlite")),
                          QStringLiteral("--marge-silence"), QStringLiteral("1")}),
                 r.output().constData());
        QVERIFY(post(r, "zz-muette", 165, 1, 1));
        QVERIFY(post(r, "aa-vivante", 1, 1, 600));
        QTRY_VERIFY_WITH_TIMEOUT(!api(r, QStringLiteral("/api/etat"))
                                      .value(QStringLiteral("cartes"))
                                      .toArray()
                                      .last()[QStringLiteral("muette")]
                                      .isNull(),
                                 30000);
        // The receiver and the browser share this machine's zone.
        const QString from = QDateTime::fromMSecsSinceEpoch(api(r, QStringLiteral("/api/etat"))
                                                                .value(QStringLiteral("cartes"))
                                                                .toArray()
                                                                .last()[QStringLiteral("recu")]
                                                                .toInteger())
                                 .toString(QStringLiteral("HH:mm"));
        const QString dom = renderedPage(chromium, r);
        QVERIFY2(dom.contains(u"data-pret=\"1\""), qPrintable(dom.left(2000)));
        QVERIFY2(dom.contains(u"data-muettes=\"1\""), qPrintable(dom.left(2000)));
        QVERIFY(dom.contains(u"2 carte(s) · 1 muette(s)"));
        // First although it sorts last by name, marked, and since when.
        const qsizetype silentSince = dom.indexOf(u"class=\"carte muette");
        const qsizetype alive = dom.indexOf(u"data-login=\"aa-vivante\"");
        QVERIFY2(silentSince >= 0 && alive > silentSince, qPrintable(dom.left(3000)));
        QVERIFY(dom.indexOf(u"data-login=\"zz-muette\"") > silentSince);
        QVERIFY2(dom.contains(
                     QStringLiteral("<span class=\"silence\">muette depuis %1</span>").arg(from)),
                 qPrintable(dom.left(3000)));
        QCOMPARE(dom.count(u"class=\"carte muette"), 1);
        // The events: its silence.
        QVERIFY(dom.contains(u"<b>zz-muette</b> : muette le"));
        QVERIFY(r.stop());
    }
};

QTEST_GUILESS_MAIN(TstAlerts)
#include "tst_alertes.moc"
