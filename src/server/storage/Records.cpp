#include <server/storage/Records.h>

#include <QSqlQuery>
#include <QStringList>

namespace Records {

QVariant valeur(std::optional<int> v)
{
    return v ? QVariant(*v) : QVariant(QMetaType::fromType<int>());
}

std::optional<int> lireValeur(const QVariant &v)
{
    return v.isNull() ? std::nullopt : std::optional<int>(v.toInt());
}

QString texte(const QString &t)
{
    return t.isNull() ? QStringLiteral("") : t;
}

const QString colonnesRapport =
    QStringLiteral("recu, adresse, login, numero, valdec, date_rapport, instant, periode,"
                   " changement, decalage_instant");
const QString colonnesEvenement = QStringLiteral(
    "id, login, genre, instant, enregistre, valeur, avant, periode, dernier_recu, adresse");
const QString colonnesNotification =
    QStringLiteral("id, evenement, login, regle, canal, cible, type, masque, etat, essais, bit,"
                   " du, prochain, fin, erreur");

const QString colonnesCompteurs = [] {
    QStringList noms;
    for (const char *nom : {"impulsions_d", "marche_d"}) {
        for (int b = 0; b < 8; ++b)
            noms << QLatin1String(nom) + QString::number(b);
    }
    return noms.join(u", ");
}();

void lireCompteurs(const QSqlQuery &q, int premier,
                   std::array<std::optional<qint64>, 8> &impulsions,
                   std::array<std::optional<qint64>, 8> &marche)
{
    for (int b = 0; b < 8; ++b) {
        for (auto [valeurs, colonne] :
             {std::pair{&impulsions, premier + b}, std::pair{&marche, premier + 8 + b}}) {
            const QVariant v = q.value(colonne);
            (*valeurs)[b] = v.isNull() ? std::nullopt : std::optional<qint64>(v.toLongLong());
        }
    }
}

QVariantList compteurs(const ReceivedReport &r)
{
    QVariantList valeurs;
    for (const auto *liste : {&r.impulsions, &r.marche}) {
        for (const std::optional<qint64> &v : *liste)
            valeurs << (v ? QVariant(*v) : QVariant(QMetaType::fromType<qint64>()));
    }
    return valeurs;
}

ReceivedReport rapport(const QSqlQuery &q)
{
    ReceivedReport r;
    r.recu = q.value(0).toLongLong();
    r.adresse = q.value(1).toString();
    r.login = q.value(2).toString();
    r.numero = q.value(3).toLongLong();
    r.valdec = lireValeur(q.value(4));
    r.date = q.value(5).toString();
    r.instant = q.value(6).toLongLong();
    r.periode = q.value(7).toLongLong();
    if (!q.value(8).isNull())
        r.changement = q.value(8).toLongLong();
    r.decalageInstant = lireValeur(q.value(9));
    return r;
}

EvenementServeur evenement(const QSqlQuery &q)
{
    EvenementServeur e;
    e.id = q.value(0).toLongLong();
    e.login = q.value(1).toString();
    e.genre = q.value(2).toString();
    e.instant = q.value(3).toLongLong();
    e.enregistre = q.value(4).toLongLong();
    e.valeur = lireValeur(q.value(5));
    e.avant = lireValeur(q.value(6));
    e.periode = q.value(7).toLongLong();
    e.dernierRecu = q.value(8).toLongLong();
    e.adresse = q.value(9).toString();
    return e;
}

Notification notification(const QSqlQuery &q)
{
    Notification n;
    n.id = q.value(0).toLongLong();
    n.evenement = q.value(1).toLongLong();
    n.login = q.value(2).toString();
    n.regle = q.value(3).toString();
    n.canal = q.value(4).toString();
    n.cible = q.value(5).toString();
    n.type = q.value(6).toString();
    n.masque = q.value(7).toInt();
    n.etat = q.value(8).toString();
    n.essais = q.value(9).toInt();
    n.bit = q.value(10).toInt();
    n.du = q.value(11).toLongLong();
    n.prochain = q.value(12).toLongLong();
    n.fin = q.value(13).toLongLong();
    n.erreur = q.value(14).toString();
    return n;
}

} // namespace Records
