// The window's acquisition and settings side, driven with real clicks: what
// the switch, the selector, "Forcer" and the live fields show of the port
// switch, the boxes a failed opening raises, the settings shown at creation
// and saved at close.

#include "Appareil.h"
#include "BoitesModales.h"
#include "Fenetre.h"
#include "TestMain.h"

#include <acquisition/SimulatedBoard.h>

#include <QDir>
#include <QSaveFile>
#include <QScopeGuard>
#include <QSet>

#include <array>
#include <optional>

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

    // Waits until the fields go 100 ms without a paint (30 s at most), then
    // forgets what was counted.
    bool attendreCalme()
    {
        for (int essai = 0; essai < 300; ++essai) {
            dessins.clear();
            QTest::qWait(100);
            if (dessins.isEmpty())
                return true;
        }
        return false;
    }
};

std::array<QLineEdit *, 8> entrees(const Controles &c)
{
    return {c.input0Box, c.input1Box, c.input2Box, c.input3Box,
            c.input4Box, c.input5Box, c.input6Box, c.input7Box};
}

void attendreCycles(MainWindow *f, quint64 nombre)
{
    QCOMPARE(f->engine().portState(), Engine::PortState::Open);
    const quint64 depart = f->engine().readingCount();
    QTRY_VERIFY_WITH_TIMEOUT(f->engine().readingCount() >= depart + nombre, 20000);
}

const QColor kRouge(255, 0, 0);
const QColor kArgent(192, 192, 192);

} // namespace

class TstWindowAcquisition final : public QObject
{
    Q_OBJECT

    std::shared_ptr<SimulatedBoard> carte = SimulatedBoard::partagee();
    // A window over a fresh folder for each test.
    std::optional<FenetreDeTest> t;
    BoitesModales *boites = nullptr;

    MainWindow *fenetreAvec(const QByteArray &port)
    {
        t->ecrireParametres("[COM]\nCOM=" + port +
                            "\nCOM1=simulation\nCOM2=simulation\n"
                            "COM3=/dev/tessivo-absent\n");
        return t->creer();
    }

    void verifierEtat(const char *legende, bool selecteur, bool timer, bool forcer)
    {
        QCOMPARE(t->c->portButton->text(), QString::fromUtf8(legende));
        QCOMPARE(t->c->portSelector->isEnabled(), selecteur);
        QCOMPARE(t->fenetre->engine().scheduleRunning(), timer);
        QCOMPARE(t->c->forceButton->isEnabled(), forcer);
    }

    // The eight fields, ON in red or OFF in silver, and the four value boxes.
    void verifierAffichage(quint8 valeur, const char *dec, const char *bin, const char *pourcent,
                           const char *hex)
    {
        QCOMPARE(t->c->decimalBox->text(), QLatin1StringView(dec));
        QCOMPARE(t->c->binaryBox->text(), QLatin1StringView(bin));
        QCOMPARE(t->c->percentBox->text(), QLatin1StringView(pourcent));
        QCOMPARE(t->c->hexBox->text(), QLatin1StringView(hex));
        const auto champs = entrees(*t->c);
        for (int n = 0; n < 8; ++n) {
            const bool actif = (valeur >> n) & 1;
            QCOMPARE(champs[n]->text(), actif ? QStringLiteral("ON") : QStringLiteral("OFF"));
            QCOMPARE(champs[n]->palette().color(QPalette::Base), actif ? kRouge : kArgent);
        }
    }

    void cliquer() { QTest::mouseClick(t->c->portButton, Qt::LeftButton); }

private Q_SLOTS:
    void init()
    {
        carte->brancher(true);
        carte->fixerEntrees(0);
        t.emplace();
        boites = new BoitesModales(this);
    }
    void cleanup()
    {
        t.reset();
        delete boites;
    }

