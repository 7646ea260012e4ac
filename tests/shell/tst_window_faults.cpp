// Faults that users met in the window: a long reply, line breaks pasted into
// the credentials, the Delete key in the period field, a session manager's
// save request, the local address after a report, and stop signals that
// must end the real program whatever box is open and whatever the save does.

#include "BoitesModales.h"
#include "Fenetre.h"
#include "Programme.h"
#include "ServeurFixe.h"
#include "TestMain.h"

#include <acquisition/SimulatedBoard.h>
#include <reporting/LocalAddress.h>

#include <QClipboard>
#include <QHostInfo>
#include <QProcess>
#include <QSignalSpy>

#include <csignal>

class TstWindowFaults final : public QObject
{
    Q_OBJECT

    BoitesModales *boites = nullptr;
    FenetreDeTest t;
    ServeurFixe *serveur = nullptr;

    MainWindow *ouverte(const QByteArray &login = "jean")
    {
        t.ecrireParametres("[COM]\nCOM=COM2\nCOM2=simulation\n[HTTP]\nLOGIN=" + login +
                           "\nPASS=secret\nPERIODE=60\nADRESSE=http://127.0.0.1:" +
                           QByteArray::number(serveur->port()) + "/r\n");
        MainWindow *f = t.creer();
        QTest::mouseClick(t.c->portButton, Qt::LeftButton);
        return f;
    }

private Q_SLOTS:
    void init()
    {
        SimulatedBoard::partagee()->fixerEntrees(0);
        boites = new BoitesModales(this);
        serveur = new ServeurFixe(this);
    }
    void cleanup()
    {
        t.fermer();
        delete boites;
        delete serveur;
    }

    void longueReponseCoupeeALAffichage_data()
    {
        QTest::addColumn<QByteArray>("corps");
        QTest::newRow("une lettre") << QByteArray(1024 * 1024, 'a');
        QTest::newRow("chiffres hexadécimaux") << QByteArray(512 * 1024, 'f').toHex();
    }
    void longueReponseCoupeeALAffichage()
    {
        QFETCH(QByteArray, corps);
        serveur->repondre("HTTP/1.0 200 OK\r\n\r\n" + corps);
        ouverte();
        QVERIFY(t.forcer());
        const QString montre = t.c->replyBox->toPlainText();
        QVERIFY(montre.startsWith(QString::fromLatin1(corps.left(MainWindow::ShownReplyLength))));
        QVERIFY2(montre.endsWith(QStringLiteral("[… réponse coupée : %1 octets reçus, les %2 "
                                                "premiers caractères sont affichés]")
                                     .arg(corps.size())
                                     .arg(MainWindow::ShownReplyLength)),
                 qPrintable(montre.right(120)));

        // A reply that fits is shown whole, with no note.
        serveur->repondre("HTTP/1.0 200 OK\r\n\r\nOK 1");
        QVERIFY(t.forcer());
        QCOMPARE(t.c->replyBox->toPlainText(), QStringLiteral("OK 1"));
    }

    void sautsDeLigneCollesDansLesIdentifiants()
    {
        MainWindow *f = ouverte();
        for (QLineEdit *champ : {t.c->loginBox, t.c->passwordBox}) {
            champ->clear();
            champ->setFocus();
            QGuiApplication::clipboard()->setText(QStringLiteral("abc\r\nX-Injected: 1"));
            QTest::keyClick(champ, Qt::Key_V, Qt::ControlModifier);
            QCOMPARE(champ->text(), QStringLiteral("abcX-Injected: 1"));
        }
        QCOMPARE(f->engine().settings().login, QStringLiteral("abcX-Injected: 1"));
        QVERIFY(t.forcer());
        const QByteArray requete = serveur->requetes().last();
        QVERIFY(requete.startsWith("POST /r?&LOGIN=abcX-Injected: 1&PASS=abcX-Injected: 1"
                                   "&ACTION=ECRITURE HTTP/1.0\r\nHost: 127.0.0.1\r\n"));
        QCOMPARE(requete.count("X-Injected"), 2);
    }

