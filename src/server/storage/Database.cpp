#include <server/storage/Database.h>

#include <QAtomicInteger>
#include <QSqlError>
#include <QUrl>
#include <QUrlQuery>

namespace {

// SQLite's result codes; an extended one keeps its primary code in its low byte.
QString sqliteReason(int code)
{
    switch (code & 0xff) {
    case 5:
    case 6:
        return QStringLiteral("base occupée par un autre programme");
    case 8:
        return QStringLiteral("base en lecture seule");
    case 10:
        return QStringLiteral("erreur de lecture ou d'écriture du fichier de la base");
    case 11:
        return QStringLiteral("base abîmée");
    case 13:
        return QStringLiteral("disque plein");
    case 14:
        return QStringLiteral("impossible d'ouvrir le fichier de la base");
    case 26:
        return QStringLiteral("base abîmée : ce fichier n'est pas une base SQLite");
    default:
        return QStringLiteral("erreur de la base");
    }
}

QString postgresqlReason(const QSqlError &e, const QString &code, const QString &detail)
{
    if (code.startsWith(u"08"))
        return QStringLiteral("serveur PostgreSQL injoignable");
    if (code.startsWith(u"28"))
        return QStringLiteral("connexion à PostgreSQL refusée (login ou mot de passe)");
    if (code == u"3D000")
        return QStringLiteral("base PostgreSQL inconnue");
    if (code.isEmpty() && e.type() == QSqlError::ConnectionError) {
        // A refused connection carries no SQLSTATE: libpq's own words tell.
        if (detail.contains(u"password authentication failed") ||
            detail.contains(u"no password supplied"))
            return QStringLiteral("connexion à PostgreSQL refusée (login ou mot de passe ; le "
                                  "mot de passe vient de l'adresse, de PGPASSWORD ou de "
                                  "~/.pgpass)");
        return QStringLiteral("connexion à la base impossible");
    }
    return QStringLiteral("erreur de la base");
}

} // namespace

QString Database::errorText(const QSqlError &e)
{
    const QString detail = e.text().trimmed();
    const QString code = e.nativeErrorCode();
    bool sqlite = false;
    const int n = code.toInt(&sqlite);
    const QString reason =
        sqlite && code.size() <= 4 ? sqliteReason(n) : postgresqlReason(e, code, detail);
    return detail.isEmpty() ? reason : QStringLiteral("%1 (%2)").arg(reason, detail);
}

Database::Database(const QString &address)
    : m_address(address)
    , m_dialect(Dialect::fromAddress(address))
{
    static QAtomicInteger<int> counter;
    m_connectionName = QStringLiteral("tessivo-recepteur-%1").arg(counter.fetchAndAddRelaxed(1));
    m_description = describe(address);
}

std::unique_ptr<Database> Database::open(const QString &address, QString &error)
{
    std::unique_ptr<Database> base(new Database(address));
    const Dialect &d = base->m_dialect;
    if (!QSqlDatabase::isDriverAvailable(d.driver())) {
        error = d.missingDriver();
        return nullptr;
    }
    QSqlDatabase &db = base->m_db;
    db = QSqlDatabase::addDatabase(d.driver(), base->m_connectionName);
    if (d.postgresql()) {
        const QUrl url(address);
        const QString host = QUrlQuery(url).queryItemValue(QStringLiteral("host"));
        db.setHostName(host.isEmpty() ? url.host() : host);
        if (url.port() > 0)
            db.setPort(url.port());
        db.setUserName(url.userName());
        // Without one in the address, the driver passes none and libpq
        // looks for it in PGPASSWORD, then in ~/.pgpass (or PGPASSFILE), so
        // that it need not show on the command line.
        if (!url.password().isEmpty())
            db.setPassword(url.password());
        db.setDatabaseName(url.path().mid(1));
        // No JIT: the server compiles a statement whose estimated cost is
        // high, and on the table of months (each month a branch of the
        // plan) a statement that reads one row was compiled for seconds at
        // each run. Given at connection, it holds on a session made again.
        db.setConnectOptions(QStringLiteral("options='-c jit=off'"));
    } else {
        db.setDatabaseName(address);
        // Several receivers (or a copy, or a reader's thread) on one file
        // wait for each other's writes.
        db.setConnectOptions(QStringLiteral("QSQLITE_BUSY_TIMEOUT=5000"));
    }
    if (!db.open()) {
        error = errorText(db.lastError());
        return nullptr;
    }
    for (const QString &sql : d.connectionSetup()) {
        if (!base->execute(sql)) {
            error = base->m_error;
            return nullptr;
        }
    }
    return base;
}

std::unique_ptr<Database> Database::newConnection(QString &error) const
{
    return open(m_address, error);
}

QString Database::describe(const QString &address)
{
    if (!Dialect::fromAddress(address).postgresql())
        return QStringLiteral("SQLite %1").arg(address);
    const QUrl url(address);
    const QString host = QUrlQuery(url).queryItemValue(QStringLiteral("host"));
    return QStringLiteral("PostgreSQL %1@%2:%3/%4")
        .arg(url.userName(), host.isEmpty() ? url.host() : host)
        .arg(url.port(5432))
        .arg(url.path().mid(1));
}

Database::~Database()
{
    m_prepared.clear();
    m_db.close();
    m_db = QSqlDatabase();
    QSqlDatabase::removeDatabase(m_connectionName);
}

void Database::setLastError(const QSqlError &e)
{
    m_error = errorText(e);
}

bool Database::check(const QSqlQuery &q)
{
    if (!q.lastError().isValid())
        return true;
    setLastError(q.lastError());
    return false;
}

bool Database::run(QSqlQuery &q, const QVariantList &values)
{
    int i = 0;
    for (const QVariant &v : values)
        q.bindValue(i++, v);
    if (q.exec())
        return true;
    setLastError(q.lastError());
    if (!m_transaction)
        reopenIfLost();
    return false;
}

std::optional<QSqlQuery> Database::request(const QString &sql, const QVariantList &values)
{
    QSqlQuery q(m_db);
    q.setForwardOnly(true);
    if (values.isEmpty()) {
        if (q.exec(sql))
            return q;
        setLastError(q.lastError());
        if (!m_transaction)
            reopenIfLost();
        return std::nullopt;
    }
    // A statement that cannot be prepared fails again when run, with the
    // same reason.
    q.prepare(sql);
    if (!run(q, values))
        return std::nullopt;
    return q;
}

bool Database::execute(const QString &sql, const QVariantList &values)
{
    return request(sql, values).has_value();
}

QSqlQuery *Database::prepared(const QString &sql, const QVariantList &values)
{
    auto it = m_prepared.find(sql);
    if (it == m_prepared.end()) {
        auto q = std::make_unique<QSqlQuery>(m_db);
        q->setForwardOnly(true);
        q->prepare(sql);
        it = m_prepared.emplace(sql, std::move(q)).first;
    }
    return run(*it->second, values) ? it->second.get() : nullptr;
}

bool Database::beginTransaction()
{
    if (m_db.transaction()) {
        m_transaction = true;
        return true;
    }
    setLastError(m_db.lastError());
    return false;
}

bool Database::commit()
{
    if (m_db.commit()) {
        m_transaction = false;
        return true;
    }
    setLastError(m_db.lastError());
    rollback();
    return false;
}

void Database::rollback()
{
    m_db.rollback();
    m_transaction = false;
}

bool Database::reopenIfLost()
{
    if (!postgresql())
        return false;
    m_prepared.clear();
    m_transaction = false;
    m_db.close();
    return m_db.open();
}
