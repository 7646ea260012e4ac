// The send schedule without a window: counting, "Forcer", the period,
// refused and failed reports, the timer on and off, one report at a time.
// The schedule's parts are joined here as the engine joins them, the port
// open on the simulated board; the test gives the ticks itself.

#include "FinsEnvoi.h"
#include "ServeurFixe.h"

#include "PiecesRapport.h"

#include <acquisition/SimulatedBoard.h>
#include <common/Erreur.h>

#include <QSignalSpy>
#include <QTest>

#include <memory>

class TstSendSchedule final : public QObject
{
    Q_OBJECT

    std::unique_ptr<ServeurFixe> serveur;
    std::unique_ptr<PiecesRapport> moteur;

    SendSchedule &calendrier() { return moteur->calendrier; }
    ReportSender &envoi() { return moteur->envoi; }

    // Changes the engine's settings as its faces do: through the one verb.
    template<typename Modifier> void regler(Modifier modifier)
    {
        Settings s = moteur->settings();
        modifier(s);
        moteur->applySettings(s);
    }
    QTimer &timer() { return calendrier().TimerLecture(); }

    QString adresse(quint16 port) const
    {
        return QStringLiteral("http://127.0.0.1:%1/r").arg(port);
    }

    // An engine whose port is open on the simulated board. Its one-second
    // timer runs but is slowed, so that only the test's own ticks count.
    PiecesRapport &ouvert(qint32 periode, const QString &login = QStringLiteral("jean"))
    {
        moteur = std::make_unique<PiecesRapport>();
        regler([&](Settings &s) {
            s.login = login;
            s.periode = periode;
            s.adresse = adresse(serveur->port());
            s.peripheriques = {{2, QStringLiteral("simulation")}};
        });
        calendrier().definirPeriode(periode);
        timer().setInterval(3'600'000);
        basculer(true);
        return *moteur;
    }

    void basculer(bool ouvert)
    {
        QCOMPARE(moteur->commutateur.press(moteur->settings().com), ouvert);
    }

    void tic() { calendrier().TimerLectureTimer(); }

    // Waits for the report under way to end, and for what follows its end.
    void finDuRapport()
    {
        QTRY_VERIFY(!envoi().enCours());
        QTest::qWait(10);
    }

private Q_SLOTS:
    void init()
    {
        SimulatedBoard::partagee()->fixerEntrees(0);
        serveur = std::make_unique<ServeurFixe>();
    }
    void cleanup()
    {
        moteur.reset();
        serveur.reset();
    }

    void comptageEtRapport()
    {
        ouvert(3);
        QCOMPARE(calendrier().MaxValue(), 3);
        QVERIFY(timer().isActive());
        QSignalSpy compte(&calendrier(), &SendSchedule::compteChange);
        tic();
        tic();
        QCOMPARE(calendrier().Progress(), 2);
        QCOMPARE(compte.size(), 2);
        QVERIFY(serveur->requetes().isEmpty());
        tic();
        // During the report the count is full and the timer stopped.
        QCOMPARE(calendrier().Progress(), 3);
        QVERIFY(envoi().enCours());
        QVERIFY(!timer().isActive());
        finDuRapport();
        QCOMPARE(serveur->requetes().size(), 1);
        QVERIFY(serveur->requetes().first().endsWith("&UPDATE=3&NUMERO=1"));
        QCOMPARE(calendrier().Progress(), 0);
        QVERIFY(timer().isActive());
    }

    void periodeUnEnvoieAChaqueTic()
    {
        ouvert(1);
        for (int i = 1; i <= 3; ++i) {
            tic();
            finDuRapport();
            QCOMPARE(serveur->requetes().size(), i);
        }
        QCOMPARE(envoi().CompteurRapports(), 3);
    }

    void envoiPeriodiqueCoupe()
    {
        ouvert(2);
        tic();
        regler([&](Settings &s) { s.envoi = false; });
        for (int i = 0; i < 5; ++i)
            tic();
        QCOMPARE(calendrier().Progress(), 1);
        QVERIFY(serveur->requetes().isEmpty());
        // "Forcer" sends all the same, and empties the count first.
        calendrier().ButtonForcerClick();
        QCOMPARE(calendrier().Progress(), 0);
        QVERIFY(envoi().enCours());
        finDuRapport();
        QCOMPARE(serveur->requetes().size(), 1);
        QVERIFY(timer().isActive());
    }

