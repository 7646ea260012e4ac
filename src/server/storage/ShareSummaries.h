#pragma once

#include <server/storage/TimeShares.h>

#include <QHash>
#include <QList>
#include <QPair>
#include <QSqlDatabase>
#include <QSqlError>
#include <QString>
#include <QVariantList>

#include <array>
#include <functional>
#include <optional>

// The shares of time ON kept per board per hour and per day as reports
// arrive, so that a long period's shares read a few thousand cells instead
// of every report. A cell holds, per input, the ms it was ON and the ms
// covered by reports, exactly as TimeShares counts them (each report stands
// until the next one, its UPDATE at most). Only spans closed by a later
// report are in the cells: the board's latest report, whose span is still
// open, is added when read.
namespace ShareSummaries {

inline constexpr qint64 ShareSpans[] = {60LL * 60 * 1000, 24LL * 60 * 60 * 1000};

// The start of the cell of span pas that holds an instant (floor, also
// before 1970).
inline qint64 cell(qint64 instant, qint64 step)
{
    return instant - ((instant % step) + step) % step;
}

struct Report
{
    qint64 instant = 0;
    std::optional<int> valdec;
    qint64 period = 0; // UPDATE, s
};

// Per (pas, cell): the ms each input was ON, then the ms covered.
using Cells = QHash<QPair<qint64, qint64>, std::array<qint64, 9>>;

// Adds (signe 1) or takes away (-1) a value standing over [debut, fin).
void add(Cells &cells, qint64 start, qint64 end, int valdec, int sign);

// What storing r between the report before it in time (if any) and the
// one after it (its instant, if any) changes in the cells: the one before
// is cut at r, and r's own span is closed by the one after.
Cells changes(const std::optional<Report> &before, const Report &r, std::optional<qint64> after);

// A cell that changes: pas, cellule, then the ms covered and each input's
// ms ON (the columns couvert, d0 to d7), as added to what the cell holds.
using Row = std::array<qint64, 11>;
QList<Row> rows(const Cells &cells);
// What ends an INSERT INTO parts of such rows (with the login first): the
// rows are added to the cells already there.
const QString &mergeClause();

// Runs a statement with its values, false on error.
using Runner = std::function<bool(const QString &sql, const QVariantList &values)>;

// Adds the changes to a board's cells, in the caller's transaction: through
// executer (a writer that keeps its statements prepared), or each statement
// prepared anew.
bool write(const Runner &execute, const QString &login, const Cells &cells);
bool write(QSqlDatabase &db, const QString &login, const Cells &cells, QSqlError &error);

// Builds every board's cells from the reports stored (the migration that
// brings them), reading each board's reports in pieces.
bool build(QSqlDatabase &db, QSqlError &error);

// Adds the cells of pas in [debut, fin) of a board to the TimeShares-like
// sums of buckets (largeur ms from origine), and the latest report's open
// span over the same range; false on error.
bool read(QSqlDatabase &db, const QString &login, qint64 step, qint64 start, qint64 end,
          qint64 origin, qint64 width, QHash<qint64, std::array<qint64, 9>> &buckets,
          QSqlError &error);

} // namespace ShareSummaries