    void ouvrirPuisFermer()
    {
        MainWindow *f = fenetreAvec("COM2");
        verifierEtat("Ouvrir", true, false, false);
        QVERIFY(t->c->input0Box->text().isEmpty());

        carte->fixerEntrees(0x5A);
        cliquer();
        verifierEtat("Fermer", false, true, true);
        QVERIFY(carte->rts() && carte->dtr());

        QTRY_COMPARE(t->c->decimalBox->text(), QStringLiteral("90"));
        verifierAffichage(0x5A, "90", "01011010", "35", "5A");

        carte->fixerEntrees(0xFF);
        QTRY_COMPARE(t->c->decimalBox->text(), QStringLiteral("255"));
        verifierAffichage(0xFF, "255", "11111111", "100", "FF");

        cliquer();
        verifierEtat("Ouvrir", true, false, false);
        QVERIFY(!carte->estOccupee() && !carte->rts() && !carte->dtr());
        // The released line reads all off, once; the cycles then stop.
        verifierAffichage(0, "0", "00000000", "0", "00");
        const quint64 lectures = f->engine().readingCount();
        QTest::qWait(100);
        QCOMPARE(f->engine().readingCount(), lectures);

        // Opening again makes the display live again.
        cliquer();
        QTRY_COMPARE(t->c->decimalBox->text(), QStringLiteral("255"));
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
        fenetreAvec("COM2");
        t->c->portSelector->setEditText(texte);

        cliquer();
        QTRY_COMPARE(boites->vues().size(), 1);
        const BoitesModales::Boite b = boites->vues().first();
        QCOMPARE(b.texte, message);
        QCOMPARE(b.titre, QStringLiteral("Tessivo"));
        QCOMPARE(b.icone, erreur ? QMessageBox::Critical : QMessageBox::NoIcon);
        // Failed: the next press closes, without a message.
        verifierEtat("Fermer", true, false, false);
        QVERIFY(t->c->input0Box->text().isEmpty()); // the display is left as it was

        cliquer();
        verifierEtat("Ouvrir", true, false, false);
        QCOMPARE(boites->vues().size(), 1);
    }

    void seulLeQuatriemeCaractereCompte()
    {
        fenetreAvec("COM10"); // COM1 is the simulated board
        carte->fixerEntrees(3);
        cliquer();
        verifierEtat("Fermer", false, true, true);
        QTRY_COMPARE(t->c->decimalBox->text(), QStringLiteral("3"));
    }

    void unAffichageInchangeNeRedessineRien()
    {
        MainWindow *f = fenetreAvec("COM2");
        cliquer();
        QTRY_COMPARE(t->c->decimalBox->text(), QStringLiteral("0"));
        attendreCycles(f, 5);

        CompteurDessins compteur;
        QList<QLineEdit *> champs;
        for (QLineEdit *e : entrees(*t->c))
            champs << e;
        champs << t->c->decimalBox << t->c->binaryBox << t->c->percentBox << t->c->hexBox;
        for (QLineEdit *e : champs)
            e->installEventFilter(&compteur);
        // The first paints of the new texts go by, however slow the machine.
        QVERIFY(compteur.attendreCalme());

        attendreCycles(f, 500);
        QTest::qWait(50);
        QVERIFY2(compteur.dessins.isEmpty(), "an unchanged field was painted");

        // One input changes: its field and the value fields that change, nothing else.
        carte->fixerEntrees(1);
        QTRY_COMPARE(t->c->decimalBox->text(), QStringLiteral("1"));
        attendreCycles(f, 50);
        QTRY_VERIFY(compteur.dessins.value(t->c->input0Box) > 0);
        const QSet<QObject *> permis{t->c->input0Box, t->c->decimalBox, t->c->binaryBox,
                                     t->c->hexBox};
        for (auto it = compteur.dessins.cbegin(); it != compteur.dessins.cend(); ++it)
            QVERIFY2(permis.contains(it.key()), qPrintable(it.key()->objectName()));
    }

    // The window reads at its cadence on the line's thread and repaints at
    // the screen's pace, yet every reading reaches the sinks: 500 pulses on
    // D3, each one reading long (far shorter than a frame), are all counted;
    // after "Fermer" every reading the thread made was published, and one
    // more, the released line's. A value that holds is shown.
    void chaqueLectureAtteintLesPuits()
    {
        const QByteArray etatAvant = qgetenv("XDG_STATE_HOME");
        const auto remettre = qScopeGuard([&] { qputenv("XDG_STATE_HOME", etatAvant); });
        qputenv("XDG_STATE_HOME", t->dossier.filePath(QStringLiteral("etat")).toUtf8());
        const QString script = t->dossier.filePath(QStringLiteral("entrees"));
        const auto ecrire = [&](const QByteArray &texte) {
            QSaveFile f(script);
            return f.open(QIODevice::WriteOnly) && f.write(texte) == texte.size() && f.commit();
        };
        QVERIFY(ecrire("0"));
        t->ecrireParametres("[COM]\nCOM=COM3\nCOM3=script:" + script.toUtf8() +
                            "\n[COMPTEURS]\nD3=impulsions\n");
        MainWindow *f = t->creer();
        QVERIFY(f->engine().counterError().isEmpty());
        cliquer();
        QTRY_COMPARE(t->c->decimalBox->text(), QStringLiteral("0"));

        QVERIFY(ecrire("alterne 0 8 1000"));
        // The count is 500 from the 999th change on, the input still ON: the
        // file written before the 1000th is read would end the train there,
        // and the rise to "8" would not be a rise. Off again, it has ended.
        QTRY_VERIFY_WITH_TIMEOUT(f->engine().counterValues() == QList<qint64>{500} &&
                                     f->engine().value() == std::optional<quint8>(0),
                                 20000);
        QVERIFY(ecrire("8"));
        QTRY_COMPARE(t->c->decimalBox->text(), QStringLiteral("8"));
        verifierAffichage(8, "8", "00001000", "3", "08");

        cliquer();
        verifierAffichage(0, "0", "00000000", "0", "00");
        QCOMPARE(f->engine().counterValues(), QList<qint64>{501});
        QVERIFY(f->engine().cyclesRun() > 1000);
        QCOMPARE(f->engine().readingCount(), f->engine().cyclesRun() + 1);
        QVERIFY(boites->vues().isEmpty());
    }