    // "Forcer" during a report does nothing: the count stays and no second
    // report starts.
    void forcerPendantUnRapport()
    {
        serveur->mode(ServeurFixe::Mode::Silence);
        ouvert(2);
        envoi().client().setDelais({2000, 2000, 300});
        tic();
        tic();
        QVERIFY(envoi().enCours());
        calendrier().ButtonForcerClick();
        QCOMPARE(calendrier().Progress(), 2);
        QCOMPARE(envoi().CompteurRapports(), 1);
        FinsEnvoi echec(envoi(), ReportIssue::Failed);
        QVERIFY(echec.wait(5000));
        QCOMPARE(serveur->requetes().size(), 1);
    }

    // A report started by a tick fails once it is under way: the count stays
    // full and the timer off until "Forcer".
    void echecParUnTicPuisForcer()
    {
        ouvert(2);
        serveur.reset(); // nobody listens any more: the connection is refused
        FinsEnvoi echec(envoi(), ReportIssue::Failed);
        QSignalSpy erreur(&calendrier(), &SendSchedule::erreur);
        tic();
        tic();
        QVERIFY(echec.wait(5000));
        QCOMPARE(echec.first().first().toString(), QStringLiteral("Connexion échoué"));
        QVERIFY(erreur.isEmpty()); // the failure is the report's, told once
        finDuRapport();
        QCOMPARE(calendrier().Progress(), 2);
        QVERIFY(!timer().isActive());

        serveur = std::make_unique<ServeurFixe>();
        regler([&](Settings &s) { s.adresse = adresse(serveur->port()); });
        calendrier().ButtonForcerClick();
        QCOMPARE(calendrier().Progress(), 0);
        finDuRapport();
        QCOMPARE(serveur->requetes().size(), 1);
        QVERIFY(timer().isActive());
    }

    // A report that cannot be built raises at the tick; closing and opening
    // the port switches the timer on again, and the full count sends at the
    // first tick.
    void echecPuisReouverture()
    {
        ouvert(2);
        regler([&](Settings &s) { s.adresse = QStringLiteral("http://127.0.0.1:8o8o/r"); });
        tic();
        try {
            tic();
            QFAIL("no error raised");
        } catch (const Erreur &e) {
            QCOMPARE(e.message(), QStringLiteral("'8o8o' n'est pas une valeur entière correcte"));
        }
        QCOMPARE(calendrier().Progress(), 2);
        QVERIFY(!timer().isActive());
        QVERIFY(!envoi().enCours());

        regler([&](Settings &s) { s.adresse = adresse(serveur->port()); });
        basculer(false);
        QVERIFY(!timer().isActive());
        basculer(true);
        QVERIFY(timer().isActive());
        tic();
        finDuRapport();
        QCOMPARE(serveur->requetes().size(), 1);
        QVERIFY(serveur->requetes().first().endsWith("&NUMERO=2"));
        QCOMPARE(calendrier().Progress(), 0);
    }

    // What a tick of the timer itself raises is told as erreur(), once, and
    // the timer stays off.
    void erreurDuTimer()
    {
        ouvert(1);
        regler([&](Settings &s) { s.adresse = QString(); });
        QSignalSpy erreur(&calendrier(), &SendSchedule::erreur);
        timer().setInterval(5);
        calendrier().activerTimer(false);
        calendrier().activerTimer(true);
        QVERIFY(erreur.wait(5000));
        QTest::qWait(50);
        QCOMPARE(erreur.size(), 1);
        QCOMPARE(erreur.first().first().toString(), QStringLiteral("Adresse distante nulle"));
        QVERIFY(!timer().isActive());
        QCOMPARE(calendrier().Progress(), 1);
    }

