// The port switch without a window: what a press opens and closes, the open
// flag and the three states, the outputs the board sees, the cycles and what
// they read, on the simulated board and on a pseudo-terminal.

#include "UnpluggableDevice.h"

#include <acquisition/PortSwitch.h>
#include <acquisition/ReadingThread.h>
#include <acquisition/SimulatedBoard.h>
#include <common/Error.h>

#include <QDateTime>
#include <QFile>
#include <QSaveFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#ifdef Q_OS_UNIX
#include <sys/stat.h>
#endif

#include <algorithm>
#include <atomic>
#include <optional>

namespace {

// What the switch shows: released, the line held, or an opening that failed.
enum class State
{
    Closed,
    Open,
    Failed
};

State stateOf(const PortSwitch &switcher)
{
    if (!switcher.openFlag())
        return State::Closed;
    return switcher.lineHeld() ? State::Open : State::Failed;
}

// One press, and the state it reached.
State stateAfterPress(PortSwitch &switcher, const QString &text)
{
    switcher.press(text);
    return stateOf(switcher);
}

// The state the switch showed at each stateChanged.
class SeenStates final
{
public:
    explicit SeenStates(PortSwitch &switcher)
    {
        QObject::connect(&switcher, &PortSwitch::stateChanged, &m_context,
                         [this, &switcher] { m_seen << stateOf(switcher); });
    }
    bool isEmpty() const { return m_seen.isEmpty(); }
    State last() const { return m_seen.last(); }

private:
    QObject m_context;
    QList<State> m_seen;
};

void waitForCycles(PortSwitch &switcher, quint64 count)
{
    QVERIFY(switcher.readingThread());
    const quint64 origin = switcher.readingThread()->cycles();
    QTRY_VERIFY_WITH_TIMEOUT(switcher.readingThread()->cycles() >= origin + count, 20000);
}

// The press, and the error it raises if any.
struct PressOutcome
{
    std::optional<State> state;
    QString error;
};

PressOutcome tryPress(PortSwitch &switcher, const QString &text)
{
    PressOutcome a;
    try {
        a.state = stateAfterPress(switcher, text);
    } catch (const Error &e) {
        a.error = e.message();
    }
    return a;
}

} // namespace

class TstPortSwitch final : public QObject
{
    Q_OBJECT

    std::shared_ptr<SimulatedBoard> board = SimulatedBoard::shared();

    static void setUpPorts(PortSwitch &switcher)
    {
        switcher.portResolver().setDevices({{1, PortResolver::Simulation},
                                            {2, PortResolver::Simulation},
                                            {3, QStringLiteral("/dev/tessivo-absent")}});
    }

    // What the last stateChanged said is what state() says, and the flag agrees.
    static void checkState(PortSwitch &switcher, const SeenStates &states, State expected)
    {
        QCOMPARE(stateOf(switcher), expected);
        QCOMPARE(switcher.openFlag(), expected != State::Closed);
        QVERIFY(!states.isEmpty());
        QCOMPARE(states.last(), expected);
    }

private Q_SLOTS:
    void init()
    {
        board->setPlugged(true);
        board->setInputs(0);
    }

    void openThenClose()
    {
        PortSwitch switcher;
        setUpPorts(switcher);
        const SeenStates states(switcher);
        QSignalSpy fetched(&switcher, &PortSwitch::inputsRead);
        QCOMPARE(stateOf(switcher), State::Closed);
        QVERIFY(!switcher.openFlag());
        QVERIFY(!switcher.value());
        QVERIFY(!switcher.readingThread());

        board->setInputs(0x5A);
        QCOMPARE(stateAfterPress(switcher, QStringLiteral("COM2")), State::Open);
        checkState(switcher, states, State::Open);
        // Held and powered, the break set, before any cycle has run.
        QVERIFY(board->isInUse() && board->rts() && board->dtr() && board->inBreak());
        QVERIFY(fetched.isEmpty());

        QTRY_VERIFY(!fetched.isEmpty());
        QCOMPARE(fetched.first().at(0).value<quint8>(), quint8(0x5A));
        QCOMPARE(switcher.value(), std::optional<quint8>(0x5A));
        // A cycle ends with the break cleared; the board stays powered.
        QVERIFY(!board->inBreak() && board->rts() && board->dtr());

        board->setInputs(0xFF);
        QTRY_COMPARE(fetched.last().at(0).value<quint8>(), quint8(0xFF));

        QCOMPARE(stateAfterPress(switcher, QStringLiteral("COM2")), State::Closed);
        checkState(switcher, states, State::Closed);
        QVERIFY(!board->isInUse() && !board->rts() && !board->dtr());
        // One last cycle over the released line, every input off; then the
        // cycles stop: a closed port costs nothing.
        QCOMPARE(switcher.value(), std::optional<quint8>(0));
        QCOMPARE(fetched.last().at(0).value<quint8>(), quint8(0));
        QVERIFY(switcher.readingThread() == nullptr);

        // Opening again reads the board again, on a new thread.
        QCOMPARE(stateAfterPress(switcher, QStringLiteral("COM2")), State::Open);
        QVERIFY(switcher.readingThread() != nullptr);
        QTRY_COMPARE(switcher.value(), std::optional<quint8>(0xFF));
    }

