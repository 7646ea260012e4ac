#include <server/storage/MonthPartitions.h>

#include <QDateTime>
#include <QRegularExpression>
#include <QSqlQuery>
#include <QVariant>

namespace MonthPartitions {

namespace {

// Receivers sharing a base create and drop months one at a time.
const QString lock = QStringLiteral("SELECT pg_advisory_xact_lock(7361830)");

QDate monthOf(qint64 instant)
{
    const QDate day = QDateTime::fromMSecsSinceEpoch(instant, Qt::UTC).date();
    return QDate(day.year(), day.month(), 1);
}

qint64 ms(QDate day)
{
    return QDateTime(day, QTime(0, 0), Qt::UTC).toMSecsSinceEpoch();
}

bool execute(QSqlDatabase &db, const QString &sql, QSqlError &error)
{
    QSqlQuery q(db);
    if (q.exec(sql))
        return true;
    error = q.lastError();
    return false;
}

bool createInTransaction(QSqlDatabase &db, qint64 instant, QSqlError &error)
{
    const qint64 start = monthStart(instant);
    return execute(db,
                   QStringLiteral("CREATE TABLE IF NOT EXISTS %1 PARTITION OF rapports"
                                  " FOR VALUES FROM (%2) TO (%3)")
                       .arg(name(instant))
                       .arg(start)
                       .arg(nextMonthStart(start)),
                   error);
}

bool open(QSqlDatabase &db, QSqlError &error)
{
    if (!db.transaction()) {
        error = db.lastError();
        return false;
    }
    // "already exists, skipping" is not for the operator.
    if (execute(db, lock, error) &&
        execute(db, QStringLiteral("SET LOCAL client_min_messages = warning"), error))
        return true;
    db.rollback();
    return false;
}

bool close(QSqlDatabase &db, bool ok, QSqlError &error)
{
    if (ok && db.commit())
        return true;
    if (ok)
        error = db.lastError();
    db.rollback();
    return false;
}

// Drops the months that ended by limite; their names in supprimes.
bool dropBefore(QSqlDatabase &db, qint64 limit, QStringList &dropped, QSqlError &error)
{
    QStringList names;
    {
        QSqlQuery q(db);
        q.setForwardOnly(true);
        if (!q.exec(NamesQuery)) {
            error = q.lastError();
            return false;
        }
        while (q.next())
            names << q.value(0).toString();
    }
    for (const QString &n : std::as_const(names)) {
        const std::optional<qint64> start = startOfTable(n);
        if (!start || nextMonthStart(*start) > limit)
            continue;
        if (!execute(db, QStringLiteral("DROP TABLE %1").arg(n), error))
            return false;
        dropped << n;
    }
    if (dropped.isEmpty())
        return true;
    // What was made of those reports goes with them, and the boards whose
    // last report went.
    for (const QString &table : {QStringLiteral("resumes"), QStringLiteral("parts")}) {
        QSqlQuery q(db);
        q.prepare(QStringLiteral("DELETE FROM %1 WHERE cellule < ?").arg(table));
        q.addBindValue(limit);
        if (!q.exec()) {
            error = q.lastError();
            return false;
        }
    }
    // A card that stays keeps no report that went: the latest report
    // before the limit means none is left of the board (a card whose own
    // report went is dropped above), and a reference before it means that
    // none left can be one (every report later than the reference had a
    // date more than a day past its arrival).
    for (const QString &sql :
         {QStringLiteral("DELETE FROM cartes WHERE instant < ?"),
          QStringLiteral("UPDATE cartes SET latest_instant = NULL, latest_value = NULL,"
                         " latest_period = NULL WHERE latest_instant < ?"),
          QStringLiteral("UPDATE cartes SET reference_instant = NULL, reference_value = NULL"
                         " WHERE reference_instant < ?")}) {
        QSqlQuery q(db);
        q.prepare(sql);
        q.addBindValue(limit);
        if (!q.exec()) {
            error = q.lastError();
            return false;
        }
    }
    return true;
}

} // namespace

const QString NamesQuery = QStringLiteral("SELECT c.relname, i.inhrelid::bigint FROM pg_inherits i"
                                          " JOIN pg_class c ON c.oid = i.inhrelid"
                                          " WHERE i.inhparent = 'rapports'::regclass");

const QString fingerprint = QStringLiteral(
    "SELECT 5, COALESCE(SUM(inhrelid::bigint), 0)::bigint, COUNT(*), 0 FROM pg_inherits"
    " WHERE inhparent = 'rapports'::regclass");

std::optional<qint64> startOfTable(const QString &name)
{
    static const QRegularExpression pattern(QStringLiteral("^rapports_(\\d{4})_(\\d{2})$"));
    const auto m = pattern.match(name);
    const QDate start(m.captured(1).toInt(), m.captured(2).toInt(), 1);
    if (!m.hasMatch() || !start.isValid())
        return std::nullopt;
    return ms(start);
}

QString name(qint64 instant)
{
    const QDate m = monthOf(instant);
    return QStringLiteral("rapports_%1_%2")
        .arg(m.year(), 4, 10, QLatin1Char('0'))
        .arg(m.month(), 2, 10, QLatin1Char('0'));
}

qint64 monthStart(qint64 instant)
{
    return ms(monthOf(instant));
}

qint64 nextMonthStart(qint64 start)
{
    return ms(monthOf(start).addMonths(1));
}

bool create(QSqlDatabase &db, qint64 instant, QSqlError &error)
{
    if (!open(db, error))
        return false;
    return close(db, createInTransaction(db, instant, error), error);
}

bool maintain(QSqlDatabase &db, qint64 now, int monthsAhead, std::optional<int> keepMonths,
              QStringList &dropped, QSqlError &error)
{
    if (!open(db, error))
        return false;
    bool ok = true;
    for (qint64 start = monthStart(now), k = 0; ok && k <= monthsAhead;
         start = nextMonthStart(start), ++k)
        ok = createInTransaction(db, start, error);
    if (ok && keepMonths)
        ok = dropBefore(db, ms(monthOf(now).addMonths(-*keepMonths)), dropped, error);
    if (!ok)
        dropped.clear();
    return close(db, ok, error);
}

bool missingMonth(const QSqlError &error)
{
    // check_violation: no partition takes the row.
    return error.nativeErrorCode() == u"23514";
}

QStringList migration()
{
    const QString columns = QStringLiteral(
        "id, recu, adresse, login, numero, valdec, date_rapport, instant, periode, corps,"
        " changement, decalage_instant");
    // One block, skipped when the table is made of months already (a base
    // put back to an earlier schema by hand).
    return {
        QStringLiteral(
            "DO $$ DECLARE m timestamp; BEGIN"
            " IF (SELECT relkind FROM pg_class WHERE oid = 'rapports'::regclass) = 'p' THEN"
            " RETURN; END IF;"
            " ALTER INDEX IF EXISTS rapports_historique RENAME TO rapports_historique_5;"
            " ALTER INDEX IF EXISTS rapports_changements RENAME TO rapports_changements_5;"
            " ALTER TABLE rapports RENAME TO rapports_5;"
            // A partitioned table has no identity column (before PostgreSQL
            // 17): its ids come from a sequence of its own, going on from the
            // last one.
            " CREATE SEQUENCE IF NOT EXISTS rapports_ids;"
            " PERFORM setval('rapports_ids', COALESCE((SELECT MAX(id) FROM rapports_5), 0) + 1,"
            " false);"
            // A unique key must hold the partitions' key: the instant is read
            // from the body (DATE, or INSTANT for a change), so the same body
            // has the same instant and a duplicate is still one.
            " CREATE TABLE rapports (id BIGINT NOT NULL DEFAULT nextval('rapports_ids'),"
            " recu BIGINT NOT NULL, adresse TEXT NOT NULL, login TEXT NOT NULL,"
            " numero BIGINT NOT NULL, valdec INTEGER, date_rapport TEXT NOT NULL,"
            " instant BIGINT NOT NULL, periode BIGINT NOT NULL, corps TEXT NOT NULL,"
            " changement BIGINT, decalage_instant INTEGER,"
            " UNIQUE (login, date_rapport, numero, corps, instant)) PARTITION BY RANGE (instant);"
            " ALTER SEQUENCE rapports_ids OWNED BY rapports.id;"
            // The months that hold reports, and only those: a report dated
            // year 1 by a clock gone wrong makes one month, not twenty thousand.
            " FOR m IN SELECT DISTINCT date_trunc('month', to_timestamp(instant / 1000.0)"
            " AT TIME ZONE 'UTC') FROM rapports_5 LOOP"
            " EXECUTE format('CREATE TABLE %I PARTITION OF rapports FOR VALUES FROM (%s) TO (%s)',"
            " 'rapports_' || to_char(m, 'YYYY_MM'), (extract(epoch FROM m) * 1000)::bigint,"
            " (extract(epoch FROM m + interval '1 month') * 1000)::bigint);"
            " END LOOP;"
            " INSERT INTO rapports (") +
        columns + QStringLiteral(") SELECT ") + columns +
        QStringLiteral(" FROM rapports_5;"
                       " DROP TABLE rapports_5;"
                       " CREATE INDEX rapports_historique ON rapports (login, instant, valdec);"
                       " CREATE INDEX rapports_changements ON rapports (login, instant)"
                       " WHERE changement IS NOT NULL;"
                       // A board's card points at its last report by id and instant: the
                       // instant finds its month, the id the row.
                       " CREATE INDEX rapports_par_id ON rapports (id);"
                       " END $$")};
}

} // namespace MonthPartitions
