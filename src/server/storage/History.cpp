/*
 * Reads the stored history for the page: boards with their latest report, a board's value series,
 * shares of time ON, latest reports, changes, counter increases, paged export, and the events'
 * journal with their notifications. A series goes through bucketLayout, which fixes origin, width
 * and a summary step. readSeries then reads either raw reports (step 0) or summary cells plus the
 * raw reports of the cells cut at both ends. sharesFromReports adds shares to raw buckets of at
 * least a minute. Failures come back as nullopt or false, with the reason left in the Database and
 * returned by lastError().
 */
#include <server/storage/History.h>

#include <server/storage/Database.h>
#include <server/storage/ShareSummaries.h>
#include <server/storage/Summaries.h>
#include <server/storage/TimeShares.h>

#include <QHash>

#include <limits>

QString History::lastError() const
{
    return m_base.lastError();
}

std::optional<QList<Board>> History::boards()
{
    // The join keeps only boards whose pointed-at report still exists at the card's instant.
    // Columns 0 to 10 are fixed and the counter columns follow from index 11.
    auto q = m_base.request(
        QStringLiteral("SELECT c.login, r.id, r.valdec, r.date_rapport, r.instant, r.recu,"
                       " r.numero, c.muette, c.rapports, c.arrivee, c.ecart, ") +
        Records::CounterColumns +
        QStringLiteral(" FROM cartes c JOIN rapports r ON r.id = c.dernier"
                       " AND r.instant = c.instant"
                       " ORDER BY c.login"));
    if (!q)
        return std::nullopt;
    QList<Board> result;
    const bool ok = m_base.rows(*q, [&](const QSqlQuery &l) {
        result.append(
            {l.value(0).toString(),
             l.value(1).toLongLong(),
             Records::readValue(l.value(2)),
             l.value(3).toString(),
             l.value(4).toLongLong(),
             l.value(5).toLongLong(),
             l.value(6).toLongLong(),
             l.value(7).isNull() ? std::nullopt : std::optional<qint64>(l.value(7).toLongLong()),
             l.value(9).toLongLong(),
             l.value(10).toLongLong(),
             l.value(8).toLongLong(),
             {},
             {}});
        Board &c = result.last();
        Records::readCounters(l, 11, c.pulses, c.onTime);
    });
    return ok ? std::optional(result) : std::nullopt;
}

std::optional<qint64> History::lastId()
{
    // MAX over an empty table still gives one row holding NULL, which toLongLong() reads as 0.
    // Only the absence of any row is treated as an error.
    auto q = m_base.request(QStringLiteral("SELECT MAX(id) FROM rapports"));
    if (!q)
        return std::nullopt;
    if (!q->next()) {
        m_base.setLastError(q->lastError());
        return std::nullopt;
    }
    return q->value(0).toLongLong();
}

Series History::bucketLayout(qint64 start, qint64 end, int points)
{
    Series s;
    // Bounded first, so that no width, cell or bucket below can overflow.
    s.start = qBound(instantMin, start, instantMax - 1);
    // Keeping end at least one past start makes the span, and so the width below, always positive.
    s.end = qBound(s.start + 1, end, instantMax);
    points = qBound(1, points, maxPoints);
    // The width is the span divided by points, rounded up, so there are never more than points
    // buckets. For a span of 3,600,000 ms and 60 points, (3,600,000 + 59) / 60 gives 60,000.
    s.width = qMax<qint64>(1, (s.end - s.start + points - 1) / points);
    // The loop keeps the last listed step that is no wider than a bucket. It stays 0 when none
    // fits, and readSeries then reads reports directly.
    for (const qint64 step : Summaries::step) {
        if (step <= s.width)
            s.step = step;
    }
    s.origin = s.start;
    if (s.step != 0) {
        // Buckets made of whole cells: they start on a cell's edge (at most
        // one cell before the period asked for) and span whole cells.
        s.origin = Summaries::cell(s.start, s.step);
        // Rounding up to a whole number of steps: with a step of 10 and a width of 25, (25 + 9) /
        // 10 * 10 gives 30.
        s.width = (s.width + s.step - 1) / s.step * s.step;
    }
    return s;
}