    // An empty login: the count empties, nothing is sent, the timer goes on.
    // While the refusal is being told (its message open), further ticks
    // neither count nor tell it again.
    void refusSansEmpiler()
    {
        ouvert(2, QString());
        QSignalSpy refus(&envoi(), &ReportSender::identifiantsManquants);
        int ticsPendantLeRefus = 0;
        const auto pendant = connect(&envoi(), &ReportSender::identifiantsManquants, this, [&] {
            QVERIFY(envoi().refusOuvert());
            for (int i = 0; i < 12; ++i, ++ticsPendantLeRefus)
                tic();
            QCOMPARE(calendrier().Progress(), 2);
        });
        tic();
        tic();
        QCOMPARE(refus.size(), 1);
        QCOMPARE(ticsPendantLeRefus, 12);
        QVERIFY(!envoi().refusOuvert());
        QCOMPARE(calendrier().Progress(), 0);
        QVERIFY(timer().isActive());
        QCOMPARE(envoi().CompteurRapports(), 0);
        QTest::qWait(20);
        QVERIFY(serveur->requetes().isEmpty());

        // "Forcer" is refused the same way, and leaves the timer on.
        disconnect(pendant);
        calendrier().ButtonForcerClick();
        QCOMPARE(refus.size(), 2);
        QVERIFY(timer().isActive());
    }

    // A new period brings the count down into it; a longer one keeps it.
    void periodeModifiee()
    {
        ouvert(60);
        for (int i = 0; i < 50; ++i)
            tic();
        QSignalSpy compte(&calendrier(), &SendSchedule::compteChange);
        calendrier().definirPeriode(30);
        QCOMPARE(compte.size(), 1);
        QCOMPARE(calendrier().MaxValue(), 30);
        QCOMPARE(calendrier().Progress(), 30);
        // The period on the wire is the setting's.
        regler([&](Settings &s) { s.periode = 30; });
        tic();
        finDuRapport();
        QCOMPARE(serveur->requetes().size(), 1);
        QVERIFY(serveur->requetes().first().endsWith("&UPDATE=30&NUMERO=1"));
        QCOMPARE(calendrier().Progress(), 0);

        calendrier().definirPeriode(60);
        for (int i = 0; i < 10; ++i)
            tic();
        calendrier().definirPeriode(120);
        QCOMPARE(calendrier().Progress(), 10);
        QCOMPARE(calendrier().MaxValue(), 120);
        compte.clear();
        calendrier().definirPeriode(120);
        QVERIFY(compte.isEmpty()); // nothing changed, nothing told
    }

    // Closing and opening the port keeps the count.
    void comptePreserveParLePort()
    {
        ouvert(60);
        for (int i = 0; i < 40; ++i)
            tic();
        basculer(false);
        QVERIFY(!timer().isActive());
        basculer(true);
        QVERIFY(timer().isActive());
        QCOMPARE(calendrier().Progress(), 40);
        for (int i = 0; i < 19; ++i)
            tic();
        QVERIFY(serveur->requetes().isEmpty());
        tic();
        finDuRapport();
        QCOMPARE(serveur->requetes().size(), 1);
    }

    // A port closed during a report stays quiet: the report's end does not
    // switch the timer on again.
    void portFermePendantUnRapport()
    {
        ouvert(1);
        tic();
        QVERIFY(envoi().enCours());
        basculer(false);
        finDuRapport();
        QCOMPARE(serveur->requetes().size(), 1);
        QCOMPARE(calendrier().Progress(), 0);
        QVERIFY(!timer().isActive());
    }

    // Stopping the engine during a report: the timer stops, the report is
    // dropped without a word, the line is released.
    void arretPendantUnRapport()
    {
        serveur->mode(ServeurFixe::Mode::Silence);
        ouvert(1);
        FinsEnvoi fin(envoi(), ReportIssue::Delivered);
        FinsEnvoi echec(envoi(), ReportIssue::Failed);
        tic();
        QTRY_COMPARE(serveur->requetes().size(), 1);
        moteur->stop();
        QVERIFY(!timer().isActive());
        QVERIFY(!envoi().enCours());
        QVERIFY(!SimulatedBoard::partagee()->rts());
        QVERIFY(!SimulatedBoard::partagee()->dtr());
        QTest::qWait(50);
        QVERIFY(fin.isEmpty());
        QVERIFY(echec.isEmpty());
    }
};

QTEST_GUILESS_MAIN(TstSendSchedule)
#include "tst_send_schedule.moc"
