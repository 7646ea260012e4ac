// The whole program without a face, driven as the window and the service
// drive it: by its verbs, watched through its signals, under QCoreApplication.
// Settings come from a file, the port opens on the simulated board, the
// schedule counts to the period and reports reach a loopback server.

#include "ServeurFixe.h"

#include <acquisition/SimulatedBoard.h>
#include <engine/CounterFile.h>
#include <engine/Engine.h>

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSaveFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <limits>

namespace {

QString ecrire(const QTemporaryDir &dossier, const QByteArray &contenu)
{
    const QString chemin = dossier.filePath(QStringLiteral("Parametrage.ini"));
    QFile f(chemin);
    if (!f.open(QIODevice::WriteOnly) || f.write(contenu) != contenu.size())
        return {};
    return chemin;
}

// A board read from a script file, in a folder of its own, and the
// settings that read it on COM3.
struct CarteScriptee
{
    QTemporaryDir dossier;
    QString script = dossier.filePath(QStringLiteral("entrees"));

    // Written whole each time: the board may read the file at any moment.
    bool ecrireEntrees(const QByteArray &texte) const
    {
        QSaveFile f(script);
        return f.open(QIODevice::WriteOnly) && f.write(texte) == texte.size() && f.commit();
    }
    // Parametrage.ini: the board, then the sections given.
    QString reglages(const QByteArray &sections) const
    {
        return ecrire(dossier, "[COM]\nCOM=COM3\nCOM3=script:" + script.toUtf8() + '\n' + sections);
    }
};

// Reports every hour to a local server.
QByteArray versServeur(quint16 port)
{
    return "[HTTP]\nLOGIN=jean\nPASS=secret\nPERIODE=3600\nADRESSE=http://127.0.0.1:" +
           QByteArray::number(port) + "/r.php\n";
}

} // namespace

using CounterValues = QHash<QString, qint64>;