    // Each cycle is one inputsRead, with the byte the board's eight inputs form.
    void everyCycleIsRead()
    {
        PortSwitch switcher;
        setUpPorts(switcher);
        board->setInputs(0xA5);
        QCOMPARE(stateAfterPress(switcher, QStringLiteral("COM1")), State::Open);
        QSignalSpy fetched(&switcher, &PortSwitch::inputsRead);
        waitForCycles(switcher, 20);
        QVERIFY(fetched.size() >= 20);
        for (const QList<QVariant> &signal : std::as_const(fetched))
            QCOMPARE(signal.at(0).value<quint8>(), quint8(0xA5));

        // A cycle run by hand does the same, on the line as it is.
        fetched.clear();
        switcher.readInputs();
        QCOMPARE(fetched.size(), 1);
        QCOMPARE(fetched.first().at(0).value<quint8>(), quint8(0xA5));
    }

    // A board of its own that follows a script file, cycle by cycle: a byte,
    // a pattern of N changes then the last value, text it cannot use.
    void scriptedBoard()
    {
        QTemporaryDir folder;
        const QString script = folder.filePath(QStringLiteral("entrees"));
        const auto write = [&](const QByteArray &text) {
            QSaveFile f(script);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(text);
            QVERIFY(f.commit());
        };
        PortSwitch switcher;
        // Cycles from a timer, which never fires: no event loop runs here,
        // and the cycles are run by hand below.
        switcher.setCadence(1);
        switcher.portResolver().setDevices({{3, PortResolver::ScriptPrefix + script}});
        QCOMPARE(stateAfterPress(switcher, QStringLiteral("COM3")), State::Open);
        const auto cycles = [&](int n) {
            QList<int> l;
            for (int i = 0; i < n; ++i) {
                switcher.readInputs();
                l << *switcher.value();
            }
            return l;
        };
        // No file yet: the inputs read all off.
        QCOMPARE(cycles(1), QList<int>{0});
        write("165\n");
        QCOMPARE(cycles(2), (QList<int>{165, 165}));
        QVERIFY(switcher.readingValid());
        write("alterne 2 6 3");
        QCOMPARE(cycles(6), (QList<int>{2, 6, 2, 6, 6, 6}));
        for (const QByteArray &bad : {QByteArray("256"), QByteArray("abc"),
                                      QByteArray("alterne 1 1 5"), QByteArray("alterne 1 2")}) {
            write(bad);
            QCOMPARE(cycles(1), QList<int>{6});
        }
        // Pulses by the wall clock: before the first, inside one, between
        // two, after the last; then patterns it cannot use leave the inputs.
        const qint64 now = QDateTime::currentMSecsSinceEpoch();
        const qint64 hour = 3'600'000;
        const auto pulses = [&](qint64 start, int n, qint64 high, qint64 low) {
            return QStringLiteral("impulsions %1 %2 %3 %4 3 9")
                .arg(start)
                .arg(n)
                .arg(high)
                .arg(low);
        };
        const QList<std::pair<QString, int>> patterns = {
            {pulses(now + hour, 5, 10, 10), 3},
            {pulses(now - 1000, 2, hour, 10), 9},
            {pulses(now - hour - 1000, 2, hour, hour), 3},
            {pulses(now - 3 * hour, 1, hour, 10), 3},
            {pulses(now - 1000, 2, hour, 10), 9},
            {QStringLiteral("impulsions 0 1 0 5 1 2"), 9},
            {QStringLiteral("impulsions 0 1 5 5 4 4"), 9},
            {QStringLiteral("impulsions -5 1 5 5 1 2"), 9},
            {QStringLiteral("impulsions 0 1 5 5 1"), 9},
        };
        for (const auto &[text, expected] : patterns) {
            write(text.toLatin1());
            QCOMPARE(cycles(2), (QList<int>{expected, expected}));
        }
#ifdef Q_OS_UNIX
        // A named pipe in its place: opening it would wait for a writer and
        // hold the readings; the inputs stay as they were.
        QVERIFY(QFile::remove(script));
        QCOMPARE(::mkfifo(QFile::encodeName(script).constData(), 0600), 0);
        QCOMPARE(cycles(2), (QList<int>{9, 9}));
#endif
        // The shared simulated board is not the scripted one.
        QCOMPARE(board->inputs(), quint8(0));
    }

