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

class TstEngine final : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void cycleCalendrierEtRapport()
    {
        ServeurFixe serveur;
        SimulatedBoard::partagee()->fixerEntrees(0xA5);

        QTemporaryDir dossier;
        const QString chemin = dossier.filePath(QStringLiteral("Parametrage.ini"));
        QFile f(chemin);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("[COM]\nCOM=COM3\nCOM3=simulation\n[HTTP]\nLOGIN=jean\nPASS=secret\n"
                "PERIODE=2\nADRESSE=http://127.0.0.1:" +
                QByteArray::number(serveur.port()) + "/r.php\n");
        f.close();

        Engine moteur;
        moteur.chargerParametres(chemin);
        moteur.calendrier().definirPeriode(moteur.parametres().periode);
        QCOMPARE(moteur.calendrier().MaxValue(), 2);

        QSignalSpy lues(&moteur.commutateur(), &PortSwitch::entreesLues);
        QCOMPARE(moteur.commutateur().Button1Click(moteur.parametres().com),
                 PortSwitch::Etat::Ouvert);
        QVERIFY(moteur.calendrier().TimerLecture().isActive());
        QVERIFY(lues.wait(5000));
        QCOMPARE(lues.last().at(0).value<quint8>(), quint8(0xA5));
        QCOMPARE(moteur.valdec(), QStringLiteral("165"));

        QSignalSpy termine(&moteur.envoi(), &ReportSender::termine);
        moteur.calendrier().TimerLectureTimer();
        QVERIFY(serveur.requetes().isEmpty());
        moteur.calendrier().TimerLectureTimer();
        QVERIFY(moteur.envoi().enCours());
        QVERIFY(!moteur.calendrier().TimerLecture().isActive());
        QVERIFY(termine.wait(5000));

        QCOMPARE(serveur.requetes().size(), 1);
        const QByteArray requete = serveur.requetes().first();
        QVERIFY(
            requete.startsWith("POST /r.php?&LOGIN=jean&PASS=secret&ACTION=ECRITURE HTTP/1.0\r\n"));
        QVERIFY(requete.contains("\r\n\r\nVALDEC=165&DATE="));
        QVERIFY(requete.endsWith("&UPDATE=2&NUMERO=1"));
        QCOMPARE(moteur.envoi().NMHTTP1().Body(), QByteArray("OK"));
        QCOMPARE(moteur.calendrier().Progress(), 0);
        QVERIFY(moteur.calendrier().TimerLecture().isActive());

        moteur.arreter();
        QVERIFY(!moteur.calendrier().TimerLecture().isActive());
        QVERIFY(!SimulatedBoard::partagee()->rts());
        QVERIFY(!SimulatedBoard::partagee()->estOccupee());
    }

    void lectureEnAttentePortFerme()
    {
        // A closed port costs nothing: the cycles stop after one last reading
        // of the released line, all off, and start again at the next opening.
        SimulatedBoard::partagee()->fixerEntrees(0xFF);
        Engine moteur;
        moteur.parametres().peripheriques = {{2, QStringLiteral("simulation")}};
        moteur.appliquerPeripheriques();
        PortSwitch &commutateur = moteur.commutateur();
        QSignalSpy lues(&commutateur, &PortSwitch::entreesLues);
        QCOMPARE(commutateur.Button1Click(QStringLiteral("COM2")), PortSwitch::Etat::Ouvert);
        QTRY_VERIFY(!lues.isEmpty() && lues.last().at(0).value<quint8>() == 0xFF);

        QCOMPARE(commutateur.Button1Click(QStringLiteral("COM2")), PortSwitch::Etat::Ferme);
        QVERIFY(commutateur.threadLecture() == nullptr);
        QCOMPARE(lues.last().at(0).value<quint8>(), quint8(0));
        QCOMPARE(moteur.valdec(), QStringLiteral("0"));
        lues.clear();
        QTest::qWait(200);
        QVERIFY(lues.isEmpty());

        QCOMPARE(commutateur.Button1Click(QStringLiteral("COM2")), PortSwitch::Etat::Ouvert);
        QTRY_VERIFY(!lues.isEmpty() && lues.last().at(0).value<quint8>() == 0xFF);
        moteur.arreter();
        QVERIFY(commutateur.threadLecture() == nullptr);
    }

    void cadenceReguliereEtCarteDebranchee()
    {
        // A program that only reports reads the board from a timer, not
        // flat out; a board pulled out is told, and so is its return.
        const auto carte = SimulatedBoard::partagee();
        carte->fixerEntrees(0x81);
        Engine moteur;
        moteur.parametres().peripheriques = {{2, QStringLiteral("simulation")}};
        moteur.appliquerPeripheriques();
        PortSwitch &commutateur = moteur.commutateur();
        commutateur.definirCadence(100);
        QSignalSpy lues(&commutateur, &PortSwitch::entreesLues);
        QSignalSpy validite(&commutateur, &PortSwitch::lectureValideChange);
        QCOMPARE(commutateur.Button1Click(QStringLiteral("COM2")), PortSwitch::Etat::Ouvert);
        QVERIFY(commutateur.threadLecture() == nullptr);
        QTRY_VERIFY(lues.size() >= 3);
        QCOMPARE(lues.last().at(0).value<quint8>(), quint8(0x81));
        QCOMPARE(validite.size(), 1);
        QVERIFY(commutateur.lectureValide());

        carte->brancher(false);
        QTRY_COMPARE(validite.size(), 2);
        QVERIFY(!validite.last().at(0).toBool());
        QCOMPARE(lues.last().at(0).value<quint8>(), quint8(0));
        carte->brancher(true);
        QTRY_COMPARE(validite.size(), 3);
        QVERIFY(validite.last().at(0).toBool());
        QTRY_COMPARE(lues.last().at(0).value<quint8>(), quint8(0x81));

        QCOMPARE(commutateur.Button1Click(QStringLiteral("COM2")), PortSwitch::Etat::Ferme);
        QVERIFY(!commutateur.lectureValide());
        lues.clear();
        QTest::qWait(100);
        QVERIFY(lues.isEmpty());
    }

    void pasDeMinuterieApresUnRapportSurUnPortEnEchec()
    {
        // A report under way, the port closed, then an opening that fails:
        // when the report ends, the timer stays off, since nothing is read.
        ServeurFixe serveur;
        Engine moteur;
        Settings &s = moteur.parametres();
        s.login = s.pass = QStringLiteral("x");
        s.adresse = QStringLiteral("http://127.0.0.1:%1/r").arg(serveur.port());
        s.peripheriques = {{2, QStringLiteral("simulation")},
                           {3, QStringLiteral("/dev/tessivo-absent")}};
        moteur.appliquerPeripheriques();
        QCOMPARE(moteur.commutateur().Button1Click(QStringLiteral("COM2")),
                 PortSwitch::Etat::Ouvert);
        QSignalSpy termine(&moteur.envoi(), &ReportSender::termine);
        moteur.calendrier().ButtonForcerClick();
        QCOMPARE(moteur.commutateur().Button1Click(QStringLiteral("COM2")),
                 PortSwitch::Etat::Ferme);
        QCOMPARE(moteur.commutateur().Button1Click(QStringLiteral("COM3")),
                 PortSwitch::Etat::Echec);
        QVERIFY(termine.wait(5000));
        QVERIFY(!moteur.calendrier().TimerLecture().isActive());
    }

    void sautsDeLigneHorsDeLaRequete()
    {
        // A settings value cannot hold a line break, but the credentials are
        // cleaned where the request is built all the same.
        ServeurFixe serveur;
        Engine moteur;
        Settings &s = moteur.parametres();
        s.login = QStringLiteral("abc\r\nX-Injected: 1");
        s.pass = QStringLiteral("p\na\rss");
        s.adresse = QStringLiteral("http://127.0.0.1:%1/r").arg(serveur.port());
        QSignalSpy termine(&moteur.envoi(), &ReportSender::termine);
        QCOMPARE(moteur.envoi().ENVOI_HTTP(), IssueEnvoi::Lance);
        QVERIFY(termine.wait(5000));
        QVERIFY(serveur.requetes().first().startsWith(
            "POST /r?&LOGIN=abcX-Injected: 1&PASS=pass&ACTION=ECRITURE HTTP/1.0\r\n"));
    }
};

QTEST_GUILESS_MAIN(TstEngine)
#include "tst_engine.moc"
