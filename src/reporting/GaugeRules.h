#pragma once

#include <QtGlobal>

// The progress bar's model: it holds the send schedule's count (Progress) and
// period (MaxValue), and tells its widget when a redraw is worth doing.
class GaugeRules final
{
public:
    qint32 minValue() const { return m_min; }
    qint32 maxValue() const { return m_max; }
    qint32 progress() const { return m_progress; }

    // Brings v into [min, max]. Returns true when the whole percentage shown
    // changed, i.e. when the bar must be drawn again.
    bool setProgress(qint32 v);

    // Returns true when the maximum changed (the bar is then drawn again).
    // A maximum below the minimum is refused with Error.
    bool setMaxValue(qint32 v);

    // 100 * (progress - min) / (max - min), truncated; 0 for an empty range.
    int percent() const;

    // Width in pixels of the filled band inside an interior of the given width.
    int bandWidth(int interiorWidth) const;

private:
    qint32 m_min = 0;
    qint32 m_max = 100;
    qint32 m_progress = 0;
};