    // The cadence's thread: cycles on a grid of due times, on that thread,
    // and work handed to it runs there too. A cycle held for three and a half
    // periods makes the next one late; the due times it overran are skipped,
    // not run in a burst, so there are never more cycles than due times.
    void cyclesOnTime()
    {
        constexpr qint64 Period = 10'000'000;
        std::atomic<int> cycles{0};
        std::atomic<bool> elsewhere{false};
        const QThread *thread = nullptr;
        PacedReader reader([&] {
            if (QThread::currentThread() != thread)
                elsewhere = true;
            if (++cycles == 3)
                QThread::msleep(35);
        });
        thread = &reader;
        const qint64 start = PacedReader::nowNs();
        bool onTheThread = false;
        reader.runOnThread([&] {
            onTheThread = QThread::currentThread() == &reader;
            reader.startCycles(Period);
        });
        QVERIFY(onTheThread);
        QTRY_VERIFY_WITH_TIMEOUT(reader.cyclesRun() >= 10, 20000);
        reader.runOnThread([&] { reader.stopCycles(); });
        const qint64 end = PacedReader::nowNs();
        QVERIFY(!elsewhere);
        QVERIFY(reader.lateCycles() >= 1);
        QVERIFY2(reader.cyclesRun() <= quint64((end - start) / Period + 1),
                 qPrintable(QString::number(reader.cyclesRun())));
        QCOMPARE(reader.cyclesRun(), quint64(cycles.load()));
        QVERIFY(reader.priority() != PacedReader::Priority::Unknown);
    }

    // With a cadence, the owner's thread may stall (a disk syncing the
    // queue, a slow handler): the board is still read at the cadence, and a
    // pulse that began and ended during the stall is told afterwards, in
    // order, each reading with its own start time.
    void readingDuringAStall()
    {
        QTemporaryDir folder;
        const QString script = folder.filePath(QStringLiteral("entrees"));
        PortSwitch switcher;
        switcher.setCadence(100);
        switcher.portResolver().setDevices({{3, PortResolver::ScriptPrefix + script}});
        QList<std::pair<int, qint64>> fetched;
        connect(&switcher, &PortSwitch::inputsRead, this, [&](quint8 v) {
            fetched << std::pair{int(v), switcher.lastCycleStart()};
        });
        QCOMPARE(stateAfterPress(switcher, QStringLiteral("COM3")), State::Open);
        // A pulse of 5 from 150 ms to 300 ms from now, while this thread is
        // held for 600 ms.
        const qint64 start = QDateTime::currentMSecsSinceEpoch() + 150;
        {
            QSaveFile f(script);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(QStringLiteral("impulsions %1 1 150 1000 0 5").arg(start).toLatin1());
            QVERIFY(f.commit());
        }
        QThread::msleep(600);
        QTRY_VERIFY_WITH_TIMEOUT(!fetched.isEmpty() &&
                                     fetched.last().second > PortSwitch::nowMs() - 50 &&
                                     std::any_of(fetched.cbegin(), fetched.cend(),
                                                 [](const auto &l) { return l.first == 5; }),
                                 20000);
        QVERIFY(std::is_sorted(fetched.cbegin(), fetched.cend(),
                               [](const auto &a, const auto &b) { return a.second < b.second; }));
        QCOMPARE(fetched.last().first, 0);
        switcher.release();
    }

    // An opening that fails leaves the flag set: the switch offers to close,
    // and the next press closes without opening anything.
    void cannotOpen_data()
    {
        QTest::addColumn<QString>("text");
        QTest::newRow("absent") << "COM3";
        QTest::newRow("COM0") << "COM0";
        // No device named: the default one, /dev/ttyS8, which nothing answers.
        QTest::newRow("COM9 sans port") << "COM9";
    }
    void cannotOpen()
    {
        QFETCH(QString, text);
        PortSwitch switcher;
        setUpPorts(switcher);
        const SeenStates states(switcher);

        const PressOutcome a = tryPress(switcher, text);
        QCOMPARE(a.error, QString());
        QCOMPARE(a.state, std::optional<State>(State::Failed));
        checkState(switcher, states, State::Failed);
        QVERIFY(!switcher.serialLine().isHeld());
        QVERIFY(!switcher.readingThread());
        QVERIFY(!switcher.value());

        QCOMPARE(tryPress(switcher, text).state, std::optional<State>(State::Closed));
        checkState(switcher, states, State::Closed);
    }

