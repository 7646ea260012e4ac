// The port switch without a window: what a press opens and closes, the open
// flag and the three states, the outputs the board sees, the cycles and what
// they read, on the simulated board and on a pseudo-terminal.

#include "Appareil.h"

#include <acquisition/PortSwitch.h>
#include <acquisition/ReadingThread.h>
#include <acquisition/SimulatedBoard.h>
#include <common/Erreur.h>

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
enum class Etat
{
    Ferme,
    Ouvert,
    Echec
};

Etat etatDe(const PortSwitch &commutateur)
{
    if (!commutateur.PortOuvert())
        return Etat::Ferme;
    return commutateur.ligneTenue() ? Etat::Ouvert : Etat::Echec;
}

// One press, and the state it reached.
Etat presser(PortSwitch &commutateur, const QString &texte)
{
    commutateur.press(texte);
    return etatDe(commutateur);
}

// The state the switch showed at each etatChange.
class EtatsVus final
{
public:
    explicit EtatsVus(PortSwitch &commutateur)
    {
        QObject::connect(&commutateur, &PortSwitch::etatChange, &m_contexte,
                         [this, &commutateur] { m_vus << etatDe(commutateur); });
    }
    bool isEmpty() const { return m_vus.isEmpty(); }
    Etat last() const { return m_vus.last(); }

private:
    QObject m_contexte;
    QList<Etat> m_vus;
};

void attendreCycles(PortSwitch &commutateur, quint64 nombre)
{
    QVERIFY(commutateur.lectureThread());
    const quint64 depart = commutateur.lectureThread()->cycles();
    QTRY_VERIFY_WITH_TIMEOUT(commutateur.lectureThread()->cycles() >= depart + nombre, 20000);
}

// The press, and the error it raises if any.
struct Appui
{
    std::optional<Etat> etat;
    QString erreur;
};

Appui appuyer(PortSwitch &commutateur, const QString &texte)
{
    Appui a;
    try {
        a.etat = presser(commutateur, texte);
    } catch (const Erreur &e) {
        a.erreur = e.message();
    }
    return a;
}

} // namespace

class TstPortSwitch final : public QObject
{
    Q_OBJECT

    std::shared_ptr<SimulatedBoard> carte = SimulatedBoard::partagee();

    static void brancherPorts(PortSwitch &commutateur)
    {
        commutateur.portResolver().definirPeripheriques(
            {{1, PortResolver::Simulation},
             {2, PortResolver::Simulation},
             {3, QStringLiteral("/dev/tessivo-absent")}});
    }

    // What the last etatChange said is what etat() says, and the flag agrees.
    static void verifierEtat(PortSwitch &commutateur, const EtatsVus &etats, Etat attendu)
    {
        QCOMPARE(etatDe(commutateur), attendu);
        QCOMPARE(commutateur.PortOuvert(), attendu != Etat::Ferme);
        QVERIFY(!etats.isEmpty());
        QCOMPARE(etats.last(), attendu);
    }

private Q_SLOTS:
    void init()
    {
        carte->brancher(true);
        carte->fixerEntrees(0);
    }

    void ouvrirPuisFermer()
    {
        PortSwitch commutateur;
        brancherPorts(commutateur);
        const EtatsVus etats(commutateur);
        QSignalSpy lues(&commutateur, &PortSwitch::entreesLues);
        QCOMPARE(etatDe(commutateur), Etat::Ferme);
        QVERIFY(!commutateur.PortOuvert());
        QVERIFY(!commutateur.valeur());
        QVERIFY(!commutateur.lectureThread());

        carte->fixerEntrees(0x5A);
        QCOMPARE(presser(commutateur, QStringLiteral("COM2")), Etat::Ouvert);
        verifierEtat(commutateur, etats, Etat::Ouvert);
        // Held and powered, the break set, before any cycle has run.
        QVERIFY(carte->estOccupee() && carte->rts() && carte->dtr() && carte->enBreak());
        QVERIFY(lues.isEmpty());

        QTRY_VERIFY(!lues.isEmpty());
        QCOMPARE(lues.first().at(0).value<quint8>(), quint8(0x5A));
        QCOMPARE(commutateur.valeur(), std::optional<quint8>(0x5A));
        // A cycle ends with the break cleared; the board stays powered.
        QVERIFY(!carte->enBreak() && carte->rts() && carte->dtr());

        carte->fixerEntrees(0xFF);
        QTRY_COMPARE(lues.last().at(0).value<quint8>(), quint8(0xFF));

        QCOMPARE(presser(commutateur, QStringLiteral("COM2")), Etat::Ferme);
        verifierEtat(commutateur, etats, Etat::Ferme);
        QVERIFY(!carte->estOccupee() && !carte->rts() && !carte->dtr());
        // One last cycle over the released line, every input off; then the
        // cycles stop: a closed port costs nothing.
        QCOMPARE(commutateur.valeur(), std::optional<quint8>(0));
        QCOMPARE(lues.last().at(0).value<quint8>(), quint8(0));
        QVERIFY(commutateur.lectureThread() == nullptr);

        // Opening again reads the board again, on a new thread.
        QCOMPARE(presser(commutateur, QStringLiteral("COM2")), Etat::Ouvert);
        QVERIFY(commutateur.lectureThread() != nullptr);
        QTRY_COMPARE(commutateur.valeur(), std::optional<quint8>(0xFF));
    }

