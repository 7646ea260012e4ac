#include "ReportQueue.h"

#include "ReportRequest.h"
#include <common/Journal.h>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QStringList>

#include <sqlite3.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <string>
#include <tuple>
#include <utility>

#ifdef Q_OS_WIN
#include <QtCore/qt_windows.h>
#include <io.h>
#elif defined(Q_OS_UNIX)
#include <unistd.h>
#endif

namespace {

// Statements kept prepared, by open file and text, for as long as the file is
// open. Each report goes into the queue and out of it through the same five
// or six statements; preparing them each time (parsing the SQL, reading the
// schema) was a fifth of a service's instructions with a change report ten
// times a second. A statement in use is not shared: a second one of the same
// text, while the first is still alive, is prepared for itself.
class PreparedStatements
{
public:
    // A prepared statement of sql on db, and whether it is a kept one.
    std::pair<sqlite3_stmt *, bool> take(sqlite3 *db, const char *sql, int *result)
    {
        {
            const std::lock_guard lock(m_lock);
            const auto found = m_kept.find({db, std::string(sql)});
            if (found != m_kept.end() && !found->second.inUse) {
                found->second.inUse = true;
                *result = SQLITE_OK;
                return {found->second.statement, true};
            }
        }
        sqlite3_stmt *statement = nullptr;
        *result = sqlite3_prepare_v2(db, sql, -1, &statement, nullptr);
        if (*result != SQLITE_OK || !statement)
            return {statement, false};
        const std::lock_guard lock(m_lock);
        const auto [at, added] = m_kept.try_emplace({db, std::string(sql)}, Kept{statement, true});
        return {statement, added};
    }

    // A kept statement back, reset for its next use.
    void give(sqlite3 *db, const char *sql, sqlite3_stmt *statement)
    {
        sqlite3_reset(statement);
        sqlite3_clear_bindings(statement);
        const std::lock_guard lock(m_lock);
        if (const auto found = m_kept.find({db, std::string(sql)}); found != m_kept.end())
            found->second.inUse = false;
    }

    // Before the file is closed: a statement left would keep it open.
    void drop(sqlite3 *db)
    {
        const std::lock_guard lock(m_lock);
        for (auto i = m_kept.begin(); i != m_kept.end();) {
            if (i->first.first == db) {
                sqlite3_finalize(i->second.statement);
                i = m_kept.erase(i);
            } else {
                ++i;
            }
        }
    }

private:
    struct Kept
    {
        sqlite3_stmt *statement;
        bool inUse;
    };
    std::mutex m_lock;
    std::map<std::pair<sqlite3 *, std::string>, Kept> m_kept;
};

PreparedStatements &preparedStatements()
{
    static PreparedStatements statements;
    return statements;
}

// One statement on an open file, prepared once for that file and reset
// when it goes: the values are bound in order, the rows read with next(). A
// step is only taken while the previous one succeeded, so a failure (and its
// code in result()) is the first one.
class Statement
{
public:
    Statement(sqlite3 *db, const char *sql)
        : m_db(db)
        , m_sql(sql)
    {
        std::tie(m_statement, m_kept) = preparedStatements().take(db, sql, &m_result);
    }
    ~Statement()
    {
        if (m_kept)
            preparedStatements().give(m_db, m_sql, m_statement);
        else
            sqlite3_finalize(m_statement);
    }
    Statement(const Statement &) = delete;
    Statement &operator=(const Statement &) = delete;

    Statement &bind(qint64 value)
    {
        if (m_result == SQLITE_OK)
            m_result = sqlite3_bind_int64(m_statement, ++m_bound, value);
        return *this;
    }
    // Always a text, empty for a null string: the columns are NOT NULL.
    Statement &bind(const QString &value)
    {
        const QByteArray utf8 = value.toUtf8();
        if (m_result == SQLITE_OK)
            m_result = sqlite3_bind_text(m_statement, ++m_bound, utf8.constData(),
                                         static_cast<int>(utf8.size()), SQLITE_TRANSIENT);
        return *this;
    }

    // True while a row is there to read.
    bool next()
    {
        if (m_result != SQLITE_OK && m_result != SQLITE_ROW)
            return false;
        m_result = sqlite3_step(m_statement);
        return m_result == SQLITE_ROW;
    }
    // Runs it to its end; true when it got there.
    bool run()
    {
        while (next()) {
        }
        return m_result == SQLITE_DONE;
    }
    int result() const { return m_result; }

    qint64 integer(int column) const { return sqlite3_column_int64(m_statement, column); }
    QString text(int column) const
    {
        return QString::fromUtf8(
            reinterpret_cast<const char *>(sqlite3_column_text(m_statement, column)),
            sqlite3_column_bytes(m_statement, column));
    }

private:
    sqlite3 *m_db;
    const char *m_sql;
    sqlite3_stmt *m_statement = nullptr;
    bool m_kept = false;
    int m_result = SQLITE_OK;
    int m_bound = 0;
};

} // namespace

