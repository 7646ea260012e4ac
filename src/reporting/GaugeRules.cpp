#include "GaugeRules.h"

#include <common/Erreur.h>

#include <algorithm>

bool GaugeRules::setProgress(qint32 v)
{
    const qint32 borne = std::clamp(v, m_min, m_max);
    if (borne == m_progress)
        return false;
    const int avant = percent();
    m_progress = borne;
    return percent() != avant;
}

bool GaugeRules::setMaxValue(qint32 v)
{
    if (v == m_max)
        return false;
    if (v < m_min)
        throw Erreur(QStringLiteral("Valeur de propriété incorrecte"));
    m_max = v;
    m_progress = std::min(m_progress, m_max);
    return true;
}

int GaugeRules::percent() const
{
    const qint64 etendue = qint64{m_max} - m_min;
    if (etendue == 0)
        return 0;
    return static_cast<int>(qint64{100} * (qint64{m_progress} - m_min) / etendue);
}

int GaugeRules::bandWidth(int interiorWidth) const
{
    return static_cast<int>(qint64{interiorWidth} * percent() / 100);
}
