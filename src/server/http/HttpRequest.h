#pragma once

#include <QByteArray>
#include <QList>
#include <QPair>

// One HTTP/1.x request as it came: nothing decoded, since the reports are
// sent unescaped (a login may hold '%' or '+').
struct HttpRequest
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
