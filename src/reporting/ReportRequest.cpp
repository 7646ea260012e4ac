/*
 * Builds the parts of a report's request: the query that adds login and password to the address,
 * the form body with its optional change and counter fields, and the raw HTTP/1.0 POST text.
 * parseAddress splits an address into TLS flag, host, port and target, and raises Error for one it
 * cannot use. httpRequest then writes the POST from that Address and a body.
 */
#include "ReportRequest.h"

#include <common/Error.h>
#include <common/StrToInt.h>

#include <QHostAddress>
#include <QUrl>

#include <cstdlib>
#include <optional>

namespace ReportRequest {

QString withoutLineBreaks(QString address)
{
    // Every CR and LF is removed, wherever it stands, not only at the ends.
    address.remove(u'\r');
    address.remove(u'\n');
    return address;
}

QString request(const QString &login, const QString &password)
{
    // The query starts with '&' right after the '?': login a and password b give
    // "?&LOGIN=a&PASS=b&ACTION=ECRITURE".
    return u"&LOGIN=" + login + u"&PASS=" + password + u"&ACTION=ECRITURE";
}

QString requestAddress(const QString &address, const QString &q)
{
    return address + u'?' + q;
}

QString reportAddress(const Access &access)
{
    return requestAddress(
        withoutLineBreaks(access.address),
        request(withoutLineBreaks(access.login), withoutLineBreaks(access.password)));
}

QString valdec(std::optional<quint8> value)
{
    // An absent value gives an empty VALDEC, not 0.
    return value ? QString::number(*value) : QString();
}

QString timestamp(QDate date, QTime hour)
{
    // This is the same "yyyy-MM-dd HH:mm:ss" form that QueuedReport::date keeps.
    return date.toString(u"yyyy-MM-dd") + u' ' + hour.toString(u"HH:mm:ss");
}

QByteArray body(const QString &valdec, const QString &date, qint32 period, qint32 number)
{
    return (u"VALDEC=" + valdec + u"&DATE=" + date + u"&UPDATE=" + QString::number(period) +
            u"&NUMERO=" + QString::number(number))
        .toUtf8();
}

QString instant(const QDateTime &moment)
{
    // An offset of -5400 s gives 90 minutes, written "-01:30" after the milliseconds.
    const int offset = moment.offsetFromUtc();
    const int minutes = std::abs(offset) / 60;
    return moment.toString(u"yyyy-MM-ddTHH:mm:ss.zzz") + (offset < 0 ? u'-' : u'+') +
           QStringLiteral("%1:%2")
               .arg(minutes / 60, 2, 10, QLatin1Char('0'))
               .arg(minutes % 60, 2, 10, QLatin1Char('0'));
}

QByteArray changeFields(qint32 changes, const QString &inst)
{
    // Only ':' is left unencoded, so the offset's '+' is sent as %2B and is not read as a space.
    return "&CHANGEMENT=" + QByteArray::number(changes) +
           "&INSTANT=" + QUrl::toPercentEncoding(inst, ":");
}

QByteArray counterFields(const QList<QString> &names, const QList<qint64> &values)
{
    QByteArray fields;
    // Names and values are paired up to the shorter list. Names {D3} with values {1234, 5} give
    // "&D3=1234".
    for (qsizetype i = 0; i < names.size() && i < values.size(); ++i)
        fields += '&' + names[i].toUtf8() + '=' + QByteArray::number(values[i]);
    return fields;
}

Address parseAddress(const QString &address)
{
    Address a;
    QStringView rest = address;
    const qsizetype doubleSlash = rest.indexOf(u"//");
    if (doubleSlash >= 0) {
        // Only "https:" before the '//', in any case, turns TLS on. Any other scheme turns it off.
        a.tls = rest.left(doubleSlash).compare(u"https:", Qt::CaseInsensitive) == 0;
        rest = rest.mid(doubleSlash + 2);
    }
    const qsizetype slash = rest.indexOf(u'/');
    // A host is needed before the first '/'. "srv" with no path, or "/x" with an empty host, is
    // refused.
    if (slash <= 0)
        throw Error(NullAddressMessage);

    QStringView host = rest.left(slash);
    // The port comes from the scheme and is replaced below when one is written.
    a.port = a.tls ? 443 : 80;
    // The text after the host's ":", if any.
    std::optional<QStringView> portText;
    if (host.startsWith(u'[')) {
        // An IPv6 literal holds colons of its own: the port follows the "]".
        const qsizetype end = host.indexOf(u']');
        const QStringView after = end < 0 ? QStringView() : host.mid(end + 1);
        // After ']' only nothing or ":port" may follow, so "[::1]x" is refused.
        if (end < 0 || (!after.isEmpty() && !after.startsWith(u':')))
            throw Error(NullAddressMessage);
        host = host.mid(1, end - 1);
        // The text in brackets must parse as IPv6. An IPv4 address in brackets is refused.
        if (QHostAddress ip;
            !ip.setAddress(host.toString()) || ip.protocol() != QAbstractSocket::IPv6Protocol)
            throw Error(NullAddressMessage);
        if (!after.isEmpty())
            portText = after.mid(1);
    } else if (const qsizetype colon = host.indexOf(u':'); colon >= 0) {
        // Without brackets, the first ':' splits the host from the port: "srv:8080" gives srv and
        // 8080.
        portText = host.mid(colon + 1);
        host = host.left(colon);
    }
    if (portText) {
        const qint32 port = StrToInt(*portText);
        // A port outside 1 to 65535 raises the connection message, not the address one.
        if (port < 1 || port > 65535)
            throw Error(ConnectionFailedMessage);
        a.port = static_cast<quint16>(port);
    }
    // An empty host, as in ":8080/x", is refused.
    if (host.isEmpty())
        throw Error(NullAddressMessage);
    a.host = host.toString();
    // Whole, however long: a server cannot use credentials cut short.
    a.target = rest.mid(slash).toString();
    return a;
}

QByteArray httpRequest(const Address &a, const QByteArray &c)
{
    QByteArray r;
    r.reserve(300 + a.target.size() + c.size());
    r += "POST " + a.target.toUtf8() + " HTTP/1.0\r\n";
    // A host with ':' is an IPv6 literal, so it goes back into brackets. The Host line carries no
    // port, and an empty host gets no Host line.
    if (a.host.contains(u':'))
        r += "Host: [" + a.host.toUtf8() + "]\r\n";
    else if (!a.host.isEmpty())
        r += "Host: " + a.host.toUtf8() + "\r\n";
    r += "Accept: www/source, text/html, video/mpeg, image/jpeg, image/x-tiff\r\n"
         "Accept: image/x-rgb, image/x-xbm, image/gif, */*, application/postscript\r\n"
         "Content-type: application/x-www-form-urlencoded\r\n"
         "Content-Length: " +
         QByteArray::number(c.size()) + "\r\n\r\n";
    // The body follows the blank line, and Content-Length counts its bytes.
    r += c;
    return r;
}

} // namespace ReportRequest
