// Log lines as journald reads them, and what systemd receives on its
// notification socket: a Unix datagram socket that the test binds itself.
#include "LignesJournal.h"
#include "SocketNotification.h"
#include <service/Systemd.h>

#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

class TstJournalSystemd final : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void ligne_data()
    {
        QTest::addColumn<int>("niveau");
        QTest::addColumn<QString>("message");
        QTest::addColumn<QByteArray>("attendu");
        QTest::newRow("error") << 3 << QStringLiteral("Carte illisible")
                               << QByteArray("<3>Carte illisible\n");
        QTest::newRow("UTF-8") << 6 << QStringLiteral("Rapport n°3 envoyé")
                               << QByteArray("<6>Rapport n°3 envoyé\n");
        // A server's reply quoted in a message must not split the event.
        QTest::newRow("line breaks") << 4 << QStringLiteral("Réponse :\r\nligne\tdeux\u2028fin")
                                     << QByteArray("<4>Réponse :  ligne deux fin\n");
    }

    void ligne()
    {
        QFETCH(int, niveau);
        QFETCH(QString, message);
        QFETCH(QByteArray, attendu);
        QCOMPARE(Journal::ligne(Journal::Niveau(niveau), message), attendu);
    }

    void surLErreurStandard()
    {
        QProcess enfant;
        enfant.start(QStringLiteral(TESSIVO_AIDE), {QStringLiteral("journal")});
        QVERIFY(enfant.waitForFinished());
        QCOMPARE(enfant.exitCode(), 0);
        QCOMPARE(enfant.readAllStandardOutput(), QByteArray());
        QCOMPARE(enfant.readAllStandardError(),
                 QByteArray("<3>Carte illisible\n<4>Rapport gardé : serveur absent\n"
                            "<5>Carte revenue\n<6>Envoi\n"));
    }

    void messagesDeQt()
    {
        LignesJournal journal;
        Journal::installerPourQt();
        qWarning("port %s absent", "/dev/ttyUSB0");
        qInfo("lecture");
        qInstallMessageHandler(nullptr);
        QCOMPARE(journal.lignes(),
                 (QList<QByteArray>{"<4>port /dev/ttyUSB0 absent\n", "<6>lecture\n"}));
    }

    void notifications()
    {
        if (!Systemd::disponible())
            QSKIP("built without libsystemd");
        QTemporaryDir dossier;
        const QString chemin = dossier.filePath(QStringLiteral("notify"));
        SocketNotification socket(chemin);
        QVERIFY(socket.valide());
        qputenv("NOTIFY_SOCKET", chemin.toLocal8Bit());

        Systemd::pret(QStringLiteral("COM2 ouvert, 0 rapport en attente"));
        QCOMPARE(socket.recevoir(),
                 QByteArray("READY=1\nSTATUS=COM2 ouvert, 0 rapport en attente"));
        Systemd::pret();
        QCOMPARE(socket.recevoir(), QByteArray("READY=1"));
        // A line break in a status would start another assignment.
        Systemd::etat(QStringLiteral("3 rapports en attente\nREADY=1"));
        QCOMPARE(socket.recevoir(), QByteArray("STATUS=3 rapports en attente READY=1"));
        Systemd::arret();
        QCOMPARE(socket.recevoir(), QByteArray("STOPPING=1"));

        qunsetenv("NOTIFY_SOCKET");
    }

    void chienDeGarde()
    {
        if (!Systemd::disponible())
            QSKIP("built without libsystemd");
        QTemporaryDir dossier;
        const QString chemin = dossier.filePath(QStringLiteral("notify"));
        SocketNotification socket(chemin);
        QVERIFY(socket.valide());
        qputenv("NOTIFY_SOCKET", chemin.toLocal8Bit());

        {
            // No watchdog asked for: no pings.
            SystemdWatchdog chien;
            QVERIFY(!chien.actif());
            QCOMPARE(socket.recevoir(300), QByteArray());
        }

        qputenv("WATCHDOG_USEC", "200000");
        {
            SystemdWatchdog chien;
            QVERIFY(chien.actif());
            QCOMPARE(chien.intervalleMs(), 100);
            // One at once, then one every half interval, from the event loop.
            for (int i = 0; i < 4; ++i)
                QCOMPARE(socket.recevoir(2'000), QByteArray("WATCHDOG=1"));
        }
        QTest::qWait(50);
        while (!socket.recevoir(0).isEmpty()) {
        }
        QCOMPARE(socket.recevoir(300), QByteArray()); // stopped with its object

        qunsetenv("WATCHDOG_USEC");
        qunsetenv("NOTIFY_SOCKET");
    }
};

QTEST_GUILESS_MAIN(TstJournalSystemd)
#include "tst_journal_systemd.moc"
