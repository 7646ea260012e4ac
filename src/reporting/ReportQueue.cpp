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
template<typename Executer> bool ajouterColonnes(Executer &executer, sqlite3 *db)
{
    QStringList colonnes;
    {
        Statement tableInfo(db, "PRAGMA table_info(rapports)");
        while (tableInfo.next())
            colonnes << tableInfo.text(1);
        if (tableInfo.result() != SQLITE_DONE)
            return executer(nullptr);
    }
    if (!colonnes.contains(QStringLiteral("changement")) &&
        !(executer("ALTER TABLE rapports ADD COLUMN changement INTEGER NOT NULL DEFAULT 0") &&
          executer("ALTER TABLE rapports ADD COLUMN instant TEXT NOT NULL DEFAULT ''")))
        return false;
    return colonnes.contains(QStringLiteral("compteurs")) ||
           executer("ALTER TABLE rapports ADD COLUMN compteurs TEXT NOT NULL DEFAULT ''");
}

constexpr const char *SelectOldest =
    "SELECT id, date, numero, valdec, periode, changement, instant, compteurs FROM rapports "
    "ORDER BY id LIMIT ?";

QString enTexte(const QueuedReport &r)
{
    return QStringLiteral("rapport n°%1 du %2").arg(r.numero).arg(r.date);
}

QueuedReport lireRapport(const Statement &q)
{
    QueuedReport r;
    r.id = q.integer(0);
    r.date = q.text(1);
    r.numero = static_cast<qint32>(q.integer(2));
    r.valdec = q.text(3);
    r.periode = static_cast<qint32>(q.integer(4));
    r.changement = static_cast<qint32>(q.integer(5));
    r.instant = q.text(6);
    r.compteurs = q.text(7).toLatin1();
    return r;
}

// The start of a server's reply, on one line, for the refused-reports file.
QString debutReponse(const QByteArray &reponse)
{
    QString texte = QString::fromUtf8(reponse.left(400)).simplified();
    if (texte.size() > 200)
        texte = texte.left(200) + u'…';
    return texte;
}

} // namespace

QByteArray QueuedReport::corps() const
{
    QByteArray c = Rapport::corps(valdec, date, periode, numero);
    if (changement > 0)
        c += Rapport::champsChangement(changement, instant);
    return c + compteurs;
}

ReportQueue::ReportQueue(QString dossier, qint64 capacite)
    : m_dossier(std::move(dossier))
    , m_capacite(qMax<qint64>(1, capacite))
{
    m_rappel.setSingleShot(true);
    m_rappel.callOnTimeout([this] { direEcartes(); });
}

ReportQueue::~ReportQueue()
{
    direEcartes();
}

QString ReportQueue::chemin() const
{
    return m_dossier + u'/' + NomFichier;
}

QString ReportQueue::cheminRefuses() const
{
    return m_dossier + u'/' + NomFichierRefuses;
}

void ReportQueue::setCapacite(qint64 capacite)
{
    m_capacite = qMax<qint64>(1, capacite);
}

bool ReportQueue::echec(const QString &quoi, const QString &raison)
{
    m_erreur = quoi + u" : " + raison;
    Journal::erreur(m_erreur);
    return false;
}

