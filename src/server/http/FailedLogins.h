#pragma once

#include <QByteArray>
#include <QHash>
#include <QHostAddress>

// Wrong passwords per address (a board's or a reader's alike): after
// MaxFailures in a minute, that address is refused for a minute, so that
// guessing goes at ten a minute instead of thousands a second.
//
// The table is bounded: an IPv6 address counts by its /64 (what one
// subscriber gets), and when MaxAddresses are followed the oldest entry
// that is not refused makes room. A client with many addresses can then
// make the counting forget, never grow it.
class FailedLogins final
{
public:
    static constexpr int MaxFailures = 10;
    static constexpr qint64 WindowMs = 60 * 1000;
    static constexpr qint64 RefusalMs = 60 * 1000;
    static constexpr qsizetype MaxAddresses = 4096;

    // Whether that address is refused at that instant (ms).
    bool isRefused(const QHostAddress &address, qint64 now) const;
    // Counts a wrong password; true when the address is now refused.
    bool failure(const QHostAddress &address, qint64 now);
    qsizetype size() const { return m_tracked.size(); }

    // Who an address stands for: itself for IPv4 (mapped or not), its /64
    // for IPv6.
    static QByteArray key(const QHostAddress &address);

private:
    struct Tracked
    {
        qint64 start = 0; // the window's first failure
        int failures = 0;
        qint64 refusedUntil = 0;
        qint64 last = 0;
    };
    void makeRoom(qint64 now);

    QHash<QByteArray, Tracked> m_tracked;
};
