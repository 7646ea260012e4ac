// Readers apart from intake: whatever the history's readers do (reads that
// wait on the base, exports read slowly or held half-way, a crowd of
// password guesses), a board's report is answered; reads past their bounds
// and connections past their address's bound are refused at once. The real
// receiver in a process, real TCP on loopback (clients on addresses of
// their own, 127.0.0.x), a real SQLite file and a PostgreSQL server of the
// test's own.

#include "ReceiverProcess.h"
#include "ThrowawayPostgres.h"
#include <server/app/ReportServer.h>
#include <server/storage/Store.h>

#include <QDateTime>
#include <QFile>
#include <QSet>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <memory>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr int ExportRows = 120000; // about 9 MB of CSV, more than the sockets' buffers hold

QByteArray request(const QByteArray &path, const QByteArray &headers = {})
{
    return "GET " + path + " HTTP/1.0\r\n" + headers + "\r\n";
}

QByteArray basic(const QByteArray &name, const QByteArray &password)
{
    return "Authorization: Basic " + QByteArray(name + ':' + password).toBase64() + "\r\n";
}

QByteArray report(int number)
{
    return reportRequest("calme", "x", reportBody(5, "2026-12-12 14:03:07", number));
}

// A client from a loopback address of its own, its request sent; null when
// it could not connect.
std::unique_ptr<QTcpSocket> client(quint16 port, int from, const QByteArray &bytes, int buffer = 0)
{
    auto s = std::make_unique<QTcpSocket>();
    if (buffer > 0)
        s->setSocketOption(QAbstractSocket::ReceiveBufferSizeSocketOption, buffer);
    if (!s->bind(QHostAddress(QStringLiteral("127.0.0.%1").arg(from)), 0))
        return nullptr;
    s->connectToHost(QHostAddress::LocalHost, port);
    if (!s->waitForConnected(5000))
        return nullptr;
    if (!bytes.isEmpty()) {
        s->write(bytes);
        s->waitForBytesWritten(5000);
    }
    return s;
}

// Whether the receiver answered yet (or closed), without waiting.
bool answered(QTcpSocket &s)
{
    s.waitForReadyRead(0);
    return s.bytesAvailable() > 0 || s.state() != QAbstractSocket::ConnectedState;
}

// The whole answer, read until the receiver closes.
QByteArray readAllFrom(QTcpSocket &s, int timeoutMs = 60000)
{
    QByteArray r;
    QElapsedTimer t;
    t.start();
    while (s.state() == QAbstractSocket::ConnectedState && t.elapsed() < timeoutMs) {
        s.waitForReadyRead(100);
        r += s.readAll();
    }
    return r + s.readAll();
}

QByteArray sendFrom(quint16 port, int from, const QByteArray &bytes)
{
    const auto s = client(port, from, bytes);
    return s ? readAllFrom(*s, 15000) : QByteArray();
}

// Of requests one too many for the places left, the one refused (its whole
// answer); the others go to gardees, still waiting.
QByteArray singleRefusal(std::vector<std::unique_ptr<QTcpSocket>> &list,
                         std::vector<std::unique_ptr<QTcpSocket>> &held)
{
    QElapsedTimer t;
    t.start();
    while (std::none_of(list.begin(), list.end(), [](const auto &s) { return answered(*s); })) {
        if (t.elapsed() > 30000)
            return "aucun refus";
        QThread::msleep(10);
    }
    QByteArray refusal;
    for (auto &s : list) {
        if (answered(*s)) {
            if (!refusal.isEmpty())
                return "deux refus";
            refusal = readAllFrom(*s);
        } else {
            held.push_back(std::move(s));
        }
    }
    list.clear();
    return refusal;
}

// A client that never closes: a plain socket from 127.0.0.x, its request
// sent (a Qt socket would close its side as soon as it reads the end). -1
// on failure.
int neverClosingClient(quint16 port, int from, const QByteArray &bytes)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(0x7f000000u | static_cast<quint32>(from));
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(port);
    remote.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr *>(&local), sizeof local) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr *>(&remote), sizeof remote) != 0 ||
        ::send(fd, bytes.constData(), static_cast<size_t>(bytes.size()), 0) != bytes.size()) {
        if (fd >= 0)
            ::close(fd);
        return -1;
    }
    return fd;
}

