/*
 * Turns a stream of byte readings into change reports: reading() debounces each new byte against
 * the stable one, counts the change into m_pending, then releases a report only when fewer than
 * m_maxPerSecond went out in the trailing second. flush() hands over what the cap held back.
 */
#include "ChangeDetector.h"

#include <algorithm>
#include <limits>

void ChangeDetector::configure(qint32 debounceMs, qint32 maxPerSecond)
{
    m_debounce = std::max(0, debounceMs);
    m_maxPerSecond = std::max(1, maxPerSecond);
}

void ChangeDetector::reset()
{
    m_stable.reset();
    m_candidate.reset();
}

std::optional<ChangeDetector::ReportRequest> ChangeDetector::flush()
{
    if (m_pending == 0)
        return std::nullopt;
    const ReportRequest r{m_pendingValue, m_pending, m_pendingInstant};
    m_pending = 0;
    return r;
}

std::optional<ChangeDetector::ReportRequest> ChangeDetector::reading(quint8 value, qint64 ms)
{
    if (!m_stable) {
        m_stable = value;
    } else if (value == *m_stable) {
        m_candidate.reset();
    } else {
        if (m_candidate != value) {
            m_candidate = value;
            m_since = ms;
        }
        // Example with a 20 ms debounce: 5 at 0, 6 at 10, 6 at 30 makes 6 stable at 30, with
        // instant 10. With no debounce the change counts on the reading where it appears.
        if (ms - m_since >= m_debounce) {
            m_stable = value;
            m_candidate.reset();
            ++m_seen;
            // Saturated rather than wrapped: a count never turns negative.
            if (m_pending < std::numeric_limits<qint32>::max())
                ++m_pending;
            m_pendingValue = value;
            m_pendingInstant = m_since;
        }
    }

    if (m_pending == 0)
        return std::nullopt;
    while (!m_sendings.empty() && ms - m_sendings.front() >= 1000)
        m_sendings.pop_front();
    if (std::ssize(m_sendings) >= m_maxPerSecond)
        return std::nullopt;
    m_sendings.push_back(ms);
    const ReportRequest r{m_pendingValue, m_pending, m_pendingInstant};
    m_pending = 0;
    return r;
}
