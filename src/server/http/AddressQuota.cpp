#include <server/http/AddressQuota.h>

#include <server/http/FailedLogins.h>

AddressQuota::Refusal AddressQuota::take(const QHostAddress &address)
{
    if (m_held >= m_total)
        return Refusal::Total;
    int &n = m_byKey[FailedLogins::key(address)];
    if (n >= m_perAddress)
        return Refusal::Address;
    ++n;
    ++m_held;
    return Refusal::None;
}

void AddressQuota::release(const QHostAddress &address)
{
    const auto it = m_byKey.find(FailedLogins::key(address));
    if (it == m_byKey.end())
        return;
    --m_held;
    // An address that holds nothing leaves the table: it stays as small as
    // what is held.
    if (--*it <= 0)
        m_byKey.erase(it);
}
