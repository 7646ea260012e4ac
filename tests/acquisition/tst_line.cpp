// The twelve line operations over both backends: the simulated board, wired
// as the real board is, and QSerialPort on a real pseudo-terminal.

#include "Pty.h"

#include <acquisition/AcquisitionCycle.h>
#include <acquisition/PortResolver.h>
#include <acquisition/SerialLine.h>
#include <acquisition/SerialPortLine.h>
#include <acquisition/SimulatedBoard.h>

#include <QTest>

#include <QDir>
#include <QProcess>
#include <QTemporaryDir>

#include <termios.h>

namespace {

int openDescriptors()
{
    return static_cast<int>(
        QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::Files | QDir::System).size());
}

bool anyOperationWorks(SerialLine &l)
{
    // OR of every result: true when any operation claims to have worked.
    return l.setBreak() | l.clearBreak() | l.setDtr() | l.clearDtr() | l.setRts() | l.clearRts() |
           l.readCts() | l.readDsr() | l.readDcd() | l.readRi();
}

} // namespace

class TstLine final : public QObject
{
    Q_OBJECT

    std::shared_ptr<SimulatedBoard> board = SimulatedBoard::shared();
    PortResolver resolver;
    SerialLine line{resolver};

private Q_SLOTS:
    void init()
    {
        resolver.setDevices({{2, PortResolver::Simulation}});
        board->setPlugged(true);
        board->setInputs(0);
    }
    void cleanup() { line.close(); }

    void closedLineDoesNothing()
    {
        line.close();
        QVERIFY(!anyOperationWorks(line));
        line.close(); // a second release does nothing
        QVERIFY(!anyOperationWorks(line));
    }

    void boardOpening()
    {
        QVERIFY(line.open(2, 9600, 0));
        QVERIFY(board->isInUse());
        // Opened with its outputs low: the board stays unpowered until raised.
        QVERIFY(!board->rts() && !board->dtr() && !board->inBreak());
        board->setInputs(0xFF);
        QVERIFY(!line.readDcd());
        QVERIFY(line.setRts());
        QVERIFY(!line.readDcd()); // RTS alone does not power the board
        QVERIFY(line.setDtr());
        QVERIFY(line.readDcd());
        QVERIFY(line.clearDtr());
        QVERIFY(!line.readDcd());

        line.close();
        QVERIFY(!board->isInUse());
        QVERIFY(!anyOperationWorks(line));
    }

    void portWithoutDevice()
    {
        QVERIFY(!line.open(0, 9600, 0));
        QVERIFY(!line.readCts());
        resolver.setDevices({{3, QStringLiteral("/dev/tessivo-absent")}});
        QVERIFY(!line.open(3, 9600, 0));
        QVERIFY(!anyOperationWorks(line));
    }

    void portResolution()
    {
        resolver.setDevices(
            {{2, QStringLiteral("/dev/ttyUSB0")}, {5, QStringLiteral("SIMULATION")}});
        QCOMPARE(resolver.device(2), QStringLiteral("/dev/ttyUSB0"));
        QCOMPARE(resolver.device(1), QStringLiteral("/dev/ttyS0"));
        QCOMPARE(resolver.device(8), QStringLiteral("/dev/ttyS7"));
        QCOMPARE(resolver.device(0), QString());
        QVERIFY(dynamic_cast<SimulatedLine *>(resolver.createLine(5).get()));
        QVERIFY(dynamic_cast<SerialPortLine *>(resolver.createLine(1).get()));
    }

    // Each status line in each half of the cycle, to its input.
    void cycle_data()
    {
        QTest::addColumn<int>("inputs");
        for (int n = 0; n < 8; ++n)
            QTest::addRow("D%d seule", n) << (1 << n);
        QTest::newRow("aucune") << 0;
        QTest::newRow("toutes") << 255;
        QTest::newRow("0x5A") << 0x5A;
    }
    void cycle()
    {
        QFETCH(int, inputs);
        QVERIFY(line.open(2, 9600, 0));
        line.setBreak();
        line.setRts();
        line.setDtr();
        board->setInputs(static_cast<quint8>(inputs));

        QList<int> order;
        int seen = 0;
        const quint8 value = runAcquisitionCycle(line, [&](int input, bool active) {
            order << input;
            if (active)
                seen |= 1 << input;
        });
        // The reads come in the board's order: DCD DSR CTS RI with the break
        // set (D1 D3 D4 D6), then cleared (D0 D2 D5 D7).
        QCOMPARE(order, (QList<int>{1, 3, 4, 6, 0, 2, 5, 7}));
        QCOMPARE(seen, inputs);
        QCOMPARE(int(value), inputs);
        QVERIFY(!board->inBreak()); // the cycle ends with the break cleared
    }

    void boardUnplugged()
    {
        QVERIFY(line.open(2, 9600, 0));
        line.setRts();
        line.setDtr();
        board->setInputs(0xFF);
        QCOMPARE(int(runAcquisitionCycle(line, [](int, bool) {})), 255);
        board->setPlugged(false);
        QCOMPARE(int(runAcquisitionCycle(line, [](int, bool) {})), 0);
        QVERIFY(!line.setDtr());
    }

