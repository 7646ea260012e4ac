#pragma once

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>

// One HTTP/1.x request as it came: nothing decoded, since the reports are
// sent unescaped (a login may hold '%' or '+').
struct RequeteHttp
{
    QByteArray methode;
    QByteArray cible;
    QByteArray version;
    QList<QPair<QByteArray, QByteArray>> entetes;
    QByteArray corps;

    // The first header of that name (case-insensitive), or empty.
    QByteArray entete(QByteArrayView nom) const;
    // Whether a header of that name came, even empty.
    bool contient(QByteArrayView nom) const;
    QByteArray chemin() const;
    QByteArray requete() const;
};

// Reads one request from a stream of bytes, with bounds: the header block
// may not exceed maxEntetes (431 once it does, even before it ends), the
// body maxCorps (413 as soon as Content-Length says so, before any of it is
// read). Written by hand because Qt HttpServer 6.4 buffers whole requests
// without any bound (see README).
class LecteurHttp final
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
    const RequeteHttp &requete() const { return m_requete; }
    // On error: the status to answer and why, in French.
    int code() const { return m_code; }
    const QString &raison() const { return m_raison; }

private:
    Etat refuser(int code, const QString &raison);
    Etat lireEntetes(qsizetype fin, qsizetype debutCorps);

    QByteArray m_tampon;
    qsizetype m_debutCorps = -1;
    qsizetype m_attendu = 0;
    RequeteHttp m_requete;
    Etat m_etat = Etat::Incomplet;
    int m_code = 0;
    QString m_raison;
};
