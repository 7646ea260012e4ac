/*
 * Looks up the raw request's headers by case-insensitive name and splits its target at the first
 * '?'.
 */
#include <server/http/HttpRequest.h>

QByteArray HttpRequest::header(QByteArrayView name) const
{
    for (const auto &[key, value] : headers) {
        if (key.compare(name, Qt::CaseInsensitive) == 0)
            return value;
    }
    return {};
}

bool HttpRequest::contains(QByteArrayView name) const
{
    for (const auto &header : headers) {
        if (header.first.compare(name, Qt::CaseInsensitive) == 0)
            return true;
    }
    return false;
}

QByteArray HttpRequest::path() const
{
    const qsizetype i = target.indexOf('?');
    return i < 0 ? target : target.left(i);
}

QByteArray HttpRequest::request() const
{
    const qsizetype i = target.indexOf('?');
    // For "/a?b?c", path() gives "/a" and request() gives "b?c"; with no '?', request() is empty.
    return i < 0 ? QByteArray() : target.mid(i + 1);
}
