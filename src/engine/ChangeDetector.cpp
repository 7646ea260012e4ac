#include "ChangeDetector.h"

#include <algorithm>
#include <limits>

void ChangeDetector::configurer(qint32 antirebondMs, qint32 maxParSeconde)
{
    m_antirebond = std::max(0, antirebondMs);
    m_maxParSeconde = std::max(1, maxParSeconde);
}

void ChangeDetector::reinitialiser()
{
    m_stable.reset();
    m_candidat.reset();
}

std::optional<ChangeDetector::Rapport> ChangeDetector::vider()
{
    if (m_enAttente == 0)
        return std::nullopt;
    const Rapport r{m_valeurAttente, m_enAttente, m_instantAttente};
    m_enAttente = 0;
    return r;
}

std::optional<ChangeDetector::Rapport> ChangeDetector::lecture(quint8 valeur, qint64 ms)
{
    if (!m_stable) {
        m_stable = valeur;
    } else if (valeur == *m_stable) {
        m_candidat.reset();
    } else {
        if (m_candidat != valeur) {
            m_candidat = valeur;
            m_depuis = ms;
        }
        if (ms - m_depuis >= m_antirebond) {
            m_stable = valeur;
            m_candidat.reset();
            ++m_vus;
            // Saturated rather than wrapped: a count never turns negative.
            if (m_enAttente < std::numeric_limits<qint32>::max())
                ++m_enAttente;
            m_valeurAttente = valeur;
            m_instantAttente = m_depuis;
        }
    }

    if (m_enAttente == 0)
        return std::nullopt;
    while (!m_envois.empty() && ms - m_envois.front() >= 1000)
        m_envois.pop_front();
    if (std::ssize(m_envois) >= m_maxParSeconde)
        return std::nullopt;
    m_envois.push_back(ms);
    const Rapport r{m_valeurAttente, m_enAttente, m_instantAttente};
    m_enAttente = 0;
    return r;
}
