// The whole program without a face, driven as the window and the service
// drive it: by its verbs, watched through its signals, under QCoreApplication.
// Settings come from a file, the port opens on the simulated board, the
// schedule counts to the period and reports reach a loopback server.

#include "FixedReplyServer.h"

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

QString write(const QTemporaryDir &folder, const QByteArray &content)
{
    const QString path = folder.filePath(QStringLiteral("Parametrage.ini"));
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly) || f.write(content) != content.size())
        return {};
    return path;
}

// A board read from a script file, in a folder of its own, and the
// settings that read it on COM3.
struct ScriptedBoard
{
    QTemporaryDir folder;
    QString script = folder.filePath(QStringLiteral("entrees"));

    // Written whole each time: the board may read the file at any moment.
    bool writeInputs(const QByteArray &text) const
    {
        QSaveFile f(script);
        return f.open(QIODevice::WriteOnly) && f.write(text) == text.size() && f.commit();
    }
    // Parametrage.ini: the board, then the sections given.
    QString settings(const QByteArray &sections) const
    {
        return write(folder, "[COM]\nCOM=COM3\nCOM3=script:" + script.toUtf8() + '\n' + sections);
    }
};

// Reports every hour to a local server.
QByteArray toServer(quint16 port)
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
    void changesByResume_data()
    {
        QTest::addColumn<QByteArray>("settings");
        QTest::addColumn<bool>("expected");
        QTest::newRow("CHANGEMENT et REPRISE") << QByteArray("CHANGEMENT=1\nREPRISE=1\n") << true;
        QTest::newRow("CHANGEMENT sans REPRISE") << QByteArray("CHANGEMENT=1\n") << false;
        QTest::newRow("REPRISE sans CHANGEMENT") << QByteArray("REPRISE=1\n") << false;
    }
    void changesByResume()
    {
        QFETCH(QByteArray, settings);
        QFETCH(bool, expected);
        FixedReplyServer server;
        const ScriptedBoard board;
        const QTemporaryDir &folder = board.folder;
        QVERIFY(board.writeInputs("0"));
        const QString path = board.settings(toServer(server.port()) + settings);
        Engine::Options options;
        options.stateDirectory = folder.filePath(QStringLiteral("etat"));
        Engine engine(options);
        engine.loadSettings(path);
        QCOMPARE(engine.pressPortSwitch(engine.settings().com),
                 std::optional(Engine::PortState::Open));
        QTRY_VERIFY_WITH_TIMEOUT(engine.value() == quint8(0) && engine.readingValid(), 10'000);
        QVERIFY(board.writeInputs("9"));
        QTRY_VERIFY_WITH_TIMEOUT(engine.value() == quint8(9), 10'000);
        engine.forceReport();
        QTRY_VERIFY_WITH_TIMEOUT(!server.requests().isEmpty() &&
                                     !server.requests().last().contains("&CHANGEMENT="),
                                 10'000);
        const QList<QByteArray> arrivals = server.requests();
        QCOMPARE(arrivals.size(), expected ? 2 : 1);
        QCOMPARE(std::count_if(arrivals.cbegin(), arrivals.cend(),
                               [](const QByteArray &r) { return r.contains("&CHANGEMENT="); }),
                 expected ? 1 : 0);
        if (expected)
            QVERIFY2(arrivals.first().contains("\r\n\r\nVALDEC=9&DATE=") &&
                         arrivals.first().contains("&NUMERO=1&CHANGEMENT=1&INSTANT="),
                     arrivals.first().constData());
        QVERIFY(arrivals.last().endsWith(expected ? "&NUMERO=2" : "&NUMERO=1"));
        engine.stop();
    }

    // Counters from every reading: a scripted train of 1,000 pulses on D3
    // counts exactly 1,000, readings after the train add nothing, the next
    // engine goes on from the kept value, and every report carries the
    // counts after its other fields. Without [COMPTEURS], a report is the
    // bytes it always was.
    void countersOnAPulseTrain_data()
    {
        QTest::addColumn<QByteArray>("section");
        QTest::addColumn<QString>("body");
        QTest::newRow("avec [COMPTEURS]")
            << QByteArray("[COMPTEURS]\nD3=impulsions 0.5 L\nD5=marche\n")
            << R"(VALDEC=40&DATE=\d{4}-\d\d-\d\d \d\d:\d\d:\d\d&UPDATE=3600&NUMERO=1)"
               R"(&IMPULSIONS_D3=1001&MARCHE_D5=\d+)";
        QTest::newRow("sans [COMPTEURS]")
            << QByteArray()
            << R"(VALDEC=40&DATE=\d{4}-\d\d-\d\d \d\d:\d\d:\d\d&UPDATE=3600&NUMERO=1)";
    }
    void countersOnAPulseTrain()
    {
        QFETCH(QByteArray, section);
        QFETCH(QString, body);
        FixedReplyServer server;
        const ScriptedBoard board;
        const QTemporaryDir &folder = board.folder;
        QVERIFY(board.writeInputs("0"));
        const QString path = board.settings(toServer(server.port()) + section);
        Engine::Options options;
        options.stateDirectory = folder.filePath(QStringLiteral("etat"));
        options.cadence = 1000;
        {
            Engine engine(options);
            QVERIFY(engine.loadSettings(path));
            QCOMPARE(engine.counterValues().size(), section.isEmpty() ? 0 : 2);
            QCOMPARE(engine.pressPortSwitch(engine.settings().com),
                     std::optional(Engine::PortState::Open));
            QTRY_VERIFY_WITH_TIMEOUT(engine.value() == quint8(0) && engine.readingValid(), 10'000);
            // D3 and D5 together, on every other reading, then off: the
            // train is over 2,000 readings after it starts.
            const quint64 before = engine.readingCount();
            QVERIFY(board.writeInputs("alterne 0 40 2000"));
            QTRY_VERIFY_WITH_TIMEOUT(engine.readingCount() > before + 2'200, 60'000);
            QCOMPARE(engine.value(), std::optional<quint8>(0));
            if (!section.isEmpty())
                QCOMPARE(engine.counterValues().value(0), 1000);
            // One more pulse: the byte the report shows.
            QVERIFY(board.writeInputs("40"));
            QTRY_VERIFY_WITH_TIMEOUT(engine.value() == quint8(40), 10'000);
            engine.forceReport();
            QTRY_COMPARE_WITH_TIMEOUT(server.requests().size(), 1, 10'000);
            const QByteArray request = server.requests().first();
            const QString received =
                QString::fromLatin1(request.mid(request.indexOf("\r\n\r\n") + 4));
            QVERIFY2(QRegularExpression(QRegularExpression::anchoredPattern(body))
                         .match(received)
                         .hasMatch(),
                     qPrintable(received));
            engine.stop();
        }
        if (section.isEmpty()) {
            QVERIFY(!QFile::exists(folder.filePath(QStringLiteral("etat/compteurs.json"))));
            return;
        }
        Engine next(options);
        QVERIFY(next.loadSettings(path));
        QCOMPARE(next.counterValues().value(0), 1001);
    }

    // Time ON in whole seconds, its milliseconds kept: three pulses of 0.7 s
    // make 2 s. Time while the program is stopped is not time ON: the next
    // engine, the input still on, goes on from the kept value.
    void runTimeExcludesStoppedTime()
    {
        const ScriptedBoard board;
        const QTemporaryDir &folder = board.folder;
        QVERIFY(board.writeInputs("0"));
        const QString path = board.settings("[HTTP]\nENVOI=0\n[COMPTEURS]\nD5=marche\n");
        Engine::Options options;
        options.stateDirectory = folder.filePath(QStringLiteral("etat"));
        options.cadence = 200;
        qint64 beforeStop = 0;
        {
            Engine engine(options);
            QVERIFY(engine.loadSettings(path));
            QCOMPARE(engine.pressPortSwitch(engine.settings().com),
                     std::optional(Engine::PortState::Open));
            QTRY_VERIFY_WITH_TIMEOUT(engine.readingValid(), 10'000);
            const qint64 start = QDateTime::currentMSecsSinceEpoch() + 300;
            QVERIFY(
                board.writeInputs("impulsions " + QByteArray::number(start) + " 3 700 300 0 32"));
            QTRY_VERIFY_WITH_TIMEOUT(QDateTime::currentMSecsSinceEpoch() > start + 3'200 &&
                                         engine.value() == quint8(0),
                                     20'000);
            QCOMPARE(engine.counterValues(), QList<qint64>{2});
            QVERIFY(board.writeInputs("32"));
            QTRY_COMPARE_WITH_TIMEOUT(engine.counterValues(), QList<qint64>{3}, 10'000);
            engine.stop();
            beforeStop = engine.counterValues().isEmpty() ? 3 : engine.counterValues().first();
        }
        // Two seconds stopped, the input on.
        QTest::qWait(2'000);
        Engine next(options);
        QVERIFY(next.loadSettings(path));
        QElapsedTimer openSpan;
        openSpan.start();
        QCOMPARE(next.pressPortSwitch(next.settings().com), std::optional(Engine::PortState::Open));
        QTRY_VERIFY_WITH_TIMEOUT(next.readingValid() && next.value() == quint8(32), 10'000);
        const qint64 after = next.counterValues().first();
        QVERIFY2(after <= beforeStop + 1 + openSpan.elapsed() / 1000,
                 qPrintable(QStringLiteral("%1 puis %2").arg(beforeStop).arg(after)));
        QTRY_COMPARE_WITH_TIMEOUT(next.counterValues().first(), after + 1, 10'000);
        next.stop();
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

    void countersResumed_data()
    {
        QTest::addColumn<QByteArray>("synced");
        QTest::addColumn<QByteArray>("live");
        QTest::addColumn<qint64>("expected");
        const QByteArray ten = R"({"IMPULSIONS_D3":10})";
        const auto live = [](const QByteArray &json, bool validChecksum = true) -> QByteArray {
            const quint16 sum = qChecksum(json) ^ (validChecksum ? 0 : 1);
            return QByteArray::number(sum, 16).rightJustified(4, '0') + ' ' + json + "\n  ";
        };
        QTest::newRow("rien") << QByteArray() << QByteArray() << qint64(0);
        QTest::newRow("synchronisé seul") << ten << QByteArray() << qint64(10);
        QTest::newRow("vif plus haut") << ten << live(R"({"IMPULSIONS_D3":12})") << qint64(12);
        QTest::newRow("vif seul") << QByteArray() << live(R"({"IMPULSIONS_D3":7})") << qint64(7);
        QTest::newRow("vif plus ancien") << ten << live(R"({"IMPULSIONS_D3":5})") << qint64(10);
        QTest::newRow("vif déchiré") << ten << live(R"({"IMPULSIONS_D3":99})", false) << qint64(10);
        QTest::newRow("vif coupé") << ten << QByteArray("12ab {\"IMPULSIONS_D3\":9") << qint64(10);
        QTest::newRow("valeur négative")
            << QByteArray(R"({"IMPULSIONS_D3":-4})") << QByteArray() << qint64(0);
    }
    void countersResumed()
    {
        QFETCH(QByteArray, synced);
        QFETCH(QByteArray, live);
        QTemporaryDir folder;
        const QString state = folder.filePath(QStringLiteral("etat"));
        QVERIFY(QDir().mkpath(state));
        const auto putFile = [&](const char *name, const QByteArray &content) {
            QFile f(QDir(state).filePath(QString::fromLatin1(name)));
            return content.isEmpty() ||
                   (f.open(QIODevice::WriteOnly) && f.write(content) == content.size());
        };
        QVERIFY(putFile("compteurs.json", synced));
        QVERIFY(putFile("compteurs.vif", live));
        const QString path =
            write(folder, "[COM]\nCOM=COM3\nCOM3=simulation\n[HTTP]\nENVOI=0\n[COMPTEURS]\n"
                          "D3=impulsions\n");
        Engine::Options options;
        options.stateDirectory = state;
        {
            Engine engine(options);
            QVERIFY(engine.loadSettings(path));
            QTEST(engine.counterValues().value(0), "expected");
        }
        // What was taken is synced at once: the next start finds it in the
        // synced file whatever the live one holds.
        QVERIFY(QFile::remove(QDir(state).filePath(QStringLiteral("compteurs.vif"))));
        Engine next(options);
        QVERIFY(next.loadSettings(path));
        QTEST(next.counterValues().value(0), "expected");
    }

    void cycleScheduleAndReport()
    {
        FixedReplyServer server;
        SimulatedBoard::shared()->setInputs(0xA5);
        QTemporaryDir folder;
        const QString path =
            write(folder, "[COM]\nCOM=COM3\nCOM3=simulation\n[HTTP]\nLOGIN=jean\nPASS=secret\n"
                          "PERIODE=2\nADRESSE=http://127.0.0.1:" +
                              QByteArray::number(server.port()) + "/r.php\n");

        Engine engine;
        QSignalSpy counts(&engine, &Engine::countChanged);
        QSignalSpy states(&engine, &Engine::portStateChanged);
        QSignalSpy fetched(&engine, &Engine::inputsRead);
        QSignalSpy commence(&engine, &Engine::reportStarted);
        QSignalSpy finished(&engine, &Engine::reportEnded);
        engine.loadSettings(path);
        QCOMPARE(counts.last().at(1).toInt(), 2);

        QCOMPARE(engine.pressPortSwitch(engine.settings().com),
                 std::optional(Engine::PortState::Open));
        QCOMPARE(states.last().at(0).value<Engine::PortState>(), Engine::PortState::Open);
        QVERIFY(fetched.wait(5000));
        QCOMPARE(fetched.last().at(0).value<quint8>(), quint8(0xA5));

        // The timer runs: two ticks of a second make the period, then the
        // report goes, and the count starts again once its reply is in.
        QVERIFY(QTest::qWaitFor([&] { return !finished.isEmpty(); }, 10000));
        QCOMPARE(commence.size(), 1);
        QCOMPARE(counts.last().at(0).toInt(), 0);
        QCOMPARE(server.requests().size(), 1);
        const QByteArray request = server.requests().first();
        QVERIFY(
            request.startsWith("POST /r.php?&LOGIN=jean&PASS=secret&ACTION=ECRITURE HTTP/1.0\r\n"));
        QVERIFY(request.contains("\r\n\r\nVALDEC=165&DATE="));
        QVERIFY(request.endsWith("&UPDATE=2&NUMERO=1"));
        const auto reply = finished.first().at(0).value<ReportEnd>();
        QCOMPARE(reply.kind, ReportEnd::Kind::Replied);
        QCOMPARE(reply.text, QStringLiteral("OK"));
        QCOMPARE(reply.remoteAddress, QStringLiteral("127.0.0.1"));
        QVERIFY(reply.message.isEmpty());
        counts.clear();
        QVERIFY(counts.wait(5000));
        QCOMPARE(counts.last().at(0).toInt(), 1);

        engine.stop();
        counts.clear();
        QVERIFY(!SimulatedBoard::shared()->rts());
        QVERIFY(!SimulatedBoard::shared()->isInUse());
        QVERIFY(!counts.wait(1500));
    }

    void pendingReadingPortClosed()
    {
        // A closed port costs nothing: the cycles stop after one last reading
        // of the released line, all off, and start again at the next opening.
        SimulatedBoard::shared()->setInputs(0xFF);
        Engine engine;
        Settings s;
        s.devices = {{2, QStringLiteral("simulation")}};
        engine.applySettings(s);
        QSignalSpy fetched(&engine, &Engine::inputsRead);
        QCOMPARE(engine.pressPortSwitch(QStringLiteral("COM2")),
                 std::optional(Engine::PortState::Open));
        QTRY_VERIFY(!fetched.isEmpty() && fetched.last().at(0).value<quint8>() == 0xFF);

        QCOMPARE(engine.pressPortSwitch(QStringLiteral("COM2")),
                 std::optional(Engine::PortState::Closed));
        QCOMPARE(fetched.last().at(0).value<quint8>(), quint8(0));
        fetched.clear();
        QVERIFY(!fetched.wait(200));

        QCOMPARE(engine.pressPortSwitch(QStringLiteral("COM2")),
                 std::optional(Engine::PortState::Open));
        QTRY_VERIFY(!fetched.isEmpty() && fetched.last().at(0).value<quint8>() == 0xFF);
        engine.stop();
        fetched.clear();
        QVERIFY(!fetched.wait(200));
    }

    void steadyCadenceAndBoardUnplugged()
    {
        // A program that only reports reads the board from a timer, not
        // flat out; a board pulled out is told, and so is its return.
        const auto board = SimulatedBoard::shared();
        board->setInputs(0x81);
        Engine::Options options;
        options.cadence = 100;
        Engine engine(options);
        Settings s;
        s.devices = {{2, QStringLiteral("simulation")}};
        engine.applySettings(s);
        QSignalSpy fetched(&engine, &Engine::inputsRead);
        QSignalSpy validity(&engine, &Engine::readingValidChanged);
        QCOMPARE(engine.pressPortSwitch(QStringLiteral("COM2")),
                 std::optional(Engine::PortState::Open));
        QTRY_VERIFY(fetched.size() >= 3);
        QCOMPARE(fetched.last().at(0).value<quint8>(), quint8(0x81));
        QCOMPARE(validity.size(), 1);
        QVERIFY(validity.last().at(0).toBool());

        board->setPlugged(false);
        QTRY_COMPARE(validity.size(), 2);
        QVERIFY(!validity.last().at(0).toBool());
        QCOMPARE(fetched.last().at(0).value<quint8>(), quint8(0));
        board->setPlugged(true);
        QTRY_COMPARE(validity.size(), 3);
        QVERIFY(validity.last().at(0).toBool());
        QTRY_COMPARE(fetched.last().at(0).value<quint8>(), quint8(0x81));

        QCOMPARE(engine.pressPortSwitch(QStringLiteral("COM2")),
                 std::optional(Engine::PortState::Closed));
        QCOMPARE(validity.size(), 4);
        fetched.clear();
        QVERIFY(!fetched.wait(100));
    }

    void noTimerAfterAReportOnAFailedPort()
    {
        // A report under way, the port closed, then an opening that fails:
        // when the report ends, the timer stays off, since nothing is read.
        FixedReplyServer server;
        Engine engine;
        Settings s;
        s.login = s.pass = QStringLiteral("x");
        s.period = 1;
        s.address = QStringLiteral("http://127.0.0.1:%1/r").arg(server.port());
        s.devices = {{2, QStringLiteral("simulation")}, {3, QStringLiteral("/dev/tessivo-absent")}};
        engine.applySettings(s);
        QCOMPARE(engine.pressPortSwitch(QStringLiteral("COM2")),
                 std::optional(Engine::PortState::Open));
        QSignalSpy finished(&engine, &Engine::reportEnded);
        QSignalSpy commence(&engine, &Engine::reportStarted);
        engine.forceReport();
        QCOMPARE(engine.pressPortSwitch(QStringLiteral("COM2")),
                 std::optional(Engine::PortState::Closed));
        QCOMPARE(engine.pressPortSwitch(QStringLiteral("COM3")),
                 std::optional(Engine::PortState::Failed));
        QVERIFY(finished.wait(5000));
        // A running timer would start a report every second.
        QVERIFY(!commence.wait(2500));
        QCOMPARE(commence.size(), 1);
    }

    // A settings file may hold a bare CR in a value: every way a report
    // leaves keeps line breaks out of the request line.
    void lineBreaksOutOfTheRequest_data()
    {
        QTest::addColumn<QByteArray>("reprise");
        QTest::addColumn<bool>("headless");
        QTest::newRow("envoi direct") << QByteArray() << false;
        QTest::newRow("REPRISE=1") << QByteArray("REPRISE=1\n") << false;
        QTest::newRow("sans écran") << QByteArray() << true;
    }
    void lineBreaksOutOfTheRequest()
    {
        QFETCH(QByteArray, reprise);
        QFETCH(bool, headless);
        FixedReplyServer server;
        SimulatedBoard::shared()->setInputs(7);
        QTemporaryDir folder;
        const QString path = write(
            folder, "[COM]\nCOM=COM2\nCOM2=simulation\n[HTTP]\nLOGIN=je\ran\nPASS=se\rcret\n" +
                        reprise + "PERIODE=60\nADRESSE=http://127.0.0.1:" +
                        QByteArray::number(server.port()) + "/r\r\n");
        Engine::Options options;
        options.stateDirectory = folder.filePath(QStringLiteral("etat"));
        options.headless = headless;
        Engine engine(options);
        engine.loadSettings(path);
        QCOMPARE(engine.settings().login, QStringLiteral("je\ran"));
        QCOMPARE(engine.keepsReports(), headless || !reprise.isEmpty());
        QSignalSpy finished(&engine, &Engine::reportEnded);
        QSignalSpy fetched(&engine, &Engine::inputsRead);
        QCOMPARE(engine.pressPortSwitch(QStringLiteral("COM2")),
                 std::optional(Engine::PortState::Open));
        QVERIFY(fetched.wait(5000));
        engine.forceReport();
        QVERIFY(finished.wait(5000));
        QCOMPARE(server.requests().size(), 1);
        const QByteArray request = server.requests().first();
        QVERIFY2(request.startsWith("POST /r?&LOGIN=jean&PASS=secret&ACTION=ECRITURE HTTP/1.0\r\n"),
                 request.constData());
        QVERIFY(request.endsWith("&UPDATE=60&NUMERO=1"));
        QVERIFY(request.contains("\r\n\r\nVALDEC=7&DATE="));
        engine.stop();
    }
};

QTEST_GUILESS_MAIN(TstEngine)
#include "tst_engine.moc"
