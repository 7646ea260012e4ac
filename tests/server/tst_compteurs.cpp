// The boards' counters on the receiver: stored with their reports on SQLite
// and on a real PostgreSQL server, exported, read back per hour and day, a
// base of the previous schema brought forward, shown by the page in headless
// Chromium; and /metrics read by Prometheus' own checker (promtool) and by a
// real Prometheus, which also runs the Grafana dashboard's queries.

#include "ReceiverProcess.h"
#include "ThrowawayPostgres.h"
#include <server/storage/CounterIncreases.h>
#include <server/storage/Migrations.h>
#include <server/storage/Records.h>
#include <server/storage/Store.h>

#include <QDateTime>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSqlQuery>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>

#include <algorithm>

namespace {

// 2026-03-01 at hh:mm, the receiver's zone (the test's own).
qint64 dayAt(int h, int m)
{
    // Built in local time rather than UTC because the receiver runs in the same zone. So dayAt(9,
    // 0) is where its 09:00 hour bucket starts, and the day buckets begin at dayAt(0, 0).
    return QDateTime(QDate(2026, 3, 1), QTime(h, m)).toMSecsSinceEpoch();
}

// The text form a board puts in its DATE field; for example, date(9, 40) gives "2026-03-01
// 09:40:00". Going through dayAt keeps it in the same zone as the bucket bounds.
QByteArray date(int h, int m)
{
    return QDateTime::fromMSecsSinceEpoch(dayAt(h, m))
        .toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"))
        .toUtf8();
}

// Bytes that are not a JSON object give an empty object. Lookups on it then yield undefined
// values, so comparisons fail plainly instead of crashing.
QJsonObject json(const QByteArray &bytes)
{
    return QJsonDocument::fromJson(bytes).object();
}

// Looks up the card with this login in the "cartes" array of /api/etat. Each call fetches the
// state afresh, so it sees the receiver's latest reports.
QJsonObject board(const ReceiverProcess &r, const QString &login)
{
    for (const QJsonValue &c : json(r.fetch(QStringLiteral("/api/etat")))[u"cartes"].toArray()) {
        if (c[u"login"].toString() == login)
            return c.toObject();
    }
    // No card with that login: an empty object, whose fields all read as missing.
    return {};
}

// One input's increases, bucket by bucket, from /api/compteurs.
QList<qint64> column(const QJsonObject &reply, const char *kind, int input)
{
    // Each bucket is an array indexed by input number; an input past its end reads as 0.
    QList<qint64> values;
    for (const QJsonValue &bucket : reply[QLatin1String(kind)].toArray())
        values << static_cast<qint64>(bucket.toArray()[input].toDouble());
    return values;
}

// Counts holding a value for one input only; the others keep what a default Counts holds. A null
// optional stands for a report that did not carry that input.
CounterIncreases::Counts one(int input, std::optional<qint64> v)
{
    CounterIncreases::Counts values;
    values[input] = v;
    return values;
}

// A GET to a loopback port, read until the server closes; the body.
QByteArray fetch(quint16 port, const QByteArray &path)
{
    QTcpSocket s;
    s.connectToHost(QStringLiteral("127.0.0.1"), port);
    // A port that does not answer within 5 s gives an empty body, which json() turns into an empty
    // object.
    if (!s.waitForConnected(5000))
        return {};
    // HTTP/1.0, so the server closes the connection after replying; that close is what ends the
    // read loop.
    s.write("GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n");
    QByteArray reply;
    QElapsedTimer t;
    t.start();
    // Reads until the peer disconnects, polling every 100 ms, for at most 15 s.
    while (t.elapsed() < 15000 && s.state() == QAbstractSocket::ConnectedState) {
        s.waitForReadyRead(100);
        reply += s.readAll();
    }
    // Picks up bytes that arrived together with the close.
    reply += s.readAll();
    // Keeps what follows the blank line that ends the headers.
    return reply.mid(reply.indexOf("\r\n\r\n") + 4);
}

// Binds port 0 on loopback so the system picks a free port. The port is released when s goes out
// of scope on return, so Prometheus can bind it next.
quint16 freePort()
{
    QTcpServer s;
    s.listen(QHostAddress::LocalHost);
    return s.serverPort();
}

} // namespace

// Storage and reading tests run once per base kind, SQLite and PostgreSQL. They share the
// temporary folder, the throwaway server and a counter that gives each SQLite row its own file.
class TstCounters final : public QObject
{
    Q_OBJECT

private:
    // Holds the SQLite files, plus the Prometheus configuration and its time series storage.
    QTemporaryDir m_folder;
    ThrowawayPostgres m_postgres;
    // Empty when PostgreSQL started; otherwise the reason it did not, which the PostgreSQL rows
    // skip with.
    QString m_noPostgres;
    // Numbers the SQLite files base1.sqlite, base2.sqlite and so on, so no two rows share a base.
    int m_databaseCount = 0;