// The open file, closed when it goes (a transaction left open is rolled
// back). SQLite's own C API by hand, not Qt SQL: the client is also built
// with a Qt that has no Qt SQL (Windows).
class ReportQueue::Connection
{
public:
    explicit Connection(sqlite3 *db)
        : m_db(db)
    {}
    ~Connection()
    {
        preparedStatements().drop(m_db);
        sqlite3_close_v2(m_db);
    }
    Connection(const Connection &) = delete;
    Connection &operator=(const Connection &) = delete;

    sqlite3 *handle() const { return m_db; }
    // A statement without values, run to its end (a pragma's answer is read
    // and left).
    bool exec(const char *sql) { return Statement(m_db, sql).run(); }
    // What the last call that failed said, read before another call.
    QString error() const { return QString::fromUtf8(sqlite3_errmsg(m_db)); }
    // SQLITE_BUSY: another program holds the lock.
    bool busy() const { return (sqlite3_errcode(m_db) & 0xff) == SQLITE_BUSY; }

private:
    sqlite3 *m_db;
};

namespace {

// A queue written by an earlier version lacks the change reports' columns,
// or the counters' one: they are added, each of its reports a periodic one
// without counters.
template<typename Runner> bool addColumns(Runner &execute, sqlite3 *db)
{
    QStringList columns;
    {
        Statement tableInfo(db, "PRAGMA table_info(rapports)");
        while (tableInfo.next())
            columns << tableInfo.text(1);
        if (tableInfo.result() != SQLITE_DONE)
            return execute(nullptr);
    }
    if (!columns.contains(QStringLiteral("changement")) &&
        !(execute("ALTER TABLE rapports ADD COLUMN changement INTEGER NOT NULL DEFAULT 0") &&
          execute("ALTER TABLE rapports ADD COLUMN instant TEXT NOT NULL DEFAULT ''")))
        return false;
    return columns.contains(QStringLiteral("compteurs")) ||
           execute("ALTER TABLE rapports ADD COLUMN compteurs TEXT NOT NULL DEFAULT ''");
}

constexpr const char *SelectOldest =
    "SELECT id, date, numero, valdec, periode, changement, instant, compteurs FROM rapports "
    "ORDER BY id LIMIT ?";

QString describe(const QueuedReport &r)
{
    return QStringLiteral("rapport n°%1 du %2").arg(r.number).arg(r.date);
}

QueuedReport readReport(const Statement &q)
{
    QueuedReport r;
    r.id = q.integer(0);
    r.date = q.text(1);
    r.number = static_cast<qint32>(q.integer(2));
    r.valdec = q.text(3);
    r.period = static_cast<qint32>(q.integer(4));
    r.change = static_cast<qint32>(q.integer(5));
    r.instant = q.text(6);
    r.counters = q.text(7).toLatin1();
    return r;
}

// The start of a server's reply, on one line, for the refused-reports file.
QString replyStart(const QByteArray &reply)
{
    QString text = QString::fromUtf8(reply.left(400)).simplified();
    if (text.size() > 200)
        text = text.left(200) + u'…';
    return text;
}

} // namespace

QByteArray QueuedReport::body() const
{
    QByteArray c = ReportRequest::body(valdec, date, period, number);
    if (change > 0)
        c += ReportRequest::changeFields(change, instant);
    return c + counters;
}

ReportQueue::ReportQueue(QString folder, qint64 capacity)
    : m_folder(std::move(folder))
    , m_capacity(qMax<qint64>(1, capacity))
{
    m_dropLogTimer.setSingleShot(true);
    m_dropLogTimer.callOnTimeout([this] { logDrops(); });
}

ReportQueue::~ReportQueue()
{
    logDrops();
}

QString ReportQueue::path() const
{
    return m_folder + u'/' + FileName;
}

QString ReportQueue::refusedPath() const
{
    return m_folder + u'/' + RefusedFileName;
}

void ReportQueue::setCapacity(qint64 capacity)
{
    m_capacity = qMax<qint64>(1, capacity);
}

bool ReportQueue::failure(const QString &what, const QString &reason)
{
    m_error = what + u" : " + reason;
    Journal::error(m_error);
    return false;
}