// Its answer, read up to the receiver's end; the socket stays open.
QByteArray readToEnd(int fd)
{
    timeval timeout{30, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    QByteArray reply;
    char buffer[4096];
    for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;)
        reply.append(buffer, n);
    return reply;
}

// The connections the receiver (listening on port) still holds open from
// 127.0.0.x, by their client's port, as its kernel lists them: those it
// closed are gone or have no inode left (the kernel finishing them alone).
QSet<quint16> heldConnections(quint16 port, int from)
{
    const QByteArray portHex = QByteArray::number(port, 16).toUpper().rightJustified(4, '0');
    // /proc/net gives an IPv4 address as the number its bytes, in network
    // order, make on this machine.
    const quint32 address = htonl(0x7f000000u | static_cast<quint32>(from));
    const QByteArray remote = QByteArray::number(address, 16).toUpper().rightJustified(8, '0');
    const QByteArray local = ':' + portHex;
    const QByteArray pair = remote + ':';
    QSet<quint16> held;
    for (const char *table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        QFile f(QString::fromLatin1(table));
        if (!f.open(QIODevice::ReadOnly))
            continue;
        for (const QByteArray &line : f.readAll().split('\n')) {
            const QList<QByteArray> fields = line.simplified().split(' ');
            // sl local remote st tx:rx tr:when retrnsmt uid timeout inode
            if (fields.size() < 10 || !fields[1].endsWith(local) || !fields[2].contains(pair) ||
                fields[9] == "0")
                continue;
            held.insert(static_cast<quint16>(
                fields[2].mid(fields[2].indexOf(':') + 1).toUInt(nullptr, 16)));
        }
    }
    return held;
}

quint16 portLocal(int fd)
{
    sockaddr_in a{};
    socklen_t size = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr *>(&a), &size);
    return ntohs(a.sin_port);
}

} // namespace

