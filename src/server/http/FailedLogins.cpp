#include <server/http/FailedLogins.h>

#include <utility>

QByteArray FailedLogins::cle(const QHostAddress &adresse)
{
    bool v4 = false;
    const quint32 ip4 = adresse.toIPv4Address(&v4); // also ::ffff:a.b.c.d
    if (v4)
        return QByteArray::number(ip4);
    const Q_IPV6ADDR ip6 = adresse.toIPv6Address();
    return QByteArray(reinterpret_cast<const char *>(ip6.c), 8);
}

bool FailedLogins::refusee(const QHostAddress &adresse, qint64 maintenant) const
{
    const auto it = m_suivis.constFind(cle(adresse));
    return it != m_suivis.constEnd() && maintenant < it->refusJusqua;
}

bool FailedLogins::echec(const QHostAddress &adresse, qint64 maintenant)
{
    const QByteArray c = cle(adresse);
    auto it = m_suivis.find(c);
    if (it == m_suivis.end()) {
        if (m_suivis.size() >= maxAdresses)
            faireDeLaPlace(maintenant);
        it = m_suivis.insert(c, Suivi{maintenant, 0, 0, maintenant});
    }
    if (maintenant - it->debut >= fenetreMs) {
        it->debut = maintenant;
        it->echecs = 0;
    }
    it->dernier = maintenant;
    if (++it->echecs >= maxEchecs) {
        it->refusJusqua = maintenant + refusMs;
        it->debut = maintenant;
        it->echecs = 0;
    }
    return maintenant < it->refusJusqua;
}

void FailedLogins::faireDeLaPlace(qint64 maintenant)
{
    // What no longer counts goes first: a window over and no refusal.
    for (auto it = m_suivis.begin(); it != m_suivis.end();) {
        if (maintenant - it->dernier >= fenetreMs && maintenant >= it->refusJusqua)
            it = m_suivis.erase(it);
        else
            ++it;
    }
    if (m_suivis.size() < maxAdresses)
        return;
    // Then the address whose last failure is oldest, a refused one last.
    auto plusVieux = m_suivis.end();
    for (auto it = m_suivis.begin(); it != m_suivis.end(); ++it) {
        const auto rang = [&](const Suivi &s) {
            return std::pair{maintenant < s.refusJusqua, s.dernier};
        };
        if (plusVieux == m_suivis.end() || rang(*it) < rang(*plusVieux))
            plusVieux = it;
    }
    m_suivis.erase(plusVieux);
}
