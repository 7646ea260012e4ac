// Reports while the history is read hard, the receiver in a process on
// loopback, a base of one board with a year of reports:
//  1. 40 clients each asking for the year's export and reading none of it
//     (each held 2 s, then again), 10 clients reading the year's
//     /api/parts again and again, one client taking the whole export as fast
//     as it can, all at once;
//  2. 240 addresses (127.0.1.x) each guessing a reader's password every
//     6.5 s, under the per-address bound of wrong passwords;
// and meanwhile a board's reports, one after the other: their round trip
// (p50, p99, slowest) and how many were not answered 2xx, and what the
// readers got done.
//
//   build/bench/bench_lecteurs [rapports] [secondes] [receiver]
//   (100000 reports, 20 s each; another receiver's binary for the figures
//   before a change)

#include "ReceiverProcess.h"
#include <server/storage/Store.h>

#include <QCoreApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

// A connection from a loopback address of its own; -1 on failure.
int connectTo(quint16 port, const char *from, int buffer = 0)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    if (buffer > 0)
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    // After thirty seconds with nothing received, recv returns -1. read() takes that as the end,
    // so a silent receiver cannot hold a thread forever.
    const timeval timeout{30, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    // With a small receive buffer, as the held exports pass 4096, data that nobody reads soon
    // fills the socket, and the server's writes to that connection stop.
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, from, &local.sin_addr);
    // Binding the local side to the given 127.0.0.x address before connecting gives each simulated
    // client its own source address as the receiver sees it. The port stays 0, so the kernel picks
    // one.
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_port = htons(port);
    server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // On either failure the descriptor is closed here, so callers only ever close a descriptor
    // that was returned.
    if (::bind(fd, reinterpret_cast<const sockaddr *>(&local), sizeof local) != 0 ||
        ::connect(fd, reinterpret_cast<const sockaddr *>(&server), sizeof server) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool write(int fd, const QByteArray &bytes)
{
    // The whole request goes in one send, and a partial send counts as failure rather than being
    // continued. MSG_NOSIGNAL turns a closed peer into an error instead of a SIGPIPE that would
    // end the bench.
    return ::send(fd, bytes.constData(), size_t(bytes.size()), MSG_NOSIGNAL) == bytes.size();
}

// Reads to the end; the answer's first bytes (its status line) and its size.
QByteArray read(int fd, qint64 &size)
{
    // Up to 64 bytes of a chunk are appended only while start is under 64 bytes, so start holds
    // the status line and a little more, at most 127 bytes. size counts every byte received.
    QByteArray start;
    char buffer[65536];
    size = 0;
    for (;;) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        // Zero means the receiver closed the connection, which ends an HTTP/1.0 answer. A negative
        // value is an error or the 30 s timeout. Both end the loop, so size is whatever arrived by
        // then.
        if (n <= 0)
            break;
        if (start.size() < 64)
            start += QByteArray(buffer, int(std::min<ssize_t>(n, 64)));
        size += n;
    }
    return start;
}

// A whole request and its answer; the answer's start.
QByteArray sendRequest(quint16 port, const char *from, const QByteArray &request, qint64 &size)
{
    // Every request opens a fresh connection from the given address.
    const int fd = connectTo(port, from);
    // An empty start stands for no connection. Callers see it as not starting with "HTTP/1.0 2"
    // and count it as refused or other.
    if (fd < 0)
        return {};
    QByteArray start;
    if (write(fd, request))
        start = read(fd, size);
    ::close(fd);
    return start;
}

// One sample holds the round trip in ms of each request, how many requests failed, and the status
// line of the last failure, used as an example.
struct Sample
{
    QList<double> ms;
    int others = 0; // not 2xx
    QByteArray sample;
};