    // The two rows every data-driven test here runs over, read back as the "base" column.
    void databaseData()
    {
        QTest::addColumn<QString>("base");
        QTest::newRow("sqlite") << QStringLiteral("sqlite");
        QTest::newRow("postgresql") << QStringLiteral("postgresql");
    }

    // A fresh, empty base of the given kind. For SQLite it is a new file in m_folder; otherwise it
    // is the address m_postgres hands out.
    QString newDatabase(const QString &kind)
    {
        if (kind == u"sqlite")
            return m_folder.filePath(QStringLiteral("base%1.sqlite").arg(++m_databaseCount));
        return m_postgres.newDatabase();
    }

    // The base as a receiver of schema 6 left it: no counters, no count of
    // reports per board.
    static void revertToSchema6(const QString &address)
    {
        // On failure, QVERIFY2 only returns from this helper; the caller must then check
        // QTest::currentTestFailed().
        QString error;
        std::unique_ptr<Store> b = Store::open(address, error);
        QVERIFY2(b, qPrintable(error));
        QSqlQuery q(b->base().connection());
        QStringList sql;
        // Drops each counter column named in Records::CounterColumns, a list split on ", ".
        for (const QString &c : Records::CounterColumns.split(QStringLiteral(", ")))
            sql << u"ALTER TABLE rapports DROP COLUMN " + c;
        // Setting the version back to 6 makes the next opening run the later migrations again.
        sql << QStringLiteral("ALTER TABLE cartes DROP COLUMN rapports")
            << QStringLiteral("UPDATE tessivo_schema SET version = 6");
        for (const QString &s : std::as_const(sql))
            QVERIFY2(q.exec(s), qPrintable(s + u' ' + q.lastError().text()));
    }

private Q_SLOTS:
    // The temporary folder must exist before any base is made. If PostgreSQL fails to start, the
    // whole run does not stop; only the PostgreSQL rows are skipped.
    void initTestCase()
    {
        QVERIFY(m_folder.isValid());
        m_noPostgres = m_postgres.start();
        if (!m_noPostgres.isEmpty())
            qWarning("PostgreSQL : %s", qPrintable(m_noPostgres));
    }

    // Stops the throwaway PostgreSQL once every test has run.
    void cleanupTestCase() { m_postgres.stop(); }

    // The increase per bucket of one counter (D2's IMPULSIONS), hourly
    // buckets from 08:00 to 11:00; readings as (hh, mm, count or none).
    void increases_data()
    {
        // Each reading is {hour, minute, count}, and a count of -1 stands for a report without
        // that input. The expected list has one increase per hourly bucket, for 08:00, 09:00 and
        // 10:00.
        QTest::addColumn<QList<QList<int>>>("samples");
        QTest::addColumn<QList<qint64>>("expected");
        // 5 at 08:10 has nothing before it. Then 5 -> 9 at 08:50 adds 4 to hour 8, and 9 -> 20 at
        // 09:05 adds 11 to hour 9. Hour 10 gets nothing.
        QTest::newRow("grows") << QList<QList<int>>{{8, 10, 5}, {8, 50, 9}, {9, 5, 20}}
                               << QList<qint64>{4, 11, 0};
        // Replaced at 09:30: counts from the new value, as increase() does.
        QTest::newRow("a drop is a reset")
            << QList<QList<int>>{{8, 10, 100}, {9, 10, 150}, {9, 30, 7}, {10, 0, 9}}
            << QList<qint64>{0, 57, 2};
        // The 09:00 report lacks the input and neither resets nor zeroes it, so 10 -> 15 at 10:20
        // adds 5 to hour 10.
        QTest::newRow("a report without it leaves it")
            << QList<QList<int>>{{8, 10, 10}, {9, 0, -1}, {10, 20, 15}} << QList<qint64>{0, 0, 5};
        // 40 at 07:30 falls before the first bucket and serves only as the base. 45 at 08:30 then
        // adds 5 to hour 8.
        QTest::newRow("from the count in force before the period")
            << QList<QList<int>>{{7, 30, 40}, {8, 30, 45}} << QList<qint64>{5, 0, 0};
        // Given in the order they arrived: the clock went back an hour after
        // 09:40; each increase goes to the hour of its report's date.
        QTest::newRow("dates out of the order counts were made in")
            << QList<QList<int>>{{9, 10, 100}, {9, 40, 150}, {8, 50, 160}, {9, 20, 170}}
            << QList<qint64>{10, 60, 0};
        // A single reading gives an increase of zero in every bucket.
        QTest::newRow("the first count has nothing to grow from")
            << QList<QList<int>>{{10, 59, 1000}} << QList<qint64>{0, 0, 0};
    }

