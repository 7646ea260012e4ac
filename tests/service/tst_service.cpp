// tessivo-service as a board owner meets it: the real program with no display
// at all, a simulated board or a pseudo-terminal for its port, the real
// receiver as its server, stopped, killed and restarted under it; and, where
// the simulated board must be unplugged, the same service in the test's own
// process. What the delivery loop alone does is proved by
// tst_report_delivery; here the whole program is on trial.
#include "FixedReplyServer.h"
#include "LogCapture.h"
#include "RealService.h"
#include "SocketNotification.h"
#include <Pty.h>
#include <ReceiverProcess.h>
#include <acquisition/SimulatedBoard.h>
#include <reporting/ReportClient.h>
#include <service/Service.h>

#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSaveFile>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <csignal>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// How long a stop may take before the test calls it hung: well under the
// report's own time limits (a stop that waited for a report would fail), well
// over what a sanitizer build on a busy machine needs. How fast a stop really
// is belongs to the benchmarks.
constexpr int StopTimeout = 15'000;

QDateTime dateOf(const StoredReport &r)
{
    return QDateTime::fromString(r.date, QStringLiteral("yyyy-MM-dd HH:mm:ss"));
}

// The receiver on a port (0: any), storing into the folder's base; its
// standard output goes to a file of the folder, one per start.
bool startReceiver(ReceiverProcess &r, const QTemporaryDir &folder, quint16 port = 0)
{
    static int number = 0;
    const QString journal = folder.filePath(QStringLiteral("recepteur-%1.txt").arg(++number));
    // The last --port wins over the helper's own "--port 0".
    return r.start({QStringLiteral("--base"), folder.filePath(QStringLiteral("recus.sqlite")),
                    QStringLiteral("--port"), QString::number(port)},
                   journal);
}

QString databaseOf(const QTemporaryDir &folder)
{
    return folder.filePath(QStringLiteral("recus.sqlite"));
}

// Reports the receiver was sent again after storing them, over all its starts.
qsizetype duplicates(const QTemporaryDir &folder)
{
    qsizetype n = 0;
    for (const QString &name :
         QDir(folder.path()).entryList({QStringLiteral("recepteur-*.txt")}, QDir::Files)) {
        QFile f(folder.filePath(name));
        if (f.open(QIODevice::ReadOnly))
            n += f.readAll().count("(déjà reçu)");
    }
    return n;
}

// A port on loopback where nobody listens (until a receiver is started on it).
quint16 freePort(const QTemporaryDir &folder)
{
    ReceiverProcess r;
    if (!startReceiver(r, folder))
        return 0;
    const quint16 port = r.port();
    r.stop();
    return port;
}

QStringList argumentsService(const QString &settings, const QString &state)
{
    return {QStringLiteral("--parametres"), settings, QStringLiteral("--etat"), state};
}

// serveur_test.py goutte, started and stopped by the test.
class TrickleServer final
{
public:
    ~TrickleServer()
    {
        m_process.kill();
        m_process.waitForFinished();
    }

    bool start(int trickledCount, double secondsPerByte)
    {
        const QString python = QStandardPaths::findExecutable(QStringLiteral("python3"));
        if (python.isEmpty())
            return false;
        m_process.start(python, {QStringLiteral(TESSIVO_SERVEUR_TEST), QStringLiteral("goutte"),
                                 QString::number(trickledCount), QString::number(secondsPerByte)});
        return QTest::qWaitFor([this] { return port() != 0; }, 10'000);
    }

    quint16 port()
    {
        for (const QByteArray &l : lines())
            if (l.startsWith("PORT "))
                return quint16(l.mid(5).toUInt());
        return 0;
    }
    // The bodies of the requests received, in order.
    QList<QByteArray> arrivals()
    {
        QList<QByteArray> r;
        for (const QByteArray &l : lines())
            if (l.startsWith("RECU "))
                r << l.mid(5);
        return r;
    }

private:
    QList<QByteArray> lines()
    {
        m_output += m_process.readAllStandardOutput();
        return m_output.split('\n');
    }

    QProcess m_process;
    QByteArray m_output;
};

// A report's form fields, from the request's body, values decoded.
QMap<QByteArray, QByteArray> fields(const QByteArray &request)
{
    QMap<QByteArray, QByteArray> m;
    const QByteArray body = request.mid(request.indexOf("\r\n\r\n") + 4);
    for (const QByteArray &field : body.split('&')) {
        const qsizetype equals = field.indexOf('=');
        m.insert(field.left(equals), QByteArray::fromPercentEncoding(field.mid(equals + 1)));
    }
    return m;
}

// The change reports among the requests received, in order.
QList<QByteArray> changeReports(const FixedReplyServer &server)
{
    QList<QByteArray> l;
    for (const QByteArray &r : server.requests())
        if (r.contains("&CHANGEMENT="))
            l << r;
    return l;
}

// The scripted board's file, replaced whole so that a cycle never reads it half written.
bool writeScript(const QString &path, const QByteArray &text)
{
    QSaveFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(text) == text.size() && f.commit();
}

// The settings for change reports on a scripted board, to a fixed server.
QString changeSettings(const QTemporaryDir &folder, const FixedReplyServer &server,
                       const QByteArray &extra)
{
    const QString path = folder.filePath(QStringLiteral("Parametrage.ini"));
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly))
        return {};
    f.write("[COM]\nCOM=COM3\nCOM3=script:" + folder.filePath(QStringLiteral("entrees")).toUtf8() +
            "\n[HTTP]\nLOGIN=jean\nPASS=secret\nENVOI=1\nADRESSE=http://127.0.0.1:" +
            QByteArray::number(server.port()) + "/r\n" + extra);
    return path;
}

} // namespace

