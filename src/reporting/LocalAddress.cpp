/*
 * Picks the address the window shows. lookUpLocalAddress() resolves the host name off the calling
 * thread; chooseLocalAddress() then weighs that answer against interfaceAddresses().
 */
#include "LocalAddress.h"

#include "HostLookup.h"
#include "ReportClient.h"

#include <QHostInfo>
#include <QNetworkInterface>

QString chooseLocalAddress(const QList<QHostAddress> &fromName,
                           const QList<QHostAddress> &fromInterfaces)
{
    QString loopback;
    for (const QHostAddress &a : fromName) {
        const QString text = dottedDecimal(a);
        if (text.isEmpty())
            continue;
        if (!a.isLoopback())
            return text;
        if (loopback.isEmpty())
            loopback = text;
        // Loopback or not, the later addresses of the name are never examined. A loopback answer
        // is used only as the last resort, after the interfaces.
        break; // only the first IPv4 address of the name counts
    }
    for (const QHostAddress &a : fromInterfaces) {
        const QString text = dottedDecimal(a);
        if (!text.isEmpty() && !a.isLoopback())
            return text;
    }
    return loopback;
}

QList<QHostAddress> interfaceAddresses()
{
    QList<QHostAddress> addresses;
    const auto interfaces = QNetworkInterface::allInterfaces();
    for (const QNetworkInterface &i : interfaces) {
        // Interfaces that are down or loopback are skipped whole. Of the rest, only IPv4 entries
        // are kept, in the order Qt lists them.
        if (!i.flags().testFlag(QNetworkInterface::IsUp) ||
            i.flags().testFlag(QNetworkInterface::IsLoopBack))
            continue;
        for (const QNetworkAddressEntry &e : i.addressEntries()) {
            if (e.ip().protocol() == QAbstractSocket::IPv4Protocol)
                addresses << e.ip();
        }
    }
    return addresses;
}

void lookUpLocalAddress(QObject *context, std::function<void(const QString &)> receive)
{
    // Owned by the context: a lookup still under way when the context goes
    // (the program ends while the name service is slow) is abandoned with it.
    auto *lookup = new HostLookup(context);
    QObject::connect(lookup, &HostLookup::found, context,
                     [lookup, receive = std::move(receive)](const QHostInfo &info) {
                         // Deleted later rather than at once, because the lookup is still emitting
                         // this signal; deleting it here would destroy the sender mid-emission.
                         lookup->deleteLater();
                         receive(chooseLocalAddress(info.addresses(), interfaceAddresses()));
                     });
    lookup->lookUp(QHostInfo::localHostName());
}