    void increases()
    {
        QFETCH(QList<QList<int>>, samples);
        QFETCH(QList<qint64>, expected);
        // The period 08:20 to 10:40 is cut on whole hours, so the buckets start at 08:00, not
        // 08:20.
        std::optional<CounterIncreases> c = CounterIncreases::split(
            dayAt(8, 20), dayAt(10, 40), CounterIncreases::Granularity::Hour);
        QVERIFY(c);
        QCOMPARE(c->starts(), (QList<qint64>{dayAt(8, 0), dayAt(9, 0), dayAt(10, 0)}));
        // Readings go in arrival order, and each increase is taken from the previous arrival. In
        // the out-of-order row, 100 -> 150 adds 50 to hour 9, 150 -> 160 dated 08:50 adds 10 to
        // hour 8, and 160 -> 170 dated 09:20 adds 10 more to hour 9, giving {10, 60, 0}.
        for (const QList<int> &r : std::as_const(samples)) {
            // The readings go to input 2 (D2), and the second set of counts given to add is empty.
            c->add(dayAt(r[0], r[1]), one(2, r[2] < 0 ? std::nullopt : std::optional<qint64>(r[2])),
                   {});
        }
        QList<qint64> actual;
        for (const auto &bucket : c->increases())
            actual << bucket[2];
        QCOMPARE(actual, expected);
        // present() marks the inputs that received a value. Input 2 did, input 3 never did, and
        // index 8 + 2 stays false as well.
        QVERIFY(c->present()[2]);
        QVERIFY(!c->present()[3] && !c->present()[8 + 2]);
        // Hours over years are refused; months over them are not.
        QVERIFY(!CounterIncreases::split(dayAt(0, 0), dayAt(0, 0) + 3LL * 365 * 86400000,
                                         CounterIncreases::Granularity::Hour));
        const auto months = CounterIncreases::split(dayAt(0, 0), dayAt(0, 0) + 3LL * 365 * 86400000,
                                                    CounterIncreases::Granularity::Month);
        QVERIFY(months);
        QCOMPARE(months->starts().size(), 36);
        // Month 0 is March 2026, so month 10 is January 2027.
        QCOMPARE(QDateTime::fromMSecsSinceEpoch(months->starts()[10]).date(), QDate(2027, 1, 1));
    }

    // Runs once on SQLite and once on PostgreSQL.
    void stored_data() { databaseData(); }

