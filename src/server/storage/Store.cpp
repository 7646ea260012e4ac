/*
 * Opens and migrates the base, then builds a Store whose parts all share that one Database. On
 * PostgreSQL, maintain() keeps the month partitions ahead and tells the report writer when months
 * were dropped.
 */
#include <server/storage/Store.h>

#include <server/storage/Migrations.h>
#include <server/storage/MonthPartitions.h>

#include <QDateTime>

// Members are built in declaration order, so m_base is set before the others take *m_base.
Store::Store(std::unique_ptr<Database> base)
    : m_base(std::move(base))
    , m_events(*m_base)
    , m_reports(*m_base, m_events)
    , m_history(*m_base)
    , m_sendings(*m_base)
{}

std::unique_ptr<Store> Store::open(const QString &address, QString &error)
{
    std::unique_ptr<Database> base = Database::open(address, error);
    if (!base)
        return nullptr;
    if (!Migrations::migrate(*base) || !Migrations::check(*base)) {
        error = base->lastError();
        return nullptr;
    }
    std::unique_ptr<Store> store(new Store(std::move(base)));
    // The months this one and the next ones are for: before any report.
    if (!store->maintain(QDateTime::currentMSecsSinceEpoch(), std::nullopt)) {
        error = store->base().lastError();
        return nullptr;
    }
    return store;
}

std::optional<QStringList> Store::maintain(qint64 now, std::optional<int> keepMonths)
{
    if (!m_base->postgresql())
        return QStringList();
    QStringList dropped;
    QSqlError e;
    if (!MonthPartitions::maintain(m_base->connection(), now, 2, keepMonths, dropped, e)) {
        m_base->setLastError(e);
        m_base->reopenIfLost();
        return std::nullopt;
    }
    // Dropped months clear the writer's record of the months known to exist, so it lists them
    // again.
    if (!dropped.isEmpty())
        m_reports.forgetMonths();
    return dropped;
}

void Store::setAlerter(Alerter rules, std::function<void()> wake)
{
    // Events are marked only when rules is set.
    m_events.setMarking(bool(rules), std::move(wake));
    m_sendings.setAlerter(std::move(rules));
}
