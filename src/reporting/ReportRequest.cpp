#include "ReportRequest.h"

#include <common/Erreur.h>
#include <common/StrToInt.h>

namespace Rapport {

QString sansSautsDeLigne(QString adresse)
{
    adresse.remove(u'\r');
    adresse.remove(u'\n');
    return adresse;
}

QString requete(const QString &login, const QString &motDePasse)
{
    return u"&LOGIN=" + login + u"&PASS=" + motDePasse + u"&ACTION=ECRITURE";
}

QString adresseRequete(const QString &adresse, const QString &q)
{
    return adresse + u'?' + q;
}

QString horodatage(QDate date, QTime heure)
{
    return date.toString(u"yyyy-MM-dd") + u' ' + heure.toString(u"HH:mm:ss");
}

QByteArray corps(const QString &valdec, const QString &horo, qint32 periode, qint32 numero)
{
    return (u"VALDEC=" + valdec + u"&DATE=" + horo + u"&UPDATE=" + QString::number(periode) +
            u"&NUMERO=" + QString::number(numero))
        .toUtf8();
}

Adresse decouper(const QString &adr)
{
    Adresse a;
    QStringView reste = adr;
    const qsizetype doubleBarre = reste.indexOf(u"//");
    if (doubleBarre >= 0) {
        a.tls = reste.left(doubleBarre).compare(u"https:", Qt::CaseInsensitive) == 0;
        reste = reste.mid(doubleBarre + 2);
    }
    const qsizetype barre = reste.indexOf(u'/');
    if (barre <= 0)
        throw Erreur(MessageAdresseNulle);

    QStringView hote = reste.left(barre);
    a.port = a.tls ? 443 : 80;
    if (const qsizetype deuxPoints = hote.indexOf(u':'); deuxPoints >= 0) {
        const QStringView texte = hote.mid(deuxPoints + 1);
        const qint32 port = StrToInt(texte);
        if (port < 1 || port > 65535)
            throw Erreur(MessageConnexionEchouee);
        a.port = static_cast<quint16>(port);
        hote = hote.left(deuxPoints);
    }
    if (hote.isEmpty())
        throw Erreur(MessageAdresseNulle);
    a.hote = hote.toString();
    a.cible = reste.mid(barre).left(256).toString();
    return a;
}

QByteArray requeteHttp(const Adresse &a, const QByteArray &c)
{
    QByteArray r;
    r.reserve(300 + a.cible.size() + c.size());
    r += "POST " + a.cible.toUtf8() + " HTTP/1.0\r\n";
    if (!a.hote.isEmpty())
        r += "Host: " + a.hote.toUtf8() + "\r\n";
    r += "Accept: www/source, text/html, video/mpeg, image/jpeg, image/x-tiff\r\n"
         "Accept: image/x-rgb, image/x-xbm, image/gif, */*, application/postscript\r\n"
         "Content-type: application/x-www-form-urlencoded\r\n"
         "Content-Length: " +
         QByteArray::number(c.size()) + "\r\n\r\n";
    r += c;
    return r;
}

} // namespace Rapport
