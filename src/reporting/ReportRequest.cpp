#include "ReportRequest.h"

#include <common/Erreur.h>
#include <common/StrToInt.h>

#include <QHostAddress>
#include <QUrl>

#include <cstdlib>
#include <optional>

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

QString adresseRapport(const Acces &acces)
{
    return adresseRequete(
        sansSautsDeLigne(acces.adresse),
        requete(sansSautsDeLigne(acces.login), sansSautsDeLigne(acces.motDePasse)));
}

QString valdec(std::optional<quint8> valeur)
{
    return valeur ? QString::number(*valeur) : QString();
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

QString instant(const QDateTime &moment)
{
    const int decalage = moment.offsetFromUtc();
    const int minutes = std::abs(decalage) / 60;
    return moment.toString(u"yyyy-MM-ddTHH:mm:ss.zzz") + (decalage < 0 ? u'-' : u'+') +
           QStringLiteral("%1:%2")
               .arg(minutes / 60, 2, 10, QLatin1Char('0'))
               .arg(minutes % 60, 2, 10, QLatin1Char('0'));
}

QByteArray champsChangement(qint32 changements, const QString &inst)
{
    return "&CHANGEMENT=" + QByteArray::number(changements) +
           "&INSTANT=" + QUrl::toPercentEncoding(inst, ":");
}

QByteArray champsCompteurs(const QList<QString> &noms, const QList<qint64> &valeurs)
{
    QByteArray champs;
    for (qsizetype i = 0; i < noms.size() && i < valeurs.size(); ++i)
        champs += '&' + noms[i].toUtf8() + '=' + QByteArray::number(valeurs[i]);
    return champs;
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
    // The text after the host's ":", if any.
    std::optional<QStringView> textePort;
    if (hote.startsWith(u'[')) {
        // An IPv6 literal holds colons of its own: the port follows the "]".
        const qsizetype fin = hote.indexOf(u']');
        const QStringView apres = fin < 0 ? QStringView() : hote.mid(fin + 1);
        if (fin < 0 || (!apres.isEmpty() && !apres.startsWith(u':')))
            throw Erreur(MessageAdresseNulle);
        hote = hote.mid(1, fin - 1);
        if (QHostAddress ip;
            !ip.setAddress(hote.toString()) || ip.protocol() != QAbstractSocket::IPv6Protocol)
            throw Erreur(MessageAdresseNulle);
        if (!apres.isEmpty())
            textePort = apres.mid(1);
    } else if (const qsizetype deuxPoints = hote.indexOf(u':'); deuxPoints >= 0) {
        textePort = hote.mid(deuxPoints + 1);
        hote = hote.left(deuxPoints);
    }
    if (textePort) {
        const qint32 port = StrToInt(*textePort);
        if (port < 1 || port > 65535)
            throw Erreur(MessageConnexionEchouee);
        a.port = static_cast<quint16>(port);
    }
    if (hote.isEmpty())
        throw Erreur(MessageAdresseNulle);
    a.hote = hote.toString();
    // Whole, however long: a server cannot use credentials cut short.
    a.cible = reste.mid(barre).toString();
    return a;
}

QByteArray requeteHttp(const Adresse &a, const QByteArray &c)
{
    QByteArray r;
    r.reserve(300 + a.cible.size() + c.size());
    r += "POST " + a.cible.toUtf8() + " HTTP/1.0\r\n";
    if (a.hote.contains(u':'))
        r += "Host: [" + a.hote.toUtf8() + "]\r\n";
    else if (!a.hote.isEmpty())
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
