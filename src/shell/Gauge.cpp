/*
 * Keeps the gauge's count within 0..maximum and draws it. setValue repaints only when the
 * truncated percentage moves, setMaximum always repaints, and paintEvent works out the band from
 * percent() each time.
 */
#include "Gauge.h"

#include <QPainter>

#include <algorithm>

namespace {
const QColor Silver(192, 192, 192);
const QColor Grey(128, 128, 128);
} // namespace

Gauge::Gauge(QWidget *parent)
    : QWidget(parent)
{
    // paintEvent fills every pixel, so Qt need not clear the background first.
    setAttribute(Qt::WA_OpaquePaintEvent);
}

int Gauge::percentOf(qint32 value, qint32 maximum)
{
    if (maximum <= 0)
        return 0;
    // The 64-bit product cannot overflow: value 30,000,000 gives 3,000,000,000, past qint32. 37 of
    // 60 gives 3700 / 60 = 61.
    return static_cast<int>(qint64{100} * value / maximum);
}

int Gauge::bandWidth(int interiorWidth, int percent)
{
    return static_cast<int>(qint64{interiorWidth} * percent / 100);
}

void Gauge::setValue(qint32 value)
{
    // A negative maximum is raised to 0, so clamp's upper bound is never below its lower one.
    const qint32 bounded = std::clamp(value, 0, std::max(m_maximum, 0));
    if (bounded == m_value)
        return;
    const int before = percent();
    m_value = bounded;
    if (percent() != before)
        update();
}

void Gauge::setMaximum(qint32 maximum)
{
    if (maximum == m_maximum)
        return;
    m_maximum = maximum;
    m_value = std::clamp(m_value, 0, std::max(m_maximum, 0));
    update();
}

void Gauge::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    const QRect frame = rect();
    p.setPen(Qt::black);
    p.drawRect(frame.adjusted(0, 0, -1, -1));
    const QRect interior = frame.adjusted(1, 1, -1, -1);
    p.fillRect(interior, Silver);
    const int band = bandWidth(interior.width(), percent());
    if (band > 0)
        p.fillRect(QRect(interior.topLeft(), QSize(band, interior.height())), Grey);
}