    // A device that goes away while the port is open: the fields read "OFF",
    // the switch still closes, and opening again fails with the usual message
    // until the device is back.
    void debranchement_data() { Appareil::lignes(); }
    void debranchement()
    {
        QFETCH(bool, pty);
        Appareil appareil(pty);
        QVERIFY(appareil.valide());
        t->ecrireParametres("[COM]\nCOM=COM4\nCOM4=" + appareil.peripherique().toUtf8() + "\n");
        MainWindow *f = t->creer();
        carte->fixerEntrees(0xFF);
        cliquer();
        verifierEtat("Fermer", false, true, true);
        QTRY_COMPARE(t->c->decimalBox->text(), pty ? QStringLiteral("0") : QStringLiteral("255"));

        appareil.debrancher();
        attendreCycles(f, 3);
        QTRY_COMPARE(t->c->decimalBox->text(), QStringLiteral("0"));
        verifierAffichage(0, "0", "00000000", "0", "00");
        verifierEtat("Fermer", false, true, true);
        QVERIFY(boites->vues().isEmpty());

        cliquer();
        verifierEtat("Ouvrir", true, false, false);
        cliquer();
        QTRY_COMPARE(boites->textes(), QStringList{QStringLiteral("Impossible d'ouvrir COM4")});
        verifierEtat("Fermer", true, false, false);
        cliquer();
        verifierEtat("Ouvrir", true, false, false);

        if (!pty) {
            // Plugged back, the board opens and the display is live again.
            carte->brancher(true);
            cliquer();
            verifierEtat("Fermer", false, true, true);
            QTRY_COMPARE(t->c->decimalBox->text(), QStringLiteral("255"));
        }
        QCOMPARE(boites->vues().size(), 1);
    }

    void fermerLaFenetreRelacheLaLigne()
    {
        MainWindow *f = fenetreAvec("COM2");
        cliquer();
        QVERIFY(carte->estOccupee());
        QVERIFY(f->close());
        QVERIFY(!f->engine().scheduleRunning());
        QVERIFY(!carte->estOccupee() && !carte->rts() && !carte->dtr());
        // Destroying the window stops the acquisition before the fields go.
        t->fermer();
        QTest::qWait(20);
    }

