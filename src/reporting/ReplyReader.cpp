#include "ReplyReader.h"

#include <QList>

bool ReplyReader::lire(QByteArrayView octets)
{
    while (!octets.isEmpty() && !m_enTetesLus) {
        const qsizetype lf = octets.indexOf('\n');
        const QByteArrayView morceau = lf < 0 ? octets : octets.first(lf);
        m_tailleEnTetes += morceau.size() + 1;
        if (m_tailleEnTetes > LimiteEnTetes)
            return false;
        m_ligne += morceau;
        if (lf < 0)
            return true;
        ligneLue(m_ligne);
        m_ligne.clear();
        octets = octets.sliced(lf + 1);
    }
    if (!octets.isEmpty()) {
        m_tailleCorps += octets.size();
        const qsizetype place = m_limiteCorps - m_corps.size();
        if (place > 0)
            m_corps += octets.first(std::min(place, octets.size()));
    }
    return true;
}

void ReplyReader::ligneLue(QByteArrayView ligne)
{
    if (m_premiereLigne) {
        m_premiereLigne = false;
        // The status code is the second word; 0 when it is no number.
        const QList<QByteArray> mots = ligne.toByteArray().split(' ');
        bool ok = false;
        m_statut = mots.size() > 1 ? mots[1].trimmed().toInt(&ok) : 0;
        if (!ok)
            m_statut = 0;
        return;
    }
    if (ligne.isEmpty() || ligne == "\r")
        m_enTetesLus = true;
}