bool History::readSeries(const QString &login, Series &s)
{
    std::optional<QSqlQuery> q;
    // Without a step, each report falls into bucket (instant - origin) / width. Since origin
    // equals start here, the offset is never negative.
    if (s.step == 0) {
        q = m_base.request(
            u"SELECT (instant - ?) / ? AS seau, MIN(valdec), MAX(valdec), COUNT(*), " +
                Dialect::inputsOr(QStringLiteral("valdec"), QStringLiteral(", ")) +
                u" FROM rapports WHERE login = ? AND instant >= ? AND instant < ?"
                u" AND valdec IS NOT NULL GROUP BY seau ORDER BY seau",
            {s.origin, s.width, login, s.start, s.end});
    } else {
        // The cells cut by the period's start and end are read from the
        // reports, so that nothing outside the period counts.
        const qint64 firstWhole = s.origin == s.start ? s.start : s.origin + s.step;
        // headEnd is capped at end for a period shorter than one cell, and tailStart is never
        // before headEnd. With step 10, start 13 and end 47, the slices are: head [13, 20), whole
        // cells 20 and 30, tail [40, 47). With end 17, the head is [13, 17) and the cells and the
        // tail are empty.
        const qint64 headEnd = qMin(firstWhole, s.end);
        const qint64 tailStart = qMax(Summaries::cell(s.end, s.step), headEnd);
        const QString reports =
            QStringLiteral(" UNION ALL SELECT (instant - ?) / ?, valdec, valdec, 1, valdec"
                           " FROM rapports WHERE login = ? AND instant >= ? AND instant < ?"
                           " AND valdec IS NOT NULL");
        // The summary cells and two slices of raw reports share one column shape. Each report
        // counts once, its value standing as min, max and inputs, and the outer query groups them
        // all by bucket. The bound values follow the placeholders in order: six for the cells,
        // then five each for the head and the tail.
        q = m_base.request(
            u"SELECT seau, MIN(vmin), MAX(vmax), SUM(n), " +
                Dialect::inputsOr(QStringLiteral("entrees"), QStringLiteral(", ")) +
                u" FROM (SELECT (cellule - ?) / ? AS seau, vmin, vmax, rapports AS n,"
                u" allumees AS entrees FROM resumes"
                u" WHERE login = ? AND pas = ? AND cellule >= ? AND cellule < ?" +
                reports + reports + u") AS cellules GROUP BY seau ORDER BY seau",
            {s.origin, s.width, login, s.step, firstWhole, tailStart, s.origin, s.width, login,
             s.start, headEnd, s.origin, s.width, login, tailStart, s.end});
    }
    if (!q)
        return false;
    return m_base.rows(*q, [&s](const QSqlQuery &l) {
        // A bucket with no value yields no row, so times can skip buckets. Each time is its
        // bucket's start.
        s.times << s.origin + l.value(0).toLongLong() * s.width;
        s.min << l.value(1).toInt();
        s.max << l.value(2).toInt();
        s.reports += l.value(3).toLongLong();
        int inputsOn = 0;
        // The eight columns after the count are ORed into one value per bucket.
        for (int b = 0; b < 8; ++b)
            inputsOn |= l.value(4 + b).toInt();
        s.inputsOn << inputsOn;
    });
}

Series History::series(const QString &login, qint64 start, qint64 end, int points)
{
    Series s = bucketLayout(start, end, points);
    s.ok = readSeries(login, s);
    // Shares are read from reports only for raw buckets (no step) at least 60,000 ms wide, and
    // only when some bucket holds data. A stepped layout leaves parts empty here.
    if (s.ok && s.step == 0 && s.width >= 60000 && !s.times.isEmpty())
        s.ok = sharesFromReports(login, s);
    return s;
}

