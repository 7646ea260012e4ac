#pragma once

#include <QByteArray>
#include <QHash>
#include <QList>
#include <functional>

class HttpConnection;

// Which handler answers a request: a table of method and path. A request
// whose method is in the table but whose path is not goes to the
// "not found" handler; a method absent from the table is answered 405 with
// the methods that are. Paths are matched exactly, without the query.
class Router final
{
public:
    using Handler = std::function<void(HttpConnection *)>;

    // Any path of that method (a report may be posted anywhere).
    static constexpr const char *toutChemin = "*";

    void ajouter(const QByteArray &methode, const QByteArray &chemin, Handler handler);
    void siIntrouvable(Handler handler) { m_introuvable = std::move(handler); }

    // Answers a request read whole.
    void router(HttpConnection *c) const;

private:
    QHash<QByteArray, QHash<QByteArray, Handler>> m_routes; // by method, then path
    Handler m_introuvable;
};
