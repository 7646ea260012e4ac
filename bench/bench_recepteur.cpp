// The report server's figures: reports stored per second on loopback (SQLite
// and PostgreSQL), one sender at a time with its round trip, and 20 at once;
// then ten boards reporting once a minute for a year (5.26 million rows
// generated straight into the store): the migration that builds the interval
// summaries, the page's data request for a week and a year of one board, and
// reports stored per second into that full base. Last, one board's year
// exported whole, then reports sent while 40 clients (curl) ask for that
// export again and again and read it at 1 KB/s or leave after 2 s: the
// report's round trip and the receiver's memory.
//
//   build/bench/bench_recepteur [rapports] [cartes] [secondes d'exports] [expéditeurs]
//                               [récepteur d'avant]
//   (0 : sans ; 20 expéditeurs à la fois par défaut ; avec un récepteur d'avant,
//   les débits des deux, tour à tour, trois fois)
//   BANC_MOIS=N : sur PostgreSQL, une carte ancienne a d'abord un rapport par
//   mois sur N mois, que la base tienne N mois de plus
//   BANC_PREMIERS=1 : chaque rapport mesuré est le premier d'une carte

#include "ReceiverProcess.h"
#include "ThrowawayPostgres.h"
#include <server/storage/Store.h>

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QProcess>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QThread>
#include <QUrl>
#include <QUrlQuery>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <unistd.h>

