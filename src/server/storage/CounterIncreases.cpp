#include <server/storage/CounterIncreases.h>

#include <QDateTime>

namespace {

qint64 next(qint64 start, CounterIncreases::Granularity step)
{
    if (step == CounterIncreases::Granularity::Hour)
        return start + 3600 * 1000;
    const QDate day = QDateTime::fromMSecsSinceEpoch(start).date();
    const QDate after =
        step == CounterIncreases::Granularity::Day ? day.addDays(1) : day.addMonths(1);
    return QDateTime(after, QTime(0, 0)).toMSecsSinceEpoch();
}

} // namespace

qint64 CounterIncreases::bucketStart(qint64 instant, Granularity step)
{
    const QDateTime local = QDateTime::fromMSecsSinceEpoch(instant);
    if (step == Granularity::Hour) {
        // The hour of the wall clock, whatever the zone's offset (some are
        // half or quarter hours off UTC).
        const qint64 shifted = instant + local.offsetFromUtc() * 1000LL;
        constexpr qint64 hour = 3600 * 1000;
        return instant - ((shifted % hour) + hour) % hour;
    }
    QDate day = local.date();
    if (step == Granularity::Month)
        day.setDate(day.year(), day.month(), 1);
    // A midnight the clock skipped (a zone that changes at 00:00) is read
    // as the hour after it, still within that day.
    return QDateTime(day, QTime(0, 0)).toMSecsSinceEpoch();
}

std::optional<CounterIncreases> CounterIncreases::split(qint64 start, qint64 end, Granularity step)
{
    CounterIncreases c;
    c.m_end = end;
    for (qint64 t = bucketStart(start, step); t < end; t = next(t, step)) {
        if (c.m_starts.size() >= MaxBuckets)
            return std::nullopt;
        c.m_starts << t;
    }
    c.m_increases.resize(c.m_starts.size(), {});
    return c;
}

void CounterIncreases::add(qint64 instant, const Counts &pulses, const Counts &onTime)
{
    // Each report's increase goes to the bucket of its own date, whatever
    // the order of the dates: a sender's clock gone back, or the hour the
    // autumn change repeats, dates later counts earlier.
    const auto after = std::upper_bound(m_starts.cbegin(), m_starts.cend(), instant);
    const bool inside = after != m_starts.cbegin() && instant < m_end;
    const qsizetype bucket = inside ? (after - m_starts.cbegin()) - 1 : 0;
    for (int k = 0; k < count; ++k) {
        const std::optional<qint64> &v = k < 8 ? pulses[k] : onTime[k - 8];
        // A report without this counter leaves it as it was.
        if (!v)
            continue;
        m_present[k] = true;
        if (inside && m_lastCounts[k])
            m_increases[bucket][k] += *v >= *m_lastCounts[k] ? *v - *m_lastCounts[k] : *v;
        m_lastCounts[k] = v;
    }
}
