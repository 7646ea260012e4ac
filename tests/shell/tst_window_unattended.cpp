// The window left to run on its own: the real program opens its port at
// start and keeps the settings file it was given; with REPRISE=1 a server
// outage shows no box, stops nothing and loses no report, even across a
// window closed and made again; a state folder that cannot be used says so
// once and leaves the window as it always was; with CHANGEMENT=1 too, each
// change of the inputs is reported through the queue, behind the window's
// boxes.

#include "BoitesModales.h"
#include "Fenetre.h"
#include "Programme.h"
#include "ServeurCommande.h"
#include "ServeurFixe.h"
#include "TestMain.h"

#include <acquisition/SimulatedBoard.h>

#include <QFileInfo>
#include <QRegularExpression>
#include <QSaveFile>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTcpServer>
#include <QUrlQuery>

#include <memory>

namespace {

QByteArray parametres(quint16 port, const QByteArray &plus = {})
{
    return "[COM]\nCOM=COM2\nCOM2=simulation\n[HTTP]\nLOGIN=jean\nPASS=secret\nPERIODE=1\n"
           "ADRESSE=http://127.0.0.1:" +
           QByteArray::number(port) + "/r\n" + plus;
}

QString champ(const QByteArray &corps, const QString &nom)
{
    return QUrlQuery(QString::fromUtf8(corps)).queryItemValue(nom);
}

qint32 numero(const QByteArray &corps)
{
    return champ(corps, QStringLiteral("NUMERO")).toInt();
}

QString date(const QByteArray &corps)
{
    return champ(corps, QStringLiteral("DATE"));
}

// A loopback port where nothing listens: connections to it are refused.
quint16 portFerme()
{
    QTcpServer s;
    s.listen(QHostAddress::LocalHost);
    return s.serverPort();
}

} // namespace

class TstWindowUnattended final : public QObject
{
    Q_OBJECT

    BoitesModales *boites = nullptr;
    FenetreDeTest t;
    std::unique_ptr<QTemporaryDir> etat;

    static QByteArray lire(const QString &chemin)
    {
        QFile f(chemin);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<illisible>");
    }

private Q_SLOTS:
    void initTestCase()
    {
        if (QStandardPaths::findExecutable(QStringLiteral("python3")).isEmpty())
            QSKIP("python3 is not installed");
    }

    void init()
    {
        SimulatedBoard::partagee()->fixerEntrees(0);
        boites = new BoitesModales(this);
        // The queue's folder is read when the window is made: each test its own.
        etat = std::make_unique<QTemporaryDir>();
        qunsetenv("STATE_DIRECTORY");
        qputenv("XDG_STATE_HOME", etat->path().toLocal8Bit());
    }
    void cleanup()
    {
        t.fermer();
        delete boites;
        etat.reset();
    }

