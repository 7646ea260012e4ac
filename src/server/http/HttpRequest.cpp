#include <server/http/HttpRequest.h>

QByteArray HttpRequest::entete(QByteArrayView nom) const
{
    for (const auto &[cle, valeur] : entetes) {
        if (cle.compare(nom, Qt::CaseInsensitive) == 0)
            return valeur;
    }
    return {};
}

bool HttpRequest::contient(QByteArrayView nom) const
{
    for (const auto &entete : entetes) {
        if (entete.first.compare(nom, Qt::CaseInsensitive) == 0)
            return true;
    }
    return false;
}

QByteArray HttpRequest::chemin() const
{
    const qsizetype i = cible.indexOf('?');
    return i < 0 ? cible : cible.left(i);
}

QByteArray HttpRequest::requete() const
{
    const qsizetype i = cible.indexOf('?');
    return i < 0 ? QByteArray() : cible.mid(i + 1);
}
