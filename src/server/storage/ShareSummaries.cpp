#include <server/storage/ShareSummaries.h>

#include <QSqlQuery>
#include <QStringList>
#include <QVariant>

#include <algorithm>
#include <limits>

namespace ShareSummaries {

void ajouter(Cellules &cellules, qint64 debut, qint64 fin, int valdec, int signe)
{
    for (const qint64 p : pasParts) {
        for (qint64 t = debut; t < fin;) {
            const qint64 c = cellule(t, p);
            const qint64 bord = std::min(fin, c + p);
            std::array<qint64, 9> &d = cellules[{p, c}];
            d[8] += signe * (bord - t);
            for (int b = 0; b < 8; ++b) {
                if ((valdec >> b) & 1)
                    d[b] += signe * (bord - t);
            }
            t = bord;
        }
    }
}

Cellules changements(const std::optional<Rapport> &avant, const Rapport &r,
                     std::optional<qint64> apres)
{
    Cellules c;
    if (avant && avant->valdec) {
        const qint64 bout = avant->instant + TimeShares::tenue(avant->periode);
        const qint64 coupe = std::min(r.instant, bout);
        if (apres) {
            // Its span was closed by the next one: it now ends at r.
            const qint64 avantCoupe = std::min(*apres, bout);
            if (coupe < avantCoupe)
                ajouter(c, coupe, avantCoupe, *avant->valdec, -1);
        } else {
            // It was the latest, its span open: r closes it.
            ajouter(c, avant->instant, coupe, *avant->valdec, 1);
        }
    }
    if (r.valdec && apres)
        ajouter(c, r.instant, std::min(*apres, r.instant + TimeShares::tenue(r.periode)), *r.valdec,
                1);
    return c;
}

namespace {

const QString colonnes = QStringLiteral("couvert, d0, d1, d2, d3, d4, d5, d6, d7");

// One statement for up to 200 cells.
bool ecrireLot(const Executer &executer, const QString &login, const QList<Ligne> &lot)
{
    QString sql = u"INSERT INTO parts (login, pas, cellule, " + colonnes + u") VALUES ";
    for (qsizetype i = 0; i < lot.size(); ++i)
        sql += i == 0 ? QStringLiteral("(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)")
                      : QStringLiteral(", (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
    QVariantList valeurs;
    valeurs.reserve(lot.size() * 12);
    for (const Ligne &l : lot) {
        valeurs << login;
        for (const qint64 v : l)
            valeurs << v;
    }
    return executer(sql + cumuls(), valeurs);
}

} // namespace

const QString &cumuls()
{
    // Made once: a report's few cells cost more to phrase than to write.
    static const QString sql = []() -> QString {
        QStringList c{QStringLiteral("couvert = parts.couvert + excluded.couvert")};
        for (int b = 0; b < 8; ++b)
            c << QStringLiteral("d%1 = parts.d%1 + excluded.d%1").arg(b);
        return u" ON CONFLICT (login, pas, cellule) DO UPDATE SET " + c.join(u", ");
    }();
    return sql;
}

QList<Ligne> lignes(const Cellules &cellules)
{
    QList<Ligne> resultat;
    for (auto it = cellules.cbegin(); it != cellules.cend(); ++it) {
        if (std::all_of(it->cbegin(), it->cend(), [](qint64 v) { return v == 0; }))
            continue;
        Ligne &l = resultat.emplace_back();
        l[0] = it.key().first;
        l[1] = it.key().second;
        l[2] = it.value()[8];
        std::copy_n(it.value().cbegin(), 8, l.begin() + 3);
    }
    return resultat;
}

bool ecrire(const Executer &executer, const QString &login, const Cellules &cellules)
{
    const QList<Ligne> toutes = lignes(cellules);
    for (qsizetype i = 0; i < toutes.size(); i += 200) {
        if (!ecrireLot(executer, login, toutes.mid(i, 200)))
            return false;
    }
    return true;
}

bool ecrire(QSqlDatabase &db, const QString &login, const Cellules &cellules, QSqlError &erreur)
{
    return ecrire(
        [&db, &erreur](const QString &sql, const QVariantList &valeurs) {
            QSqlQuery q(db);
            q.prepare(sql);
            for (const QVariant &v : valeurs)
                q.addBindValue(v);
            if (q.exec())
                return true;
            erreur = q.lastError();
            return false;
        },
        login, cellules);
}

bool construire(QSqlDatabase &db, QSqlError &erreur)
{
    QStringList logins;
    {
        QSqlQuery q(db);
        q.setForwardOnly(true);
        if (!q.exec(QStringLiteral("SELECT DISTINCT login FROM rapports"))) {
            erreur = q.lastError();
            return false;
        }
        while (q.next())
            logins << q.value(0).toString();
    }
    QSqlQuery q(db);
    q.setForwardOnly(true);
    q.prepare(QStringLiteral("SELECT instant, valdec, periode, id FROM rapports WHERE login = ?"
                             " AND (instant > ? OR (instant = ? AND id > ?))"
                             " ORDER BY instant, id LIMIT 50000"));
    for (const QString &login : std::as_const(logins)) {
        Cellules cellules;
        std::optional<Rapport> avant;
        qint64 instant = std::numeric_limits<qint64>::min(), id = -1;
        for (bool suite = true; suite;) {
            q.bindValue(0, login);
            q.bindValue(1, instant);
            q.bindValue(2, instant);
            q.bindValue(3, id);
            if (!q.exec()) {
                erreur = q.lastError();
                return false;
            }
            int lus = 0;
            while (q.next()) {
                ++lus;
                Rapport r;
                r.instant = instant = q.value(0).toLongLong();
                if (!q.value(1).isNull())
                    r.valdec = q.value(1).toInt();
                r.periode = q.value(2).toLongLong();
                id = q.value(3).toLongLong();
                // Each report closes the one before it, as it would have
                // arriving in that order.
                if (avant && avant->valdec)
                    ajouter(cellules, avant->instant,
                            std::min(r.instant, avant->instant + TimeShares::tenue(avant->periode)),
                            *avant->valdec, 1);
                avant = r;
            }
            q.finish();
            suite = lus == 50000;
        }
        if (!ecrire(db, login, cellules, erreur))
            return false;
    }
    return true;
}

bool lire(QSqlDatabase &db, const QString &login, qint64 pasLu, qint64 debut, qint64 fin,
          qint64 origine, qint64 largeur, QHash<qint64, std::array<qint64, 9>> &seaux,
          QSqlError &erreur)
{
    if (debut >= fin)
        return true;
    QSqlQuery q(db);
    q.setForwardOnly(true);
    q.prepare(u"SELECT cellule, " + colonnes +
              u" FROM parts WHERE login = ? AND pas = ? AND cellule >= ? AND cellule < ?");
    q.addBindValue(login);
    q.addBindValue(pasLu);
    q.addBindValue(debut);
    q.addBindValue(fin);
    if (!q.exec()) {
        erreur = q.lastError();
        return false;
    }
    while (q.next()) {
        std::array<qint64, 9> &s =
            seaux[origine + (q.value(0).toLongLong() - origine) / largeur * largeur];
        s[8] += q.value(1).toLongLong();
        for (int b = 0; b < 8; ++b)
            s[b] += q.value(2 + b).toLongLong();
    }
    if (q.lastError().isValid()) {
        erreur = q.lastError();
        return false;
    }
    q.finish();
    // The latest report's span, still open, is in no cell.
    q.prepare(QStringLiteral("SELECT instant, valdec, periode FROM rapports WHERE login = ?"
                             " ORDER BY instant DESC, id DESC LIMIT 1"));
    q.addBindValue(login);
    if (!q.exec()) {
        erreur = q.lastError();
        return false;
    }
    if (q.next() && !q.value(1).isNull()) {
        const qint64 instant = q.value(0).toLongLong();
        const int valdec = q.value(1).toInt();
        Cellules ouvert;
        ajouter(ouvert, std::max(instant, debut),
                std::min(fin, instant + TimeShares::tenue(q.value(2).toLongLong())), valdec, 1);
        for (auto it = ouvert.cbegin(); it != ouvert.cend(); ++it) {
            if (it.key().first != pasLu)
                continue;
            std::array<qint64, 9> &s =
                seaux[origine + (it.key().second - origine) / largeur * largeur];
            for (int b = 0; b < 9; ++b)
                s[b] += it.value()[b];
        }
    }
    return true;
}

} // namespace ShareSummaries