namespace {

// The receivers' output goes to files there (see ReceiverProcess::start).
QString g_logFolder;
// How many send at once in the throughput's second half.
int g_senders = 20;
// On PostgreSQL, how many months of an old board's reports the base holds
// before the rates are measured (a base of years costs more a report).
int g_months = 0;
// Every report measured is a board's first (the case that reads what the
// board's card keeps rather than the months around the report).
bool g_firstReports = false;

double median(QList<double> v)
{
    std::sort(v.begin(), v.end());
    return v.isEmpty() ? 0 : v[v.size() / 2];
}

double centile(QList<double> v, double p)
{
    std::sort(v.begin(), v.end());
    return v.isEmpty() ? 0 : v[qMin(v.size() - 1, static_cast<qsizetype>(v.size() * p))];
}

QByteArray date(qint64 ms)
{
    return QDateTime::fromMSecsSinceEpoch(ms)
        .toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"))
        .toUtf8();
}

// Processor time (user and system) a process and its children still
// running took so far, ms: on a shared machine, what a report costs
// whatever else runs.
double cpuMs(qint64 pid)
{
    const double msPerTick = 1000.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
    double total = 0;
    for (const QString &input : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        bool count = false;
        const qint64 other = input.toLongLong(&count);
        if (!count)
            continue;
        QFile f(u"/proc/" + input + u"/stat");
        if (!f.open(QIODevice::ReadOnly))
            continue;
        const QByteArray line = f.readAll();
        // After the command's name, in parentheses: state, parent, ...
        const QList<QByteArray> fields = line.mid(line.lastIndexOf(')') + 2).split(' ');
        if (fields.size() < 13 || (other != pid && fields[1].toLongLong() != pid))
            continue;
        total += static_cast<double>(fields[11].toLongLong() + fields[12].toLongLong()) * msPerTick;
    }
    return total;
}

// The PostgreSQL server listening on the base's port, 0 if none.
qint64 postgresPid(const QString &base)
{
    if (!base.startsWith(u"postgresql:"))
        return 0;
    const QByteArray port = QByteArray::number(QUrl(base).port());
    for (const QString &input : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        QFile f(u"/proc/" + input + u"/cmdline");
        if (!f.open(QIODevice::ReadOnly))
            continue;
        const QList<QByteArray> arguments = f.readAll().split('\0');
        if (!arguments.value(0).endsWith("/postgres"))
            continue;
        for (qsizetype i = 0; i + 1 < arguments.size(); ++i) {
            if (arguments[i] == "-p" && arguments[i + 1] == port)
                return input.toLongLong();
        }
    }
    return 0;
}

void throughput(const QString &name, const QString &base, int n, const QString &useProgram = {})
{
    ReceiverProcess r;
    if (!useProgram.isEmpty())
        r.useProgram(useProgram);
    if (!r.start({QStringLiteral("--base"), base},
                 g_logFolder + u'/' + name + QStringLiteral(".log"))) {
        std::printf("%s : le récepteur n'a pas démarré\n%s\n", qPrintable(name),
                    r.output().constData());
        return;
    }
    const qint64 t0 = QDateTime::currentMSecsSinceEpoch() - 10LL * 86400 * 1000;
    for (int k = 1; base.startsWith(u"postgresql:") && k <= g_months; ++k) {
        const QByteArray reply = r.send(reportRequest(
            "vieux", "x", reportBody(k % 256, date(t0 - k * 31LL * 86400 * 1000), k)));
        if (!reply.contains("200 OK"))
            std::printf("réponse inattendue : %s\n", reply.constData());
    }
    QList<double> roundTrips;
    QElapsedTimer total;
    total.start();
    for (int i = 0; i < n; ++i) {
        QElapsedTimer t;
        t.start();
        const QByteArray reply = r.send(
            reportRequest(g_firstReports ? "banc-" + QByteArray::number(i) : QByteArray("banc"),
                          "x", reportBody(i % 256, date(t0 + i * 1000LL), i + 1)));
        roundTrips << t.nsecsElapsed() / 1e6;
        if (!reply.contains("200 OK"))
            std::printf("réponse inattendue : %s\n", reply.constData());
    }
    const double sequential = n / (total.nsecsElapsed() / 1e9);

    // Senders at once, each its own connection per report: the reports
    // that arrive together are stored together.
    int finished = 0;
    QList<QTcpSocket *> sockets;
    QList<double> maxParallel;
    std::function<void(int, int)> send = [&](int c, int k) {
        if (k == n / g_senders)
            return;
        auto *s = new QTcpSocket;
        sockets << s;
        auto origin = std::make_shared<QElapsedTimer>();
        origin->start();
        QObject::connect(s, &QTcpSocket::disconnected, s, [&, s, c, k, origin] {
            maxParallel << origin->nsecsElapsed() / 1e6;
            if (!s->readAll().contains("200 OK"))
                std::printf("réponse inattendue à %d\n", g_senders);
            ++finished;
            send(c, k + 1);
        });
        s->connectToHost(QStringLiteral("127.0.0.1"), r.port());
        const int number = 1000000 + c * n + k;
        s->write(reportRequest("banc" + QByteArray::number(c) +
                                   (g_firstReports ? "-" + QByteArray::number(k) : QByteArray()),
                               "x", reportBody(k % 256, date(t0 + k * 1000LL), number)));
    };
    const qint64 receiver = r.process().processId();
    const qint64 postgres = postgresPid(base);
    const double cpuReceiver = cpuMs(receiver);
    const double cpuPostgres = postgres ? cpuMs(postgres) : 0;
    total.restart();
    for (int c = 0; c < g_senders; ++c)
        send(c, 0);
    while (finished < n / g_senders * g_senders)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 100);
    const double parallel = finished / (total.nsecsElapsed() / 1e9);
    const double perReport = 1000.0 / std::max(1, finished);
    const double uReceiver = (cpuMs(receiver) - cpuReceiver) * perReport;
    const double uPostgres = postgres ? (cpuMs(postgres) - cpuPostgres) * perReport : 0;
    qDeleteAll(sockets);
    r.stop();
    std::printf("%-11s | %6.0f rapports/s, aller-retour médian %.3f ms | %6.0f rapports/s à %d,"
                " aller-retour médian %.1f ms, p99 %.1f ms, max %.1f ms | processeur par rapport :"
                " récepteur %.0f µs, PostgreSQL %.0f µs\n",
                qPrintable(name), sequential, median(roundTrips), parallel, g_senders,
                median(maxParallel), centile(maxParallel, 0.99), centile(maxParallel, 1.0),
                uReceiver, uPostgres);
    std::fflush(stdout);
}

