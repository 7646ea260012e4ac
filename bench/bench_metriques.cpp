// /metrics for a fleet: a base of N boards (10,000 by default), each with
// one report holding all sixteen counters, written straight into it; the
// receiver in a process on loopback; then, one after the other, 7 times
// each, /metrics and /api/etat (the reference: the same cards as JSON), time
// from request to the answer's last byte, and the answer's size.
//
//   build/bench/bench_metriques [cartes] [postgresql://...]
//   (SQLite in a scratch folder by default)

#include "ReceiverProcess.h"
#include <server/page/Metrics.h>
#include <server/storage/History.h>
#include <server/storage/Store.h>

#include <QCoreApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <memory>
#include <unistd.h>

namespace {

struct Sample
{
    double medianMs = 0;
    double minMs = 0;
    qint64 bytes = 0;
    double cpuMs = 0; // the receiver's, per request
};

// The receiver's CPU time so far (user and system), in ms, from /proc.
double processCpuMs(qint64 pid)
{
    QFile f(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!f.open(QIODevice::ReadOnly))
        return 0;
    const QByteArray stat = f.readAll();
    // After the command's name in parentheses: state is field 3, utime 14, stime 15.
    const QList<QByteArray> fields = stat.mid(stat.lastIndexOf(')') + 2).split(' ');
    const double ticksPerSecond = static_cast<double>(sysconf(_SC_CLK_TCK));
    return (fields.value(11).toDouble() + fields.value(12).toDouble()) * 1000.0 / ticksPerSecond;
}

Sample measure(ReceiverProcess &r, const QString &path)
{
    const double cpuBefore = processCpuMs(r.process().processId());
    QList<double> times;
    qint64 bytes = 0;
    for (int i = 0; i < 7; ++i) {
        QElapsedTimer t;
        t.start();
        const QByteArray reply = r.send("GET " + path.toUtf8() + " HTTP/1.0\r\n\r\n", 60000);
        times << static_cast<double>(t.nsecsElapsed()) / 1e6;
        if (!reply.startsWith("HTTP/1.0 200"))
            std::fprintf(stderr, "%s : %s\n", qPrintable(path), reply.left(200).constData());
        bytes = reply.size();
    }
    std::sort(times.begin(), times.end());
    return {times[3], times[0], bytes, (processCpuMs(r.process().processId()) - cpuBefore) / 7};
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const int boards = argc > 1 ? QByteArray(argv[1]).toInt() : 10000;
    QTemporaryDir folder;
    const QString address =
        argc > 2 ? QString::fromLocal8Bit(argv[2]) : folder.filePath(QStringLiteral("b.sqlite"));
    {
        QString error;
        std::unique_ptr<Store> base = Store::open(address, error);
        if (!base) {
            std::fprintf(stderr, "%s\n", qPrintable(error));
            return 1;
        }
        const qint64 now = QDateTime::currentMSecsSinceEpoch();
        QList<ReceivedReport> batch;
        for (int i = 0; i < boards; ++i) {
            ReceivedReport r;
            r.login = QStringLiteral("carte-%1").arg(i, 5, 10, QLatin1Char('0'));
            r.valdec = i % 256;
            r.received = r.instant = now - i;
            r.date = QDateTime::fromMSecsSinceEpoch(r.instant).toString(
                QStringLiteral("yyyy-MM-dd HH:mm:ss"));
            r.period = 3600;
            r.number = 1;
            r.address = QStringLiteral("127.0.0.1");
            for (int b = 0; b < 8; ++b) {
                r.pulses[b] = qint64(i) * 1000 + b;
                r.onTime[b] = qint64(i) * 86400 + b;
            }
            batch << r;
            if (batch.size() == 500 || i == boards - 1) {
                if (base->reports().record(batch).constFirst() == ReportWriter::Result::Error) {
                    std::fprintf(stderr, "%s\n", qPrintable(base->base().lastError()));
                    return 1;
                }
                batch.clear();
            }
        }
    }
    // In this process, the two steps of a scrape apart: the boards read
    // from the base, and the text made of them.
    {
        QString error;
        std::unique_ptr<Store> base = Store::open(address, error);
        // CPU time of this thread: the machine is shared, and its load
        // would be measured with the wall clock.
        const auto cpuMs = [] {
            timespec t{};
            clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
            return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
        };
        QList<double> reading, rendering;
        qsizetype bytes = 0;
        for (int i = 0; i < 7 && base; ++i) {
            const double start = cpuMs();
            const auto fetched = base->history().boards();
            const double wasRead = cpuMs();
            bytes = Metrics::render(fetched.value_or(QList<Board>()), ServerTallies()).size();
            reading << wasRead - start;
            rendering << cpuMs() - wasRead;
        }
        std::sort(reading.begin(), reading.end());
        std::sort(rendering.begin(), rendering.end());
        if (!reading.isEmpty())
            std::printf("dans ce processus, temps CPU : cartes lues %.1f ms, texte fait %.1f ms "
                        "(%lld octets)\n",
                        reading[3], rendering[3], static_cast<long long>(bytes));
    }
    ReceiverProcess r;
    if (!r.start({QStringLiteral("--base"), address}, folder.filePath(QStringLiteral("j")))) {
        std::fprintf(stderr, "%s\n", r.output().constData());
        return 1;
    }
    // Once each first: the base's pages in memory, as on a receiver at work.
    r.fetch(QStringLiteral("/metrics"));
    r.fetch(QStringLiteral("/api/etat"));
    std::printf("%d cartes, %s\n", boards,
                address.startsWith(u"postgres") ? "PostgreSQL" : "SQLite");
    for (const QString &path : {QStringLiteral("/metrics"), QStringLiteral("/api/etat")}) {
        const Sample m = measure(r, path);
        std::printf("%-10s médiane %8.1f ms  min %8.1f ms  CPU du récepteur %6.1f ms  %10lld "
                    "octets\n",
                    qPrintable(path), m.medianMs, m.minMs, m.cpuMs,
                    static_cast<long long>(m.bytes));
    }
    r.stop();
    return 0;
}