class TstService final : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        // The in-process service must not talk to a systemd of the machine.
        qunsetenv("NOTIFY_SOCKET");
        qunsetenv("WATCHDOG_USEC");
    }

    // A settings file may hold a bare CR in the login or the password: the
    // real program's reports keep it out of the request line, on the wire.
    void lineBreakOutOfTheRequest()
    {
        FixedReplyServer server;
        QTemporaryDir folder;
        const QString settings = folder.filePath(QStringLiteral("Parametrage.ini"));
        QFile f(settings);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("[COM]\nCOM=COM3\nCOM3=simulation\n[HTTP]\nLOGIN=je\ran\nPASS=se\rcret\n"
                "ENVOI=1\nPERIODE=1\nADRESSE=http://127.0.0.1:" +
                QByteArray::number(server.port()) + "/r\n");
        f.close();
        RealService service;
        QVERIFY(service.start(argumentsService(settings, folder.filePath(QStringLiteral("etat")))));
        QTRY_VERIFY2_WITH_TIMEOUT(!server.requests().isEmpty(), service.journal().constData(),
                                  15'000);
        const QByteArray request = server.requests().first();
        QVERIFY2(request.startsWith("POST /r?&LOGIN=jean&PASS=secret&ACTION=ECRITURE HTTP/1.0\r\n"),
                 request.constData());
        QVERIFY(service.sendSignal(SIGTERM, StopTimeout));
    }

    void reportsAtThePeriod()
    {
        QTemporaryDir folder;
        ReceiverProcess receiver;
        QVERIFY2(startReceiver(receiver, folder), receiver.output().constData());
        const QString settings = writeSettings(folder.path(), QStringLiteral("simulation"),
                                               receiver.url(QStringLiteral("/tessivo.php")));
        RealService service;
        QVERIFY(service.start(argumentsService(settings, folder.filePath(QStringLiteral("etat")))));
        QVERIFY2(service.waitForLine("La carte répond sur COM3"), service.journal().constData());

        QList<StoredReport> arrivals;
        QVERIFY2(QTest::qWaitFor(
                     [&] {
                         arrivals = storedReports(databaseOf(folder));
                         return arrivals.size() >= 5;
                     },
                     15'000),
                 service.journal().constData());
        arrivals = arrivals.first(5);
        for (qsizetype i = 0; i < arrivals.size(); ++i) {
            const StoredReport &r = arrivals[i];
            QCOMPARE(r.login, QStringLiteral("jean"));
            QCOMPARE(r.number, i + 1);
            QCOMPARE(r.period, 1);
            QVERIFY(r.valdec.isValid() && !r.valdec.isNull());
        }
        // The simulated board counts up once a second: each report has
        // the value read when it was made, one more than the last.
        const int gap = arrivals.last().valdec.toInt() - arrivals.first().valdec.toInt();
        QVERIFY2(gap >= 3 && gap <= 5, qPrintable(QString::number(gap)));
        // One a second: four intervals, read on the receiver's clock.
        const qint64 duration = arrivals.last().received - arrivals.first().received;
        QVERIFY2(duration >= 3'000 && duration <= 6'000, qPrintable(QString::number(duration)));
        const qint64 dateSpread = dateOf(arrivals.first()).secsTo(dateOf(arrivals.last()));
        QVERIFY2(dateSpread >= 3 && dateSpread <= 6, qPrintable(QString::number(dateSpread)));

        // Stopped as systemd stops it.
        QVERIFY2(service.sendSignal(SIGTERM, StopTimeout), service.journal().constData());
        QCOMPARE(service.process().exitStatus(), QProcess::NormalExit);
        QCOMPARE(service.process().exitCode(), 0);
        QVERIFY2(service.lines().last().startsWith("<5>Arrêt ; "), service.journal().constData());
        QCOMPARE(duplicates(folder), 0);
    }

    // A pulse far shorter than the period reaches the server as two change
    // reports, in order, each with the instant of its edge.
    void shortPulse()
    {
        FixedReplyServer server;
        QTemporaryDir folder;
        const QString script = folder.filePath(QStringLiteral("entrees"));
        QVERIFY(writeScript(script, "0"));
        RealService service;
        QVERIFY(service.start(
            argumentsService(changeSettings(folder, server, "PERIODE=3600\nCHANGEMENT=1\n"),
                             folder.filePath(QStringLiteral("etat")))));
        QVERIFY2(service.waitForLine("La carte répond sur COM3"), service.journal().constData());

        const QDateTime beforeRise = QDateTime::currentDateTime();
        QVERIFY(writeScript(script, "4"));
        QTRY_VERIFY2_WITH_TIMEOUT(changeReports(server).size() >= 1, service.journal().constData(),
                                  15'000);
        const QDateTime beforeFall = QDateTime::currentDateTime();
        QVERIFY(writeScript(script, "0"));
        QTRY_VERIFY2_WITH_TIMEOUT(changeReports(server).size() >= 2, service.journal().constData(),
                                  15'000);
        const QDateTime after = QDateTime::currentDateTime();

        const QList<QByteArray> arrivals = changeReports(server);
        QCOMPARE(arrivals.size(), 2);
        const QDateTime bounds[] = {beforeRise, beforeFall, after};
        for (int i = 0; i < 2; ++i) {
            const auto c = fields(arrivals[i]);
            QCOMPARE(c.keys(), (QList<QByteArray>{"CHANGEMENT", "DATE", "INSTANT", "NUMERO",
                                                  "UPDATE", "VALDEC"}));
            QCOMPARE(c["VALDEC"], i == 0 ? QByteArray("4") : QByteArray("0"));
            QCOMPARE(c["CHANGEMENT"], QByteArray("1"));
            QCOMPARE(c["NUMERO"].toInt(), i + 1);
            // The four fields first, in their order, then the two.
            QVERIFY2(arrivals[i].contains(QByteArray("&UPDATE=3600&NUMERO=" + c["NUMERO"] +
                                                     "&CHANGEMENT=1&INSTANT=")),
                     arrivals[i].constData());
            // "+" never travels raw: a form reader would take it for a space.
            QVERIFY(!c["INSTANT"].contains('+') || arrivals[i].contains("%2B"));
            const QDateTime instant =
                QDateTime::fromString(QString::fromLatin1(c["INSTANT"]), Qt::ISODateWithMs);
            QVERIFY2(instant.isValid(), c["INSTANT"].constData());
            QVERIFY2(instant >= bounds[i].addMSecs(-20) && instant <= bounds[i + 1],
                     c["INSTANT"].constData());
            QCOMPARE(c["DATE"], instant.toString(u"yyyy-MM-dd HH:mm:ss").toLatin1());
        }
        QVERIFY2(service.sendSignal(SIGTERM, StopTimeout), service.journal().constData());
    }

    // An input chattering at every reading: the reports a second are
    // capped, and their counts add up to every change the board made.
    void chatteringInputCapped()
    {
        FixedReplyServer server;
        QTemporaryDir folder;
        const QString script = folder.filePath(QStringLiteral("entrees"));
        QVERIFY(writeScript(script, "0"));
        RealService service;
        QVERIFY(service.start(argumentsService(
            changeSettings(folder, server, "PERIODE=3600\nCHANGEMENT=1\nMAXCHANGEMENTS=4\n"),
            folder.filePath(QStringLiteral("etat")))));
        QVERIFY2(service.waitForLine("La carte répond sur COM3"), service.journal().constData());
        // 300 changes, one a reading: three seconds at the service's rate.
        QVERIFY(writeScript(script, "alterne 0 1 300"));
        const auto sum = [&] {
            int n = 0;
            for (const QByteArray &r : changeReports(server))
                n += fields(r)["CHANGEMENT"].toInt();
            return n;
        };
        QTRY_VERIFY2_WITH_TIMEOUT(sum() >= 300, service.journal().constData(), 30'000);

        const QList<QByteArray> arrivals = changeReports(server);
        QCOMPARE(sum(), 300);
        // An even number of changes: the byte is back to 0.
        QCOMPARE(fields(arrivals.last())["VALDEC"], QByteArray("0"));
        QDateTime previous;
        for (qsizetype i = 0; i < arrivals.size(); ++i) {
            const auto c = fields(arrivals[i]);
            QCOMPARE(c["NUMERO"].toInt(), i + 1);
            const QDateTime instant =
                QDateTime::fromString(QString::fromLatin1(c["INSTANT"]), Qt::ISODateWithMs);
            QVERIFY(instant.isValid() && (!previous.isValid() || instant >= previous));
            previous = instant;
        }
        // At most four reports in any second the changes spanned.
        const qint64 duration =
            QDateTime::fromString(QString::fromLatin1(fields(arrivals.first())["INSTANT"]),
                                  Qt::ISODateWithMs)
                .msecsTo(previous);
        QVERIFY2(
            arrivals.size() <= 4 * (duration / 1000 + 2),
            qPrintable(QStringLiteral("%1 rapports en %2 ms").arg(arrivals.size()).arg(duration)));
        QVERIFY2(arrivals.size() < 300, qPrintable(QString::number(arrivals.size())));
        QVERIFY2(service.sendSignal(SIGTERM, StopTimeout), service.journal().constData());
    }

    // Changes the cap holds back when the program is stopped are kept as one
    // last report, which the next start delivers: their count is not lost.
    void changesHeldBackAtStop()
    {
        FixedReplyServer server;
        QTemporaryDir folder;
        const QString script = folder.filePath(QStringLiteral("entrees"));
        QVERIFY(writeScript(script, "0"));
        const QStringList arguments = argumentsService(
            changeSettings(folder, server, "PERIODE=3600\nCHANGEMENT=1\nMAXCHANGEMENTS=1\n"),
            folder.filePath(QStringLiteral("etat")));
        const auto sum = [&] {
            int n = 0;
            for (const QByteArray &r : changeReports(server))
                n += fields(r)["CHANGEMENT"].toInt();
            return n;
        };
        {
            RealService service;
            QVERIFY(service.start(arguments));
            QVERIFY2(service.waitForLine("La carte répond sur COM3"),
                     service.journal().constData());
            // Two pulses of 40 ms, four changes: the first goes out at once,
            // the three others wait a second for the cap, and the stop comes
            // once they are over (a stop later than the second only lets them
            // out the usual way).
            const qint64 start = QDateTime::currentMSecsSinceEpoch() + 100;
            QVERIFY(writeScript(script,
                                QStringLiteral("impulsions %1 2 40 40 0 1").arg(start).toLatin1()));
            QTRY_VERIFY2_WITH_TIMEOUT(sum() >= 1, service.journal().constData(), 15'000);
            QTRY_VERIFY(QDateTime::currentMSecsSinceEpoch() > start + 250);
            QVERIFY2(service.sendSignal(SIGTERM, StopTimeout), service.journal().constData());
        }
        RealService service;
        QVERIFY(service.start(arguments));
        QVERIFY2(service.waitForLine("La carte répond sur COM3"), service.journal().constData());
        QTRY_VERIFY2_WITH_TIMEOUT(sum() >= 4, service.journal().constData(), 15'000);
        QCOMPARE(fields(changeReports(server).last())["VALDEC"], QByteArray("0"));
        QVERIFY2(service.sendSignal(SIGTERM, StopTimeout), service.journal().constData());
        QCOMPARE(sum(), 4);
    }

    // Without CHANGEMENT, a board that changes at every reading gives the
    // periodic reports alone, byte for byte as always.
    void noChangeBytesUnchanged()
    {
        FixedReplyServer server;
        QTemporaryDir folder;
        const QString script = folder.filePath(QStringLiteral("entrees"));
        QVERIFY(writeScript(script, "alterne 0 1 1000000000"));
        RealService service;
        QVERIFY(service.start(
            argumentsService(changeSettings(folder, server, "PERIODE=1\nANTIREBOND=0\n"),
                             folder.filePath(QStringLiteral("etat")))));
        QTRY_VERIFY2_WITH_TIMEOUT(server.requests().size() >= 2, service.journal().constData(),
                                  15'000);
        QVERIFY2(service.sendSignal(SIGTERM, StopTimeout), service.journal().constData());
        const QRegularExpression exact(QStringLiteral(
            "\\APOST /r\\?&LOGIN=jean&PASS=secret&ACTION=ECRITURE HTTP/1.0\r\n"
            "Host: 127.0.0.1\r\n"
            "Accept: www/source, text/html, video/mpeg, image/jpeg, image/x-tiff\r\n"
            "Accept: image/x-rgb, image/x-xbm, image/gif, \\*/\\*, application/postscript\r\n"
            "Content-type: application/x-www-form-urlencoded\r\n"
            "Content-Length: (\\d+)\r\n\r\n"
            "(VALDEC=[01]&DATE=\\d{4}-\\d\\d-\\d\\d "
            "\\d\\d:\\d\\d:\\d\\d&UPDATE=1&NUMERO=(\\d+))\\z"));
        for (qsizetype i = 0; i < server.requests().size(); ++i) {
            const QString request = QString::fromLatin1(server.requests()[i]);
            const QRegularExpressionMatch m = exact.match(request);
            QVERIFY2(m.hasMatch(), qPrintable(request));
            QCOMPARE(m.captured(1).toInt(), m.captured(2).size());
            QCOMPARE(m.captured(3).toInt(), i + 1);
        }
    }

    void receiverOutage()
    {
        // Down 30 s, back on the same port: the backlog arrives at once and
        // whole, then the schedule goes on as before.
        QTemporaryDir folder;
        ReceiverProcess before;
        QVERIFY(startReceiver(before, folder));
        const quint16 port = before.port();
        const QString settings = writeSettings(folder.path(), QStringLiteral("simulation"),
                                               before.url(QStringLiteral("/tessivo.php")));
        RealService service;
        QVERIFY(service.start(argumentsService(settings, folder.filePath(QStringLiteral("etat")))));
        QVERIFY(
            QTest::qWaitFor([&] { return storedReports(databaseOf(folder)).size() >= 2; }, 15'000));

        QVERIFY(before.stop());
        const QDateTime outage = QDateTime::currentDateTime();
        const qsizetype deliveredBefore = storedReports(databaseOf(folder)).size();
        QTest::qWait(30'000);
        QVERIFY2(service.journal().contains("gardé"), service.journal().constData());

        ReceiverProcess after;
        // It may take a report before it says it listens.
        const QDateTime backAt = QDateTime::currentDateTime();
        QVERIFY(startReceiver(after, folder, port));
        // Every report made before the return, then two made after it.
        QList<StoredReport> arrivals;
        QVERIFY2(QTest::qWaitFor(
                     [&] {
                         arrivals = storedReports(databaseOf(folder));
                         return !arrivals.isEmpty() && dateOf(arrivals.last()) >= backAt.addSecs(2);
                     },
                     20'000),
                 service.journal().constData());

        qsizetype fromOutage = 0;
        for (qsizetype i = 0; i < arrivals.size(); ++i) {
            const StoredReport &r = arrivals[i];
            // Every number once, in the order made.
            QCOMPARE(r.number, i + 1);
            QCOMPARE(r.login, QStringLiteral("jean"));
            QCOMPARE(r.period, 1);
            if (i < deliveredBefore)
                continue;
            const QDateTime date = dateOf(r);
            if (date < backAt.addSecs(-1)) {
                // Made during the outage: it carries the time it was
                // measured, not the time it went out, and it went out
                // within 10 s of the receiver's return.
                ++fromOutage;
                QVERIFY2(date >= outage.addSecs(-1), qPrintable(r.date));
                QVERIFY2(r.received <= backAt.toMSecsSinceEpoch() + 10'000,
                         qPrintable(QStringLiteral("n°%1 reçu %2 ms après le retour")
                                        .arg(r.number)
                                        .arg(r.received - backAt.toMSecsSinceEpoch())));
                QVERIFY(r.received >= backAt.toMSecsSinceEpoch());
            }
            if (i > 0)
                QVERIFY2(dateOf(arrivals[i - 1]) <= date, qPrintable(r.date));
        }
        QVERIFY2(fromOutage >= 27, qPrintable(QString::number(fromOutage)));
        QCOMPARE(duplicates(folder), 0);
        QVERIFY(service.journal().contains("Le serveur répond de nouveau"));
        QVERIFY(service.sendSignal(SIGTERM, StopTimeout));
        QCOMPARE(service.process().exitCode(), 0);
    }

    void killedDuringOutage()
    {
        // kill -9 while the receiver is down: what the first run kept is
        // delivered by the next one, started on the same state folder.
        QTemporaryDir folder;
        const quint16 port = freePort(folder);
        QVERIFY(port != 0);
        const QString address = QStringLiteral("http://127.0.0.1:%1/tessivo.php").arg(port);
        const QString settings =
            writeSettings(folder.path(), QStringLiteral("simulation"), address);
        const QStringList arguments =
            argumentsService(settings, folder.filePath(QStringLiteral("etat")));

        RealService first;
        QVERIFY(first.start(arguments));
        QVERIFY2(first.waitForLine("(4 en attente)"), first.journal().constData());
        QVERIFY(first.sendSignal(SIGKILL, 5'000));
        QCOMPARE(first.process().exitStatus(), QProcess::CrashExit);
        // The next run's reports fall in later seconds than the first's.
        QTest::qWait(1'100);

        ReceiverProcess receiver;
        QVERIFY(startReceiver(receiver, folder, port));
        const QDateTime restartedAt = QDateTime::currentDateTime();
        RealService second;
        QVERIFY(second.start(arguments));
        QVERIFY2(second.waitForLine("rapport(s) en attente dans"), second.journal().constData());
        QRegularExpressionMatch m =
            QRegularExpression(QStringLiteral("(\\d+) rapport\\(s\\) en attente dans"))
                .match(QString::fromUtf8(second.journal()));
        QVERIFY(m.hasMatch());
        const int kept = m.captured(1).toInt();
        QVERIFY2(kept >= 4, second.journal().constData());

        // The kept ones first, numbered 1..gardes by the first run, then the
        // second run's own, numbered from 1 again.
        QList<StoredReport> arrivals;
        QVERIFY2(QTest::qWaitFor(
                     [&] {
                         arrivals = storedReports(databaseOf(folder));
                         return arrivals.size() >= kept + 2;
                     },
                     15'000),
                 second.journal().constData());
        for (qsizetype i = 0; i < kept; ++i) {
            QCOMPARE(arrivals[i].number, i + 1);
            QVERIFY2(dateOf(arrivals[i]) < restartedAt, qPrintable(arrivals[i].date));
        }
        QCOMPARE(arrivals[kept].number, 1);
        QVERIFY(dateOf(arrivals[kept]) >= restartedAt.addSecs(-1));
        QCOMPARE(duplicates(folder), 0);
        QVERIFY(second.sendSignal(SIGTERM, StopTimeout));
    }

    // Counts made between two reports are kept through a kill -9: the next
    // run goes on from them. A counter is set to a meter's reading only
    // while no service counts in the folder, and the line says what it was.
    void countersAfterKill9()
    {
        FixedReplyServer server;
        QTemporaryDir folder;
        const QString script = folder.filePath(QStringLiteral("entrees"));
        QVERIFY(writeScript(script, "0"));
        const QString state = folder.filePath(QStringLiteral("etat"));
        const QStringList arguments = argumentsService(
            changeSettings(folder, server, "PERIODE=3600\n[COMPTEURS]\nD3=impulsions\nD5=marche\n"),
            state);
        RealService first;
        QVERIFY(first.start(arguments));
        QVERIFY2(first.waitForLine("La carte répond sur COM3"), first.journal().constData());
        QVERIFY2(first.journal().contains("Compteurs : IMPULSIONS_D3=0, MARCHE_D5=0, gardés dans"),
                 first.journal().constData());
        // 100 pulses on D3, and no report made of them.
        QVERIFY(writeScript(script, "alterne 0 8 200"));
        const auto live = [&] {
            QFile f(QDir(state).filePath(QStringLiteral("compteurs.vif")));
            return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
        };
        QVERIFY2(QTest::qWaitFor([&] { return live().contains("\"IMPULSIONS_D3\":100,"); }, 20'000),
                 live().constData());
        QVERIFY(first.sendSignal(SIGKILL, 5'000));
        QVERIFY(server.requests().isEmpty());
        // The board still from now on: a new run would play the train again.
        QVERIFY(writeScript(script, "0"));

        RealService second;
        QVERIFY(second.start(arguments));
        QVERIFY2(second.waitForLine("Compteurs : IMPULSIONS_D3=100, MARCHE_D5="),
                 second.journal().constData());

        // Another program in the folder: refused, nothing changed.
        QProcess setting;
        setting.setProcessEnvironment(headlessEnvironment());
        const auto configure = [&](const QString &value) {
            setting.start(QStringLiteral(TESSIVO_SERVICE),
                          arguments + QStringList{QStringLiteral("--compteur"), value});
            return setting.waitForFinished(15'000) ? setting.exitCode() : -1;
        };
        QCOMPARE(configure(QStringLiteral("D3=5000")), 1);
        QVERIFY2(setting.readAllStandardError().contains("sont tenus par un autre programme"),
                 "refus attendu");
        QVERIFY(second.sendSignal(SIGTERM, StopTimeout));

        QCOMPARE(configure(QStringLiteral("D3=5000")), 0);
        const QByteArray settingOutput = setting.readAllStandardError();
        QVERIFY2(settingOutput.contains("Compteurs : IMPULSIONS_D3 mis à 5000 (il valait 100)"),
                 settingOutput.constData());
        QCOMPARE(configure(QStringLiteral("D4=1")), 1);
        QVERIFY(setting.readAllStandardError().contains("D4 n'a pas de ligne dans [COMPTEURS]"));
        QCOMPARE(configure(QStringLiteral("D3=-1")), 2);

        RealService third;
        QVERIFY(third.start(arguments));
        QVERIFY2(third.waitForLine("Compteurs : IMPULSIONS_D3=5000, MARCHE_D5="),
                 third.journal().constData());
        QVERIFY(third.sendSignal(SIGTERM, StopTimeout));
    }

    // The reading thread asks for a real-time priority. Refused (no
    // CAP_SYS_NICE and no RLIMIT_RTPRIO, as a user's service without
    // LimitRTPRIO=), it says so once and reads on at the normal priority:
    // every pulse of a train one reading long is counted all the same.
    // Allowed by the limit alone, without any capability (the unit's
    // LimitRTPRIO=), it says nothing. The stop line gives the late cycles.
    void realTimePriority_data()
    {
        QTest::addColumn<int>("limit");
        QTest::addColumn<bool>("refusee");
        QTest::newRow("RLIMIT_RTPRIO 0") << 0 << true;
        QTest::newRow("RLIMIT_RTPRIO 10") << 10 << false;
    }
    void realTimePriority()
    {
        QFETCH(int, limit);
        QFETCH(bool, refusee);
        // Raising the limit takes CAP_SYS_RESOURCE (a container's root may
        // not have it): tried in a child first.
        if (!refusee) {
            const pid_t attempt = ::fork();
            if (attempt == 0) {
                const rlimit r{rlim_t(limit), rlim_t(limit)};
                ::_exit(::setrlimit(RLIMIT_RTPRIO, &r) == 0 ? 0 : 1);
            }
            int state = 1;
            ::waitpid(attempt, &state, 0);
            if (!WIFEXITED(state) || WEXITSTATUS(state) != 0)
                QSKIP("RLIMIT_RTPRIO cannot be raised here");
        }
        FixedReplyServer server;
        QTemporaryDir folder;
        const QString script = folder.filePath(QStringLiteral("entrees"));
        QVERIFY(writeScript(script, "0"));
        const QString state = folder.filePath(QStringLiteral("etat"));
        QStringList arguments = argumentsService(
            changeSettings(folder, server, "PERIODE=3600\n[COMPTEURS]\nD3=impulsions\n"), state);
        arguments << QStringLiteral("--cadence") << QStringLiteral("1000");
        RealService service;
        service.process().setChildProcessModifier([limit] {
            // In the child, before the program starts: no async-signal-unsafe call.
            const rlimit r{rlim_t(limit), rlim_t(limit)};
            ::setrlimit(RLIMIT_RTPRIO, &r);
            if (::geteuid() == 0)
                ::prctl(PR_CAPBSET_DROP, 23 /* CAP_SYS_NICE */, 0, 0, 0);
        });
        QVERIFY(service.start(arguments));
        QVERIFY2(service.waitForLine("La carte répond sur COM3"), service.journal().constData());
        QVERIFY(writeScript(script, "alterne 0 8 400"));
        const auto live = [&] {
            QFile f(QDir(state).filePath(QStringLiteral("compteurs.vif")));
            return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
        };
        QVERIFY2(QTest::qWaitFor([&] { return live().contains("\"IMPULSIONS_D3\":200}"); }, 20'000),
                 live().constData());
        QVERIFY2(service.sendSignal(SIGTERM, StopTimeout), service.journal().constData());
        QCOMPARE(service.countQuery("Priorité temps réel refusée au fil de lecture de la carte"),
                 refusee ? 1 : 0);
        QVERIFY2(live().contains("\"IMPULSIONS_D3\":200}"), live().constData());
        const QByteArray stopping = service.lines().last();
        QVERIFY2(QRegularExpression(QStringLiteral("^<5>Arrêt ; 0 rapport\\(s\\) en attente ; "
                                                   "\\d+ lecture\\(s\\) en retard sur [1-9]\\d*$"))
                     .match(QString::fromUtf8(stopping))
                     .hasMatch(),
                 stopping.constData());
    }

    void fullQueue()
    {
        // Three reports at most: the oldest give way, the first at once in
        // the log and the next ones counted (told in one line at the stop,
        // within the minute), and only the newest reach the receiver when
        // it comes.
        QTemporaryDir folder;
        const quint16 port = freePort(folder);
        QVERIFY(port != 0);
        const QString settings =
            writeSettings(folder.path(), QStringLiteral("simulation"),
                          QStringLiteral("http://127.0.0.1:%1/tessivo.php").arg(port));
        RealService service;
        QVERIFY(service.start(argumentsService(settings, folder.filePath(QStringLiteral("etat"))) +
                              QStringList{QStringLiteral("--capacite"), QStringLiteral("3")}));
        QVERIFY2(QTest::qWaitFor(
                     [&] { return service.countQuery("File des rapports pleine") >= 1; }, 15'000),
                 service.journal().constData());

        ReceiverProcess receiver;
        QVERIFY(startReceiver(receiver, folder, port));
        // The three kept, once they are all in.
        QVERIFY2(
            QTest::qWaitFor([&] { return storedReports(databaseOf(folder)).size() >= 3; }, 10'000),
            service.journal().constData());
        QVERIFY(service.sendSignal(SIGTERM, StopTimeout));

        // The reports dropped, as the log names them: one, or a run of them.
        QList<qint64> dropped;
        const QRegularExpression oneDropped(QStringLiteral(
            "^<4>File des rapports pleine \\(3 rapports\\) : rapport n°(\\d+) du .* écarté"));
        const QRegularExpression manyDropped(
            QStringLiteral("^<4>File des rapports pleine \\(3 rapports\\) : (\\d+) rapports "
                           "écartés, les plus anciens, du rapport n°(\\d+) du .* au rapport "
                           "n°(\\d+) du "));
        for (const QByteArray &l : service.lines()) {
            const QString line = QString::fromUtf8(l);
            if (const QRegularExpressionMatch m = oneDropped.match(line); m.hasMatch()) {
                dropped << m.captured(1).toLongLong();
            } else if (const QRegularExpressionMatch p = manyDropped.match(line); p.hasMatch()) {
                const qint64 first = p.captured(2).toLongLong();
                const qint64 last = p.captured(3).toLongLong();
                QCOMPARE(p.captured(1).toLongLong(), last - first + 1);
                for (qint64 n = first; n <= last; ++n)
                    dropped << n;
            }
        }
        QVERIFY2(!dropped.isEmpty(), service.journal().constData());
        const QList<StoredReport> arrivals = storedReports(databaseOf(folder));
        QVERIFY(arrivals.size() >= 3);
        // Oldest first: 1, 2, ... dropped in turn, none of them received; the
        // three kept then arrive in order.
        for (qsizetype i = 0; i < dropped.size(); ++i)
            QCOMPARE(dropped[i], i + 1);
        for (qsizetype i = 0; i < arrivals.size(); ++i)
            QCOMPARE(arrivals[i].number, dropped.size() + 1 + i);
        QCOMPARE(duplicates(folder), 0);
    }

    void tricklingServer()
    {
        // The first reply trickles a byte every 2 s, which no silence limit
        // catches: the total limit ends that attempt, and the schedule goes
        // on with the same report first.
        TrickleServer server;
        if (!server.start(1, 2.0))
            QSKIP("python3 is not installed");
        QTemporaryDir folder;
        const QString settings =
            writeSettings(folder.path(), QStringLiteral("simulation"),
                          QStringLiteral("http://127.0.0.1:%1/tessivo.php").arg(server.port()));
        RealService service;
        QVERIFY(
            service.start(argumentsService(settings, folder.filePath(QStringLiteral("etat"))) +
                          QStringList{QStringLiteral("--delai-total"), QStringLiteral("3000")}));
        QVERIFY(QTest::qWaitFor([&] { return !server.arrivals().isEmpty(); }, 15'000));
        QElapsedTimer from;
        from.start();
        const QByteArray message = ReportClient::totalTimeoutMessage(3'000).toUtf8();
        QVERIFY2(service.waitForLine(message, 10'000), service.journal().constData());
        // Three seconds of trickle, not the 60 s that the silence limit allows
        // (with room for a busy machine).
        QVERIFY2(from.elapsed() < 30'000, qPrintable(QString::number(from.elapsed())));
        QVERIFY2(service.journal().contains("<4>Rapport n°1 du "), service.journal().constData());

        QVERIFY2(service.waitForLine("Le serveur répond de nouveau"),
                 service.journal().constData());
        QVERIFY(QTest::qWaitFor([&] { return server.arrivals().size() >= 5; }, 10'000));
        const QList<QByteArray> arrivals = server.arrivals();
        // The trickled report again first, then the ones made meanwhile.
        QCOMPARE(arrivals[1], arrivals[0]);
        for (qsizetype i = 1; i < arrivals.size(); ++i)
            QVERIFY2(arrivals[i].endsWith(QByteArray("&NUMERO=" + QByteArray::number(i))),
                     arrivals[i].constData());
        QCOMPARE(service.countQuery(message), 1);
        QVERIFY(service.sendSignal(SIGTERM, StopTimeout));
        QCOMPARE(service.process().exitCode(), 0);
    }

    void boardUnplugged()
    {
        // The simulated board is pulled out and put back under the service,
        // which runs here so that the test can reach the board.
        QTemporaryDir folder;
        ReceiverProcess receiver;
        QVERIFY(startReceiver(receiver, folder));
        const auto board = SimulatedBoard::shared();
        board->setInputs(0xA5);
        const auto restore = qScopeGuard([board] {
            board->setPlugged(true);
            board->countEverySecond();
        });
        LogCapture journal;
        const auto countQuery = [&journal](QByteArrayView text) {
            qsizetype n = 0;
            for (const QByteArray &l : journal.lines())
                n += l.contains(text) ? 1 : 0;
            return n;
        };
        Service::Options options;
        options.settingsPath = writeSettings(folder.path(), QStringLiteral("simulation"),
                                             receiver.url(QStringLiteral("/tessivo.php")));
        options.stateDirectory = folder.filePath(QStringLiteral("etat"));
        options.portRetryMs = 500;
        Service service(options);
        const auto stop = qScopeGuard([&service] { service.stop(); });
        QVERIFY(service.start());
        QTRY_COMPARE(countQuery("La carte répond sur COM3"), 1);
        QTRY_VERIFY_WITH_TIMEOUT(storedReports(databaseOf(folder)).size() >= 2, 10'000);

        board->setPlugged(false);
        const QDateTime unpluggedAt = QDateTime::currentDateTime();
        QTRY_COMPARE_WITH_TIMEOUT(countQuery("<4>La carte ne répond plus sur COM3"), 1, 15'000);
        QTest::qWait(3'500);
        board->setPlugged(true);
        const QDateTime pluggedBackAt = QDateTime::currentDateTime();
        QTRY_COMPARE_WITH_TIMEOUT(countQuery("La carte répond sur COM3"), 2, 15'000);
        QTRY_VERIFY_WITH_TIMEOUT(
            dateOf(storedReports(databaseOf(folder)).last()) >= pluggedBackAt.addSecs(2), 10'000);
        QCOMPARE(countQuery("La carte ne répond plus"), 1);

        // Every report carries the value read off the board; none was made
        // while it could not be read (it would read all off: VALDEC=0).
        const QList<StoredReport> arrivals = storedReports(databaseOf(folder));
        for (const StoredReport &r : arrivals) {
            QCOMPARE(r.valdec.toInt(), 0xA5);
            const QDateTime date = dateOf(r);
            QVERIFY2(date < unpluggedAt.addSecs(1) || date >= pluggedBackAt.addSecs(-1),
                     qPrintable(r.date));
        }
        QCOMPARE(duplicates(folder), 0);
    }

    // A board whose status reads hang, as behind a driver stuck in an ioctl:
    // no cycle ends and no read fails. Said once, and systemd's watchdog goes
    // unfed, so that systemd restarts the service; the reads released, the
    // board is said to answer again and the pings come back.
    void boardStalled()
    {
        if (!Systemd::isAvailable())
            QSKIP("built without libsystemd");
        QTemporaryDir folder;
        const QString socketPath = folder.filePath(QStringLiteral("notify"));
        SocketNotification socket(socketPath);
        QVERIFY(socket.valid());
        qputenv("NOTIFY_SOCKET", socketPath.toLocal8Bit());
        qputenv("WATCHDOG_USEC", "400000");
        const auto environment = qScopeGuard([] {
            qunsetenv("NOTIFY_SOCKET");
            qunsetenv("WATCHDOG_USEC");
        });
        const auto board = SimulatedBoard::shared();
        board->setInputs(0x3C);
        const auto restore = qScopeGuard([board] {
            board->releaseReads();
            board->countEverySecond();
        });
        LogCapture journal;
        const auto countQuery = [&journal](QByteArrayView text) {
            qsizetype n = 0;
            for (const QByteArray &l : journal.lines())
                n += l.contains(text) ? 1 : 0;
            return n;
        };
        // Read as systemd reads it, at once: a full socket would hold the
        // service's thread in its next notification.
        QList<QByteArray> messages;
        QTimer reader;
        connect(&reader, &QTimer::timeout, this, [&] { messages << socket.takeAll(); });
        reader.start(20);
        // The pings of the next 600 ms.
        const auto pings = [&messages] {
            const qsizetype start = messages.size();
            QTest::qWait(600);
            return messages.mid(start).count("WATCHDOG=1");
        };
        Service::Options options;
        options.settingsPath = writeSettings(folder.path(), QStringLiteral("simulation"),
                                             QStringLiteral("http://127.0.0.1:9/tessivo.php"));
        options.stateDirectory = folder.filePath(QStringLiteral("etat"));
        Service service(options);
        // Released before the stop: the release waits for the cycle under way.
        const auto stop = qScopeGuard([&service, board] {
            board->releaseReads();
            service.stop();
        });
        QSignalSpy stalled(&service.engine(), &Engine::readingStalled);
        QVERIFY(service.start());
        QTRY_COMPARE_WITH_TIMEOUT(countQuery("La carte répond sur COM3"), 1, 10'000);
        QVERIFY(service.feedsWatchdog());
        QVERIFY(pings() >= 1);

        board->holdReads();
        QTRY_COMPARE_WITH_TIMEOUT(stalled.size(), 1, 15'000);
        QVERIFY2(stalled.first().first().toString().startsWith(u"La carte ne répond plus depuis "),
                 qPrintable(stalled.first().first().toString()));
        QTRY_COMPARE(countQuery("<3>La carte ne répond plus depuis "), 1);
        QVERIFY(!service.feedsWatchdog());
        // Whatever was sent before the stall was said is read first.
        messages << socket.takeAll();
        QCOMPARE(pings(), 0);

        board->releaseReads();
        QTRY_COMPARE_WITH_TIMEOUT(countQuery("La carte répond de nouveau sur COM3"), 1, 10'000);
        QVERIFY(service.feedsWatchdog());
        QVERIFY(pings() >= 1);
        QCOMPARE(stalled.size(), 1);
        QCOMPARE(countQuery("La carte ne répond plus sur"), 0);
    }

    // A pseudo-terminal takes the break but refuses every modem-status read:
    // no board can be read behind it. Said once, no report (it would carry
    // VALDEC=0, as a board with every input off), and the port is opened
    // again and again as for a board gone away.
    void boardUnreadable()
    {
        QTemporaryDir folder;
        ReceiverProcess receiver;
        QVERIFY(startReceiver(receiver, folder));
        Pty terminal;
        QVERIFY(terminal.valid());
        LogCapture journal;
        const auto countQuery = [&journal](QByteArrayView text) {
            qsizetype n = 0;
            for (const QByteArray &l : journal.lines())
                n += l.contains(text) ? 1 : 0;
            return n;
        };
        Service::Options options;
        options.settingsPath = writeSettings(folder.path(), terminal.devicePath(),
                                             receiver.url(QStringLiteral("/tessivo.php")));
        options.stateDirectory = folder.filePath(QStringLiteral("etat"));
        options.portRetryMs = 300;
        Service service(options);
        const auto stop = qScopeGuard([&service] { service.stop(); });
        QSignalSpy states(&service.engine(), &Engine::portStateChanged);
        QVERIFY(service.start());
        // Opened again and again, over more than two periods of one second.
        QTRY_VERIFY_WITH_TIMEOUT(std::count_if(states.cbegin(), states.cend(),
                                               [](const QList<QVariant> &a) {
                                                   return a.at(0).value<Engine::PortState>() ==
                                                          Engine::PortState::Open;
                                               }) >= 10,
                                 20'000);
        const QByteArray unreadableLine = "<4>La carte ne peut pas être lue sur COM3 (" +
                                          terminal.devicePath().toUtf8() +
                                          ") : ses lignes d'état ne répondent pas";
        QCOMPARE(countQuery(unreadableLine), 1);
        QCOMPARE(countQuery("La carte répond"), 0);
        QCOMPARE(countQuery("La carte ne répond plus"), 0);
        QCOMPARE(service.engine().pending(), 0);
        QCOMPARE(storedReports(databaseOf(folder)).size(), 0);
    }

    // A board behind a real serial device: the service reads a
    // pseudo-terminal through QSerialPort, whose modem lines a board of the
    // test's own drives (a pseudo-terminal has none: see carte_pty.cpp).
    // A pulse there reaches the real receiver as two change reports, each
    // an event with its exact instant.
    void pulseOnTerminal()
    {
        QTemporaryDir folder;
        ReceiverProcess receiver;
        QVERIFY(startReceiver(receiver, folder));
        Pty terminal;
        QVERIFY(terminal.valid());
        const QString byte = folder.filePath(QStringLiteral("octet"));
        QVERIFY(writeScript(byte, "0"));
        const QString settings =
            writeSettings(folder.path(), terminal.devicePath(),
                          receiver.url(QStringLiteral("/tessivo.php")), "3600", "CHANGEMENT=1\n");
        QProcessEnvironment env = headlessEnvironment();
        env.insert(QStringLiteral("LD_PRELOAD"), QStringLiteral(TESSIVO_CARTE_PTY));
        env.insert(QStringLiteral("TESSIVO_CARTE_PTY"), terminal.devicePath());
        env.insert(QStringLiteral("TESSIVO_CARTE_OCTET"), byte);
        // A sanitized service wants its runtime first among the libraries.
        env.insert(QStringLiteral("ASAN_OPTIONS"), env.value(QStringLiteral("ASAN_OPTIONS")) +
                                                       QStringLiteral(":verify_asan_link_order=0"));
        RealService service;
        QVERIFY(service.start(argumentsService(settings, folder.filePath(QStringLiteral("etat"))),
                              env));
        QVERIFY2(service.waitForLine("La carte répond sur COM3"), service.journal().constData());

        const auto events = [&receiver] {
            return QJsonDocument::fromJson(
                       receiver.fetch(
                           QStringLiteral("/api/evenements?login=jean&debut=0&fin=99999999999999")))
                .object()
                .value(QStringLiteral("evenements"))
                .toArray();
        };
        // D2 then D2 off: each edge waited for at the receiver.
        QList<qint64> bounds{QDateTime::currentMSecsSinceEpoch()};
        for (const QByteArray value : {"4", "0"}) {
            QVERIFY(writeScript(byte, value));
            const qsizetype expectations = bounds.size();
            QTRY_VERIFY2_WITH_TIMEOUT(events().size() >= expectations,
                                      service.journal().constData(), 15'000);
            bounds << QDateTime::currentMSecsSinceEpoch();
        }
        const QJsonArray list = events(); // newest first
        QCOMPARE(list.size(), 2);
        for (int i = 0; i < 2; ++i) {
            const QJsonObject e = list.at(1 - i).toObject();
            QCOMPARE(e.value(QStringLiteral("valdec")).toInt(), i == 0 ? 4 : 0);
            QCOMPARE(e.value(QStringLiteral("changement")).toInt(), 1);
            QCOMPARE(e.value(QStringLiteral("numero")).toInt(), i + 1);
            const qint64 instant = e.value(QStringLiteral("instant")).toInteger();
            QVERIFY2(instant >= bounds[i] - 20 && instant <= bounds[i + 1],
                     qPrintable(QStringLiteral("%1 hors de [%2, %3]")
                                    .arg(instant)
                                    .arg(bounds[i])
                                    .arg(bounds[i + 1])));
        }
        QCOMPARE(list.at(0).toObject().value(QStringLiteral("avant")).toInt(), 4);
        QVERIFY2(service.sendSignal(SIGTERM, StopTimeout), service.journal().constData());
        QCOMPARE(service.countQuery("La carte ne peut pas être lue"), 0);
    }

    void terminalUnplugged()
    {
        // The real program on a pseudo-terminal (no board can be read behind
        // it) whose other end goes away, as a USB adapter pulled out.
        QTemporaryDir folder;
        ReceiverProcess receiver;
        QVERIFY(startReceiver(receiver, folder));
        Pty terminal;
        QVERIFY(terminal.valid());
        // The child must not inherit the other end: closing it would then
        // not hang the line up.
        QCOMPARE(::fcntl(terminal.masterFd(), F_SETFD, FD_CLOEXEC), 0);
        const QString settings = writeSettings(folder.path(), terminal.devicePath(),
                                               receiver.url(QStringLiteral("/tessivo.php")));
        RealService service;
        QVERIFY(service.start(argumentsService(settings, folder.filePath(QStringLiteral("etat")))));
        QVERIFY2(service.waitForLine("<4>La carte ne peut pas être lue sur COM3"),
                 service.journal().constData());

        // Hung up: the next attempt, 5 s later, cannot even open the port.
        terminal.closeMaster();
        QVERIFY2(service.waitForLine("<4>Impossible d'ouvrir COM3", 20'000),
                 service.journal().constData());
        QVERIFY(service.sendSignal(SIGTERM, StopTimeout));
        QCOMPARE(service.process().exitCode(), 0);
        QCOMPARE(service.countQuery("La carte ne peut pas être lue"), 1);
        QCOMPARE(service.countQuery("La carte répond"), 0);
        QCOMPARE(storedReports(databaseOf(folder)).size(), 0);
    }

    void notificationsSystemd_data()
    {
        QTest::addColumn<QByteArray>("watchdogUsec");
        // "": unset; "soi": the service's own pid; else that pid.
        QTest::addColumn<QByteArray>("watchdogPid");
        QTest::addColumn<bool>("pings");
        QTest::newRow("watchdog") << QByteArray("400000") << QByteArray() << true;
        QTest::newRow("watchdog for this pid") << QByteArray("400000") << QByteArray("soi") << true;
        // Inherited from a parent that systemd watched: not this process's.
        QTest::newRow("watchdog for another pid")
            << QByteArray("400000") << QByteArray("1") << false;
        QTest::newRow("no watchdog") << QByteArray() << QByteArray() << false;
    }

    void notificationsSystemd()
    {
        QFETCH(QByteArray, watchdogUsec);
        QFETCH(QByteArray, watchdogPid);
        QFETCH(bool, pings);
        if (!Systemd::isAvailable())
            QSKIP("built without libsystemd");
        QTemporaryDir folder;
        const QString path = folder.filePath(QStringLiteral("notify"));
        SocketNotification socket(path);
        QVERIFY(socket.valid());
        const quint16 port = freePort(folder);
        const QString settings =
            writeSettings(folder.path(), QStringLiteral("simulation"),
                          QStringLiteral("http://127.0.0.1:%1/tessivo.php").arg(port));

        QProcessEnvironment env = headlessEnvironment();
        env.insert(QStringLiteral("NOTIFY_SOCKET"), path);
        if (!watchdogUsec.isEmpty())
            env.insert(QStringLiteral("WATCHDOG_USEC"), QString::fromLatin1(watchdogUsec));
        if (!watchdogPid.isEmpty() && watchdogPid != "soi")
            env.insert(QStringLiteral("WATCHDOG_PID"), QString::fromLatin1(watchdogPid));
        QStringList arguments = argumentsService(settings, folder.filePath(QStringLiteral("etat")));
        RealService service;
        if (watchdogPid == "soi") {
            // The shell's pid is the service's: it execs into it.
            const QString sh = QStandardPaths::findExecutable(QStringLiteral("sh"));
            QVERIFY(!sh.isEmpty());
            QProcessEnvironment envSh = env;
            envSh.insert(QStringLiteral("TESSIVO_SERVICE"), QStringLiteral(TESSIVO_SERVICE));
            service.process().setProgram(sh);
            arguments = QStringList{QStringLiteral("-c"),
                                    QStringLiteral("WATCHDOG_PID=$$ exec \"$TESSIVO_SERVICE\" "
                                                   "\"$@\""),
                                    QStringLiteral("sh")} +
                        arguments;
            service.process().setArguments(arguments);
            service.process().setProcessEnvironment(envSh);
            service.process().start();
            QVERIFY(service.process().waitForStarted());
        } else {
            QVERIFY(service.start(arguments, env));
        }

        // Everything said over a second and a half of running.
        QList<QByteArray> messages;
        QElapsedTimer t;
        t.start();
        while (t.elapsed() < 1'500 || !messages.contains("READY=1")) {
            const QByteArray m = socket.receive(100);
            if (!m.isEmpty())
                messages << m.split('\n');
            if (t.elapsed() > 15'000)
                break;
        }
        QVERIFY2(messages.contains("READY=1"), messages.join(' ').constData());
        QCOMPARE(messages.count("READY=1"), 1);
        QVERIFY2(std::any_of(messages.cbegin(), messages.cend(),
                             [](const QByteArray &m) {
                                 return m.startsWith("STATUS=carte lue sur COM3") &&
                                        m.contains("rapport(s) en attente");
                             }),
                 messages.join(' ').constData());
        const qsizetype nPings = messages.count("WATCHDOG=1");
        if (pings)
            QVERIFY2(nPings >= 4, qPrintable(QString::number(nPings)));
        else
            QCOMPARE(nPings, 0);

        QVERIFY(service.sendSignal(SIGTERM, StopTimeout));
        QCOMPARE(service.process().exitCode(), 0);
        QList<QByteArray> end;
        for (QByteArray m; !(m = socket.receive(200)).isEmpty();)
            end << m.split('\n');
        QVERIFY2(end.contains("STOPPING=1"), end.join(' ').constData());
    }

    void badInput_data()
    {
        QTest::addColumn<QByteArray>("ini"); // null: no settings file at all
        QTest::addColumn<QStringList>("options");
        QTest::addColumn<int>("code");
        QTest::addColumn<QByteArray>("message");

        const QByteArray valid = "[COM]\nCOM=COM3\nCOM3=simulation\n[HTTP]\nLOGIN=jean\nPASS=x\n"
                                 "PERIODE=1\nADRESSE=http://127.0.0.1:9/tessivo.php\n";
        QByteArray period = valid;
        period.replace("PERIODE=1", "PERIODE=une minute");
        QTest::newRow("PERIODE not a number")
            << period << QStringList() << 1 << QByteArray("Paramètres illisibles dans ");
        QTest::newRow("no settings file")
            << QByteArray() << QStringList() << 1 << QByteArray("Paramètres introuvables : ");
        // Without its own ADRESSE the service would send the login and
        // password to the built-in default address, a third party's.
        const QByteArray noAddressMessage = "Paramètres incomplets dans ";
        const auto incomplete = [&](const char *name, const QByteArray &content) {
            QTest::newRow(name) << content << QStringList() << 1 << noAddressMessage;
        };
        incomplete("empty settings file", QByteArray(""));
        incomplete("no [HTTP] section", "[COM]\nCOM=COM3\nCOM3=simulation\n");
        incomplete("random bytes", QByteArray("\x8f\x00\xff[\x01]=\xc3(\n\x7f\xfe", 12));
        incomplete("misspelt section", "[COM]\nCOM=COM3\nCOM3=simulation\n[HTPP]\nLOGIN=jean\n"
                                       "PASS=x\nADRESSE=http://127.0.0.1:9/tessivo.php\n");
        incomplete("ADRESSE in [COM]",
                   "[COM]\nCOM=COM3\nCOM3=simulation\n"
                   "ADRESSE=http://127.0.0.1:9/tessivo.php\n[HTTP]\nLOGIN=jean\n");
        QByteArray emptyAddress = valid;
        emptyAddress.replace("ADRESSE=http://127.0.0.1:9/tessivo.php", "ADRESSE=");
        incomplete("empty ADRESSE", emptyAddress);
        // A selector that names no port can never open.
        const auto port = [&](const char *name, const QByteArray &com) {
            QByteArray ini = valid;
            ini.replace("COM=COM3", QByteArray("COM=" + com));
            QTest::newRow(name) << ini << QStringList() << 1
                                << QByteArray("Port inutilisable : COM=" + com +
                                              " dans [COM] ne désigne aucun port");
        };
        port("COM=COMX", "COMX");
        port("COM=COM", "COM");
        port("COM=COM0", "COM0");
        port("COM=ttyUSB0", "ttyUSB0");
        QTest::newRow("state folder is a file")
            << valid << QStringList{QStringLiteral("--etat"), QStringLiteral("@/Parametrage.ini")}
            << 1 << QByteArray("Impossible d'ouvrir la file des rapports ");
        const QByteArray badOptionMessage = "Valeur d'option incorrecte : ";
        const auto option = [&](const char *name, const char *value) {
            QTest::addRow("%s %s", name, value)
                << valid << QStringList{QString::fromLatin1(name), QString::fromLatin1(value)} << 2
                << badOptionMessage;
        };
        option("--cadence", "0");
        option("--cadence", "1001");
        option("--capacite", "beaucoup");
        option("--delai-total", "-5");
        option("--delai-reponse", "99999999999");
        QTest::newRow("unknown option") << valid << QStringList{QStringLiteral("--bogus")} << 2
                                        << QByteArray("Option inconnue : bogus (voir --help)");
        QTest::newRow("missing value") << valid << QStringList{QStringLiteral("--cadence")} << 2
                                       << QByteArray("Valeur manquante après --cadence");
        QTest::newRow("stray argument")
            << valid << QStringList{QStringLiteral("Parametrage.ini")} << 2
            << QByteArray("Argument inattendu : Parametrage.ini (voir --help)");
        QTest::newRow("--help") << valid << QStringList{QStringLiteral("--help")} << 0
                                << QByteArray("--parametres <fichier>");
        QTest::newRow("--version") << valid << QStringList{QStringLiteral("--version")} << 0
                                   << QByteArray("tessivo-service " TESSIVO_VERSION);
    }

    void badInput()
    {
        QFETCH(QByteArray, ini);
        QFETCH(QStringList, options);
        QFETCH(int, code);
        QFETCH(QByteArray, message);
        QTemporaryDir folder;
        const QString settings = folder.filePath(QStringLiteral("Parametrage.ini"));
        if (!ini.isNull()) {
            QFile f(settings);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(ini);
        }
        options.replaceInStrings(QStringLiteral("@"), folder.path());

        RealService service;
        QVERIFY(service.start(argumentsService(settings, folder.filePath(QStringLiteral("etat"))) +
                              options));
        QVERIFY2(service.process().waitForFinished(15'000), service.journal().constData());
        const QByteArray output = service.process().readAllStandardOutput() + service.journal();
        QCOMPARE(service.process().exitStatus(), QProcess::NormalExit);
        QCOMPARE(service.process().exitCode(), code);
        QVERIFY2(output.contains(message), output.constData());
        if (!ini.isNull())
            QCOMPARE(QFile(settings).size(), ini.size()); // read, never written
    }

    // A second copy on a queue already in use is refused at once, with one
    // error line: running on, it would send the same reports twice.
    void twoServicesOneQueue()
    {
        QTemporaryDir folder;
        const QByteArray ini = "[COM]\nCOM=COM3\nCOM3=simulation\n[HTTP]\nLOGIN=jean\nPASS=x\n"
                               "PERIODE=60\nADRESSE=http://127.0.0.1:9/tessivo.php\n";
        const QString settings = folder.filePath(QStringLiteral("Parametrage.ini"));
        QFile f(settings);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(ini);
        f.close();
        const QStringList arguments =
            argumentsService(settings, folder.filePath(QStringLiteral("etat")));
        RealService first;
        QVERIFY(first.start(arguments));
        QVERIFY(first.waitForLine("Port ouvert"));

        RealService second;
        QVERIFY(second.start(arguments));
        QVERIFY2(second.process().waitForFinished(StopTimeout), second.journal().constData());
        QCOMPARE(second.process().exitCode(), 1);
        QCOMPARE(second.countQuery("<3>"), 1);
        QVERIFY(second.journal().contains("elle est déjà ouverte par un autre programme"));
        QVERIFY(first.process().state() == QProcess::Running);
    }
};

QTEST_GUILESS_MAIN(TstService)
#include "tst_service.moc"
