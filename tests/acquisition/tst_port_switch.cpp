// The port switch and the live display, driven through the real window.

#include "BoitesModales.h"
#include "Fenetre.h"
#include "Pty.h"
#include "TestMain.h"

#include "acquisition/SimulatedBoard.h"
#include "acquisition/TLectureThread.h"

#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>

#include <array>

namespace {

// Counts the paint events of the fields it watches.
class CompteurDessins final : public QObject
{
public:
    QMap<QObject *, int> dessins;

    bool eventFilter(QObject *objet, QEvent *evenement) override
    {
        if (evenement->type() == QEvent::Paint)
            ++dessins[objet];
        return false;
    }
};

std::array<QLineEdit *, 8> entrees(TForm1 *f)
{
    return {f->EditD0, f->EditD1, f->EditD2, f->EditD3, f->EditD4, f->EditD5, f->EditD6, f->EditD7};
}

void attendreCycles(TForm1 *f, quint64 nombre)
{
    const quint64 depart = f->threadLecture()->cycles();
    QTRY_VERIFY_WITH_TIMEOUT(f->threadLecture()->cycles() >= depart + nombre, 20000);
}

} // namespace

class TstCommutateur final : public QObject
{
    Q_OBJECT

    std::shared_ptr<SimulatedBoard> carte = SimulatedBoard::partagee();
    FenetreDeTest t;
    BoitesModales *boites = nullptr;

    TForm1 *fenetreAvec(const QByteArray &port)
    {
        t.ecrireParametres("[COM]\nCOM=" + port +
                           "\nCOM1=simulation\nCOM2=simulation\n"
                           "COM3=/dev/tessivo-absent\n");
        return t.creer();
    }

    void verifierEtat(TForm1 *f, const char *legende, bool selecteur, bool timer, bool forcer)
    {
        QCOMPARE(f->Button1->text(), QString::fromUtf8(legende));
        QCOMPARE(f->ComboCom->isEnabled(), selecteur);
        QCOMPARE(f->TimerLecture->isActive(), timer);
        QCOMPARE(f->ButtonForcer->isEnabled(), forcer);
    }

private Q_SLOTS:
    void init()
    {
        carte->brancher(true);
        carte->fixerEntrees(0);
        boites = new BoitesModales(this);
    }
    void cleanup()
    {
        t.fenetre.reset();
        delete boites;
    }

    void ouvrirPuisFermer()
    {
        TForm1 *f = fenetreAvec("COM2");
        verifierEtat(f, "Ouvrir", true, false, false);
        QVERIFY(f->EditD0->text().isEmpty());

        carte->fixerEntrees(0x5A);
        QTest::mouseClick(f->Button1, Qt::LeftButton);
        verifierEtat(f, "Fermer", false, true, true);
        QVERIFY(carte->rts() && carte->dtr());

        QTRY_COMPARE(f->EditVALDEC->text(), QStringLiteral("90"));
        QCOMPARE(f->EditVALBIN->text(), QStringLiteral("01011010"));
        QCOMPARE(f->EditVALPOURCENT->text(), QStringLiteral("35"));
        QCOMPARE(f->EditVALHEX->text(), QStringLiteral("5A"));
        const auto champs = entrees(f);
        for (int n = 0; n < 8; ++n) {
            const bool actif = (0x5A >> n) & 1;
            QCOMPARE(champs[n]->text(), actif ? QStringLiteral("ON") : QStringLiteral("OFF"));
            QCOMPARE(champs[n]->palette().color(QPalette::Base),
                     actif ? QColor(255, 0, 0) : QColor(192, 192, 192));
        }

        carte->fixerEntrees(0xFF);
        QTRY_COMPARE(f->EditVALDEC->text(), QStringLiteral("255"));

        QTest::mouseClick(f->Button1, Qt::LeftButton);
        verifierEtat(f, "Ouvrir", true, false, false);
        QVERIFY(!carte->estOccupee() && !carte->rts() && !carte->dtr());
        attendreCycles(f, 2);
        QCOMPARE(f->EditVALDEC->text(), QStringLiteral("0"));
        QCOMPARE(f->EditVALBIN->text(), QStringLiteral("00000000"));
        QCOMPARE(f->EditVALPOURCENT->text(), QStringLiteral("0"));
        QCOMPARE(f->EditVALHEX->text(), QStringLiteral("00"));
        for (QLineEdit *champ : champs) {
            QCOMPARE(champ->text(), QStringLiteral("OFF"));
            QCOMPARE(champ->palette().color(QPalette::Base), QColor(192, 192, 192));
        }

        // Opening again makes the display live again, on the same thread.
        TLectureThread *premier = f->threadLecture();
        QTest::mouseClick(f->Button1, Qt::LeftButton);
        QTRY_COMPARE(f->EditVALDEC->text(), QStringLiteral("255"));
        QCOMPARE(f->threadLecture(), premier);
        QVERIFY(boites->vues().isEmpty());
    }