    // What a file's settings show in the controls at creation, and what the
    // rest of start-up does with them. The file's rules themselves are
    // tst_settings' table; these rows are the ones the controls treat apart.
    void chargement_data()
    {
        QTest::addColumn<QByteArray>("fichier");
        QTest::addColumn<QString>("com");
        QTest::addColumn<QString>("login");
        QTest::addColumn<QString>("pass");
        QTest::addColumn<bool>("envoi");
        QTest::addColumn<QString>("periode");
        QTest::addColumn<QString>("adresse");
        QTest::addColumn<QString>("erreur");

        const QString defaut = Settings::AdresseParDefaut;
        QTest::newRow("pas de fichier") << QByteArray() << "COM2"
                                        << "pavure"
                                        << "pavure" << true << "60" << defaut << "";
        QTest::newRow("complet") << QByteArray("[COM]\nCOM=COM5\n[HTTP]\nLOGIN=jean\nPASS=secret\n"
                                               "ENVOI=1\nPERIODE=120\nADRESSE=http://h/p.php\n")
                                 << "COM5"
                                 << "jean"
                                 << "secret" << true << "120"
                                 << "http://h/p.php"
                                 << "";
        QTest::newRow("valeurs vides") << QByteArray("[COM]\nCOM=\n[HTTP]\nLOGIN=\nPASS=\nENVOI=\n"
                                                     "ADRESSE=\n")
                                       << ""
                                       << ""
                                       << "" << false << "60"
                                       << ""
                                       << "";
        QTest::newRow("ENVOI 0") << QByteArray("[HTTP]\nENVOI=0\n") << "COM2"
                                 << "pavure"
                                 << "pavure" << false << "60" << defaut << "";
        QTest::newRow("PERIODE 0") << QByteArray("[HTTP]\nPERIODE=0\n") << "COM2"
                                   << "pavure"
                                   << "pavure" << true << "1" << defaut << "";
        QTest::newRow("PERIODE 100000001") << QByteArray("[HTTP]\nPERIODE=100000001\n") << "COM2"
                                           << "pavure"
                                           << "pavure" << true << "100000000" << defaut << "";
        // The keys before PERIODE are shown, the address box stays empty.
        const auto periodeFausse = [&](const char *nom, const QByteArray &valeur) {
            QTest::newRow(nom)
                << QByteArray("[COM]\nCOM=COM4\n[HTTP]\nLOGIN=jean\nENVOI=0\nPERIODE=" + valeur +
                              "\nADRESSE=http://h/p.php\n")
                << "COM4"
                << "jean"
                << "pavure" << false << "60"
                << ""
                << u"'" + QString::fromUtf8(valeur) + u"' n'est pas une valeur entière correcte.";
        };
        periodeFausse("PERIODE abc", "abc");
        periodeFausse("PERIODE vide", "");
        QTest::newRow("Windows-1252")
            << QByteArray("[HTTP]\nLOGIN=Andr\xe9\nPASS=\x80uro\n") << "COM2"
            << "André"
            << "€uro" << true << "60" << defaut << "";
        QTest::newRow("3000 caracteres")
            << QByteArray("[HTTP]\nADRESSE=" + QByteArray(3000, 'a') + "\n") << "COM2"
            << "pavure"
            << "pavure" << true << "60" << QString(2047, u'a') << "";
        // Typing stops at 20 characters; a longer loaded login is kept whole.
        QTest::newRow("login de 25")
            << QByteArray("[HTTP]\nLOGIN=" + QByteArray(25, 'l') + "\n") << "COM2"
            << QString(25, u'l') << "pavure" << true << "60" << defaut << "";
    }
    void chargement()
    {
        QFETCH(QByteArray, fichier);
        if (!fichier.isNull())
            t->ecrireParametres(fichier);
        t->creer(false);
        const Controles &c = *t->c;

        QTEST(c.portSelector->currentText(), "com");
        QTEST(c.loginBox->text(), "login");
        QTEST(c.passwordBox->text(), "pass");
        QTEST(c.periodicCheck->isChecked(), "envoi");
        QTEST(c.periodBox->text(), "periode");
        QTEST(c.addressBox->toPlainText(), "adresse");
        QFETCH(QString, erreur);
        QCOMPARE(boites->textes(), erreur.isEmpty() ? QStringList() : QStringList{erreur});
        if (!erreur.isEmpty())
            QCOMPARE(boites->vues().first().icone, QMessageBox::Critical);

        if (erreur.isEmpty()) {
            QCOMPARE(c.gauge->maximum(), c.periodBox->value());
            QCOMPARE(c.remoteAddressBox->text(), c.addressBox->toPlainText().isEmpty()
                                                     ? QString()
                                                     : QStringLiteral("inconnue"));
            QTRY_VERIFY(!c.localAddressBox->text().isEmpty());
        } else {
            // The rest of start-up is skipped: the bar keeps its own maximum.
            QCOMPARE(c.gauge->maximum(), 100);
            QCOMPARE(c.remoteAddressBox->text(), QString());
            QTest::qWait(100);
            QCOMPARE(c.localAddressBox->text(), QString());
        }
    }

