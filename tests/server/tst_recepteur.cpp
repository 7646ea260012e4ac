// The report server as its users meet it: the real receiver in a process,
// reports sent with the sender's exact bytes (by a socket of ours and by
// curl), stored in a real SQLite file and on a real PostgreSQL server, bad
// input, a flood, and the history page in headless Chromium.

#include "ReceiverProcess.h"
#include "ThrowawayPostgres.h"
#include <server/app/ReportServer.h>
#include <server/http/RequestReader.h>
#include <server/storage/Accounts.h>
#include <server/storage/Migrations.h>
#include <server/storage/ShareSummaries.h>
#include <server/storage/Store.h>
#include <server/storage/TimeShares.h>

#include <QDateTime>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMap>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QSqlError>
#include <QSqlQuery>
#include <QStandardPaths>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QTimeZone>
#include <QUrl>

#include <algorithm>
#include <csignal>
#include <limits>
#include <memory>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

// A change report's body with the given CHANGEMENT and INSTANT, as sent.
QByteArray change(const QByteArray &n, const QByteArray &instant, int valdec = 8,
                  const QByteArray &date = "2026-12-12 14:03:07", int number = 1)
{
    return "VALDEC=" + QByteArray::number(valdec) + "&DATE=" + date +
           "&UPDATE=60&NUMERO=" + QByteArray::number(number) + "&CHANGEMENT=" + n +
           "&INSTANT=" + instant;
}

QByteArray dateAgo(int minutes)
{
    return QDateTime::currentDateTime()
        .addSecs(-60LL * minutes)
        .toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"))
        .toUtf8();
}

// Every stored report of a login, from the receiver's own CSV export.
QList<QByteArray> exportCsv(const ReceiverProcess &r, const QByteArray &login)
{
    QList<QByteArray> lines =
        r.fetch(QStringLiteral("/export.csv?login=%1&debut=0&fin=99999999999999")
                    .arg(QString::fromUtf8(QUrl::toPercentEncoding(QString::fromUtf8(login)))))
            .split('\n');
    lines.removeFirst(); // header
    lines.removeAll(QByteArray());
    // The columns up to INSTANT: the counters after them are the counters'
    // suite's.
    for (QByteArray &line : lines) {
        for (int i = 0; i < 16; ++i)
            line.truncate(line.lastIndexOf(';'));
    }
    return lines;
}

// Reports sent at once, each on its own connection: the answers, in order,
// once all have come (empty for one that did not).
QList<QByteArray> sendTogether(const ReceiverProcess &r,
                               const QList<QPair<QByteArray, QByteArray>> &reports)
{
    QList<QByteArray> replies(reports.size());
    int finished = 0;
    std::vector<std::unique_ptr<QTcpSocket>> sockets;
    for (qsizetype i = 0; i < reports.size(); ++i) {
        sockets.push_back(std::make_unique<QTcpSocket>());
        QTcpSocket *s = sockets.back().get();
        QObject::connect(s, &QTcpSocket::readyRead, s,
                         [s, &replies, i] { replies[i] += s->readAll(); });
        QObject::connect(s, &QTcpSocket::disconnected, s, [&finished] { ++finished; });
        s->connectToHost(QStringLiteral("127.0.0.1"), r.port());
        s->write(reportRequest(reports[i].first, "x", reports[i].second));
    }
    QElapsedTimer wait;
    wait.start();
    while (finished < reports.size() && wait.elapsed() < 120000)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 100);
    return replies;
}

// The chart's answer computed from the stored reports themselves, on the
// buckets the answer chose: what the summaries must give.
Series expectedSeries(Store &base, const QString &login, const Series &s)
{
    QMap<qint64, QList<int>> buckets; // bucket -> min, max, inputs seen, count
    base.history().forEachReport(login, s.start, s.end, [&](const ReceivedReport &r) {
        if (!r.valdec)
            return;
        const qint64 k = (r.instant - s.origin) / s.width;
        auto it = buckets.find(k);
        if (it == buckets.end()) {
            buckets.insert(k, {*r.valdec, *r.valdec, *r.valdec, 1});
            return;
        }
        (*it)[0] = qMin((*it)[0], *r.valdec);
        (*it)[1] = qMax((*it)[1], *r.valdec);
        (*it)[2] |= *r.valdec;
        ++(*it)[3];
    });
    Series expected = s;
    expected.times.clear();
    expected.min.clear();
    expected.max.clear();
    expected.inputsOn.clear();
    expected.reports = 0;
    for (auto it = buckets.cbegin(); it != buckets.cend(); ++it) {
        expected.times << s.origin + it.key() * s.width;
        expected.min << it.value()[0];
        expected.max << it.value()[1];
        expected.inputsOn << it.value()[2];
        expected.reports += it.value()[3];
    }
    return expected;
}

} // namespace

// A report of a fixture: its time in seconds from the fixture's start, its
// value, its UPDATE, and whether it is a change report.
struct FixtureReport
{
    qint64 second = 0;
    int valdec = 0;
    qint64 period = 60;
    bool change = false;
};
using FixtureReports = QList<FixtureReport>;
// Per day of the period, the shares of time ON of D0 and D1.
using SharesByDay = QMap<int, QList<double>>;