    void selecteur_data()
    {
        QTest::addColumn<QString>("texte");
        QTest::addColumn<QString>("message");
        QTest::addColumn<bool>("erreur"); // standard error box, else plain message
        QTest::newRow("absent") << "COM3"
                                << "Impossible d'ouvrir COM3" << false;
        QTest::newRow("COM0") << "COM0"
                              << "Impossible d'ouvrir COM0" << false;
        QTest::newRow("COM9 sans port") << "COM9"
                                        << "Impossible d'ouvrir COM9" << false;
        QTest::newRow("COM") << "COM"
                             << "'' n'est pas une valeur entière correcte." << true;
        QTest::newRow("COMX") << "COMX"
                              << "'X' n'est pas une valeur entière correcte." << true;
        QTest::newRow("vide") << ""
                              << "'' n'est pas une valeur entière correcte." << true;
        QTest::newRow("un caractere") << "C"
                                      << "'' n'est pas une valeur entière correcte." << true;
        QTest::newRow("non ascii") << "COMé"
                                   << "'é' n'est pas une valeur entière correcte." << true;
        QTest::newRow("300 caracteres") << QStringLiteral("COM") + QString(297, u'a')
                                        << "'a' n'est pas une valeur entière correcte." << true;
    }
    void selecteur()
    {
        QFETCH(QString, texte);
        QFETCH(QString, message);
        QFETCH(bool, erreur);
        TForm1 *f = fenetreAvec("COM2");
        f->ComboCom->setEditText(texte);

        QTest::mouseClick(f->Button1, Qt::LeftButton);
        QTRY_COMPARE(boites->vues().size(), 1);
        const BoitesModales::Boite b = boites->vues().first();
        QCOMPARE(b.texte, message);
        QCOMPARE(b.titre, QStringLiteral("Tessivo"));
        QCOMPARE(b.icone, erreur ? QMessageBox::Critical : QMessageBox::NoIcon);
        // Failed: the next press closes, without a message.
        verifierEtat(f, "Fermer", true, false, false);
        QVERIFY(f->EditD0->text().isEmpty()); // the display is left as it was

        QTest::mouseClick(f->Button1, Qt::LeftButton);
        verifierEtat(f, "Ouvrir", true, false, false);
        QCOMPARE(boites->vues().size(), 1);
    }

    void seulLeQuatriemeCaractereCompte()
    {
        TForm1 *f = fenetreAvec("COM10"); // COM1 is the simulated board
        carte->fixerEntrees(3);
        QTest::mouseClick(f->Button1, Qt::LeftButton);
        verifierEtat(f, "Fermer", false, true, true);
        QTRY_COMPARE(f->EditVALDEC->text(), QStringLiteral("3"));
    }

