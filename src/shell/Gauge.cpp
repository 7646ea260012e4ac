#include "Gauge.h"

#include <QPainter>

namespace {
const QColor kArgent(192, 192, 192);
const QColor kGris(128, 128, 128);
} // namespace

Gauge::Gauge(QWidget *parent)
    : QWidget(parent)
{
    setAttribute(Qt::WA_OpaquePaintEvent);
}

void Gauge::setProgress(qint32 valeur)
{
    if (m_regles.setProgress(valeur))
        update();
}

void Gauge::setMaxValue(qint32 valeur)
{
    if (m_regles.setMaxValue(valeur))
        update();
}

void Gauge::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    const QRect cadre = rect();
    p.setPen(Qt::black);
    p.drawRect(cadre.adjusted(0, 0, -1, -1));
    const QRect interieur = cadre.adjusted(1, 1, -1, -1);
    p.fillRect(interieur, kArgent);
    const int bande = m_regles.bandWidth(interieur.width());
    if (bande > 0)
        p.fillRect(QRect(interieur.topLeft(), QSize(bande, interieur.height())), kGris);
}
