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
    enum class Refusal
    {
        None,
        Address, // that address holds all its places
        Total    // every place is held
    };

    AddressQuota(int perAddress, int total)
        : m_perAddress(perAddress)
        , m_total(total)
    {}

    // Takes a place for that address, unless refused.
    Refusal take(const QHostAddress &address);
    // Gives back a place taken.
    void release(const QHostAddress &address);

private:
    QHash<QByteArray, int> m_byKey;
    int m_perAddress;
    int m_total;
    int m_held = 0;
};
