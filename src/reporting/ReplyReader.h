#pragma once

#include <QByteArray>
#include <QString>

// Reads a server's reply as it arrives: lines end at LF (a CR before it stays
// part of the line), the first is the status line, headers run to the first
// empty line, and every byte after that is the body, up to the length a
// Content-Length header announces (to the close without one). Only the first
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

    // The body's length from Content-Length; -1 when the reply gives none.
    qint64 longueurAnnoncee() const { return m_longueurAnnoncee; }
    // The body has all the bytes its Content-Length announced.
    bool complet() const
    {
        return m_enTetesLus && m_longueurAnnoncee >= 0 && m_tailleCorps >= m_longueurAnnoncee;
    }
    // The headers are read and the status is a redirect (3xx).
    bool redirection() const { return m_enTetesLus && m_statut >= 300 && m_statut <= 399; }
    // The Location header's value, blanks trimmed.
    const QByteArray &location() const { return m_location; }
    // The charset parameter of Content-Type, quotes removed; empty when none.
    const QByteArray &charset() const { return m_charset; }
    // Seconds the server asks to wait before the next request (Retry-After,
    // in seconds or as an HTTP date); -1 when it asks for none, or for
    // something that is not one of those.
    qint64 retryAfter() const { return m_retryAfter; }

    // The body as text, decoded as decoderCorps() says.
    QString texteCorps() const { return decoderCorps(m_corps, m_charset, tronque()); }
    // By the charset when one is given and known, else UTF-8 when the bytes
    // are valid UTF-8, else Windows-1252. A body cut at the size limit may
    // end inside a character: that character is dropped.
    static QString decoderCorps(QByteArrayView corps, QByteArrayView charset, bool tronque);

private:
    void ligneLue(QByteArrayView ligne);
    void enTeteLu(QByteArrayView nom, QByteArrayView valeur);

    qsizetype m_limiteCorps;
    QByteArray m_ligne;
    qsizetype m_tailleEnTetes = 0;
    bool m_premiereLigne = true;
    bool m_enTetesLus = false;
    int m_statut = 0;
    qint64 m_longueurAnnoncee = -1;
    QByteArray m_location;
    QByteArray m_charset;
    qint64 m_retryAfter = -1;
    QByteArray m_corps;
    qint64 m_tailleCorps = 0;
};