    // Each cycle is one entreesLues, with the byte the board's eight inputs form.
    void chaqueCycleEstLu()
    {
        PortSwitch commutateur;
        brancherPorts(commutateur);
        carte->fixerEntrees(0xA5);
        QCOMPARE(presser(commutateur, QStringLiteral("COM1")), Etat::Ouvert);
        QSignalSpy lues(&commutateur, &PortSwitch::entreesLues);
        attendreCycles(commutateur, 20);
        QVERIFY(lues.size() >= 20);
        for (const QList<QVariant> &signal : std::as_const(lues))
            QCOMPARE(signal.at(0).value<quint8>(), quint8(0xA5));

        // A cycle run by hand does the same, on the line as it is.
        lues.clear();
        commutateur.LireEntrees();
        QCOMPARE(lues.size(), 1);
        QCOMPARE(lues.first().at(0).value<quint8>(), quint8(0xA5));
    }

    // A board of its own that follows a script file, cycle by cycle: a byte,
    // a pattern of N changes then the last value, text it cannot use.
    void carteScriptee()
    {
        QTemporaryDir dossier;
        const QString script = dossier.filePath(QStringLiteral("entrees"));
        const auto ecrire = [&](const QByteArray &texte) {
            QSaveFile f(script);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(texte);
            QVERIFY(f.commit());
        };
        PortSwitch commutateur;
        // Cycles from a timer, which never fires: no event loop runs here,
        // and the cycles are run by hand below.
        commutateur.definirCadence(1);
        commutateur.portResolver().definirPeripheriques(
            {{3, PortResolver::PrefixeScript + script}});
        QCOMPARE(presser(commutateur, QStringLiteral("COM3")), Etat::Ouvert);
        const auto cycles = [&](int n) {
            QList<int> l;
            for (int i = 0; i < n; ++i) {
                commutateur.LireEntrees();
                l << *commutateur.valeur();
            }
            return l;
        };
        // No file yet: the inputs read all off.
        QCOMPARE(cycles(1), QList<int>{0});
        ecrire("165\n");
        QCOMPARE(cycles(2), (QList<int>{165, 165}));
        QVERIFY(commutateur.lectureValide());
        ecrire("alterne 2 6 3");
        QCOMPARE(cycles(6), (QList<int>{2, 6, 2, 6, 6, 6}));
        for (const QByteArray &faux : {QByteArray("256"), QByteArray("abc"),
                                       QByteArray("alterne 1 1 5"), QByteArray("alterne 1 2")}) {
            ecrire(faux);
            QCOMPARE(cycles(1), QList<int>{6});
        }
        // Pulses by the wall clock: before the first, inside one, between
        // two, after the last; then patterns it cannot use leave the inputs.
        const qint64 maintenant = QDateTime::currentMSecsSinceEpoch();
        const qint64 heure = 3'600'000;
        const auto impulsions = [&](qint64 debut, int n, qint64 haut, qint64 bas) {
            return QStringLiteral("impulsions %1 %2 %3 %4 3 9")
                .arg(debut)
                .arg(n)
                .arg(haut)
                .arg(bas);
        };
        const QList<std::pair<QString, int>> motifs = {
            {impulsions(maintenant + heure, 5, 10, 10), 3},
            {impulsions(maintenant - 1000, 2, heure, 10), 9},
            {impulsions(maintenant - heure - 1000, 2, heure, heure), 3},
            {impulsions(maintenant - 3 * heure, 1, heure, 10), 3},
            {impulsions(maintenant - 1000, 2, heure, 10), 9},
            {QStringLiteral("impulsions 0 1 0 5 1 2"), 9},
            {QStringLiteral("impulsions 0 1 5 5 4 4"), 9},
            {QStringLiteral("impulsions -5 1 5 5 1 2"), 9},
            {QStringLiteral("impulsions 0 1 5 5 1"), 9},
        };
        for (const auto &[texte, attendu] : motifs) {
            ecrire(texte.toLatin1());
            QCOMPARE(cycles(2), (QList<int>{attendu, attendu}));
        }
#ifdef Q_OS_UNIX
        // A named pipe in its place: opening it would wait for a writer and
        // hold the readings; the inputs stay as they were.
        QVERIFY(QFile::remove(script));
        QCOMPARE(::mkfifo(QFile::encodeName(script).constData(), 0600), 0);
        QCOMPARE(cycles(2), (QList<int>{9, 9}));
#endif
        // The shared simulated board is not the scripted one.
        QCOMPARE(carte->entrees(), quint8(0));
    }

