#pragma once

#include <QSqlDatabase>
#include <QSqlError>
#include <QString>
#include <QStringList>

#include <optional>

// On PostgreSQL the reports are a table partitioned by month of their
// instant (UTC months): a month is created before its reports come, by
// whichever receiver gets there first, and a retention drops whole months
// at once instead of deleting rows one by one.
namespace MonthPartitions {

// "rapports_2026_12": the month (UTC) that holds an instant.
QString name(qint64 instant);
// The first ms of the month a table of reports holds, if it is one.
std::optional<qint64> startOfTable(const QString &name);
// The months there are: each table's name and oid.
extern const QString NamesQuery;
// One row (5, the sum of those oids, their number, 0): another set of
// months gives another row.
extern const QString fingerprint;
// The first ms of that month, and of the next one.
qint64 monthStart(qint64 instant);
qint64 nextMonthStart(qint64 start);

// The month that holds an instant, if it is not there yet, in a
// transaction of its own: receivers that race for it take turns.
bool create(QSqlDatabase &db, qint64 instant, QSqlError &error);

// The month of maintenant and the monthsAhead months after it, then, with a
// retention of conserver months, the months that ended before the start
// of the month conserver months ago are dropped with the summaries and
// boards they held; the names dropped go in supprimes.
bool maintain(QSqlDatabase &db, qint64 now, int monthsAhead, std::optional<int> keepMonths,
              QStringList &dropped, QSqlError &error);

// Whether a failed insert failed for want of its month.
bool missingMonth(const QSqlError &error);

// The statements that turn an unpartitioned table of reports into months.
QStringList migration();

} // namespace MonthPartitions