// Boards that report once a minute for a year, straight into the store:
// one transaction, one prepared statement run once per board. The rows are
// written into a base of the first schema (no summaries, no bodies, one
// table rather than months), so that opening the base afterwards runs the
// migration that an upgraded receiver runs, and its time is measured too.
bool fill(const QString &base, bool postgresql, qint64 end, int boards)
{
    QSqlDatabase db;
    if (postgresql) {
        const QUrl url(base);
        db = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), QStringLiteral("remplir"));
        db.setHostName(url.host());
        db.setPort(url.port());
        db.setUserName(url.userName());
        db.setDatabaseName(url.path().mid(1));
    } else {
        db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("remplir"));
        db.setDatabaseName(base);
    }
    bool ok = db.open() && db.transaction();
    const qint64 minutes = 365LL * 24 * 60;
    const qint64 start = end - minutes * 60000;
    // The value counts up (from a different start on each board), one input
    // flickers: a realistic mix of changes.
    const QString value = QStringLiteral("((i / 5 + ?) % 128) * 2 + (i % 2)");
    const QString sql =
        postgresql
            ? QStringLiteral(
                  "INSERT INTO rapports (recu, adresse, login, numero, valdec,"
                  " date_rapport, instant, periode)"
                  " SELECT %1 + i * 60000, '127.0.0.1', ?, i + 1, %3,"
                  " to_char(to_timestamp((%1 + i * 60000) / 1000), 'YYYY-MM-DD HH24:MI:SS'),"
                  " %1 + i * 60000, 60 FROM generate_series(0::bigint, %2 - 1) AS i")
            : QStringLiteral("INSERT INTO rapports (recu, adresse, login, numero, valdec,"
                             " date_rapport, instant, periode)"
                             " WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n"
                             " WHERE i < %2 - 1)"
                             " SELECT %1 + i * 60000, '127.0.0.1', ?, i + 1, %3,"
                             " strftime('%Y-%m-%d %H:%M:%S', (%1 + i * 60000) / 1000, 'unixepoch',"
                             " 'localtime'), %1 + i * 60000, 60 FROM n");
    QSqlQuery q(db);
    // Schema 1, as the first receiver made it (one table of reports, no
    // summaries, no bodies): the receiver's next start migrates it as it
    // would an old base.
    for (const QString &schema :
         {QStringLiteral("CREATE TABLE rapports (id %1, recu BIGINT NOT NULL,"
                         " adresse TEXT NOT NULL, login TEXT NOT NULL, numero BIGINT NOT NULL,"
                         " valdec INTEGER, date_rapport TEXT NOT NULL, instant BIGINT NOT NULL,"
                         " periode BIGINT NOT NULL, UNIQUE (login, date_rapport, numero))")
              .arg(postgresql
                       ? QStringLiteral("BIGINT GENERATED BY DEFAULT AS IDENTITY PRIMARY KEY")
                       : QStringLiteral("INTEGER PRIMARY KEY AUTOINCREMENT")),
          QStringLiteral("CREATE INDEX rapports_historique ON rapports (login, instant, valdec)"),
          QStringLiteral("CREATE TABLE cartes (login TEXT PRIMARY KEY, dernier BIGINT NOT NULL,"
                         " instant BIGINT NOT NULL)"),
          QStringLiteral("CREATE TABLE tessivo_schema (version INTEGER NOT NULL)"),
          QStringLiteral("INSERT INTO tessivo_schema VALUES (1)")})
        ok = ok && q.exec(schema);
    ok = ok && q.prepare(sql.arg(start).arg(minutes).arg(value));
    for (int k = 0; ok && k < boards; ++k) {
        q.addBindValue(QStringLiteral("carte%1").arg(k));
        q.addBindValue(k * 13);
        ok = q.exec();
    }
    ok = ok && q.exec(QStringLiteral("INSERT INTO cartes SELECT login, MAX(id), MAX(instant)"
                                     " FROM rapports GROUP BY login"));
    ok = ok && db.commit();
    if (!ok)
        std::printf("remplissage : %s\n", qPrintable(q.lastError().text()));
    q.finish();
    db.close();
    db = QSqlDatabase();
    QSqlDatabase::removeDatabase(QStringLiteral("remplir"));
    return ok;
}