    // The cadence's thread: cycles on a grid of due times, on that thread,
    // and work handed to it runs there too. A cycle held for three and a half
    // periods makes the next one late; the due times it overran are skipped,
    // not run in a burst, so there are never more cycles than due times.
    void cyclesALHeure()
    {
        constexpr qint64 Periode = 10'000'000;
        std::atomic<int> cycles{0};
        std::atomic<bool> ailleurs{false};
        const QThread *fil = nullptr;
        PacedReader lecteur([&] {
            if (QThread::currentThread() != fil)
                ailleurs = true;
            if (++cycles == 3)
                QThread::msleep(35);
        });
        fil = &lecteur;
        const qint64 debut = PacedReader::nowNs();
        bool surLeFil = false;
        lecteur.runOnThread([&] {
            surLeFil = QThread::currentThread() == &lecteur;
            lecteur.startCycles(Periode);
        });
        QVERIFY(surLeFil);
        QTRY_VERIFY_WITH_TIMEOUT(lecteur.cyclesRun() >= 10, 20000);
        lecteur.runOnThread([&] { lecteur.stopCycles(); });
        const qint64 fin = PacedReader::nowNs();
        QVERIFY(!ailleurs);
        QVERIFY(lecteur.lateCycles() >= 1);
        QVERIFY2(lecteur.cyclesRun() <= quint64((fin - debut) / Periode + 1),
                 qPrintable(QString::number(lecteur.cyclesRun())));
        QCOMPARE(lecteur.cyclesRun(), quint64(cycles.load()));
        QVERIFY(lecteur.priority() != PacedReader::Priority::Unknown);
    }

    // With a cadence, the owner's thread may stall (a disk syncing the
    // queue, a slow handler): the board is still read at the cadence, and a
    // pulse that began and ended during the stall is told afterwards, in
    // order, each reading with its own start time.
    void lectureDuranteUnBlocage()
    {
        QTemporaryDir dossier;
        const QString script = dossier.filePath(QStringLiteral("entrees"));
        PortSwitch commutateur;
        commutateur.definirCadence(100);
        commutateur.portResolver().definirPeripheriques(
            {{3, PortResolver::PrefixeScript + script}});
        QList<std::pair<int, qint64>> lues;
        connect(&commutateur, &PortSwitch::entreesLues, this, [&](quint8 v) {
            lues << std::pair{int(v), commutateur.debutDernierCycle()};
        });
        QCOMPARE(presser(commutateur, QStringLiteral("COM3")), Etat::Ouvert);
        // A pulse of 5 from 150 ms to 300 ms from now, while this thread is
        // held for 600 ms.
        const qint64 debut = QDateTime::currentMSecsSinceEpoch() + 150;
        {
            QSaveFile f(script);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(QStringLiteral("impulsions %1 1 150 1000 0 5").arg(debut).toLatin1());
            QVERIFY(f.commit());
        }
        QThread::msleep(600);
        QTRY_VERIFY_WITH_TIMEOUT(
            !lues.isEmpty() && lues.last().second > PortSwitch::horloge() - 50 &&
                std::any_of(lues.cbegin(), lues.cend(), [](const auto &l) { return l.first == 5; }),
            20000);
        QVERIFY(std::is_sorted(lues.cbegin(), lues.cend(),
                               [](const auto &a, const auto &b) { return a.second < b.second; }));
        QCOMPARE(lues.last().first, 0);
        commutateur.relacher();
    }

    // An opening that fails leaves the flag set: the switch offers to close,
    // and the next press closes without opening anything.
    void ouvertureImpossible_data()
    {
        QTest::addColumn<QString>("texte");
        QTest::newRow("absent") << "COM3";
        QTest::newRow("COM0") << "COM0";
        // No device named: the default one, /dev/ttyS8, which nothing answers.
        QTest::newRow("COM9 sans port") << "COM9";
    }
    void ouvertureImpossible()
    {
        QFETCH(QString, texte);
        PortSwitch commutateur;
        brancherPorts(commutateur);
        const EtatsVus etats(commutateur);

        const Appui a = appuyer(commutateur, texte);
        QCOMPARE(a.erreur, QString());
        QCOMPARE(a.etat, std::optional<Etat>(Etat::Echec));
        verifierEtat(commutateur, etats, Etat::Echec);
        QVERIFY(!commutateur.unitPortSerieXP().estTenue());
        QVERIFY(!commutateur.lectureThread());
        QVERIFY(!commutateur.valeur());

        QCOMPARE(appuyer(commutateur, texte).etat, std::optional<Etat>(Etat::Ferme));
        verifierEtat(commutateur, etats, Etat::Ferme);
    }

