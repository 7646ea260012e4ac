// A fleet of boards reporting to one or several receivers, as Tessivo posts
// its reports (HTTP/1.0, one connection each, the program's own headers and
// body, change reports with CHANGEMENT and INSTANT). Each board has its
// login, its own period and share of change reports and its own loopback
// address (127.1.x.y), and measures on its own schedule whatever the
// answers take. Each board delivers as the service does (see Sender):
// its reports kept in order and sent one at a time, a wait asked by
// Retry-After kept with a random share added, nothing given up. Meanwhile
// one board's year page (/api/serie and /api/parts) and its whole history
// are read again and again, and its export taken once as fast as possible.
// With --panne, the receivers are stopped for that many seconds and started
// again while the boards measure. At the end the base is read: every report
// measured must be stored, and stored once.
//
//   build/bench/bench_flotte [--cartes N] [--periode S] [--changements PART]
//                            [--duree S] [--base sqlite|postgresql] [--recepteurs R]
//                            [--historique RAPPORTS] [--fils N] [--programme RECEPTEUR]
//                            [--panne S] [--debut-panne S] [--attente-fin S]

#include "ReceiverProcess.h"
#include "ThrowawayPostgres.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QHash>
#include <QMutex>
#include <QRandomGenerator>
#include <QSet>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>
#include <QUrl>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <deque>
#include <memory>
#include <queue>
#include <thread>
#include <vector>

namespace {

struct BenchSettings
{
    int boards = 1000;
    double period = 60;   // mean UPDATE, s; each board 0.5 to 1.5 times it
    double changes = 0.2; // mean share of change reports
    int duration = 30;    // s of sending
    bool postgresql = false;
    int receivers = 1;
    qint64 history = 525600; // reports of the board whose page is read
    int threads = 2;
    int outage = 0;      // s the receivers are stopped, boards measuring on
    int outageStart = 5; // s after the first report
    int drainWait = 600; // s at most, after the boards stop measuring, for what they keep
};

double centile(std::vector<double> v, double p)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<size_t>(static_cast<double>(v.size()) * p))];
}

QByteArray dateLocale(qint64 ms)
{
    return QDateTime::fromMSecsSinceEpoch(ms)
        .toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"))
        .toUtf8();
}

// A change's INSTANT as the program writes it, with its UTC offset,
// percent-encoded as it sends it.
QByteArray changeInstant(qint64 ms)
{
    const QDateTime t = QDateTime::fromMSecsSinceEpoch(ms);
    const int d = t.offsetFromUtc() / 60;
    const QString text = t.toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz")) +
                         (d < 0 ? u'-' : u'+') +
                         QStringLiteral("%1:%2")
                             .arg(std::abs(d) / 60, 2, 10, QLatin1Char('0'))
                             .arg(std::abs(d) % 60, 2, 10, QLatin1Char('0'));
    return QUrl::toPercentEncoding(text, ":");
}

// A report measured and kept until a receiver takes it.
struct Kept
{
    int number = 0;
    QByteArray request;
    qint64 measuredAt = 0; // ms since the epoch
};

struct Board
{
    QByteArray login;
    QHostAddress address;
    qint64 periodMs = 60000;
    double changeShare = 0;
    int value = 0;
    int number = 0;
    qint64 nextSend = 0; // next period, ms since the epoch
    // As the service keeps them: oldest first, one on its way at a time.
    std::deque<Kept> file;
    bool inFlight = false;
    bool waitingAsAsked = false;
    size_t receiver = 0;
};

// What a sending thread saw; merged at the end.
struct Tally
{
    std::vector<double> latencies; // ms, of each try answered 2xx
    std::vector<double> ages;      // ms from measurement to 2xx, each report
    qint64 sent = 0;               // reports measured (not tries)
    qint64 replies2xx = 0;
    qint64 replies2xxDuring = 0; // answered 2xx while the boards measured
    qint64 attempts = 0;
    qint64 replies = 0;                    // tries answered with a status
    qint64 toldToWait = 0;                 // answered 503 or 429 with Retry-After
    qint64 lastSuccessAt = 0;              // when the last 2xx came, ms since the epoch
    qint64 lastPreRestartSuccessAt = 0;    // the last 2xx of a report measured before the restart
    QHash<QByteArray, qint64> errors;      // by kind: "503", "connexion", "délai"...
    QSet<QPair<QByteArray, int>> measured; // (login, NUMERO) measured
    QSet<QPair<QByteArray, int>> answered; // (login, NUMERO) answered 2xx
};