class TstReceiver final : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_folder;
    ThrowawayPostgres m_postgres;
    QString m_noPostgres;
    int m_databaseCount = 0;

    void databaseData()
    {
        QTest::addColumn<QString>("base");
        QTest::newRow("sqlite") << QStringLiteral("sqlite");
        QTest::newRow("postgresql") << QStringLiteral("postgresql");
    }

    // A fresh store of the row's kind; skips the PostgreSQL row where no
    // server could be started.
    QString newDatabase(const QString &kind)
    {
        if (kind == u"sqlite")
            return m_folder.filePath(QStringLiteral("base%1.sqlite").arg(++m_databaseCount));
        return m_postgres.newDatabase();
    }

    QString accountsFile(const QByteArray &content, QFileDevice::Permissions permissions)
    {
        const QString path = m_folder.filePath(QStringLiteral("comptes%1").arg(++m_databaseCount));
        QFile f(path);
        f.open(QIODevice::WriteOnly);
        f.write(content);
        f.close();
        f.setPermissions(permissions);
        return path;
    }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(m_folder.isValid());
        m_noPostgres = m_postgres.start();
        if (!m_noPostgres.isEmpty())
            qWarning("PostgreSQL : %s", qPrintable(m_noPostgres));
    }

    void cleanupTestCase() { m_postgres.stop(); }

    // The request reader alone: what it accepts and how it refuses.
    void reader_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<int>("code");
        const QByteArray report = reportRequest(
            "pavure", "pavure", "VALDEC=165&DATE=2026-12-12 14:03:07&UPDATE=60&NUMERO=1");
        QTest::newRow("the sender's request") << report << 0;
        QTest::newRow("a page") << QByteArray("GET /api/etat HTTP/1.1\r\nHost: x\r\n\r\n") << 0;
        QTest::newRow("headers without an end")
            << "POST / HTTP/1.0\r\n" + QByteArray(20000, 'a') << 431;
        QTest::newRow("10 MB announced")
            << QByteArray("POST / HTTP/1.0\r\nContent-Length: 10485760\r\n\r\n") << 413;
        QTest::newRow("POST without a length") << QByteArray("POST / HTTP/1.0\r\n\r\n") << 411;
        QTest::newRow("chunked") << QByteArray(
                                        "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n")
                                 << 501;
        QTest::newRow("length not a number")
            << QByteArray("POST / HTTP/1.0\r\nContent-Length: 1x\r\n\r\n") << 400;
        QTest::newRow("negative length")
            << QByteArray("POST / HTTP/1.0\r\nContent-Length: -1\r\n\r\n") << 400;
        QTest::newRow("raw space in the target")
            << QByteArray("POST /a b HTTP/1.0\r\nContent-Length: 0\r\n\r\n") << 400;
        QTest::newRow("not HTTP") << QByteArray("HELLO\r\n\r\n") << 400;
        QTest::newRow("two different lengths")
            << QByteArray("POST / HTTP/1.0\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab")
            << 400;
        QTest::newRow("one length twice")
            << QByteArray("POST / HTTP/1.0\r\nContent-Length: 2\r\ncontent-length: 2\r\n\r\nab")
            << 0;
        QTest::newRow("bare LF") << QByteArray("GET / HTTP/1.0\n\n") << 0;
        QTest::newRow("bare LF, a body")
            << QByteArray("POST / HTTP/1.0\nHost: x\nContent-Length: 2\n\nab") << 0;
        QTest::newRow("CRLF then a bare LF") << QByteArray("GET / HTTP/1.0\r\nHost: x\n\r\n") << 0;
        QTest::newRow("bare CR in a header")
            << QByteArray("GET / HTTP/1.0\r\nHost: x\ry\r\n\r\n") << 400;
        QTest::newRow("header without a colon")
            << QByteArray("GET / HTTP/1.0\r\nbad header\r\n\r\n") << 400;
        // Which one names the site is in doubt: a proxy in front may check
        // one while the Host check here reads the other.
        QTest::newRow("two Host")
            << QByteArray("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nHost: attaquant.example\r\n\r\n")
            << 400;
        QTest::newRow("one Host twice")
            << QByteArray("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nhost: 127.0.0.1\r\n\r\n") << 400;
    }

    void reader()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(int, code);
        // Byte by byte, as the slowest network would deliver it.
        RequestReader l;
        for (qsizetype i = 0; i < bytes.size() && l.state() == RequestReader::State::Incomplete;
             ++i)
            l.add(bytes.sliced(i, 1));
        if (code == 0) {
            QCOMPARE(l.state(), RequestReader::State::Complete);
        } else {
            QCOMPARE(l.state(), RequestReader::State::Error);
            QCOMPARE(l.code(), code);
        }
        // And in one piece.
        RequestReader integer;
        integer.add(bytes);
        QCOMPARE(integer.state(), l.state());
    }

    void storage_data() { databaseData(); }

    // Sender's bytes and curl land in the store, a duplicate once, a wrong
    // password nowhere; a restart keeps everything.
    void storage()
    {
        QFETCH(QString, base);
        if (base == u"postgresql" && !m_noPostgres.isEmpty())
            QSKIP(qPrintable(m_noPostgres));
        const QString address = newDatabase(base);
        const QString csv =
            m_folder.filePath(QStringLiteral("export%1.csv").arg(++m_databaseCount));
        // SQL metacharacters in a login and a password: text, never run.
        const QByteArray malicious = "a'b\";DROP/**/TABLE/**/rapports;--";
        const QString accounts = accountsFile("# essai\npavure:pavure\n" + malicious + ":p'%;\n",
                                              QFileDevice::ReadOwner | QFileDevice::WriteOwner);
        const QStringList arguments{QStringLiteral("--base"),    address,
                                    QStringLiteral("--csv"),     csv,
                                    QStringLiteral("--comptes"), accounts};
        {
            ReceiverProcess r;
            QVERIFY2(r.start(arguments), r.output().constData());
            const QByteArray report = reportRequest(
                "pavure", "pavure", "VALDEC=165&DATE=2026-12-12 14:03:07&UPDATE=60&NUMERO=1");
            for (int round = 0; round < 2; ++round) {
                const QByteArray reply = r.send(report);
                QCOMPARE(status(reply), QByteArray("HTTP/1.0 200 OK"));
                QCOMPARE(QString::fromUtf8(replyBody(reply)),
                         QStringLiteral("Rapport n°1 reçu : 165"));
            }
            const QByteArray refused = r.send(reportRequest(
                "pavure", "faux", "VALDEC=7&DATE=2026-12-12 14:04:07&UPDATE=60&NUMERO=2"));
            QCOMPARE(status(refused), QByteArray("HTTP/1.0 403 Forbidden"));
            QCOMPARE(QString::fromUtf8(replyBody(refused)),
                     QStringLiteral("Login ou mot de passe refusé."));
            QCOMPARE(
                status(r.send(reportRequest(
                    "inconnu", "pavure", "VALDEC=7&DATE=2026-12-12 14:04:07&UPDATE=60&NUMERO=2"))),
                QByteArray("HTTP/1.0 403 Forbidden"));

            // curl, with the sender's headers, an empty VALDEC (the window
            // before its first reading) and the sly login.
            QProcess curl;
            curl.start(QStringLiteral("curl"),
                       {QStringLiteral("-s"), QStringLiteral("--http1.0"), QStringLiteral("-H"),
                        QStringLiteral("Host: 127.0.0.1"), QStringLiteral("-H"),
                        QStringLiteral("User-Agent:"), QStringLiteral("-H"),
                        QStringLiteral("Accept: www/source, text/html, video/mpeg, image/jpeg, "
                                       "image/x-tiff"),
                        QStringLiteral("-H"),
                        QStringLiteral("Content-type: application/x-www-form-urlencoded"),
                        QStringLiteral("--data-binary"),
                        QStringLiteral("VALDEC=&DATE=2026-12-12 14:05:07&UPDATE=60&NUMERO=3"),
                        QStringLiteral("--path-as-is"), QStringLiteral("--globoff"),
                        r.url(QStringLiteral("/x/y.php?&LOGIN=%1&PASS=p'%;&ACTION=ECRITURE")
                                  .arg(QString::fromUtf8(malicious)))});
            if (!curl.waitForStarted())
                QSKIP("curl est absent (paquet curl)");
            QVERIFY(curl.waitForFinished(15000));
            QVERIFY2(curl.exitCode() == 0, curl.readAllStandardError().constData());
            QCOMPARE(QString::fromUtf8(curl.readAll()), QStringLiteral("Rapport n°3 reçu : "));
            QVERIFY(r.stop());
        }
        {
            ReceiverProcess r;
            QVERIFY2(r.start(arguments), r.output().constData());
            QCOMPARE(exportCsv(r, "pavure").size(), 1);
            QVERIFY(
                exportCsv(r, "pavure").first().startsWith("1;165;2026-12-12 14:03:07;60;pavure;"));
            const QList<QByteArray> sly = exportCsv(r, malicious);
            QCOMPARE(sly.size(), 1);
            QVERIFY2(sly.first().startsWith(
                         "3;;2026-12-12 14:05:07;60;\"a'b\"\";DROP/**/TABLE/**/rapports;--\";"),
                     sly.first().constData());
            const QJsonArray boards = QJsonDocument::fromJson(r.fetch(QStringLiteral("/api/etat")))
                                          .object()
                                          .value(QStringLiteral("cartes"))
                                          .toArray();
            QCOMPARE(boards.size(), 2);
            QVERIFY(r.stop());
        }
        QFile f(csv);
        QVERIFY(f.open(QIODevice::ReadOnly));
        QCOMPARE(f.readAll(), QByteArray("NUMERO;VALDEC;DATE;UPDATE;LOGIN\n"
                                         "1;165;2026-12-12 14:03:07;60;pavure\n"
                                         "3;;2026-12-12 14:05:07;60;\"" +
                                         QByteArray(malicious).replace("\"", "\"\"") + "\"\n"));
    }

    void badInputs_data() { databaseData(); }

    // Nothing badly formed is stored, each gets its 4xx, and the receiver
    // goes on answering.
    void badInputs()
    {
        QFETCH(QString, base);
        if (base == u"postgresql" && !m_noPostgres.isEmpty())
            QSKIP(qPrintable(m_noPostgres));
        ReceiverProcess r;
        QVERIFY2(r.start({QStringLiteral("--base"), newDatabase(base)}), r.output().constData());

        const QList<QPair<QByteArray, QByteArray>> body{
            {"DATE=2026-12-12 14:03:07&UPDATE=60&NUMERO=1", "VALDEC manquant"},
            {"VALDEC=abc&DATE=2026-12-12 14:03:07&UPDATE=60&NUMERO=1", "VALDEC"},
            {"VALDEC=256&DATE=2026-12-12 14:03:07&UPDATE=60&NUMERO=1", "VALDEC"},
            {"VALDEC=1;DROP TABLE rapports&DATE=2026-12-12 14:03:07&UPDATE=60&NUMERO=1", "VALDEC"},
            {"VALDEC=1&DATE=2026-13-45 99:03:07&UPDATE=60&NUMERO=1", "DATE"},
            {"VALDEC=1&DATE=');DELETE FROM rapports;--&UPDATE=60&NUMERO=1", "DATE"},
            {"VALDEC=1&DATE=2026-12-12 14:03:07&UPDATE=soixante&NUMERO=1", "UPDATE"},
            {"VALDEC=1&DATE=2026-12-12 14:03:07&UPDATE=60&NUMERO=1 OR 1=1", "NUMERO"},
            {"VALDEC=1&DATE=2026-12-12 14:03:07&UPDATE=60&NUMERO=99999999999999999999",
             "NUMERO trop grand (au plus 9007199254740991)"},
            {"VALDEC=1&DATE=2026-12-12 14:03:07&UPDATE=60&NUMERO=9007199254740992",
             "NUMERO trop grand"},
            {"VALDEC=1&DATE=2026-12-12 14:03:07&UPDATE=99999999999999999&NUMERO=1",
             "UPDATE trop grand"},
            {"VALDEC=1&DATE=2026-12-12 14:03:07&UPDATE=60&NUMERO=-1", "NUMERO n'est pas un nombre"},
            {"VALDEC=1&DATE=2026-02-29 14:03:07&UPDATE=60&NUMERO=1", "DATE illisible"},
            {"VALDEC=1&DATE=0000-01-01 00:00:00&UPDATE=60&NUMERO=1", "DATE illisible"},
            {"VALDEC=1&DATE=2026-12-12 14:03:07\n&UPDATE=60&NUMERO=1", "DATE illisible"},
            // A change report's two fields.
            {change("0", "2026-12-12T14%3A03%3A07.120%2B01%3A00"),
             "CHANGEMENT n'est pas un nombre entier positif"},
            {change("-1", "2026-12-12T14%3A03%3A07.120%2B01%3A00"), "CHANGEMENT n'est pas"},
            {change("", "2026-12-12T14%3A03%3A07.120%2B01%3A00"), "CHANGEMENT n'est pas"},
            {change("99999999999999999999", "2026-12-12T14%3A03%3A07.120%2B01%3A00"),
             "CHANGEMENT trop grand"},
            {change("1", "2026-12-12T14%3A03%3A07.120"), "INSTANT illisible"},
            {change("1", "2026-12-12 14%3A03%3A07.120%2B01%3A00"), "INSTANT illisible"},
            {change("1", "2026-02-30T14%3A03%3A07.120%2B01%3A00"), "INSTANT illisible"},
            {change("1", "2026-12-12T24%3A03%3A07.120%2B01%3A00"), "INSTANT illisible"},
            {change("1", "2026-12-12T14%3A03%3A07.120%2B15%3A00"), "INSTANT illisible"},
            {change("1", "0000-12-12T14%3A03%3A07.120Z"), "INSTANT illisible"},
            {change("1", ""), "INSTANT illisible"},
            {"VALDEC=1&DATE=2026-12-12 14:03:07&UPDATE=60&NUMERO=1&CHANGEMENT=1",
             "CHANGEMENT sans INSTANT"},
            {"VALDEC=1&DATE=2026-12-12 "
             "14:03:07&UPDATE=60&NUMERO=1&INSTANT=2026-12-12T14%3A03%3A07Z",
             "INSTANT sans CHANGEMENT"},
        };
        for (const auto &[text, reason] : body) {
            const QByteArray reply = r.send(reportRequest("pavure", "x", text));
            QVERIFY2(status(reply) == "HTTP/1.0 400 Bad Request", text.constData());
            QVERIFY2(replyBody(reply).contains(reason), replyBody(reply).constData());
        }
        // A login is a name: 255 bytes at most, counted in UTF-8 (a board
        // that sends kilobytes would have them kept with each report).
        {
            const QByteArray accented = QString(128, QChar(0xE9)).toUtf8(); // 256 bytes
            const QByteArray reply =
                r.send(reportRequest(accented, "x", reportBody(3, "2026-12-12 14:03:07", 1)));
            QCOMPARE(status(reply), QByteArray("HTTP/1.0 400 Bad Request"));
            QCOMPARE(QString::fromUtf8(replyBody(reply)),
                     QStringLiteral("Rapport refusé : LOGIN trop long (255 octets au plus)."));
            QVERIFY(exportCsv(r, accented).isEmpty());
            const QByteArray atLimit(255, 'l');
            QCOMPARE(status(r.send(
                         reportRequest(atLimit, "x", reportBody(3, "2026-12-12 14:03:07", 1)))),
                     QByteArray("HTTP/1.0 200 OK"));
            QCOMPARE(exportCsv(r, atLimit).size(), 1);
        }
        // A NUL in a login cannot be stored by PostgreSQL: it is refused
        // alone, before it reaches a lot of other boards' reports.
        {
            const QByteArray withNul("a\0b", 3);
            const QByteArray reply =
                r.send(reportRequest(withNul, "x", reportBody(3, "2026-12-12 14:03:07", 1)));
            QCOMPARE(status(reply), QByteArray("HTTP/1.0 400 Bad Request"));
            QVERIFY(exportCsv(r, withNul).isEmpty());
        }
        QCOMPARE(status(r.send("POST /t.php?&LOGIN=x&ACTION=LECTURE HTTP/1.0\r\n"
                               "Content-Length: 0\r\n\r\n")),
                 QByteArray("HTTP/1.0 400 Bad Request"));
        QCOMPARE(status(r.send("DELETE / HTTP/1.0\r\n\r\n")),
                 QByteArray("HTTP/1.0 405 Method Not Allowed"));
        QCOMPARE(status(r.send("GET /nulle-part HTTP/1.0\r\n\r\n")),
                 QByteArray("HTTP/1.0 404 Not Found"));

        // 10 MB of body: refused from its length, the connection closed
        // long before the 10 MB could have been read.
        {
            QTcpSocket s;
            s.connectToHost(QStringLiteral("127.0.0.1"), r.port());
            QVERIFY(s.waitForConnected(5000));
            s.write("POST /tessivo.php?&LOGIN=a&PASS=b&ACTION=ECRITURE HTTP/1.0\r\n"
                    "Content-Length: 10485760\r\n\r\n");
            const QByteArray chunk(64 * 1024, 'V');
            qint64 sent = 0;
            QByteArray reply;
            while (sent < 10485760 && s.state() == QAbstractSocket::ConnectedState) {
                sent += s.write(chunk);
                s.waitForBytesWritten(1000);
                reply += s.readAll();
                if (reply.contains("\r\n\r\n"))
                    break;
            }
            while (s.state() == QAbstractSocket::ConnectedState && s.waitForReadyRead(3000))
                reply += s.readAll();
            reply += s.readAll();
            QCOMPARE(status(reply), QByteArray("HTTP/1.0 413 Payload Too Large"));
            QVERIFY2(sent < 10485760, QByteArray::number(sent).constData());
        }
        // A header that never ends: cut at its size bound, or at the deadline.
        QCOMPARE(status(r.send("POST / HTTP/1.0\r\nX-Long: " + QByteArray(40000, 'x'))),
                 QByteArray("HTTP/1.0 431 Request Header Fields Too Large"));
        QCOMPARE(status(r.send("POST / HTTP/1.0\r\nHost: 127.0.0.1\r\n", 20000)),
                 QByteArray("HTTP/1.0 408 Request Timeout"));

        const QByteArray valid = reportRequest("pavure", "x", reportBody(12, dateAgo(1), 5));
        QCOMPARE(QString::fromUtf8(replyBody(r.send(valid))),
                 QStringLiteral("Rapport n°5 reçu : 12"));
        // The largest number the page shows exactly is still a number.
        QCOMPARE(QString::fromUtf8(replyBody(r.send(reportRequest(
                     "pavure", "x",
                     "VALDEC=1&DATE=" + dateAgo(1) + "&UPDATE=60&NUMERO=9007199254740991")))),
                 QStringLiteral("Rapport n°9007199254740991 reçu : 1"));
        QCOMPARE(exportCsv(r, "pavure").size(), 2);
        QVERIFY(r.stop());
    }

    void flood_data() { databaseData(); }

    // 1,000 reports from 20 connections at once, a tenth of them sent twice:
    // each stored exactly once.
    void flood()
    {
        QFETCH(QString, base);
        if (base == u"postgresql" && !m_noPostgres.isEmpty())
            QSKIP(qPrintable(m_noPostgres));
        ReceiverProcess r;
        QVERIFY2(r.start({QStringLiteral("--base"), newDatabase(base)}), r.output().constData());

        constexpr int clients = 20;
        constexpr int perClient = 55; // 50 reports and 5 sent again
        int answered = 0;
        int good = 0;
        QList<QTcpSocket *> sockets;
        // A report sent again carries the same date as the first time.
        QList<QByteArray> dates;
        for (int number = 0; number <= clients * 50; ++number) {
            dates << QDateTime::currentDateTime()
                         .addSecs(-number)
                         .toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"))
                         .toUtf8();
        }
        std::function<void(int, int)> send = [&](int client, int n) {
            if (n == perClient)
                return;
            auto *s = new QTcpSocket;
            sockets << s;
            auto *received = new QByteArray;
            QObject::connect(s, &QTcpSocket::readyRead, s,
                             [s, received] { *received += s->readAll(); });
            QObject::connect(s, &QTcpSocket::disconnected, s, [&, s, received, client, n] {
                *received += s->readAll();
                // "Not now" from a receiver held up (a loaded machine):
                // sent again, as a board does.
                if (status(*received) == "HTTP/1.0 503 Service Unavailable" &&
                    received->contains("\r\nRetry-After: ")) {
                    delete received;
                    send(client, n);
                    return;
                }
                ++answered;
                const int number = client * 50 + (n < 50 ? n : n - 50) + 1;
                if (replyBody(*received) ==
                    QStringLiteral("Rapport n°%1 reçu : %2").arg(number).arg(number % 256).toUtf8())
                    ++good;
                delete received;
                send(client, n + 1);
            });
            s->connectToHost(QStringLiteral("127.0.0.1"), r.port());
            const int number = client * 50 + (n < 50 ? n : n - 50) + 1;
            s->write(reportRequest("deluge", "x", reportBody(number % 256, dates[number], number)));
        };
        for (int c = 0; c < clients; ++c)
            send(c, 0);
        QTRY_COMPARE_WITH_TIMEOUT(answered, clients * perClient, 120000);
        QCOMPARE(good, clients * perClient);
        qDeleteAll(sockets);

        const QList<QByteArray> lines = exportCsv(r, "deluge");
        QSet<QByteArray> numbers;
        for (const QByteArray &l : lines)
            numbers.insert(l.left(l.indexOf(';')));
        QCOMPARE(lines.size(), clients * 50);
        QCOMPARE(numbers.size(), clients * 50);
        QCOMPARE(QString::fromUtf8(replyBody(
                     r.send(reportRequest("deluge", "x", reportBody(1, dateAgo(0), 9999))))),
                 QStringLiteral("Rapport n°9999 reçu : 1"));
        QVERIFY(r.stop());
    }

    void summaries_data() { databaseData(); }

    // Long periods are read from the interval summaries: the same answer as
    // the reports give, a pulse within an hour still shows, a duplicate is
    // counted once, and a base of the previous schema gets its summaries.
    void summaries()
    {
        QFETCH(QString, base);
        if (base == u"postgresql" && !m_noPostgres.isEmpty())
            QSKIP(qPrintable(m_noPostgres));
        const QString address = newDatabase(base);
        QString error;
        std::unique_ptr<Store> b = Store::open(address, error);
        QVERIFY2(b, qPrintable(error));

        // Two days, a report every two minutes from 7 past the hour; inputs
        // D0-D5 vary, D6 is on in one report only, a few have no value, and
        // one in ten comes again, the same, and must count once.
        const qint64 t0 = QDateTime(QDate(2026, 3, 1), QTime(0, 7), Qt::UTC).toMSecsSinceEpoch();
        const qint64 hour = 3600000;
        constexpr int pulse = 700;
        const auto report = [&](const QString &login, qint64 instant, std::optional<int> v,
                                qint64 number) {
            ReceivedReport r;
            r.login = login;
            r.valdec = v;
            r.instant = instant;
            r.received = instant;
            r.number = number;
            r.period = 120;
            r.address = QStringLiteral("127.0.0.1");
            r.date = QDateTime::fromMSecsSinceEpoch(instant, Qt::UTC)
                         .toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
            return r;
        };
        const auto send = [&](Store &target, int start, int end) {
            for (int i = start; i < end; ++i) {
                const std::optional<int> v =
                    i % 97 == 5 ? std::nullopt
                                : std::optional<int>((i * 37) % 64 | (i == pulse ? 64 : 0));
                ReceivedReport r = report(QStringLiteral("atelier"), t0 + i * 120000LL, v, i + 1);
                QCOMPARE(target.reports().record(r), ReportWriter::Result::New);
                if (i % 10 == 0)
                    QCOMPARE(target.reports().record(r), ReportWriter::Result::Duplicate);
                if (i % 15 == 0) {
                    QCOMPARE(target.reports().record(
                                 report(QStringLiteral("voisine"), t0 + i * 120000LL, 255, i + 1)),
                             ReportWriter::Result::New);
                }
            }
        };
        send(*b, 0, 1440);
        if (QTest::currentTestFailed())
            return;

        struct Range
        {
            const char *name;
            qint64 start, end;
            int points;
            qint64 step;
        };
        const QList<Range> ranges{
            {"two days, hourly cells", t0 - hour, t0 + 49 * hour, 40, hour},
            {"six hours off the hour, ten-minute cells", t0 + 20 * hour + 13 * 60000,
             t0 + 26 * hour + 13 * 60000, 30, 600000},
            {"ends mid-hour before later reports", t0 + 3 * hour, t0 + 30 * hour + 25 * 60000, 20,
             hour},
            {"two hours, from the reports", t0 + 5 * hour, t0 + 7 * hour, 100, 0},
            {"nothing stored there", t0 + 100 * hour, t0 + 300 * hour, 50, hour},
        };
        const auto check = [&](Store &reopened) {
            for (const Range &p : ranges) {
                const Series s =
                    reopened.history().series(QStringLiteral("atelier"), p.start, p.end, p.points);
                QVERIFY2(s.step == p.step, p.name);
                QVERIFY2(s.start == p.start && s.end == p.end, p.name);
                QVERIFY2(s.origin <= p.start && s.origin > p.start - qMax<qint64>(s.step, 1),
                         p.name);
                // The count is the period's, as its export has them.
                qint64 exported = 0;
                reopened.history().forEachReport(
                    QStringLiteral("atelier"), p.start, p.end,
                    [&](const ReceivedReport &r) { exported += r.valdec.has_value(); });
                QVERIFY2(s.reports == exported, p.name);
                QVERIFY2(s.times.size() <= p.points + 1, p.name);
                const Series expected = expectedSeries(reopened, QStringLiteral("atelier"), s);
                QVERIFY2(s.times == expected.times, p.name);
                QVERIFY2(s.min == expected.min, p.name);
                QVERIFY2(s.max == expected.max, p.name);
                QVERIFY2(s.inputsOn == expected.inputsOn, p.name);
                QVERIFY2(s.reports == expected.reports, p.name);
            }
            // Two days in ten buckets of five hours: the one report with D6
            // on still lights it in exactly one bucket; D7 was never on.
            const Series s =
                reopened.history().series(QStringLiteral("atelier"), t0, t0 + 48 * hour, 10);
            QCOMPARE(s.step, hour);
            QCOMPARE(
                std::count_if(s.inputsOn.cbegin(), s.inputsOn.cend(), [](int a) { return a & 64; }),
                1);
            QVERIFY(std::none_of(s.inputsOn.cbegin(), s.inputsOn.cend(),
                                 [](int a) { return a & 128; }));
            QCOMPARE(s.reports, 1440 - 15);
        };
        check(*b);
        if (QTest::currentTestFailed())
            return;

        // The base as the previous receiver left it: no summaries, schema 1.
        // Opening it builds them from the reports and keeps every report.
        QSqlQuery older(b->base().connection());
        QVERIFY(older.exec(QStringLiteral("DROP TABLE resumes")));
        // Schema 1's table (one table, not months), with its key of
        // (login, date, number).
        for (const char *sql :
             {"CREATE TABLE r1 (id %1, recu BIGINT NOT NULL,"
              " adresse TEXT NOT NULL, login TEXT NOT NULL, numero BIGINT NOT NULL,"
              " valdec INTEGER, date_rapport TEXT NOT NULL, instant BIGINT NOT NULL,"
              " periode BIGINT NOT NULL, UNIQUE (login, date_rapport, numero))",
              "INSERT INTO r1 SELECT id, recu, adresse, login, numero, valdec, date_rapport,"
              " instant, periode FROM rapports",
              "DROP TABLE rapports", "DROP TABLE parts", "ALTER TABLE r1 RENAME TO rapports",
              "CREATE INDEX rapports_historique ON rapports (login, instant, valdec)"})
            QVERIFY2(older.exec(QString::fromLatin1(sql).arg(
                         QLatin1String(base == u"sqlite" ? "INTEGER PRIMARY KEY AUTOINCREMENT"
                                                         : "BIGINT GENERATED BY DEFAULT AS"
                                                           " IDENTITY PRIMARY KEY"))),
                     sql);
        QVERIFY(older.exec(QStringLiteral("UPDATE tessivo_schema SET version = 1")));
        older.finish();
        b.reset();
        b = Store::open(address, error);
        QVERIFY2(b, qPrintable(error));
        QSqlQuery q(b->base().connection());
        QVERIFY(q.exec(QStringLiteral("SELECT version FROM tessivo_schema")) && q.next());
        QCOMPARE(q.value(0).toInt(), Migrations::SchemaVersion);
        QVERIFY(q.exec(QStringLiteral("SELECT COUNT(*) FROM rapports")) && q.next());
        QCOMPARE(q.value(0).toLongLong(), 1440 + 96);
        q.finish();
        check(*b);
        if (QTest::currentTestFailed())
            return;
        // A report stored before the migration, sent again, is still known.
        QCOMPARE(b->reports().record(report(QStringLiteral("atelier"), t0, 0, 1)),
                 ReportWriter::Result::Duplicate);

        // Reports stored after the migration add to its cells.
        send(*b, 1440, 1500);
        if (QTest::currentTestFailed())
            return;
        const Series s = b->history().series(QStringLiteral("atelier"), t0, t0 + 51 * hour, 17);
        QCOMPARE(s.step, hour);
        const Series expected = expectedSeries(*b, QStringLiteral("atelier"), s);
        QCOMPARE(s.min, expected.min);
        QCOMPARE(s.max, expected.max);
        QCOMPARE(s.inputsOn, expected.inputsOn);
        QCOMPARE(s.reports, expected.reports);
    }

    void extremeSeries_data()
    {
        QTest::addColumn<qint64>("start");
        QTest::addColumn<qint64>("end");
        QTest::addColumn<int>("points");
        constexpr qint64 max = std::numeric_limits<qint64>::max();
        constexpr qint64 min = std::numeric_limits<qint64>::min();
        QTest::newRow("from 0 to the largest") << qint64(0) << max << 1500;
        QTest::newRow("smallest to largest") << min << max << 1500;
        QTest::newRow("reversed extremes") << max << min << 1500;
        QTest::newRow("a million points asked") << qint64(0) << qint64(1e13) << 1000000;
        QTest::newRow("largest, empty") << max << max << 10;
    }

    // Periods at the ends of the 64-bit range: no overflow, a bounded number
    // of buckets, each at its own time.
    void extremeSeries()
    {
        QFETCH(qint64, start);
        QFETCH(qint64, end);
        QFETCH(int, points);
        QString error;
        std::unique_ptr<Store> b = Store::open(newDatabase(QStringLiteral("sqlite")), error);
        QVERIFY2(b, qPrintable(error));
        ReceivedReport r;
        r.login = QStringLiteral("x");
        r.address = QStringLiteral("127.0.0.1");
        r.date = QStringLiteral("2026-01-01 00:00:00");
        for (int i = 0; i < 50; ++i) {
            r.valdec = i;
            r.number = i;
            r.instant = r.received = 1767225600000 + i * 60000LL;
            QCOMPARE(b->reports().record(r), ReportWriter::Result::New);
        }
        const Series s = b->history().series(QStringLiteral("x"), start, end, points);
        QVERIFY(s.times.size() <= qMin(points, 2000) + 1);
        QVERIFY(std::adjacent_find(s.times.cbegin(), s.times.cend(),
                                   [](qint64 a, qint64 c) { return a >= c; }) == s.times.cend());
    }

    // A hostile client against one receiver: each answer as documented.
    void attacks()
    {
        const QString csv = m_folder.filePath(QStringLiteral("attaques.csv"));
        const QString base = newDatabase(QStringLiteral("sqlite"));
        ReceiverProcess r;
        QVERIFY2(r.start({QStringLiteral("--base"), base, QStringLiteral("--csv"), csv}),
                 r.output().constData());
        const QByteArray first = dateAgo(1);
        QVERIFY(r.send(reportRequest("atelier", "x", reportBody(3, first, 1))).contains("200 OK"));
        // The same login, date and number with another value: a restarted
        // sender after a clock step back, stored as a report of its own.
        QCOMPARE(QString::fromUtf8(
                     replyBody(r.send(reportRequest("atelier", "x", reportBody(9, first, 1))))),
                 QStringLiteral("Rapport n°1 reçu : 9"));

        // Periods out of range or reversed: refused at once, as a bad request.
        for (const char *range : {"debut=0&fin=9223372036854775807",
                                  "debut=-9223372036854775808&fin=9223372036854775807",
                                  "debut=2000&fin=1000", "debut=abc"}) {
            for (const char *path : {"/api/serie", "/api/rapports", "/api/parts", "/export.csv"}) {
                const QByteArray reply = r.send(QByteArray("GET ") + path + "?login=atelier&" +
                                                range + " HTTP/1.0\r\n\r\n");
                QVERIFY2(status(reply) == "HTTP/1.0 400 Bad Request", range);
            }
        }
        const QJsonObject series =
            QJsonDocument::fromJson(
                r.fetch(QStringLiteral("/api/serie?login=atelier&debut=0&fin=99999999999999")))
                .object();
        QCOMPARE(series.value(QStringLiteral("rapports")).toInt(), 2);

        // A client that half-closes right after its request still gets the answer.
        {
            QTcpSocket s;
            s.connectToHost(QStringLiteral("127.0.0.1"), r.port());
            QVERIFY(s.waitForConnected(5000));
            s.write(reportRequest("atelier", "x", reportBody(4, dateAgo(0), 2)));
            QVERIFY(s.waitForBytesWritten(5000));
            ::shutdown(static_cast<int>(s.socketDescriptor()), SHUT_WR);
            QByteArray reply;
            while (s.state() == QAbstractSocket::ConnectedState && s.waitForReadyRead(5000))
                reply += s.readAll();
            reply += s.readAll();
            QCOMPARE(QString::fromUtf8(replyBody(reply)), QStringLiteral("Rapport n°2 reçu : 4"));
        }

        // A sender whose clock is far ahead does not hold its card for ever:
        // the card shows the report received last.
        QVERIFY(r.send(reportRequest("atelier", "x", reportBody(5, "9999-12-31 23:59:59", 3)))
                    .contains("200 OK"));
        QVERIFY(
            r.send(reportRequest("atelier", "x", reportBody(6, dateAgo(0), 4))).contains("200 OK"));
        const QJsonArray boards = QJsonDocument::fromJson(r.fetch(QStringLiteral("/api/etat")))
                                      .object()
                                      .value(QStringLiteral("cartes"))
                                      .toArray();
        QCOMPARE(boards.size(), 1);
        QCOMPARE(boards.first().toObject().value(QStringLiteral("numero")).toInt(), 4);

        // Logins a spreadsheet would run as formulas, or that would split a
        // line: neutralised and quoted, in the export and in the --csv copy.
        const QList<QPair<QByteArray, QByteArray>> logins{
            {"=1+2", "'=1+2"}, {"+1", "'+1"}, {"-1", "'-1"}, {"@x", "'@x"}, {"a\rb", "\"a\rb\""},
        };
        QByteArray csvCopy;
        for (const auto &[login, written] : logins) {
            QVERIFY(r.send(reportRequest(login, "x",
                                         "VALDEC=1&DATE=2026-12-12 14:03:07&UPDATE=60&NUMERO=1"))
                        .contains("200 OK"));
            const QByteArray csvExport = r.fetch(
                QStringLiteral("/export.csv?login=%1&debut=0&fin=99999999999999")
                    .arg(QString::fromLatin1(QUrl::toPercentEncoding(QString::fromUtf8(login)))));
            QVERIFY2(
                csvExport.contains(QByteArray("\n1;1;2026-12-12 14:03:07;60;" + written + ';')),
                csvExport.constData());
            csvCopy += "1;1;2026-12-12 14:03:07;60;" + written + '\n';
        }

        // A base that fails while the server runs: the page's data is
        // answered 503, never an empty 200.
        {
            QSqlDatabase db =
                QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("casse"));
            db.setDatabaseName(base);
            QVERIFY(db.open());
            QVERIFY(QSqlQuery(db).exec(QStringLiteral("DROP TABLE cartes")));
            QVERIFY(QSqlQuery(db).exec(QStringLiteral("DROP TABLE rapports")));
            QVERIFY(QSqlQuery(db).exec(QStringLiteral("DROP TABLE resumes")));
            db.close();
        }
        QSqlDatabase::removeDatabase(QStringLiteral("casse"));
        for (const char *path : {"/api/etat", "/api/serie?login=atelier",
                                 "/api/rapports?login=atelier", "/export.csv?login=atelier"}) {
            QVERIFY2(status(r.send(QByteArray("GET ") + path + " HTTP/1.0\r\n\r\n")) ==
                         "HTTP/1.0 503 Service Unavailable",
                     path);
        }
        QVERIFY(r.stop());
        QFile f(csv);
        QVERIFY(f.open(QIODevice::ReadOnly));
        QVERIFY2(f.readAll().endsWith(csvCopy), csvCopy.constData());

        // A --csv copy that cannot be written: one French warning, the
        // reports still stored and answered.
        if (QFile::exists(QStringLiteral("/dev/full"))) {
            ReceiverProcess full;
            QVERIFY2(full.start({QStringLiteral("--base"), newDatabase(QStringLiteral("sqlite")),
                                 QStringLiteral("--csv"), QStringLiteral("/dev/full")}),
                     full.output().constData());
            for (int i = 1; i <= 3; ++i) {
                QVERIFY(full.send(reportRequest("atelier", "x", reportBody(i, dateAgo(i), i)))
                            .contains("200 OK"));
            }
            QVERIFY(full.stop());
            const QString errors = QString::fromUtf8(full.errors());
            QCOMPARE(errors.count(QStringLiteral("copie CSV /dev/full non écrite")), 1);
        }
    }

    void accounts_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<QString>("login");
        QTest::addColumn<QString>("pass");
        QTest::addColumn<bool>("accepts");
        QTest::addColumn<QString>("warning");
        QTest::newRow("blanks around both") << QByteArray("  pavure :\tsecret \r\n") << "pavure"
                                            << "secret" << true << QString();
        QTest::newRow("indented comment")
            << QByteArray("   # pavure:secret\nautre:x\n") << "# pavure"
            << "secret" << false << QString();
        QTest::newRow("login twice: the first kept")
            << QByteArray("pavure:secret\npavure:autre\n") << "pavure"
            << "autre" << false << "ligne 2 : le login « pavure » est déjà à la ligne 1";
        QTest::newRow("no account") << QByteArray("# rien\n\n") << "pavure"
                                    << "secret" << false << "aucun compte";
    }

    // The accounts file as people write it by hand.
    void accounts()
    {
        QFETCH(QByteArray, content);
        QFETCH(QString, login);
        QFETCH(QString, pass);
        QFETCH(bool, accepts);
        QFETCH(QString, warning);
        QString error;
        const std::optional<Accounts> c = Accounts::read(
            accountsFile(content, QFileDevice::ReadOwner | QFileDevice::WriteOwner), error);
        QVERIFY2(c, qPrintable(error));
        QCOMPARE(c->accepts(login, pass), accepts);
        if (warning.isEmpty())
            QVERIFY2(c->warnings().isEmpty(), qPrintable(c->warnings().join(u'\n')));
        else
            QVERIFY2(c->warnings().join(u'\n').contains(warning),
                     qPrintable(c->warnings().join(u'\n')));
    }

    void dates_data()
    {
        QTest::addColumn<QByteArray>("date");
        QTest::addColumn<QDateTime>("utc");
        const auto utc = [](int a, int m, int j, int h, int mn) {
            return QDateTime(QDate(a, m, j), QTime(h, mn), Qt::UTC);
        };
        QTest::newRow("winter") << QByteArray("2026-01-15 12:00:00") << utc(2026, 1, 15, 11, 0);
        QTest::newRow("summer") << QByteArray("2026-07-01 12:00:00") << utc(2026, 7, 1, 10, 0);
        // 02:00 became 03:00: 02:30 is read with the winter offset, so 03:30.
        QTest::newRow("skipped in spring")
            << QByteArray("2026-03-29 02:30:00") << utc(2026, 3, 29, 1, 30);
        QTest::newRow("just after the jump")
            << QByteArray("2026-03-29 03:00:00") << utc(2026, 3, 29, 1, 0);
        // 03:00 went back to 02:00: 02:30 happened twice, the first is taken.
        QTest::newRow("twice in autumn")
            << QByteArray("2026-10-25 02:30:00") << utc(2026, 10, 25, 0, 30);
        QTest::newRow("after the autumn change")
            << QByteArray("2026-10-25 03:30:00") << utc(2026, 10, 25, 2, 30);
    }

    // Every well-formed DATE is stored as sent and read in the receiver's
    // zone, also in the hours the clock skips or shows twice.
    void dates()
    {
        QFETCH(QByteArray, date);
        QFETCH(QDateTime, utc);
        ReceiverProcess r;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("TZ"), QStringLiteral("Europe/Paris"));
        r.process().setProcessEnvironment(env);
        QVERIFY2(r.start({QStringLiteral("--base"), newDatabase(QStringLiteral("sqlite"))}),
                 r.output().constData());
        const QByteArray reply = r.send(reportRequest("atelier", "x", reportBody(7, date, 1)));
        QVERIFY2(status(reply) == "HTTP/1.0 200 OK", reply.constData());
        const QJsonObject report =
            QJsonDocument::fromJson(
                r.fetch(QStringLiteral("/api/rapports?login=atelier&debut=0&fin=99999999999999")))
                .object()
                .value(QStringLiteral("rapports"))
                .toArray()
                .first()
                .toObject();
        QCOMPARE(report.value(QStringLiteral("date")).toString().toUtf8(), date);
        QCOMPARE(qint64(report.value(QStringLiteral("instant")).toDouble()),
                 utc.toMSecsSinceEpoch());
        QCOMPARE(report.value(QStringLiteral("decalage")).toInt(),
                 QDateTime::fromMSecsSinceEpoch(utc.toMSecsSinceEpoch(), QTimeZone("Europe/Paris"))
                     .offsetFromUtc());
        QVERIFY(
            exportCsv(r, "atelier").first().startsWith(QByteArray("1;7;" + date + ";60;atelier;")));
        QVERIFY(r.stop());
    }

    void duplicates_data() { databaseData(); }

    // A report is dropped as sent twice only when its whole body matches a
    // stored one: the same login, date and number with another value or
    // period is a report of its own (a sender restarted after its clock
    // went back), and a base of the previous schema keeps its reports.
    void duplicates()
    {
        QFETCH(QString, base);
        if (base == u"postgresql" && !m_noPostgres.isEmpty())
            QSKIP(qPrintable(m_noPostgres));
        const QString address = newDatabase(base);
        {
            // The previous schema, one report in it.
            QString error;
            std::unique_ptr<Store> b = Store::open(address, error);
            QVERIFY2(b, qPrintable(error));
            QSqlQuery q(b->base().connection());
            QVERIFY(q.exec(QStringLiteral("DELETE FROM tessivo_schema")));
            QVERIFY(q.exec(QStringLiteral("INSERT INTO tessivo_schema VALUES (2)")));
            QVERIFY(q.exec(QStringLiteral("DROP TABLE rapports")));
            QVERIFY(q.exec(
                QStringLiteral(
                    "CREATE TABLE rapports (id %1, recu BIGINT NOT NULL, adresse TEXT NOT NULL,"
                    " login TEXT NOT NULL, numero BIGINT NOT NULL, valdec INTEGER,"
                    " date_rapport TEXT NOT NULL, instant BIGINT NOT NULL, periode BIGINT NOT NULL,"
                    " UNIQUE (login, date_rapport, numero))")
                    .arg(QLatin1String(base == u"sqlite" ? "INTEGER PRIMARY KEY AUTOINCREMENT"
                                                         : "BIGINT GENERATED BY DEFAULT AS IDENTITY"
                                                           " PRIMARY KEY"))));
            QVERIFY(q.exec(QStringLiteral("CREATE INDEX rapports_historique ON rapports"
                                          " (login, instant, valdec)")));
            QVERIFY(q.exec(QStringLiteral(
                "INSERT INTO rapports (recu, adresse, login, numero, valdec, date_rapport,"
                " instant, periode) VALUES (1, '127.0.0.1', 'atelier', 1, 5,"
                " '2026-10-25 02:30:00', 1792888200000, 60)")));
            QVERIFY(q.exec(QStringLiteral(
                "INSERT INTO cartes (login, dernier, instant) VALUES ('atelier', 1, 1)")));
        }
        ReceiverProcess r;
        QVERIFY2(r.start({QStringLiteral("--base"), address}), r.output().constData());
        const QByteArray date = "2026-10-25 02:30:00";
        const QList<QPair<QByteArray, QByteArray>> deliveries{
            {reportBody(5, date, 1), "Rapport n°1 reçu : 5"},     // stored before the upgrade
            {reportBody(6, date, 1), "Rapport n°1 reçu : 6"},     // another value
            {reportBody(6, date, 1), "Rapport n°1 reçu : 6"},     // that one again
            {reportBody(6, date, 1, 30), "Rapport n°1 reçu : 6"}, // another period
            // A change report, which the migrated base has room for.
            {change("1", "2026-10-25T02%3A30%3A00.500%2B02%3A00", 6, date, 1),
             "Rapport n°1 reçu : 6"},
            {change("1", "2026-10-25T02%3A30%3A00.500%2B02%3A00", 6, date, 1),
             "Rapport n°1 reçu : 6"},
            {"VALDEC=&DATE=" + date + "&UPDATE=60&NUMERO=1", "Rapport n°1 reçu : "},
            {"VALDEC=&DATE=" + date + "&UPDATE=60&NUMERO=1", "Rapport n°1 reçu : "},
        };
        for (const auto &[body, expected] : deliveries) {
            QCOMPARE(QString::fromUtf8(replyBody(r.send(reportRequest("atelier", "x", body)))),
                     QString::fromUtf8(expected));
        }
        QList<QByteArray> lines = exportCsv(r, "atelier");
        QCOMPARE(lines.size(), 5);
        // Where the change report falls among the others depends on the
        // receiver's zone, which reads their DATE.
        QCOMPARE(lines.removeIf([](const QByteArray &l) {
            return l.startsWith("1;6;2026-10-25 02:30:00;60;atelier;") &&
                   l.endsWith(";1;2026-10-25T02:30:00.500+02:00");
        }),
                 1);
        QVERIFY(lines[0].startsWith("1;5;2026-10-25 02:30:00;60;atelier;"));
        QVERIFY(lines[1].startsWith("1;6;2026-10-25 02:30:00;60;atelier;"));
        QVERIFY(lines[2].startsWith("1;6;2026-10-25 02:30:00;30;atelier;"));
        QVERIFY(lines[3].startsWith("1;;2026-10-25 02:30:00;60;atelier;"));
        // The card shows the last one.
        const QJsonObject board = QJsonDocument::fromJson(r.fetch(QStringLiteral("/api/etat")))
                                      .object()
                                      .value(QStringLiteral("cartes"))
                                      .toArray()
                                      .first()
                                      .toObject();
        QVERIFY(board.value(QStringLiteral("valdec")).isNull());
        QVERIFY(r.stop());
    }

    // Reports that arrive together are stored in one transaction, each
    // answered once it committed. A transaction that fails (here a trigger
    // in the base refuses one report of five) answers every report in it
    // 503 and stores none of them; the same report twice in one lot is
    // stored once and both are answered as stored.
    void batches()
    {
        const QString address = newDatabase(QStringLiteral("sqlite"));
        {
            QString error;
            std::unique_ptr<Store> b = Store::open(address, error);
            QVERIFY2(b, qPrintable(error));
            QVERIFY2(b->base().execute(QStringLiteral(
                         "CREATE TRIGGER panne BEFORE INSERT ON rapports WHEN NEW.login = 'panne'"
                         " BEGIN SELECT RAISE(ABORT, 'disque en panne'); END")),
                     qPrintable(b->base().lastError()));
        }
        // A lot is written when it holds five reports: the window is far
        // longer than the test needs to send them.
        ReceiverProcess r;
        QVERIFY2(r.start({QStringLiteral("--base"), address, QStringLiteral("--lot"),
                          QStringLiteral("5"), QStringLiteral("--fenetre-lot"),
                          QStringLiteral("60000")}),
                 r.output().constData());

        QList<QPair<QByteArray, QByteArray>> batch;
        for (int i = 1; i <= 4; ++i)
            batch.append({"atelier", reportBody(i, dateAgo(10 - i), i)});
        batch.append({"panne", reportBody(9, dateAgo(0), 1)});
        for (const QByteArray &reply : sendTogether(r, batch)) {
            QCOMPARE(status(reply), QByteArray("HTTP/1.0 503 Service Unavailable"));
            QCOMPARE(QString::fromUtf8(replyBody(reply)),
                     QStringLiteral("Base indisponible, rapport non enregistré."));
        }
        QVERIFY(exportCsv(r, "atelier").isEmpty());
        QVERIFY(exportCsv(r, "panne").isEmpty());

        // Sent again without the faulty one, and one of them twice.
        batch[4] = batch[0];
        const QList<QByteArray> replies = sendTogether(r, batch);
        for (int i = 0; i < 5; ++i) {
            const int number = i < 4 ? i + 1 : 1;
            QCOMPARE(QString::fromUtf8(replyBody(replies[i])),
                     QStringLiteral("Rapport n°%1 reçu : %1").arg(number));
        }
        const QList<QByteArray> lines = exportCsv(r, "atelier");
        QCOMPARE(lines.size(), 4);
        for (int i = 0; i < 4; ++i)
            QVERIFY2(lines[i].startsWith(QByteArray(QByteArray::number(i + 1) + ';' +
                                                    QByteArray::number(i + 1) + ';')),
                     lines[i].constData());
        QVERIFY(r.stop());
    }

    // A receiver whose base is slow (a trigger holds one report's lot 1.5 s,
    // as a long vacuum or a checkpoint would) is full: a report that came
    // meanwhile would wait longer than the bound for its commit, and is
    // answered 503 with Retry-After as soon as it is read, nothing of it
    // done on the base. The report already taken is finished; the one
    // refused, sent again once the base is quick, is stored, once.
    void fullReceiverSheds()
    {
        if (!m_noPostgres.isEmpty())
            QSKIP(qPrintable(m_noPostgres));
        const QString address = newDatabase(QStringLiteral("postgresql"));
        QString error;
        std::unique_ptr<Store> base = Store::open(address, error);
        QVERIFY2(base, qPrintable(error));
        QVERIFY2(base->base().execute(QStringLiteral(
                     "CREATE FUNCTION lent() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN"
                     " IF NEW.login = 'lent' THEN PERFORM pg_sleep(1.5); END IF; RETURN NEW;"
                     " END $$")),
                 qPrintable(base->base().lastError()));
        QVERIFY2(base->base().execute(
                     QStringLiteral("CREATE TRIGGER lent BEFORE INSERT ON rapports FOR EACH ROW"
                                    " EXECUTE FUNCTION lent()")),
                 qPrintable(base->base().lastError()));
        ReceiverProcess r;
        QVERIFY2(r.start({QStringLiteral("--base"), address}), r.output().constData());

        const auto send = [&r](QTcpSocket &s, const QByteArray &login, int number) {
            s.connectToHost(QStringLiteral("127.0.0.1"), r.port());
            s.write(reportRequest(login, "x", reportBody(number, dateAgo(0), number)));
            return s.waitForConnected(10000) && s.waitForBytesWritten(10000);
        };
        QTcpSocket taken;
        QVERIFY(send(taken, "lent", 1));
        // Its lot is being written: the receiver's loop is held.
        const auto isAsleep = [&] {
            std::optional<QSqlQuery> q = base->base().request(QStringLiteral(
                "SELECT count(*) FROM pg_stat_activity WHERE wait_event = 'PgSleep'"));
            return q && q->next() && q->value(0).toInt() > 0;
        };
        QTRY_VERIFY_WITH_TIMEOUT(isAsleep(), 30000);
        QTcpSocket refused;
        QVERIFY(send(refused, "atelier", 2));

        QByteArray takenReply, refusedReply;
        const auto answered = [&] {
            takenReply += taken.readAll();
            refusedReply += refused.readAll();
            return taken.state() == QAbstractSocket::UnconnectedState &&
                   refused.state() == QAbstractSocket::UnconnectedState;
        };
        QTRY_VERIFY_WITH_TIMEOUT(answered(), 30000);
        QCOMPARE(status(takenReply), QByteArray("HTTP/1.0 200 OK"));
        QCOMPARE(status(refusedReply), QByteArray("HTTP/1.0 503 Service Unavailable"));
        const qsizetype start = refusedReply.indexOf("\r\nRetry-After: ");
        QVERIFY2(start > 0, refusedReply.constData());
        const int wait =
            refusedReply.mid(start + 15, refusedReply.indexOf('\r', start + 2) - start - 15)
                .toInt();
        QVERIFY2(wait >= ReportServer::MinRetryAfter && wait <= ReportServer::MaxRetryAfter,
                 refusedReply.constData());
        QCOMPARE(QString::fromUtf8(replyBody(refusedReply)),
                 QStringLiteral("Récepteur plein : rapport non enregistré, réessayez dans %1 s.")
                     .arg(wait));
        QVERIFY(exportCsv(r, "atelier").isEmpty());

        // Sent again: the base is quick, the receiver no longer full.
        QCOMPARE(status(r.send(reportRequest("atelier", "x", reportBody(2, dateAgo(0), 2)))),
                 QByteArray("HTTP/1.0 200 OK"));
        QCOMPARE(exportCsv(r, "atelier").size(), 1);
        QCOMPARE(exportCsv(r, "lent").size(), 1);
        const QByteArray metrics =
            replyBody(r.send("GET /metrics HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n"));
        QVERIFY2(metrics.contains("\ntessivo_rapports_differes_total 1\n"), metrics.constData());
        QVERIFY(r.stop());
    }

    void changes_data() { databaseData(); }

    // Change reports keep how many changes they stand for and their exact
    // time, to the ms and with the offset they were sent with; a periodic
    // report beside them is stored as before, and the same change sent
    // twice is stored once.
    void changes()
    {
        QFETCH(QString, base);
        if (base == u"postgresql" && !m_noPostgres.isEmpty())
            QSKIP(qPrintable(m_noPostgres));
        ReceiverProcess r;
        QVERIFY2(r.start({QStringLiteral("--base"), newDatabase(base)}), r.output().constData());
        const QByteArray date = "2026-12-12 14:03:07";
        const QList<QPair<QByteArray, QByteArray>> deliveries{
            {reportBody(0, "2026-12-11 14:03:07", 1), "Rapport n°1 reçu : 0"},
            {change("1", "2026-12-12T14%3A03%3A07.120%2B01%3A00", 8, date, 2),
             "Rapport n°2 reçu : 8"},
            // Sent again by a sender that retries: a duplicate.
            {change("1", "2026-12-12T14%3A03%3A07.120%2B01%3A00", 8, date, 2),
             "Rapport n°2 reçu : 8"},
            // A '+' left unencoded is still an offset; 9 digits are kept to the ms.
            {change("37", "2026-12-12T13:03:07.950999999+00:00", 0, date, 3),
             "Rapport n°3 reçu : 0"},
            {change("1", "2026-12-12T08%3A33%3A08Z", 4, "2026-12-12 14:03:08", 4),
             "Rapport n°4 reçu : 4"},
            {change("1", "2026-12-12T14%3A03%3A08-05%3A30", 4, "2026-12-12 14:03:08", 5),
             "Rapport n°5 reçu : 4"},
        };
        for (const auto &[body, expected] : deliveries) {
            const QByteArray reply = r.send(reportRequest("atelier", "x", body));
            QCOMPARE(status(reply), QByteArray("HTTP/1.0 200 OK"));
            QCOMPARE(QString::fromUtf8(replyBody(reply)), QString::fromUtf8(expected));
        }
        // Oldest first by their exact times; the new columns last.
        const QList<QByteArray> lines = exportCsv(r, "atelier");
        QCOMPARE(lines.size(), 5);
        const QList<QPair<QByteArray, QByteArray>> expectations{
            {"1;0;2026-12-11 14:03:07;60;atelier;", ";;"},
            {"4;4;2026-12-12 14:03:08;60;atelier;", ";1;2026-12-12T08:33:08.000Z"},
            {"2;8;2026-12-12 14:03:07;60;atelier;", ";1;2026-12-12T14:03:07.120+01:00"},
            {"3;0;2026-12-12 14:03:07;60;atelier;", ";37;2026-12-12T13:03:07.950Z"},
            {"5;4;2026-12-12 14:03:08;60;atelier;", ";1;2026-12-12T14:03:08.000-05:30"},
        };
        for (int i = 0; i < expectations.size(); ++i) {
            QVERIFY2(lines[i].startsWith(expectations[i].first) &&
                         lines[i].endsWith(expectations[i].second),
                     lines[i].constData());
        }
        QVERIFY(
            r.fetch(QStringLiteral("/export.csv?login=atelier"))
                .startsWith("NUMERO;VALDEC;DATE;UPDATE;LOGIN;RECU;ADRESSE;CHANGEMENT;INSTANT;"));
        const QJsonArray reports =
            QJsonDocument::fromJson(
                r.fetch(QStringLiteral("/api/rapports?login=atelier&debut=0&fin=99999999999999")))
                .object()
                .value(QStringLiteral("rapports"))
                .toArray();
        QCOMPARE(reports.size(), 5);
        const QJsonObject last = reports.first().toObject();
        QCOMPARE(last.value(QStringLiteral("instant")).toDouble(),
                 QDateTime(QDate(2026, 12, 12), QTime(19, 33, 8), Qt::UTC).toMSecsSinceEpoch());
        QCOMPARE(last.value(QStringLiteral("changement")).toInt(), 1);
        QCOMPARE(last.value(QStringLiteral("decalageInstant")).toInt(), -5 * 3600 - 30 * 60);
        QVERIFY(!reports.last().toObject().contains(QStringLiteral("changement")));

        // The events, newest first, each with the value just before it.
        const QJsonArray events =
            QJsonDocument::fromJson(
                r.fetch(QStringLiteral("/api/evenements?login=atelier&debut=0&fin=99999999999999")))
                .object()
                .value(QStringLiteral("evenements"))
                .toArray();
        QList<QList<int>> fetched; // numero, avant, valdec, changement
        for (const QJsonValue &e : events) {
            const QJsonObject o = e.toObject();
            fetched.append({o.value(QStringLiteral("numero")).toInt(),
                            o.value(QStringLiteral("avant")).toInt(),
                            o.value(QStringLiteral("valdec")).toInt(),
                            o.value(QStringLiteral("changement")).toInt()});
        }
        QCOMPARE(fetched,
                 (QList<QList<int>>{{5, 0, 4, 1}, {3, 8, 0, 37}, {2, 4, 8, 1}, {4, 0, 4, 1}}));
        QCOMPARE(events[1].toObject().value(QStringLiteral("instant")).toDouble(),
                 QDateTime(QDate(2026, 12, 12), QTime(13, 3, 7, 950), Qt::UTC).toMSecsSinceEpoch());

        // The chart's period gets every report's exact time and value, the
        // one in force at its start first.
        const qint64 midnight =
            QDateTime(QDate(2026, 12, 12), QTime(0, 0), Qt::UTC).toMSecsSinceEpoch();
        const QJsonArray states =
            QJsonDocument::fromJson(
                r.fetch(QStringLiteral("/api/serie?login=atelier&debut=%1&fin=%2")
                            .arg(midnight)
                            .arg(midnight + 86400000)))
                .object()
                .value(QStringLiteral("etats"))
                .toArray();
        QCOMPARE(states.size(), 5);
        QCOMPARE(states[0].toArray()[1].toInt(), 0);
        QCOMPARE(states[2].toArray(),
                 (QJsonArray{static_cast<double>(
                                 QDateTime(QDate(2026, 12, 12), QTime(13, 3, 7, 120), Qt::UTC)
                                     .toMSecsSinceEpoch()),
                             8, 60}));
        QVERIFY(r.stop());
    }

    void sharesFromReports_data() { databaseData(); }

    // Over buckets of minutes, each input is shaded by the share of time it
    // was ON: periodic reports stand for their period, a change report
    // until the next report. "ON at least once" would show D1 all through
    // its last bucket and D2 all through its 5 minutes for a 30 s pulse.
    void sharesFromReports()
    {
        QFETCH(QString, base);
        if (base == u"postgresql" && !m_noPostgres.isEmpty())
            QSKIP(qPrintable(m_noPostgres));
        QString error;
        std::unique_ptr<Store> b = Store::open(newDatabase(base), error);
        QVERIFY2(b, qPrintable(error));
        const qint64 t0 = QDateTime(QDate(2026, 12, 12), QTime(10, 0), Qt::UTC).toMSecsSinceEpoch();
        qint64 number = 0;
        const auto store = [&](qint64 instant, int valdec, bool change) {
            ReceivedReport r;
            r.login = QStringLiteral("pompe");
            r.valdec = valdec;
            r.instant = instant;
            r.received = instant;
            r.number = ++number;
            r.period = 60;
            r.address = QStringLiteral("127.0.0.1");
            r.date = QDateTime::fromMSecsSinceEpoch(instant, Qt::UTC)
                         .toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
            if (change) {
                r.change = 1;
                r.instantOffset = 0;
                r.instantAsSent = QString::number(instant);
            }
            QCOMPARE(b->reports().record(r), ReportWriter::Result::New);
        };
        // Every minute: D0 ON one minute in four, D1 ON from minute 10 to 15.
        for (int minute = 0; minute < 60; ++minute) {
            store(t0 + minute * 60000LL,
                  (minute % 4 == 0 ? 1 : 0) | (minute >= 10 && minute <= 15 ? 2 : 0), false);
        }
        // D2 ON for 30 s, told by two change reports.
        store(t0 + 30 * 60000LL + 500, 4, true);
        store(t0 + 30 * 60000LL + 30500, 0, true);
        if (QTest::currentTestFailed())
            return;

        const Series s = b->history().series(QStringLiteral("pompe"), t0, t0 + 3600000, 12);
        QVERIFY(s.ok);
        QCOMPARE(s.width, 300000);
        QCOMPARE(s.parts.size(), 12);
        const QList<QPair<int, std::array<double, 8>>> expectations{
            {0, {0.4, 0, 0, 0, 0, 0, 0, 0}},   // minutes 0 and 4
            {2, {0.2, 1, 0, 0, 0, 0, 0, 0}},   // minute 12; D1 all through
            {3, {0.2, 0.2, 0, 0, 0, 0, 0, 0}}, // minute 15 alone
            {6, {0.2, 0, 0.1, 0, 0, 0, 0, 0}}, // minute 32; D2 30 s of 300
        };
        for (const auto &[bucket, parts] : expectations) {
            for (int bit = 0; bit < 8; ++bit) {
                QVERIFY2(qAbs(s.parts[bucket][bit] - parts[bit]) < 1e-9,
                         qPrintable(QStringLiteral("intervalle %1, D%2 : %3 au lieu de %4")
                                        .arg(bucket)
                                        .arg(bit)
                                        .arg(s.parts[bucket][bit])
                                        .arg(parts[bit])));
            }
        }
        // The "at least once" view is still there, for the narrow buckets.
        QCOMPARE(s.inputsOn[3], 3);
        // Buckets under a minute keep the exact states instead.
        QVERIFY(
            b->history().series(QStringLiteral("pompe"), t0, t0 + 3600000, 1000).parts.isEmpty());
    }

    void sharesFromSummaries_data() { databaseData(); }

    // The shares kept per hour and per day as reports arrive give, bucket
    // for bucket, what a reading of every report gives: reports late or
    // out of order, at the same instant, without a value, with a period
    // past the week a report stands at most, a board silent for a while;
    // periods cut anywhere, read by hours and by days.
    void sharesFromSummaries()
    {
        QFETCH(QString, base);
        if (base == u"postgresql" && !m_noPostgres.isEmpty())
            QSKIP(qPrintable(m_noPostgres));
        QString error;
        std::unique_ptr<Store> b = Store::open(newDatabase(base), error);
        QVERIFY2(b, qPrintable(error));
        const qint64 t0 = QDateTime(QDate(2026, 10, 20), QTime(7, 13), Qt::UTC).toMSecsSinceEpoch();
        QRandomGenerator rng(26);
        struct Sample
        {
            qint64 instant;
            std::optional<int> valdec;
            qint64 period;
        };
        QList<Sample> samples;
        qint64 t = t0;
        for (int i = 0; i < 1500; ++i) {
            // Mostly a few minutes apart, sometimes a day's silence.
            t += i % 400 == 399 ? 26 * 3600000LL : rng.bounded(1, 900) * 1000LL;
            const int kind = rng.bounded(20);
            samples.append({kind == 0 && i > 0 ? samples.last().instant : t,
                            kind == 1 ? std::nullopt : std::optional<int>(rng.bounded(256)),
                            kind == 2 ? 30LL * 86400 : rng.bounded(30, 3600)});
        }
        // A tenth of them arrive late, after the ones that follow them.
        for (int i = 0; i + 5 < samples.size(); i += 10)
            std::swap(samples[i], samples[i + 5]);
        qint64 number = 0;
        for (const Sample &sample : std::as_const(samples)) {
            ReceivedReport r;
            r.login = QStringLiteral("pompe");
            r.valdec = sample.valdec;
            r.instant = r.received = sample.instant;
            r.number = ++number;
            r.period = sample.period;
            r.address = QStringLiteral("127.0.0.1");
            r.date = QDateTime::fromMSecsSinceEpoch(r.instant, Qt::UTC)
                         .toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
            QCOMPARE(b->reports().record(r), ReportWriter::Result::New);
        }
        const qint64 end = t + 3600000;
        const QList<std::array<qint64, 3>> periods{
            {t0, end, 40},                             // by hours
            {t0 - 86400000, end + 86400000, 8},        // by days, wider than the reports
            {t0 + 1234567, end - 7654321, 25},         // cut anywhere
            {t0 + 3 * 86400000, t0 + 4 * 86400000, 4}, // a single day's hours
        };
        for (const auto &[start, until, points] : periods) {
            const Series layout = History::bucketLayout(start, until, static_cast<int>(points));
            QVERIFY2(layout.step >= 3600000, qPrintable(QString::number(layout.step)));
            qint64 reports = 0;
            const auto fetched =
                b->history().sharesFromSummaries(QStringLiteral("pompe"), layout, reports);
            QVERIFY2(fetched, qPrintable(b->history().lastError()));
            TimeShares reference(layout.start, layout.end, layout.origin, layout.width);
            const auto before =
                b->history().latest(QStringLiteral("pompe"), History::instantMin, layout.start, 1);
            QVERIFY(before);
            for (const ReceivedReport &r : *before)
                reference.add(r.instant, r.valdec, r.period);
            qint64 counts = 0; // those with a value, as the summaries count them
            QVERIFY(b->history().forEachReport(QStringLiteral("pompe"), layout.start, layout.end,
                                               [&](const ReceivedReport &r) {
                                                   reference.add(r.instant, r.valdec, r.period);
                                                   counts += r.valdec.has_value();
                                               }));
            reference.finish();
            const QList<TimeShares::Interval> expectations = reference.intervals();
            QCOMPARE(reports, counts);
            QCOMPARE(fetched->size(), expectations.size());
            for (qsizetype i = 0; i < expectations.size(); ++i) {
                QCOMPARE(fetched->at(i).start, expectations[i].start);
                for (int bit = 0; bit < 8; ++bit)
                    QVERIFY2(qAbs(fetched->at(i).parts[bit] - expectations[i].parts[bit]) < 1e-9,
                             qPrintable(QStringLiteral("%1 points, intervalle %2, D%3 : %4 au "
                                                       "lieu de %5")
                                            .arg(points)
                                            .arg(i)
                                            .arg(bit)
                                            .arg(fetched->at(i).parts[bit])
                                            .arg(expectations[i].parts[bit])));
            }
        }
    }

    // On PostgreSQL the reports are in months: the month under way and the
    // next two are there from the start, a report dated far off gets its
    // own, and whole months go only with --conserver, which SQLite refuses.
    void postgresqlMonths()
    {
        if (!m_noPostgres.isEmpty())
            QSKIP(qPrintable(m_noPostgres));
        const QString address = m_postgres.newDatabase();
        const auto months = [&address] {
            QStringList names;
            {
                QSqlDatabase db =
                    QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), QStringLiteral("mois"));
                const QUrl url(address);
                db.setHostName(url.host());
                db.setPort(url.port());
                db.setUserName(url.userName());
                db.setDatabaseName(url.path().mid(1));
                if (db.open()) {
                    QSqlQuery q(db);
                    q.exec(QStringLiteral("SELECT c.relname FROM pg_inherits i JOIN pg_class c"
                                          " ON c.oid = i.inhrelid WHERE i.inhparent ="
                                          " 'rapports'::regclass"));
                    while (q.next())
                        names << q.value(0).toString();
                }
            }
            QSqlDatabase::removeDatabase(QStringLiteral("mois"));
            return names;
        };
        const auto name = [](const QDateTime &t) {
            return t.toUTC().toString(QStringLiteral("'rapports_'yyyy_MM"));
        };
        const QDateTime now = QDateTime::currentDateTimeUtc();
        const QDateTime old = now.addMonths(-30);
        const QDateTime recent = now.addMonths(-12);
        {
            ReceiverProcess r;
            QVERIFY2(r.start({QStringLiteral("--base"), address}), r.output().constData());
            for (int k = 0; k <= 2; ++k)
                QVERIFY2(months().contains(name(now.addMonths(k))),
                         qPrintable(months().join(u' ')));
            QVERIFY(!months().contains(name(old)));
            int number = 0;
            for (const QDateTime &when : {old, recent, now}) {
                const QByteArray date =
                    when.toLocalTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")).toUtf8();
                const QByteArray reply =
                    r.send(reportRequest("cave", "x", reportBody(1, date, ++number)));
                QVERIFY2(reply.contains("200 OK"), reply.constData());
            }
            QVERIFY(months().contains(name(old)) && months().contains(name(recent)));
            QVERIFY(r.stop());
        }
        // Without --conserver nothing goes; with it, the months before the
        // last 24 whole ones, with their reports.
        for (const bool retention : {false, true}) {
            ReceiverProcess r;
            QStringList arguments{QStringLiteral("--base"), address};
            if (retention)
                arguments << QStringLiteral("--conserver") << QStringLiteral("24");
            QVERIFY2(r.start(arguments), r.output().constData());
            QCOMPARE(exportCsv(r, "cave").size(), retention ? 2 : 3);
            QCOMPARE(months().contains(name(old)), !retention);
            QVERIFY(months().contains(name(recent)));
            if (retention)
                QVERIFY2(r.output().contains(
                             QByteArray("mois supprimés (--conserver 24) : " + name(old).toUtf8())),
                         r.output().constData());
            QVERIFY(r.stop());
        }
        ReceiverProcess sqlite;
        QVERIFY(!sqlite.start({QStringLiteral("--base"), newDatabase(QStringLiteral("sqlite")),
                               QStringLiteral("--conserver"), QStringLiteral("24")}));
        QVERIFY2(sqlite.output().contains("--conserver : seulement avec une base PostgreSQL"),
                 sqlite.output().constData());
    }

    // The server's JIT compiles statements it deems costly, and on the
    // table of months a statement that reads one row was compiled for
    // seconds: the receiver's sessions run without it.
    void withoutJit()
    {
        if (!m_noPostgres.isEmpty())
            QSKIP(qPrintable(m_noPostgres));
        QString error;
        const std::unique_ptr<Store> b = Store::open(m_postgres.newDatabase(), error);
        QVERIFY2(b, qPrintable(error));
        QSqlQuery q(b->base().connection());
        QVERIFY(q.exec(QStringLiteral("SHOW jit")) && q.next());
        QCOMPARE(q.value(0).toString(), u"off");
    }

    // On PostgreSQL a report is first compared with the months around its
    // date only: what they hold must be what the whole table would give.
    // Two receivers 26 h apart (the widest gap of the world's zones) read
    // one body into two months, and the second sees the first's row; each
    // sees the month the other made after it listed its own; a
    // report late by months sees its board's later report and moves
    // nothing; a report after a silence longer than a day finds the one
    // before it in an older month.
    void monthsAroundReport()
    {
        if (!m_noPostgres.isEmpty())
            QSKIP(qPrintable(m_noPostgres));
        const QString address = m_postgres.newDatabase();
        ReceiverProcess east;
        ReceiverProcess west;
        for (const auto &[r, zone] :
             {std::pair{&east, "Pacific/Kiritimati"}, std::pair{&west, "Etc/GMT+12"}}) {
            QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
            env.insert(QStringLiteral("TZ"), QString::fromLatin1(zone));
            r->process().setProcessEnvironment(env);
            QVERIFY2(r->start({QStringLiteral("--base"), address}), r->output().constData());
        }
        const auto send = [](ReceiverProcess &r, const char *login, int valdec, const char *date,
                             int number) {
            return QString::fromUtf8(
                replyBody(r.send(reportRequest(login, "x", reportBody(valdec, date, number)))));
        };
        // 05:00 on 1 June is 31 May 15:00 UTC in the east, 1 June 17:00 UTC
        // in the west: sent again to the west, where the report before it
        // (04:00, 16:00 UTC) is in June, it is found in May.
        QCOMPARE(send(east, "zones", 3, "2026-06-01 03:00:00", 1), u"Rapport n°1 reçu : 3");
        QCOMPARE(send(west, "zones", 4, "2026-06-01 04:00:00", 2), u"Rapport n°2 reçu : 4");
        QCOMPARE(send(east, "zones", 5, "2026-06-01 05:00:00", 3), u"Rapport n°3 reçu : 5");
        QCOMPARE(send(west, "zones", 5, "2026-06-01 05:00:00", 3), u"Rapport n°3 reçu : 5");
        QCOMPARE(exportCsv(west, "zones").size(), 3);

        QCOMPARE(send(east, "retard", 1, "2026-05-05 12:00:00", 1), u"Rapport n°1 reçu : 1");
        QCOMPARE(send(east, "retard", 2, "2026-08-10 12:00:00", 2), u"Rapport n°2 reçu : 2");
        QCOMPARE(send(east, "retard", 3, "2026-05-20 12:00:00", 3), u"Rapport n°3 reçu : 3");

        QCOMPARE(send(east, "silence", 1, "2026-06-28 12:00:00", 1), u"Rapport n°1 reçu : 1");
        QCOMPARE(send(east, "silence", 2, "2026-07-03 12:00:00", 2), u"Rapport n°2 reçu : 2");

        // Per board, its card's value and the changes it was told of (before,
        // after): a late report is no change.
        QMap<QString, int> boards;
        for (const QJsonValue &c : QJsonDocument::fromJson(east.fetch(QStringLiteral("/api/etat")))
                                       .object()
                                       .value(QStringLiteral("cartes"))
                                       .toArray()) {
            boards.insert(c.toObject().value(QStringLiteral("login")).toString(),
                          c.toObject().value(QStringLiteral("valdec")).toInt());
        }
        QCOMPARE(boards, (QMap<QString, int>{{QStringLiteral("retard"), 2},
                                             {QStringLiteral("silence"), 2},
                                             {QStringLiteral("zones"), 4}}));
        const auto changes = [&east](const char *login) {
            QList<QPair<int, int>> fetched;
            for (const QJsonValue &e :
                 QJsonDocument::fromJson(
                     east.fetch(QStringLiteral("/api/alertes?login=%1&genre=changement")
                                    .arg(QLatin1String(login))))
                     .object()
                     .value(QStringLiteral("evenements"))
                     .toArray()) {
                const QJsonObject o = e.toObject();
                fetched.append({o.value(QStringLiteral("avant")).toInt(),
                                o.value(QStringLiteral("valeur")).toInt()});
            }
            return fetched;
        };
        QCOMPARE(changes("retard"), (QList<QPair<int, int>>{{1, 2}}));
        QCOMPARE(changes("silence"), (QList<QPair<int, int>>{{1, 2}}));
        QVERIFY(east.stop());
        QVERIFY(west.stop());
    }

    // A receiver that listed the months goes on when another one drops
    // some (--conserver): a report whose months around it held a dropped
    // one fails its lot's first try, and the second, on months listed
    // anew, stores it.
    void monthsDroppedByAnother()
    {
        if (!m_noPostgres.isEmpty())
            QSKIP(qPrintable(m_noPostgres));
        const QString address = m_postgres.newDatabase();
        const QDateTime monthStart = [] {
            const QDate day = QDateTime::currentDateTimeUtc().date();
            return QDateTime(QDate(day.year(), day.month(), 1), QTime(0, 0), Qt::UTC);
        }();
        const auto date = [](const QDateTime &t) {
            return t.toLocalTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")).toUtf8();
        };
        ReceiverProcess first;
        QVERIFY2(first.start({QStringLiteral("--base"), address}), first.output().constData());
        // The month before last, listed by the first receiver.
        QVERIFY(first
                    .send(reportRequest(
                        "cave", "x", reportBody(1, date(monthStart.addMonths(-2).addDays(14)), 1)))
                    .contains("200 OK"));
        ReceiverProcess other;
        QVERIFY2(other.start({QStringLiteral("--base"), address, QStringLiteral("--conserver"),
                              QStringLiteral("1")}),
                 other.output().constData());
        QVERIFY2(other.output().contains("mois supprimés"), other.output().constData());
        // An hour into last month: the day before it is in the dropped one.
        const QByteArray report = reportRequest(
            "cave", "x", reportBody(2, date(monthStart.addMonths(-1).addSecs(3600)), 2));
        const QByteArray reply = first.send(report);
        QVERIFY2(reply.contains("200 OK"), reply.constData());
        QCOMPARE(exportCsv(first, "cave").size(), 1);
        QVERIFY(first.stop());
        QVERIFY(other.stop());
    }

    void latestOnCard_data() { databaseData(); }

    // What a report is compared with comes from the board's card when the
    // report is its newest (a first report, one after months of silence)
    // and from the reports themselves otherwise (one sent late): the
    // changes seen and the shares kept are those of every report read in
    // time order, and a base of the previous schema gets its cards filled
    // from its reports and gives the same.
    void latestOnCard()
    {
        QFETCH(QString, base);
        if (base == u"postgresql" && !m_noPostgres.isEmpty())
            QSKIP(qPrintable(m_noPostgres));
        const QString address = newDatabase(base);
        QString error;
        std::unique_ptr<Store> b = Store::open(address, error);
        QVERIFY2(b, qPrintable(error));
        const qint64 day = 86400000;
        const qint64 t0 = QDateTime(QDate(2025, 1, 10), QTime(9, 0), Qt::UTC).toMSecsSinceEpoch();
        qint64 number = 0;
        // A number already sent sends that report again.
        const auto send = [&b, &number](qint64 instant, qint64 received, int valdec,
                                        qint64 resentNumber = 0) {
            ReceivedReport r;
            r.login = QStringLiteral("retour");
            r.valdec = valdec;
            r.instant = instant;
            r.received = received;
            r.number = resentNumber ? resentNumber : ++number;
            r.period = 60;
            r.address = QStringLiteral("127.0.0.1");
            r.date = QDateTime::fromMSecsSinceEpoch(instant, Qt::UTC)
                         .toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
            return b->reports().record(r);
        };
        // The changes seen (before, after), in order.
        const auto changes = [&b] {
            QList<QPair<int, int>> fetched;
            QSqlQuery q(b->base().connection());
            if (!q.exec(QStringLiteral("SELECT avant, valeur FROM evenements"
                                       " WHERE genre = 'changement' ORDER BY id")))
                return fetched;
            while (q.next())
                fetched.append({q.value(0).toInt(), q.value(1).toInt()});
            return fetched;
        };
        // The card's columns, and the same read from the reports.
        const auto board = [&b](bool fromCard) {
            QSqlQuery q(b->base().connection());
            QStringList wasRead;
            const QString sql =
                fromCard
                    ? QStringLiteral("SELECT latest_instant, latest_value, latest_period,"
                                     " reference_instant, reference_value FROM cartes")
                    : QStringLiteral(
                          "SELECT (SELECT instant FROM rapports WHERE login = 'retour'"
                          " ORDER BY instant DESC, id DESC LIMIT 1), (SELECT valdec FROM rapports"
                          " WHERE login = 'retour' ORDER BY instant DESC, id DESC LIMIT 1),"
                          " 60, (SELECT instant FROM rapports WHERE login = 'retour'"
                          " AND instant <= recu + 86400000 ORDER BY instant DESC, id DESC"
                          " LIMIT 1), (SELECT valdec FROM rapports WHERE login = 'retour'"
                          " AND instant <= recu + 86400000 ORDER BY instant DESC, id DESC"
                          " LIMIT 1)");
            if (q.exec(sql) && q.next()) {
                for (int i = 0; i < 5; ++i)
                    wasRead << q.value(i).toString();
            }
            return wasRead;
        };
        const auto parts = [&b] {
            QSqlQuery q(b->base().connection());
            QStringList wasRead;
            q.exec(QStringLiteral("SELECT pas, cellule, couvert, d0, d1, d2, d3 FROM parts"
                                  " ORDER BY pas, cellule"));
            while (q.next()) {
                QStringList line;
                for (int i = 0; i < 7; ++i)
                    line << q.value(i).toString();
                wasRead << line.join(u' ');
            }
            return wasRead;
        };

        using R = ReportWriter::Result;
        // The first report; another after five months of silence.
        QCOMPARE(send(t0, t0, 1), R::New);
        QCOMPARE(send(t0 + 150 * day, t0 + 150 * day, 2), R::New);
        // A clock three days ahead: compared, but no reference after it.
        QCOMPARE(send(t0 + 154 * day, t0 + 151 * day, 7), R::New);
        // Before that one in time: compared with the one of day 150.
        QCOMPARE(send(t0 + 152 * day, t0 + 152 * day, 3), R::New);
        // Late, from a queue catching up: older than the reference, no
        // change, and its shares fall between the reports of days 0 and 150.
        QCOMPARE(send(t0 + 100 * day, t0 + 153 * day, 5), R::New);
        QCOMPARE(send(t0 + 100 * day, t0 + 153 * day, 5, number), R::Duplicate);
        // Late too, in the month of the latest reports: the report just
        // before it in time is months back, not the card's.
        QCOMPARE(send(t0 + 149 * day, t0 + 153 * day, 6), R::New);
        // Months of silence again: compared with the report of day 152,
        // its shares after the one of day 154.
        QCOMPARE(send(t0 + 300 * day, t0 + 300 * day, 4), R::New);
        const QList<QPair<int, int>> expectations{{1, 2}, {2, 7}, {2, 3}, {3, 4}};
        QCOMPARE(changes(), expectations);
        QCOMPARE(board(true), board(false));
        QCOMPARE(board(true).value(0),
                 QString::number(t0 + 300 * day)); // the report of day 300 is the latest
        // The shares kept as reports came are those of every report read
        // in time order.
        const QStringList held = parts();
        QVERIFY(!held.isEmpty());
        {
            QSqlQuery q(b->base().connection());
            QVERIFY(q.exec(QStringLiteral("DELETE FROM parts")));
            QSqlError e;
            QVERIFY2(ShareSummaries::build(b->base().connection(), e), qPrintable(e.text()));
            QCOMPARE(parts(), held);
        }

        // The previous schema's base: cards without those columns.
        const QStringList before = board(true);
        {
            QSqlQuery q(b->base().connection());
            for (const char *column : {"latest_instant", "latest_value", "latest_period",
                                       "reference_instant", "reference_value"}) {
                QVERIFY2(q.exec(u"ALTER TABLE cartes DROP COLUMN " + QLatin1String(column)),
                         qPrintable(q.lastError().text()));
            }
            QVERIFY(q.exec(QStringLiteral("UPDATE tessivo_schema SET version = 8")));
        }
        b.reset();
        b = Store::open(address, error);
        QVERIFY2(b, qPrintable(error));
        QCOMPARE(board(true), before);
        // Migrating again changes nothing (a second receiver starting).
        {
            QSqlQuery q(b->base().connection());
            QVERIFY(q.exec(QStringLiteral("UPDATE tessivo_schema SET version = 8")));
        }
        b.reset();
        b = Store::open(address, error);
        QVERIFY2(b, qPrintable(error));
        QCOMPARE(board(true), before);
        // A report after another silence is compared with the card filled.
        QCOMPARE(send(t0 + 400 * day, t0 + 400 * day, 9), R::New);
        QCOMPARE(changes(), (expectations + QList<QPair<int, int>>{{4, 9}}));
        QCOMPARE(board(true), board(false));
    }

    void refusedAccounts_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<QString>("reason");
        QTest::newRow("no colon") << QByteArray("pavure:x\npavure\n")
                                  << "ligne 2 : « login:mot de passe » attendu";
        QTest::newRow("empty password") << QByteArray("# essai\nvide:\n")
                                        << "ligne 2 : le login « vide » n'a pas de mot de passe";
        QTest::newRow("blank password")
            << QByteArray("pavure:x\n\nvide: \t\r\n") << "ligne 3 : le login « vide » n'a pas";
    }

    // An accounts file that would let someone in by mistake stops the
    // receiver at start, naming the line.
    void refusedAccounts()
    {
        QFETCH(QByteArray, content);
        QFETCH(QString, reason);
        const QString file =
            accountsFile(content, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
        ReceiverProcess r;
        QVERIFY(!r.start({QStringLiteral("--comptes"), file, QStringLiteral("--base"),
                          newDatabase(QStringLiteral("sqlite"))}));
        QCOMPARE(r.process().exitCode(), 1);
        QVERIFY2(QString::fromUtf8(r.output()).contains(file + u", " + reason),
                 r.output().constData());
    }

    // A login in Windows-1252 (a sender set up on Windows) is read as such,
    // in the report and in the accounts file, never as U+FFFD.
    void loginWindows1252()
    {
        const QString accounts = accountsFile("caf\xe9:s\xe9same\nth\xc3\xa9:x\n",
                                              QFileDevice::ReadOwner | QFileDevice::WriteOwner);
        ReceiverProcess r;
        QVERIFY2(r.start({QStringLiteral("--comptes"), accounts, QStringLiteral("--base"),
                          newDatabase(QStringLiteral("sqlite"))}),
                 r.output().constData());
        QCOMPARE(
            status(r.send(reportRequest("caf\xe9", "s\xe9same", reportBody(1, dateAgo(2), 1)))),
            QByteArray("HTTP/1.0 200 OK"));
        QCOMPARE(status(r.send(reportRequest("th\xc3\xa9", "x", reportBody(2, dateAgo(1), 1)))),
                 QByteArray("HTTP/1.0 200 OK"));
        QCOMPARE(
            status(r.send(reportRequest("caf\xc3\xa9", "s\xe9same", reportBody(3, dateAgo(0), 2)))),
            QByteArray("HTTP/1.0 200 OK")); // the same login, in UTF-8
        QStringList logins;
        for (const QJsonValue &c : QJsonDocument::fromJson(r.fetch(QStringLiteral("/api/etat")))
                                       .object()
                                       .value(QStringLiteral("cartes"))
                                       .toArray())
            logins << c.toObject().value(QStringLiteral("login")).toString();
        QCOMPARE(logins, (QStringList{QStringLiteral("café"), QStringLiteral("thé")}));
        QVERIFY(r.stop());
    }

    void postgresqlPassword_data()
    {
        QTest::addColumn<QString>("inUrl");
        QTest::addColumn<QString>("environment");
        QTest::addColumn<QString>("file");
        QTest::addColumn<bool>("starts");
        QTest::newRow("in the address") << "Lumi3re" << QString() << QString() << true;
        QTest::newRow("wrong in the address") << "Faux-mdp" << QString() << QString() << false;
        QTest::newRow("PGPASSWORD") << QString() << "Lumi3re" << QString() << true;
        QTest::newRow("~/.pgpass") << QString() << QString() << "Lumi3re" << true;
        QTest::newRow("none") << QString() << QString() << QString() << false;
        QTest::newRow("wrong in PGPASSWORD") << QString() << "Faux-mdp" << QString() << false;
    }

    // The PostgreSQL password may stay off the command line (libpq's
    // PGPASSWORD and ~/.pgpass), and is never printed.
    void postgresqlPassword()
    {
        QFETCH(QString, inUrl);
        QFETCH(QString, environment);
        QFETCH(QString, file);
        QFETCH(bool, starts);
        if (!m_noPostgres.isEmpty())
            QSKIP(qPrintable(m_noPostgres));
        const QUrl url(m_postgres.newProtectedDatabase(QStringLiteral("Lumi3re")));
        QUrl address = url;
        if (!inUrl.isEmpty())
            address.setPassword(inUrl);
        QTemporaryDir home;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.remove(QStringLiteral("PGPASSWORD"));
        env.remove(QStringLiteral("PGPASSFILE"));
        env.insert(QStringLiteral("HOME"), home.path());
        if (!environment.isEmpty())
            env.insert(QStringLiteral("PGPASSWORD"), environment);
        if (!file.isEmpty()) {
            QFile f(home.filePath(QStringLiteral(".pgpass")));
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(QStringLiteral("127.0.0.1:%1:%2:%3:%4\n")
                        .arg(url.port())
                        .arg(url.path().mid(1), url.userName(), file)
                        .toUtf8());
            f.close();
            QVERIFY(f.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner));
        }
        ReceiverProcess r;
        r.process().setProcessEnvironment(env);
        QCOMPARE(r.start({QStringLiteral("--base"), address.toString()}), starts);
        r.stop();
        const QByteArray output = r.output() + r.errors();
        QVERIFY2(!output.contains("Lumi3re") && !output.contains("Faux-mdp"), output.constData());
        if (!starts)
            QVERIFY2(output.contains("connexion à PostgreSQL refusée (login ou mot de passe"),
                     output.constData());
    }

    // An accounts file others may read is refused with the reason; a base
    // from a newer receiver too.
    void refusedAtStart()
    {
        const QString readable =
            accountsFile("pavure:pavure\n", QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                                QFileDevice::ReadGroup | QFileDevice::ReadOther);
        ReceiverProcess r;
        QVERIFY(!r.start({QStringLiteral("--comptes"), readable, QStringLiteral("--base"),
                          newDatabase(QStringLiteral("sqlite"))}));
        QVERIFY2(r.output().contains("chmod 600"), r.output().constData());
        QCOMPARE(r.process().exitCode(), 1);

        const QString base = newDatabase(QStringLiteral("sqlite"));
        {
            ReceiverProcess first;
            QVERIFY(first.start({QStringLiteral("--base"), base}));
            QVERIFY(first.stop());
        }
        {
            QSqlDatabase db =
                QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("futur"));
            db.setDatabaseName(base);
            QVERIFY(db.open());
            QVERIFY(QSqlQuery(db).exec(QStringLiteral("UPDATE tessivo_schema SET version = 99")));
            db.close();
        }
        QSqlDatabase::removeDatabase(QStringLiteral("futur"));
        ReceiverProcess future;
        QVERIFY(!future.start({QStringLiteral("--base"), base}));
        QVERIFY2(future.output().contains("schéma 99"), future.output().constData());

        // A damaged page in a table, and a base it may not write: refused
        // at start, not found out by every report.
        QTemporaryDir folder;
        QVERIFY(QFile::setPermissions(folder.path(), QFile::permissions(folder.path()) |
                                                         QFileDevice::ExeOther |
                                                         QFileDevice::ReadOther));
        const QString healthy = folder.filePath(QStringLiteral("saine.sqlite"));
        {
            QString error;
            QVERIFY2(Store::open(healthy, error), qPrintable(error));
        }
        const QString damaged = folder.filePath(QStringLiteral("abimee.sqlite"));
        QVERIFY(QFile::copy(healthy, damaged));
        {
            QFile f(damaged);
            QVERIFY(f.open(QIODevice::ReadWrite));
            f.seek(4 * 4096);
            f.write(QByteArray(4096, '\xff'));
        }
        ReceiverProcess broken;
        QVERIFY(!broken.start({QStringLiteral("--base"), damaged}));
        QCOMPARE(broken.process().exitCode(), 1);
        QVERIFY2(broken.output().contains("base abîmée"), broken.output().constData());

        const QString reading = folder.filePath(QStringLiteral("lecture.sqlite"));
        QVERIFY(QFile::copy(healthy, reading));
        QVERIFY(QFile::setPermissions(reading, QFileDevice::ReadOwner | QFileDevice::ReadGroup |
                                                   QFileDevice::ReadOther));
        QProcess readOnly;
        // root writes any file: the receiver then runs as nobody.
        if (::geteuid() == 0)
            readOnly.start(QStringLiteral("runuser"),
                           {QStringLiteral("-u"), QStringLiteral("nobody"), QStringLiteral("--"),
                            QStringLiteral(TESSIVO_RECEPTEUR), QStringLiteral("--port"),
                            QStringLiteral("0"), QStringLiteral("--base"), reading});
        else
            readOnly.start(
                QStringLiteral(TESSIVO_RECEPTEUR),
                {QStringLiteral("--port"), QStringLiteral("0"), QStringLiteral("--base"), reading});
        if (!readOnly.waitForFinished(5000)) {
            readOnly.terminate();
            readOnly.waitForFinished();
            QFAIL("a read-only base was accepted");
        }
        QCOMPARE(readOnly.exitCode(), 1);
        QVERIFY(readOnly.readAllStandardError().contains("base en lecture seule"));

        // Other reasons not to start, said in French with what was asked.
        ReceiverProcess first;
        QVERIFY(first.start({QStringLiteral("--base"), newDatabase(QStringLiteral("sqlite"))}));
        ReceiverProcess second;
        QVERIFY(!second.start({QStringLiteral("--base"), newDatabase(QStringLiteral("sqlite")),
                               QStringLiteral("--port"), QString::number(first.port())}));
        QVERIFY2(second.output().contains(
                     QStringLiteral("127.0.0.1:%1 : port déjà pris").arg(first.port()).toUtf8()),
                 second.output().constData());
        ReceiverProcess withoutAccounts;
        QVERIFY(!withoutAccounts.start(
            {QStringLiteral("--comptes"), folder.filePath(QStringLiteral("absent"))}));
        QVERIFY2(withoutAccounts.output().contains("fichier introuvable"),
                 withoutAccounts.output().constData());
    }

    // The command line's refusals are said in French and end with code 2,
    // as the other programs' do; nothing is started.
    void commandLine_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QByteArray>("message");
        QTest::newRow("unknown option") << QStringList{QStringLiteral("--bogus")}
                                        << QByteArray("Option inconnue : bogus (voir --help)");
        QTest::newRow("missing value") << QStringList{QStringLiteral("--base")}
                                       << QByteArray("Valeur manquante après --base (voir --help)");
        // A stray word would otherwise start the receiver on the default
        // base instead of the one the user thought he named.
        QTest::newRow("stray argument")
            << QStringList{QStringLiteral("rapports.sqlite"), QStringLiteral("--port"),
                           QStringLiteral("0")}
            << QByteArray("Argument inattendu : rapports.sqlite (voir --help)");
        QTest::newRow("port not a number")
            << QStringList{QStringLiteral("--port"), QStringLiteral("abc")}
            << QByteArray("--port abc : nombre de 0 à 65535 attendu (voir --help)");
        QTest::newRow("port too large")
            << QStringList{QStringLiteral("--port"), QStringLiteral("65536")}
            << QByteArray("--port 65536 : nombre de 0 à 65535 attendu");
        // Past a day, the try's timer would wrap round to a second or so.
        QTest::newRow("alerts' time limit too long")
            << QStringList{QStringLiteral("--delai-alertes"), QStringLiteral("4294968")}
            << QByteArray("--delai-alertes 4294968 : au plus 86400 secondes (un jour)");
        QTest::newRow("listening address")
            << QStringList{QStringLiteral("--ecoute"), QStringLiteral("127.0.0.1")}
            << QByteArray("--ecoute 127.0.0.1 : ADRESSE:PORT attendu");
    }

    void commandLine()
    {
        QFETCH(QStringList, arguments);
        QFETCH(QByteArray, message);
        QProcess p;
        p.start(QStringLiteral(TESSIVO_RECEPTEUR), arguments);
        QVERIFY(p.waitForFinished(10000));
        QCOMPARE(p.exitStatus(), QProcess::NormalExit);
        const QByteArray errors = p.readAllStandardError();
        QVERIFY2(errors.contains(message), errors.constData());
        QCOMPARE(p.exitCode(), 2);
        QVERIFY(p.readAllStandardOutput().isEmpty());
    }

    // Told to stop by a service manager, Ctrl+C or its terminal closing, the
    // receiver ends cleanly, with code 0.
    void stopOnSignal_data()
    {
        QTest::addColumn<int>("signal");
        QTest::newRow("SIGTERM") << SIGTERM;
        QTest::newRow("SIGINT") << SIGINT;
        QTest::newRow("SIGHUP") << SIGHUP;
    }

    void stopOnSignal()
    {
        QFETCH(int, signal);
        ReceiverProcess r;
        QVERIFY(r.start({QStringLiteral("--base"), newDatabase(QStringLiteral("sqlite"))}));
        QCOMPARE(::kill(static_cast<pid_t>(r.process().processId()), signal), 0);
        QVERIFY(r.process().waitForFinished(10000));
        QCOMPARE(r.process().exitStatus(), QProcess::NormalExit);
        QCOMPARE(r.process().exitCode(), 0);
        QVERIFY2(r.output().contains("arrêté"), r.output().constData());
    }

    // The page in headless Chromium after a few dozen reports: the DOM, a
    // screenshot with the chart's line in its plot area, and a report that
    // shows up without a reload.
    void sharesOverLongPeriod_data()
    {
        QTest::addColumn<FixtureReports>("samples");
        QTest::addColumn<SharesByDay>("expectations");
        constexpr qint64 h = 3600;
        QTest::newRow("periodic reports weighted by their period")
            << FixtureReports{{0, 1, 6 * h}, {6 * h, 0, 18 * h}} << SharesByDay{{0, {0.25, 0}}};
        // Hourly reports, the input ON from 10:30 to 12:54 told by two change
        // reports: 2.4 hours of 24, where "ON at least once" would say 1.
        FixtureReports hourly;
        for (qint64 hour = 0; hour < 24; ++hour)
            hourly.append({hour * h, hour == 11 || hour == 12 ? 3 : 2, h});
        hourly.append({10 * h + 1800, 3, h, true});
        hourly.append({12 * h + 54 * 60, 2, h, true});
        std::sort(hourly.begin(), hourly.end(), [](const FixtureReport &a, const FixtureReport &b) {
            return a.second < b.second;
        });
        QTest::newRow("change reports between periodic ones")
            << hourly << SharesByDay{{0, {0.1, 1}}};
        QTest::newRow("a silent board counts for nothing")
            << FixtureReports{{0, 1, h}, {12 * h, 0, h}} << SharesByDay{{0, {0.5, 0}}};
        QTest::newRow("the report in force at the start counts from there")
            << FixtureReports{{-1800, 1, h}, {1800, 0, 1800}} << SharesByDay{{0, {0.5, 0}}};
        QTest::newRow("a report across intervals")
            << FixtureReports{{12 * h, 1, 24 * h}, {36 * h, 2, 24 * h}}
            << SharesByDay{{0, {1, 0}}, {1, {0.5, 0.5}}, {2, {0, 1}}};
        QTest::newRow("a report after the period counts nothing")
            << FixtureReports{{19 * 24 * h, 1, 6 * h}, {20 * 24 * h, 0, 6 * h}}
            << SharesByDay{{19, {1, 0}}};
        // Several pieces of reports: one a minute for 5,000 minutes, D0 ON
        // one minute in four.
        FixtureReports minutes;
        for (qint64 minute = 0; minute < 5000; ++minute)
            minutes.append({minute * 60, minute % 4 == 0 ? 1 : 0, 60});
        QTest::newRow("reports read in several pieces")
            << minutes
            << SharesByDay{{0, {0.25, 0}}, {1, {0.25, 0}}, {2, {0.25, 0}}, {3, {0.25, 0}}};
    }

    // Over a period long enough to be read from the summaries (20 days
    // here, a day per interval), the receiver still gives each input's share
    // of the time ON per interval, from the reports read in pieces.
    void sharesOverLongPeriod()
    {
        QFETCH(FixtureReports, samples);
        QFETCH(SharesByDay, expectations);
        const QString address = newDatabase(QStringLiteral("sqlite"));
        const qint64 t0 = QDateTime(QDate(2026, 11, 1), QTime(0, 0), Qt::UTC).toMSecsSinceEpoch();
        {
            QString error;
            std::unique_ptr<Store> b = Store::open(address, error);
            QVERIFY2(b, qPrintable(error));
            qint64 number = 0;
            for (const FixtureReport &sample : std::as_const(samples)) {
                ReceivedReport r;
                r.login = QStringLiteral("pompe");
                r.valdec = sample.valdec;
                r.instant = t0 + sample.second * 1000;
                r.received = r.instant;
                r.number = ++number;
                r.period = sample.period;
                r.address = QStringLiteral("127.0.0.1");
                r.date = QDateTime::fromMSecsSinceEpoch(r.instant, Qt::UTC)
                             .toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
                if (sample.change) {
                    r.change = 1;
                    r.instantOffset = 0;
                    r.instantAsSent = QString::number(r.instant);
                }
                QCOMPARE(b->reports().record(r), ReportWriter::Result::New);
            }
        }
        ReceiverProcess r;
        QVERIFY2(r.start({QStringLiteral("--base"), address}), r.output().constData());
        const qint64 day = 86400000;
        const QJsonObject reply =
            QJsonDocument::fromJson(r.fetch(QStringLiteral("/api/parts?login=pompe&debut=%1"
                                                           "&fin=%2&points=20")
                                                .arg(t0)
                                                .arg(t0 + 20 * day)))
                .object();
        QCOMPARE(reply.value(QStringLiteral("largeur")).toInteger(), day);
        QCOMPARE(reply.value(QStringLiteral("origine")).toInteger(), t0);
        const QJsonArray times = reply.value(QStringLiteral("t")).toArray();
        const QJsonArray parts = reply.value(QStringLiteral("part")).toArray();
        QCOMPARE(parts.size(), times.size());
        SharesByDay seen;
        for (qsizetype i = 0; i < times.size(); ++i) {
            const QJsonArray p = parts.at(i).toArray();
            QCOMPARE(p.size(), 8);
            seen.insert(int((times.at(i).toInteger() - t0) / day),
                        {p.at(0).toDouble(), p.at(1).toDouble()});
        }
        QCOMPARE(seen, expectations);
        QVERIFY(r.stop());
    }

    // The number of reports /api/parts gives is the same whether the
    // period is read from the reports (short buckets) or from the kept
    // shares (whole hours or days): the reports with a value, a valueless
    // one (VALDEC= empty) counting in neither.
    void sharesSameReportCount()
    {
        const QString address = newDatabase(QStringLiteral("sqlite"));
        const qint64 t0 = QDateTime(QDate(2026, 11, 1), QTime(0, 0), Qt::UTC).toMSecsSinceEpoch();
        const qint64 minute = 60000;
        // Two days, one report every 30 minutes, one in seven without a
        // value; the period starts and ends inside a day and an hour.
        const qint64 start = t0 + 95 * minute;
        const qint64 end = t0 + 2 * 24 * 60 * minute - 25 * minute;
        qint64 withValue = 0;
        {
            QString error;
            std::unique_ptr<Store> b = Store::open(address, error);
            QVERIFY2(b, qPrintable(error));
            for (int i = 0; i < 96; ++i) {
                ReceivedReport r;
                r.login = QStringLiteral("pompe");
                if (i % 7 != 3)
                    r.valdec = i % 2;
                r.instant = r.received = t0 + i * 30 * minute;
                r.number = i + 1;
                r.period = 1800;
                r.address = QStringLiteral("127.0.0.1");
                r.date = QDateTime::fromMSecsSinceEpoch(r.instant, Qt::UTC)
                             .toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
                QCOMPARE(b->reports().record(r), ReportWriter::Result::New);
                withValue += r.valdec && r.instant >= start && r.instant < end;
            }
        }
        ReceiverProcess r;
        QVERIFY2(r.start({QStringLiteral("--base"), address}), r.output().constData());
        // 1,000 points: buckets of minutes, read from the reports; 2 points:
        // buckets of a day, read from the kept shares.
        for (const int points : {1000, 2}) {
            const QJsonObject reply =
                QJsonDocument::fromJson(r.fetch(QStringLiteral("/api/parts?login=pompe&debut=%1"
                                                               "&fin=%2&points=%3")
                                                    .arg(start)
                                                    .arg(end)
                                                    .arg(points)))
                    .object();
            QVERIFY2(!reply.isEmpty(), qPrintable(QString::number(points)));
            QCOMPARE(reply.value(QStringLiteral("rapports")).toInteger(), withValue);
        }
        QVERIFY(r.stop());
    }

    void page()
    {
        const QString chromium = QStandardPaths::findExecutable(QStringLiteral("chromium"));
        if (chromium.isEmpty())
            QSKIP("Chromium est absent (paquet chromium)");
        ReceiverProcess r;
        QVERIFY2(r.start({QStringLiteral("--base"), newDatabase(QStringLiteral("sqlite"))}),
                 r.output().constData());
        for (int i = 0; i < 40; ++i) {
            const int value = (i * 37) % 256;
            QVERIFY(r.send(reportRequest("atelier", "x",
                                         reportBody(i == 39 ? 165 : value, dateAgo(39 - i), i + 1)))
                        .contains("200 OK"));
        }
        QVERIFY(r.send(reportRequest("chaufferie", "x", reportBody(1, dateAgo(3), 1)))
                    .contains("200 OK"));

        QTemporaryDir profile;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.remove(QStringLiteral("LD_PRELOAD")); // the sanitizers are for our code only
        const QStringList commonArgs{QStringLiteral("--headless"),
                                     QStringLiteral("--no-sandbox"),
                                     QStringLiteral("--disable-gpu"),
                                     QStringLiteral("--disable-quic"),
                                     QStringLiteral("--no-first-run"),
                                     QStringLiteral("--disable-background-networking"),
                                     QStringLiteral("--disable-component-update"),
                                     QStringLiteral("--disable-sync"),
                                     QStringLiteral("--lang=fr"),
                                     QStringLiteral("--window-size=1280,1100"),
                                     QStringLiteral("--virtual-time-budget=5000")};
        const auto run = [&](const QStringList &options, const QString &address) {
            QProcess p;
            p.setProcessEnvironment(env);
            p.start(chromium, commonArgs + options +
                                  QStringList{QStringLiteral("--user-data-dir=") +
                                                  profile.filePath(QStringLiteral("p")),
                                              address});
            if (!p.waitForFinished(90000)) {
                p.kill();
                p.waitForFinished();
            }
            return p.readAllStandardOutput();
        };

        const QString dom = QString::fromUtf8(run({QStringLiteral("--dump-dom")}, r.url()));
        QVERIFY2(dom.contains(u"data-pret=\"1\""), qPrintable(dom.left(2000)));
        QVERIFY(dom.contains(u"<h2>atelier</h2>"));
        QVERIFY(dom.contains(u"<h2>chaufferie</h2>"));
        QVERIFY(dom.contains(u"Déc 165"));
        QVERIFY(dom.contains(u"Hex A5"));
        QVERIFY(dom.contains(u"Bin 10100101"));
        // 165 = D7 D5 D2 D0 on, and 1 = D0 on: five red lamps, eleven silver.
        QCOMPARE(dom.count(u"<b class=\"on\">ON</b>"), 5);
        QCOMPARE(dom.count(u"<b class=\"off\">OFF</b>"), 11);
        const qsizetype table = dom.indexOf(u"<tbody>");
        QCOMPARE(dom.mid(table, dom.indexOf(u"</tbody>") - table).count(u"<tr>"), 20);
        QVERIFY(dom.contains(u"<td class=\"dec\">165</td>"));

        // A malformed board name in the address: ignored, the first board shown.
        const QString badHash =
            QString::fromUtf8(run({QStringLiteral("--dump-dom")}, r.url() + u"#%E0"));
        QVERIFY2(badHash.contains(u"data-pret=\"1\""), qPrintable(badHash.left(2000)));
        QVERIFY(badHash.contains(u"<td class=\"dec\">165</td>"));

        const QRegularExpression zone(QStringLiteral("data-zone=\"(\\d+),(\\d+),(\\d+),(\\d+)\""));
        const auto m = zone.match(dom);
        QVERIFY2(m.hasMatch(), "the chart never drew");

        const QString capture = profile.filePath(QStringLiteral("page.png"));
        run({QStringLiteral("--screenshot=") + capture}, r.url());
        QImage image(capture);
        QVERIFY2(!image.isNull(), "no screenshot");
        const QRect plot(QPoint(m.captured(1).toInt(), m.captured(2).toInt()),
                         QPoint(m.captured(3).toInt(), m.captured(4).toInt()));
        QVERIFY(image.rect().contains(plot));
        int linePixels = 0;
        int redPixels = 0;
        for (int y = 0; y < image.height(); ++y) {
            for (int x = 0; x < image.width(); ++x) {
                const QColor c = image.pixelColor(x, y);
                const bool blue = qAbs(c.red() - 0x1F) < 24 && qAbs(c.green() - 0x5F) < 24 &&
                                  qAbs(c.blue() - 0xBF) < 24;
                if (blue && plot.contains(x, y))
                    ++linePixels;
                if (c == QColor(0xFF, 0, 0))
                    ++redPixels;
            }
        }
        if (qEnvironmentVariableIsSet("TESSIVO_CAPTURE_PAGE"))
            image.save(qEnvironmentVariable("TESSIVO_CAPTURE_PAGE"));
        QVERIFY2(linePixels > 1000, QByteArray::number(linePixels).constData());
        QVERIFY2(redPixels > 1000, QByteArray::number(redPixels).constData()); // lamps, timeline

        // A new report while the page is open: it must appear without a reload.
        QProcess follower;
        follower.setProcessEnvironment(env);
        follower.setProcessChannelMode(QProcess::MergedChannels);
        follower.start(QStringLiteral("python3"),
                       {QStringLiteral(TESSIVO_SUIVI_PAGE), chromium, r.url(),
                        profile.filePath(QStringLiteral("suivi")),
                        QString::fromUtf8(reportBody(42, dateAgo(0), 41))});
        QVERIFY(follower.waitForFinished(90000));
        const QByteArray output = follower.readAll();
        QVERIFY2(follower.exitCode() == 0, output.constData());
        QVERIFY2(output.contains("Déc 42"), output.constData());
        QVERIFY(r.stop());
    }

    // A month of reports every 10 minutes, D0 ON one report in six and D1
    // all the time: over the month, the page shades D0 by its share of
    // time ON, where "ON at least once" would turn its row solid red.
    void pageOverLongPeriod()
    {
        const QString chromium = QStandardPaths::findExecutable(QStringLiteral("chromium"));
        if (chromium.isEmpty())
            QSKIP("Chromium est absent (paquet chromium)");
        const QString address = newDatabase(QStringLiteral("sqlite"));
        const QDateTime start(QDate(2026, 10, 1), QTime(0, 0), Qt::UTC);
        {
            QString error;
            std::unique_ptr<Store> b = Store::open(address, error);
            QVERIFY2(b, qPrintable(error));
            for (int i = 0; i < 30 * 144; ++i) {
                ReceivedReport r;
                r.login = QStringLiteral("pompe");
                r.valdec = 2 | (i % 6 == 0 ? 1 : 0);
                r.instant = start.toMSecsSinceEpoch() + i * 600000LL;
                r.received = r.instant;
                r.number = i + 1;
                r.period = 600;
                r.address = QStringLiteral("127.0.0.1");
                r.date = QDateTime::fromMSecsSinceEpoch(r.instant, Qt::UTC)
                             .toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
                QCOMPARE(b->reports().record(r), ReportWriter::Result::New);
            }
        }
        ReceiverProcess r;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.remove(QStringLiteral("LD_PRELOAD")); // the sanitizers are for our code only
        env.insert(QStringLiteral("TZ"), QStringLiteral("UTC"));
        r.process().setProcessEnvironment(env);
        QVERIFY2(r.start({QStringLiteral("--base"), address}), r.output().constData());

        QTemporaryDir profile;
        QProcess checker;
        checker.setProcessEnvironment(env);
        checker.start(QStringLiteral("python3"),
                      {QStringLiteral(TESSIVO_SUIVI_PAGE), QStringLiteral("--longue"), chromium,
                       r.url() + u"#pompe", profile.filePath(QStringLiteral("p")),
                       QStringLiteral("01/10/2026 00:00:00"),
                       QStringLiteral("31/10/2026 00:00:00")});
        QVERIFY(checker.waitForFinished(120000));
        const QByteArray errors = checker.readAllStandardError();
        const QByteArray output = checker.readAllStandardOutput();
        QVERIFY2(checker.exitCode() == 0, QByteArray(output + errors).right(800).constData());
        const QJsonObject pixels = QJsonDocument::fromJson(output.trimmed()).object();
        const auto counts = [&pixels](const char *input, int i) {
            return pixels.value(QLatin1String(input)).toArray().at(i).toInt();
        };
        // D0 shaded all along (a share of 1/6: pale, well above plain red's
        // green of 0); D1 red all along; D2 never on.
        QVERIFY2(counts("D0", 0) > 300 && counts("D0", 1) > 100, output.constData());
        QVERIFY2(counts("D1", 0) > 300 && counts("D1", 1) < 40, output.constData());
        QCOMPARE(counts("D2", 0), 0);
        QVERIFY(r.stop());
    }

    // The page with the receiver in Paris and the browser in New York:
    // every time in the receiver's zone, named, in French 24-hour form; a
    // period that moves with no report, a lone report drawn, period errors
    // that stay and say what is wrong, a base outage told as such, and a
    // phone-wide screen (suivi_page.py --controles).
    void pageZone()
    {
        const QString chromium = QStandardPaths::findExecutable(QStringLiteral("chromium"));
        if (chromium.isEmpty())
            QSKIP("Chromium est absent (paquet chromium)");
        const QString base = newDatabase(QStringLiteral("sqlite"));
        ReceiverProcess r;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.remove(QStringLiteral("LD_PRELOAD")); // the sanitizers are for our code only
        QProcessEnvironment receiverEnv = env;
        receiverEnv.insert(QStringLiteral("TZ"), QStringLiteral("Europe/Paris"));
        r.process().setProcessEnvironment(receiverEnv);
        QVERIFY2(r.start({QStringLiteral("--base"), base}), r.output().constData());
        const auto aParis = [](qint64 minutes) {
            return QDateTime::currentDateTime()
                .toTimeZone(QTimeZone("Europe/Paris"))
                .addSecs(-60 * minutes)
                .toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"))
                .toUtf8();
        };
        for (int i = 0; i < 20; ++i) {
            QVERIFY(r.send(reportRequest("atelier", "x",
                                         reportBody((i * 37) % 256, aParis(20 - i), i + 1)))
                        .contains("200 OK"));
        }
        QVERIFY(r.send(reportRequest("chaufferie", "x", reportBody(9, aParis(30), 1)))
                    .contains("200 OK"));
        QVERIFY(r.send(reportRequest("garage", "x", reportBody(3, aParis(25 * 60), 1)))
                    .contains("200 OK"));

        QTemporaryDir profile;
        QProcess checker;
        env.insert(QStringLiteral("TZ"), QStringLiteral("America/New_York"));
        checker.setProcessEnvironment(env);
        checker.setProcessChannelMode(QProcess::MergedChannels);
        checker.start(QStringLiteral("python3"),
                      {QStringLiteral(TESSIVO_SUIVI_PAGE), QStringLiteral("--controles"), chromium,
                       r.url(), profile.filePath(QStringLiteral("p")), base});
        QVERIFY(checker.waitForFinished(180000));
        const QByteArray output = checker.readAll();
        if (checker.exitCode() != 0)
            qInfo().noquote() << output; // whole: QVERIFY2 cuts its message short
        QVERIFY2(checker.exitCode() == 0, output.right(800).constData());
        QVERIFY(r.stop());
    }
};

QTEST_GUILESS_MAIN(TstReceiver)
#include "tst_recepteur.moc"
