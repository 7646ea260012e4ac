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

int descripteursOuverts()
{
    return static_cast<int>(
        QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::Files | QDir::System).size());
}

bool toutesLesOperations(SerialLine &l)
{
    // OR of every result: true when any operation claims to have worked.
    return l.setBreak() | l.clearBreak() | l.setDtr() | l.clearDtr() | l.setRts() | l.clearRts() |
           l.readCts() | l.readDsr() | l.readDcd() | l.readRi();
}

} // namespace

class TstLine final : public QObject
{
    Q_OBJECT

    std::shared_ptr<SimulatedBoard> carte = SimulatedBoard::partagee();
    PortResolver resolveur;
    SerialLine ligne{resolveur};

private Q_SLOTS:
    void init()
    {
        resolveur.definirPeripheriques({{2, PortResolver::Simulation}});
        carte->brancher(true);
        carte->fixerEntrees(0);
    }
    void cleanup() { ligne.close(); }

    void ligneFermeeNeFaitRien()
    {
        ligne.close();
        QVERIFY(!toutesLesOperations(ligne));
        ligne.close(); // a second release does nothing
        QVERIFY(!toutesLesOperations(ligne));
    }

    void ouvertureDeLaCarte()
    {
        QVERIFY(ligne.open(2, 9600, 0));
        QVERIFY(carte->estOccupee());
        // Opened with its outputs low: the board stays unpowered until raised.
        QVERIFY(!carte->rts() && !carte->dtr() && !carte->enBreak());
        carte->fixerEntrees(0xFF);
        QVERIFY(!ligne.readDcd());
        QVERIFY(ligne.setRts());
        QVERIFY(!ligne.readDcd()); // RTS alone does not power the board
        QVERIFY(ligne.setDtr());
        QVERIFY(ligne.readDcd());
        QVERIFY(ligne.clearDtr());
        QVERIFY(!ligne.readDcd());

        ligne.close();
        QVERIFY(!carte->estOccupee());
        QVERIFY(!toutesLesOperations(ligne));
    }

    void portSansPeripherique()
    {
        QVERIFY(!ligne.open(0, 9600, 0));
        QVERIFY(!ligne.readCts());
        resolveur.definirPeripheriques({{3, QStringLiteral("/dev/tessivo-absent")}});
        QVERIFY(!ligne.open(3, 9600, 0));
        QVERIFY(!toutesLesOperations(ligne));
    }

    void resolutionDesPorts()
    {
        resolveur.definirPeripheriques(
            {{2, QStringLiteral("/dev/ttyUSB0")}, {5, QStringLiteral("SIMULATION")}});
        QCOMPARE(resolveur.peripherique(2), QStringLiteral("/dev/ttyUSB0"));
        QCOMPARE(resolveur.peripherique(1), QStringLiteral("/dev/ttyS0"));
        QCOMPARE(resolveur.peripherique(8), QStringLiteral("/dev/ttyS7"));
        QCOMPARE(resolveur.peripherique(0), QString());
        QVERIFY(dynamic_cast<SimulatedLine *>(resolveur.creerLigne(5).get()));
        QVERIFY(dynamic_cast<SerialPortLine *>(resolveur.creerLigne(1).get()));
    }

    // Each status line in each half of the cycle, to its input.
    void cycle_data()
    {
        QTest::addColumn<int>("entrees");
        for (int n = 0; n < 8; ++n)
            QTest::addRow("D%d seule", n) << (1 << n);
        QTest::newRow("aucune") << 0;
        QTest::newRow("toutes") << 255;
        QTest::newRow("0x5A") << 0x5A;
    }
    void cycle()
    {
        QFETCH(int, entrees);
        QVERIFY(ligne.open(2, 9600, 0));
        ligne.setBreak();
        ligne.setRts();
        ligne.setDtr();
        carte->fixerEntrees(static_cast<quint8>(entrees));

        QList<int> ordre;
        int vues = 0;
        const quint8 valeur = cycleAcquisition(ligne, [&](int entree, bool actif) {
            ordre << entree;
            if (actif)
                vues |= 1 << entree;
        });
        // The reads come in the board's order: DCD DSR CTS RI with the break
        // set (D1 D3 D4 D6), then cleared (D0 D2 D5 D7).
        QCOMPARE(ordre, (QList<int>{1, 3, 4, 6, 0, 2, 5, 7}));
        QCOMPARE(vues, entrees);
        QCOMPARE(int(valeur), entrees);
        QVERIFY(!carte->enBreak()); // the cycle ends with the break cleared
    }

    void carteDebranchee()
    {
        QVERIFY(ligne.open(2, 9600, 0));
        ligne.setRts();
        ligne.setDtr();
        carte->fixerEntrees(0xFF);
        QCOMPARE(int(cycleAcquisition(ligne, [](int, bool) {})), 255);
        carte->brancher(false);
        QCOMPARE(int(cycleAcquisition(ligne, [](int, bool) {})), 0);
        QVERIFY(!ligne.setDtr());
    }

