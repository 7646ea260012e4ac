#pragma once

#include <server/http/HttpRequest.h>

#include <QByteArray>
#include <QString>

// Reads one request from a stream of bytes, with bounds: the header block
// may not exceed maxEntetes (431 once it does, even before it ends), the
// body maxCorps (413 as soon as Content-Length says so, before any of it is
// read). Written by hand because Qt HttpServer 6.4 buffers whole requests
// without any bound (see README).
class RequestReader final
{
public:
    enum class Etat
    {
        Incomplet,
        Complet,
        Erreur
    };

    static constexpr qsizetype maxEntetes = 16 * 1024;
    static constexpr qsizetype maxCorps = 64 * 1024;

    Etat ajouter(QByteArrayView donnees);
    Etat etat() const { return m_etat; }
    const HttpRequest &requete() const { return m_requete; }
    // On error: the status to answer and why, in French.
    int code() const { return m_code; }
    const QString &raison() const { return m_raison; }

private:
    Etat refuser(int code, const QString &raison);
    Etat lireEntetes(qsizetype fin, qsizetype debutCorps);

    QByteArray m_tampon;
    qsizetype m_debutCorps = -1;
    qsizetype m_attendu = 0;
    HttpRequest m_requete;
    Etat m_etat = Etat::Incomplet;
    int m_code = 0;
    QString m_raison;
};