class TstReceiverReads final : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_folder;
    QString m_base; // a long history of one board
    ThrowawayPostgres m_postgres;
    QString m_noPostgres;

    QString readersFile()
    {
        QProcess p;
        p.start(QStringLiteral(TESSIVO_RECEPTEUR),
                {QStringLiteral("--nouveau-lecteur"), QStringLiteral("alice")});
        p.write("secret\n");
        p.closeWriteChannel();
        p.waitForFinished(30000);
        const QString path = m_folder.filePath(QStringLiteral("lecteurs"));
        QFile f(path);
        f.open(QIODevice::WriteOnly);
        f.write(p.readAllStandardOutput());
        f.close();
        f.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
        return path;
    }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(m_folder.isValid());
        m_base = m_folder.filePath(QStringLiteral("longue.sqlite"));
        QString error;
        const std::unique_ptr<Store> base = Store::open(m_base, error);
        QVERIFY2(base, qPrintable(error));
        QSqlQuery q(base->base().connection());
        QVERIFY2(
            q.exec(QStringLiteral("INSERT INTO rapports (recu, adresse, login, numero, valdec,"
                                  " date_rapport, instant, periode, corps)"
                                  " WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n"
                                  " WHERE i < %1 - 1)"
                                  " SELECT 1700000000000 + i * 1000, '192.0.2.7', 'longue', i + 1,"
                                  " i % 256, '2026-01-01 00:00:00', 1700000000000 + i * 60000, 60,"
                                  " 'VALDEC=' || (i % 256) || '&DATE=2026-01-01 00:00:00"
                                  "&UPDATE=60&NUMERO=' || (i + 1) FROM n")
                       .arg(ExportRows)),
            qPrintable(q.lastError().text()));
        m_noPostgres = m_postgres.start();
        if (!m_noPostgres.isEmpty())
            qWarning("PostgreSQL : %s", qPrintable(m_noPostgres));
    }

    void cleanupTestCase() { m_postgres.stop(); }

    // The only worker waits on the base (a table the page reads is locked
    // by another session): reports are answered meanwhile, the reads wait
    // their turn, and past their bounds (per address, then as a whole) a
    // read is refused at once, while the worker is still held. Once the
    // base lets go, every read held is answered.
    void busyWorker()
    {
        if (!m_noPostgres.isEmpty())
            QSKIP(qPrintable(m_noPostgres));
        const QString address = m_postgres.newDatabase();
        ReceiverProcess r;
        QVERIFY2(r.start({QStringLiteral("--base"), address, QStringLiteral("--fils-lecture"),
                          QStringLiteral("1")}),
                 r.output().constData());
        QCOMPARE(status(r.send(report(1))), QByteArray("HTTP/1.0 200 OK"));

        QString error;
        const std::unique_ptr<Store> lock = Store::open(address, error);
        QVERIFY2(lock, qPrintable(error));
        QVERIFY(lock->base().connection().transaction());
        QSqlQuery q(lock->base().connection());
        QVERIFY2(q.exec(QStringLiteral("LOCK TABLE notifications IN ACCESS EXCLUSIVE MODE")),
                 qPrintable(q.lastError().text()));
        std::vector<std::unique_ptr<QTcpSocket>> held;
        held.push_back(client(r.port(), 1, request("/api/alertes")));
        QVERIFY(held.back());
        // Until the worker waits on the lock.
        QSqlQuery wait(lock->base().connection());
        QTRY_VERIFY_WITH_TIMEOUT(
            wait.exec(QStringLiteral("SELECT 1 FROM pg_locks WHERE NOT granted")) && wait.next(),
            30000);

        for (int i = 2; i <= 4; ++i)
            QCOMPARE(status(r.send(report(i))), QByteArray("HTTP/1.0 200 OK"));

        // One address fills its places; of one request too many, the one
        // refused is refused while the worker is still held.
        std::vector<std::unique_ptr<QTcpSocket>> attempts;
        for (int i = 0; i < ReportServer::MaxReadsPerAddress; ++i) {
            attempts.push_back(client(r.port(), 1, request("/api/etat")));
            QVERIFY(attempts.back());
        }
        QByteArray refusal = singleRefusal(attempts, held);
        QCOMPARE(status(refusal), QByteArray("HTTP/1.0 429 Too Many Requests"));
        QVERIFY2(refusal.contains("\r\nRetry-After: "), refusal.constData());
        QCOMPARE(QString::fromUtf8(replyBody(refusal)),
                 QStringLiteral("Trop de lectures en cours depuis cette adresse (%1 au plus) : "
                                "réessayez dans un moment.")
                     .arg(ReportServer::MaxReadsPerAddress));

        // Other addresses fill the rest; one request too many.
        attempts.clear();
        const int rest = ReportServer::MaxReads - ReportServer::MaxReadsPerAddress;
        for (int i = 0; i <= rest; ++i) {
            attempts.push_back(
                client(r.port(), 2 + i / ReportServer::MaxReadsPerAddress, request("/api/etat")));
            QVERIFY(attempts.back());
        }
        refusal = singleRefusal(attempts, held);
        QCOMPARE(status(refusal), QByteArray("HTTP/1.0 429 Too Many Requests"));
        QCOMPARE(QString::fromUtf8(replyBody(refusal)),
                 QStringLiteral("Trop de lectures en cours (%1 au plus) : réessayez dans un "
                                "moment.")
                     .arg(ReportServer::MaxReads));
        QCOMPARE(int(held.size()), ReportServer::MaxReads);
        QCOMPARE(status(r.send(report(5))), QByteArray("HTTP/1.0 200 OK"));
        for (auto &s : held)
            QVERIFY(!answered(*s));

        QVERIFY(lock->base().connection().rollback());
        for (auto &s : held) {
            const QByteArray reply = readAllFrom(*s);
            QVERIFY2(status(reply) == "HTTP/1.0 200 OK", reply.left(300).constData());
        }
        QVERIFY(r.stop());
    }

    // Exports whose clients read nothing, and one held half-way by a client
    // that read fast until then, hold no worker: with a single one, the
    // page's data and reports are answered meanwhile, and the export held
    // goes on to its end once read again.
    void heldExports()
    {
        ReceiverProcess r;
        QVERIFY2(r.start({QStringLiteral("--base"), m_base, QStringLiteral("--fils-lecture"),
                          QStringLiteral("1")}),
                 r.output().constData());
        const QByteArray fullExport =
            request("/export.csv?login=longue&debut=0&fin=99999999999999");
        std::vector<std::unique_ptr<QTcpSocket>> silent;
        for (int i = 0; i < 3; ++i) {
            silent.push_back(client(r.port(), 2 + i, fullExport, 4096));
            QVERIFY(silent.back());
        }
        const auto fast = client(r.port(), 5, fullExport);
        QVERIFY(fast);
        QByteArray received;
        while (received.size() < 1000000 && fast->state() == QAbstractSocket::ConnectedState) {
            fast->waitForReadyRead(1000);
            received += fast->readAll();
        }
        QVERIFY2(received.size() >= 1000000, received.left(300).constData());
        // Held half-way: it reads nothing more for now.
        for (int i = 0; i < 3; ++i) {
            const QByteArray state = sendFrom(r.port(), 6, request("/api/etat"));
            QVERIFY2(status(state) == "HTTP/1.0 200 OK", state.left(300).constData());
            QCOMPARE(status(r.send(report(10 + i))), QByteArray("HTTP/1.0 200 OK"));
        }
        received += readAllFrom(*fast);
        QCOMPARE(status(received), QByteArray("HTTP/1.0 200 OK"));
        const QList<QByteArray> lines = replyBody(received).split('\n');
        QCOMPARE(lines.size(), ExportRows + 2); // the header, then each row, then the last '\n'
        QVERIFY(lines[ExportRows].startsWith(QByteArray(QByteArray::number(ExportRows) + ";")));
        QVERIFY(r.stop());
    }

    // Readers' passwords are checked on the workers: while the only worker
    // has many guesses from many addresses to hash, a report is answered,
    // and so is a reader already let in. Guesses past their own bound are
    // refused at once.
    void passwords()
    {
        ReceiverProcess r;
        QVERIFY2(r.start({QStringLiteral("--base"), m_base, QStringLiteral("--lecteurs"),
                          readersFile(), QStringLiteral("--fils-lecture"), QStringLiteral("1")}),
                 r.output().constData());
        const QByteArray alice = request("/api/etat", basic("alice", "secret"));
        QCOMPARE(status(sendFrom(r.port(), 1, alice)), QByteArray("HTTP/1.0 200 OK"));
        constexpr int addresses = 60;
        std::vector<std::unique_ptr<QTcpSocket>> attempts;
        for (int i = 0; i < addresses; ++i) {
            attempts.push_back(
                client(r.port(), 2 + i, request("/api/etat", basic("alice", "faux"))));
            QVERIFY(attempts.back());
        }
        const auto pending = [&attempts] {
            return std::any_of(attempts.begin(), attempts.end(),
                               [](auto &s) { return !answered(*s); });
        };
        QCOMPARE(status(r.send(report(20))), QByteArray("HTTP/1.0 200 OK"));
        QVERIFY(pending());
        QCOMPARE(status(sendFrom(r.port(), 1, alice)), QByteArray("HTTP/1.0 200 OK"));
        QVERIFY(pending());
        int refused = 0;
        for (auto &s : attempts) {
            const QByteArray reply = readAllFrom(*s);
            if (status(reply) == "HTTP/1.0 401 Unauthorized") {
                ++refused;
                continue;
            }
            QCOMPARE(status(reply), QByteArray("HTTP/1.0 429 Too Many Requests"));
            QVERIFY2(reply.contains("\r\nRetry-After: "), reply.constData());
            QCOMPARE(QString::fromUtf8(replyBody(reply)),
                     QStringLiteral("Trop de mots de passe à vérifier (%1 au plus) : réessayez "
                                    "dans un moment.")
                         .arg(ReportServer::MaxVerifications));
        }
        QVERIFY2(refused >= ReportServer::MaxVerifications,
                 QByteArray::number(refused).constData());
        QVERIFY(r.stop());
    }

    // One address's idle connections take its share of places, not the
    // door: past it, its next connection is refused at once; another
    // address is served, and the first again once its connections end.
    void connectionsPerAddress()
    {
        ReceiverProcess r;
        QVERIFY2(r.start({QStringLiteral("--base"),
                          m_folder.filePath(QStringLiteral("connexions.sqlite"))}),
                 r.output().constData());
        std::vector<std::unique_ptr<QTcpSocket>> idle;
        for (int i = 0; i < ReportServer::MaxConnectionsPerAddress; ++i) {
            idle.push_back(client(r.port(), 2, {}));
            QVERIFY(idle.back());
        }
        const auto oneTooMany = client(r.port(), 2, {});
        QVERIFY(oneTooMany);
        const QByteArray refusal = readAllFrom(*oneTooMany, 15000);
        QCOMPARE(status(refusal), QByteArray("HTTP/1.0 429 Too Many Requests"));
        QVERIFY2(refusal.contains("\r\nRetry-After: "), refusal.constData());
        QCOMPARE(QString::fromUtf8(replyBody(refusal)),
                 QStringLiteral("Trop de connexions ouvertes depuis cette adresse (%1 au plus) : "
                                "réessayez dans un moment.")
                     .arg(ReportServer::MaxConnectionsPerAddress));
        QCOMPARE(status(sendFrom(r.port(), 3, report(1))), QByteArray("HTTP/1.0 200 OK"));
        idle.clear();
        QTRY_COMPARE_WITH_TIMEOUT(status(sendFrom(r.port(), 2, report(2))),
                                  QByteArray("HTTP/1.0 200 OK"), 20000);
        QVERIFY(r.stop());
    }

    // Clients of one address that read their answers whole but never close
    // (one asking again and again): once its share of connections is left
    // draining, the receiver closes the next ones as soon as their client
    // holds the answer instead of holding each for seconds, so that they
    // cannot fill the door; those within its share are left to drain.
    void drainingPerAddress()
    {
        ReceiverProcess r;
        QVERIFY2(r.start({QStringLiteral("--base"),
                          m_folder.filePath(QStringLiteral("vidanges.sqlite"))}),
                 r.output().constData());
        // Its share, asked at once (answered within moments of each other),
        // then one more.
        std::vector<int> openFds;
        for (int i = 0; i < ReportServer::MaxDrainingPerAddress; ++i) {
            openFds.push_back(neverClosingClient(r.port(), 5, "???\r\n\r\n"));
            QVERIFY(openFds.back() >= 0);
        }
        for (const int fd : openFds)
            QCOMPARE(status(readToEnd(fd)), QByteArray("HTTP/1.0 400 Bad Request"));
        openFds.push_back(neverClosingClient(r.port(), 5, "???\r\n\r\n"));
        QVERIFY(openFds.back() >= 0);
        QCOMPARE(status(readToEnd(openFds.back())), QByteArray("HTTP/1.0 400 Bad Request"));
        // The one past the share goes as soon as its client holds the
        // answer; the share stays until the clients close or its deadline
        // (seconds later) passes.
        const quint16 oneTooMany = portLocal(openFds.back());
        QTRY_VERIFY_WITH_TIMEOUT(!heldConnections(r.port(), 5).contains(oneTooMany), 20000);
        QCOMPARE(heldConnections(r.port(), 5).size(), ReportServer::MaxDrainingPerAddress);
        for (const int fd : openFds)
            ::close(fd);
        QTRY_VERIFY_WITH_TIMEOUT(heldConnections(r.port(), 5).isEmpty(), 20000);
        QCOMPARE(status(sendFrom(r.port(), 5, report(1))), QByteArray("HTTP/1.0 200 OK"));
        QVERIFY(r.stop());
    }
};

QTEST_GUILESS_MAIN(TstReceiverReads)
#include "tst_recepteur_lectures.moc"