// A board's reports one after the other for that long.
Sample reports(quint16 port, int seconds, int &number)
{
    Sample m;
    const auto end = Clock::now() + std::chrono::seconds(seconds);
    while (Clock::now() < end) {
        // VALDEC cycles through 0 to 255 with the running number, DATE is the current time, and
        // NUMERO is the number itself. number is passed by reference, so a second call carries on
        // from the first; in reads(), the loaded run follows the numbers of the run done alone.
        const QByteArray body =
            "VALDEC=" + QByteArray::number(number % 256) + "&DATE=" +
            QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")).toUtf8() +
            "&UPDATE=60&NUMERO=" + QByteArray::number(number);
        ++number;
        const auto t0 = Clock::now();
        qint64 size = 0;
        const QByteArray status =
            sendRequest(port, "127.0.0.1", reportRequest("carte", "x", body), size);
        // Timing starts before connect and ends after the receiver closes, so it covers connection
        // setup, handling and the whole answer.
        m.ms << std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        // Failed connections and timeouts leave an empty status, so they are counted here too.
        if (!status.startsWith("HTTP/1.0 2")) {
            ++m.others;
            // The status line is kept without its CRLF, and each failure overwrites the previous
            // one.
            m.sample = status.left(status.indexOf('\r'));
        }
        // With a 20 ms pause after each answer, one board sends at most 50 reports a second.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return m;
}

// m is taken by value, so sorting leaves the caller's copy untouched.
void print(const char *title, Sample m)
{
    std::sort(m.ms.begin(), m.ms.end());
    // rank(q) takes index floor(q·n), capped at n−1. With 200 samples, p50 is ms[100] and p99 is
    // ms[198]; with one sample both are ms[0]; with none, 0.
    const auto rank = [&](double q) {
        return m.ms.isEmpty()
                   ? 0.0
                   : m.ms[std::min<qsizetype>(m.ms.size() - 1, qsizetype(q * m.ms.size()))];
    };
    std::printf("%s : %lld rapports, p50 %.1f ms, p99 %.1f ms, max %.1f ms, %d non 2xx%s%s\n",
                title, static_cast<long long>(m.ms.size()), rank(0.5), rank(0.99),
                m.ms.isEmpty() ? 0.0 : m.ms.last(), m.others, m.others ? " ex. " : "",
                m.sample.constData());
    std::fflush(stdout);
}

// An empty g_program means the default receiver binary; the third argument sets it.
QString g_program;
QString g_logFolder;

// If the receiver does not start, its output is printed and false makes the caller skip its phase.
bool start(ReceiverProcess &r, const QStringList &arguments, const char *name)
{
    if (!g_program.isEmpty())
        r.useProgram(g_program);
    if (!r.start(arguments, g_logFolder + u'/' + QString::fromLatin1(name) + u".log")) {
        std::printf("%s : le récepteur n'a pas démarré\n%s\n", name, r.output().constData());
        return false;
    }
    return true;
}

void reads(const QString &base, int seconds)
{
    ReceiverProcess r;
    if (!start(r, {QStringLiteral("--base"), base}, "lectures"))
        return;
    const quint16 port = r.port();
    int number = 1;
    // Five seconds of reports with no readers give the figures to compare the loaded run against.
    print("seul", reports(port, 5, number));

    // A start of 0 and a far-off end take in every stored report.
    const QByteArray yearExport =
        "GET /export.csv?login=longue&debut=0&fin=99999999999999 HTTP/1.0\r\n\r\n";
    // The parts request spans the 366 days, in epoch ms, that end now.
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    const QByteArray yearPartsRequest =
        "GET /api/parts?login=longue&debut=" + QByteArray::number(now - 366LL * 86400 * 1000) +
        "&fin=" + QByteArray::number(now) + "&points=1500 HTTP/1.0\r\n\r\n";
    // The counters are atomic because many threads update them at once, and every thread polls
    // stopping between requests.
    std::atomic_bool stopping{false};
    std::atomic<int> partsRead{0}, partsRefused{0}, exportsRead{0}, exportsHeld{0};
    std::atomic<qint64> fastBytes{0};
    std::vector<std::thread> threads;
    std::atomic<int> fastRefused{0};
    threads.emplace_back([&] {
        while (!stopping) {
            qint64 size = 0;
            // On any answer other than 200, including no connection, the fast exporter waits 200
            // ms before trying again.
            if (sendRequest(port, "127.0.0.70", yearExport, size).startsWith("HTTP/1.0 200")) {
                ++exportsRead;
                fastBytes += size;
            } else {
                ++fastRefused;
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
            }
        }
    });
    // The fast export first, so that it holds one of the export places.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    for (int i = 0; i < 40; ++i) {
        threads.emplace_back([&, i] {
            const QByteArray from = "127.0.0." + QByteArray::number(10 + i);
            while (!stopping) {
                // A failed connection is retried at once, with no pause.
                const int fd = connectTo(port, from.constData(), 4096);
                if (fd < 0)
                    continue;
                write(fd, yearExport);
                // Only 16 bytes are read, and a holder counts only if all of them arrive and begin
                // with a 200 status. The rest of the export is left unread.
                char start[16];
                if (::recv(fd, start, sizeof start, 0) == sizeof start &&
                    QByteArray(start, 12) == "HTTP/1.0 200")
                    ++exportsHeld;
                // Held 2 s, unread.
                for (int k = 0; k < 20 && !stopping; ++k)
                    std::this_thread::sleep_for(std::chrono::milliseconds(100));
                ::close(fd);
            }
        });
    }
    for (int i = 0; i < 10; ++i) {
        threads.emplace_back([&, i] {
            const QByteArray from = "127.0.0." + QByteArray::number(60 + i);
            while (!stopping) {
                qint64 size = 0;
                const QByteArray status =
                    sendRequest(port, from.constData(), yearPartsRequest, size);
                if (status.startsWith("HTTP/1.0 200"))
                    ++partsRead;
                else
                    ++partsRefused;
                if (!status.startsWith("HTTP/1.0 200"))
                    std::this_thread::sleep_for(std::chrono::milliseconds(200));
            }
        });
    }
    // The load runs one second before the timed reports begin.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    QElapsedTimer duration;
    duration.start();
    print("40 exports tenus, 10 lecteurs de parts, un export rapide",
          reports(port, seconds, number));
    // s is the length of the timed run in seconds and divides the fast export's bytes to give its
    // rate.
    const double s = duration.elapsed() / 1000.0;
    // A thread in the middle of a request finishes it, or hits the 30 s timeout, before join
    // returns. Holders see the flag within 100 ms.
    stopping = true;
    for (std::thread &f : threads)
        f.join();
    std::printf("  lecteurs : %d parts de l'année lues (%d refusées), %d exports tenus commencés, "
                "export rapide : %d entiers (%.1f Mo/s), %d refusés (places d'export prises)\n",
                partsRead.load(), partsRefused.load(), exportsHeld.load(), exportsRead.load(),
                fastBytes.load() / s / 1e6, fastRefused.load());
    r.stop();
}