    // Counters sent by a board: stored, refused when not whole numbers,
    // on its card, in the export, per hour and day, a late report and a
    // duplicate counted right; then the base taken back to schema 6 and
    // opened again keeps its reports and counts them.
    void stored()
    {
        QFETCH(QString, base);
        // Without a running PostgreSQL, the PostgreSQL row is skipped with the reason initTestCase
        // kept.
        if (base == u"postgresql" && !m_noPostgres.isEmpty())
            QSKIP(qPrintable(m_noPostgres));
        const QString address = newDatabase(base);
        ReceiverProcess r;
        // The receiver runs as its own process on this base. On failure, its output is shown.
        QVERIFY2(r.start({QStringLiteral("--base"), address}), r.output().constData());
        // Each body is sent as a report from login "pompe".
        const auto send = [&r](const QByteArray &body) {
            return r.send(reportRequest("pompe", "x", body));
        };
        const QByteArray ok = "HTTP/1.0 200 OK";
        // D3 reads 100 and 1000 at 09:10, then 150 and 1600 at 09:40. At 10:05 a report carries no
        // counters. At 10:30 comes the reset to 20 and 1700, which also brings D0 at 0.
        const QList<QByteArray> body{
            "VALDEC=8&DATE=" + date(9, 10) + "&UPDATE=60&NUMERO=1&IMPULSIONS_D3=100&MARCHE_D3=1000",
            "VALDEC=8&DATE=" + date(9, 40) + "&UPDATE=60&NUMERO=2&IMPULSIONS_D3=150&MARCHE_D3=1600",
            // As today, without counters.
            reportBody(0, date(10, 5), 3),
            // The meter was replaced.
            "VALDEC=9&DATE=" + date(10, 30) +
                "&UPDATE=60&NUMERO=4&IMPULSIONS_D3=20&MARCHE_D3=1700&IMPULSIONS_D0=0",
        };
        for (const QByteArray &c : body)
            QCOMPARE(status(send(c)), ok);
        // Sent again: stored once. Late (dated before the others: the
        // sender's clock went back, its count went on): stored, card unmoved.
        QCOMPARE(status(send(body[1])), ok);
        // The late report, numbered 9 and dated 08:10, brings the stored reports to five: numbers
        // 1, 2, 3, 4 and 9. The repeat of number 2 adds none.
        QCOMPARE(
            status(send("VALDEC=8&DATE=" + date(8, 10) + "&UPDATE=60&NUMERO=9&IMPULSIONS_D3=25")),
            ok);
        // Bad counts lose nothing else and say why.
        for (const auto &[bad, reason] :
             {std::pair{QByteArray("IMPULSIONS_D3=-1"),
                        QByteArray("IMPULSIONS_D3 n'est pas un nombre")},
              std::pair{QByteArray("MARCHE_D7=9007199254740992"),
                        QByteArray("MARCHE_D7 trop grand (au plus 9007199254740991)")},
              std::pair{QByteArray("MARCHE_D0="), QByteArray("MARCHE_D0 n'est pas un nombre")}}) {
            // Each refused body is otherwise valid. The 400 means the whole report is dropped, so
            // the count of reports stays at five.
            const QByteArray reply = send(reportBody(1, date(11, 0), 10) + '&' + bad);
            // 9007199254740992 is 2^53, one more than the largest integer a double holds exactly,
            // which is the limit the message names.
            QCOMPARE(status(reply), QByteArray("HTTP/1.0 400 Bad Request"));
            QVERIFY2(replyBody(reply).contains(reason), reply.constData());
        }

        QJsonObject c = board(r, QStringLiteral("pompe"));
        // Five, not six or more: the repeat and the three refused bodies are not counted.
        QCOMPARE(c[u"rapports"].toInteger(), 5);
        // The card holds the counts of the latest-dated report, from 10:30: D0 0 and D3 20. The
        // late 25, dated 08:10, does not replace them. Inputs never sent stay null.
        QCOMPARE(c[u"impulsions"].toArray(),
                 (QJsonArray{0, QJsonValue(), QJsonValue(), 20, QJsonValue(), QJsonValue(),
                             QJsonValue(), QJsonValue()}));
        QCOMPARE(c[u"marche"].toArray()[3].toInteger(), 1700);

        // A period from 0 to far in the future takes in every stored report.
        const QList<QByteArray> lines =
            r.fetch(QStringLiteral("/export.csv?login=pompe&debut=0&fin=99999999999999"))
                .split('\n');
        QCOMPARE(lines[0], QByteArray("NUMERO;VALDEC;DATE;UPDATE;LOGIN;RECU;ADRESSE;CHANGEMENT;"
                                      "INSTANT;IMPULSIONS_D0;IMPULSIONS_D1;IMPULSIONS_D2;"
                                      "IMPULSIONS_D3;IMPULSIONS_D4;IMPULSIONS_D5;IMPULSIONS_D6;"
                                      "IMPULSIONS_D7;MARCHE_D0;MARCHE_D1;MARCHE_D2;MARCHE_D3;"
                                      "MARCHE_D4;MARCHE_D5;MARCHE_D6;MARCHE_D7"));
        // The split on '\n' leaves an empty last element after the final line break.
        QCOMPARE(lines.size(), 7); // header, five reports, the last line's end
        // Drops the nine fixed columns and keeps the sixteen counter fields: eight pulse counts,
        // then eight running times.
        const auto columns = [&lines](int i) { return lines[i].split(';').mid(9); };
        // Rows come in date order, so the late 08:10 report is first; its 25 sits under
        // IMPULSIONS_D3.
        QCOMPARE(columns(1),
                 QByteArray(";;;25;;;;;;;;;;;;").split(';')); // the late one, first in time
        // Row 4 is the 10:05 report without counters, so every counter field is empty.
        QCOMPARE(columns(4), QByteArray(";;;;;;;;;;;;;;;").split(';'));
        // Row 5 is the 10:30 reset: D0 0, D3 20, and MARCHE_D3 1700 at field 8 + 3.
        QCOMPARE(columns(5), QByteArray("0;;;20;;;;;;;;1700;;;;").split(';'));

        // 08:00 to 11:00 by the hour, counts in the order they arrived, each
        // increase in its report's hour: 100 -> 150 (09:40), a reset to 20
        // (10:30), then 25, dated 08:10. Taken in date order, 25 -> 100
        // would count 75 at 09:10 and 20 as a drop after 150.
        const QString period = QStringLiteral("/api/compteurs?login=pompe&debut=%1&fin=%2&pas=%3");
        // 08:30 to 10:59 by the hour gives three buckets, the first starting at 08:00.
        QJsonObject a = json(r.fetch(period.arg(dayAt(8, 30)).arg(dayAt(10, 59)).arg(u"heure")));
        QCOMPARE(a[u"t"].toArray().size(), 3);
        QCOMPARE(a[u"t"].toArray()[0].toInteger(), dayAt(8, 0));
        // In arrival order: 100 -> 150 adds 50 to hour 9, the drop to 20 is a reset worth 20 in
        // hour 10, and 20 -> 25 adds 5 to hour 8, the hour of the late report's date.
        QCOMPARE(column(a, "impulsions", 3), (QList<qint64>{5, 50, 20}));
        // Running time goes 1000 -> 1600 (600 in hour 9) and then 1700 (100 in hour 10). The late
        // report carries none.
        QCOMPARE(column(a, "marche", 3), (QList<qint64>{0, 600, 100}));
        // Only inputs that ever carried a value are listed: D0 and D3 for pulses, D3 alone for
        // running time.
        QCOMPARE(a[u"entrees"].toObject()[u"impulsions"].toArray(), (QJsonArray{0, 3}));
        QCOMPARE(a[u"entrees"].toObject()[u"marche"].toArray(), (QJsonArray{3}));
        // From 10:00, the counts in force come from the last report dated
        // before it to arrive (the late one, 25), past the one without
        // counters: 20 is a reset.
        a = json(r.fetch(period.arg(dayAt(10, 0)).arg(dayAt(11, 0)).arg(u"heure")));
        // The count in force at 10:00 is 25, and 25 -> 20 is a drop, so the 20 counts whole.
        QCOMPARE(column(a, "impulsions", 3), (QList<qint64>{20}));
        a = json(r.fetch(period.arg(dayAt(0, 0)).arg(dayAt(23, 0)).arg(u"jour")));
        // One day bucket sums the hours: 5 + 50 + 20 = 75 pulses, and 600 + 100 = 700 seconds.
        QCOMPARE(column(a, "impulsions", 3), (QList<qint64>{75}));
        QCOMPARE(column(a, "marche", 3), (QList<qint64>{700}));
        // Refused: every hour from 0 to far in the future, an unknown step, and months over that
        // same span of over three thousand years. A hundred years by the month, 1200 buckets, is
        // accepted.
        for (const auto &[query, code] :
             {std::pair{period.arg(0).arg(99999999999999LL).arg(u"heure"), "400"},
              std::pair{period.arg(0).arg(1).arg(u"semaine"), "400"},
              std::pair{period.arg(0).arg(99999999999999LL).arg(u"mois"), "400"},
              std::pair{
                  period.arg(dayAt(0, 0)).arg(dayAt(0, 0) + 100LL * 365 * 86400000).arg(u"mois"),
                  "200"}})
            QCOMPARE(status(r.send("GET " + query.toUtf8() + " HTTP/1.0\r\n\r\n")).mid(9, 3),
                     QByteArray(code));
        // The receiver is stopped before its base is altered under it.
        QVERIFY(r.stop());

        // A base of schema 6 gains the columns and counts its reports.
        revertToSchema6(address);
        // A failure inside revertToSchema6 only returns from the helper, so the test stops here.
        if (QTest::currentTestFailed())
            return;
        // Opening the schema 6 base runs the migrations to the current schema.
        ReceiverProcess after;
        QVERIFY2(after.start({QStringLiteral("--base"), address}), after.output().constData());
        c = board(after, QStringLiteral("pompe"));
        // The count per board is rebuilt from the five stored reports.
        QCOMPARE(c[u"rapports"].toInteger(), 5);
        // The dropped counter columns leave no counts behind, so the card shows no pulses.
        QVERIFY(!c.contains(u"impulsions"));
        QCOMPARE(status(after.send(reportRequest("pompe", "x",
                                                 "VALDEC=1&DATE=" + date(12, 0) +
                                                     "&UPDATE=60&NUMERO=11&MARCHE_D1=5"))),
                 ok);
        c = board(after, QStringLiteral("pompe"));
        // Reports recorded after the migration add to the rebuilt count: 5 + 1.
        QCOMPARE(c[u"rapports"].toInteger(), 6);
        QCOMPARE(c[u"marche"].toArray()[1].toInteger(), 5);
        QVERIFY(after.stop());
        QString error;
        std::unique_ptr<Store> b = Store::open(address, error);
        QVERIFY2(b, qPrintable(error));
        QSqlQuery q(b->base().connection());
        // Read back after the receiver has stopped: the base now stands at the current schema
        // version.
        QVERIFY(q.exec(QStringLiteral("SELECT version FROM tessivo_schema")) && q.next());
        QCOMPARE(q.value(0).toInt(), Migrations::SchemaVersion);
    }

