#pragma once

#include <QtGlobal>

#include <deque>
#include <optional>

// Finds the changes in the bytes the board reads, for the change reports.
//
// A byte that differs from the last one counted is a change once it has been
// read unchanged for the debounce time (from the reading where it first
// appeared, which gives the change's instant); a byte that does not hold that
// long is not a change, and with no debounce every reading that differs is
// one. Every change is counted. At most maxPerSecond reports leave in any
// second: the changes beyond are merged into the next report, which carries
// their number and the byte and instant of the last of them. Everything runs
// on the readings themselves: no timer, and the time is given in
// milliseconds of a steady clock.
class ChangeDetector final
{
public:
    struct ReportRequest
    {
        quint8 value = 0;   // the byte after the (last) change
        qint32 changes = 0; // how many changes it stands for
        qint64 instant = 0; // when the (last) change began, steady ms
    };

    void configure(qint32 debounceMs, qint32 maxPerSecond);

    // One reading; a report when one is due. The first reading after a
    // start or a reset is where changes are counted from.
    std::optional<ReportRequest> reading(quint8 value, qint64 ms);
    // The board stopped being read: the next reading starts afresh. Changes
    // counted and not yet reported still go out.
    void reset();
    // The program stops: the changes counted and held back by the cap, as
    // one last report, whatever the cap says.
    std::optional<ReportRequest> flush();

    // Every change counted since the detector was made.
    qint64 changesSeen() const { return m_seen; }
    // Changes counted and waiting for the next report.
    qint32 pending() const { return m_pending; }

private:
    qint32 m_debounce = 0;
    qint32 m_maxPerSecond = 10;
    std::optional<quint8> m_stable;
    std::optional<quint8> m_candidate;
    qint64 m_since = 0;
    qint32 m_pending = 0;
    quint8 m_pendingValue = 0;
    qint64 m_pendingInstant = 0;
    qint64 m_seen = 0;
    // When the reports of the last second left, oldest first.
    std::deque<qint64> m_sendings;
};