// One thread's boards, each behaving as the service's delivery does: a
// report a period, kept in order; the oldest sent, one at a time; after a
// 2xx the next at once; after 503 or 429 with Retry-After, nothing until
// that wait and a random share of it (up to a half) have passed; after any
// other failure, nothing until the next period, then to the next receiver
// (as a proxy would send it). Nothing is given up. Boards stop measuring
// at `end` and go on sending what they keep.
class Sender final : public QObject
{
public:
    Sender(std::vector<Board> boards, QList<quint16> ports, qint64 end,
           const std::atomic<qint64> &restartAt)
        : m_boards(std::move(boards))
        , m_ports(std::move(ports))
        , m_end(end)
        , m_restartAt(restartAt)
    {}

    void start()
    {
        for (size_t i = 0; i < m_boards.size(); ++i) {
            m_boards[i].receiver = i % static_cast<size_t>(m_ports.size());
            m_heap.push({m_boards[i].nextSend, i});
        }
        m_timer.setSingleShot(true);
        m_timer.setTimerType(Qt::PreciseTimer);
        connect(&m_timer, &QTimer::timeout, this, &Sender::tick);
        tick();
    }

    // Nothing measured any more, nothing kept.
    bool finished() const { return m_heap.empty() && m_inFlight == 0 && m_kept == 0; }
    qint64 kept() const { return m_kept; }
    Tally &tally() { return m_tally; }

private:
    void tick()
    {
        const qint64 now = QDateTime::currentMSecsSinceEpoch();
        while (!m_heap.empty() && m_heap.top().first <= now) {
            const size_t i = m_heap.top().second;
            m_heap.pop();
            Board &c = m_boards[i];
            if (c.nextSend < m_end)
                measure(c);
            // A period: the oldest kept report is tried again, unless the
            // server said when.
            if (!c.inFlight && !c.waitingAsAsked && !c.file.empty())
                attempt(i);
            c.nextSend += c.periodMs;
            if (c.nextSend < m_end || !c.file.empty())
                m_heap.push({c.nextSend, i});
        }
        if (!m_heap.empty())
            m_timer.start(static_cast<int>(std::max<qint64>(0, m_heap.top().first - now)));
    }

    void measure(Board &c)
    {
        const qint64 now = QDateTime::currentMSecsSinceEpoch();
        ++c.number;
        QByteArray body;
        if (QRandomGenerator::global()->generateDouble() < c.changeShare) {
            c.value ^= 1 << QRandomGenerator::global()->bounded(8);
            body = reportBody(c.value, dateLocale(now), c.number,
                              static_cast<int>(c.periodMs / 1000)) +
                   "&CHANGEMENT=1&INSTANT=" + changeInstant(now);
        } else {
            body =
                reportBody(c.value, dateLocale(now), c.number, static_cast<int>(c.periodMs / 1000));
        }
        ++m_tally.sent;
        m_tally.measured.insert({c.login, c.number});
        c.file.push_back({c.number, reportRequest(c.login, "x", body), now});
        ++m_kept;
    }

