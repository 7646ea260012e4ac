// Log lines as journald reads them, and what systemd receives on its
// notification socket: a Unix datagram socket that the test binds itself.
#include "LogCapture.h"
#include "SocketNotification.h"
#include <service/Systemd.h>

#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

// Checks, in one process, the log line format, the helper program's standard error, Qt's own
// messages routed through Journal, and the datagrams sent to a notification socket the test binds
// and points NOTIFY_SOCKET at.
class TstJournalSystemd final : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // The level becomes the "<N>" prefix that journald reads as a priority, with 3 for error, 4
    // for warning and 6 for info.
    void line_data()
    {
        QTest::addColumn<int>("niveau");
        QTest::addColumn<QString>("message");
        QTest::addColumn<QByteArray>("expected");
        QTest::newRow("error") << 3 << QStringLiteral("Carte illisible")
                               << QByteArray("<3>Carte illisible\n");
        QTest::newRow("UTF-8") << 6 << QStringLiteral("Rapport n°3 envoyé")
                               << QByteArray("<6>Rapport n°3 envoyé\n");
        // A server's reply quoted in a message must not split the event.
        QTest::newRow("line breaks") << 4 << QStringLiteral("Réponse :\r\nligne\tdeux\u2028fin")
                                     << QByteArray("<4>Réponse :  ligne deux fin\n");
    }

    void line()
    {
        QFETCH(int, niveau);
        QFETCH(QString, message);
        QFETCH(QByteArray, expected);
        QCOMPARE(Journal::line(Journal::Level(niveau), message), expected);
    }

    // The helper's four calls give levels 3 to 6 in order on standard error only, and the "\n" in
    // its warning comes out as a space.
    void toStandardError()
    {
        QProcess child;
        child.start(QStringLiteral(TESSIVO_AIDE), {QStringLiteral("journal")});
        QVERIFY(child.waitForFinished());
        QCOMPARE(child.exitCode(), 0);
        QCOMPARE(child.readAllStandardOutput(), QByteArray());
        QCOMPARE(child.readAllStandardError(),
                 QByteArray("<3>Carte illisible\n<4>Rapport gardé : serveur absent\n"
                            "<5>Carte revenue\n<6>Envoi\n"));
    }

    void qtMessages()
    {
        LogCapture journal;
        Journal::installQtHandler();
        qWarning("port %s absent", "/dev/ttyUSB0");
        qInfo("lecture");
        // Qt's default handler is put back before comparing, so a failed comparison is not written
        // through Journal.
        qInstallMessageHandler(nullptr);
        QCOMPARE(journal.lines(),
                 (QList<QByteArray>{"<4>port /dev/ttyUSB0 absent\n", "<6>lecture\n"}));
    }

    void notifications()
    {
        if (!Systemd::isAvailable())
            QSKIP("built without libsystemd");
        QTemporaryDir folder;
        const QString path = folder.filePath(QStringLiteral("notify"));
        SocketNotification socket(path);
        QVERIFY(socket.valid());
        // libsystemd sends to whatever path NOTIFY_SOCKET names, so every notification below lands
        // on this test's socket.
        qputenv("NOTIFY_SOCKET", path.toLocal8Bit());

        // A status given with ready goes in the same datagram as READY=1, one assignment per line.
        Systemd::ready(QStringLiteral("COM2 ouvert, 0 rapport en attente"));
        QCOMPARE(socket.receive(), QByteArray("READY=1\nSTATUS=COM2 ouvert, 0 rapport en attente"));
        Systemd::ready();
        QCOMPARE(socket.receive(), QByteArray("READY=1"));
        // A line break in a status would start another assignment.
        Systemd::state(QStringLiteral("3 rapports en attente\nREADY=1"));
        QCOMPARE(socket.receive(), QByteArray("STATUS=3 rapports en attente READY=1"));
        Systemd::stopping();
        QCOMPARE(socket.receive(), QByteArray("STOPPING=1"));

        qunsetenv("NOTIFY_SOCKET");
    }

    void systemdWatchdog()
    {
        if (!Systemd::isAvailable())
            QSKIP("built without libsystemd");
        QTemporaryDir folder;
        const QString path = folder.filePath(QStringLiteral("notify"));
        SocketNotification socket(path);
        QVERIFY(socket.valid());
        qputenv("NOTIFY_SOCKET", path.toLocal8Bit());

        {
            // No watchdog asked for: no pings.
            SystemdWatchdog watchdog;
            QVERIFY(!watchdog.active());
            QCOMPARE(socket.receive(300), QByteArray());
        }

        // 200000 µs is 200 ms; pings go out every half interval, hence intervalMs() of 100.
        qputenv("WATCHDOG_USEC", "200000");
        {
            SystemdWatchdog watchdog;
            QVERIFY(watchdog.active());
            QCOMPARE(watchdog.intervalMs(), 100);
            // One at once, then one every half interval, from the event loop.
            for (int i = 0; i < 4; ++i)
                QCOMPARE(socket.receive(2'000), QByteArray("WATCHDOG=1"));
        }
        // Pings sent just before the watchdog was destroyed are drained, so the 300 ms wait sees
        // only what comes after it.
        QTest::qWait(50);
        while (!socket.receive(0).isEmpty()) {
        }
        QCOMPARE(socket.receive(300), QByteArray()); // stopped with its object

        qunsetenv("WATCHDOG_USEC");
        qunsetenv("NOTIFY_SOCKET");
    }
};

// Tests run without a display, but with an event loop for qWaitFor and the watchdog's timer.
QTEST_GUILESS_MAIN(TstJournalSystemd)
#include "tst_journal_systemd.moc"
