// The report server against hostile or careless clients: exports read
// slowly or not at all, readers' logins, Host names from elsewhere, password
// guessing, and its listening address. The real receiver in a process, real
// TCP on loopback, a real SQLite file.

#include "ReceiverProcess.h"
#include <server/http/FailedLogins.h>
#include <server/storage/Store.h>

#include <QDateTime>
#include <QFile>
#include <QNetworkInterface>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr int ExportRows = 120000; // about 9 MB of CSV, more than the sockets' buffers hold

QByteArray request(const QByteArray &path, const QByteArray &entetes = {})
{
    return "GET " + path + " HTTP/1.0\r\n" + entetes + "\r\n";
}

QByteArray basic(const QByteArray &name, const QByteArray &password)
{
    return "Authorization: Basic " + QByteArray(name + ':' + password).toBase64() + "\r\n";
}

// A client that asked for an export and reads it slowly: a small receive
// buffer, 2 KB a tenth of a second on a thread of its own, whatever the test
// does meanwhile. The server never sees it silent, so its place is held for
// as long as it stays.
class SlowReader final
{
public:
    SlowReader() = default;
    SlowReader(const SlowReader &) = delete;
    SlowReader &operator=(const SlowReader &) = delete;
    ~SlowReader() { leave(); }

    // True once the answer has begun with a 200.
    bool ask(quint16 port, const QByteArray &bytes)
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (m_fd < 0)
            return false;
        const int size = 4096;
        ::setsockopt(m_fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
        const timeval timeout{20, 0};
        ::setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(m_fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0 ||
            ::send(m_fd, bytes.constData(), size_t(bytes.size()), MSG_NOSIGNAL) != bytes.size())
            return false;
        char start[15];
        size_t wasRead = 0;
        while (wasRead < sizeof start) {
            const ssize_t n = ::recv(m_fd, start + wasRead, sizeof start - wasRead, 0);
            if (n <= 0)
                return false;
            wasRead += size_t(n);
        }
        if (QByteArray(start, sizeof start) != "HTTP/1.0 200 OK")
            return false;
        m_thread = std::thread([this] {
            char buffer[2048];
            while (!m_stopping) {
                if (!m_silent)
                    ::recv(m_fd, buffer, sizeof buffer, MSG_DONTWAIT);
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
        });
        return true;
    }

    // Stays connected and reads nothing more.
    void fallSilent() { m_silent = true; }

    // Leaves at once, the rest unread.
    void leave()
    {
        m_stopping = true;
        if (m_thread.joinable())
            m_thread.join();
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = -1;
    }

private:
    int m_fd = -1;
    std::atomic_bool m_stopping{false};
    std::atomic_bool m_silent{false};
    std::thread m_thread;
};

} // namespace

