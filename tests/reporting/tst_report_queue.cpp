// The disk queue of reports, on real SQLite files: what was kept survives a
// reopen and a kill -9, the bound drops the oldest with a log line, refused
// reports are set aside, and the state folder follows systemd and XDG.
#include "LogCapture.h"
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

QueuedReport report(qint32 number)
{
    return {.date = QStringLiteral("2026-03-01 12:00:%1").arg(number % 60, 2, 10, QLatin1Char('0')),
            .number = number,
            .valdec = QString::number(number % 256),
            .period = 60,
            .change = 0,
            .instant = {},
            .counters = {}};
}

QList<qint32> numbers(const QList<QueuedReport> &l)
{
    QList<qint32> n;
    for (const QueuedReport &r : l)
        n << r.number;
    return n;
}

} // namespace

class TstReportQueue final : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void reopening()
    {
        QTemporaryDir folder;
        QList<QueuedReport> kept;
        {
            ReportQueue file(folder.path() + u"/etat");
            QVERIFY2(file.open(), qPrintable(file.error()));
            for (qint32 n : {7, 8, 9}) {
                QueuedReport r = report(n);
                QVERIFY(file.add(r));
                QVERIFY(r.id > (kept.isEmpty() ? 0 : kept.last().id));
                kept << r;
            }
            QVERIFY(file.remove(kept[0].id));
        }
        ReportQueue file(folder.path() + u"/etat");
        QVERIFY(file.open());
        QCOMPARE(file.size(), 2);
        const QList<QueuedReport> fetched = file.head(10);
        QCOMPARE(numbers(fetched), (QList<qint32>{8, 9}));
        // Each report comes back with its own fields, and with the body it
        // would have been sent with at once.
        QCOMPARE(fetched[0].date, kept[1].date);
        QCOMPARE(fetched[0].valdec, kept[1].valdec);
        QCOMPARE(fetched[0].period, 60);
        QCOMPARE(fetched[0].body(),
                 QByteArray("VALDEC=8&DATE=2026-03-01 12:00:08&UPDATE=60&NUMERO=8"));
        QCOMPARE(file.first()->id, kept[1].id);
    }

    // A change report comes back with its two fields, and its body ends with
    // them; a periodic one beside it keeps its four fields alone. The
    // counters' fields come back as they were kept, last: a report sent
    // again carries the same totals, never counted again.
    void changeReport()
    {
        QTemporaryDir folder;
        {
            ReportQueue file(folder.path());
            QVERIFY2(file.open(), qPrintable(file.error()));
            QueuedReport change = report(4);
            change.change = 3;
            change.instant = QStringLiteral("2026-03-01T12:00:04.125+01:00");
            change.counters = "&IMPULSIONS_D3=1234&MARCHE_D5=86400";
            QueuedReport periodic = report(5);
            QVERIFY(file.add(change));
            QVERIFY(file.add(periodic));
        }
        ReportQueue file(folder.path());
        QVERIFY(file.open());
        const QList<QueuedReport> fetched = file.head(10);
        QCOMPARE(fetched.size(), 2);
        QCOMPARE(fetched[0].change, 3);
        QCOMPARE(fetched[0].body(),
                 QByteArray("VALDEC=4&DATE=2026-03-01 12:00:04&UPDATE=60&NUMERO=4"
                            "&CHANGEMENT=3&INSTANT=2026-03-01T12:00:04.125%2B01:00"
                            "&IMPULSIONS_D3=1234&MARCHE_D5=86400"));
        QCOMPARE(fetched[1].body(),
                 QByteArray("VALDEC=5&DATE=2026-03-01 12:00:05&UPDATE=60&NUMERO=5"));
    }

    // A report made before the board was first read has no value (a null
    // string, not an empty one): it is kept all the same, and goes out with
    // an empty VALDEC.
    void reportWithoutValue()
    {
        QTemporaryDir folder;
        ReportQueue file(folder.path());
        QVERIFY2(file.open(), qPrintable(file.error()));
        QueuedReport r = report(1);
        r.valdec = QString();
        QVERIFY2(file.add(r), qPrintable(file.error()));
        QCOMPARE(file.first()->body(),
                 QByteArray("VALDEC=&DATE=2026-03-01 12:00:01&UPDATE=60&NUMERO=1"));
    }

    // A queue file from before change reports and counters: its reports are
    // read as they were and go out with the same bytes, and it then takes
    // change reports and counters.
    void oldFormatFile()
    {
        QTemporaryDir folder;
        {
            QSqlDatabase base =
                QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("ancien"));
            base.setDatabaseName(folder.filePath(ReportQueue::FileName));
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
            ReportQueue file(folder.path());
            QVERIFY2(file.open(), qPrintable(file.error()));
            QCOMPARE(file.size(), 1);
            QCOMPARE(file.first()->body(),
                     QByteArray("VALDEC=129&DATE=2026-01-02 03:04:05&UPDATE=60&NUMERO=17"));
            QueuedReport change = report(18);
            change.change = 1;
            change.instant = QStringLiteral("2026-03-01T12:00:18.000-05:30");
            change.counters = "&IMPULSIONS_D0=7";
            QVERIFY(file.add(change));
        }
        ReportQueue file(folder.path());
        QVERIFY(file.open());
        const QList<QueuedReport> fetched = file.head(10);
        QCOMPARE(numbers(fetched), (QList<qint32>{17, 18}));
        QCOMPARE(fetched[0].change, 0);
        QCOMPARE(fetched[1].instant, QStringLiteral("2026-03-01T12:00:18.000-05:30"));
        QVERIFY(fetched[1].body().endsWith("-05:30&IMPULSIONS_D0=7"));
    }

    void kill9DuringWrite()
    {
        // A child keeps reports as fast as it can and is killed in the middle
        // of it, three times over the same queue: every report it was told
        // was kept is still there, once, in order.
        QTemporaryDir folder;
        QList<qint32> confirmed;
        for (int tick = 0; tick < 3; ++tick) {
            QProcess child;
            child.start(QStringLiteral(TESSIVO_AIDE), {QStringLiteral("ecrire"), folder.path()});
            QVERIFY(child.waitForStarted());
            QByteArray output;
            const auto linesRead = [&] { return output.count('\n'); };
            QVERIFY(QTest::qWaitFor(
                [&] {
                    child.waitForReadyRead(50);
                    output += child.readAllStandardOutput();
                    return linesRead() >= 50 || child.state() == QProcess::NotRunning;
                },
                30'000));
            QCOMPARE(child.state(), QProcess::Running);
            ::kill(pid_t(child.processId()), SIGKILL);
            QVERIFY(child.waitForFinished());
            output += child.readAllStandardOutput();
            // Only whole lines were acknowledged.
            output.truncate(output.lastIndexOf('\n') + 1);
            for (const QByteArray &l : output.split('\n'))
                if (!l.isEmpty())
                    confirmed << l.toInt();
            QVERIFY(!confirmed.isEmpty());
        }

        ReportQueue file(folder.path());
        QVERIFY2(file.open(), qPrintable(file.error()));
        const QList<QueuedReport> fetched = file.head(file.size());
        // Each run numbers from 1 again: the queue must hold each run's
        // acknowledged reports (at most one more, whose commit the kill beat
        // to the print), in the order they were kept.
        qsizetype i = 0;
        for (qint32 n : std::as_const(confirmed)) {
            if (n == 1 && i > 0) {
                while (i < fetched.size() && fetched[i].number != 1)
                    ++i; // the unacknowledged tail of the run before
            }
            QVERIFY2(i < fetched.size(), qPrintable(QStringLiteral("report %1 lost").arg(n)));
            QCOMPARE(fetched[i].number, n);
            QCOMPARE(fetched[i].valdec, QString::number(n % 256));
            ++i;
        }
        QVERIFY(fetched.size() - confirmed.size() <= 3);
    }

    void bounded()
    {
        QTemporaryDir folder;
        LogCapture journal;
        {
            ReportQueue file(folder.path(), 3);
            QVERIFY(file.open());
            QList<QueuedReport> dropped;
            for (qint32 n = 1; n <= 5; ++n) {
                QueuedReport r = report(n);
                QVERIFY(file.add(r, &dropped));
            }
            QCOMPARE(numbers(dropped), (QList<qint32>{1, 2}));
            QCOMPARE(file.size(), 3);
            QCOMPARE(numbers(file.head(10)), (QList<qint32>{3, 4, 5}));
        }
        QCOMPARE(journal.lines().size(), 2);
        QVERIFY(journal.lines()[0].startsWith("<4>"));
        QVERIFY2(journal.lines()[0].contains("rapport n°1 du 2026-03-01 12:00:01 écarté"),
                 journal.lines()[0].constData());
        QVERIFY(journal.lines()[1].contains("rapport n°2 "));

        // Opened again with a smaller bound: the next report brings it down,
        // in one line however many it drops.
        journal.clear();
        {
            ReportQueue file(folder.path(), 2);
            QVERIFY(file.open());
            QCOMPARE(file.size(), 3);
            QueuedReport r = report(6);
            QList<QueuedReport> dropped;
            QVERIFY(file.add(r, &dropped));
            QCOMPARE(numbers(dropped), (QList<qint32>{3, 4}));
            QCOMPARE(numbers(file.head(10)), (QList<qint32>{5, 6}));
            QCOMPARE(journal.lines().size(), 1);
            QVERIFY2(journal.lines()[0].contains(
                         "(2 rapports) : 2 rapports écartés, les plus anciens, du rapport n°3 du "
                         "2026-03-01 12:00:03 au rapport n°4 du 2026-03-01 12:00:04"),
                     journal.lines()[0].constData());

            // A flood within the minute is told once, at the stop, whole:
            // none lost, none a line of its own.
            journal.clear();
            for (qint32 n = 7; n <= 1006; ++n) {
                QueuedReport f = report(n);
                QVERIFY(file.add(f));
            }
            QCOMPARE(journal.lines().size(), 0);
        }
        QCOMPARE(journal.lines().size(), 1);
        QVERIFY2(journal.lines()[0].contains(": 1000 rapports écartés, les plus anciens, du "
                                             "rapport n°5 du 2026-03-01 12:00:05 au rapport "
                                             "n°1004 du 2026-03-01 12:00:44"),
                 journal.lines()[0].constData());
    }

    // Drops held back are told when their minute is over, without waiting
    // for another report or the stop (a board's period may be an hour).
    void droppedLoggedPerMinute()
    {
        QTemporaryDir folder;
        LogCapture journal;
        ReportQueue file(folder.path(), 1);
        file.setDropLogInterval(5000);
        QVERIFY(file.open());
        for (qint32 n = 1; n <= 5; ++n) {
            QueuedReport r = report(n);
            QVERIFY(file.add(r));
        }
        QCOMPARE(journal.lines().size(), 1); // n°1, at once
        QTRY_COMPARE_WITH_TIMEOUT(journal.lines().size(), 2, 30'000);
        QVERIFY2(journal.lines()[1].contains(
                     ": 3 rapports écartés, les plus anciens, du rapport n°2 du 2026-03-01 "
                     "12:00:02 au rapport n°4 du 2026-03-01 12:00:04"),
                 journal.lines()[1].constData());
    }

    // A long backlog delivered one report at a time: each removal is a write
    // to the log file beside the queue, which must not grow with the backlog
    // (on a small disk it filled what the delivered reports had freed), and
    // gives its space back once the queue is empty.
    void boundedLog()
    {
        QTemporaryDir folder;
        ReportQueue file(folder.path());
        QVERIFY(file.open());
        for (qint32 n = 1; n <= 400; ++n) {
            QueuedReport r = report(n);
            QVERIFY(file.add(r));
        }
        const QString wal = file.path() + QStringLiteral("-wal");
        qint64 largest = 0;
        while (const auto r = file.first()) {
            QVERIFY(file.remove(r->id));
            largest = qMax(largest, QFileInfo(wal).size());
        }
        QVERIFY2(largest <= 160 * 1024, qPrintable(QString::number(largest)));
        QCOMPARE(QFileInfo(wal).size(), 0);

        // Still a queue: it keeps and gives back reports as before.
        QueuedReport r = report(401);
        QVERIFY(file.add(r));
        QCOMPARE(numbers(file.head(10)), (QList<qint32>{401}));
    }

    void putAside()
    {
        QTemporaryDir folder;
        ReportQueue file(folder.path());
        QVERIFY(file.open());
        QueuedReport a = report(1), b = report(2);
        QVERIFY(file.add(a));
        QVERIFY(file.add(b));
        LogCapture journal;
        QVERIFY(file.setAside(a, 403, "Interdit\r\nLOGIN inconnu"));
        QCOMPARE(numbers(file.head(10)), (QList<qint32>{2}));

        QFile refused(file.refusedPath());
        QVERIFY(refused.open(QIODevice::ReadOnly | QIODevice::Text));
        const QList<QByteArray> lines = refused.readAll().split('\n');
        QCOMPARE(lines.size(), 2); // one line, then the final line feed
        const QList<QByteArray> fields = lines[0].split('\t');
        QCOMPARE(fields.size(), 4);
        QVERIFY(QDateTime::fromString(QString::fromLatin1(fields[0]), Qt::ISODate).isValid());
        QCOMPARE(fields[1], "403");
        QCOMPARE(fields[2], a.body());
        QCOMPARE(fields[3], "Interdit LOGIN inconnu");

        QCOMPARE(journal.lines().size(), 1);
        QVERIFY(journal.lines()[0].startsWith("<4>Rapport n°1 du 2026-03-01 12:00:01 refusé"));
        QVERIFY(journal.lines()[0].contains("statut 403"));
    }

    void cannotOpen()
    {
        QTemporaryDir folder;
        LogCapture journal;
        // A second program on the same queue would send the same reports.
        ReportQueue first(folder.path());
        QVERIFY(first.open());
        ReportQueue second(folder.path());
        QVERIFY(!second.open());
        QVERIFY2(second.error().contains(u"déjà ouverte par un autre programme"),
                 qPrintable(second.error()));

        // A file where the folder should be.
        QFile file(folder.filePath(QStringLiteral("fichier")));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.close();
        ReportQueue impossible(file.fileName() + u"/etat");
        QVERIFY(!impossible.open());
        QVERIFY(impossible.error().startsWith(u"Impossible d'ouvrir la file des rapports"));
        QueuedReport r = report(1);
        QVERIFY(!impossible.add(r));
        QCOMPARE(journal.lines().size(), 3);
        for (const QByteArray &l : journal.lines())
            QVERIFY(l.startsWith("<3>"));
    }

    void defaultStateDirectory_data()
    {
        QTest::addColumn<QStringList>("env");
        QTest::addColumn<QString>("expected");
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

    void defaultStateDirectory()
    {
        QFETCH(QStringList, env);
        QFETCH(QString, expected);
        QProcessEnvironment e;
        for (const QString &v : env)
            e.insert(v.section(u'=', 0, 0), v.section(u'=', 1));
        QCOMPARE(::defaultStateDirectory(e), expected);
    }
};

QTEST_GUILESS_MAIN(TstReportQueue)
#include "tst_report_queue.moc"