bool ReportQueue::ouvrir()
{
    if (m_ouverte)
        return true;
    const QString quoi = u"Impossible d'ouvrir la file des rapports " + chemin();
    if (!QDir().mkpath(m_dossier))
        return echec(quoi, QStringLiteral("le dossier ne peut pas être créé"));

    const QFileInfo dossier(m_dossier);
    const QFileInfo fichier(chemin());
    if (!dossier.isWritable() || (fichier.exists() && !fichier.isWritable()))
        return echec(quoi, QStringLiteral("le dossier ou le fichier est en oldest seule"));
    sqlite3 *db = nullptr;
    const int opened = sqlite3_open_v2(chemin().toUtf8().constData(), &db,
                                       SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    // Closed on every way out but success, even when the open failed.
    auto connection = std::make_unique<Connection>(db);
    if (opened != SQLITE_OK)
        return echec(quoi, connection->error());
    // No waiting for a lock: the only other holder can be another program
    // using the same queue, which must be refused at once.
    sqlite3_busy_timeout(db, 0);

    // Exclusive locking before WAL: no shared-memory file, and a second
    // program opening the same queue is refused instead of sending the same
    // reports twice. The BEGIN EXCLUSIVE takes the lock now and keeps it.
    // A null statement reports the failure of one run outside.
    const auto executer = [&](const char *sql) {
        if (sql && connection->exec(sql))
            return true;
        echec(quoi, connection->busy()
                        ? QStringLiteral("elle est déjà ouverte par un autre programme")
                        : connection->error());
        return false;
    };
    if (!executer("PRAGMA locking_mode=EXCLUSIVE") || !executer("PRAGMA journal_mode=WAL") ||
        !executer("PRAGMA synchronous=NORMAL") ||
        // Each removal appends to the log file; left to SQLite's defaults it
        // would grow to 4 MB before its pages go back to the queue, and keep
        // that size for good: on a small or nearly full disk, that alone
        // fills it. The log goes back into the queue every 16 pages and is
        // cut back to 64 KiB when it starts again.
        !executer("PRAGMA wal_autocheckpoint=16") || !executer("PRAGMA journal_size_limit=65536") ||
        !executer("BEGIN EXCLUSIVE") ||
        !executer("CREATE TABLE IF NOT EXISTS rapports ("
                  "id INTEGER PRIMARY KEY, date TEXT NOT NULL, "
                  "numero INTEGER NOT NULL, valdec TEXT NOT NULL, "
                  "periode INTEGER NOT NULL, "
                  "changement INTEGER NOT NULL DEFAULT 0, "
                  "instant TEXT NOT NULL DEFAULT '', "
                  "compteurs TEXT NOT NULL DEFAULT '')") ||
        !ajouterColonnes(executer, db) || !executer("COMMIT"))
        return false;
    {
        Statement count(db, "SELECT COUNT(*) FROM rapports");
        const bool hasRow = count.next();
        if (!hasRow && count.result() != SQLITE_DONE)
            return executer(nullptr);
        m_taille = hasRow ? count.integer(0) : 0;
    }
    m_base = std::move(connection);
    m_ouverte = true;
    m_erreur.clear();
    return true;
}

bool ReportQueue::ajouter(QueuedReport &rapport, QList<QueuedReport> *ecartes)
{
    if (!m_ouverte)
        return echec(u"Impossible de garder le " + enTexte(rapport),
                     QStringLiteral("la file des rapports n'est pas ouverte"));
    const QString quoi = u"Impossible de garder le " + enTexte(rapport) + u" dans " + chemin();
    sqlite3 *db = m_base->handle();

    // A kept report must reach the disk before anyone relies on it: this
    // commit syncs the log file; removals do not, and are made durable by
    // the next commit of this kind.
    if (!m_base->exec("PRAGMA synchronous=FULL"))
        return echec(quoi, m_base->error());
    const auto finir = [&](bool ok) {
        m_base->exec("PRAGMA synchronous=NORMAL");
        return ok;
    };
    // The reason is read before the rollback, which would replace it.
    const auto rollBack = [&] {
        const QString raison = m_base->error();
        m_base->exec("ROLLBACK");
        return finir(echec(quoi, raison));
    };
    if (!m_base->exec("BEGIN"))
        return finir(echec(quoi, m_base->error()));

    // Each statement is done with before a failure rolls back.
    QList<QueuedReport> vieux;
    const qint64 enTrop = m_taille + 1 - m_capacite;
    if (enTrop > 0) {
        bool read = false;
        {
            Statement oldest(db, SelectOldest);
            oldest.bind(enTrop);
            while (oldest.next())
                vieux << lireRapport(oldest);
            read = oldest.result() == SQLITE_DONE;
        }
        if (!read || !Statement(db, "DELETE FROM rapports WHERE id <= ?")
                          .bind(vieux.isEmpty() ? 0 : vieux.last().id)
                          .run())
            return rollBack();
    }
    if (!Statement(db, "INSERT INTO rapports (date, numero, valdec, periode, changement, instant, "
                       "compteurs) VALUES (?, ?, ?, ?, ?, ?, ?)")
             .bind(rapport.date)
             .bind(rapport.numero)
             .bind(rapport.valdec)
             .bind(rapport.periode)
             .bind(rapport.changement)
             .bind(rapport.instant)
             .bind(QString::fromLatin1(rapport.compteurs))
             .run())
        return rollBack();
    const qint64 id = sqlite3_last_insert_rowid(db);
    if (!m_base->exec("COMMIT"))
        return rollBack();
    finir(true);

    rapport.id = id;
    m_taille += 1 - vieux.size();
    if (!vieux.isEmpty())
        noterEcartes(vieux);
    if (ecartes)
        *ecartes += vieux;
    return true;
}

void ReportQueue::noterEcartes(const QList<QueuedReport> &ecartes)
{
    if (m_ecartes.nombre == 0)
        m_ecartes.premier = ecartes.first();
    m_ecartes.dernier = ecartes.last();
    m_ecartes.nombre += ecartes.size();
    // A drop after a quiet minute is news at once; the next ones are told
    // when the minute is over.
    const qint64 ecoule =
        m_dernierMessage.isValid() ? m_dernierMessage.elapsed() : m_intervalleEcartes;
    if (ecoule >= m_intervalleEcartes)
        direEcartes();
    else if (!m_rappel.isActive())
        m_rappel.start(static_cast<int>(m_intervalleEcartes - ecoule));
}

void ReportQueue::direEcartes()
{
    if (m_ecartes.nombre == 0)
        return;
    const Ecartes &e = m_ecartes;
    Journal::avertissement(
        e.nombre == 1
            ? QStringLiteral("File des rapports pleine (%1 rapports) : %2 écarté (VALDEC=%3), le "
                             "plus ancien")
                  .arg(m_capacite)
                  .arg(enTexte(e.premier), e.premier.valdec)
            : QStringLiteral("File des rapports pleine (%1 rapports) : %2 rapports écartés, les "
                             "plus anciens, du %3 au %4")
                  .arg(m_capacite)
                  .arg(e.nombre)
                  .arg(enTexte(e.premier), enTexte(e.dernier)));
    m_ecartes = {};
    m_dernierMessage.start();
    m_rappel.stop();
}

std::optional<QueuedReport> ReportQueue::premier()
{
    const QList<QueuedReport> l = premiers(1);
    if (l.isEmpty())
        return std::nullopt;
    return l.first();
}

QList<QueuedReport> ReportQueue::premiers(qint64 n)
{
    QList<QueuedReport> l;
    if (!m_ouverte || m_taille == 0 || n <= 0)
        return l;
    Statement q(m_base->handle(), SelectOldest);
    q.bind(n);
    while (q.next())
        l << lireRapport(q);
    if (q.result() != SQLITE_DONE)
        echec(u"Impossible de lire la file des rapports " + chemin(), m_base->error());
    return l;
}

bool ReportQueue::retirer(qint64 id)
{
    if (!m_ouverte)
        return false;
    {
        Statement q(m_base->handle(), "DELETE FROM rapports WHERE id = ?");
        q.bind(id);
        if (!q.run())
            return echec(u"Impossible de retirer un rapport de la file " + chemin(),
                         m_base->error());
    }
    m_taille -= sqlite3_changes(m_base->handle());
    // The backlog is out: the log file gives its space back to the disk.
    if (m_taille == 0)
        m_base->exec("PRAGMA wal_checkpoint(TRUNCATE)");
    return true;
}

bool ReportQueue::mettreDeCote(const QueuedReport &rapport, int statut, const QByteArray &reponse)
{
    const QString quoi = u"Impossible d'écrire dans " + cheminRefuses();
    QFile f(cheminRefuses());
    if (!f.open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Text))
        return echec(quoi, f.errorString());
    // One readable line a report: when the server refused it, with what
    // status, the body as it was sent, and the start of the server's reply.
    const QString l = QDateTime::currentDateTime().toString(Qt::ISODate) + u'\t' +
                      QString::number(statut) + u'\t' + QString::fromUtf8(rapport.corps()) + u'\t' +
                      debutReponse(reponse) + u'\n';
    if (f.write(l.toUtf8()) < 0 || !f.flush())
        return echec(quoi, f.errorString());
        // Synced before the report leaves the queue, so it is always somewhere.
#ifdef Q_OS_WIN
    const auto handle = reinterpret_cast<HANDLE>(_get_osfhandle(f.handle()));
    if (handle == INVALID_HANDLE_VALUE || !FlushFileBuffers(handle))
        return echec(quoi, qt_error_string(static_cast<int>(GetLastError())));
#elif defined(Q_OS_UNIX)
    if (::fsync(f.handle()) != 0)
        return echec(quoi, qt_error_string(errno));
#endif
    f.close();
    Journal::avertissement(QStringLiteral("Rapport n°%1 du %2 refusé par le serveur (statut %3), "
                                          "mis de côté dans %4")
                               .arg(rapport.numero)
                               .arg(rapport.date)
                               .arg(statut)
                               .arg(cheminRefuses()));
    return rapport.id == 0 || retirer(rapport.id);
}
