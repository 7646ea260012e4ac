#pragma once

#include <reporting/GaugeRules.h>

#include <QWidget>

// The progress bar that holds the send schedule's count and period: a
// single-line border, the inside silver, a grey band from the left as wide as
// the whole percentage. It is drawn again only when that percentage changes.
class Gauge final : public QWidget
{
public:
    explicit Gauge(QWidget *parent = nullptr);

    qint32 Progress() const { return m_regles.progress(); }
    qint32 MaxValue() const { return m_regles.maxValue(); }
    qint32 MinValue() const { return m_regles.minValue(); }
    int PercentDone() const { return m_regles.percent(); }

    void setProgress(qint32 valeur);
    void setMaxValue(qint32 valeur);

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    GaugeRules m_regles;
};