    // Only the fourth character names the port; one that is no number raises
    // the conversion's error, and the switch is as after a failed opening.
    void badSelector_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("message");
        QTest::newRow("COM") << "COM"
                             << "'' n'est pas une valeur entière correcte";
        QTest::newRow("COMX") << "COMX"
                              << "'X' n'est pas une valeur entière correcte";
        QTest::newRow("vide") << ""
                              << "'' n'est pas une valeur entière correcte";
        QTest::newRow("un caractere") << "C"
                                      << "'' n'est pas une valeur entière correcte";
        QTest::newRow("non ascii") << "COMé"
                                   << "'é' n'est pas une valeur entière correcte";
        QTest::newRow("300 caracteres") << QStringLiteral("COM") + QString(297, u'a')
                                        << "'a' n'est pas une valeur entière correcte";
    }
    void badSelector()
    {
        QFETCH(QString, text);
        PortSwitch switcher;
        setUpPorts(switcher);
        const SeenStates states(switcher);

        const PressOutcome a = tryPress(switcher, text);
        QVERIFY(!a.state);
        QTEST(a.error, "message");
        checkState(switcher, states, State::Failed);
        QVERIFY(!board->isInUse());

        const PressOutcome b = tryPress(switcher, text);
        QCOMPARE(b.error, QString());
        QCOMPARE(b.state, std::optional<State>(State::Closed));
        checkState(switcher, states, State::Closed);
    }

    void onlyTheFourthCharacterCounts()
    {
        PortSwitch switcher;
        // COM1 is the board; COM10, if it were read whole, names nothing.
        switcher.portResolver().setDevices({{1, PortResolver::Simulation}});
        board->setInputs(3);
        QCOMPARE(stateAfterPress(switcher, QStringLiteral("COM10")), State::Open);
        QVERIFY(board->isInUse());
        QTRY_COMPARE(switcher.value(), std::optional<quint8>(3));
    }

    // A device that goes away while the port is open: the simulated board
    // unplugged, or a pseudo-terminal whose other end is closed. The inputs
    // read off, the switch stays open and still closes, and opening again
    // fails until the device is back.
    void unplugging_data()
    {
        UnpluggableDevice::lines();
    }
    void unplugging()
    {
        QFETCH(bool, pty);
        UnpluggableDevice device(pty);
        QVERIFY(device.valid());
        PortSwitch switcher;
        switcher.portResolver().setDevices({{4, device.device()}});
        const SeenStates states(switcher);
        board->setInputs(0xFF);
        QCOMPARE(tryPress(switcher, QStringLiteral("COM4")).state,
                 std::optional<State>(State::Open));
        // A pseudo-terminal has no modem lines: its inputs read off from the start.
        QTRY_COMPARE(switcher.value(), std::optional<quint8>(pty ? 0 : 0xFF));

        device.unplug();
        waitForCycles(switcher, 3);
        QCOMPARE(switcher.value(), std::optional<quint8>(0));
        checkState(switcher, states, State::Open);

        QCOMPARE(tryPress(switcher, QStringLiteral("COM4")).state,
                 std::optional<State>(State::Closed));
        QCOMPARE(tryPress(switcher, QStringLiteral("COM4")).state,
                 std::optional<State>(State::Failed));
        checkState(switcher, states, State::Failed);
        QCOMPARE(tryPress(switcher, QStringLiteral("COM4")).state,
                 std::optional<State>(State::Closed));

        if (!pty) {
            // Plugged back, the board opens and is read again.
            board->setPlugged(true);
            QCOMPARE(tryPress(switcher, QStringLiteral("COM4")).state,
                     std::optional<State>(State::Open));
            QTRY_COMPARE(switcher.value(), std::optional<quint8>(0xFF));
        }
    }

    // What closing the program does: the outputs fall and the line goes, the
    // flag stays as it was; destroying an open switch does the same.
    void releaseThenDestroy()
    {
        {
            PortSwitch switcher;
            setUpPorts(switcher);
            QCOMPARE(stateAfterPress(switcher, QStringLiteral("COM2")), State::Open);
            QVERIFY(board->isInUse());
            switcher.release();
            QVERIFY(!board->isInUse() && !board->rts() && !board->dtr());
            QVERIFY(switcher.openFlag());
        }
        {
            PortSwitch switcher;
            setUpPorts(switcher);
            QCOMPARE(stateAfterPress(switcher, QStringLiteral("COM2")), State::Open);
            waitForCycles(switcher, 2);
        }
        QVERIFY(!board->isInUse() && !board->rts() && !board->dtr());
        // A cycle queued when the switch went is dropped with it.
        QTest::qWait(20);
    }
};

QTEST_GUILESS_MAIN(TstPortSwitch)
#include "tst_port_switch.moc"