std::optional<QList<TimeShares::Interval>>
History::sharesFromSummaries(const QString &login, const Series &s, qint64 &reports)
{
    const qint64 firstWhole = s.origin == s.start ? s.start : s.origin + s.step;
    const qint64 headEnd = qMin(firstWhole, s.end);
    const qint64 tailStart = qMax(Summaries::cell(s.end, s.step), headEnd);
    QHash<qint64, std::array<qint64, 9>> buckets;
    reports = 0;
    // The cells cut by the period's ends, from the reports, each from the
    // report in force at its start.
    for (const auto &[from, a] : {std::pair{s.start, headEnd}, std::pair{tailStart, s.end}}) {
        if (from >= a)
            continue;
        // Each edge slice gets its own TimeShares bounded to that slice, with buckets on the same
        // origin and width as the series.
        TimeShares edge(from, a, s.origin, s.width);
        const auto before = latest(login, instantMin, from, 1);
        if (!before)
            return std::nullopt;
        for (const ReceivedReport &r : *before)
            edge.add(r.instant, r.valdec, r.period);
        if (!forEachReport(login, from, a, [&edge, &reports](const ReceivedReport &r) {
                edge.add(r.instant, r.valdec, r.period);
                // Only reports with a value are counted, as the summaries' rapports column is
                // filled from reports WHERE valdec IS NOT NULL.
                reports += r.valdec.has_value();
            }))
            return std::nullopt;
        edge.finish();
        for (const TimeShares::Duration &d : edge.durations()) {
            // The durations of both edges are summed into the bucket keyed by their start. The
            // same hash then goes to ShareSummaries::read, with the whole cells' range.
            std::array<qint64, 9> &sum = buckets[d.start];
            for (int b = 0; b < 9; ++b)
                sum[b] += d.ms[b];
        }
    }
    if (QSqlError e; !ShareSummaries::read(m_base.connection(), login, s.step, firstWhole,
                                           tailStart, s.origin, s.width, buckets, e)) {
        m_base.setLastError(e);
        return std::nullopt;
    }
    auto q = m_base.request(QStringLiteral("SELECT SUM(rapports) FROM resumes WHERE login = ?"
                                           " AND pas = ? AND cellule >= ? AND cellule < ?"),
                            {login, s.step, firstWhole, tailStart});
    if (!q)
        return std::nullopt;
    if (!q->next()) {
        m_base.setLastError(q->lastError());
        return std::nullopt;
    }
    // A SUM over no cells is NULL and reads as 0, so the edge count stands alone.
    reports += q->value(0).toLongLong();
    QList<qint64> starts = buckets.keys();
    // Hash order is arbitrary, so the bucket starts are sorted to give the intervals in time
    // order.
    std::sort(starts.begin(), starts.end());
    QList<TimeShares::Interval> result;
    for (const qint64 start : std::as_const(starts)) {
        const std::array<qint64, 9> &d = buckets[start];
        // The ninth slot is the divisor of the eight shares, and a bucket with zero or less there
        // is left out rather than divided. For example, 1,800,000 ms on over 3,600,000 gives 0.5.
        if (d[8] <= 0)
            continue;
        TimeShares::Interval i;
        i.start = start;
        for (int b = 0; b < 8; ++b)
            i.parts[b] = static_cast<double>(d[b]) / static_cast<double>(d[8]);
        result << i;
    }
    return result;
}

bool History::sharesFromReports(const QString &login, Series &s)
{
    TimeShares parts(s.start, s.end, s.origin, s.width);
    // The report in force at the start counts from there.
    const auto before = latest(login, instantMin, s.start, 1);
    if (!before)
        return false;
    for (const ReceivedReport &r : *before)
        parts.add(r.instant, r.valdec, r.period);
    if (!forEachReport(login, s.start, s.end, [&parts](const ReceivedReport &r) {
            parts.add(r.instant, r.valdec, r.period);
        }))
        return false;
    parts.finish();
    // Intervals are keyed by start so that each time of the series finds its own. A time with no
    // interval gets value()'s default array of zeros, which keeps parts index for index with
    // times.
    QHash<qint64, std::array<double, 8>> byInterval;
    for (const TimeShares::Interval &i : parts.intervals())
        byInterval.insert(i.start, i.parts);
    s.parts.reserve(s.times.size());
    for (const qint64 t : std::as_const(s.times))
        s.parts.append(byInterval.value(t));
    return true;
}

std::optional<QList<ReceivedReport>> History::latest(const QString &login, qint64 start, qint64 end,
                                                     int n)
{
    auto q = m_base.request(u"SELECT " + Records::ReportColumns +
                                u" FROM rapports WHERE login = ? AND instant >= ? AND instant < ?"
                                u" ORDER BY instant DESC, id DESC LIMIT ?",
                            {login, start, end, qBound(1, n, 1000)});
    if (!q)
        return std::nullopt;
    QList<ReceivedReport> result;
    if (!m_base.rows(*q, [&](const QSqlQuery &l) { result << Records::report(l); }))
        return std::nullopt;
    return result;
}

bool History::forEachReport(const QString &login, qint64 start, qint64 end,
                            const std::function<void(const ReceivedReport &)> &each)
{
    auto q = m_base.request(u"SELECT " + Records::ReportColumns +
                                u" FROM rapports WHERE login = ? AND instant >= ? AND instant < ?"
                                u" ORDER BY instant, id",
                            {login, start, end});
    // Each row is handed to the callback as it is read, so no list is built here.
    return q && m_base.rows(*q, [&](const QSqlQuery &l) { each(Records::report(l)); });
}