    // Runs once on SQLite and once on PostgreSQL.
    void metrics_data() { databaseData(); }

    // /metrics as Prometheus reads it: promtool finds nothing to say, a
    // login's quote, backslash and line break are escaped, refusals are
    // counted by reason, and a page of another site reads nothing.
    void metrics()
    {
        QFETCH(QString, base);
        if (base == u"postgresql" && !m_noPostgres.isEmpty())
            QSKIP(qPrintable(m_noPostgres));
        // A missing promtool fails the test instead of skipping it.
        const QString promtool = QStandardPaths::findExecutable(QStringLiteral("promtool"));
        if (promtool.isEmpty())
            QFAIL("promtool manque (paquet prometheus, scripts/dependances.sh)");
        const QString address = newDatabase(base);
        // Kept to compare with the time of the last report that /metrics gives back.
        const qint64 now = QDateTime::currentMSecsSinceEpoch();
        {
            QString error;
            std::unique_ptr<Store> b = Store::open(address, error);
            QVERIFY2(b, qPrintable(error));
            // Logins no sender can post (a line break), but a base may hold.
            const QStringList logins{QStringLiteral("guillemet\"x"), QStringLiteral("barre\\n"),
                                     QStringLiteral("ligne\nbrisée"), QStringLiteral("atelier")};
            // Written straight through the store, with no HTTP, so logins with a quote, a
            // backslash and a line break reach the base. Only "atelier", the fourth, gets
            // counters: 42 pulses and 86400 s on D1.
            for (qsizetype i = 0; i < logins.size(); ++i) {
                ReceivedReport rr;
                rr.login = logins[i];
                rr.valdec = 5;
                rr.received = rr.instant = now;
                rr.date = QDateTime::fromMSecsSinceEpoch(now).toString(
                    QStringLiteral("yyyy-MM-dd HH:mm:ss"));
                rr.period = 3600;
                rr.number = 1;
                rr.address = QStringLiteral("127.0.0.1");
                if (i == 3) {
                    rr.pulses[1] = 42;
                    rr.onTime[1] = 86400;
                }
                QCOMPARE(b->reports().record(rr), ReportWriter::Result::New);
            }
        }
        ReceiverProcess r;
        QVERIFY2(r.start({QStringLiteral("--base"), address}), r.output().constData());
        // A VALDEC that is not a number is refused, and it shows up below as the one "format"
        // refusal.
        QCOMPARE(status(r.send(reportRequest("atelier", "x", "VALDEC=x"))),
                 QByteArray("HTTP/1.0 400 Bad Request"));
        // The Host header names the loopback address the receiver is reached on; another name is
        // refused further down.
        const QByteArray reply = r.send("GET /metrics HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n");
        QCOMPARE(status(reply), QByteArray("HTTP/1.0 200 OK"));
        QVERIFY(reply.contains("\r\nContent-Type: text/plain; version=0.0.4; charset=utf-8\r\n"));
        const QByteArray metrics = replyBody(reply);

        QProcess check;
        // promtool reads the exposition on its standard input, so the write channel must be closed
        // for it to finish.
        check.start(promtool, {QStringLiteral("check"), QStringLiteral("metrics")});
        check.write(metrics);
        check.closeWriteChannel();
        QVERIFY(check.waitForFinished(60000));
        const QByteArray said = check.readAll() + check.readAllStandardError();
        // Any text at all, even a warning with exit code 0, fails the check.
        QVERIFY2(check.exitCode() == 0 && said.trimmed().isEmpty(), said.constData());

        const QList<QByteArray> lines = metrics.split('\n');
        for (const char *expected :
             {"tessivo_rapports_total{carte=\"guillemet\\\"x\"} 1",
              "tessivo_rapports_total{carte=\"barre\\\\n\"} 1",
              "tessivo_rapports_total{carte=\"ligne\\nbrisée\"} 1",
              "tessivo_impulsions_total{carte=\"atelier\",entree=\"D1\"} 42",
              "tessivo_marche_secondes_total{carte=\"atelier\",entree=\"D1\"} 86400",
              "tessivo_entree{carte=\"atelier\",entree=\"D0\"} 1",
              "tessivo_entree{carte=\"atelier\",entree=\"D1\"} 0",
              "tessivo_entree{carte=\"atelier\",entree=\"D2\"} 1",
              "tessivo_valeur{carte=\"atelier\"} 5", "tessivo_muette{carte=\"atelier\"} 0",
              "tessivo_rapports_refuses_total{raison=\"format\"} 1",
              "tessivo_rapports_refuses_total{raison=\"identifiants\"} 0",
              "tessivo_notifications_livrees_total 0"})
            QVERIFY2(lines.contains(expected), expected);
        const auto countStartingWith = [&lines](const char *start) {
            return std::count_if(lines.cbegin(), lines.cend(),
                                 [start](const QByteArray &l) { return l.startsWith(start); });
        };
        // Only atelier's D1 has pulses; inputs without a count get no line.
        QCOMPARE(countStartingWith("tessivo_impulsions_total{"), 1);
        // Four boards with eight inputs each.
        QCOMPARE(countStartingWith("tessivo_entree{"), 4 * 8);
        // The time of the last report, in seconds with a fraction.
        const QByteArray last = "tessivo_dernier_rapport_secondes{carte=\"atelier\"} ";
        const auto line = std::find_if(lines.cbegin(), lines.cend(),
                                       [&](const QByteArray &l) { return l.startsWith(last); });
        QVERIFY(line != lines.cend());
        // Times 1000 and rounded, it gives back the milliseconds recorded.
        QCOMPARE(qRound64(line->mid(last.size()).toDouble() * 1000), now);

        // Guarded as the history is: a page of another site, by its name.
        QCOMPARE(status(r.send("GET /metrics HTTP/1.0\r\nHost: attaquant.example\r\n\r\n")),
                 QByteArray("HTTP/1.0 421 Misdirected Request"));
        // Stops the receiver once every check has passed.
        QVERIFY(r.stop());
    }

