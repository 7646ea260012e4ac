#include "LocalAddress.h"

#include "HostLookup.h"
#include "ReportClient.h"

#include <QHostInfo>
#include <QNetworkInterface>

QString choisirAdresseLocale(const QList<QHostAddress> &duNom,
                             const QList<QHostAddress> &desInterfaces)
{
    QString bouclage;
    for (const QHostAddress &a : duNom) {
        const QString texte = enDecimalPointe(a);
        if (texte.isEmpty())
            continue;
        if (!a.isLoopback())
            return texte;
        if (bouclage.isEmpty())
            bouclage = texte;
        break; // only the first IPv4 address of the name counts
    }
    for (const QHostAddress &a : desInterfaces) {
        const QString texte = enDecimalPointe(a);
        if (!texte.isEmpty() && !a.isLoopback())
            return texte;
    }
    return bouclage;
}

QList<QHostAddress> adressesDesInterfaces()
{
    QList<QHostAddress> adresses;
    const auto interfaces = QNetworkInterface::allInterfaces();
    for (const QNetworkInterface &i : interfaces) {
        if (!i.flags().testFlag(QNetworkInterface::IsUp) ||
            i.flags().testFlag(QNetworkInterface::IsLoopBack))
            continue;
        for (const QNetworkAddressEntry &e : i.addressEntries()) {
            if (e.ip().protocol() == QAbstractSocket::IPv4Protocol)
                adresses << e.ip();
        }
    }
    return adresses;
}

void demanderAdresseLocale(QObject *contexte, std::function<void(const QString &)> recevoir)
{
    // Owned by the context: a lookup still under way when the context goes
    // (the program ends while the name service is slow) is abandoned with it.
    auto *recherche = new HostLookup(contexte);
    QObject::connect(recherche, &HostLookup::found, contexte,
                     [recherche, recevoir = std::move(recevoir)](const QHostInfo &info) {
                         recherche->deleteLater();
                         recevoir(choisirAdresseLocale(info.addresses(), adressesDesInterfaces()));
                     });
    recherche->lookUp(QHostInfo::localHostName());
}