    // Whether a cycle really read a board. A pseudo-terminal takes the break
    // but refuses every modem-status read (ENOTTY): its inputs read off,
    // as a board that is there with every input off would, and only the
    // cycle's answer tells them apart.
    void cycleLu_data()
    {
        QTest::addColumn<QString>("peripherique");
        QTest::addColumn<bool>("branchee");
        QTest::addColumn<bool>("lu");
        QTest::newRow("simulated board") << PortResolver::Simulation << true << true;
        QTest::newRow("simulated board unplugged") << PortResolver::Simulation << false << false;
        QTest::newRow("pseudo-terminal") << QStringLiteral("pty") << true << false;
        QTest::newRow("pseudo-terminal hung up") << QStringLiteral("pty") << false << false;
    }
    void cycleLu()
    {
        QFETCH(QString, peripherique);
        QFETCH(bool, branchee);
        QFETCH(bool, lu);
        Pty pty;
        QVERIFY(pty.valide());
        resolveur.definirPeripheriques(
            {{4, peripherique == u"pty" ? pty.esclave() : PortResolver::Simulation}});
        QVERIFY(ligne.open(4, 9600, 0));
        ligne.setRts();
        ligne.setDtr();
        if (!branchee) {
            carte->brancher(false);
            pty.fermerMaitre();
        }
        for (int essai = 0; essai < 2; ++essai) {
            bool lue = !lu;
            QCOMPARE(int(cycleAcquisition(
                         ligne, [](int, bool) {}, &lue)),
                     0);
            QCOMPARE(lue, lu);
        }
        // Released, nothing is read.
        ligne.close();
        bool lue = true;
        cycleAcquisition(
            ligne, [](int, bool) {}, &lue);
        QVERIFY(!lue);
    }

    // The soak bench's board: a new byte at every cycle, all 256 in turn, and
    // each cycle reads one byte whole (both halves from the same value).
    void carteQuiChangeAChaqueCycle()
    {
        QVERIFY(ligne.open(2, 9600, 0));
        ligne.setRts();
        ligne.setDtr();
        carte->changerAChaqueCycle();
        QSet<int> vues;
        for (int i = 0; i < 256; ++i) {
            const quint8 lue = cycleAcquisition(ligne, [](int, bool) {});
            QCOMPARE(lue, carte->entrees());
            vues.insert(lue);
        }
        QCOMPARE(vues.size(), 256);
    }

    void ligneSeriePty()
    {
        Pty pty;
        QVERIFY(pty.valide());
        resolveur.definirPeripheriques({{4, pty.esclave()}});
        QVERIFY(ligne.open(4, 9600, 0));

        termios t{};
        QCOMPARE(tcgetattr(pty.maitre(), &t), 0);
        QCOMPARE(cfgetospeed(&t), speed_t(B9600));
        QCOMPARE(t.c_cflag & CSIZE, tcflag_t(CS8));
        QCOMPARE(t.c_cflag & PARENB, tcflag_t(0));
        QCOMPARE(t.c_cflag & CRTSCTS, tcflag_t(0));
        QCOMPARE(t.c_iflag & (IXON | IXOFF), tcflag_t(0));

        // A second opener of the same device fails.
        SerialPortLine autre(pty.esclave());
        QVERIFY(!autre.ouvrir(9600, 0));
        // A pseudo-terminal has no modem lines: every read is off.
        QVERIFY(!ligne.readCts() && !ligne.readDsr() && !ligne.readDcd() && !ligne.readRi());
        ligne.close();
        QVERIFY(!toutesLesOperations(ligne));

        // Released, the device opens again.
        QVERIFY(ligne.open(4, 9600, 0));
    }

    void ligneSeriePtyDeuxProcessus()
    {
        Pty pty;
        QVERIFY(pty.valide());
        resolveur.definirPeripheriques({{4, pty.esclave()}});
        QVERIFY(ligne.open(4, 9600, 0));
        // Another process asks for the same device through QSerialPort's own
        // lock: this very test binary, run in its helper mode.
        QProcess autre;
        autre.start(QCoreApplication::applicationFilePath(),
                    {QStringLiteral("ouvrirSeulement"), pty.esclave()});
        QVERIFY(autre.waitForFinished(20000));
        QCOMPARE(autre.exitCode(), 1);
        ligne.close();
        autre.start(QCoreApplication::applicationFilePath(),
                    {QStringLiteral("ouvrirSeulement"), pty.esclave()});
        QVERIFY(autre.waitForFinished(20000));
        QCOMPARE(autre.exitCode(), 0);
    }

    void peripheriqueQuiNEstPasUnTty()
    {
        QTemporaryDir dossier;
        const QString fichier = dossier.filePath(QStringLiteral("pas-un-tty"));
        QFile f(fichier);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.close();
        resolveur.definirPeripheriques({{6, fichier}, {7, QStringLiteral("/dev/null")}});
        QVERIFY(!ligne.open(6, 9600, 0));
        QVERIFY(!ligne.open(7, 9600, 0));
        QVERIFY(!toutesLesOperations(ligne));
    }

    void milleOuverturesSansFuite()
    {
        Pty pty;
        resolveur.definirPeripheriques({{4, pty.esclave()}});
        QVERIFY(ligne.open(4, 9600, 0));
        ligne.close();
        const int avant = descripteursOuverts();
        for (int i = 0; i < 1000; ++i) {
            QVERIFY(ligne.open(4, 9600, 0));
            cycleAcquisition(ligne, [](int, bool) {});
            ligne.close();
        }
        QCOMPARE(descripteursOuverts(), avant);
    }
};

int main(int argc, char *argv[])
{
    // Helper mode for the two-process test: try to open the device, exit 0 on success.
    if (argc == 3 && qstrcmp(argv[1], "ouvrirSeulement") == 0) {
        QCoreApplication app(argc, argv);
        SerialPortLine ligne(QString::fromLocal8Bit(argv[2]));
        return ligne.ouvrir(9600, 0) ? 0 : 1;
    }
    QCoreApplication app(argc, argv);
    TstLine test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_line.moc"
