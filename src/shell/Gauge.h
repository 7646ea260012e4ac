#pragma once

#include <QWidget>

// The progress bar that shows the send schedule's count towards the period:
// a single-line border, the inside silver, a grey band from the left as wide
// as the whole percentage. It is drawn again only when that percentage or
// the maximum changes, which above 100 ticks is not at every tick.
class Gauge final : public QWidget
{
    Q_OBJECT

public:
    explicit Gauge(QWidget *parent = nullptr);

    qint32 value() const { return m_value; }
    qint32 maximum() const { return m_maximum; }
    int percent() const { return percentOf(m_value, m_maximum); }

    // The count, brought into 0..maximum().
    void setValue(qint32 value);
    // A lower maximum brings the count down with it.
    void setMaximum(qint32 maximum);

    // 100 * value / maximum, truncated; 0 for an empty range.
    static int percentOf(qint32 value, qint32 maximum);
    // Width in pixels of the band inside an interior of the given width.
    static int bandWidth(int interiorWidth, int percent);

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    qint32 m_value = 0;
    qint32 m_maximum = 100;
};