class TstReceiverSecurity final : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_folder;
    QString m_base; // a year's worth of one board, and another board
    int m_fileCount = 0;

    QString file(const QByteArray &content, QFileDevice::Permissions permissions)
    {
        const QString path = m_folder.filePath(QStringLiteral("f%1").arg(++m_fileCount));
        QFile f(path);
        f.open(QIODevice::WriteOnly);
        f.write(content);
        f.close();
        f.setPermissions(permissions);
        return path;
    }

    // "alice:secret" as the receiver makes the line.
    QByteArray readerLine(const QByteArray &name, const QByteArray &password)
    {
        QProcess p;
        p.start(QStringLiteral(TESSIVO_RECEPTEUR),
                {QStringLiteral("--nouveau-lecteur"), QString::fromUtf8(name)});
        p.write(password + '\n');
        p.closeWriteChannel();
        p.waitForFinished(30000);
        return p.readAllStandardOutput();
    }

    QString readersFile()
    {
        const QByteArray line = readerLine("alice", "secret");
        return file("# lecteurs\n" + line, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(m_folder.isValid());
        m_base = m_folder.filePath(QStringLiteral("annee.sqlite"));
        QString error;
        const std::unique_ptr<Store> base = Store::open(m_base, error);
        QVERIFY2(base, qPrintable(error));
        // Three reports share each instant, so that the export's pieces
        // (not a multiple of three rows) end in the middle of a tie; the
        // other board's rows lie among them and must not show.
        QSqlQuery q(base->base().connection());
        for (const char *login : {"lent", "autre"}) {
            QVERIFY2(q.exec(QStringLiteral(
                                "INSERT INTO rapports (recu, adresse, login, numero, valdec,"
                                " date_rapport, instant, periode, corps)"
                                " WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n"
                                " WHERE i < %1 - 1)"
                                " SELECT 1700000000000 + i * 1000, '192.0.2.7', '%2', i + 1,"
                                " i % 256, '2026-01-01 00:00:00', 1700000000000 + (i / 3) * 60000,"
                                " 60, 'VALDEC=' || (i % 256) || '&DATE=2026-01-01 00:00:00"
                                "&UPDATE=60&NUMERO=' || (i + 1) FROM n")
                                .arg(QString::fromLatin1(login) == u"lent" ? ExportRows : 50)
                                .arg(QString::fromLatin1(login))),
                     qPrintable(q.lastError().text()));
        }
    }

    // A slow reader gets the whole export, in order, while reports are
    // still answered; a reader that stops reading holds no more than a
    // piece in the server.
    void slowExport()
    {
        ReceiverProcess r;
        QVERIFY2(r.start({QStringLiteral("--base"), m_base}), r.output().constData());

        QTcpSocket s;
        s.setSocketOption(QAbstractSocket::ReceiveBufferSizeSocketOption, 8192);
        s.setReadBufferSize(16 * 1024);
        s.connectToHost(QStringLiteral("127.0.0.1"), r.port());
        QVERIFY(s.waitForConnected(5000));
        s.write(request("/export.csv?login=lent&debut=0&fin=99999999999999"));
        QByteArray received;
        bool reportSent = false;
        QElapsedTimer t;
        t.start();
        while (t.elapsed() < 240000) {
            // A slow link: a little at a time.
            QThread::msleep(10);
            s.waitForReadyRead(200);
            received += s.read(16 * 1024);
            if (!reportSent && received.size() > 1000000) {
                // Midway, a board's report is taken as usual.
                reportSent = true;
                const QByteArray reply =
                    r.send(reportRequest("lent", "x", reportBody(7, "2026-12-12 14:03:07", 1)));
                QCOMPARE(status(reply), QByteArray("HTTP/1.0 200 OK"));
            }
            if (s.state() != QAbstractSocket::ConnectedState && s.bytesAvailable() == 0)
                break;
        }
        QVERIFY(reportSent);
        QCOMPARE(status(received), QByteArray("HTTP/1.0 200 OK"));
        const QList<QByteArray> lines = replyBody(received).split('\n');
        QVERIFY(lines.first().startsWith(
            "NUMERO;VALDEC;DATE;UPDATE;LOGIN;RECU;ADRESSE;CHANGEMENT;INSTANT;IMPULSIONS_D0;"));
        QCOMPARE(lines.last(), QByteArray()); // ends with a whole line
        // The rows of the period, each once, oldest first: the stored one
        // (dated 2026) comes after the inserted ones (2023).
        QCOMPARE(lines.size(), ExportRows + 3);
        for (int i = 0; i < ExportRows; ++i) {
            const QByteArray expected =
                QByteArray::number(i + 1) + ';' + QByteArray::number(i % 256) +
                ";2026-01-01 00:00:00;60;lent;" +
                QDateTime::fromMSecsSinceEpoch(1700000000000 + i * 1000LL, Qt::UTC)
                    .toString(Qt::ISODateWithMs)
                    .toUtf8() +
                ";192.0.2.7;;" +     // periodic reports: no change count, no INSTANT
                QByteArray(16, ';'); // and no counters
            if (lines[i + 1] != expected)
                QFAIL(qPrintable(
                    QStringLiteral("ligne %1 : %2 au lieu de %3")
                        .arg(i + 1)
                        .arg(QString::fromUtf8(lines[i + 1]), QString::fromUtf8(expected))));
        }
        QVERIFY(lines[ExportRows + 1].startsWith("1;7;2026-12-12 14:03:07;60;lent;"));
        QVERIFY(r.stop());
    }

    // Exports read slowly take a bounded number of places; beyond it the
    // answer is 429, reports keep being taken, and a place freed serves the
    // next export.
    void boundedExports()
    {
        ReceiverProcess r;
        QVERIFY2(r.start({QStringLiteral("--base"), m_base}), r.output().constData());
        const QByteArray yearExport = request("/export.csv?login=lent&debut=0&fin=99999999999999");
        std::vector<std::unique_ptr<SlowReader>> readers;
        for (int i = 0; i < 4; ++i) {
            readers.push_back(nullptr);
            QTRY_VERIFY_WITH_TIMEOUT(
                (readers.back() = std::make_unique<SlowReader>())->ask(r.port(), yearExport),
                20000);
        }
        const QByteArray refusal = r.send(yearExport);
        QCOMPARE(status(refusal), QByteArray("HTTP/1.0 429 Too Many Requests"));
        QVERIFY2(replyBody(refusal).startsWith("Trop d'exports en cours"), refusal.constData());
        QVERIFY(refusal.contains("\r\nRetry-After: "));
        // A HEAD sends no rows and takes no place.
        QCOMPARE(status(r.send("HEAD /export.csv?login=lent HTTP/1.0\r\n\r\n")),
                 QByteArray("HTTP/1.0 200 OK"));
        QCOMPARE(
            status(r.send(reportRequest("lent", "x", reportBody(9, "2026-12-12 14:03:08", 2)))),
            QByteArray("HTTP/1.0 200 OK"));
        // A place is free once the receiver has seen its client leave.
        readers.front()->leave();
        std::unique_ptr<SlowReader> next;
        QTRY_VERIFY_WITH_TIMEOUT((next = std::make_unique<SlowReader>())->ask(r.port(), yearExport),
                                 20000);
        // So is one whose client stays but reads nothing more: dropped after
        // 10 s of silence.
        readers[1]->fallSilent();
        std::unique_ptr<SlowReader> after;
        QTRY_VERIFY_WITH_TIMEOUT(
            (after = std::make_unique<SlowReader>())->ask(r.port(), yearExport), 60000);
        QVERIFY(r.stop());
    }

    // Which Host names the page's routes answer, with no readers, from
    // loopback; a report is taken whatever its Host.
    void host_data()
    {
        QTest::addColumn<QByteArray>("entetes");
        QTest::addColumn<QByteArray>("expected");
        const QByteArray ok = "HTTP/1.0 200 OK";
        const QByteArray misdirected = "HTTP/1.0 421 Misdirected Request";
        const QByteArray forbidden = "HTTP/1.0 403 Forbidden";
        QTest::newRow("no Host (by hand)") << QByteArray() << ok;
        QTest::newRow("the listening address") << QByteArray("Host: 127.0.0.1:PORT\r\n") << ok;
        QTest::newRow("without its port") << QByteArray("Host: 127.0.0.1\r\n") << ok;
        QTest::newRow("localhost") << QByteArray("Host: localhost:PORT\r\n") << ok;
        QTest::newRow("LOCALHOST, final dot") << QByteArray("Host: LOCALHOST.:PORT\r\n") << ok;
        QTest::newRow("IPv6 loopback") << QByteArray("Host: [::1]:PORT\r\n") << ok;
        QTest::newRow("a name allowed by --hote") << QByteArray("Host: Releves.example\r\n") << ok;
        QTest::newRow("a name from elsewhere")
            << QByteArray("Host: attaquant.example:PORT\r\n") << misdirected;
        QTest::newRow("ours as a prefix")
            << QByteArray("Host: localhost.attaquant.example\r\n") << misdirected;
        QTest::newRow("another address") << QByteArray("Host: 192.0.2.1\r\n") << misdirected;
        QTest::newRow("empty") << QByteArray("Host: \r\n") << misdirected;
        QTest::newRow("through a proxy (X-Forwarded-For)")
            << QByteArray("Host: 127.0.0.1\r\nX-Forwarded-For: 192.0.2.1\r\n") << forbidden;
        QTest::newRow("through a proxy (Forwarded)")
            << QByteArray("Host: 127.0.0.1\r\nForwarded: for=192.0.2.1\r\n") << forbidden;
        // What nginx is most often told to send, and what caches add.
        QTest::newRow("through a proxy (X-Real-IP)")
            << QByteArray("Host: 127.0.0.1\r\nX-Real-IP: 192.0.2.1\r\n") << forbidden;
        QTest::newRow("through a proxy (Via)")
            << QByteArray("Host: 127.0.0.1\r\nVia: 1.1 mandataire\r\n") << forbidden;
    }

    void host()
    {
        QFETCH(QByteArray, entetes);
        QFETCH(QByteArray, expected);
        ReceiverProcess r;
        QVERIFY2(r.start({QStringLiteral("--base"), m_base, QStringLiteral("--hote"),
                          QStringLiteral("releves.example")}),
                 r.output().constData());
        entetes.replace("PORT", QByteArray::number(r.port()));
        for (const char *path : {"/", "/api/etat", "/export.csv?login=autre", "/metrics"}) {
            const QByteArray reply = r.send(request(path, entetes));
            QVERIFY2(status(reply) == expected,
                     QByteArray(path + QByteArray(" ") + reply.left(300)).constData());
            if (expected.contains("403"))
                QVERIFY2(replyBody(reply).contains("--lecteurs"), reply.constData());
        }
        QByteArray report = reportRequest("lent", "x", reportBody(3, "2026-12-12 14:03:09", 3));
        report.replace("Host: 127.0.0.1\r\n", entetes);
        QCOMPARE(status(r.send(report)), QByteArray("HTTP/1.0 200 OK"));
        QVERIFY(r.stop());
    }

    // A web page open in a browser on this machine can post to loopback,
    // and the browser then says which site sent it: no board does, and
    // such a report is not stored, whatever its login.
    void reportFromPage_data()
    {
        QTest::addColumn<QByteArray>("entetes");
        QTest::addColumn<QByteArray>("login");
        QTest::addColumn<QByteArray>("expected");
        QTest::newRow("a board (no Origin)")
            << QByteArray() << QByteArray("carte") << QByteArray("HTTP/1.0 200 OK");
        QTest::newRow("a site elsewhere")
            << QByteArray("Origin: https://attaquant.example\r\n") << QByteArray("site")
            << QByteArray("HTTP/1.0 403 Forbidden");
        QTest::newRow("a sandboxed page") << QByteArray("Origin: null\r\n") << QByteArray("bac")
                                          << QByteArray("HTTP/1.0 403 Forbidden");
    }

    void reportFromPage()
    {
        QFETCH(QByteArray, entetes);
        QFETCH(QByteArray, login);
        QFETCH(QByteArray, expected);
        ReceiverProcess r;
        QVERIFY2(r.start({QStringLiteral("--base"), m_base}), r.output().constData());
        QByteArray report = reportRequest(login, "x", reportBody(9, "2026-12-12 14:03:09", 1));
        report.replace("Host: 127.0.0.1\r\n", QByteArray("Host: 127.0.0.1\r\n" + entetes));
        const QByteArray reply = r.send(report);
        QVERIFY2(status(reply) == expected, reply.constData());
        const bool guard = expected.contains("200");
        QCOMPARE(
            r.fetch(QStringLiteral("/api/etat")).contains(QByteArray("\"login\":\"" + login + '"')),
            guard);
        if (!guard)
            QVERIFY2(replyBody(reply).contains("page web"), reply.constData());
        QVERIFY(r.stop());
    }

    // Without readers, a client from another machine reads nothing of the
    // history; its reports are still taken.
    void offLoopbackWithoutReaders()
    {
        QHostAddress external;
        for (const QHostAddress &a : QNetworkInterface::allAddresses()) {
            if (a.protocol() == QAbstractSocket::IPv4Protocol && !a.isLoopback())
                external = a;
        }
        if (external.isNull())
            QSKIP("no address but loopback on this machine");
        ReceiverProcess r;
        QVERIFY2(r.start({QStringLiteral("--base"), m_base, QStringLiteral("--ecoute"),
                          QStringLiteral("0.0.0.0:0")}),
                 r.output().constData());
        const auto send = [&](const QByteArray &bytes) {
            QTcpSocket s;
            s.connectToHost(external, r.port());
            if (!s.waitForConnected(5000))
                return QByteArray();
            s.write(bytes);
            QByteArray reply;
            while (s.state() == QAbstractSocket::ConnectedState && s.waitForReadyRead(15000))
                reply += s.readAll();
            return QByteArray(reply + s.readAll());
        };
        const QByteArray host = "Host: " + external.toString().toUtf8() + "\r\n";
        const QByteArray refusal = send(request("/api/etat", host));
        QCOMPARE(status(refusal), QByteArray("HTTP/1.0 403 Forbidden"));
        QVERIFY2(replyBody(refusal).contains("--nouveau-lecteur"), refusal.constData());
        QCOMPARE(status(send(reportRequest("lent", "x", reportBody(4, "2026-12-12 14:03:10", 4)))),
                 QByteArray("HTTP/1.0 200 OK"));
        QVERIFY(r.stop());
    }

    // With readers, every request of the history asks for a login, from
    // loopback or through a proxy alike.
    void readers_data()
    {
        QTest::addColumn<QByteArray>("entetes");
        QTest::addColumn<QByteArray>("expected");
        const QByteArray ok = "HTTP/1.0 200 OK";
        const QByteArray refusal = "HTTP/1.0 401 Unauthorized";
        QTest::newRow("no login") << QByteArray() << refusal;
        QTest::newRow("the reader") << basic("alice", "secret") << ok;
        QTest::newRow("the reader through a proxy")
            << basic("alice", "secret") + "X-Forwarded-For: 192.0.2.1\r\n"
            << ok;
        QTest::newRow("scheme in lower case")
            << QByteArray("Authorization: basic " + QByteArray("alice:secret").toBase64() + "\r\n")
            << ok;
        QTest::newRow("wrong password") << basic("alice", "secreT") << refusal;
        QTest::newRow("password with more after a NUL")
            << basic("alice", QByteArray("secret\0x", 8)) << refusal;
        QTest::newRow("unknown reader") << basic("bob", "secret") << refusal;
        QTest::newRow("no colon") << QByteArray("Authorization: Basic YWxpY2U=\r\n") << refusal;
        QTest::newRow("not base64") << QByteArray("Authorization: Basic !!!\r\n") << refusal;
        QTest::newRow("another scheme") << QByteArray("Authorization: Bearer abc\r\n") << refusal;
    }

    void readers()
    {
        QFETCH(QByteArray, entetes);
        QFETCH(QByteArray, expected);
        ReceiverProcess r;
        QVERIFY2(r.start({QStringLiteral("--base"), m_base, QStringLiteral("--lecteurs"),
                          readersFile()}),
                 r.output().constData());
        for (const char *path : {"/", "/api/etat", "/export.csv?login=autre", "/metrics"}) {
            const QByteArray reply = r.send(request(path, entetes));
            QVERIFY2(status(reply) == expected,
                     QByteArray(path + QByteArray(" ") + reply.left(300)).constData());
            if (expected.contains("401"))
                QVERIFY2(reply.contains("\r\nWWW-Authenticate: Basic realm=\"Historique "
                                        "Tessivo\", charset=\"UTF-8\"\r\n"),
                         reply.constData());
        }
        QVERIFY(r.stop());
    }

    // What a stranger sends (a login, a Host, a reader's name) is written
    // in the log on its own line: a line break cannot make a line that
    // looks like the receiver's, nor an escape or a right-to-left override
    // drive the terminal. So is the line a stored report prints.
    void logOnOneLine()
    {
        // U+202E, RIGHT-TO-LEFT OVERRIDE, and an escape in an account's login.
        const QByteArray hostile = "\xe2\x80\xae"
                                   "carte\x1b[31m";
        ReceiverProcess r;
        QVERIFY2(r.start({QStringLiteral("--base"), m_base, QStringLiteral("--lecteurs"),
                          readersFile(), QStringLiteral("--comptes"),
                          file("carte:bon\n" + hostile + ":bon\n",
                               QFileDevice::ReadOwner | QFileDevice::WriteOwner)}),
                 r.output().constData());
        QCOMPARE(status(r.send(reportRequest("x\x1b[2J\x0brapport", "faux",
                                             reportBody(1, "2026-12-12 14:03:09", 1)))),
                 QByteArray("HTTP/1.0 403 Forbidden"));
        QCOMPARE(status(r.send(request("/", "Host: autre\x1b[2J\xe2\x80\xae.example\r\n"))),
                 QByteArray("HTTP/1.0 421 Misdirected Request"));
        QCOMPARE(status(r.send(request("/", "Host: 127.0.0.1\r\n" +
                                                basic("bob\nlecteur accept\xc3\xa9", "secret")))),
                 QByteArray("HTTP/1.0 401 Unauthorized"));
        QCOMPARE(
            status(r.send(reportRequest(hostile, "bon", reportBody(7, "2026-12-12 14:03:10", 1)))),
            QByteArray("HTTP/1.0 200 OK"));

        QByteArray errors;
        QByteArray output;
        QVERIFY2(QTest::qWaitFor(
                     [&] {
                         errors += r.errors();
                         output = r.output();
                         return errors.contains("inconnu pour") && errors.contains("hôte «") &&
                                errors.contains("lecteur refusé") && output.contains("carte [31m");
                     },
                     15'000),
                 QByteArray(errors + output).constData());
        for (const QByteArray &line : QByteArray(errors + output).split('\n')) {
            QVERIFY2(!line.startsWith("lecteur accepté"), errors.constData());
            QVERIFY2(!line.contains("\xe2\x80\xae"), line.constData());
            for (const char c : line)
                QVERIFY2(static_cast<unsigned char>(c) >= 0x20, line.constData());
        }
        QVERIFY2(errors.contains("« x [2J rapport »"), errors.constData());
        QVERIFY(r.stop());
    }

    // The readers' file is refused at start when others may read it or a
    // line is not a hash; the command that makes a line refuses bad input.
    void refusedReaders_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<bool>("ownerOnly");
        QTest::addColumn<QByteArray>("message");
        QTest::newRow("readable by others") << QByteArray() << false << QByteArray("chmod 600");
        QTest::newRow("a password in clear")
            << QByteArray("alice:secret\n") << true << QByteArray("ligne 1");
        QTest::newRow("an old DES hash")
            << QByteArray("\nalice:abJnggxhB/yWI\n") << true << QByteArray("ligne 2");
        QTest::newRow("no colon") << QByteArray("alice\n") << true << QByteArray("ligne 1");
    }

    void refusedReaders()
    {
        QFETCH(QByteArray, content);
        QFETCH(bool, ownerOnly);
        QFETCH(QByteArray, message);
        if (content.isEmpty())
            content = readerLine("alice", "secret");
        const auto permissions = ownerOnly ? QFileDevice::ReadOwner | QFileDevice::WriteOwner
                                           : QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                                 QFileDevice::ReadGroup | QFileDevice::ReadOther;
        QProcess p;
        p.start(QStringLiteral(TESSIVO_RECEPTEUR),
                {QStringLiteral("--port"), QStringLiteral("0"), QStringLiteral("--base"), m_base,
                 QStringLiteral("--lecteurs"), file(content, permissions)});
        QVERIFY(p.waitForFinished(15000));
        QCOMPARE(p.exitCode(), 1);
        const QByteArray errors = p.readAllStandardError();
        QVERIFY2(errors.contains(message), errors.constData());
        QVERIFY(!p.readAllStandardOutput().contains("ecoute sur"));
    }

    void newReader_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QByteArray>("input");
        QTest::addColumn<bool>("accepts");
        QTest::newRow("a name and a password")
            << QStringLiteral("alice") << QByteArray("secret\n") << true;
        QTest::newRow("CRLF after the password")
            << QStringLiteral("zoé") << QByteArray("secret\r\n") << true;
        QTest::newRow("empty password") << QStringLiteral("alice") << QByteArray("\n") << false;
        QTest::newRow("nothing on stdin") << QStringLiteral("alice") << QByteArray() << false;
        QTest::newRow("a colon in the name")
            << QStringLiteral("al:ice") << QByteArray("secret\n") << false;
    }

    void newReader()
    {
        QFETCH(QString, name);
        QFETCH(QByteArray, input);
        QFETCH(bool, accepts);
        QProcess p;
        p.start(QStringLiteral(TESSIVO_RECEPTEUR), {QStringLiteral("--nouveau-lecteur"), name});
        p.write(input);
        p.closeWriteChannel();
        QVERIFY(p.waitForFinished(30000));
        const QByteArray output = p.readAllStandardOutput();
        QCOMPARE(p.exitCode(), accepts ? 0 : 1);
        if (!accepts) {
            QVERIFY(output.isEmpty());
            QVERIFY(!p.readAllStandardError().isEmpty());
            return;
        }
        // A salted hash: the same password twice gives two lines.
        QVERIFY2(output.startsWith(QByteArray(name.toUtf8() + ":$y$")), output.constData());
        QVERIFY(output.endsWith('\n') && output.count('\n') == 1);
        QVERIFY(!output.contains("secret"));
        QVERIFY(output != readerLine(name.toUtf8(), "secret"));
    }

    // Ten wrong passwords in a minute from one address, a board's or a
    // reader's: the eleventh request is refused whatever it holds.
    void attempts_data()
    {
        QTest::addColumn<bool>("lecteur");
        QTest::newRow("board") << false;
        QTest::newRow("reader") << true;
    }

    void attempts()
    {
        QFETCH(bool, lecteur);
        ReceiverProcess r;
        QVERIFY2(r.start({QStringLiteral("--base"), m_base, QStringLiteral("--comptes"),
                          file("lent:bon\n", QFileDevice::ReadOwner | QFileDevice::WriteOwner),
                          QStringLiteral("--lecteurs"), readersFile()}),
                 r.output().constData());
        const auto query = [&](const QByteArray &password, int number) {
            return lecteur ? request("/api/etat", basic("alice", password))
                           : reportRequest("lent", password,
                                           reportBody(5, "2026-12-12 14:04:00", number));
        };
        for (int i = 0; i < FailedLogins::MaxFailures; ++i) {
            const QByteArray reply = r.send(query("faux", 100 + i));
            QVERIFY2(status(reply).contains(lecteur ? "401" : "403"), reply.constData());
        }
        for (const bool valid : {false, true}) {
            const QByteArray reply =
                r.send(query(valid ? (lecteur ? "secret" : "bon") : "faux", 200));
            QCOMPARE(status(reply), QByteArray("HTTP/1.0 429 Too Many Requests"));
            QVERIFY(reply.contains("\r\nRetry-After: 60\r\n"));
            QVERIFY2(replyBody(reply).startsWith("Trop de mots de passe faux"), reply.constData());
            // Both kinds share the count.
            const QByteArray other = r.send(
                lecteur ? reportRequest("lent", "bon", reportBody(5, "2026-12-12 14:04:01", 300))
                        : request("/api/etat", basic("alice", "secret")));
            QCOMPARE(status(other), QByteArray("HTTP/1.0 429 Too Many Requests"));
        }
        QVERIFY(r.stop());
    }

    // The count of wrong passwords: its window, its refusal's end, and its
    // size whatever the number of addresses a client has.
    void wrongPasswords()
    {
        FailedLogins t;
        const QHostAddress a(QStringLiteral("192.0.2.1"));
        const qint64 t0 = 1000000;
        for (int i = 1; i < FailedLogins::MaxFailures; ++i)
            QVERIFY(!t.failure(a, t0 + i));
        QVERIFY(!t.isRefused(a, t0 + 100));
        // Failures spread over more than the window never add up.
        QVERIFY(!t.failure(a, t0 + FailedLogins::WindowMs + 1));
        QVERIFY(!t.isRefused(a, t0 + FailedLogins::WindowMs + 2));
        for (int i = 2; i < FailedLogins::MaxFailures; ++i)
            QVERIFY(!t.failure(a, t0 + FailedLogins::WindowMs + 2 + i));
        const qint64 t1 = t0 + FailedLogins::WindowMs + 100;
        QVERIFY(t.failure(a, t1));
        QVERIFY(t.isRefused(a, t1 + FailedLogins::RefusalMs - 1));
        // The same address written as IPv4-mapped IPv6.
        QVERIFY(t.isRefused(QHostAddress(QStringLiteral("::ffff:192.0.2.1")), t1 + 1));
        QVERIFY(!t.isRefused(QHostAddress(QStringLiteral("192.0.2.2")), t1 + 1));

        // A client with a /64 of its own counts as one.
        FailedLogins v6;
        for (int i = 0; i < FailedLogins::MaxFailures; ++i)
            v6.failure(QHostAddress(QStringLiteral("2001:db8:0:1::%1").arg(i + 1, 0, 16)), t0);
        QVERIFY(v6.isRefused(QHostAddress(QStringLiteral("2001:db8:0:1:ffff::")), t0));
        QVERIFY(!v6.isRefused(QHostAddress(QStringLiteral("2001:db8:0:2::1")), t0));

        // A flood of addresses, each failing once: the table stays bounded
        // and the address refused before the flood is still refused.
        for (quint32 i = 0; i < 3 * FailedLogins::MaxAddresses; ++i)
            t.failure(QHostAddress(0x0a000000 + i), t1 + 2);
        QVERIFY(t.size() <= FailedLogins::MaxAddresses);
        QVERIFY(t.isRefused(a, t1 + 3));
        QVERIFY(!t.isRefused(a, t1 + FailedLogins::RefusalMs));
    }

    // "[::]" listens on both IPv4 and IPv6; "0.0.0.0" on IPv4 alone.
    void ecoute_data()
    {
        QTest::addColumn<QString>("ecoute");
        QTest::addColumn<bool>("v4");
        QTest::addColumn<bool>("v6");
        QTest::newRow("[::]") << QStringLiteral("[::]:0") << true << true;
        QTest::newRow("0.0.0.0") << QStringLiteral("0.0.0.0:0") << true << false;
        QTest::newRow("[::1]") << QStringLiteral("[::1]:0") << false << true;
    }

    void ecoute()
    {
        QFETCH(QString, ecoute);
        QFETCH(bool, v4);
        QFETCH(bool, v6);
        ReceiverProcess r;
        QVERIFY2(r.start({QStringLiteral("--base"), m_base, QStringLiteral("--ecoute"), ecoute}),
                 r.output().constData());
        int number = 10;
        for (const auto &[address, expected] :
             {std::pair{QHostAddress(QHostAddress::LocalHost), v4},
              std::pair{QHostAddress(QHostAddress::LocalHostIPv6), v6}}) {
            QTcpSocket s;
            s.connectToHost(address, r.port());
            if (!s.waitForConnected(5000)) {
                QVERIFY2(!expected, qPrintable(address.toString()));
                continue;
            }
            QVERIFY2(expected, qPrintable(address.toString()));
            s.write(reportRequest("lent", "x", reportBody(6, "2026-12-12 14:05:00", ++number)));
            QByteArray reply;
            while (s.state() == QAbstractSocket::ConnectedState && s.waitForReadyRead(15000))
                reply += s.readAll();
            QCOMPARE(status(reply + s.readAll()), QByteArray("HTTP/1.0 200 OK"));
        }

        // The page's address it prints opens the page, as a browser asks for
        // it: "every address" is no address to browse to, and no Host of its.
        QByteArray output = r.output();
        while (!output.contains("\nbase : ") && r.process().waitForReadyRead(10000))
            output = r.output();
        const QByteArray start = "page d'historique : http://";
        const qsizetype i = output.indexOf(start);
        QVERIFY2(i >= 0, output.constData());
        const QByteArray host =
            output.mid(i + start.size(), output.indexOf('/', i + start.size()) - i - start.size());
        QByteArray ip = host.left(host.lastIndexOf(':'));
        if (ip.startsWith('['))
            ip = ip.mid(1, ip.size() - 2);
        QTcpSocket page;
        page.connectToHost(QHostAddress(QString::fromLatin1(ip)), r.port());
        QVERIFY2(page.waitForConnected(5000), host.constData());
        page.write(request("/", "Host: " + host + "\r\n"));
        QByteArray reply;
        while (page.state() == QAbstractSocket::ConnectedState && page.waitForReadyRead(15000))
            reply += page.readAll();
        QVERIFY2(status(reply + page.readAll()) == "HTTP/1.0 200 OK",
                 QByteArray(host + ' ' + reply.left(300)).constData());
        QVERIFY(r.stop());
    }
};

QTEST_GUILESS_MAIN(TstReceiverSecurity)
#include "tst_recepteur_securite.moc"