    void attempt(size_t i)
    {
        Board &c = m_boards[i];
        if (c.inFlight || c.file.empty())
            return;
        c.inFlight = true;
        ++m_inFlight;
        ++m_tally.attempts;
        auto *s = new QTcpSocket(this);
        auto *timeout = new QTimer(s);
        auto wasRead = std::make_shared<QByteArray>();
        QElapsedTimer start;
        start.start();
        const auto finish = [this, s, i, wasRead, start](const QByteArray &error) {
            if (s->property("fini").toBool())
                return;
            s->setProperty("fini", true);
            s->disconnect(this);
            s->abort();
            s->deleteLater();
            --m_inFlight;
            Board &c = m_boards[i];
            c.inFlight = false;
            QByteArray fault = error;
            if (fault.isEmpty()) {
                const QByteArray line = wasRead->left(wasRead->indexOf("\r\n"));
                const QByteArray code = line.split(' ').value(1);
                if (!code.isEmpty())
                    ++m_tally.replies;
                if (code.startsWith('2')) {
                    const Kept k = c.file.front();
                    c.file.pop_front();
                    --m_kept;
                    const qint64 now = QDateTime::currentMSecsSinceEpoch();
                    ++m_tally.replies2xx;
                    m_tally.replies2xxDuring += now <= m_end;
                    m_tally.latencies.push_back(static_cast<double>(start.nsecsElapsed()) / 1e6);
                    m_tally.ages.push_back(static_cast<double>(now - k.measuredAt));
                    m_tally.answered.insert({c.login, k.number});
                    m_tally.lastSuccessAt = now;
                    const qint64 backAt = m_restartAt.load();
                    if (backAt > 0 && k.measuredAt < backAt)
                        m_tally.lastPreRestartSuccessAt = now;
                    // The backlog goes out as fast as the receivers take it.
                    attempt(i);
                    return;
                }
                fault = code.isEmpty() ? QByteArray("réponse vide") : code;
                // A wait asked for, and a random share of it.
                const qsizetype retryAfterAt = wasRead->indexOf("\r\nRetry-After: ");
                if ((code == "503" || code == "429") && retryAfterAt > 0) {
                    const qint64 seconds =
                        wasRead
                            ->mid(retryAfterAt + 15,
                                  wasRead->indexOf('\r', retryAfterAt + 2) - retryAfterAt - 15)
                            .toLongLong();
                    if (seconds > 0) {
                        ++m_tally.toldToWait;
                        ++m_tally.errors[fault + " (Retry-After)"];
                        c.waitingAsAsked = true;
                        const double part = 1 + 0.5 * QRandomGenerator::global()->generateDouble();
                        QTimer::singleShot(
                            static_cast<int>(static_cast<double>(seconds) * 1000 * part),
                            Qt::PreciseTimer, this, [this, i] {
                                m_boards[i].waitingAsAsked = false;
                                attempt(i);
                                restart();
                            });
                        return;
                    }
                }
            }
            ++m_tally.errors[fault];
            // Until the next period, to the next receiver.
            c.receiver = (c.receiver + 1) % static_cast<size_t>(m_ports.size());
        };
        connect(s, &QTcpSocket::connected, this, [s, r = c.file.front().request] { s->write(r); });
        connect(s, &QTcpSocket::readyRead, this, [s, wasRead] { *wasRead += s->readAll(); });
        connect(s, &QTcpSocket::disconnected, this, [s, wasRead, finish] {
            *wasRead += s->readAll();
            finish({});
        });
        connect(s, &QTcpSocket::errorOccurred, this,
                [s, wasRead, finish](QAbstractSocket::SocketError err) {
                    if (err == QAbstractSocket::RemoteHostClosedError) {
                        *wasRead += s->readAll();
                        finish({});
                    } else {
                        finish(err == QAbstractSocket::ConnectionRefusedError
                                   ? QByteArray("connexion refusée")
                                   : QByteArray("erreur réseau"));
                    }
                });
        connect(timeout, &QTimer::timeout, this, [finish] { finish("délai de 30 s"); });
        timeout->start(30000);
        s->bind(c.address);
        s->connectToHost(QHostAddress::LocalHost, m_ports[static_cast<qsizetype>(c.receiver)]);
    }

    // A board whose periods had ended may keep reports again after a wait:
    // its periods go on until they are out.
    void restart()
    {
        if (!m_timer.isActive() && !m_heap.empty())
            tick();
    }

    std::vector<Board> m_boards;
    QList<quint16> m_ports;
    qint64 m_end;
    const std::atomic<qint64> &m_restartAt;
    using NextDue = std::pair<qint64, size_t>;
    std::priority_queue<NextDue, std::vector<NextDue>, std::greater<>> m_heap;
    QTimer m_timer{this};
    int m_inFlight = 0;
    qint64 m_kept = 0;
    Tally m_tally;
};

QSqlDatabase openDatabase(const QString &base, bool postgresql, const QString &name)
{
    QSqlDatabase db;
    if (postgresql) {
        const QUrl url(base);
        db = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), name);
        db.setHostName(url.host());
        db.setPort(url.port());
        db.setUserName(url.userName());
        db.setDatabaseName(url.path().mid(1));
    } else {
        db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
        db.setDatabaseName(base);
    }
    db.open();
    return db;
}

