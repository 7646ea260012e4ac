#pragma once

#include <QList>
#include <array>
#include <optional>

// How much each counter of a board grew in each hour, day or month of a
// period, from its reports in the order they arrived (the order their
// counts were made in, which their dates need not follow), each increase
// in the bucket of its report's date. A count lower than the one
// before is a meter replaced or set by hand: the increase counts from the
// new value, as Prometheus' increase() does. Hours, days and months are
// those of the receiver's time zone, as the page shows them.
class CounterIncreases final
{
public:
    enum class Pas
    {
        Heure,
        Jour,
        Mois
    };
    using Valeurs = std::array<std::optional<qint64>, 8>;
    // The counters in one array: IMPULSIONS_D0..D7 then MARCHE_D0..D7.
    static constexpr int nombre = 16;

    // A period of more buckets than that is refused (hours over years).
    static constexpr int maxSeaux = 10000;

    // The period [debut, fin) cut into buckets; nullopt when more than
    // maxSeaux.
    static std::optional<CounterIncreases> couper(qint64 debut, qint64 fin, Pas pas);
    // The start of the bucket that holds an instant.
    static qint64 debutSeau(qint64 instant, Pas pas);

    // A report's counts, in the order the reports arrived; those dated
    // before the period only give the counts its first bucket grows from.
    void ajouter(qint64 instant, const Valeurs &impulsions, const Valeurs &marche);

    const QList<qint64> &debuts() const { return m_debuts; }
    qint64 fin() const { return m_fin; }
    // Per bucket, the increase of each counter.
    const QList<std::array<qint64, nombre>> &accroissements() const { return m_accroissements; }
    // Which counters the reports held at all.
    const std::array<bool, nombre> &presents() const { return m_presents; }

private:
    QList<qint64> m_debuts;
    QList<std::array<qint64, nombre>> m_accroissements;
    std::array<std::optional<qint64>, nombre> m_derniers;
    std::array<bool, nombre> m_presents{};
    qint64 m_fin = 0;
};