    // The page in headless Chromium: a board's counters on its card, and
    // for the chosen board the block of bars, drawn.
    void page()
    {
        // The page test is skipped, not failed, without Chromium.
        const QString chromium = QStandardPaths::findExecutable(QStringLiteral("chromium"));
        if (chromium.isEmpty())
            QSKIP("Chromium est absent (paquet chromium)");
        ReceiverProcess r;
        QVERIFY2(r.start({QStringLiteral("--base"), newDatabase(QStringLiteral("sqlite"))}),
                 r.output().constData());
        // Report dates are set relative to now, so the reports are recent when the page loads.
        const QDateTime now = QDateTime::currentDateTime();
        // Reports come 50, 30 and 5 minutes back. The last has 1234 pulses and 3700 s on D0, which
        // is 61 min 40 s and shows as 01 h 01 min, plus 2 pulses on D6.
        const QList<std::pair<int, QByteArray>> samples{
            {50, "IMPULSIONS_D0=10&MARCHE_D0=100"},
            {30, "IMPULSIONS_D0=15&MARCHE_D0=1900"},
            {5, "IMPULSIONS_D0=1234&MARCHE_D0=3700&IMPULSIONS_D6=2"}};
        // Each report gets the next number, 1 to 3, so none is taken for a repeat.
        int number = 0;
        for (const auto &[minutes, counters] : samples) {
            const QByteArray date =
                now.addSecs(-60 * minutes).toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")).toUtf8();
            QCOMPARE(status(r.send(reportRequest("pompe", "x",
                                                 reportBody(1, date, ++number) + '&' + counters))),
                     QByteArray("HTTP/1.0 200 OK"));
        }
        // A fresh profile directory for each run, so no earlier browser state is reused.
        QTemporaryDir profile;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.remove(QStringLiteral("LD_PRELOAD")); // the sanitizers are for our code only
        QProcess p;
        p.setProcessEnvironment(env);
        // --virtual-time-budget gives the page's scripts 8 s of virtual time before --dump-dom
        // prints the DOM. The fragment #pompe selects the board whose counters are drawn.
        p.start(chromium,
                {QStringLiteral("--headless"), QStringLiteral("--no-sandbox"),
                 QStringLiteral("--disable-gpu"), QStringLiteral("--no-first-run"),
                 QStringLiteral("--disable-background-networking"),
                 QStringLiteral("--disable-component-update"),
                 QStringLiteral("--window-size=1280,1600"),
                 QStringLiteral("--virtual-time-budget=8000"), u"--user-data-dir=" + profile.path(),
                 QStringLiteral("--dump-dom"), r.url(QStringLiteral("/#pompe"))});
        // A browser still running after two minutes is killed, and whatever DOM it printed is
        // checked.
        if (!p.waitForFinished(120000)) {
            p.kill();
            p.waitForFinished();
        }
        const QString dom = QString::fromUtf8(p.readAllStandardOutput());
        // The thousands separator may come out as a narrow no-break space or in the other form, so
        // either is accepted.
        QVERIFY2(
            dom.contains(
                QStringLiteral("<b>D0</b> 1\u202f234 impulsions · 01 h 01 min en marche")) ||
                dom.contains(QStringLiteral("<b>D0</b> 1 234 impulsions · 01 h 01 min en marche")),
            qPrintable(dom.right(4000)));
        QVERIFY(dom.contains(QStringLiteral("<b>D6</b> 2 impulsions</li>")));
        // The test fails here unless the counters figure is in the DOM.
        const qsizetype bloc = dom.indexOf(QStringLiteral("<figure id=\"compteurs\""));
        QVERIFY2(bloc >= 0, qPrintable(dom.right(4000)));
        // Only the counters figure, up to its closing tag, is checked below.
        const QString figure = dom.mid(bloc, dom.indexOf(QStringLiteral("</figure>"), bloc) - bloc);
        // Shown, its bars too, and no message in their place.
        QVERIFY2(figure.startsWith(
                     QStringLiteral("<figure id=\"compteurs\" class=\"graphe compteurs\">")),
                 qPrintable(figure));
        QVERIFY2(figure.contains(QStringLiteral("<div class=\"toile compteurs-toile\">")),
                 qPrintable(figure));
        // The message paragraph is empty and hidden, so the bars were drawn and no message stands
        // in their place.
        QVERIFY2(figure.contains(QStringLiteral(
                     "<p id=\"compteurs-message\" class=\"discret\" hidden=\"\"></p>")),
                 qPrintable(figure));
        QVERIFY(figure.contains(QStringLiteral("par heure")));
        QVERIFY(figure.contains(QStringLiteral("<canvas id=\"compteurs-barres\"")));
        QVERIFY(r.stop());
    }