    void openPortAtStart_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<bool>("rapports");
        QTest::newRow("--ouvrir") << QStringList{QStringLiteral("--ouvrir")} << true;
        QTest::newRow("sans option") << QStringList{} << false;
        // The old flat-out hand-over, and a slow cadence: the same reports.
        QTest::newRow("--cadence 0")
            << QStringList{QStringLiteral("--ouvrir"), QStringLiteral("--cadence"),
                           QStringLiteral("0")}
            << true;
        QTest::newRow("--cadence 10")
            << QStringList{QStringLiteral("--ouvrir"), QStringLiteral("--cadence"),
                           QStringLiteral("10")}
            << true;
    }
    void openPortAtStart()
    {
        // Seen from outside: reports reach the server with no click at all.
        QFETCH(QStringList, arguments);
        QFETCH(bool, rapports);
        ServeurFixe serveur;
        Programme p;
        QVERIFY(p.demarrer(parametres(serveur.port()), arguments));
        if (rapports) {
            QTRY_VERIFY_WITH_TIMEOUT(serveur.requetes().size() >= 2, 15000);
            QVERIFY(serveur.requetes().first().contains("NUMERO=1"));
        } else {
            QTest::qWait(2500);
            QVERIFY(serveur.requetes().isEmpty());
        }
        QVERIFY(p.arreter());
    }

    void parametresAilleurs()
    {
        ServeurFixe serveur;
        ServeurFixe voisin;
        QTemporaryDir ailleurs;
        const QString fichier = ailleurs.filePath(QStringLiteral("reglages.ini"));
        {
            // No ENVOI: the save at the stop writes it.
            QFile f(fichier);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write("[COM]\nCOM=COM4\nCOM4=simulation\n[HTTP]\nLOGIN=jean\nPASS=secret\n"
                    "PERIODE=1\nADRESSE=http://127.0.0.1:" +
                    QByteArray::number(serveur.port()) + "/r\n");
        }
        Programme p;
        const QByteArray aCote = "[COM]\nCOM=COM2\nCOM2=simulation\n[HTTP]\nLOGIN=paul\n"
                                 "PASS=autre\nENVOI=1\nPERIODE=1\nADRESSE=http://127.0.0.1:" +
                                 QByteArray::number(voisin.port()) + "/r\n";
        QVERIFY(p.demarrer(aCote,
                           {QStringLiteral("--ouvrir"), QStringLiteral("--parametres"), fichier}));
        const QDateTime ecritAvant = QFileInfo(p.chemin("Parametrage.ini")).lastModified();

        QTRY_VERIFY_WITH_TIMEOUT(!serveur.requetes().isEmpty(), 15000);
        QVERIFY(serveur.requetes().first().contains("LOGIN=jean&PASS=secret"));
        QVERIFY(p.arreter());

        QVERIFY(voisin.requetes().isEmpty());
        const QByteArray enregistre = lire(fichier);
        QVERIFY2(enregistre.contains("ENVOI=1") && enregistre.contains("COM=COM4"),
                 enregistre.constData());
        QCOMPARE(lire(p.chemin("Parametrage.ini")), aCote);
        QCOMPARE(QFileInfo(p.chemin("Parametrage.ini")).lastModified(), ecritAvant);
    }

    void ouvrirAuDemarragePortImpossible()
    {
        t.ecrireParametres("[COM]\nCOM=COM3\nCOM3=/dev/tessivo-absent\n[HTTP]\nPERIODE=1\n");
        MainWindow *f = t.creer();
        QVERIFY(f);
        f->openPortAtStart();
        QTRY_COMPARE(boites->textes(), QStringList{QStringLiteral("Impossible d'ouvrir COM3")});
        // As after a click that failed: nothing read, nothing sent.
        QVERIFY(t.c->portSelector->isEnabled());
        QVERIFY(!t.c->forceButton->isEnabled());
        QVERIFY(!f->engine().scheduleRunning());
    }

    // A bare CR in the settings' login or password: the window left to run
    // on its own sends its kept reports without it in the request line.
    void sautDeLigneHorsDeLaRequete()
    {
        ServeurFixe serveur;
        SimulatedBoard::partagee()->fixerEntrees(9);
        t.ecrireParametres("[COM]\nCOM=COM2\nCOM2=simulation\n[HTTP]\nLOGIN=je\ran\n"
                           "PASS=se\rcret\nPERIODE=60\nREPRISE=1\nADRESSE=http://127.0.0.1:" +
                           QByteArray::number(serveur.port()) + "/r\n");
        MainWindow *f = t.creer();
        QVERIFY(f);
        QVERIFY(f->engine().keepsReports());
        f->openPortAtStart();
        QTRY_COMPARE(t.c->decimalBox->text(), QStringLiteral("9"));
        QTest::mouseClick(t.c->forceButton, Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(!serveur.requetes().isEmpty(), 10000);
        const QByteArray requete = serveur.requetes().first();
        QVERIFY2(requete.startsWith("POST /r?&LOGIN=jean&PASS=secret&ACTION=ECRITURE HTTP/1.0\r\n"),
                 requete.constData());
        QVERIFY(requete.contains("\r\n\r\nVALDEC=9&DATE="));
        QVERIFY(boites->vues().isEmpty());
    }

    void panneSansBoiteNiPerte_data()
    {
        QTest::addColumn<bool>("arrete");
        QTest::addColumn<QString>("raison");
        QTest::newRow("connexion refusée") << true << QString();
        QTest::newRow("statut 503")
            << false << QStringLiteral("Le serveur a répondu par le statut 503");
    }
    void panneSansBoiteNiPerte()
    {
        QFETCH(bool, arrete);
        QFETCH(QString, raison);
        ServeurPython serveur;
        QVERIFY(serveur.demarrer());
        const quint16 port = serveur.port();
        if (arrete)
            serveur.arreter();
        else
            QVERIFY(serveur.commande("statut 503"));

        SimulatedBoard::partagee()->fixerEntrees(5);
        t.ecrireParametres(parametres(port, "REPRISE=1\n"));
        MainWindow *f = t.creer();
        QVERIFY(f);
        const Engine &moteur = f->engine();
        QVERIFY(moteur.keepsReports());
        QSignalSpy fins(f, &MainWindow::reportEnded);
        f->openPortAtStart();
        QTRY_VERIFY_WITH_TIMEOUT(fins.size() >= 2, 10000);

        // "Forcer" during the outage keeps its report too, at once.
        SimulatedBoard::partagee()->fixerEntrees(200);
        const qint64 avant = moteur.pending();
        QTest::mouseClick(t.c->forceButton, Qt::LeftButton);
        QCOMPARE(moteur.pending(), avant + 1);
        QTRY_VERIFY_WITH_TIMEOUT(moteur.pending() >= 5, 10000);

        // Just after a failed attempt: what the reply box says, the schedule.
        fins.clear();
        QVERIFY(fins.wait(5000));
        QCOMPARE(fins.last().first().toBool(), false);
        const QString montre = t.c->replyBox->toPlainText();
        QVERIFY2(montre.contains(QStringLiteral(" gardé (%1 en attente) : ").arg(moteur.pending())),
                 qPrintable(montre));
        QVERIFY2(!montre.section(QStringLiteral(" : "), 1).isEmpty(), qPrintable(montre));
        if (!raison.isEmpty())
            QVERIFY2(montre.endsWith(raison), qPrintable(montre));
        QVERIFY(f->engine().scheduleRunning());
        QCOMPARE(t.c->gauge->value(), 0);
        QVERIFY(boites->vues().isEmpty());

        // The server comes back.
        const QList<QByteArray> gardes = f->engine().keptReports(1000);
        const QString retour = QDateTime::currentDateTime().toString(u"yyyy-MM-dd HH:mm:ss");
        if (arrete)
            QVERIFY(serveur.demarrer(port));
        else
            QVERIFY(serveur.commande("statut 200"));
        const qsizetype debut = serveur.corps().size();
        // The backlog, then two reports of the schedule that went on.
        QTRY_VERIFY_WITH_TIMEOUT(serveur.corps().size() - debut >= gardes.size() + 2, 15000);

        const QList<QByteArray> livres = serveur.corps().mid(debut);
        QCOMPARE(numero(gardes.first()), 1);
        for (qsizetype i = 0; i < livres.size(); ++i) {
            // Once each, in order, with no gap.
            QCOMPARE(numero(livres[i]), numero(gardes.first()) + i);
            if (i < gardes.size()) {
                // As measured: its own date, value and period.
                QCOMPARE(livres[i], gardes[i]);
                QVERIFY(date(gardes[i]) <= retour);
                QVERIFY(i == 0 || date(gardes[i - 1]) <= date(gardes[i]));
            }
        }
        QCOMPARE(champ(gardes.first(), QStringLiteral("VALDEC")), QStringLiteral("5"));
        QCOMPARE(champ(gardes.last(), QStringLiteral("VALDEC")), QStringLiteral("200"));

        QTRY_COMPARE(moteur.pending(), 0);
        QTRY_VERIFY(t.c->replyBox->toPlainText().startsWith(u"statut 200 pour "));
        QVERIFY(f->engine().scheduleRunning());
        QVERIFY(boites->vues().isEmpty());
    }

    void fenetreRefaiteEnvoieLesRapportsGardes()
    {
        ServeurPython serveur;
        QVERIFY(serveur.demarrer());
        const quint16 port = serveur.port();
        serveur.arreter();

        t.ecrireParametres(parametres(port, "REPRISE=1\n"));
        MainWindow *f = t.creer();
        QVERIFY(f);
        f->openPortAtStart();
        QTRY_VERIFY_WITH_TIMEOUT(f->engine().pending() >= 3, 10000);
        f->close();
        const QList<QByteArray> gardes = f->engine().keptReports(1000);
        t.fermer();
        QVERIFY(gardes.size() >= 3);

        // Made again over the same state folder, its port left closed: what
        // was kept goes out, once each, and nothing else.
        QVERIFY(serveur.demarrer(port));
        f = t.creer();
        QVERIFY(f);
        QTRY_VERIFY_WITH_TIMEOUT(serveur.corps().size() >= gardes.size(), 10000);
        QTRY_COMPARE(f->engine().pending(), 0);
        QTest::qWait(1500);
        QCOMPARE(serveur.corps().size(), gardes.size());
        for (qsizetype i = 0; i < gardes.size(); ++i)
            QCOMPARE(serveur.corps()[i], gardes[i]);
        QVERIFY(boites->vues().isEmpty());
    }

    // Change reports go out from the window only with REPRISE=1, through
    // the queue: no box, whether the server takes them or is down, and the
    // period's count goes on as it was; the reply box tells the last one's
    // fate as for any report of the queue. Without REPRISE=1, none: one
    // report at a time stays the rule.
    void changementsSelonLaReprise_data()
    {
        QTest::addColumn<QByteArray>("reglages");
        QTest::addColumn<bool>("serveurPresent");
        QTest::addColumn<int>("changements");
        QTest::newRow("REPRISE=1 CHANGEMENT=1")
            << QByteArray("REPRISE=1\nCHANGEMENT=1\n") << true << 2;
        QTest::newRow("REPRISE=1 CHANGEMENT=1, server down")
            << QByteArray("REPRISE=1\nCHANGEMENT=1\n") << false << 2;
        QTest::newRow("CHANGEMENT=1 alone") << QByteArray("CHANGEMENT=1\n") << true << 0;
    }
    void changementsSelonLaReprise()
    {
        QFETCH(QByteArray, reglages);
        QFETCH(bool, serveurPresent);
        QFETCH(int, changements);
        ServeurFixe serveur;
        const QString script = t.dossier.filePath(QStringLiteral("entrees"));
        const auto ecrireScript = [&script](const QByteArray &texte) {
            QSaveFile f(script);
            return f.open(QIODevice::WriteOnly) && f.write(texte) == texte.size() && f.commit();
        };
        QVERIFY(ecrireScript("0"));
        const quint16 port = serveurPresent ? serveur.port() : portFerme();
        t.ecrireParametres("[COM]\nCOM=COM2\nCOM2=script:" + script.toUtf8() +
                           "\n[HTTP]\nLOGIN=jean\nPASS=secret\nENVOI=1\nPERIODE=3600\n"
                           "ADRESSE=http://127.0.0.1:" +
                           QByteArray::number(port) + "/r\n" + reglages);
        MainWindow *f = t.creer();
        QVERIFY(f);
        f->openPortAtStart();
        QTRY_COMPARE_WITH_TIMEOUT(t.c->decimalBox->text(), QStringLiteral("0"), 10000);

        // A pulse of D1 and D2, each edge seen in the window's boxes.
        for (const char *valeur : {"6", "0"}) {
            QVERIFY(ecrireScript(valeur));
            QTRY_COMPARE_WITH_TIMEOUT(t.c->decimalBox->text(), QString::fromLatin1(valeur), 10000);
        }
        if (serveurPresent) {
            QTRY_COMPARE_WITH_TIMEOUT(serveur.requetes().size(), changements, 15000);
            for (qsizetype i = 0; i < changements; ++i) {
                const QByteArray &r = serveur.requetes()[i];
                const QByteArray debut =
                    QByteArray("\r\n\r\nVALDEC=") + (i == 0 ? "6" : "0") + "&DATE=";
                const QByteArray suite =
                    "&UPDATE=3600&NUMERO=" + QByteArray::number(i + 1) + "&CHANGEMENT=1&INSTANT=";
                QVERIFY2(r.contains(debut) && r.contains(suite), r.constData());
            }
            if (changements > 0)
                QTRY_COMPARE(t.c->replyBox->toPlainText(), QStringLiteral("OK"));
        } else {
            QTRY_COMPARE_WITH_TIMEOUT(f->engine().pending(), changements, 15000);
            QTRY_VERIFY(t.c->replyBox->toPlainText().contains(u" gardé ("));
        }
        QVERIFY(boites->vues().isEmpty());
        QVERIFY(f->engine().scheduleRunning());
        QCOMPARE(t.c->gauge->maximum(), 3600);
        QVERIFY(t.c->gauge->value() < 3600);
        if (!serveurPresent)
            return;

        // "Forcer": its report after the changes', its reply in the box.
        t.c->replyBox->clear();
        QVERIFY(t.forcer());
        QTRY_COMPARE_WITH_TIMEOUT(serveur.requetes().size(), changements + 1, 10000);
        const QByteArray &force = serveur.requetes().last();
        const QByteArray fin = "&UPDATE=3600&NUMERO=" + QByteArray::number(changements + 1);
        QVERIFY2(force.endsWith(fin), force.constData());
        // The reply, once the window has it and the report has left the queue.
        QTRY_COMPARE_WITH_TIMEOUT(t.c->replyBox->toPlainText(), QStringLiteral("OK"), 10000);
        QVERIFY(boites->vues().isEmpty());
    }

    void commeAvantSansReprise_data()
    {
        QTest::addColumn<QByteArray>("reprise");
        QTest::addColumn<bool>("dossierInutilisable");
        QTest::newRow("REPRISE=0") << QByteArray("REPRISE=0\n") << false;
        QTest::newRow("REPRISE=1, dossier d'état inutilisable")
            << QByteArray("REPRISE=1\n") << true;
    }
    void commeAvantSansReprise()
    {
        QFETCH(QByteArray, reprise);
        QFETCH(bool, dossierInutilisable);
        const QString fichier = etat->filePath(QStringLiteral("fichier"));
        if (dossierInutilisable) {
            QFile f(fichier);
            QVERIFY(f.open(QIODevice::WriteOnly));
            qputenv("XDG_STATE_HOME", fichier.toLocal8Bit());
        }
        t.ecrireParametres(parametres(portFerme(), reprise));
        MainWindow *f = t.creer();
        QVERIFY(f);
        QVERIFY(!f->engine().keepsReports());
        if (dossierInutilisable) {
            QCOMPARE(boites->textes().size(), 1);
            const QString texte = boites->textes().first();
            QVERIFY2(texte.startsWith(u"Les rapports ne peuvent pas être gardés : ") &&
                         texte.contains(fichier + u"/tessivo"),
                     qPrintable(texte));
        } else {
            QVERIFY(boites->vues().isEmpty());
        }
        boites->oublier();

        // A failed report: its box, and the schedule stops with a full count.
        QSignalSpy fins(f, &MainWindow::reportEnded);
        f->openPortAtStart();
        QVERIFY(fins.wait(10000));
        QCOMPARE(fins.first().first().toBool(), false);
        QCOMPARE(boites->vues().size(), 1);
        QVERIFY(!f->engine().scheduleRunning());
        QCOMPARE(t.c->gauge->value(), t.c->gauge->maximum());
        if (!dossierInutilisable)
            QVERIFY(!QFileInfo::exists(etat->filePath(QStringLiteral("tessivo"))));
    }
};

TESSIVO_TEST_MAIN(TstWindowUnattended)
#include "tst_window_unattended.moc"
