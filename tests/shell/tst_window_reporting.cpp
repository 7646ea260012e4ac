// The send schedule through the real window: counting, "Forcer", the period
// field, refused and failed reports, and the real one-second timer.

#include "BoitesModales.h"
#include "Fenetre.h"
#include "ServeurFixe.h"
#include "TestMain.h"

#include "acquisition/SimulatedBoard.h"
#include "shell/Messages.h"
#include "shell/TGauge.h"
#include "shell/TSpinEdit.h"

#include <QCheckBox>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTimer>

class TstCalendrier final : public QObject
{
    Q_OBJECT

    BoitesModales *boites = nullptr;
    FenetreDeTest t;
    ServeurFixe *serveur = nullptr;

    // A window with its port open on the simulated board. The one-second
    // timer is slowed so that only the test's own ticks count.
    TForm1 *ouverte(int periode, const QByteArray &login = "jean")
    {
        t.ecrireParametres("[COM]\nCOM=COM2\nCOM2=simulation\n[HTTP]\nLOGIN=" + login +
                           "\nPERIODE=" + QByteArray::number(periode) +
                           "\nADRESSE=http://127.0.0.1:" + QByteArray::number(serveur->port()) +
                           "/r\n");
        TForm1 *f = t.creer();
        f->TimerLecture->setInterval(3'600'000);
        QTest::mouseClick(f->Button1, Qt::LeftButton);
        return f;
    }

    void tic(TForm1 *f)
    {
        executerGestionnaire([f] { f->TimerLectureTimer(); });
    }

    void finDuRapport(TForm1 *f)
    {
        QTRY_VERIFY(!f->rapportEnCours());
        QTest::qWait(10);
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
        t.fenetre.reset();
        delete boites;
        delete serveur;
    }

    void comptageEtRapport()
    {
        TForm1 *f = ouverte(3);
        QCOMPARE(f->Gauge->MaxValue(), 3);
        tic(f);
        tic(f);
        QCOMPARE(f->Gauge->Progress(), 2);
        QVERIFY(serveur->requetes().isEmpty());
        tic(f);
        // During the report the bar is full and the timer stopped.
        QCOMPARE(f->Gauge->Progress(), 3);
        QVERIFY(!f->TimerLecture->isActive());
        finDuRapport(f);
        QCOMPARE(serveur->requetes().size(), 1);
        QCOMPARE(f->Gauge->Progress(), 0);
        QVERIFY(f->TimerLecture->isActive());
        QVERIFY(boites->vues().isEmpty());
    }

    void periodeUnEnvoieAChaqueTic()
    {
        TForm1 *f = ouverte(1);
        for (int i = 1; i <= 3; ++i) {
            tic(f);
            finDuRapport(f);
            QCOMPARE(serveur->requetes().size(), i);
        }
    }

    void interrupteurCoupe()
    {
        TForm1 *f = ouverte(2);
        tic(f);
        f->CheckBoxEnvoi->setChecked(false);
        for (int i = 0; i < 5; ++i)
            tic(f);
        QCOMPARE(f->Gauge->Progress(), 1);
        QVERIFY(serveur->requetes().isEmpty());
        // "Forcer" sends all the same, and empties the bar first.
        QTest::mouseClick(f->ButtonForcer, Qt::LeftButton);
        QCOMPARE(f->Gauge->Progress(), 0);
        finDuRapport(f);
        QCOMPARE(serveur->requetes().size(), 1);
        QVERIFY(f->TimerLecture->isActive());
    }

    void echecParUnTicPuisForcer()
    {
        TForm1 *f = ouverte(2);
        const quint16 port = serveur->port();
        delete serveur; // nobody listens any more: the connection is refused
        serveur = nullptr;
        tic(f);
        tic(f);
        QTRY_COMPARE(boites->textes(), QStringList{QStringLiteral("Connexion échoué.")});
        finDuRapport(f);
        QCOMPARE(f->Gauge->Progress(), 2); // the bar stays full
        QVERIFY(!f->TimerLecture->isActive());

        serveur = new ServeurFixe(this);
        f->EditHTTP->setPlainText(QStringLiteral("http://127.0.0.1:%1/r").arg(serveur->port()));
        QVERIFY(port != 0);
        QTest::mouseClick(f->ButtonForcer, Qt::LeftButton);
        QCOMPARE(f->Gauge->Progress(), 0);
        finDuRapport(f);
        QCOMPARE(serveur->requetes().size(), 1);
        QVERIFY(f->TimerLecture->isActive());
    }

    void echecPuisReouverture()
    {
        TForm1 *f = ouverte(2);
        f->EditHTTP->setPlainText(QStringLiteral("http://127.0.0.1:8o8o/r"));
        tic(f);
        tic(f);
        QCOMPARE(boites->vues().size(), 1);
        QCOMPARE(f->Gauge->Progress(), 2);
        QVERIFY(!f->TimerLecture->isActive());
        // Closing and opening the port restarts the timer; the full bar sends at the first tick.
        f->EditHTTP->setPlainText(QStringLiteral("http://127.0.0.1:%1/r").arg(serveur->port()));
        QTest::mouseClick(f->Button1, Qt::LeftButton);
        QTest::mouseClick(f->Button1, Qt::LeftButton);
        QVERIFY(f->TimerLecture->isActive());
        tic(f);
        finDuRapport(f);
        QCOMPARE(serveur->requetes().size(), 1);
        QCOMPARE(f->Gauge->Progress(), 0);
    }