class TstEngine final : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // A window's engine (readings flat out) makes change reports only with
    // both CHANGEMENT=1 and REPRISE=1: without the queue, one report at a
    // time stays the rule. A report forced after the change shows what went
    // before it.
    void changementsSelonLaReprise_data()
    {
        QTest::addColumn<QByteArray>("reglages");
        QTest::addColumn<bool>("attendu");
        QTest::newRow("CHANGEMENT et REPRISE") << QByteArray("CHANGEMENT=1\nREPRISE=1\n") << true;
        QTest::newRow("CHANGEMENT sans REPRISE") << QByteArray("CHANGEMENT=1\n") << false;
        QTest::newRow("REPRISE sans CHANGEMENT") << QByteArray("REPRISE=1\n") << false;
    }
    void changementsSelonLaReprise()
    {
        QFETCH(QByteArray, reglages);
        QFETCH(bool, attendu);
        ServeurFixe serveur;
        const CarteScriptee carte;
        const QTemporaryDir &dossier = carte.dossier;
        QVERIFY(carte.ecrireEntrees("0"));
        const QString chemin = carte.reglages(versServeur(serveur.port()) + reglages);
        Engine::Options options;
        options.stateDirectory = dossier.filePath(QStringLiteral("etat"));
        Engine moteur(options);
        moteur.loadSettings(chemin);
        QCOMPARE(moteur.pressPortSwitch(moteur.settings().com),
                 std::optional(Engine::PortState::Open));
        QTRY_VERIFY_WITH_TIMEOUT(moteur.value() == quint8(0) && moteur.readingValid(), 10'000);
        QVERIFY(carte.ecrireEntrees("9"));
        QTRY_VERIFY_WITH_TIMEOUT(moteur.value() == quint8(9), 10'000);
        moteur.forceReport();
        QTRY_VERIFY_WITH_TIMEOUT(!serveur.requetes().isEmpty() &&
                                     !serveur.requetes().last().contains("&CHANGEMENT="),
                                 10'000);
        const QList<QByteArray> recus = serveur.requetes();
        QCOMPARE(recus.size(), attendu ? 2 : 1);
        QCOMPARE(std::count_if(recus.cbegin(), recus.cend(),
                               [](const QByteArray &r) { return r.contains("&CHANGEMENT="); }),
                 attendu ? 1 : 0);
        if (attendu)
            QVERIFY2(recus.first().contains("\r\n\r\nVALDEC=9&DATE=") &&
                         recus.first().contains("&NUMERO=1&CHANGEMENT=1&INSTANT="),
                     recus.first().constData());
        QVERIFY(recus.last().endsWith(attendu ? "&NUMERO=2" : "&NUMERO=1"));
        moteur.stop();
    }

    // Counters from every reading: a scripted train of 1,000 pulses on D3
    // counts exactly 1,000, readings after the train add nothing, the next
    // engine goes on from the kept value, and every report carries the
    // counts after its other fields. Without [COMPTEURS], a report is the
    // bytes it always was.
    void compteursSurUnTrain_data()
    {
        QTest::addColumn<QByteArray>("section");
        QTest::addColumn<QString>("corps");
        QTest::newRow("avec [COMPTEURS]")
            << QByteArray("[COMPTEURS]\nD3=impulsions 0.5 L\nD5=marche\n")
            << R"(VALDEC=40&DATE=\d{4}-\d\d-\d\d \d\d:\d\d:\d\d&UPDATE=3600&NUMERO=1)"
               R"(&IMPULSIONS_D3=1001&MARCHE_D5=\d+)";
        QTest::newRow("sans [COMPTEURS]")
            << QByteArray()
            << R"(VALDEC=40&DATE=\d{4}-\d\d-\d\d \d\d:\d\d:\d\d&UPDATE=3600&NUMERO=1)";
    }
    void compteursSurUnTrain()
    {
        QFETCH(QByteArray, section);
        QFETCH(QString, corps);
        ServeurFixe serveur;
        const CarteScriptee carte;
        const QTemporaryDir &dossier = carte.dossier;
        QVERIFY(carte.ecrireEntrees("0"));
        const QString chemin = carte.reglages(versServeur(serveur.port()) + section);
        Engine::Options options;
        options.stateDirectory = dossier.filePath(QStringLiteral("etat"));
        options.cadence = 1000;
        {
            Engine moteur(options);
            QVERIFY(moteur.loadSettings(chemin));
            QCOMPARE(moteur.counterValues().size(), section.isEmpty() ? 0 : 2);
            QCOMPARE(moteur.pressPortSwitch(moteur.settings().com),
                     std::optional(Engine::PortState::Open));
            QTRY_VERIFY_WITH_TIMEOUT(moteur.value() == quint8(0) && moteur.readingValid(), 10'000);
            // D3 and D5 together, on every other reading, then off: the
            // train is over 2,000 readings after it starts.
            const quint64 avant = moteur.readingCount();
            QVERIFY(carte.ecrireEntrees("alterne 0 40 2000"));
            QTRY_VERIFY_WITH_TIMEOUT(moteur.readingCount() > avant + 2'200, 60'000);
            QCOMPARE(moteur.value(), std::optional<quint8>(0));
            if (!section.isEmpty())
                QCOMPARE(moteur.counterValues().value(0), 1000);
            // One more pulse: the byte the report shows.
            QVERIFY(carte.ecrireEntrees("40"));
            QTRY_VERIFY_WITH_TIMEOUT(moteur.value() == quint8(40), 10'000);
            moteur.forceReport();
            QTRY_COMPARE_WITH_TIMEOUT(serveur.requetes().size(), 1, 10'000);
            const QByteArray requete = serveur.requetes().first();
            const QString recu = QString::fromLatin1(requete.mid(requete.indexOf("\r\n\r\n") + 4));
            QVERIFY2(QRegularExpression(QRegularExpression::anchoredPattern(corps))
                         .match(recu)
                         .hasMatch(),
                     qPrintable(recu));
            moteur.stop();
        }
        if (section.isEmpty()) {
            QVERIFY(!QFile::exists(dossier.filePath(QStringLiteral("etat/compteurs.json"))));
            return;
        }
        Engine suivant(options);
        QVERIFY(suivant.loadSettings(chemin));
        QCOMPARE(suivant.counterValues().value(0), 1001);
    }

    // Time ON in whole seconds, its milliseconds kept: three pulses of 0.7 s
    // make 2 s. Time while the program is stopped is not time ON: the next
    // engine, the input still on, goes on from the kept value.
    void marcheSansLeTempsArrete()
    {
        const CarteScriptee carte;
        const QTemporaryDir &dossier = carte.dossier;
        QVERIFY(carte.ecrireEntrees("0"));
        const QString chemin = carte.reglages("[HTTP]\nENVOI=0\n[COMPTEURS]\nD5=marche\n");
        Engine::Options options;
        options.stateDirectory = dossier.filePath(QStringLiteral("etat"));
        options.cadence = 200;
        qint64 avantArret = 0;
        {
            Engine moteur(options);
            QVERIFY(moteur.loadSettings(chemin));
            QCOMPARE(moteur.pressPortSwitch(moteur.settings().com),
                     std::optional(Engine::PortState::Open));
            QTRY_VERIFY_WITH_TIMEOUT(moteur.readingValid(), 10'000);
            const qint64 debut = QDateTime::currentMSecsSinceEpoch() + 300;
            QVERIFY(
                carte.ecrireEntrees("impulsions " + QByteArray::number(debut) + " 3 700 300 0 32"));
            QTRY_VERIFY_WITH_TIMEOUT(QDateTime::currentMSecsSinceEpoch() > debut + 3'200 &&
                                         moteur.value() == quint8(0),
                                     20'000);
            QCOMPARE(moteur.counterValues(), QList<qint64>{2});
            QVERIFY(carte.ecrireEntrees("32"));
            QTRY_COMPARE_WITH_TIMEOUT(moteur.counterValues(), QList<qint64>{3}, 10'000);
            moteur.stop();
            avantArret = moteur.counterValues().isEmpty() ? 3 : moteur.counterValues().first();
        }
        // Two seconds stopped, the input on.
        QTest::qWait(2'000);
        Engine suivant(options);
        QVERIFY(suivant.loadSettings(chemin));
        QElapsedTimer ouvert;
        ouvert.start();
        QCOMPARE(suivant.pressPortSwitch(suivant.settings().com),
                 std::optional(Engine::PortState::Open));
        QTRY_VERIFY_WITH_TIMEOUT(suivant.readingValid() && suivant.value() == quint8(32), 10'000);
        const qint64 apres = suivant.counterValues().first();
        QVERIFY2(apres <= avantArret + 1 + ouvert.elapsed() / 1000,
                 qPrintable(QStringLiteral("%1 puis %2").arg(avantArret).arg(apres)));
        QTRY_COMPARE_WITH_TIMEOUT(suivant.counterValues().first(), apres + 1, 10'000);
        suivant.stop();
    }

    // Where a start takes the counts from: the synced file, or the live one
    // when it is higher (counts after the last sync, kept through a kill),
    // never a live file a power cut left torn (its checksum) or older.
    // The counters' files are written by hand-made JSON: byte for byte what
    // QJsonDocument writes, key order included, whatever the names.
    void countersJsonAsQJsonDocumentWrites_data()
    {
        QTest::addColumn<CounterValues>("values");
        QTest::newRow("none") << QHash<QString, qint64>{};
        QHash<QString, qint64> eight;
        for (int input = 0; input < 8; ++input) {
            eight.insert(QStringLiteral("IMPULSIONS_D%1").arg(input), input * 1000);
            eight.insert(QStringLiteral("MARCHE_D%1").arg(input), 86'400'000LL * 365 * 90);
        }
        QTest::newRow("the counters' names") << eight;
        QTest::newRow("case and digits") << QHash<QString, qint64>{
            {QStringLiteral("b"), 1},  {QStringLiteral("B"), 2},  {QStringLiteral("_a"), 3},
            {QStringLiteral("A1"), 4}, {QStringLiteral("A_"), 5}, {QStringLiteral("a"), 6},
            {QStringLiteral("9"), 7}};
        QTest::newRow("extremes") << QHash<QString, qint64>{
            {QStringLiteral("MAX"), std::numeric_limits<qint64>::max()},
            {QStringLiteral("MIN"), std::numeric_limits<qint64>::min()},
            {QStringLiteral("ZERO"), 0}};
        QTest::newRow("names edited by hand")
            << QHash<QString, qint64>{{QStringLiteral("é\"\\"), 1},
                                      {QStringLiteral(""), 2},
                                      {QStringLiteral("a b"), 3},
                                      {QStringLiteral("Z"), 4}};
    }
    void countersJsonAsQJsonDocumentWrites()
    {
        QFETCH(CounterValues, values);
        QJsonObject object;
        for (auto i = values.begin(); i != values.end(); ++i)
            object.insert(i.key(), i.value());
        QCOMPARE(CounterFile::compactJson(values),
                 QJsonDocument(object).toJson(QJsonDocument::Compact));
    }

    void compteursRepris_data()
    {
        QTest::addColumn<QByteArray>("synchronise");
        QTest::addColumn<QByteArray>("vif");
        QTest::addColumn<qint64>("attendu");
        const QByteArray dix = R"({"IMPULSIONS_D3":10})";
        const auto vif = [](const QByteArray &json, bool juste = true) -> QByteArray {
            const quint16 somme = qChecksum(json) ^ (juste ? 0 : 1);
            return QByteArray::number(somme, 16).rightJustified(4, '0') + ' ' + json + "\n  ";
        };
        QTest::newRow("rien") << QByteArray() << QByteArray() << qint64(0);
        QTest::newRow("synchronisé seul") << dix << QByteArray() << qint64(10);
        QTest::newRow("vif plus haut") << dix << vif(R"({"IMPULSIONS_D3":12})") << qint64(12);
        QTest::newRow("vif seul") << QByteArray() << vif(R"({"IMPULSIONS_D3":7})") << qint64(7);
        QTest::newRow("vif plus ancien") << dix << vif(R"({"IMPULSIONS_D3":5})") << qint64(10);
        QTest::newRow("vif déchiré") << dix << vif(R"({"IMPULSIONS_D3":99})", false) << qint64(10);
        QTest::newRow("vif coupé") << dix << QByteArray("12ab {\"IMPULSIONS_D3\":9") << qint64(10);
        QTest::newRow("valeur négative")
            << QByteArray(R"({"IMPULSIONS_D3":-4})") << QByteArray() << qint64(0);
    }
    void compteursRepris()
    {
        QFETCH(QByteArray, synchronise);
        QFETCH(QByteArray, vif);
        QTemporaryDir dossier;
        const QString etat = dossier.filePath(QStringLiteral("etat"));
        QVERIFY(QDir().mkpath(etat));
        const auto poser = [&](const char *nom, const QByteArray &contenu) {
            QFile f(QDir(etat).filePath(QString::fromLatin1(nom)));
            return contenu.isEmpty() ||
                   (f.open(QIODevice::WriteOnly) && f.write(contenu) == contenu.size());
        };
        QVERIFY(poser("compteurs.json", synchronise));
        QVERIFY(poser("compteurs.vif", vif));
        const QString chemin =
            ecrire(dossier, "[COM]\nCOM=COM3\nCOM3=simulation\n[HTTP]\nENVOI=0\n[COMPTEURS]\n"
                            "D3=impulsions\n");
        Engine::Options options;
        options.stateDirectory = etat;
        {
            Engine moteur(options);
            QVERIFY(moteur.loadSettings(chemin));
            QTEST(moteur.counterValues().value(0), "attendu");
        }
        // What was taken is synced at once: the next start finds it in the
        // synced file whatever the live one holds.
        QVERIFY(QFile::remove(QDir(etat).filePath(QStringLiteral("compteurs.vif"))));
        Engine suivant(options);
        QVERIFY(suivant.loadSettings(chemin));
        QTEST(suivant.counterValues().value(0), "attendu");
    }

    void cycleCalendrierEtRapport()
    {
        ServeurFixe serveur;
        SimulatedBoard::partagee()->fixerEntrees(0xA5);
        QTemporaryDir dossier;
        const QString chemin =
            ecrire(dossier, "[COM]\nCOM=COM3\nCOM3=simulation\n[HTTP]\nLOGIN=jean\nPASS=secret\n"
                            "PERIODE=2\nADRESSE=http://127.0.0.1:" +
                                QByteArray::number(serveur.port()) + "/r.php\n");

        Engine moteur;
        QSignalSpy compte(&moteur, &Engine::countChanged);
        QSignalSpy etats(&moteur, &Engine::portStateChanged);
        QSignalSpy lues(&moteur, &Engine::inputsRead);
        QSignalSpy commence(&moteur, &Engine::reportStarted);
        QSignalSpy termine(&moteur, &Engine::reportEnded);
        moteur.loadSettings(chemin);
        QCOMPARE(compte.last().at(1).toInt(), 2);

        QCOMPARE(moteur.pressPortSwitch(moteur.settings().com),
                 std::optional(Engine::PortState::Open));
        QCOMPARE(etats.last().at(0).value<Engine::PortState>(), Engine::PortState::Open);
        QVERIFY(lues.wait(5000));
        QCOMPARE(lues.last().at(0).value<quint8>(), quint8(0xA5));

        // The timer runs: two ticks of a second make the period, then the
        // report goes, and the count starts again once its reply is in.
        QVERIFY(QTest::qWaitFor([&] { return !termine.isEmpty(); }, 10000));
        QCOMPARE(commence.size(), 1);
        QCOMPARE(compte.last().at(0).toInt(), 0);
        QCOMPARE(serveur.requetes().size(), 1);
        const QByteArray requete = serveur.requetes().first();
        QVERIFY(
            requete.startsWith("POST /r.php?&LOGIN=jean&PASS=secret&ACTION=ECRITURE HTTP/1.0\r\n"));
        QVERIFY(requete.contains("\r\n\r\nVALDEC=165&DATE="));
        QVERIFY(requete.endsWith("&UPDATE=2&NUMERO=1"));
        const auto reponse = termine.first().at(0).value<ReportEnd>();
        QCOMPARE(reponse.kind, ReportEnd::Kind::Replied);
        QCOMPARE(reponse.text, QStringLiteral("OK"));
        QCOMPARE(reponse.remoteAddress, QStringLiteral("127.0.0.1"));
        QVERIFY(reponse.message.isEmpty());
        compte.clear();
        QVERIFY(compte.wait(5000));
        QCOMPARE(compte.last().at(0).toInt(), 1);

        moteur.stop();
        compte.clear();
        QVERIFY(!SimulatedBoard::partagee()->rts());
        QVERIFY(!SimulatedBoard::partagee()->estOccupee());
        QVERIFY(!compte.wait(1500));
    }

    void lectureEnAttentePortFerme()
    {
        // A closed port costs nothing: the cycles stop after one last reading
        // of the released line, all off, and start again at the next opening.
        SimulatedBoard::partagee()->fixerEntrees(0xFF);
        Engine moteur;
        Settings s;
        s.peripheriques = {{2, QStringLiteral("simulation")}};
        moteur.applySettings(s);
        QSignalSpy lues(&moteur, &Engine::inputsRead);
        QCOMPARE(moteur.pressPortSwitch(QStringLiteral("COM2")),
                 std::optional(Engine::PortState::Open));
        QTRY_VERIFY(!lues.isEmpty() && lues.last().at(0).value<quint8>() == 0xFF);

        QCOMPARE(moteur.pressPortSwitch(QStringLiteral("COM2")),
                 std::optional(Engine::PortState::Closed));
        QCOMPARE(lues.last().at(0).value<quint8>(), quint8(0));
        lues.clear();
        QVERIFY(!lues.wait(200));

        QCOMPARE(moteur.pressPortSwitch(QStringLiteral("COM2")),
                 std::optional(Engine::PortState::Open));
        QTRY_VERIFY(!lues.isEmpty() && lues.last().at(0).value<quint8>() == 0xFF);
        moteur.stop();
        lues.clear();
        QVERIFY(!lues.wait(200));
    }

    void cadenceReguliereEtCarteDebranchee()
    {
        // A program that only reports reads the board from a timer, not
        // flat out; a board pulled out is told, and so is its return.
        const auto carte = SimulatedBoard::partagee();
        carte->fixerEntrees(0x81);
        Engine::Options options;
        options.cadence = 100;
        Engine moteur(options);
        Settings s;
        s.peripheriques = {{2, QStringLiteral("simulation")}};
        moteur.applySettings(s);
        QSignalSpy lues(&moteur, &Engine::inputsRead);
        QSignalSpy validite(&moteur, &Engine::readingValidChanged);
        QCOMPARE(moteur.pressPortSwitch(QStringLiteral("COM2")),
                 std::optional(Engine::PortState::Open));
        QTRY_VERIFY(lues.size() >= 3);
        QCOMPARE(lues.last().at(0).value<quint8>(), quint8(0x81));
        QCOMPARE(validite.size(), 1);
        QVERIFY(validite.last().at(0).toBool());

        carte->brancher(false);
        QTRY_COMPARE(validite.size(), 2);
        QVERIFY(!validite.last().at(0).toBool());
        QCOMPARE(lues.last().at(0).value<quint8>(), quint8(0));
        carte->brancher(true);
        QTRY_COMPARE(validite.size(), 3);
        QVERIFY(validite.last().at(0).toBool());
        QTRY_COMPARE(lues.last().at(0).value<quint8>(), quint8(0x81));

        QCOMPARE(moteur.pressPortSwitch(QStringLiteral("COM2")),
                 std::optional(Engine::PortState::Closed));
        QCOMPARE(validite.size(), 4);
        lues.clear();
        QVERIFY(!lues.wait(100));
    }

    void pasDeMinuterieApresUnRapportSurUnPortEnEchec()
    {
        // A report under way, the port closed, then an opening that fails:
        // when the report ends, the timer stays off, since nothing is read.
        ServeurFixe serveur;
        Engine moteur;
        Settings s;
        s.login = s.pass = QStringLiteral("x");
        s.periode = 1;
        s.adresse = QStringLiteral("http://127.0.0.1:%1/r").arg(serveur.port());
        s.peripheriques = {{2, QStringLiteral("simulation")},
                           {3, QStringLiteral("/dev/tessivo-absent")}};
        moteur.applySettings(s);
        QCOMPARE(moteur.pressPortSwitch(QStringLiteral("COM2")),
                 std::optional(Engine::PortState::Open));
        QSignalSpy termine(&moteur, &Engine::reportEnded);
        QSignalSpy commence(&moteur, &Engine::reportStarted);
        moteur.forceReport();
        QCOMPARE(moteur.pressPortSwitch(QStringLiteral("COM2")),
                 std::optional(Engine::PortState::Closed));
        QCOMPARE(moteur.pressPortSwitch(QStringLiteral("COM3")),
                 std::optional(Engine::PortState::Failed));
        QVERIFY(termine.wait(5000));
        // A running timer would start a report every second.
        QVERIFY(!commence.wait(2500));
        QCOMPARE(commence.size(), 1);
    }

    // A settings file may hold a bare CR in a value: every way a report
    // leaves keeps line breaks out of the request line.
    void sautsDeLigneHorsDeLaRequete_data()
    {
        QTest::addColumn<QByteArray>("reprise");
        QTest::addColumn<bool>("sansEcran");
        QTest::newRow("envoi direct") << QByteArray() << false;
        QTest::newRow("REPRISE=1") << QByteArray("REPRISE=1\n") << false;
        QTest::newRow("sans écran") << QByteArray() << true;
    }
    void sautsDeLigneHorsDeLaRequete()
    {
        QFETCH(QByteArray, reprise);
        QFETCH(bool, sansEcran);
        ServeurFixe serveur;
        SimulatedBoard::partagee()->fixerEntrees(7);
        QTemporaryDir dossier;
        const QString chemin = ecrire(
            dossier, "[COM]\nCOM=COM2\nCOM2=simulation\n[HTTP]\nLOGIN=je\ran\nPASS=se\rcret\n" +
                         reprise + "PERIODE=60\nADRESSE=http://127.0.0.1:" +
                         QByteArray::number(serveur.port()) + "/r\r\n");
        Engine::Options options;
        options.stateDirectory = dossier.filePath(QStringLiteral("etat"));
        options.headless = sansEcran;
        Engine moteur(options);
        moteur.loadSettings(chemin);
        QCOMPARE(moteur.settings().login, QStringLiteral("je\ran"));
        QCOMPARE(moteur.keepsReports(), sansEcran || !reprise.isEmpty());
        QSignalSpy termine(&moteur, &Engine::reportEnded);
        QSignalSpy lues(&moteur, &Engine::inputsRead);
        QCOMPARE(moteur.pressPortSwitch(QStringLiteral("COM2")),
                 std::optional(Engine::PortState::Open));
        QVERIFY(lues.wait(5000));
        moteur.forceReport();
        QVERIFY(termine.wait(5000));
        QCOMPARE(serveur.requetes().size(), 1);
        const QByteArray requete = serveur.requetes().first();
        QVERIFY2(requete.startsWith("POST /r?&LOGIN=jean&PASS=secret&ACTION=ECRITURE HTTP/1.0\r\n"),
                 requete.constData());
        QVERIFY(requete.endsWith("&UPDATE=60&NUMERO=1"));
        QVERIFY(requete.contains("\r\n\r\nVALDEC=7&DATE="));
        moteur.stop();
    }
};

QTEST_GUILESS_MAIN(TstEngine)
#include "tst_engine.moc"
