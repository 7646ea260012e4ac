#pragma once

#include <QByteArray>

// Reads a server's reply as it arrives: lines end at LF (a CR before it stays
// part of the line), the first is the status line, headers run to the first
// empty line, and every byte after that is the body. Only the first
// LimiteCorps bytes of the body are kept; the rest is counted and dropped, so
// a hostile or broken server cannot exhaust memory.
class ReplyReader final
{
public:
    static constexpr qsizetype LimiteCorps = 1024 * 1024;
    // A header block longer than this is no reply we can use.
    static constexpr qsizetype LimiteEnTetes = 64 * 1024;

    explicit ReplyReader(qsizetype limiteCorps = LimiteCorps)
        : m_limiteCorps(limiteCorps)
    {}

    // Takes the next bytes. False when the header block is too long to be a reply.
    bool lire(QByteArrayView octets);

    bool enTetesLus() const { return m_enTetesLus; }
    int statut() const { return m_statut; }
    const QByteArray &corps() const { return m_corps; }
    qint64 tailleCorps() const { return m_tailleCorps; }
    bool tronque() const { return m_tailleCorps > m_corps.size(); }

private:
    void ligneLue(QByteArrayView ligne);

    qsizetype m_limiteCorps;
    QByteArray m_ligne;
    qsizetype m_tailleEnTetes = 0;
    bool m_premiereLigne = true;
    bool m_enTetesLus = false;
    int m_statut = 0;
    QByteArray m_corps;
    qint64 m_tailleCorps = 0;
};