    // Whether a cycle really read a board. A pseudo-terminal takes the break
    // but refuses every modem-status read (ENOTTY): its inputs read off,
    // as a board that is there with every input off would, and only the
    // cycle's answer tells them apart.
    void cycleRead_data()
    {
        QTest::addColumn<QString>("device");
        QTest::addColumn<bool>("pluggedIn");
        QTest::addColumn<bool>("wasRead");
        QTest::newRow("simulated board") << PortResolver::Simulation << true << true;
        QTest::newRow("simulated board unplugged") << PortResolver::Simulation << false << false;
        QTest::newRow("pseudo-terminal") << QStringLiteral("pty") << true << false;
        QTest::newRow("pseudo-terminal hung up") << QStringLiteral("pty") << false << false;
    }
    void cycleRead()
    {
        QFETCH(QString, device);
        QFETCH(bool, pluggedIn);
        QFETCH(bool, wasRead);
        Pty pty;
        QVERIFY(pty.valid());
        resolver.setDevices({{4, device == u"pty" ? pty.devicePath() : PortResolver::Simulation}});
        QVERIFY(line.open(4, 9600, 0));
        line.setRts();
        line.setDtr();
        if (!pluggedIn) {
            board->setPlugged(false);
            pty.closeMaster();
        }
        for (int attempt = 0; attempt < 2; ++attempt) {
            bool boardRead = !wasRead;
            QCOMPARE(int(runAcquisitionCycle(
                         line, [](int, bool) {}, &boardRead)),
                     0);
            QCOMPARE(boardRead, wasRead);
        }
        // Released, nothing is read.
        line.close();
        bool boardRead = true;
        runAcquisitionCycle(
            line, [](int, bool) {}, &boardRead);
        QVERIFY(!boardRead);
    }

    // The soak bench's board: a new byte at every cycle, all 256 in turn, and
    // each cycle reads one byte whole (both halves from the same value).
    void boardChangingEveryCycle()
    {
        QVERIFY(line.open(2, 9600, 0));
        line.setRts();
        line.setDtr();
        board->changeEveryCycle();
        QSet<int> seen;
        for (int i = 0; i < 256; ++i) {
            const quint8 boardRead = runAcquisitionCycle(line, [](int, bool) {});
            QCOMPARE(boardRead, board->inputs());
            seen.insert(boardRead);
        }
        QCOMPARE(seen.size(), 256);
    }

    void serialLineOnPty()
    {
        Pty pty;
        QVERIFY(pty.valid());
        resolver.setDevices({{4, pty.devicePath()}});
        QVERIFY(line.open(4, 9600, 0));

        termios t{};
        QCOMPARE(tcgetattr(pty.masterFd(), &t), 0);
        QCOMPARE(cfgetospeed(&t), speed_t(B9600));
        QCOMPARE(t.c_cflag & CSIZE, tcflag_t(CS8));
        QCOMPARE(t.c_cflag & PARENB, tcflag_t(0));
        QCOMPARE(t.c_cflag & CRTSCTS, tcflag_t(0));
        QCOMPARE(t.c_iflag & (IXON | IXOFF), tcflag_t(0));

        // A second opener of the same device fails.
        SerialPortLine other(pty.devicePath());
        QVERIFY(!other.open(9600, 0));
        // A pseudo-terminal has no modem lines: every read is off.
        QVERIFY(!line.readCts() && !line.readDsr() && !line.readDcd() && !line.readRi());
        line.close();
        QVERIFY(!anyOperationWorks(line));

        // Released, the device opens again.
        QVERIFY(line.open(4, 9600, 0));
    }

    void serialLineOnPtyTwoProcesses()
    {
        Pty pty;
        QVERIFY(pty.valid());
        resolver.setDevices({{4, pty.devicePath()}});
        QVERIFY(line.open(4, 9600, 0));
        // Another process asks for the same device through QSerialPort's own
        // lock: this very test binary, run in its helper mode.
        QProcess other;
        other.start(QCoreApplication::applicationFilePath(),
                    {QStringLiteral("ouvrirSeulement"), pty.devicePath()});
        QVERIFY(other.waitForFinished(20000));
        QCOMPARE(other.exitCode(), 1);
        line.close();
        other.start(QCoreApplication::applicationFilePath(),
                    {QStringLiteral("ouvrirSeulement"), pty.devicePath()});
        QVERIFY(other.waitForFinished(20000));
        QCOMPARE(other.exitCode(), 0);
    }

    void deviceThatIsNotATty()
    {
        QTemporaryDir folder;
        const QString file = folder.filePath(QStringLiteral("pas-un-tty"));
        QFile f(file);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.close();
        resolver.setDevices({{6, file}, {7, QStringLiteral("/dev/null")}});
        QVERIFY(!line.open(6, 9600, 0));
        QVERIFY(!line.open(7, 9600, 0));
        QVERIFY(!anyOperationWorks(line));
    }

    void thousandOpeningsWithoutLeak()
    {
        Pty pty;
        resolver.setDevices({{4, pty.devicePath()}});
        QVERIFY(line.open(4, 9600, 0));
        line.close();
        const int before = openDescriptors();
        for (int i = 0; i < 1000; ++i) {
            QVERIFY(line.open(4, 9600, 0));
            runAcquisitionCycle(line, [](int, bool) {});
            line.close();
        }
        QCOMPARE(openDescriptors(), before);
    }
};

int main(int argc, char *argv[])
{
    // Helper mode for the two-process test: try to open the device, exit 0 on success.
    if (argc == 3 && qstrcmp(argv[1], "ouvrirSeulement") == 0) {
        QCoreApplication app(argc, argv);
        SerialPortLine line(QString::fromLocal8Bit(argv[2]));
        return line.open(9600, 0) ? 0 : 1;
    }
    QCoreApplication app(argc, argv);
    TstLine test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_line.moc"
