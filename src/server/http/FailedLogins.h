#pragma once

#include <QByteArray>
#include <QHash>
#include <QHostAddress>

// Wrong passwords per address (a board's or a reader's alike): after
// maxEchecs in a minute, that address is refused for a minute, so that
// guessing goes at ten a minute instead of thousands a second.
//
// The table is bounded: an IPv6 address counts by its /64 (what one
// subscriber gets), and when maxAdresses are followed the oldest entry
// that is not refused makes room. A client with many addresses can then
// make the counting forget, never grow it.
class FailedLogins final
{
public:
    static constexpr int maxEchecs = 10;
    static constexpr qint64 fenetreMs = 60 * 1000;
    static constexpr qint64 refusMs = 60 * 1000;
    static constexpr qsizetype maxAdresses = 4096;

    // Whether that address is refused at that instant (ms).
    bool refusee(const QHostAddress &adresse, qint64 maintenant) const;
    // Counts a wrong password; true when the address is now refused.
    bool echec(const QHostAddress &adresse, qint64 maintenant);
    qsizetype taille() const { return m_suivis.size(); }

    // Who an address stands for: itself for IPv4 (mapped or not), its /64
    // for IPv6.
    static QByteArray cle(const QHostAddress &adresse);

private:
    struct Suivi
    {
        qint64 debut = 0; // the window's first failure
        int echecs = 0;
        qint64 refusJusqua = 0;
        qint64 dernier = 0;
    };
    void faireDeLaPlace(qint64 maintenant);

    QHash<QByteArray, Suivi> m_suivis;
};
