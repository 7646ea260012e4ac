// The settings file: what a file gives the window, what a save keeps, and a
// save that cannot write.

#include "BoitesModales.h"
#include "Fenetre.h"
#include "TestMain.h"

#include "acquisition/PortResolver.h"
#include "shell/IniFile.h"
#include "shell/Parametres.h"
#include "shell/TGauge.h"
#include "shell/TSpinEdit.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QLineEdit>
#include <QPlainTextEdit>

class TstParametres final : public QObject
{
    Q_OBJECT

    BoitesModales *boites = nullptr;

private Q_SLOTS:
    void init() { boites = new BoitesModales(this); }
    void cleanup() { delete boites; }

    // One table: a file's bytes to what the six controls show, and the error box.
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

        const QString defaut = Parametres::AdresseParDefaut;
        const QByteArray base = "[COM]\nCOM=COM5\n[HTTP]\nLOGIN=jean\nPASS=secret\nENVOI=1\n"
                                "PERIODE=120\nADRESSE=http://h/p.php\n";
        QTest::newRow("pas de fichier") << QByteArray() << "COM2"
                                        << "pavure"
                                        << "pavure" << true << "60" << defaut << "";
        QTest::newRow("complet") << base << "COM5"
                                 << "jean"
                                 << "secret" << true << "120"
                                 << "http://h/p.php"
                                 << "";
        QTest::newRow("cles absentes") << QByteArray("[HTTP]\nLOGIN=jean\n") << "COM2"
                                       << "jean"
                                       << "pavure" << true << "60" << defaut << "";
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
        QTest::newRow("ENVOI 01") << QByteArray("[HTTP]\nENVOI=01\n") << "COM2"
                                  << "pavure"
                                  << "pavure" << false << "60" << defaut << "";
        QTest::newRow("ENVOI oui") << QByteArray("[HTTP]\nENVOI=oui\n") << "COM2"
                                   << "pavure"
                                   << "pavure" << false << "60" << defaut << "";
        const auto periode = [&](const char *nom, const QByteArray &valeur, const char *montre) {
            QTest::newRow(nom) << QByteArray("[HTTP]\nPERIODE=" + valeur + "\n") << "COM2"
                               << "pavure"
                               << "pavure" << true << montre << defaut << "";
        };
        periode("PERIODE 0", "0", "1");
        periode("PERIODE -5", "-5", "1");
        periode("PERIODE 120", "120", "120");
        periode("PERIODE 100000001", "100000001", "100000000");
        periode("PERIODE $3C", "$3C", "60");
        periode("PERIODE 0x3c", "0x3c", "60");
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
        periodeFausse("PERIODE 60s", "60s");
        periodeFausse("PERIODE vide", "");
        periodeFausse("PERIODE 2147483648", "2147483648");