std::optional<QList<ReceivedReport>> History::readOn(const QString &login, qint64 end,
                                                     Cursor &cursor, int n)
{
    auto q =
        m_base.request(u"SELECT " + Records::ReportColumns + u", id, " + Records::CounterColumns +
                           u" FROM rapports WHERE login = ? AND instant >= ?"
                           u" AND instant < ? AND (instant > ? OR id > ?)"
                           u" ORDER BY instant, id LIMIT ?",
                       {login, cursor.instant, end, cursor.instant, cursor.id, n});
    if (!q)
        return std::nullopt;
    QList<ReceivedReport> result;
    result.reserve(n);
    const bool ok = m_base.rows(*q, [&](const QSqlQuery &l) {
        result << Records::report(l);
        Records::readCounters(l, 11, result.last().pulses, result.last().onTime);
        // The cursor moves to the last row read, so the next call starts right after it. On an
        // empty result it stays where it was.
        cursor.instant = result.last().instant;
        cursor.id = l.value(10).toLongLong();
    });
    return ok ? std::optional(result) : std::nullopt;
}

std::optional<CounterIncreases> History::increases(const QString &login,
                                                   CounterIncreases computation)
{
    // With no buckets nothing is read, and the computation comes back as given.
    if (computation.starts().isEmpty())
        return computation;
    // Whole buckets: from the start of the first one. Counts are compared
    // in the order the reports arrived, the order they were made in: a
    // report dated earlier than one before it (a clock gone back, a change
    // report dated at its debounce's start) carries the higher count. The
    // last report with counts dated before it gives the counts the first
    // bucket grows from; looked
    // for over a few weeks at most, so that a board without counters is
    // not read back to its first report.
    const qint64 from = computation.starts().constFirst();
    const qint64 end = computation.end();
    // 35 × 86,400 × 1,000 gives 3,024,000,000 ms, that is 35 days.
    constexpr qint64 lookBack = 35LL * 86400 * 1000;
    const QString columns = u"SELECT instant, " + Records::CounterColumns;
    const QList<std::pair<QString, QVariantList>> reads{
        {columns + u" FROM rapports WHERE login = ? AND instant < ? AND instant >= ? AND (" +
             QString(Records::CounterColumns).replace(u',', QStringLiteral(" IS NOT NULL OR")) +
             u" IS NOT NULL) ORDER BY recu DESC, id DESC LIMIT 1",
         {login, from, from - lookBack}},
        {columns + u" FROM rapports WHERE login = ? AND instant >= ? AND instant < ?"
                   u" ORDER BY recu, id",
         {login, from, end}}};
    for (const auto &[sql, values] : reads) {
        auto q = m_base.request(sql, values);
        CounterIncreases::Counts pulses, onTime;
        if (!q || !m_base.rows(*q, [&](const QSqlQuery &l) {
                Records::readCounters(l, 1, pulses, onTime);
                computation.add(l.value(0).toLongLong(), pulses, onTime);
            }))
            return std::nullopt;
    }
    return computation;
}

std::optional<QList<Change>> History::events(const QString &login, qint64 start, qint64 end, int n)
{
    // A change is a report whose value differs from the one before it in
    // time, periodic or not (as the timeline draws it, and as the server's
    // events saw it when reports came in order), and every change report
    // (it may stand for a pulse that came back to its value). The period is
    // read from the report before it, for its first report's value before.
    auto q = m_base.request(
        u"SELECT " + Records::ReportColumns + u", avant FROM (SELECT " + Records::ReportColumns +
            u", id, LAG(valdec) OVER (ORDER BY instant, id) AS avant,"
            u" ROW_NUMBER() OVER (ORDER BY instant, id) AS rang FROM rapports"
            u" WHERE login = ? AND instant >= COALESCE((SELECT MAX(instant) FROM rapports"
            u" WHERE login = ? AND instant < ?), ?) AND instant < ?) AS t"
            u" WHERE instant >= ? AND (changement IS NOT NULL OR (rang > 1"
            u" AND COALESCE(avant, -1) <> COALESCE(valdec, -1)))"
            u" ORDER BY instant DESC, id DESC LIMIT ?",
        {login, login, start, start, end, start, qBound(1, n, 1000)});
    if (!q)
        return std::nullopt;
    QList<Change> result;
    const bool ok = m_base.rows(*q, [&](const QSqlQuery &l) {
        // Column 10 is the value before, read like a report's value.
        result.append({Records::report(l), Records::readValue(l.value(10))});
    });
    return ok ? std::optional(result) : std::nullopt;
}

std::optional<bool> History::hasChangeReports(const QString &login, qint64 start, qint64 end)
{
    auto q = m_base.request(QStringLiteral("SELECT 1 FROM rapports WHERE login = ?"
                                           " AND changement IS NOT NULL AND instant >= ?"
                                           " AND instant < ? LIMIT 1"),
                            {login, start, end});
    if (!q)
        return std::nullopt;
    // LIMIT 1 with next() answers whether any row exists without counting them.
    return q->next();
}