// Fresh statistics, as autovacuum or a later ANALYZE would leave them.
void analyze(Store &base)
{
    base.base().execute(base.base().dialect().analyze());
}

long memory(qint64 pid, const char *field = "VmRSS:");

void page(const QString &name, const QString &address, bool postgresql, int boards)
{
    const qint64 end = QDateTime::currentMSecsSinceEpoch();
    QElapsedTimer t;
    t.start();
    if (!fill(address, postgresql, end, boards))
        return;
    std::printf("%s : %d × 525 600 rapports écrits en %.1f s\n", qPrintable(name), boards,
                t.elapsed() / 1000.0);
    {
        t.restart();
        QString error;
        const std::unique_ptr<Store> base = Store::open(address, error);
        if (!base) {
            std::printf("migration : %s\n", qPrintable(error));
            return;
        }
        std::printf("%s : base ouverte (migration comprise) en %.1f s\n", qPrintable(name),
                    t.elapsed() / 1000.0);
        analyze(*base);
    }
    ReceiverProcess r;
    if (!r.start({QStringLiteral("--base"), address},
                 g_logFolder + u'/' + name + QStringLiteral(".log")))
        return;
    // One board among the others (the fourth, or the only one).
    const QString readBoard = QStringLiteral("carte%1").arg(qMin(3, boards - 1));
    for (const auto &[period, duration] :
         {std::pair{"semaine", 7LL * 86400000}, std::pair{"année", 366LL * 86400000}}) {
        const QString path = QStringLiteral("/api/serie?login=%3&debut=%1&fin=%2&points=1500")
                                 .arg(end - duration)
                                 .arg(end + 60000)
                                 .arg(readBoard);
        QList<double> times;
        qsizetype bytes = 0;
        for (int i = 0; i < 7; ++i) {
            t.restart();
            bytes = r.send("GET " + path.toUtf8() + " HTTP/1.0\r\n\r\n").size();
            times << t.nsecsElapsed() / 1e6;
        }
        QList<double> table;
        const QString latest = QStringLiteral("/api/rapports?login=%3&debut=%1&fin=%2&n=20")
                                   .arg(end - duration)
                                   .arg(end + 60000)
                                   .arg(readBoard);
        for (int i = 0; i < 7; ++i) {
            t.restart();
            r.send("GET " + latest.toUtf8() + " HTTP/1.0\r\n\r\n");
            table << t.nsecsElapsed() / 1e6;
        }
        std::printf("%-11s | %-8s | courbe %7.1f ms, %7lld octets | 20 derniers %5.1f ms\n",
                    qPrintable(name), period, median(times), static_cast<long long>(bytes),
                    median(table));
        // The shares of time ON, read from every report of the period in
        // pieces; reports sent meanwhile are stored between two pieces.
        const QString parts = QStringLiteral("/api/parts?login=%3&debut=%1&fin=%2&points=1500")
                                  .arg(end - duration)
                                  .arg(end + 60000)
                                  .arg(readBoard);
        QList<double> partsTimes;
        QList<double> roundTripTimes;
        const long before = memory(r.process().processId(), "VmHWM:");
        for (int i = 0; i < 3; ++i) {
            QProcess curl;
            t.restart();
            curl.start(QStringLiteral("curl"), {QStringLiteral("-s"), QStringLiteral("-o"),
                                                QStringLiteral("/dev/null"), r.url(parts)});
            curl.waitForStarted();
            int number = 700000 + i * 1000;
            while (curl.state() != QProcess::NotRunning) {
                QElapsedTimer a;
                a.start();
                r.send(reportRequest("carte9", "x", reportBody(1, date(end - 3600000), ++number)));
                roundTripTimes << a.nsecsElapsed() / 1e6;
                curl.waitForFinished(20);
            }
            partsTimes << t.nsecsElapsed() / 1e6;
        }
        std::printf("%-11s | %-8s | parts du temps %7.1f ms, mémoire de pointe %ld → %ld Kio, "
                    "rapport pendant : médiane %.1f ms, max %.1f ms\n",
                    qPrintable(name), period, median(partsTimes), before,
                    memory(r.process().processId(), "VmHWM:"), median(roundTripTimes),
                    roundTripTimes.isEmpty()
                        ? 0.0
                        : *std::max_element(roundTripTimes.cbegin(), roundTripTimes.cend()));
    }
    // Storing into the full base: the indexes (and summaries) are as deep as
    // they get after a year.
    constexpr int newReports = 300;
    t.restart();
    for (int i = 0; i < newReports; ++i) {
        const QByteArray reply = r.send(reportRequest(
            "carte0", "x", reportBody(i % 256, date(end + (i + 1) * 60000LL), 600000 + i)));
        if (!reply.contains("200 OK"))
            std::printf("réponse inattendue : %s\n", reply.constData());
    }
    std::printf("%-11s | base pleine : %6.0f rapports/s, un expéditeur à la fois\n",
                qPrintable(name), newReports / (t.nsecsElapsed() / 1e9));
    r.stop();
}