    // Only the fourth character names the port; one that is no number raises
    // the conversion's error, and the switch is as after a failed opening.
    void selecteurFaux_data()
    {
        QTest::addColumn<QString>("texte");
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
    void selecteurFaux()
    {
        QFETCH(QString, texte);
        PortSwitch commutateur;
        brancherPorts(commutateur);
        const EtatsVus etats(commutateur);

        const Appui a = appuyer(commutateur, texte);
        QVERIFY(!a.etat);
        QTEST(a.erreur, "message");
        verifierEtat(commutateur, etats, Etat::Echec);
        QVERIFY(!carte->estOccupee());

        const Appui b = appuyer(commutateur, texte);
        QCOMPARE(b.erreur, QString());
        QCOMPARE(b.etat, std::optional<Etat>(Etat::Ferme));
        verifierEtat(commutateur, etats, Etat::Ferme);
    }

    void seulLeQuatriemeCaractereCompte()
    {
        PortSwitch commutateur;
        // COM1 is the board; COM10, if it were read whole, names nothing.
        commutateur.portResolver().definirPeripheriques({{1, PortResolver::Simulation}});
        carte->fixerEntrees(3);
        QCOMPARE(presser(commutateur, QStringLiteral("COM10")), Etat::Ouvert);
        QVERIFY(carte->estOccupee());
        QTRY_COMPARE(commutateur.valeur(), std::optional<quint8>(3));
    }

    // A device that goes away while the port is open: the simulated board
    // unplugged, or a pseudo-terminal whose other end is closed. The inputs
    // read off, the switch stays open and still closes, and opening again
    // fails until the device is back.
    void debranchement_data()
    {
        Appareil::lignes();
    }
    void debranchement()
    {
        QFETCH(bool, pty);
        Appareil appareil(pty);
        QVERIFY(appareil.valide());
        PortSwitch commutateur;
        commutateur.portResolver().definirPeripheriques({{4, appareil.peripherique()}});
        const EtatsVus etats(commutateur);
        carte->fixerEntrees(0xFF);
        QCOMPARE(appuyer(commutateur, QStringLiteral("COM4")).etat,
                 std::optional<Etat>(Etat::Ouvert));
        // A pseudo-terminal has no modem lines: its inputs read off from the start.
        QTRY_COMPARE(commutateur.valeur(), std::optional<quint8>(pty ? 0 : 0xFF));

        appareil.debrancher();
        attendreCycles(commutateur, 3);
        QCOMPARE(commutateur.valeur(), std::optional<quint8>(0));
        verifierEtat(commutateur, etats, Etat::Ouvert);

        QCOMPARE(appuyer(commutateur, QStringLiteral("COM4")).etat,
                 std::optional<Etat>(Etat::Ferme));
        QCOMPARE(appuyer(commutateur, QStringLiteral("COM4")).etat,
                 std::optional<Etat>(Etat::Echec));
        verifierEtat(commutateur, etats, Etat::Echec);
        QCOMPARE(appuyer(commutateur, QStringLiteral("COM4")).etat,
                 std::optional<Etat>(Etat::Ferme));

        if (!pty) {
            // Plugged back, the board opens and is read again.
            carte->brancher(true);
            QCOMPARE(appuyer(commutateur, QStringLiteral("COM4")).etat,
                     std::optional<Etat>(Etat::Ouvert));
            QTRY_COMPARE(commutateur.valeur(), std::optional<quint8>(0xFF));
        }
    }

    // What closing the program does: the outputs fall and the line goes, the
    // flag stays as it was; destroying an open switch does the same.
    void relacherPuisDetruire()
    {
        {
            PortSwitch commutateur;
            brancherPorts(commutateur);
            QCOMPARE(presser(commutateur, QStringLiteral("COM2")), Etat::Ouvert);
            QVERIFY(carte->estOccupee());
            commutateur.relacher();
            QVERIFY(!carte->estOccupee() && !carte->rts() && !carte->dtr());
            QVERIFY(commutateur.PortOuvert());
        }
        {
            PortSwitch commutateur;
            brancherPorts(commutateur);
            QCOMPARE(presser(commutateur, QStringLiteral("COM2")), Etat::Ouvert);
            attendreCycles(commutateur, 2);
        }
        QVERIFY(!carte->estOccupee() && !carte->rts() && !carte->dtr());
        // A cycle queued when the switch went is dropped with it.
        QTest::qWait(20);
    }
};

QTEST_GUILESS_MAIN(TstPortSwitch)
#include "tst_port_switch.moc"