        QTest::newRow("casse et blancs")
            << QByteArray("[com]\n  com  =  COM3  \n[Http]\nLogin = \"jean \"\npass='x y'\n")
            << "COM3"
            << "jean "
            << "x y" << true << "60" << defaut << "";
        QTest::newRow("CRLF et commentaires")
            << QByteArray("; reglages\r\n[HTTP]\r\n;LOGIN=non\r\nLOGIN=oui\r\nLOGIN=second\r\n")
            << "COM2"
            << "oui"
            << "pavure" << true << "60" << defaut << "";
        QTest::newRow("Windows-1252")
            << QByteArray("[HTTP]\nLOGIN=Andr\xe9\nPASS=\x80uro\n") << "COM2"
            << "André"
            << "€uro" << true << "60" << defaut << "";
        QTest::newRow("UTF-8") << QByteArray("[HTTP]\nLOGIN=Andr\xc3\xa9\n") << "COM2"
                               << "André"
                               << "pavure" << true << "60" << defaut << "";
        QTest::newRow("3000 caracteres")
            << QByteArray("[HTTP]\nADRESSE=" + QByteArray(3000, 'a') + "\n") << "COM2"
            << "pavure"
            << "pavure" << true << "60" << QString(2047, u'a') << "";
        QTest::newRow("login de 25")
            << QByteArray("[HTTP]\nLOGIN=" + QByteArray(25, 'l') + "\n") << "COM2"
            << QString(25, u'l') << "pavure" << true << "60" << defaut << "";
    }
    void chargement()
    {
        QFETCH(QByteArray, fichier);
        FenetreDeTest t;
        if (!fichier.isNull())
            t.ecrireParametres(fichier);
        TForm1 *f = t.creer(false);

        QTEST(f->ComboCom->currentText(), "com");
        QTEST(f->EditLogin->text(), "login");
        QTEST(f->EditPass->text(), "pass");
        QTEST(f->CheckBoxEnvoi->isChecked(), "envoi");
        QTEST(f->SpinEdit->text(), "periode");
        QTEST(f->EditHTTP->toPlainText(), "adresse");
        QFETCH(QString, erreur);
        QCOMPARE(boites->textes(), erreur.isEmpty() ? QStringList() : QStringList{erreur});

        if (erreur.isEmpty()) {
            QCOMPARE(f->Gauge->MaxValue(), f->SpinEdit->Value());
            QCOMPARE(f->EditRemoteIP->text(),
                     f->EditHTTP->toPlainText().isEmpty() ? QString() : QStringLiteral("inconnue"));
            QTRY_VERIFY(!f->EditLocalIP->text().isEmpty());
        } else {
            // The rest of start-up is skipped: the bar keeps its own maximum.
            QCOMPARE(f->Gauge->MaxValue(), 100);
            QCOMPARE(f->EditRemoteIP->text(), QString());
            QTest::qWait(100);
            QCOMPARE(f->EditLocalIP->text(), QString());
        }
    }

    void peripheriquesDesPorts()
    {
        FenetreDeTest t;
        t.ecrireParametres("[COM]\nCOM2=/dev/ttyUSB0\ncom5=Simulation\nCOM9=\n");
        t.creer(false);
        QCOMPARE(PortResolver::peripherique(2), QStringLiteral("/dev/ttyUSB0"));
        QCOMPARE(PortResolver::peripherique(5), QStringLiteral("Simulation"));
        QCOMPARE(PortResolver::peripherique(9), QStringLiteral("/dev/ttyS8"));
        // Never written back: the save keeps them as they are.
        QVERIFY(t.fenetre->close());
        QVERIFY(t.lireParametres().contains("COM2=/dev/ttyUSB0\ncom5=Simulation\nCOM9=\n"));
    }

    void premierEnregistrement()
    {
        FenetreDeTest t;
        TForm1 *f = t.creer(false);
        f->SpinEdit->setText(QStringLiteral("abc")); // not a number: saved as 1
        QVERIFY(f->close());
        QCOMPARE(
            t.lireParametres(),
            "[COM]\nCOM=COM2\n[HTTP]\nLOGIN=pavure\nPASS=pavure\nENVOI=1\nPERIODE=1\nADRESSE=" +
                Parametres::AdresseParDefaut.toUtf8() + "\n");
        // Readable by its owner only: it holds a password in clear.
        const auto autres = QFile::ReadGroup | QFile::WriteGroup | QFile::ExeGroup |
                            QFile::ReadOther | QFile::WriteOther | QFile::ExeOther;
        QCOMPARE(QFile::permissions(t.chemin()) & autres, QFileDevice::Permissions());
    }

    void enregistrementGardeLeReste()
    {
        FenetreDeTest t;
        t.ecrireParametres("; mes reglages\r\n[Autre]\r\nX=1\r\n\r\n[http]\r\nlogin=jean\r\n"
                           "Inconnue = garde\r\n\r\n[COM]\r\nCOM=COM3\r\n");
        TForm1 *f = t.creer(false);
        f->EditPass->setText(QStringLiteral("nouveau"));
        f->CheckBoxEnvoi->setChecked(false);
        f->EditHTTP->setPlainText(QStringLiteral("http://serveur/\nrapport.php"));
        QVERIFY(f->close());
        QCOMPARE(t.lireParametres(),
                 QByteArray("; mes reglages\r\n[Autre]\r\nX=1\r\n\r\n[http]\r\nLOGIN=jean\r\n"
                            "Inconnue = garde\r\nPASS=nouveau\r\nENVOI=0\r\nPERIODE=60\r\n"
                            "ADRESSE=http://serveur/rapport.php\r\n\r\n[COM]\r\nCOM=COM3\r\n"));
    }

    // Values that reading would trim or unquote come back whole.
    void valeursIntactesAuRetour()
    {
        for (const QString &valeur :
             {QStringLiteral(" jean "), QStringLiteral("\"x\""), QStringLiteral("'y'"),
              QStringLiteral("a\"b"), QStringLiteral("")}) {
            IniFile ini;
            ini.ecrire(QStringLiteral("HTTP"), QStringLiteral("LOGIN"), valeur);
            QCOMPARE(IniFile::depuisOctets(ini.enOctets()).valeur(u"HTTP", u"LOGIN"), valeur);
        }
        IniFile ini;
        ini.ecrire(QStringLiteral("HTTP"), QStringLiteral("LOGIN"), QStringLiteral("jean"));
        QCOMPARE(ini.enOctets(), QByteArray("[HTTP]\nLOGIN=jean\n"));
    }

    void periodeFausseGardeLAdresse()
    {
        FenetreDeTest t;
        t.ecrireParametres("[HTTP]\nPERIODE=abc\nADRESSE=http://garde/moi.php\n");
        TForm1 *f = t.creer(false);
        QCOMPARE(f->EditHTTP->toPlainText(), QString());
        QVERIFY(f->close());
        QVERIFY(t.lireParametres().contains("ADRESSE=http://garde/moi.php\n"));
        QVERIFY(t.lireParametres().contains("PERIODE=60\n"));

        // Once the user types an address, that one is saved.
        t.fenetre.reset();
        t.ecrireParametres("[HTTP]\nPERIODE=abc\nADRESSE=http://garde/moi.php\n");
        f = t.creer(false);
        f->EditHTTP->setPlainText(QStringLiteral("http://nouvelle/a.php"));
        QVERIFY(f->close());
        QVERIFY(t.lireParametres().contains("ADRESSE=http://nouvelle/a.php\n"));
    }

    void enregistrementImpossible()
    {
        FenetreDeTest t;
        const QString chemin = t.chemin();
        // A folder where the file should be: no write can replace it.
        QVERIFY(QDir().mkpath(chemin));
        TForm1 *f = t.creer();
        const QString attendu =
            u"Impossible d'écrire dans " + QDir::toNativeSeparators(chemin) + u'.';
        QVERIFY(!f->close());
        QCOMPARE(boites->textes(), QStringList{attendu});
        QVERIFY(f->isVisible());
        // Every further close tries again.
        QVERIFY(!f->close());
        QCOMPARE(boites->textes().size(), 2);
        QVERIFY(QDir().rmdir(chemin));
        QVERIFY(f->close());
        QVERIFY(QFile::exists(chemin));
    }
};

TESSIVO_TEST_MAIN(TstParametres)
#include "tst_parametres.moc"
