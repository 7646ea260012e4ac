// The whole program without a window: settings read from a file, the port
// opened on the simulated board, cycles reading it, the schedule counting to
// the period and a report reaching a loopback server, under QCoreApplication.

#include "ServeurFixe.h"

#include <acquisition/SimulatedBoard.h>
#include <reporting/Engine.h>

#include <QCoreApplication>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

// One slot runs the whole chain once, from writing the settings file to stopping, against a
// loopback server that records what it receives.
class TstEngine final : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void cycleCalendrierEtRapport()
    {
        // Its port goes into the ADRESSE key below, so the report reaches this server and the test
        // can read back its requests.
        ServeurFixe serveur;
        // The inputs are set before the port opens, so the first read yields 0xA5, which is 165 in
        // decimal, the VALDEC checked further down.
        SimulatedBoard::partagee()->fixerEntrees(0xA5);

        QTemporaryDir dossier;
        const QString chemin = dossier.filePath(QStringLiteral("Parametrage.ini"));
        QFile f(chemin);
        QVERIFY(f.open(QIODevice::WriteOnly));
        // PERIODE=2 means the schedule needs two ticks before it reports; COM3 is mapped to the
        // simulated board, and LOGIN and PASS are both filled so the report is not refused.
        f.write("[COM]\nCOM=COM3\nCOM3=simulation\n[HTTP]\nLOGIN=jean\nPASS=secret\n"
                "PERIODE=2\nADRESSE=http://127.0.0.1:" +
                QByteArray::number(serveur.port()) + "/r.php\n");
        f.close();

        Engine moteur;
        moteur.chargerParametres(chemin);
        // The period is handed to the schedule here, and MaxValue must follow it.
        moteur.calendrier().definirPeriode(moteur.parametres().periode);
        QCOMPARE(moteur.calendrier().MaxValue(), 2);

        QSignalSpy lues(&moteur.commutateur(), &PortSwitch::entreesLues);
        // Opening the port must report the open state and, as the next check shows, start the
        // reading timer.
        QCOMPARE(moteur.commutateur().Button1Click(moteur.parametres().com),
                 PortSwitch::Etat::Ouvert);
        QVERIFY(moteur.calendrier().TimerLecture().isActive());
        QVERIFY(lues.wait(5000));
        QCOMPARE(lues.last().at(0).value<quint8>(), quint8(0xA5));
        // The engine keeps the byte it read as decimal text.
        QCOMPARE(moteur.valdec(), QStringLiteral("165"));

        QSignalSpy termine(&moteur.envoi(), &ReportSender::termine);
        // First tick of two: the period is not reached yet, so the server must have received
        // nothing.
        moteur.calendrier().TimerLectureTimer();
        QVERIFY(serveur.requetes().isEmpty());
        // Second tick: the report starts, and the timer is stopped for as long as it runs.
        moteur.calendrier().TimerLectureTimer();
        QVERIFY(moteur.envoi().enCours());
        QVERIFY(!moteur.calendrier().TimerLecture().isActive());
        QVERIFY(termine.wait(5000));

        QCOMPARE(serveur.requetes().size(), 1);
        const QByteArray requete = serveur.requetes().first();
        // Login and password travel in the target's query after "?&", and the body carries the
        // value read from the board.
        QVERIFY(
            requete.startsWith("POST /r.php?&LOGIN=jean&PASS=secret&ACTION=ECRITURE HTTP/1.0\r\n"));
        QVERIFY(requete.contains("\r\n\r\nVALDEC=165&DATE="));
        // UPDATE carries the period of 2, and NUMERO shows this is the engine's first report.
        QVERIFY(requete.endsWith("&UPDATE=2&NUMERO=1"));
        QCOMPARE(moteur.envoi().NMHTTP1().Body(), QByteArray("OK"));
        // After delivery the count restarts at zero and the timer runs again.
        QCOMPARE(moteur.calendrier().Progress(), 0);
        QVERIFY(moteur.calendrier().TimerLecture().isActive());

        // Stopping must stop the timer, drop RTS and free the simulated board.
        moteur.arreter();
        QVERIFY(!moteur.calendrier().TimerLecture().isActive());
        QVERIFY(!SimulatedBoard::partagee()->rts());
        QVERIFY(!SimulatedBoard::partagee()->estOccupee());
    }
};

// Runs under QCoreApplication, with no window.
QTEST_GUILESS_MAIN(TstEngine)
#include "tst_engine.moc"