    void toucheSupprDansLaPeriode()
    {
        t.creer();
        SpinBox *champ = t.c->periodBox;
        champ->setFocus();
        champ->setText(QStringLiteral("120"));
        champ->setCursorPosition(0);
        // As X11 and Wayland deliver it: the key, and the character 0x7F.
        QKeyEvent appui(QEvent::KeyPress, Qt::Key_Delete, Qt::NoModifier, QString(QChar(0x7F)));
        QApplication::sendEvent(champ, &appui);
        QCOMPARE(champ->text(), QStringLiteral("20"));
        QCOMPARE(t.fenetre->engine().maxValue(), 20);
    }

    void demandeDuGestionnaireDeSession()
    {
        serveur->mode(ServeurFixe::Mode::Silence);
        MainWindow *f = ouverte();
        QTest::mouseClick(t.c->forceButton, Qt::LeftButton);
        QVERIFY(f->engine().reportUnderWay());
        t.c->loginBox->setText(QStringLiteral("paul"));

        f->saveForSession();
        QVERIFY(t.lireParametres().contains("LOGIN=paul"));
        // Nothing else: the port, the report, the timer and the display go on.
        QCOMPARE(t.c->portButton->text(), QStringLiteral("Fermer"));
        QVERIFY(f->engine().reportUnderWay());
        QVERIFY(SimulatedBoard::partagee()->rts());
        QTRY_COMPARE(t.c->decimalBox->text(), QStringLiteral("0"));
        SimulatedBoard::partagee()->fixerEntrees(7);
        QTRY_COMPARE(t.c->decimalBox->text(), QStringLiteral("7"));
        QVERIFY(boites->vues().isEmpty());
    }

    void adresseLocaleApresUnRapport()
    {
        // This machine's address by its name, as at start: not the loopback
        // address the report went out from.
        const QHostInfo info = QHostInfo::fromName(QHostInfo::localHostName());
        const QString attendue = choisirAdresseLocale(info.addresses(), adressesDesInterfaces());
        ouverte();
        QTRY_COMPARE(t.c->localAddressBox->text(), attendue);
        t.c->localAddressBox->clear();
        QVERIFY(t.forcer());
        QCOMPARE(t.c->localAddressBox->text(), attendue);
        QCOMPARE(t.c->remoteAddressBox->text(), QStringLiteral("127.0.0.1"));
    }

    void arretParSignalBoiteOuverte()
    {
        // A bad period opens the error box while the window is being made.
        Programme p;
        QVERIFY(p.demarrer("[HTTP]\nLOGIN=marc\nPERIODE=abc\n"));
        QTRY_VERIFY_WITH_TIMEOUT(p.ecouteLesSignaux(), 30000);
        // The box opens right after; the signal must end the program whether
        // it is open yet or not, so this pause only makes the open box the
        // likely case.
        QTest::qWait(1500);
        QVERIFY(p.processus.state() == QProcess::Running);
        ::kill(static_cast<pid_t>(p.processus.processId()), SIGTERM);
        QVERIFY(p.processus.waitForFinished(30000));
        QCOMPARE(p.processus.exitStatus(), QProcess::NormalExit);
        QFile f(p.chemin("Parametrage.ini"));
        QVERIFY(f.open(QIODevice::ReadOnly));
        QVERIFY(f.readAll().contains("LOGIN=marc"));
    }

    void arretParSignalSansPouvoirEnregistrer()
    {
        // The settings "file" is a folder: the save fails. Each stop signal
        // ends the program all the same, saying why on standard error.
        for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
            Programme p;
            QVERIFY(p.demarrer({}));
            QFile::remove(p.chemin("Parametrage.ini"));
            QVERIFY(QDir(p.dossier.path()).mkdir(QStringLiteral("Parametrage.ini")));
            QTRY_VERIFY_WITH_TIMEOUT(p.ecouteLesSignaux(), 30000);
            ::kill(static_cast<pid_t>(p.processus.processId()), signal);
            QVERIFY(p.processus.waitForFinished(30000));
            const QString erreur = QString::fromUtf8(p.processus.readAllStandardError());
            QVERIFY2(erreur.contains(u"Impossible d'écrire dans " +
                                     QDir::toNativeSeparators(p.chemin("Parametrage.ini")) + u'.'),
                     qPrintable(erreur));
        }
    }
};

TESSIVO_TEST_MAIN(TstWindowFaults)
#include "tst_window_faults.moc"
