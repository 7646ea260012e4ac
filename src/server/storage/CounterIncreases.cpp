#include <server/storage/CounterIncreases.h>

#include <QDateTime>

namespace {

qint64 suivant(qint64 debut, CounterIncreases::Pas pas)
{
    if (pas == CounterIncreases::Pas::Heure)
        return debut + 3600 * 1000;
    const QDate jour = QDateTime::fromMSecsSinceEpoch(debut).date();
    const QDate apres = pas == CounterIncreases::Pas::Jour ? jour.addDays(1) : jour.addMonths(1);
    return QDateTime(apres, QTime(0, 0)).toMSecsSinceEpoch();
}

} // namespace

qint64 CounterIncreases::debutSeau(qint64 instant, Pas pas)
{
    const QDateTime local = QDateTime::fromMSecsSinceEpoch(instant);
    if (pas == Pas::Heure) {
        // The hour of the wall clock, whatever the zone's offset (some are
        // half or quarter hours off UTC).
        const qint64 decale = instant + local.offsetFromUtc() * 1000LL;
        constexpr qint64 heure = 3600 * 1000;
        return instant - ((decale % heure) + heure) % heure;
    }
    QDate jour = local.date();
    if (pas == Pas::Mois)
        jour.setDate(jour.year(), jour.month(), 1);
    // A midnight the clock skipped (a zone that changes at 00:00) is read
    // as the hour after it, still within that day.
    return QDateTime(jour, QTime(0, 0)).toMSecsSinceEpoch();
}

std::optional<CounterIncreases> CounterIncreases::couper(qint64 debut, qint64 fin, Pas pas)
{
    CounterIncreases c;
    c.m_fin = fin;
    for (qint64 t = debutSeau(debut, pas); t < fin; t = suivant(t, pas)) {
        if (c.m_debuts.size() >= maxSeaux)
            return std::nullopt;
        c.m_debuts << t;
    }
    c.m_accroissements.resize(c.m_debuts.size(), {});
    return c;
}

void CounterIncreases::ajouter(qint64 instant, const Valeurs &impulsions, const Valeurs &marche)
{
    // Each report's increase goes to the bucket of its own date, whatever
    // the order of the dates: a sender's clock gone back, or the hour the
    // autumn change repeats, dates later counts earlier.
    const auto apres = std::upper_bound(m_debuts.cbegin(), m_debuts.cend(), instant);
    const bool dedans = apres != m_debuts.cbegin() && instant < m_fin;
    const qsizetype seau = dedans ? (apres - m_debuts.cbegin()) - 1 : 0;
    for (int k = 0; k < nombre; ++k) {
        const std::optional<qint64> &v = k < 8 ? impulsions[k] : marche[k - 8];
        // A report without this counter leaves it as it was.
        if (!v)
            continue;
        m_presents[k] = true;
        if (dedans && m_derniers[k])
            m_accroissements[seau][k] += *v >= *m_derniers[k] ? *v - *m_derniers[k] : *v;
        m_derniers[k] = v;
    }
}