void passwords(const QString &base, const QString &readersFile, int seconds)
{
    ReceiverProcess r;
    if (!start(r, {QStringLiteral("--base"), base, QStringLiteral("--lecteurs"), readersFile},
               "mots-de-passe"))
        return;
    const quint16 port = r.port();
    int number = 100000;
    std::atomic_bool stopping{false};
    std::atomic<int> refused401{0}, refused429{0}, others{0};
    std::vector<std::thread> threads;
    // Both requests use Basic authorization for the same reader: the first with a wrong password,
    // the second with the right one.
    const QByteArray attempt = "GET /api/etat HTTP/1.0\r\nAuthorization: Basic " +
                               QByteArray("alice:faux").toBase64() + "\r\n\r\n";
    const QByteArray aliceStateRequest = "GET /api/etat HTTP/1.0\r\nAuthorization: Basic " +
                                         QByteArray("alice:secret").toBase64() + "\r\n\r\n";
    qint64 bytes = 0;
    std::printf("  le lecteur entre avant les essais : %s\n",
                sendRequest(port, "127.0.0.2", aliceStateRequest, bytes).left(15).constData());
    for (int i = 0; i < 240; ++i) {
        threads.emplace_back([&, i] {
            const QByteArray from = "127.0.1." + QByteArray::number(1 + i);
            // Spread over the first period.
            std::this_thread::sleep_for(std::chrono::milliseconds(i * 27));
            while (!stopping) {
                // The next deadline is set before the request, so the request's own time falls
                // within the 6.5 s period. Overall that makes about 240/6.5 ≈ 37 guesses a second.
                const auto next = Clock::now() + std::chrono::milliseconds(6500);
                qint64 size = 0;
                const QByteArray status = sendRequest(port, from.constData(), attempt, size);
                if (status.startsWith("HTTP/1.0 401"))
                    ++refused401;
                else if (status.startsWith("HTTP/1.0 429"))
                    ++refused429;
                else
                    ++others;
                // Waiting in 100 ms steps lets a guesser see stopping within about a tenth of a
                // second.
                while (!stopping && Clock::now() < next)
                    std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
        });
    }
    // Seven seconds is past every guesser's start delay, at most 6453 ms, before measuring begins.
    std::this_thread::sleep_for(std::chrono::seconds(7));
    // A reader let in before the guesses reads the page's state every half
    // second meanwhile.
    Sample reader;
    // Only this thread writes reader until the join below, and main reads it only after that join.
    std::thread reading([&] {
        while (!stopping) {
            const auto t0 = Clock::now();
            qint64 size = 0;
            const QByteArray status = sendRequest(port, "127.0.0.2", aliceStateRequest, size);
            reader.ms << std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
            if (!status.startsWith("HTTP/1.0 2")) {
                ++reader.others;
                reader.sample = status.left(status.indexOf('\r'));
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
        }
    });
    // The board's reports run on the main thread while the guesses and the reader go on.
    const Sample m = reports(port, seconds, number);
    stopping = true;
    reading.join();
    for (std::thread &f : threads)
        f.join();
    print("240 adresses devinant des mots de passe", m);
    std::printf("  essais : %d refusés 401, %d refusés 429, %d autres\n", refused401.load(),
                refused429.load(), others.load());
    // The median takes index size/2; with 41 readings that is reader.ms[20].
    std::sort(reader.ms.begin(), reader.ms.end());
    std::printf(
        "  un lecteur déjà admis : %lld lectures, médiane %.0f ms, max %.0f ms, %d non 2xx%s%s\n",
        static_cast<long long>(reader.ms.size()),
        reader.ms.isEmpty() ? 0.0 : reader.ms[reader.ms.size() / 2],
        reader.ms.isEmpty() ? 0.0 : reader.ms.last(), reader.others, reader.others ? " ex. " : "",
        reader.sample.constData());
    r.stop();
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    // An argument that is not a number gives 0.
    const int count = args.size() > 1 ? args[1].toInt() : 100000;
    const int seconds = args.size() > 2 ? args[2].toInt() : 20;
    if (args.size() > 3)
        g_program = args[3];
    // The temporary folder holds the base, the logs and the readers file, and is removed when main
    // returns.
    QTemporaryDir folder;
    g_logFolder = folder.path();
    const QString base = folder.filePath(QStringLiteral("longue.sqlite"));
    {
        QString error;
        // b is destroyed at the end of this block, before any receiver starts on the same file.
        const std::unique_ptr<Store> b = Store::open(base, error);
        if (!b) {
            std::printf("base : %s\n", qPrintable(error));
            return 1;
        }
        // One board, a report every 5 minutes for the last year (100,000 is
        // about 11 months), generated straight into the store.
        const qint64 start = QDateTime::currentMSecsSinceEpoch() - qint64(count) * 5 * 60 * 1000;
        QSqlQuery q(b->base().connection());
        // The recursive query yields i from 0 to count−1, one row each. valdec, (i / 7) % 256,
        // changes every seventh report.
        if (!q.exec(QStringLiteral(
                        "INSERT INTO rapports (recu, adresse, login, numero, valdec,"
                        " date_rapport, instant, periode, corps)"
                        " WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n"
                        " WHERE i < %1 - 1)"
                        " SELECT %2 + i * 300000, '192.0.2.7', 'longue', i + 1, (i / 7) % 256,"
                        " '2026-01-01 00:00:00', %2 + i * 300000, 300,"
                        " 'VALDEC=' || ((i / 7) % 256) || '&DATE=2026-01-01 00:00:00"
                        "&UPDATE=300&NUMERO=' || (i + 1) FROM n")
                        .arg(count)
                        .arg(start))) {
            std::printf("base : %s\n", qPrintable(q.lastError().text()));
            return 1;
        }
    }
    std::printf("récepteur : %s ; base de %d rapports d'une carte\n",
                qPrintable(g_program.isEmpty() ? QStringLiteral(TESSIVO_RECEPTEUR) : g_program),
                count);
    reads(base, seconds);

    QProcess p;
    // The receiver is run to make a new reader. The password goes in on stdin, and whatever it
    // prints on stdout becomes the readers file passed with --lecteurs.
    p.start(g_program.isEmpty() ? QStringLiteral(TESSIVO_RECEPTEUR) : g_program,
            {QStringLiteral("--nouveau-lecteur"), QStringLiteral("alice")});
    p.write("secret\n");
    p.closeWriteChannel();
    // The wait lasts up to 30 s, and its result is not checked.
    p.waitForFinished(30000);
    const QString readers = folder.filePath(QStringLiteral("lecteurs"));
    QFile f(readers);
    f.open(QIODevice::WriteOnly);
    f.write(p.readAllStandardOutput());
    f.close();
    // The readers file is readable and writable by its owner only.
    f.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    passwords(base, readers, seconds);
    return 0;
}
