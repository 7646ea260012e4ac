#pragma once

#include <QByteArray>
#include <QHash>
#include <QHostAddress>

// Places held at once, per client address and as a whole: connections, or
// the history's reads. An IPv6 client counts by its /64, as for wrong
// passwords, so that one subscriber's many addresses are one.
class AddressQuota final
{
public:
    enum class Refus
    {
        Aucun,
        Adresse, // that address holds all its places
        Total    // every place is held
    };

    AddressQuota(int parAdresse, int total)
        : m_parAdresse(parAdresse)
        , m_total(total)
    {}

    // Takes a place for that address, unless refused.
    Refus prendre(const QHostAddress &adresse);
    // Gives back a place taken.
    void rendre(const QHostAddress &adresse);

private:
    QHash<QByteArray, int> m_parCle;
    int m_parAdresse;
    int m_total;
    int m_tenues = 0;
};