    // A real Prometheus scrapes the receiver: it reads a login with a line
    // break and a quote back as it is, takes the example configuration,
    // and runs every query of the Grafana dashboard.
    void prometheus()
    {
        // Prometheus and promtool are both required; either one missing fails the test.
        const QString binary = QStandardPaths::findExecutable(QStringLiteral("prometheus"));
        const QString promtool = QStandardPaths::findExecutable(QStringLiteral("promtool"));
        if (binary.isEmpty() || promtool.isEmpty())
            QFAIL("prometheus manque (paquet prometheus, scripts/dependances.sh)");
        // The example Prometheus configuration and the Grafana dashboard are taken from the docs
        // folder beside the tests.
        const QString docs = QStringLiteral(TESSIVO_TESTS "/../docs/grafana/");
        QProcess check;
        // The example configuration must pass promtool's check before the scrape test runs.
        check.start(promtool, {QStringLiteral("check"), QStringLiteral("config"),
                               docs + QStringLiteral("prometheus.yml")});
        QVERIFY(check.waitForFinished(60000));
        QVERIFY2(check.exitCode() == 0,
                 QByteArray(check.readAll() + check.readAllStandardError()).constData());

        const QString address = newDatabase(QStringLiteral("sqlite"));
        {
            QString error;
            std::unique_ptr<Store> b = Store::open(address, error);
            QVERIFY2(b, qPrintable(error));
            ReceivedReport rr;
            // The login has a space, quotes and a line break, all of which Prometheus must read
            // back unchanged.
            rr.login = QStringLiteral("ligne \"2\"\nbis");
            rr.valdec = 3;
            rr.received = rr.instant = QDateTime::currentMSecsSinceEpoch();
            rr.date = QStringLiteral("2026-03-01 10:00:00");
            rr.period = 3600;
            rr.number = 1;
            rr.address = QStringLiteral("127.0.0.1");
            // Pulses on input index 4, which /metrics labels D4.
            rr.pulses[4] = 17;
            QCOMPARE(b->reports().record(rr), ReportWriter::Result::New);
        }
        ReceiverProcess r;
        QVERIFY2(r.start({QStringLiteral("--base"), address}), r.output().constData());

        // Prometheus listens on its own free port, apart from the receiver's.
        const quint16 port = freePort();
        const QString configuration = m_folder.filePath(QStringLiteral("prometheus.yml"));
        QFile f(configuration);
        QVERIFY(f.open(QIODevice::WriteOnly));
        // Scrapes the receiver every second, so a series appears soon after start.
        f.write("global:\n  scrape_interval: 1s\nscrape_configs:\n  - job_name: tessivo\n"
                "    static_configs:\n      - targets: ['127.0.0.1:" +
                QByteArray::number(r.port()) + "']\n");
        f.close();
        QProcess p;
        p.setProcessChannelMode(QProcess::MergedChannels);
        // The time series storage goes in the test's temporary folder.
        p.start(binary, {u"--config.file=" + configuration,
                         u"--storage.tsdb.path=" + m_folder.filePath(QStringLiteral("tsdb")),
                         QStringLiteral("--web.listen-address=127.0.0.1:%1").arg(port)});
        QVERIFY(p.waitForStarted());
        // Queries Prometheus' HTTP API, with the PromQL percent-encoded into the URL.
        const auto request = [port](const QString &promql) {
            return json(fetch(port, "/api/v1/query?query=" + QUrl::toPercentEncoding(promql)));
        };
        // In PromQL string syntax, the quotes and the line break of the login are written \" and
        // \n.
        const QString login =
            QStringLiteral("tessivo_impulsions_total{carte=\"ligne \\\"2\\\"\\nbis\"}");
        QJsonArray result;
        // Polls for up to 60 s until a scrape has stored the series. On failure, the tail of
        // Prometheus' output is shown.
        QVERIFY2(QTest::qWaitFor(
                     [&] {
                         result = request(login)[u"data"].toObject()[u"result"].toArray();
                         return !result.isEmpty();
                     },
                     60000),
                 p.readAll().right(2000).constData());
        const QJsonObject series = result.first().toObject();
        QCOMPARE(series[u"metric"].toObject()[u"entree"].toString(), QStringLiteral("D4"));
        // An instant query gives [time, value], with the value as a string.
        QCOMPARE(series[u"value"].toArray().last().toString(), QStringLiteral("17"));
        QCOMPARE(series[u"metric"].toObject()[u"carte"].toString(),
                 QStringLiteral("ligne \"2\"\nbis"));

        QFile table(docs + QStringLiteral("tessivo.json"));
        QVERIFY(table.open(QIODevice::ReadOnly));
        const QJsonObject t = QJsonDocument::fromJson(table.readAll()).object();
        int requests = 0;
        for (const QJsonValue &panel : t[u"panels"].toArray()) {
            for (const QJsonValue &target : panel.toObject()[u"targets"].toArray()) {
                // The dashboard's $carte variable is replaced with .*, so each expression runs as
                // plain PromQL over every board.
                const QString expr = target.toObject()[u"expr"].toString().replace(
                    QStringLiteral("$carte"), QStringLiteral(".*"));
                const QJsonObject reply = request(expr);
                // Every query must run without error; one that returns no series still passes.
                QVERIFY2(reply[u"status"].toString() == u"success",
                         qPrintable(expr + u" : " + reply[u"error"].toString()));
                ++requests;
            }
        }
        // Fails if the dashboard held no query at all.
        QVERIFY(requests > 0);
        // Prometheus is stopped before the receiver it scrapes.
        p.terminate();
        QVERIFY(p.waitForFinished(30000));
        QVERIFY(r.stop());
    }
};

// Runs without a GUI, which suits the test since it drives Chromium only as a separate process.
QTEST_GUILESS_MAIN(TstCounters)
#include "tst_compteurs.moc"
