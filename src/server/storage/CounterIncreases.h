#pragma once

#include <QList>
#include <array>
#include <optional>

// How much each counter of a board grew in each hour, day or month of a
// period, from its reports in the order they arrived (the order their
// counts were made in, which their dates need not follow), each increase
// in the bucket of its report's date. A count lower than the one
// before is a meter replaced or set by hand: the increase counts from the
// new value, as Prometheus' increase() does. Hours, days and months are
// those of the receiver's time zone, as the page shows them.
class CounterIncreases final
{
public:
    enum class Granularity
    {
        Hour,
        Day,
        Month
    };
    using Counts = std::array<std::optional<qint64>, 8>;
    // The counters in one array: IMPULSIONS_D0..D7 then MARCHE_D0..D7.
    static constexpr int count = 16;

    // A period of more buckets than that is refused (hours over years).
    static constexpr int MaxBuckets = 10000;

    // The period [debut, fin) cut into buckets; nullopt when more than
    // MaxBuckets.
    static std::optional<CounterIncreases> split(qint64 start, qint64 end, Granularity step);
    // The start of the bucket that holds an instant.
    static qint64 bucketStart(qint64 instant, Granularity step);

    // A report's counts, in the order the reports arrived; those dated
    // before the period only give the counts its first bucket grows from.
    void add(qint64 instant, const Counts &pulses, const Counts &onTime);

    const QList<qint64> &starts() const { return m_starts; }
    qint64 end() const { return m_end; }
    // Per bucket, the increase of each counter.
    const QList<std::array<qint64, count>> &increases() const { return m_increases; }
    // Which counters the reports held at all.
    const std::array<bool, count> &present() const { return m_present; }

private:
    QList<qint64> m_starts;
    QList<std::array<qint64, count>> m_increases;
    std::array<std::optional<qint64>, count> m_lastCounts;
    std::array<bool, count> m_present{};
    qint64 m_end = 0;
};