// The board whose page is read: one report a minute up to now, written
// straight into a base of the first schema (one table of reports, no
// summaries, no bodies), as the earliest receiver kept them, so that the
// receivers' first start migrates it as an upgrade does.
bool fillHistory(const QString &base, bool postgresql, qint64 reports, qint64 end)
{
    bool ok = false;
    {
        QSqlDatabase db = openDatabase(base, postgresql, QStringLiteral("remplir"));
        const qint64 start = end - reports * 60000;
        // A value that counts up, one input flickering.
        const QString value = QStringLiteral("((i / 5) % 128) * 2 + (i % 2)");
        const QString sql =
            postgresql
                ? QStringLiteral("INSERT INTO rapports (recu, adresse, login, numero, valdec,"
                                 " date_rapport, instant, periode)"
                                 " SELECT %1 + i * 60000, '127.0.0.1', 'historique', i + 1, %3,"
                                 " to_char(to_timestamp((%1 + i * 60000) / 1000),"
                                 " 'YYYY-MM-DD HH24:MI:SS'), %1 + i * 60000, 60"
                                 " FROM generate_series(0::bigint, %2 - 1) AS i")
                : QStringLiteral("INSERT INTO rapports (recu, adresse, login, numero, valdec,"
                                 " date_rapport, instant, periode)"
                                 " WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n"
                                 " WHERE i < %2 - 1)"
                                 " SELECT %1 + i * 60000, '127.0.0.1', 'historique', i + 1, %3,"
                                 " strftime('%Y-%m-%d %H:%M:%S', (%1 + i * 60000) / 1000,"
                                 " 'unixepoch', 'localtime'), %1 + i * 60000, 60 FROM n");
        QSqlQuery q(db);
        ok = db.transaction();
        for (const QString &schema :
             {QStringLiteral("CREATE TABLE rapports (id %1, recu BIGINT NOT NULL,"
                             " adresse TEXT NOT NULL, login TEXT NOT NULL, numero BIGINT NOT NULL,"
                             " valdec INTEGER, date_rapport TEXT NOT NULL,"
                             " instant BIGINT NOT NULL, periode BIGINT NOT NULL,"
                             " UNIQUE (login, date_rapport, numero))")
                  .arg(postgresql
                           ? QStringLiteral("BIGINT GENERATED BY DEFAULT AS IDENTITY PRIMARY KEY")
                           : QStringLiteral("INTEGER PRIMARY KEY AUTOINCREMENT")),
              QStringLiteral("CREATE INDEX rapports_historique ON rapports (login, instant,"
                             " valdec)"),
              QStringLiteral("CREATE TABLE cartes (login TEXT PRIMARY KEY,"
                             " dernier BIGINT NOT NULL, instant BIGINT NOT NULL)"),
              QStringLiteral("CREATE TABLE tessivo_schema (version INTEGER NOT NULL)"),
              QStringLiteral("INSERT INTO tessivo_schema VALUES (1)")})
            ok = ok && q.exec(schema);
        ok = ok && q.exec(sql.arg(start).arg(reports).arg(value)) &&
             q.exec(QStringLiteral("INSERT INTO cartes SELECT login, MAX(id), MAX(instant)"
                                   " FROM rapports GROUP BY login")) &&
             db.commit();
        if (!ok)
            std::printf("remplissage : %s\n", qPrintable(q.lastError().text()));
        db.close();
    }
    QSqlDatabase::removeDatabase(QStringLiteral("remplir"));
    return ok;
}

struct PageTimes
{
    std::vector<double> year, whole;
    QByteArray error;
};