// The receiver's resident memory, in KiB.
long memory(qint64 pid, const char *field)
{
    QFile f(QStringLiteral("/proc/%1/status").arg(pid));
    if (!f.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray &line : f.readAll().split('\n')) {
        if (line.startsWith(field))
            return line.mid(qstrlen(field)).trimmed().split(' ').value(0).toLong();
    }
    return 0;
}

// Clients that ask for an export, again and again, each in a process of
// its own (curl) so that their reading does not slow the benchmark's own
// measure: half leave after 2 s, half read 1 KB a second for a minute.
std::vector<std::unique_ptr<QProcess>> attack(const QString &url, int count)
{
    std::vector<std::unique_ptr<QProcess>> p;
    for (int i = 0; i < count; ++i) {
        const QString curl =
            i % 2 == 0 ? QStringLiteral("curl -s -o /dev/null --max-time 2 '%1'").arg(url)
                       : QStringLiteral("curl -s -o /dev/null --max-time 60 --limit-rate 1K '%1'")
                             .arg(url);
        p.push_back(std::make_unique<QProcess>());
        p.back()->start(
            QStringLiteral("bash"),
            {QStringLiteral("-c"), QStringLiteral("while :; do %1; sleep 0.5; done").arg(curl)});
    }
    return p;
}