    void unAffichageInchangeNeRedessineRien()
    {
        TForm1 *f = fenetreAvec("COM2");
        QTest::mouseClick(f->Button1, Qt::LeftButton);
        QTRY_COMPARE(f->EditVALDEC->text(), QStringLiteral("0"));
        attendreCycles(f, 5);
        QTest::qWait(50); // let the first paints of the new texts go by

        CompteurDessins compteur;
        QList<QLineEdit *> champs;
        for (QLineEdit *e : entrees(f))
            champs << e;
        champs << f->EditVALDEC << f->EditVALBIN << f->EditVALPOURCENT << f->EditVALHEX;
        for (QLineEdit *e : champs)
            e->installEventFilter(&compteur);

        attendreCycles(f, 500);
        QTest::qWait(50);
        QVERIFY2(compteur.dessins.isEmpty(), "an unchanged field was painted");

        // One input changes: its field and the value fields that change, nothing else.
        carte->fixerEntrees(1);
        QTRY_COMPARE(f->EditVALDEC->text(), QStringLiteral("1"));
        attendreCycles(f, 50);
        QTest::qWait(50);
        QVERIFY(compteur.dessins.value(f->EditD0) > 0);
        const QSet<QObject *> permis{f->EditD0, f->EditVALDEC, f->EditVALBIN, f->EditVALHEX};
        for (auto it = compteur.dessins.cbegin(); it != compteur.dessins.cend(); ++it)
            QVERIFY2(permis.contains(it.key()), qPrintable(it.key()->objectName()));
    }

    // A device that goes away while the port is open: the simulated board
    // unplugged, or a pseudo-terminal whose other end is closed. The inputs
    // read "OFF", the switch still closes, and opening again fails with the
    // usual message until the device is back.
    void debranchement_data()
    {
        QTest::addColumn<bool>("pty");
        QTest::newRow("carte simulee") << false;
        QTest::newRow("pseudo-terminal") << true;
    }
    void debranchement()
    {
        QFETCH(bool, pty);
        Pty terminal;
        if (pty)
            QVERIFY(terminal.valide());
        t.ecrireParametres("[COM]\nCOM=COM4\nCOM4=" +
                           (pty ? terminal.esclave().toUtf8() : QByteArray("simulation")) + "\n");
        TForm1 *f = t.creer();
        carte->fixerEntrees(0xFF);
        QTest::mouseClick(f->Button1, Qt::LeftButton);
        verifierEtat(f, "Fermer", false, true, true);
        // A pseudo-terminal has no modem lines: its inputs read off from the start.
        QTRY_COMPARE(f->EditVALDEC->text(), pty ? QStringLiteral("0") : QStringLiteral("255"));

        if (pty)
            terminal.fermerMaitre();
        else
            carte->brancher(false);
        attendreCycles(f, 3);
        QCOMPARE(f->EditVALDEC->text(), QStringLiteral("0"));
        for (QLineEdit *champ : entrees(f)) {
            QCOMPARE(champ->text(), QStringLiteral("OFF"));
            QCOMPARE(champ->palette().color(QPalette::Base), QColor(192, 192, 192));
        }
        verifierEtat(f, "Fermer", false, true, true);
        QVERIFY(boites->vues().isEmpty());

        QTest::mouseClick(f->Button1, Qt::LeftButton);
        verifierEtat(f, "Ouvrir", true, false, false);
        QTest::mouseClick(f->Button1, Qt::LeftButton);
        QTRY_COMPARE(boites->textes(), QStringList{QStringLiteral("Impossible d'ouvrir COM4")});
        verifierEtat(f, "Fermer", true, false, false);
        QTest::mouseClick(f->Button1, Qt::LeftButton);
        verifierEtat(f, "Ouvrir", true, false, false);

        if (!pty) {
            // Plugged back, the board opens and the display is live again.
            carte->brancher(true);
            QTest::mouseClick(f->Button1, Qt::LeftButton);
            verifierEtat(f, "Fermer", false, true, true);
            QTRY_COMPARE(f->EditVALDEC->text(), QStringLiteral("255"));
        }
        QCOMPARE(boites->vues().size(), 1);
    }

    void fermerLaFenetreRelacheLaLigne()
    {
        TForm1 *f = fenetreAvec("COM2");
        QTest::mouseClick(f->Button1, Qt::LeftButton);
        QVERIFY(carte->estOccupee());
        QVERIFY(f->close());
        QVERIFY(!f->TimerLecture->isActive());
        QVERIFY(!carte->estOccupee() && !carte->rts() && !carte->dtr());
        // Destroying the window stops the acquisition before the fields go.
        t.fenetre.reset();
        QTest::qWait(20);
    }
};

TESSIVO_TEST_MAIN(TstCommutateur)
#include "tst_commutateur.moc"