std::optional<QList<QPair<ServerEvent, QList<Notification>>>> History::journal(const LogFilter &f)
{
    // Conditions and their values are appended in the same order so that the placeholders line up.
    // The default before, the largest qint64, takes the newest events.
    QString where = QStringLiteral(" WHERE e.id < ?");
    QVariantList values{f.before};
    if (!f.login.isEmpty()) {
        where += QStringLiteral(" AND e.login = ?");
        values << f.login;
    }
    if (!f.kind.isEmpty()) {
        where += QStringLiteral(" AND e.genre = ?");
        values << f.kind;
    }
    // Only the events told to someone, or those with a notification in
    // that state: read through the notifications, newest first.
    if (f.notifiedOnly || !f.state.isEmpty()) {
        where += QStringLiteral(" AND EXISTS (SELECT 1 FROM notifications n WHERE"
                                " n.evenement = e.id") +
                 (f.state.isEmpty() ? QString() : QStringLiteral(" AND n.etat = ?")) + u')';
        if (!f.state.isEmpty())
            values << f.state;
    }
    // The limit is the last placeholder, held between 1 and 1000.
    values << qBound(1, f.n, 1000);
    // Whether the event's time is a change report's own, to the ms, or a
    // periodic report's DATE (whole seconds).
    static const QString columns =
        u"e." + Records::EventColumns.split(QStringLiteral(", ")).join(QStringLiteral(", e."));
    auto q = m_base.request(u"SELECT " + columns +
                                u", EXISTS (SELECT 1 FROM rapports r WHERE r.login = e.login"
                                u" AND r.instant = e.instant AND r.changement IS NOT NULL)"
                                u" FROM evenements e" +
                                where + u" ORDER BY e.id DESC LIMIT ?",
                            values);
    if (!q)
        return std::nullopt;
    QList<QPair<ServerEvent, QList<Notification>>> result;
    if (!m_base.rows(*q, [&](const QSqlQuery &l) {
            ServerEvent e = Records::event(l);
            e.exact = l.value(10).toBool();
            result.append({e, {}});
        }))
        return std::nullopt;
    // The finished query is dropped before the notifications are read from the same base.
    q.reset();
    // An empty page has no oldest event to bound the scan, so notifications are read only when
    // events were found.
    if (!result.isEmpty() && !attachNotifications(result))
        return std::nullopt;
    return result;
}

bool History::attachNotifications(QList<QPair<ServerEvent, QList<Notification>>> &journal)
{
    // rank maps each listed event id to its position, so that a notification finds its event's
    // list by hash lookup.
    QHash<qint64, qsizetype> rank;
    for (qsizetype i = 0; i < journal.size(); ++i)
        rank.insert(journal[i].first.id, i);
    // Notifications are made with their event, after it: the newest ones
    // are those of the newest events. Read back by their key, a batch at a
    // time (however many rules an event has), until one of an older event
    // than the list's.
    const qint64 first = journal.last().first.id;
    constexpr int batch = 500;
    // The key starts above any id and moves down to each notification read, so every batch
    // continues below the one before.
    qint64 before = std::numeric_limits<qint64>::max();
    for (bool readOn = true; readOn;) {
        auto q = m_base.request(u"SELECT " + Records::NotificationColumns +
                                    u" FROM notifications WHERE id < ? ORDER BY id DESC LIMIT ?",
                                {before, batch});
        if (!q)
            return false;
        int fetched = 0;
        while (readOn && q->next()) {
            ++fetched;
            const Notification notification = Records::notification(*q);
            before = notification.id;
            // The scan stops at the first notification of an event older than the oldest listed.
            // Notifications of events the filter left out are passed over. Prepending while
            // reading newest first leaves each list oldest first.
            if (notification.event < first)
                readOn = false;
            else if (const auto it = rank.constFind(notification.event); it != rank.cend())
                journal[*it].second.prepend(notification);
        }
        // A batch shorter than requested means there are no older rows.
        if (fetched < batch)
            readOn = false;
    }
    return true;
}

std::optional<QList<Notification>> History::deadLetters(int n)
{
    // n is held between 1 and 500. Rows in state 'morte' come newest end time first, and a tie
    // goes to the higher id.
    auto q = m_base.request(u"SELECT " + Records::NotificationColumns +
                                u" FROM notifications WHERE etat = 'morte'"
                                u" ORDER BY fin DESC, id DESC LIMIT ?",
                            {qBound(1, n, 500)});
    if (!q)
        return std::nullopt;
    QList<Notification> result;
    if (!m_base.rows(*q, [&](const QSqlQuery &l) { result << Records::notification(l); }))
        return std::nullopt;
    return result;
}
