/*
 * Counts wrong passwords per client key and refuses a key for RefusalMs once it reaches
 * MaxFailures within a window. failure() creates or updates the key's record, calling makeRoom()
 * first when the table is full, and isRefused() only reads it. Every time is the caller's clock,
 * in ms.
 */
#include <server/http/FailedLogins.h>

#include <utility>

QByteArray FailedLogins::key(const QHostAddress &address)
{
    bool v4 = false;
    const quint32 ip4 = address.toIPv4Address(&v4); // also ::ffff:a.b.c.d
    if (v4)
        return QByteArray::number(ip4);
    const Q_IPV6ADDR ip6 = address.toIPv6Address();
    // The first 8 bytes are the /64 prefix.
    return QByteArray(reinterpret_cast<const char *>(ip6.c), 8);
}

bool FailedLogins::isRefused(const QHostAddress &address, qint64 now) const
{
    const auto it = m_tracked.constFind(key(address));
    return it != m_tracked.constEnd() && now < it->refusedUntil;
}

bool FailedLogins::failure(const QHostAddress &address, qint64 now)
{
    const QByteArray c = key(address);
    auto it = m_tracked.find(c);
    if (it == m_tracked.end()) {
        if (m_tracked.size() >= MaxAddresses)
            makeRoom(now);
        it = m_tracked.insert(c, Tracked{now, 0, 0, now});
    }
    if (now - it->start >= WindowMs) {
        it->start = now;
        it->failures = 0;
    }
    it->last = now;
    // The MaxFailures-th failure (10) in one window refuses until now + 60000 and starts the count
    // again from zero.
    if (++it->failures >= MaxFailures) {
        it->refusedUntil = now + RefusalMs;
        it->start = now;
        it->failures = 0;
    }
    return now < it->refusedUntil;
}

void FailedLogins::makeRoom(qint64 now)
{
    // What no longer counts goes first: a window over and no refusal.
    for (auto it = m_tracked.begin(); it != m_tracked.end();) {
        if (now - it->last >= WindowMs && now >= it->refusedUntil)
            it = m_tracked.erase(it);
        else
            ++it;
    }
    if (m_tracked.size() < MaxAddresses)
        return;
    // Then the address whose last failure is oldest, a refused one last.
    auto oldest = m_tracked.end();
    for (auto it = m_tracked.begin(); it != m_tracked.end(); ++it) {
        // Since false sorts before true, an entry that is not refused always goes before a refused
        // one, and among equals the smallest last goes first.
        const auto rank = [&](const Tracked &s) { return std::pair{now < s.refusedUntil, s.last}; };
        if (oldest == m_tracked.end() || rank(*it) < rank(*oldest))
            oldest = it;
    }
    m_tracked.erase(oldest);
}
