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
    static constexpr const char *AnyPath = "*";

    void add(const QByteArray &method, const QByteArray &path, Handler handler);
    void setNotFoundHandler(Handler handler) { m_notFound = std::move(handler); }

    // Answers a request read whole.
    void dispatch(HttpConnection *c) const;

private:
    QHash<QByteArray, QHash<QByteArray, Handler>> m_routes; // by method, then path
    Handler m_notFound;
};
