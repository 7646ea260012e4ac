/*
 * Keeps each board's hourly and daily ON time and covered time in the parts table. add() spreads
 * one value's span over the cells of each span length. changes() works out what storing one report
 * between its neighbours adds or takes away. rows() and write() send those deltas as batched
 * inserts that add to the stored cells. build() fills the cells from every stored report, and
 * read() folds the stored cells, plus the latest report's still-open span, into the caller's
 * buckets.
 */
#include <server/storage/ShareSummaries.h>

#include <QSqlQuery>
#include <QStringList>
#include <QVariant>

#include <algorithm>
#include <limits>

namespace ShareSummaries {

// Walks each span length cell by cell: a value standing from 3,000,000 to 4,200,000 ms gives
// 600,000 ms to each of the hour cells at 0 and 3,600,000, and all 1,200,000 to the day cell at 0.
// Index 8 always takes the covered ms, index b only when bit b of valdec is set, and sign -1 takes
// the same amounts away.
void add(Cells &cells, qint64 start, qint64 end, int valdec, int sign)
{
    for (const qint64 p : ShareSpans) {
        for (qint64 t = start; t < end;) {
            const qint64 c = cell(t, p);
            const qint64 boundary = std::min(end, c + p);
            std::array<qint64, 9> &d = cells[{p, c}];
            d[8] += sign * (boundary - t);
            for (int b = 0; b < 8; ++b) {
                if ((valdec >> b) & 1)
                    d[b] += sign * (boundary - t);
            }
            t = boundary;
        }
    }
}

// Example: before at 0 with UPDATE 60 s, r at 30,000 and after at 100,000. Before had counted [0,
// 60,000), so [30,000, 60,000) is taken away, and r adds [30,000, 90,000), its hold ending before
// after. A report without a value counts nothing.
Cells changes(const std::optional<Report> &before, const Report &r, std::optional<qint64> after)
{
    Cells c;
    if (before && before->valdec) {
        const qint64 spanEnd = before->instant + TimeShares::holdTime(before->period);
        const qint64 cut = std::min(r.instant, spanEnd);
        if (after) {
            // Its span was closed by the next one: it now ends at r.
            const qint64 oldEnd = std::min(*after, spanEnd);
            if (cut < oldEnd)
                add(c, cut, oldEnd, *before->valdec, -1);
        } else {
            // It was the latest, its span open: r closes it.
            add(c, before->instant, cut, *before->valdec, 1);
        }
    }
    // With no later report, r's span stays open and out of the cells, for read() to add.
    if (r.valdec && after)
        add(c, r.instant, std::min(*after, r.instant + TimeShares::holdTime(r.period)), *r.valdec,
            1);
    return c;
}

namespace {

const QString columns = QStringLiteral("couvert, d0, d1, d2, d3, d4, d5, d6, d7");

// One statement for up to 200 cells.
bool writeBatch(const Runner &execute, const QString &login, const QList<Row> &batch)
{
    // Twelve placeholders per row: the login, then the Row's eleven values in the column order
    // pas, cellule, couvert, d0 to d7.
    QString sql = u"INSERT INTO parts (login, pas, cellule, " + columns + u") VALUES ";
    for (qsizetype i = 0; i < batch.size(); ++i)
        sql += i == 0 ? QStringLiteral("(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)")
                      : QStringLiteral(", (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
    QVariantList values;
    values.reserve(batch.size() * 12);
    for (const Row &l : batch) {
        values << login;
        for (const qint64 v : l)
            values << v;
    }
    return execute(sql + mergeClause(), values);
}

} // namespace

// A cell already stored under the same login, pas and cellule takes the sum of the stored and
// incoming columns, so deltas, negative ones included, accumulate.
const QString &mergeClause()
{
    // Made once: a report's few cells cost more to phrase than to write.
    static const QString sql = []() -> QString {
        QStringList c{QStringLiteral("couvert = parts.couvert + excluded.couvert")};
        for (int b = 0; b < 8; ++b)
            c << QStringLiteral("d%1 = parts.d%1 + excluded.d%1").arg(b);
        return u" ON CONFLICT (login, pas, cellule) DO UPDATE SET " + c.join(u", ");
    }();
    return sql;
}

QList<Row> rows(const Cells &cells)
{
    QList<Row> result;
    for (auto it = cells.cbegin(); it != cells.cend(); ++it) {
        // Cells whose nine sums all cancel to zero cost no row.
        if (std::all_of(it->cbegin(), it->cend(), [](qint64 v) { return v == 0; }))
            continue;
        Row &l = result.emplace_back();
        // Covered ms, index 8 of the cell, goes before the eight inputs to match the column list.
        l[0] = it.key().first;
        l[1] = it.key().second;
        l[2] = it.value()[8];
        std::copy_n(it.value().cbegin(), 8, l.begin() + 3);
    }
    return result;
}

bool write(const Runner &execute, const QString &login, const Cells &cells)
{
    const QList<Row> all = rows(cells);
    // 450 rows go as statements of 200, 200 and 50; the first failing statement stops the rest.
    for (qsizetype i = 0; i < all.size(); i += 200) {
        if (!writeBatch(execute, login, all.mid(i, 200)))
            return false;
    }
    return true;
}

bool write(QSqlDatabase &db, const QString &login, const Cells &cells, QSqlError &error)
{
    return write(
        [&db, &error](const QString &sql, const QVariantList &values) {
            QSqlQuery q(db);
            q.prepare(sql);
            for (const QVariant &v : values)
                q.addBindValue(v);
            if (q.exec())
                return true;
            error = q.lastError();
            return false;
        },
        login, cells);
}

bool build(QSqlDatabase &db, QSqlError &error)
{
    QStringList logins;
    {
        QSqlQuery q(db);
        q.setForwardOnly(true);
        if (!q.exec(QStringLiteral("SELECT DISTINCT login FROM rapports"))) {
            error = q.lastError();
            return false;
        }
        while (q.next())
            logins << q.value(0).toString();
    }
    QSqlQuery q(db);
    q.setForwardOnly(true);
    // Keyset paging on (instant, id): each page starts after the last row read, so reports sharing
    // an instant are neither skipped nor repeated, and the minimum instant with id -1 starts from
    // the first.
    q.prepare(QStringLiteral("SELECT instant, valdec, periode, id FROM rapports WHERE login = ?"
                             " AND (instant > ? OR (instant = ? AND id > ?))"
                             " ORDER BY instant, id LIMIT 50000"));
    for (const QString &login : std::as_const(logins)) {
        Cells cells;
        std::optional<Report> before;
        qint64 instant = std::numeric_limits<qint64>::min(), id = -1;
        // before carries over between pages, so a report at a page boundary still closes the one
        // read before it.
        for (bool readOn = true; readOn;) {
            q.bindValue(0, login);
            q.bindValue(1, instant);
            q.bindValue(2, instant);
            q.bindValue(3, id);
            if (!q.exec()) {
                error = q.lastError();
                return false;
            }
            int fetched = 0;
            while (q.next()) {
                ++fetched;
                Report r;
                r.instant = instant = q.value(0).toLongLong();
                if (!q.value(1).isNull())
                    r.valdec = q.value(1).toInt();
                r.period = q.value(2).toLongLong();
                id = q.value(3).toLongLong();
                // Each report closes the one before it, as it would have
                // arriving in that order.
                if (before && before->valdec)
                    add(cells, before->instant,
                        std::min(r.instant, before->instant + TimeShares::holdTime(before->period)),
                        *before->valdec, 1);
                before = r;
            }
            q.finish();
            // A full page means more may follow; a last page of exactly 50,000 costs one more
            // query that returns nothing.
            readOn = fetched == 50000;
        }
        // The latest report's span is never added here, matching what read() expects.
        if (!write(db, login, cells, error))
            return false;
    }
    return true;
}

bool read(QSqlDatabase &db, const QString &login, qint64 span, qint64 start, qint64 end,
          qint64 origin, qint64 width, QHash<qint64, std::array<qint64, 9>> &buckets,
          QSqlError &error)
{
    if (start >= end)
        return true;
    QSqlQuery q(db);
    q.setForwardOnly(true);
    q.prepare(u"SELECT cellule, " + columns +
              u" FROM parts WHERE login = ? AND pas = ? AND cellule >= ? AND cellule < ?");
    q.addBindValue(login);
    q.addBindValue(span);
    q.addBindValue(start);
    q.addBindValue(end);
    if (!q.exec()) {
        error = q.lastError();
        return false;
    }
    while (q.next()) {
        // Each cell goes to the bucket holding its start: with origin 0 and a day-wide bucket, the
        // hour cell at 90,000,000 lands in the bucket at 86,400,000.
        std::array<qint64, 9> &s =
            buckets[origin + (q.value(0).toLongLong() - origin) / width * width];
        s[8] += q.value(1).toLongLong();
        for (int b = 0; b < 8; ++b)
            s[b] += q.value(2 + b).toLongLong();
    }
    if (q.lastError().isValid()) {
        error = q.lastError();
        return false;
    }
    q.finish();
    // The latest report's span, still open, is in no cell.
    q.prepare(QStringLiteral("SELECT instant, valdec, periode FROM rapports WHERE login = ?"
                             " ORDER BY instant DESC, id DESC LIMIT 1"));
    q.addBindValue(login);
    if (!q.exec()) {
        error = q.lastError();
        return false;
    }
    // A latest report without a value covers nothing. Its span is clipped to [start, end) and
    // spread over both span lengths, but only cells of the span asked for are kept.
    if (q.next() && !q.value(1).isNull()) {
        const qint64 instant = q.value(0).toLongLong();
        const int valdec = q.value(1).toInt();
        Cells openSpan;
        add(openSpan, std::max(instant, start),
            std::min(end, instant + TimeShares::holdTime(q.value(2).toLongLong())), valdec, 1);
        for (auto it = openSpan.cbegin(); it != openSpan.cend(); ++it) {
            if (it.key().first != span)
                continue;
            std::array<qint64, 9> &s = buckets[origin + (it.key().second - origin) / width * width];
            for (int b = 0; b < 9; ++b)
                s[b] += it.value()[b];
        }
    }
    return true;
}

} // namespace ShareSummaries
