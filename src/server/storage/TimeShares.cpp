#include <server/storage/TimeShares.h>

#include <algorithm>

TimeShares::TimeShares(qint64 debut, qint64 fin, qint64 origine, qint64 largeur)
    : m_debut(debut)
    , m_fin(fin)
    , m_origine(origine)
    , m_largeur(largeur)
{
    if (largeur < 1 || origine > debut || debut >= fin)
        return;
    // In two steps, so that a period of years in ms cannot overflow.
    const qint64 n = (fin - origine) / largeur + ((fin - origine) % largeur ? 1 : 0);
    if (n <= maxIntervalles)
        m_durees.resize(static_cast<size_t>(n));
}

void TimeShares::ajouter(qint64 instant, std::optional<int> valdec, qint64 periode)
{
    tenir(instant);
    m_precedent = Rapport{instant, valdec, periode};
}

void TimeShares::terminer()
{
    tenir(m_fin);
    m_precedent.reset();
}

void TimeShares::tenir(qint64 suivant)
{
    if (!valide() || !m_precedent || !m_precedent->valdec)
        return;
    const Rapport &r = *m_precedent;
    if (r.instant >= m_fin)
        return;
    // UPDATE may be as large as 2^53 - 1 s, which would overflow in ms:
    // a week at most.
    const qint64 tenue = TimeShares::tenue(r.periode);
    qint64 debut = std::max(r.instant, m_debut);
    const qint64 fin = std::min({suivant, r.instant + tenue, m_fin});
    while (debut < fin) {
        const qint64 i = (debut - m_origine) / m_largeur;
        const qint64 bord = std::min(fin, m_origine + (i + 1) * m_largeur);
        std::array<qint64, 9> &d = m_durees[static_cast<size_t>(i)];
        d[8] += bord - debut;
        for (int b = 0; b < 8; ++b) {
            if ((*r.valdec >> b) & 1)
                d[b] += bord - debut;
        }
        debut = bord;
    }
}

QList<TimeShares::Intervalle> TimeShares::intervalles() const
{
    QList<Intervalle> resultat;
    for (size_t i = 0; i < m_durees.size(); ++i) {
        const std::array<qint64, 9> &d = m_durees[i];
        if (d[8] == 0)
            continue;
        Intervalle intervalle;
        intervalle.debut = m_origine + static_cast<qint64>(i) * m_largeur;
        for (int b = 0; b < 8; ++b)
            intervalle.parts[b] = static_cast<double>(d[b]) / static_cast<double>(d[8]);
        resultat.append(intervalle);
    }
    return resultat;
}

QList<TimeShares::Duree> TimeShares::durees() const
{
    QList<Duree> resultat;
    for (size_t i = 0; i < m_durees.size(); ++i) {
        if (m_durees[i][8] != 0)
            resultat.append({m_origine + static_cast<qint64>(i) * m_largeur, m_durees[i]});
    }
    return resultat;
}