    void refusSansEmpilerDeMessages()
    {
        TForm1 *f = ouverte(2, "");
        f->TimerLecture->setInterval(20);
        boites->garderOuvertes(300); // a dozen ticks fall while it is open
        QTRY_COMPARE_WITH_TIMEOUT(boites->vues().size(), 1, 5000);
        QTRY_COMPARE(f->Gauge->Progress(), 0);
        QCOMPARE(boites->vues().size(), 1);
        QCOMPARE(boites->textes().first(),
                 QStringLiteral("Vous devez indiquer un login et un mot de passe!"));
        QVERIFY(f->TimerLecture->isActive());
        QVERIFY(serveur->requetes().isEmpty());
        f->TimerLecture->stop();
    }

    void periodeModifiee()
    {
        TForm1 *f = ouverte(60);
        f->Gauge->setProgress(50);
        f->SpinEdit->selectAll();
        f->SpinEdit->insert(QStringLiteral("30")); // pasted in one step
        QCOMPARE(f->Gauge->MaxValue(), 30);
        QCOMPARE(f->Gauge->Progress(), 30);
        tic(f);
        finDuRapport(f);
        QCOMPARE(serveur->requetes().size(), 1);
        QCOMPARE(f->Gauge->Progress(), 0);

        f->SpinEdit->setText(QStringLiteral("60"));
        f->Gauge->setProgress(10);
        f->SpinEdit->setText(QStringLiteral("120"));
        QCOMPARE(f->Gauge->Progress(), 10);
        QCOMPARE(f->Gauge->PercentDone(), 8);

        // Stepping down with the Down key ends the same way as pasting.
        f->SpinEdit->setText(QStringLiteral("31"));
        f->Gauge->setProgress(31);
        f->SpinEdit->setFocus();
        QTest::keyClick(f->SpinEdit, Qt::Key_Down);
        QCOMPARE(f->SpinEdit->text(), QStringLiteral("30"));
        QCOMPARE(f->Gauge->Progress(), 30);

        // Cleared: the period is 1 at once; typing 120 goes 1, 12, 120.
        f->SpinEdit->clear();
        QCOMPARE(f->Gauge->MaxValue(), 1);
        QCOMPARE(f->Gauge->Progress(), 1);
        QTest::keyClicks(f->SpinEdit, QStringLiteral("120"));
        QCOMPARE(f->Gauge->MaxValue(), 120);

        for (const char *texte : {"0", "-5"}) {
            f->SpinEdit->setText(QString::fromLatin1(texte));
            QCOMPARE(f->SpinEdit->text(), QStringLiteral("1"));
            QCOMPARE(f->Gauge->MaxValue(), 1);
        }

        // Letters are refused when typed; pasted, they count as 1 and stay.
        f->SpinEdit->setText(QStringLiteral("60"));
        QTest::keyClicks(f->SpinEdit, QStringLiteral("a x"));
        QCOMPARE(f->SpinEdit->text(), QStringLiteral("60"));
        f->SpinEdit->setText(QStringLiteral("abc"));
        QCOMPARE(f->Gauge->MaxValue(), 1);

        // Above the maximum: kept while typed, brought down when the focus leaves.
        f->SpinEdit->setText(QStringLiteral("100000005"));
        QCOMPARE(f->Gauge->MaxValue(), 100000005);
        f->EditLogin->setFocus();
        QCOMPARE(f->SpinEdit->text(), QStringLiteral("100000000"));
        QCOMPARE(f->Gauge->MaxValue(), 100000000);
    }

    void comptePreserveParLePort()
    {
        TForm1 *f = ouverte(60);
        f->Gauge->setProgress(40);
        QTest::mouseClick(f->Button1, Qt::LeftButton);
        QVERIFY(!f->TimerLecture->isActive());
        QTest::mouseClick(f->Button1, Qt::LeftButton);
        QVERIFY(f->TimerLecture->isActive());
        QCOMPARE(f->Gauge->Progress(), 40);
        for (int i = 0; i < 19; ++i)
            tic(f);
        QVERIFY(serveur->requetes().isEmpty());
        tic(f);
        finDuRapport(f);
        QCOMPARE(serveur->requetes().size(), 1);
    }

    void portFermePendantUnRapport()
    {
        TForm1 *f = ouverte(1);
        tic(f);
        QVERIFY(f->rapportEnCours());
        QTest::mouseClick(f->Button1, Qt::LeftButton); // closes the port
        finDuRapport(f);
        QCOMPARE(serveur->requetes().size(), 1);
        QVERIFY(!f->TimerLecture->isActive()); // the report's end does not restart it
    }

    void vraiTimerDUneSeconde()
    {
        t.ecrireParametres(
            "[COM]\nCOM=COM2\nCOM2=simulation\n[HTTP]\nPERIODE=1\nADRESSE=http://127.0.0.1:" +
            QByteArray::number(serveur->port()) + "/r\n");
        TForm1 *f = t.creer();
        QTest::mouseClick(f->Button1, Qt::LeftButton);
        QVERIFY(f->TimerLecture->isActive());
        QCOMPARE(f->TimerLecture->interval(), 1000);
        QTRY_COMPARE_WITH_TIMEOUT(serveur->requetes().size(), 2, 5000);
    }
};

TESSIVO_TEST_MAIN(TstCalendrier)
#include "tst_calendrier.moc"