void exports(const QString &name, const QString &address, bool postgresql, int seconds)
{
    const qint64 end = QDateTime::currentMSecsSinceEpoch();
    if (!fill(address, postgresql, end, 1))
        return;
    {
        QString error;
        const std::unique_ptr<Store> base = Store::open(address, error);
        if (!base)
            return;
        analyze(*base);
    }
    ReceiverProcess r;
    // Its warnings to a file too: a pipe that nobody reads would stop it.
    r.process().setStandardErrorFile(g_logFolder + u'/' + name + QStringLiteral("-erreurs.log"));
    if (!r.start({QStringLiteral("--base"), address},
                 g_logFolder + u'/' + name + QStringLiteral("-exports.log")))
        return;
    const qint64 pid = r.process().processId();
    const QByteArray yearExport =
        "GET /export.csv?login=carte0&debut=0&fin=" + QByteArray::number(end + 60000) +
        " HTTP/1.0\r\n\r\n";
    QElapsedTimer t;
    t.start();
    const QByteArray wholeExport = r.send(yearExport, 600000);
    std::printf("%-11s | export d'une année : %lld lignes, %.1f Mo en %.1f s, mémoire %ld Kio "
                "(au plus %ld Kio)\n",
                qPrintable(name), static_cast<long long>(wholeExport.count('\n') - 1),
                wholeExport.size() / 1e6, t.elapsed() / 1000.0, memory(pid), memory(pid, "VmHWM:"));

    auto attackers =
        attack(QStringLiteral("http://127.0.0.1:%1/export.csv?login=carte0&debut=0&fin=%2")
                   .arg(r.port())
                   .arg(end + 60000),
               40);
    QList<double> roundTrips;
    long peakMemory = 0;
    int number = 900000;
    t.restart();
    while (t.elapsed() < seconds * 1000LL) {
        QElapsedTimer roundTrip;
        roundTrip.start();
        const QByteArray reply = r.send(reportRequest(
            "carte1", "x", reportBody(number % 256, date(end - number * 1000LL), number)));
        roundTrips << roundTrip.nsecsElapsed() / 1e6;
        ++number;
        if (!reply.contains("200 OK"))
            std::printf("réponse inattendue : %s\n", reply.constData());
        peakMemory = std::max(peakMemory, memory(pid));
        QThread::msleep(20);
    }
    for (auto &p : attackers) {
        p->kill(); // the bash loop; its curl ends by its own --max-time
        p->waitForFinished();
    }
    std::printf("%-11s | 40 exports hostiles, %d rapports : aller-retour médian %.1f ms, p99 "
                "%.1f ms, max %.1f ms ; mémoire au plus %ld Kio\n",
                qPrintable(name), static_cast<int>(roundTrips.size()), median(roundTrips),
                centile(roundTrips, 0.99), centile(roundTrips, 1.0), peakMemory);
    r.stop();
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const int n = argc > 1 ? QByteArray(argv[1]).toInt() : 1000;
    const int boards = argc > 2 ? QByteArray(argv[2]).toInt() : 10;
    if (argc > 4)
        g_senders = qBound(1, QByteArray(argv[4]).toInt(), 1000);
    g_months = qBound(0, qEnvironmentVariableIntValue("BANC_MOIS"), 1200);
    g_firstReports = qEnvironmentVariableIntValue("BANC_PREMIERS") != 0;
    QTemporaryDir folder;
    g_logFolder = folder.path();
    ThrowawayPostgres postgres;
    const QString postgresError = postgres.start();
    if (!postgresError.isEmpty())
        std::printf("PostgreSQL : %s\n", qPrintable(postgresError));

    std::printf("Base        | un expéditeur à la fois                          | %d à la fois\n",
                g_senders);
    // With another build of the receiver (one from before a change), the
    // two take turns, each on a base of its own, so that both see the same
    // load of the machine.
    const QString older = argc > 5 ? QString::fromLocal8Bit(argv[5]) : QString();
    const int ticks = older.isEmpty() ? 1 : 3;
    for (int tick = 0; n > 0 && tick < ticks; ++tick) {
        for (const QString &useProgram :
             older.isEmpty() ? QStringList{QString()} : QStringList{older, QString()}) {
            const QString what = useProgram.isEmpty() ? QString() : QStringLiteral(" avant");
            throughput(
                u"SQLite" + what,
                folder.filePath(QStringLiteral("debit%1%2.sqlite").arg(tick).arg(what.size())), n,
                useProgram);
            if (postgresError.isEmpty())
                throughput(u"PostgreSQL" + what, postgres.newDatabase(), n, useProgram);
        }
    }

    if (boards > 0) {
        page(QStringLiteral("SQLite"), folder.filePath(QStringLiteral("annee.sqlite")), false,
             boards);
        if (postgresError.isEmpty())
            page(QStringLiteral("PostgreSQL"), postgres.newDatabase(), true, boards);
    }

    const int seconds = argc > 3 ? QByteArray(argv[3]).toInt() : 30;
    if (seconds > 0) {
        exports(QStringLiteral("SQLite"), folder.filePath(QStringLiteral("export.sqlite")), false,
                seconds);
        if (postgresError.isEmpty())
            exports(QStringLiteral("PostgreSQL"), postgres.newDatabase(), true, seconds);
    }
    return 0;
}
