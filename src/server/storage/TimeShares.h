#pragma once

#include <QList>
#include <QtGlobal>

#include <array>
#include <optional>
#include <vector>

// The share of the time each input was ON in each interval of a period,
// from a board's reports given oldest first, one at a time: its memory is
// the intervals' alone, however many reports the period holds.
//
// A report stands from its instant until the next report, its UPDATE
// period at most (a second at least): a change report thus counts for the
// time until the next change or the next periodic report, and a periodic
// one for the time it stood for, while a board that fell silent counts for
// nothing. A share is of the time covered by reports in the interval, so an
// interval with a gap is not shaded as if the gap were OFF. Only time within
// [debut, fin) counts; a report from before debut counts from debut.
class TimeShares final
{
public:
    // Intervals of largeur ms from origine (at most debut) to fin; at most
    // MaxIntervals of them, else valid() is false and nothing counts.
    TimeShares(qint64 start, qint64 end, qint64 origin, qint64 width);

    static constexpr qint64 MaxIntervals = 4096;
    // However long its UPDATE, a report stands a week at most: a board
    // that claims a period of years covers no more, and the summaries kept
    // as reports arrive stay a few cells per report.
    static constexpr qint64 MaxHoldTime = 7LL * 86400 * 1000;
    // How long a report of that UPDATE (s) stands at most, in ms.
    static qint64 holdTime(qint64 period)
    {
        return qBound<qint64>(1, period, MaxHoldTime / 1000) * 1000;
    }

    bool valid() const { return !m_durations.empty(); }

    // The next report: its instant in ms, its value (none: the board had
    // no value yet, which covers no time) and its UPDATE in seconds.
    void add(qint64 instant, std::optional<int> valdec, qint64 period);
    // The last report given stands until fin (its period at most).
    void finish();

    struct Interval
    {
        qint64 start = 0;
        std::array<double, 8> parts{}; // D0 first, 0 to 1
    };
    // The intervals with some time covered, in order.
    QList<Interval> intervals() const;

    // The same in ms: per input the time ON, then the time covered, to be
    // added to other pieces of the same intervals.
    struct Duration
    {
        qint64 start = 0;
        std::array<qint64, 9> ms{};
    };
    QList<Duration> durations() const;

private:
    struct Report
    {
        qint64 instant;
        std::optional<int> valdec;
        qint64 period;
    };
    void holdUntil(qint64 next);

    qint64 m_start, m_end, m_origin, m_width;
    // Per interval: the ms each input was ON, then the ms covered.
    std::vector<std::array<qint64, 9>> m_durations;
    std::optional<Report> m_previous;
};
