#include <server/http/AddressQuota.h>

#include <server/http/FailedLogins.h>

AddressQuota::Refus AddressQuota::prendre(const QHostAddress &adresse)
{
    if (m_tenues >= m_total)
        return Refus::Total;
    int &n = m_parCle[FailedLogins::cle(adresse)];
    if (n >= m_parAdresse)
        return Refus::Adresse;
    ++n;
    ++m_tenues;
    return Refus::Aucun;
}

void AddressQuota::rendre(const QHostAddress &adresse)
{
    const auto it = m_parCle.find(FailedLogins::cle(adresse));
    if (it == m_parCle.end())
        return;
    --m_tenues;
    // An address that holds nothing leaves the table: it stays as small as
    // what is held.
    if (--*it <= 0)
        m_parCle.erase(it);
}
