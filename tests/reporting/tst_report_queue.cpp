// The disk queue of reports, on real SQLite files: what was kept survives a
// reopen and a kill -9, the bound drops the oldest with a log line, refused
// reports are set aside, and the state folder follows systemd and XDG.
#include "LignesJournal.h"
#include <common/StateDirectory.h>
#include <reporting/ReportQueue.h>

#include <QFileInfo>
#include <QProcess>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>

namespace {

QueuedReport rapport(qint32 numero)
{
    return {.date = QStringLiteral("2026-03-01 12:00:%1").arg(numero % 60, 2, 10, QLatin1Char('0')),
            .numero = numero,
            .valdec = QString::number(numero % 256),
            .periode = 60,
            .changement = 0,
            .instant = {},
            .compteurs = {}};
}

QList<qint32> numeros(const QList<QueuedReport> &l)
{
    QList<qint32> n;
    for (const QueuedReport &r : l)
        n << r.numero;
    return n;
}

} // namespace

class TstReportQueue final : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void reouverture()
    {
        QTemporaryDir dossier;
        QList<QueuedReport> gardes;
        {
            ReportQueue file(dossier.path() + u"/etat");
            QVERIFY2(file.ouvrir(), qPrintable(file.erreur()));
            for (qint32 n : {7, 8, 9}) {
                QueuedReport r = rapport(n);
                QVERIFY(file.ajouter(r));
                QVERIFY(r.id > (gardes.isEmpty() ? 0 : gardes.last().id));
                gardes << r;
            }
            QVERIFY(file.retirer(gardes[0].id));
        }
        ReportQueue file(dossier.path() + u"/etat");
        QVERIFY(file.ouvrir());
        QCOMPARE(file.taille(), 2);
        const QList<QueuedReport> lus = file.premiers(10);
        QCOMPARE(numeros(lus), (QList<qint32>{8, 9}));
        // Each report comes back with its own fields, and with the body it
        // would have been sent with at once.
        QCOMPARE(lus[0].date, gardes[1].date);
        QCOMPARE(lus[0].valdec, gardes[1].valdec);
        QCOMPARE(lus[0].periode, 60);
        QCOMPARE(lus[0].corps(),
                 QByteArray("VALDEC=8&DATE=2026-03-01 12:00:08&UPDATE=60&NUMERO=8"));
        QCOMPARE(file.premier()->id, gardes[1].id);
    }

    // A change report comes back with its two fields, and its body ends with
    // them; a periodic one beside it keeps its four fields alone. The
    // counters' fields come back as they were kept, last: a report sent
    // again carries the same totals, never counted again.
    void rapportDeChangement()
    {
        QTemporaryDir dossier;
        {
            ReportQueue file(dossier.path());
            QVERIFY2(file.ouvrir(), qPrintable(file.erreur()));
            QueuedReport changement = rapport(4);
            changement.changement = 3;
            changement.instant = QStringLiteral("2026-03-01T12:00:04.125+01:00");
            changement.compteurs = "&IMPULSIONS_D3=1234&MARCHE_D5=86400";
            QueuedReport periodique = rapport(5);
            QVERIFY(file.ajouter(changement));
            QVERIFY(file.ajouter(periodique));
        }
        ReportQueue file(dossier.path());
        QVERIFY(file.ouvrir());
        const QList<QueuedReport> lus = file.premiers(10);
        QCOMPARE(lus.size(), 2);
        QCOMPARE(lus[0].changement, 3);
        QCOMPARE(lus[0].corps(), QByteArray("VALDEC=4&DATE=2026-03-01 12:00:04&UPDATE=60&NUMERO=4"
                                            "&CHANGEMENT=3&INSTANT=2026-03-01T12:00:04.125%2B01:00"
                                            "&IMPULSIONS_D3=1234&MARCHE_D5=86400"));
        QCOMPARE(lus[1].corps(),
                 QByteArray("VALDEC=5&DATE=2026-03-01 12:00:05&UPDATE=60&NUMERO=5"));
    }

    // A report made before the board was first read has no value (a null
    // string, not an empty one): it is kept all the same, and goes out with
    // an empty VALDEC.
    void rapportSansValeur()
    {
        QTemporaryDir dossier;
        ReportQueue file(dossier.path());
        QVERIFY2(file.ouvrir(), qPrintable(file.erreur()));
        QueuedReport r = rapport(1);
        r.valdec = QString();
        QVERIFY2(file.ajouter(r), qPrintable(file.erreur()));
        QCOMPARE(file.premier()->corps(),
                 QByteArray("VALDEC=&DATE=2026-03-01 12:00:01&UPDATE=60&NUMERO=1"));
    }

    // A queue file from before change reports and counters: its reports are
    // read as they were and go out with the same bytes, and it then takes
    // change reports and counters.
    void fichierAncien()
    {
        QTemporaryDir dossier;
        {
            QSqlDatabase base =
                QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("ancien"));
            base.setDatabaseName(dossier.filePath(ReportQueue::NomFichier));
            QVERIFY(base.open());
            QSqlQuery q(base);
            QVERIFY(q.exec(QStringLiteral("CREATE TABLE rapports (id INTEGER PRIMARY KEY, "
                                          "date TEXT NOT NULL, numero INTEGER NOT NULL, valdec "
                                          "TEXT NOT NULL, periode INTEGER NOT NULL)")));
            QVERIFY(q.exec(QStringLiteral("INSERT INTO rapports (date, numero, valdec, periode) "
                                          "VALUES ('2026-01-02 03:04:05', 17, '129', 60)")));
            q.finish();
            base.close();
        }
        QSqlDatabase::removeDatabase(QStringLiteral("ancien"));
        {
            ReportQueue file(dossier.path());
            QVERIFY2(file.ouvrir(), qPrintable(file.erreur()));
            QCOMPARE(file.taille(), 1);
            QCOMPARE(file.premier()->corps(),
                     QByteArray("VALDEC=129&DATE=2026-01-02 03:04:05&UPDATE=60&NUMERO=17"));
            QueuedReport changement = rapport(18);
            changement.changement = 1;
            changement.instant = QStringLiteral("2026-03-01T12:00:18.000-05:30");
            changement.compteurs = "&IMPULSIONS_D0=7";
            QVERIFY(file.ajouter(changement));
        }
        ReportQueue file(dossier.path());
        QVERIFY(file.ouvrir());
        const QList<QueuedReport> lus = file.premiers(10);
        QCOMPARE(numeros(lus), (QList<qint32>{17, 18}));
        QCOMPARE(lus[0].changement, 0);
        QCOMPARE(lus[1].instant, QStringLiteral("2026-03-01T12:00:18.000-05:30"));
        QVERIFY(lus[1].corps().endsWith("-05:30&IMPULSIONS_D0=7"));
    }

    void kill9PendantLEcriture()
    {
        // A child keeps reports as fast as it can and is killed in the middle
        // of it, three times over the same queue: every report it was told
        // was kept is still there, once, in order.
        QTemporaryDir dossier;
        QList<qint32> confirmes;
        for (int tour = 0; tour < 3; ++tour) {
            QProcess enfant;
            enfant.start(QStringLiteral(TESSIVO_AIDE), {QStringLiteral("ecrire"), dossier.path()});
            QVERIFY(enfant.waitForStarted());
            QByteArray sortie;
            const auto lignesLues = [&] { return sortie.count('\n'); };
            QVERIFY(QTest::qWaitFor(
                [&] {
                    enfant.waitForReadyRead(50);
                    sortie += enfant.readAllStandardOutput();
                    return lignesLues() >= 50 || enfant.state() == QProcess::NotRunning;
                },
                30'000));
            QCOMPARE(enfant.state(), QProcess::Running);
            ::kill(pid_t(enfant.processId()), SIGKILL);
            QVERIFY(enfant.waitForFinished());
            sortie += enfant.readAllStandardOutput();
            // Only whole lines were acknowledged.
            sortie.truncate(sortie.lastIndexOf('\n') + 1);
            for (const QByteArray &l : sortie.split('\n'))
                if (!l.isEmpty())
                    confirmes << l.toInt();
            QVERIFY(!confirmes.isEmpty());
        }

        ReportQueue file(dossier.path());
        QVERIFY2(file.ouvrir(), qPrintable(file.erreur()));
        const QList<QueuedReport> lus = file.premiers(file.taille());
        // Each run numbers from 1 again: the queue must hold each run's
        // acknowledged reports (at most one more, whose commit the kill beat
        // to the print), in the order they were kept.
        qsizetype i = 0;
        for (qint32 n : std::as_const(confirmes)) {
            if (n == 1 && i > 0) {
                while (i < lus.size() && lus[i].numero != 1)
                    ++i; // the unacknowledged tail of the run before
            }
            QVERIFY2(i < lus.size(), qPrintable(QStringLiteral("report %1 lost").arg(n)));
            QCOMPARE(lus[i].numero, n);
            QCOMPARE(lus[i].valdec, QString::number(n % 256));
            ++i;
        }
        QVERIFY(lus.size() - confirmes.size() <= 3);
    }

    void bornee()
    {
        QTemporaryDir dossier;
        LignesJournal journal;
        {
            ReportQueue file(dossier.path(), 3);
            QVERIFY(file.ouvrir());
            QList<QueuedReport> ecartes;
            for (qint32 n = 1; n <= 5; ++n) {
                QueuedReport r = rapport(n);
                QVERIFY(file.ajouter(r, &ecartes));
            }
            QCOMPARE(numeros(ecartes), (QList<qint32>{1, 2}));
            QCOMPARE(file.taille(), 3);
            QCOMPARE(numeros(file.premiers(10)), (QList<qint32>{3, 4, 5}));
        }
        QCOMPARE(journal.lignes().size(), 2);
        QVERIFY(journal.lignes()[0].startsWith("<4>"));
        QVERIFY2(journal.lignes()[0].contains("rapport n°1 du 2026-03-01 12:00:01 écarté"),
                 journal.lignes()[0].constData());
        QVERIFY(journal.lignes()[1].contains("rapport n°2 "));

        // Opened again with a smaller bound: the next report brings it down,
        // in one line however many it drops.
        journal.vider();
        {
            ReportQueue file(dossier.path(), 2);
            QVERIFY(file.ouvrir());
            QCOMPARE(file.taille(), 3);
            QueuedReport r = rapport(6);
            QList<QueuedReport> ecartes;
            QVERIFY(file.ajouter(r, &ecartes));
            QCOMPARE(numeros(ecartes), (QList<qint32>{3, 4}));
            QCOMPARE(numeros(file.premiers(10)), (QList<qint32>{5, 6}));
            QCOMPARE(journal.lignes().size(), 1);
            QVERIFY2(journal.lignes()[0].contains(
                         "(2 rapports) : 2 rapports écartés, les plus anciens, du rapport n°3 du "
                         "2026-03-01 12:00:03 au rapport n°4 du 2026-03-01 12:00:04"),
                     journal.lignes()[0].constData());

            // A flood within the minute is told once, at the stop, whole:
            // none lost, none a line of its own.
            journal.vider();
            for (qint32 n = 7; n <= 1006; ++n) {
                QueuedReport f = rapport(n);
                QVERIFY(file.ajouter(f));
            }
            QCOMPARE(journal.lignes().size(), 0);
        }
        QCOMPARE(journal.lignes().size(), 1);
        QVERIFY2(journal.lignes()[0].contains(": 1000 rapports écartés, les plus anciens, du "
                                              "rapport n°5 du 2026-03-01 12:00:05 au rapport "
                                              "n°1004 du 2026-03-01 12:00:44"),
                 journal.lignes()[0].constData());
    }

    // Drops held back are told when their minute is over, without waiting
    // for another report or the stop (a board's period may be an hour).
    void ecartesDitsALaMinute()
    {
        QTemporaryDir dossier;
        LignesJournal journal;
        ReportQueue file(dossier.path(), 1);
        file.setIntervalleEcartes(5000);
        QVERIFY(file.ouvrir());
        for (qint32 n = 1; n <= 5; ++n) {
            QueuedReport r = rapport(n);
            QVERIFY(file.ajouter(r));
        }
        QCOMPARE(journal.lignes().size(), 1); // n°1, at once
        QTRY_COMPARE_WITH_TIMEOUT(journal.lignes().size(), 2, 30'000);
        QVERIFY2(journal.lignes()[1].contains(
                     ": 3 rapports écartés, les plus anciens, du rapport n°2 du 2026-03-01 "
                     "12:00:02 au rapport n°4 du 2026-03-01 12:00:04"),
                 journal.lignes()[1].constData());
    }

    // A long backlog delivered one report at a time: each removal is a write
    // to the log file beside the queue, which must not grow with the backlog
    // (on a small disk it filled what the delivered reports had freed), and
    // gives its space back once the queue is empty.
    void journalBorne()
    {
        QTemporaryDir dossier;
        ReportQueue file(dossier.path());
        QVERIFY(file.ouvrir());
        for (qint32 n = 1; n <= 400; ++n) {
            QueuedReport r = rapport(n);
            QVERIFY(file.ajouter(r));
        }
        const QString wal = file.chemin() + QStringLiteral("-wal");
        qint64 plusGrand = 0;
        while (const auto r = file.premier()) {
            QVERIFY(file.retirer(r->id));
            plusGrand = qMax(plusGrand, QFileInfo(wal).size());
        }
        QVERIFY2(plusGrand <= 160 * 1024, qPrintable(QString::number(plusGrand)));
        QCOMPARE(QFileInfo(wal).size(), 0);

        // Still a queue: it keeps and gives back reports as before.
        QueuedReport r = rapport(401);
        QVERIFY(file.ajouter(r));
        QCOMPARE(numeros(file.premiers(10)), (QList<qint32>{401}));
    }

    void misDeCote()
    {
        QTemporaryDir dossier;
        ReportQueue file(dossier.path());
        QVERIFY(file.ouvrir());
        QueuedReport a = rapport(1), b = rapport(2);
        QVERIFY(file.ajouter(a));
        QVERIFY(file.ajouter(b));
        LignesJournal journal;
        QVERIFY(file.mettreDeCote(a, 403, "Interdit\r\nLOGIN inconnu"));
        QCOMPARE(numeros(file.premiers(10)), (QList<qint32>{2}));

        QFile refuses(file.cheminRefuses());
        QVERIFY(refuses.open(QIODevice::ReadOnly | QIODevice::Text));
        const QList<QByteArray> lignes = refuses.readAll().split('\n');
        QCOMPARE(lignes.size(), 2); // one line, then the final line feed
        const QList<QByteArray> champs = lignes[0].split('\t');
        QCOMPARE(champs.size(), 4);
        QVERIFY(QDateTime::fromString(QString::fromLatin1(champs[0]), Qt::ISODate).isValid());
        QCOMPARE(champs[1], "403");
        QCOMPARE(champs[2], a.corps());
        QCOMPARE(champs[3], "Interdit LOGIN inconnu");

        QCOMPARE(journal.lignes().size(), 1);
        QVERIFY(journal.lignes()[0].startsWith("<4>Rapport n°1 du 2026-03-01 12:00:01 refusé"));
        QVERIFY(journal.lignes()[0].contains("statut 403"));
    }

    void ouvertureImpossible()
    {
        QTemporaryDir dossier;
        LignesJournal journal;
        // A second program on the same queue would send the same reports.
        ReportQueue premiere(dossier.path());
        QVERIFY(premiere.ouvrir());
        ReportQueue seconde(dossier.path());
        QVERIFY(!seconde.ouvrir());
        QVERIFY2(seconde.erreur().contains(u"déjà ouverte par un autre programme"),
                 qPrintable(seconde.erreur()));

        // A file where the folder should be.
        QFile fichier(dossier.filePath(QStringLiteral("fichier")));
        QVERIFY(fichier.open(QIODevice::WriteOnly));
        fichier.close();
        ReportQueue impossible(fichier.fileName() + u"/etat");
        QVERIFY(!impossible.ouvrir());
        QVERIFY(impossible.erreur().startsWith(u"Impossible d'ouvrir la file des rapports"));
        QueuedReport r = rapport(1);
        QVERIFY(!impossible.ajouter(r));
        QCOMPARE(journal.lignes().size(), 3);
        for (const QByteArray &l : journal.lignes())
            QVERIFY(l.startsWith("<3>"));
    }

    void dossierEtat_data()
    {
        QTest::addColumn<QStringList>("env");
        QTest::addColumn<QString>("attendu");
        QTest::newRow("systemd") << QStringList{QStringLiteral("STATE_DIRECTORY=/var/lib/tessivo"),
                                                QStringLiteral("XDG_STATE_HOME=/x")}
                                 << QStringLiteral("/var/lib/tessivo");
        QTest::newRow("systemd, several")
            << QStringList{QStringLiteral("STATE_DIRECTORY=/var/lib/a:/var/lib/b")}
            << QStringLiteral("/var/lib/a");
        QTest::newRow("XDG") << QStringList{QStringLiteral("XDG_STATE_HOME=/srv/etat/"),
                                            QStringLiteral("HOME=/home/u")}
                             << QStringLiteral("/srv/etat/tessivo");
        QTest::newRow("XDG relative, ignored")
            << QStringList{QStringLiteral("XDG_STATE_HOME=etat"), QStringLiteral("HOME=/home/u")}
            << QStringLiteral("/home/u/.local/state/tessivo");
        QTest::newRow("home") << QStringList{QStringLiteral("HOME=/home/u")}
                              << QStringLiteral("/home/u/.local/state/tessivo");
    }

    void dossierEtat()
    {
        QFETCH(QStringList, env);
        QFETCH(QString, attendu);
        QProcessEnvironment e;
        for (const QString &v : env)
            e.insert(v.section(u'=', 0, 0), v.section(u'=', 1));
        QCOMPARE(::dossierEtat(e), attendu);
    }
};

QTEST_GUILESS_MAIN(TstReportQueue)
#include "tst_report_queue.moc"