// A GET read whole as fast as it comes: ms, or -1 unless 200.
double read(quint16 port, const QByteArray &path, qint64 *bytes = nullptr,
            QByteArray *status = nullptr, qint64 timeoutMs = 60000)
{
    QElapsedTimer t;
    t.start();
    QTcpSocket s;
    s.connectToHost(QHostAddress::LocalHost, port);
    if (!s.waitForConnected(10000))
        return -1;
    s.write("GET " + path + " HTTP/1.0\r\n\r\n");
    QByteArray start;
    qint64 n = 0;
    while (s.state() == QAbstractSocket::ConnectedState && t.elapsed() < timeoutMs) {
        s.waitForReadyRead(1000);
        const QByteArray chunk = s.readAll();
        if (start.size() < 64)
            start += chunk.left(64);
        n += chunk.size();
    }
    n += s.readAll().size();
    if (bytes)
        *bytes = n;
    if (status)
        *status = start.left(start.indexOf("\r\n"));
    return (start.startsWith("HTTP/1.1 200") || start.startsWith("HTTP/1.0 200")) &&
                   s.state() != QAbstractSocket::ConnectedState
               ? static_cast<double>(t.nsecsElapsed()) / 1e6
               : -1;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCommandLineParser p;
    p.addHelpOption();
    const QCommandLineOption oBoards(QStringLiteral("cartes"), QStringLiteral("Cartes."),
                                     QStringLiteral("N"), QStringLiteral("1000"));
    const QCommandLineOption oPeriod(QStringLiteral("periode"),
                                     QStringLiteral("Période moyenne, s."), QStringLiteral("S"),
                                     QStringLiteral("60"));
    const QCommandLineOption oChanges(QStringLiteral("changements"),
                                      QStringLiteral("Part moyenne des rapports de changement."),
                                      QStringLiteral("PART"), QStringLiteral("0.2"));
    const QCommandLineOption oDuration(QStringLiteral("duree"),
                                       QStringLiteral("Durée des envois, s."), QStringLiteral("S"),
                                       QStringLiteral("30"));
    const QCommandLineOption oBase(QStringLiteral("base"), QStringLiteral("sqlite ou postgresql."),
                                   QStringLiteral("BASE"), QStringLiteral("sqlite"));
    const QCommandLineOption oReceivers(QStringLiteral("recepteurs"),
                                        QStringLiteral("Récepteurs sur la même base."),
                                        QStringLiteral("R"), QStringLiteral("1"));
    const QCommandLineOption oHistory(
        QStringLiteral("historique"),
        QStringLiteral("Rapports de la carte dont la page est lue (un par minute)."),
        QStringLiteral("N"), QStringLiteral("525600"));
    const QCommandLineOption oThreads(QStringLiteral("fils"), QStringLiteral("Fils d'envoi."),
                                      QStringLiteral("N"), QStringLiteral("2"));
    const QCommandLineOption oProgram(
        QStringLiteral("programme"),
        QStringLiteral("Autre récepteur à mesurer (une version d'avant une modification)."),
        QStringLiteral("CHEMIN"));
    const QCommandLineOption oOutage(
        QStringLiteral("panne"),
        QStringLiteral("Récepteurs arrêtés S secondes pendant que les cartes mesurent."),
        QStringLiteral("S"), QStringLiteral("0"));
    const QCommandLineOption oOutageStart(QStringLiteral("debut-panne"),
                                          QStringLiteral("Début de la panne après le premier "
                                                         "rapport, s."),
                                          QStringLiteral("S"), QStringLiteral("5"));
    const QCommandLineOption oDrainWait(
        QStringLiteral("attente-fin"),
        QStringLiteral("Attente au plus, une fois les mesures finies, des rapports gardés, s."),
        QStringLiteral("S"), QStringLiteral("600"));
    p.addOptions({oBoards, oPeriod, oChanges, oDuration, oBase, oReceivers, oHistory, oThreads,
                  oProgram, oOutage, oOutageStart, oDrainWait});
    p.process(app);
    BenchSettings r;
    r.boards = std::max(1, p.value(oBoards).toInt());
    r.period = std::max(0.05, p.value(oPeriod).toDouble());
    r.changes = std::clamp(p.value(oChanges).toDouble(), 0.0, 1.0);
    r.duration = std::max(1, p.value(oDuration).toInt());
    r.postgresql = p.value(oBase) == u"postgresql";
    r.receivers = std::max(1, p.value(oReceivers).toInt());
    r.history = std::max<qint64>(0, p.value(oHistory).toLongLong());
    r.threads = std::max(1, p.value(oThreads).toInt());
    r.outage = std::max(0, p.value(oOutage).toInt());
    r.outageStart = std::max(0, p.value(oOutageStart).toInt());
    r.drainWait = std::max(1, p.value(oDrainWait).toInt());

    QTemporaryDir folder;
    ThrowawayPostgres postgres;
    QString base = folder.filePath(QStringLiteral("flotte.sqlite"));
    if (r.postgresql) {
        const QString postgresError = postgres.start();
        if (!postgresError.isEmpty()) {
            std::printf("PostgreSQL : %s\n", qPrintable(postgresError));
            return 1;
        }
        base = postgres.newDatabase();
    }
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    QElapsedTimer t;
    if (r.history > 0) {
        t.start();
        if (!fillHistory(base, r.postgresql, r.history, now))
            return 1;
        std::printf("historique : %lld rapports écrits en %.1f s\n",
                    static_cast<long long>(r.history), t.elapsed() / 1000.0);
    }

    std::vector<std::unique_ptr<ReceiverProcess>> receivers;
    QList<quint16> ports;
    t.start();
    for (int i = 0; i < r.receivers; ++i) {
        receivers.push_back(std::make_unique<ReceiverProcess>());
        ReceiverProcess &rec = *receivers.back();
        if (p.isSet(oProgram))
            rec.useProgram(p.value(oProgram));
        rec.process().setStandardErrorFile(folder.filePath(QStringLiteral("erreurs%1.log").arg(i)));
        if (!rec.start({QStringLiteral("--base"), base},
                       folder.filePath(QStringLiteral("recepteur%1.log").arg(i)), 1800000)) {
            std::printf("récepteur %d : ne démarre pas\n", i);
            return 1;
        }
        ports << rec.port();
    }
    std::printf("%d récepteur(s) sur %s démarrés (migration comprise) en %.1f s\n", r.receivers,
                r.postgresql ? "PostgreSQL" : "SQLite", t.elapsed() / 1000.0);

    // The boards: their periods, shares, addresses and first times spread
    // over their first period.
    const qint64 start = QDateTime::currentMSecsSinceEpoch() + 500;
    const qint64 end = start + r.duration * 1000LL;
    std::vector<std::vector<Board>> perThread(static_cast<size_t>(r.threads));
    double offeredLoad = 0;
    auto *rng = QRandomGenerator::global();
    for (int i = 0; i < r.boards; ++i) {
        Board c;
        c.login = QByteArray("flotte") + QByteArray::number(i).rightJustified(5, '0');
        c.address = QHostAddress(QStringLiteral("127.1.%1.%2").arg(i / 250).arg(1 + i % 250));
        c.periodMs = std::max<qint64>(
            50, static_cast<qint64>(r.period * 1000 * (0.5 + rng->generateDouble())));
        // A period of the program is whole seconds; a faster board in the
        // bench says 1.
        c.changeShare = std::min(1.0, r.changes * 2 * rng->generateDouble());
        c.value = static_cast<int>(rng->bounded(256));
        c.nextSend = start + static_cast<qint64>(rng->bounded(static_cast<quint32>(c.periodMs)));
        offeredLoad += 1000.0 / static_cast<double>(c.periodMs);
        perThread[static_cast<size_t>(i % r.threads)].push_back(std::move(c));
    }
    std::printf("%d cartes, période moyenne %.2f s, %.0f %% de changements en moyenne : %.0f "
                "rapports/s offerts pendant %d s\n",
                r.boards, r.period, r.changes * 100, offeredLoad, r.duration);

    std::vector<std::unique_ptr<QThread>> threads;
    std::vector<Sender *> senders;
    std::atomic<qint64> restartAt{0};
    for (auto &boards : perThread) {
        auto *e = new Sender(std::move(boards), ports, end, restartAt);
        auto thread = std::make_unique<QThread>();
        e->moveToThread(thread.get());
        QObject::connect(thread.get(), &QThread::started, e, [e] { e->start(); });
        thread->start();
        senders.push_back(e);
        threads.push_back(std::move(thread));
    }

    // Meanwhile: the export once, as fast as it can be read, on a thread
    // of its own; the page's reads again and again from here.
    std::atomic<double> exportTime{-2};
    std::atomic<qint64> exportBytes{0};
    std::thread exportThread;
    const QByteArray year = QByteArray::number(now - 365LL * 86400000);
    const QByteArray until = QByteArray::number(now + 3600000);
    if (r.history > 0) {
        exportThread = std::thread([&] {
            QThread::msleep(static_cast<unsigned long>(r.duration * 1000 / 4 + 500));
            qint64 n = 0;
            exportTime =
                read(ports.last(), "/export.csv?login=historique&debut=0&fin=" + until, &n);
            exportBytes = n;
        });
    }
    PageTimes pages;
    int tick = 0;
    // The outage: every receiver stopped (as a service manager stops it),
    // then started again on its port, the boards measuring meanwhile.
    qint64 stoppedAt = 0, restartedAt = 0;
    const auto outage = [&] {
        const qint64 now = QDateTime::currentMSecsSinceEpoch();
        if (r.outage == 0 || restartedAt > 0)
            return;
        if (stoppedAt == 0 && now >= start + r.outageStart * 1000LL) {
            stoppedAt = now;
            for (auto &rec : receivers)
                rec->stop();
        } else if (stoppedAt > 0 && now >= stoppedAt + r.outage * 1000LL) {
            for (size_t i = 0; i < receivers.size(); ++i) {
                if (!receivers[i]->start(
                        {QStringLiteral("--base"), base, QStringLiteral("--port"),
                         QString::number(ports[static_cast<qsizetype>(i)])},
                        folder.filePath(QStringLiteral("recepteur%1-retour.log").arg(i)), 1800000))
                    std::printf("récepteur %zu : ne redémarre pas\n", i);
            }
            restartedAt = QDateTime::currentMSecsSinceEpoch();
            restartAt = restartedAt;
        }
    };
    while (QDateTime::currentMSecsSinceEpoch() < end || (r.outage > 0 && restartedAt == 0)) {
        outage();
        if (r.history > 0 && QDateTime::currentMSecsSinceEpoch() < end) {
            const quint16 port = ports[tick++ % ports.size()];
            for (auto [from, list] :
                 {std::pair{year, &pages.year}, std::pair{QByteArray("0"), &pages.whole}}) {
                const QByteArray period =
                    "login=historique&debut=" + from + "&fin=" + until + "&points=1500";
                QByteArray status;
                const double series = read(port, "/api/serie?" + period, nullptr, &status);
                const double parts =
                    series < 0 ? -1 : read(port, "/api/parts?" + period, nullptr, &status);
                if (series < 0 || parts < 0)
                    pages.error = "une lecture de la page a échoué : " + status;
                else
                    list->push_back(series + parts);
            }
        }
        QThread::msleep(r.outage > 0 ? 100 : 1000);
    }
    // What the boards keep, until it is all out or the wait runs out.
    QElapsedTimer wait;
    wait.start();
    qint64 kept = 0;
    for (;;) {
        bool all = true;
        kept = 0;
        for (Sender *e : senders) {
            bool f = false;
            qint64 g = 0;
            QMetaObject::invokeMethod(
                e,
                [e, &f, &g] {
                    f = e->finished();
                    g = e->kept();
                },
                Qt::BlockingQueuedConnection);
            all = all && f;
            kept += g;
        }
        if (all || wait.elapsed() > r.drainWait * 1000LL)
            break;
        QThread::msleep(200);
    }
    if (exportThread.joinable())
        exportThread.join();
    Tally total;
    for (size_t i = 0; i < senders.size(); ++i) {
        Sender *e = senders[i];
        QMetaObject::invokeMethod(
            e,
            [e, &total] {
                Tally &c = e->tally();
                total.latencies.insert(total.latencies.end(), c.latencies.begin(),
                                       c.latencies.end());
                total.ages.insert(total.ages.end(), c.ages.begin(), c.ages.end());
                total.sent += c.sent;
                total.replies2xx += c.replies2xx;
                total.replies2xxDuring += c.replies2xxDuring;
                total.attempts += c.attempts;
                total.replies += c.replies;
                total.toldToWait += c.toldToWait;
                total.lastSuccessAt = std::max(total.lastSuccessAt, c.lastSuccessAt);
                total.lastPreRestartSuccessAt =
                    std::max(total.lastPreRestartSuccessAt, c.lastPreRestartSuccessAt);
                for (auto it = c.errors.cbegin(); it != c.errors.cend(); ++it)
                    total.errors[it.key()] += it.value();
                total.measured.unite(c.measured);
                total.answered.unite(c.answered);
            },
            Qt::BlockingQueuedConnection);
        // Deleted on its thread, with the sockets and timers it still has.
        QObject::connect(threads[i].get(), &QThread::finished, e, &QObject::deleteLater);
        threads[i]->quit();
        threads[i]->wait();
    }
    for (auto &rec : receivers)
        rec->stop();
    // While the boards measured, and to the last answer.
    const double actualDuration =
        static_cast<double>(std::max(total.lastSuccessAt, start + 1) - start) / 1000.0;
    std::printf("mesurés %lld rapports, %lld essais, %lld répondus 2xx : %.0f rapports/s pendant "
                "les %d s de mesures, %.0f rapports/s jusqu'à la dernière réponse (%.1f s)\n",
                static_cast<long long>(total.sent), static_cast<long long>(total.attempts),
                static_cast<long long>(total.replies2xx),
                static_cast<double>(total.replies2xxDuring) / r.duration, r.duration,
                static_cast<double>(total.replies2xx) / actualDuration, actualDuration);
    std::printf("essais répondus « pas maintenant » (503 ou 429 avec Retry-After) : %lld sur %lld "
                "répondus (%.1f %%)\n",
                static_cast<long long>(total.toldToWait), static_cast<long long>(total.replies),
                total.replies > 0 ? 100.0 * static_cast<double>(total.toldToWait) /
                                        static_cast<double>(total.replies)
                                  : 0.0);
    std::printf("latence d'un essai répondu 2xx : p50 %.1f ms, p99 %.1f ms, max %.1f ms\n",
                centile(total.latencies, 0.5), centile(total.latencies, 0.99),
                centile(total.latencies, 1.0));
    std::printf("de la mesure au 2xx : p50 %.1f s, p99 %.1f s, max %.1f s\n",
                centile(total.ages, 0.5) / 1000, centile(total.ages, 0.99) / 1000,
                centile(total.ages, 1.0) / 1000);
    QByteArray errors;
    for (auto it = total.errors.cbegin(); it != total.errors.cend(); ++it)
        errors += " " + it.key() + " ×" + QByteArray::number(it.value());
    std::printf("essais sans 2xx :%s ; encore gardés à la fin : %lld\n",
                errors.isEmpty() ? " aucun" : errors.constData(), static_cast<long long>(kept));
    if (r.outage > 0) {
        std::printf("panne : récepteurs arrêtés %.1f s après le premier rapport, de retour %.1f s "
                    "plus tard ; le dernier rapport mesuré avant leur retour stocké %.1f s après\n",
                    static_cast<double>(stoppedAt - start) / 1000,
                    static_cast<double>(restartedAt - stoppedAt) / 1000,
                    static_cast<double>(total.lastPreRestartSuccessAt - restartedAt) / 1000);
    }

    // What the base holds against what was answered.
    {
        QSqlDatabase db = openDatabase(base, r.postgresql, QStringLiteral("verifier"));
        QSqlQuery q(db);
        q.setForwardOnly(true);
        QHash<QPair<QByteArray, int>, int> stored;
        if (!q.exec(
                QStringLiteral("SELECT login, numero FROM rapports WHERE login LIKE 'flotte%'")))
            std::printf("base illisible : %s\n", qPrintable(q.lastError().text()));
        while (q.next())
            ++stored[{q.value(0).toByteArray(), q.value(1).toInt()}];
        qint64 missing = 0, duplicated = 0, unanswered = 0, answeredButMissing = 0;
        for (const auto &key : std::as_const(total.measured))
            missing += stored.value(key) == 0;
        for (const auto &key : std::as_const(total.answered))
            answeredButMissing += stored.value(key) == 0;
        for (auto it = stored.cbegin(); it != stored.cend(); ++it) {
            duplicated += it.value() > 1;
            unanswered += !total.answered.contains(it.key());
        }
        std::printf("base : %lld rapports stockés pour %lld mesurés et %lld répondus 2xx ; mesurés "
                    "mais absents %lld (dont répondus 2xx %lld), stockés plus d'une fois %lld, "
                    "stockés sans 2xx %lld : %s\n",
                    static_cast<long long>(stored.size()),
                    static_cast<long long>(total.measured.size()),
                    static_cast<long long>(total.answered.size()), static_cast<long long>(missing),
                    static_cast<long long>(answeredButMissing), static_cast<long long>(duplicated),
                    static_cast<long long>(unanswered),
                    missing == 0 && duplicated == 0 && stored.size() == total.measured.size()
                        ? "chaque rapport stocké une fois"
                        : "PAS chaque rapport stocké une fois");
        q.finish();
        db.close();
    }
    QSqlDatabase::removeDatabase(QStringLiteral("verifier"));
    if (r.history > 0) {
        std::printf("page d'une année (série + parts, %lld rapports en tout) : %zu lectures, "
                    "médiane %.0f ms, max %.0f ms\n",
                    static_cast<long long>(r.history), pages.year.size(), centile(pages.year, 0.5),
                    centile(pages.year, 1.0));
        std::printf("page de tout l'historique : médiane %.0f ms, max %.0f ms%s%s\n",
                    centile(pages.whole, 0.5), centile(pages.whole, 1.0),
                    pages.error.isEmpty() ? "" : " ; ", pages.error.constData());
        std::printf("export de tout l'historique pendant les envois : %.1f Mo en %.1f s\n",
                    static_cast<double>(exportBytes.load()) / 1e6, exportTime.load() / 1000.0);
    }
    return 0;
}