    // The port devices reach the port switch, even from a file whose load
    // stops at a bad PERIODE; the save keeps their lines as they are.
    void peripheriquesDesPorts()
    {
        t->ecrireParametres("[COM]\nCOM2=/dev/ttyUSB0\ncom5=Simulation\nCOM9=\n");
        t->creer(false);
        const Engine &moteur = t->fenetre->engine();
        QCOMPARE(moteur.device(2), QStringLiteral("/dev/ttyUSB0"));
        QCOMPARE(moteur.device(5), QStringLiteral("Simulation"));
        QCOMPARE(moteur.device(9), QStringLiteral("/dev/ttyS8"));
        QVERIFY(t->fenetre->close());
        QVERIFY(t->lireParametres().contains("COM2=/dev/ttyUSB0\ncom5=Simulation\nCOM9=\n"));
        t->fermer();

        t->ecrireParametres("[COM]\nCOM=COM6\nCOM6=simulation\n[HTTP]\nPERIODE=abc\n");
        t->creer();
        QCOMPARE(boites->textes().size(), 1);
        carte->fixerEntrees(7);
        cliquer();
        verifierEtat("Fermer", false, true, true);
        QTRY_COMPARE(t->c->decimalBox->text(), QStringLiteral("7"));
        QCOMPARE(boites->textes().size(), 1);
    }

    // A first save, from the controls as they are: a period that is no
    // number is saved as 1.
    void premierEnregistrement()
    {
        MainWindow *f = t->creer(false);
        t->c->periodBox->setText(QStringLiteral("abc"));
        QVERIFY(f->close());
        QCOMPARE(
            t->lireParametres(),
            "[COM]\nCOM=COM2\n[HTTP]\nLOGIN=pavure\nPASS=pavure\nENVOI=1\nPERIODE=1\nADRESSE=" +
                Settings::AdresseParDefaut.toUtf8() + "\n");
    }

    // What the user changed in the controls is saved at close, and nothing else moves.
    void enregistrementGardeLeReste()
    {
        t->ecrireParametres("; mes reglages\r\n[Autre]\r\nX=1\r\n\r\n[http]\r\nlogin=jean\r\n"
                            "Inconnue = garde\r\n\r\n[COM]\r\nCOM=COM3\r\n");
        MainWindow *f = t->creer(false);
        t->c->passwordBox->setText(QStringLiteral("nouveau"));
        t->c->periodicCheck->setChecked(false);
        t->c->addressBox->setPlainText(QStringLiteral("http://serveur/\nrapport.php"));
        QVERIFY(f->close());
        QCOMPARE(t->lireParametres(),
                 QByteArray("; mes reglages\r\n[Autre]\r\nX=1\r\n\r\n[http]\r\nLOGIN=jean\r\n"
                            "Inconnue = garde\r\nPASS=nouveau\r\nENVOI=0\r\nPERIODE=60\r\n"
                            "ADRESSE=http://serveur/rapport.php\r\n\r\n[COM]\r\nCOM=COM3\r\n"));
    }

    void periodeFausseGardeLAdresse()
    {
        t->ecrireParametres("[HTTP]\nPERIODE=abc\nADRESSE=http://garde/moi.php\n");
        MainWindow *f = t->creer(false);
        QCOMPARE(t->c->addressBox->toPlainText(), QString());
        QVERIFY(f->close());
        QVERIFY(t->lireParametres().contains("ADRESSE=http://garde/moi.php\n"));
        QVERIFY(t->lireParametres().contains("PERIODE=60\n"));

        // Once the user types an address, that one is saved.
        t->fermer();
        t->ecrireParametres("[HTTP]\nPERIODE=abc\nADRESSE=http://garde/moi.php\n");
        f = t->creer(false);
        t->c->addressBox->setPlainText(QStringLiteral("http://nouvelle/a.php"));
        QVERIFY(f->close());
        QVERIFY(t->lireParametres().contains("ADRESSE=http://nouvelle/a.php\n"));
    }

    void enregistrementImpossible()
    {
        const QString chemin = t->chemin();
        // A folder where the file should be: no write can replace it.
        QVERIFY(QDir().mkpath(chemin));
        MainWindow *f = t->creer();
        const QString attendu =
            u"Impossible d'écrire dans " + QDir::toNativeSeparators(chemin) + u'.';
        QVERIFY(!f->close());
        QCOMPARE(boites->textes(), QStringList{attendu});
        QCOMPARE(boites->vues().first().icone, QMessageBox::Critical);
        QVERIFY(f->isVisible());
        // Every further close tries again.
        QVERIFY(!f->close());
        QCOMPARE(boites->textes().size(), 2);
        QVERIFY(QDir().rmdir(chemin));
        QVERIFY(f->close());
        QVERIFY(QFile::exists(chemin));
    }
};

TESSIVO_TEST_MAIN(TstWindowAcquisition)
#include "tst_window_acquisition.moc"