bool ReportQueue::open()
{
    if (m_open)
        return true;
    const QString what = u"Impossible d'ouvrir la file des rapports " + path();
    if (!QDir().mkpath(m_folder))
        return failure(what, QStringLiteral("le dossier ne peut pas être créé"));

    const QFileInfo folder(m_folder);
    const QFileInfo file(path());
    if (!folder.isWritable() || (file.exists() && !file.isWritable()))
        return failure(what, QStringLiteral("le dossier ou le fichier est en lecture seule"));
    sqlite3 *db = nullptr;
    const int opened = sqlite3_open_v2(path().toUtf8().constData(), &db,
                                       SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    // Closed on every way out but success, even when the open failed.
    auto connection = std::make_unique<Connection>(db);
    if (opened != SQLITE_OK)
        return failure(what, connection->error());
    // No waiting for a lock: the only other holder can be another program
    // using the same queue, which must be refused at once.
    sqlite3_busy_timeout(db, 0);

    // Exclusive locking before WAL: no shared-memory file, and a second
    // program opening the same queue is refused instead of sending the same
    // reports twice. The BEGIN EXCLUSIVE takes the lock now and keeps it.
    // A null statement reports the failure of one run outside.
    const auto execute = [&](const char *sql) {
        if (sql && connection->exec(sql))
            return true;
        failure(what, connection->busy()
                          ? QStringLiteral("elle est déjà ouverte par un autre programme")
                          : connection->error());
        return false;
    };
    if (!execute("PRAGMA locking_mode=EXCLUSIVE") || !execute("PRAGMA journal_mode=WAL") ||
        !execute("PRAGMA synchronous=NORMAL") ||
        // Each removal appends to the log file; left to SQLite's defaults it
        // would grow to 4 MB before its pages go back to the queue, and keep
        // that size for good: on a small or nearly full disk, that alone
        // fills it. The log goes back into the queue every 16 pages and is
        // cut back to 64 KiB when it starts again.
        !execute("PRAGMA wal_autocheckpoint=16") || !execute("PRAGMA journal_size_limit=65536") ||
        !execute("BEGIN EXCLUSIVE") ||
        !execute("CREATE TABLE IF NOT EXISTS rapports ("
                 "id INTEGER PRIMARY KEY, date TEXT NOT NULL, "
                 "numero INTEGER NOT NULL, valdec TEXT NOT NULL, "
                 "periode INTEGER NOT NULL, "
                 "changement INTEGER NOT NULL DEFAULT 0, "
                 "instant TEXT NOT NULL DEFAULT '', "
                 "compteurs TEXT NOT NULL DEFAULT '')") ||
        !addColumns(execute, db) || !execute("COMMIT"))
        return false;
    {
        Statement count(db, "SELECT COUNT(*) FROM rapports");
        const bool hasRow = count.next();
        if (!hasRow && count.result() != SQLITE_DONE)
            return execute(nullptr);
        m_size = hasRow ? count.integer(0) : 0;
    }
    m_base = std::move(connection);
    m_open = true;
    m_error.clear();
    return true;
}

bool ReportQueue::add(QueuedReport &report, QList<QueuedReport> *dropped)
{
    if (!m_open)
        return failure(u"Impossible de garder le " + describe(report),
                       QStringLiteral("la file des rapports n'est pas ouverte"));
    const QString what = u"Impossible de garder le " + describe(report) + u" dans " + path();
    sqlite3 *db = m_base->handle();

    // A kept report must reach the disk before anyone relies on it: this
    // commit syncs the log file; removals do not, and are made durable by
    // the next commit of this kind.
    if (!m_base->exec("PRAGMA synchronous=FULL"))
        return failure(what, m_base->error());
    const auto finish = [&](bool ok) {
        m_base->exec("PRAGMA synchronous=NORMAL");
        return ok;
    };
    // The reason is read before the rollback, which would replace it.
    const auto rollBack = [&] {
        const QString reason = m_base->error();
        m_base->exec("ROLLBACK");
        return finish(failure(what, reason));
    };
    if (!m_base->exec("BEGIN"))
        return finish(failure(what, m_base->error()));

    // Each statement is done with before a failure rolls back.
    QList<QueuedReport> old;
    const qint64 excess = m_size + 1 - m_capacity;
    if (excess > 0) {
        bool read = false;
        {
            Statement oldest(db, SelectOldest);
            oldest.bind(excess);
            while (oldest.next())
                old << readReport(oldest);
            read = oldest.result() == SQLITE_DONE;
        }
        if (!read || !Statement(db, "DELETE FROM rapports WHERE id <= ?")
                          .bind(old.isEmpty() ? 0 : old.last().id)
                          .run())
            return rollBack();
    }
    if (!Statement(db, "INSERT INTO rapports (date, numero, valdec, periode, changement, instant, "
                       "compteurs) VALUES (?, ?, ?, ?, ?, ?, ?)")
             .bind(report.date)
             .bind(report.number)
             .bind(report.valdec)
             .bind(report.period)
             .bind(report.change)
             .bind(report.instant)
             .bind(QString::fromLatin1(report.counters))
             .run())
        return rollBack();
    const qint64 id = sqlite3_last_insert_rowid(db);
    if (!m_base->exec("COMMIT"))
        return rollBack();
    finish(true);

    report.id = id;
    m_size += 1 - old.size();
    if (!old.isEmpty())
        noteDrops(old);
    if (dropped)
        *dropped += old;
    return true;
}

void ReportQueue::noteDrops(const QList<QueuedReport> &dropped)
{
    if (m_dropTally.count == 0)
        m_dropTally.first = dropped.first();
    m_dropTally.last = dropped.last();
    m_dropTally.count += dropped.size();
    // A drop after a quiet minute is news at once; the next ones are told
    // when the minute is over.
    const qint64 elapsed = m_sinceDropLog.isValid() ? m_sinceDropLog.elapsed() : m_dropLogInterval;
    if (elapsed >= m_dropLogInterval)
        logDrops();
    else if (!m_dropLogTimer.isActive())
        m_dropLogTimer.start(static_cast<int>(m_dropLogInterval - elapsed));
}

void ReportQueue::logDrops()
{
    if (m_dropTally.count == 0)
        return;
    const DropTally &e = m_dropTally;
    Journal::warning(
        e.count == 1
            ? QStringLiteral("File des rapports pleine (%1 rapports) : %2 écarté (VALDEC=%3), le "
                             "plus ancien")
                  .arg(m_capacity)
                  .arg(describe(e.first), e.first.valdec)
            : QStringLiteral("File des rapports pleine (%1 rapports) : %2 rapports écartés, les "
                             "plus anciens, du %3 au %4")
                  .arg(m_capacity)
                  .arg(e.count)
                  .arg(describe(e.first), describe(e.last)));
    m_dropTally = {};
    m_sinceDropLog.start();
    m_dropLogTimer.stop();
}

std::optional<QueuedReport> ReportQueue::first()
{
    const QList<QueuedReport> l = head(1);
    if (l.isEmpty())
        return std::nullopt;
    return l.first();
}

QList<QueuedReport> ReportQueue::head(qint64 n)
{
    QList<QueuedReport> l;
    if (!m_open || m_size == 0 || n <= 0)
        return l;
    Statement q(m_base->handle(), SelectOldest);
    q.bind(n);
    while (q.next())
        l << readReport(q);
    if (q.result() != SQLITE_DONE)
        failure(u"Impossible de lire la file des rapports " + path(), m_base->error());
    return l;
}

bool ReportQueue::remove(qint64 id)
{
    if (!m_open)
        return false;
    {
        Statement q(m_base->handle(), "DELETE FROM rapports WHERE id = ?");
        q.bind(id);
        if (!q.run())
            return failure(u"Impossible de retirer un rapport de la file " + path(),
                           m_base->error());
    }
    m_size -= sqlite3_changes(m_base->handle());
    // The backlog is out: the log file gives its space back to the disk.
    if (m_size == 0)
        m_base->exec("PRAGMA wal_checkpoint(TRUNCATE)");
    return true;
}

bool ReportQueue::setAside(const QueuedReport &report, int status, const QByteArray &reply)
{
    const QString what = u"Impossible d'écrire dans " + refusedPath();
    QFile f(refusedPath());
    if (!f.open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Text))
        return failure(what, f.errorString());
    // One readable line a report: when the server refused it, with what
    // status, the body as it was sent, and the start of the server's reply.
    const QString l = QDateTime::currentDateTime().toString(Qt::ISODate) + u'\t' +
                      QString::number(status) + u'\t' + QString::fromUtf8(report.body()) + u'\t' +
                      replyStart(reply) + u'\n';
    if (f.write(l.toUtf8()) < 0 || !f.flush())
        return failure(what, f.errorString());
        // Synced before the report leaves the queue, so it is always somewhere.
#ifdef Q_OS_WIN
    const auto handle = reinterpret_cast<HANDLE>(_get_osfhandle(f.handle()));
    if (handle == INVALID_HANDLE_VALUE || !FlushFileBuffers(handle))
        return failure(what, qt_error_string(static_cast<int>(GetLastError())));
#elif defined(Q_OS_UNIX)
    if (::fsync(f.handle()) != 0)
        return failure(what, qt_error_string(errno));
#endif
    f.close();
    Journal::warning(QStringLiteral("Rapport n°%1 du %2 refusé par le serveur (statut %3), "
                                    "mis de côté dans %4")
                         .arg(report.number)
                         .arg(report.date)
                         .arg(status)
                         .arg(refusedPath()));
    return report.id == 0 || remove(report.id);
}
