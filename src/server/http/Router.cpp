/*
 * Keeps handlers in a two-level table, by method and then by path, and answers a fully read
 * request through it: the exact path first, then the wildcard path, then the not-found handler,
 * and a plain 404 when none is set.
 */
#include <server/http/Router.h>

#include <server/http/HttpConnection.h>

#include <algorithm>

void Router::add(const QByteArray &method, const QByteArray &path, Handler handler)
{
    // Adding the same method and path a second time replaces the earlier handler.
    m_routes[method].insert(path, std::move(handler));
}

void Router::dispatch(HttpConnection *c) const
{
    const HttpRequest &req = c->reader().request();
    const auto method = m_routes.constFind(req.method);
    if (method == m_routes.constEnd()) {
        // The methods are sorted so that the Allow header reads the same whatever the hash order.
        QList<QByteArray> known = m_routes.keys();
        std::sort(known.begin(), known.end());
        c->reply(405, HttpConnection::TextUtf8, "Méthode non prise en charge.",
                 "Allow: " + known.join(", ") + "\r\n");
        return;
    }
    auto route = method->constFind(req.path());
    if (route == method->constEnd())
        route = method->constFind(AnyPath);
    if (route != method->constEnd())
        (*route)(c);
    else if (m_notFound)
        m_notFound(c);
    else
        c->reply(404, HttpConnection::TextUtf8, "Page introuvable.");
}
