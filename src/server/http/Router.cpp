#include <server/http/Router.h>

#include <server/http/HttpConnection.h>

#include <algorithm>

void Router::ajouter(const QByteArray &methode, const QByteArray &chemin, Handler handler)
{
    m_routes[methode].insert(chemin, std::move(handler));
}

void Router::router(HttpConnection *c) const
{
    const HttpRequest &req = c->lecteur().requete();
    const auto methode = m_routes.constFind(req.methode);
    if (methode == m_routes.constEnd()) {
        QList<QByteArray> connues = m_routes.keys();
        std::sort(connues.begin(), connues.end());
        c->repondre(405, HttpConnection::texteUtf8, "Méthode non prise en charge.",
                    "Allow: " + connues.join(", ") + "\r\n");
        return;
    }
    auto route = methode->constFind(req.chemin());
    if (route == methode->constEnd())
        route = methode->constFind(toutChemin);
    if (route != methode->constEnd())
        (*route)(c);
    else if (m_introuvable)
        m_introuvable(c);
    else
        c->repondre(404, HttpConnection::texteUtf8, "Page introuvable.");
}
