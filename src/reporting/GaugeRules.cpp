/*
 * Keeps progress within [min, max] and reports whether a change alters what the bar shows, so the
 * widget redraws only when needed.
 */
#include "GaugeRules.h"

#include <common/Error.h>

#include <algorithm>

bool GaugeRules::setProgress(qint32 v)
{
    const qint32 clamped = std::clamp(v, m_min, m_max);
    if (clamped == m_progress)
        return false;
    const int before = percent();
    m_progress = clamped;
    // Compares truncated percentages. Example: with max 1000, moving progress from 0 to 5 stays at
    // 0% and returns false.
    return percent() != before;
}

bool GaugeRules::setMaxValue(qint32 v)
{
    if (v == m_max)
        return false;
    if (v < m_min)
        throw Error(QStringLiteral("Valeur de propriété incorrecte"));
    m_max = v;
    m_progress = std::min(m_progress, m_max);
    return true;
}

int GaugeRules::percent() const
{
    // Computed in 64 bits, so max minus min cannot overflow at the qint32 extremes.
    const qint64 range = qint64{m_max} - m_min;
    if (range == 0)
        return 0;
    return static_cast<int>(qint64{100} * (qint64{m_progress} - m_min) / range);
}

int GaugeRules::bandWidth(int interiorWidth) const
{
    return static_cast<int>(qint64{interiorWidth} * percent() / 100);
}
