#pragma once

#include <QByteArray>
#include <QList>
#include <QPair>

// One HTTP/1.x request as it came: nothing decoded, since the reports are
// sent unescaped (a login may hold '%' or '+').
struct HttpRequest
{
    QByteArray method;
    QByteArray target;
    QByteArray version;
    QList<QPair<QByteArray, QByteArray>> headers;
    QByteArray body;

    // The first header of that name (case-insensitive), or empty.
    QByteArray header(QByteArrayView name) const;
    // Whether a header of that name came, even empty.
    bool contains(QByteArrayView name) const;
    QByteArray path() const;
    QByteArray request() const;
};
