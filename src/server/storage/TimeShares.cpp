/*
 * Accumulates, per interval, the ms covered and the ms each input was ON as reports are fed oldest
 * first. add() closes the previous report's span at the new instant, finish() closes the last one
 * at the period's end, and intervals() or durations() read the sums.
 */
#include <server/storage/TimeShares.h>

#include <algorithm>

TimeShares::TimeShares(qint64 start, qint64 end, qint64 origin, qint64 width)
    : m_start(start)
    , m_end(end)
    , m_origin(origin)
    , m_width(width)
{
    // Bad arguments, or more than MaxIntervals intervals, leave m_durations empty. For example,
    // origin 0, end 10,000 and width 3,000 give 3 + 1 = 4 intervals.
    if (width < 1 || origin > start || start >= end)
        return;
    // In two steps, so that a period of years in ms cannot overflow.
    const qint64 n = (end - origin) / width + ((end - origin) % width ? 1 : 0);
    if (n <= MaxIntervals)
        m_durations.resize(static_cast<size_t>(n));
}

void TimeShares::add(qint64 instant, std::optional<int> valdec, qint64 period)
{
    holdUntil(instant);
    m_previous = Report{instant, valdec, period};
}

void TimeShares::finish()
{
    holdUntil(m_end);
    m_previous.reset();
}

void TimeShares::holdUntil(qint64 next)
{
    if (!valid() || !m_previous || !m_previous->valdec)
        return;
    const Report &r = *m_previous;
    if (r.instant >= m_end)
        return;
    // UPDATE may be as large as 2^53 - 1 s, which would overflow in ms:
    // a week at most.
    const qint64 holdTime = TimeShares::holdTime(r.period);
    qint64 start = std::max(r.instant, m_start);
    const qint64 end = std::min({next, r.instant + holdTime, m_end});
    // Indices stay in range, because start is at least m_start, which is at least m_origin, and
    // end is at most m_end. With width 3,000, [2,500, 4,000) gives 500 ms to interval 0 and 1,000
    // to interval 1.
    while (start < end) {
        const qint64 i = (start - m_origin) / m_width;
        const qint64 boundary = std::min(end, m_origin + (i + 1) * m_width);
        std::array<qint64, 9> &d = m_durations[static_cast<size_t>(i)];
        d[8] += boundary - start;
        for (int b = 0; b < 8; ++b) {
            if ((*r.valdec >> b) & 1)
                d[b] += boundary - start;
        }
        start = boundary;
    }
}

QList<TimeShares::Interval> TimeShares::intervals() const
{
    QList<Interval> result;
    for (size_t i = 0; i < m_durations.size(); ++i) {
        const std::array<qint64, 9> &d = m_durations[i];
        // Leaving out intervals with no covered time also keeps the division from being by zero.
        if (d[8] == 0)
            continue;
        Interval interval;
        interval.start = m_origin + static_cast<qint64>(i) * m_width;
        for (int b = 0; b < 8; ++b)
            interval.parts[b] = static_cast<double>(d[b]) / static_cast<double>(d[8]);
        result.append(interval);
    }
    return result;
}

QList<TimeShares::Duration> TimeShares::durations() const
{
    QList<Duration> result;
    for (size_t i = 0; i < m_durations.size(); ++i) {
        if (m_durations[i][8] != 0)
            result.append({m_origin + static_cast<qint64>(i) * m_width, m_durations[i]});
    }
    return result;
}
