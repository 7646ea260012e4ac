#include <server/storage/ReportWriter.h>

#include <server/storage/Database.h>
#include <server/storage/Events.h>
#include <server/storage/MonthPartitions.h>
#include <server/storage/Records.h>
#include <server/storage/ShareSummaries.h>
#include <server/storage/Summaries.h>

#include <QStringList>

#include <algorithm>
#include <numeric>

namespace {

// What a report is stored against (see ReportWriter::voisinsDans()), read
// from source: the table, or months named.
QString requeteVoisins(const QString &source, bool postgresql)
{
    QString sql =
        u"SELECT 0, arrivee, muette, periode_arrivee FROM cartes WHERE login = ?"
        u" UNION ALL SELECT 1, instant, valdec, 0 FROM (SELECT instant, valdec FROM " +
        source +
        u" WHERE login = ? AND instant <= recu + ? ORDER BY instant DESC, id DESC LIMIT 1)"
        u" AS a UNION ALL SELECT 2, instant, valdec, periode FROM (SELECT instant, valdec,"
        u" periode FROM " +
        source +
        u" WHERE login = ? AND instant <= ? ORDER BY instant DESC, id DESC LIMIT 1) AS b"
        u" UNION ALL SELECT 3, instant, NULL, 0 FROM (SELECT instant FROM " +
        source + u" WHERE login = ? AND instant > ? ORDER BY instant, id LIMIT 1) AS c";
    if (postgresql) {
        sql += u" UNION ALL SELECT 4, 0, NULL, 0 FROM (SELECT 1 FROM " + source +
               u" WHERE login = ? AND date_rapport = ? AND numero = ? AND corps = ? LIMIT 1)"
               u" AS d";
    }
    return sql;
}

// The months named as one table, and which months there are.
QString requeteVoisinsDans(const QStringList &mois)
{
    QStringList parties;
    for (const QString &m : mois) {
        parties << u"SELECT id, login, recu, instant, valdec, periode, date_rapport, numero, corps"
                   u" FROM " +
                       m;
    }
    return requeteVoisins(u"(" + parties.join(u" UNION ALL ") + u") AS m", true) + u" UNION ALL " +
           MonthPartitions::empreinte +
           u" UNION ALL SELECT 6, latest_instant, latest_value, latest_period FROM cartes"
           u" WHERE login = ? AND latest_instant IS NOT NULL"
           u" UNION ALL SELECT 7, reference_instant, reference_value, 0 FROM cartes"
           u" WHERE login = ? AND reference_instant IS NOT NULL";
}

// The card's columns a report that is not late sets: the latest report
// moves to it unless a later one in time is there (a clock far ahead), the
// reference unless its date is more than a day past its arrival. A late
// report moves neither: it is older than the reference, itself no later
// than the latest.
const QString carteDernier = QStringLiteral(
    ", latest_instant = CASE WHEN cartes.latest_instant IS NULL"
    " OR excluded.latest_instant >= cartes.latest_instant THEN excluded.latest_instant"
    " ELSE cartes.latest_instant END,"
    " latest_value = CASE WHEN cartes.latest_instant IS NULL"
    " OR excluded.latest_instant >= cartes.latest_instant THEN excluded.latest_value"
    " ELSE cartes.latest_value END,"
    " latest_period = CASE WHEN cartes.latest_instant IS NULL"
    " OR excluded.latest_instant >= cartes.latest_instant THEN excluded.latest_period"
    " ELSE cartes.latest_period END,"
    " reference_value = CASE WHEN excluded.reference_instant IS NOT NULL"
    " AND (cartes.reference_instant IS NULL"
    " OR excluded.reference_instant >= cartes.reference_instant)"
    " THEN excluded.reference_value ELSE cartes.reference_value END,"
    " reference_instant = CASE WHEN excluded.reference_instant IS NOT NULL"
    " AND (cartes.reference_instant IS NULL"
    " OR excluded.reference_instant >= cartes.reference_instant)"
    " THEN excluded.reference_instant ELSE cartes.reference_instant END");

// A report whose date is more than this past its arrival is no reference.
constexpr qint64 avanceMaximale = qint64(24) * 3600 * 1000;

} // namespace

QString ReportWriter::derniereErreur() const
{
    return m_base.derniereErreur();
}

ReportWriter::Resultat ReportWriter::enregistrer(const ReceivedReport &r)
{
    return enregistrer(QList<ReceivedReport>{r}).constFirst();
}

QList<ReportWriter::Resultat> ReportWriter::enregistrer(const QList<ReceivedReport> &lot)
{
    // Written board by board, each board's reports in the order they came:
    // two receivers writing lots on one base take their rows' locks in the
    // same order and never wait for each other in a circle.
    QList<qsizetype> ordre(lot.size());
    std::iota(ordre.begin(), ordre.end(), qsizetype(0));
    std::stable_sort(ordre.begin(), ordre.end(),
                     [&lot](qsizetype a, qsizetype b) { return lot[a].login < lot[b].login; });
    QList<Resultat> resultats(lot.size(), Resultat::Erreur);
    // A PostgreSQL server that restarted dropped our session: the lot is
    // tried once again on a new one. Nothing of a failed try was kept.
    for (int essai = 0; essai < 2; ++essai) {
        if (ecrireLot(lot, ordre, resultats))
            return resultats;
        if (essai > 0 || !m_base.rouvrirSiPerdue())
            break;
        // Another receiver may have dropped months meanwhile (--conserver):
        // they are made again, if need be, before the second try.
        oublierMois();
    }
    resultats.fill(Resultat::Erreur);
    return resultats;
}

bool ReportWriter::preparerMois(const QList<ReceivedReport> &lot)
{
    if (!m_base.postgresql())
        return true;
    for (const ReceivedReport &r : lot) {
        const qint64 mois = MonthPartitions::debutMois(r.instant);
        if (m_mois.contains(mois))
            continue;
        if (QSqlError e; !MonthPartitions::creer(m_base.connexion(), r.instant, e)) {
            m_base.noterErreur(e);
            return false;
        }
        m_mois.insert(mois);
    }
    return true;
}

bool ReportWriter::ecrireLot(const QList<ReceivedReport> &lot, const QList<qsizetype> &ordre,
                             QList<Resultat> &resultats)
{
    if (!preparerMois(lot) || !m_base.commencer())
        return false;
    if (!verrouiller(lot, ordre)) {
        m_base.annuler();
        return false;
    }
    for (const qsizetype i : ordre) {
        const std::optional<Resultat> fait = ecrire(lot[i]);
        if (!fait) {
            m_base.annuler();
            return false;
        }
        resultats[i] = *fait;
    }
    return m_base.valider();
}

// A board's reports are written by one receiver at a time: what one reads
// of the board (its card, the reports around the new one) stays true until
// its commit, and a board's very first report, which has no row to hold
// yet, is not counted twice in the shares. Locks on the logins, held to the
// commit, all taken first in the lot's order (the logins' order), so that
// two receivers never wait for each other in a circle; one statement for
// the lot rather than one a report.
bool ReportWriter::verrouiller(const QList<ReceivedReport> &lot, const QList<qsizetype> &ordre)
{
    if (!m_base.postgresql())
        return true;
    QVariantList logins;
    for (const qsizetype i : ordre) {
        if (logins.isEmpty() || logins.constLast().toString() != lot[i].login)
            logins << lot[i].login;
    }
    QStringList lignes;
    lignes.fill(QStringLiteral("(?)"), logins.size());
    QSqlQuery *q =
        m_base.preparee(u"SELECT pg_advisory_xact_lock(7361831, hashtext(l)) FROM (VALUES " +
                            lignes.join(u", ") + u") AS t(l)",
                        logins);
    if (!q)
        return false;
    q->finish();
    return true;
}

std::optional<ReportWriter::Resultat> ReportWriter::ecrire(const ReceivedReport &r)
{
    const std::optional<Voisins> v = voisins(r);
    if (!v)
        return std::nullopt;
    if (v->deja)
        return Resultat::Doublon;
    const ShareSummaries::Cellules parts =
        ShareSummaries::changements(v->avant, {r.instant, r.valdec, r.periode}, v->apres);
    if (m_base.postgresql())
        return ecrireEnUn(r, *v, parts);
    const std::optional<qint64> id = inserer(r);
    if (!id)
        return std::nullopt;
    if (*id == 0)
        return Resultat::Doublon;
    // Only a report stored for the first time counts in the summaries, in
    // the same transaction: a duplicate never counts twice, and a failure
    // leaves neither the report nor its summaries.
    if (!resumer(r) || !noterParts(r, parts))
        return std::nullopt;
    // The card shows the report received last, whatever its date (a
    // sender's clock may be years ahead, and its card must still move),
    // unless it is late: the board's state never goes back in time. Late
    // or not, the report arrived: the board is not silent (a sender whose
    // clock went back, the hour the autumn change repeats).
    const bool fait = v->enRetard ? noterArrivee(r) : deplacerCarte(r, *id);
    if (!fait || !noterEvenements(r, *v))
        return std::nullopt;
    return Resultat::Nouveau;
}

std::optional<ReportWriter::Voisins> ReportWriter::voisins(const ReceivedReport &r)
{
    // On PostgreSQL a statement on the table of months locks and opens
    // every month it may read, bounded or not (a prepared statement's plan
    // is made for any value): with years of months that is most of a
    // report's cost. So the months around the report are read first, by
    // name. Every month there is from the first one named on is named, so
    // what is found among them is what the whole table holds: the report
    // after this one, the same body (stored with an instant at most a day
    // or so off, see moisProches()), and, if found, the latest report
    // before it and the reference. Only a board with none of those lately
    // (its first report, a long silence) is looked for in every month.
    if (m_base.postgresql()) {
        // The months are listed once and read again only when a receiver
        // made or dropped one: each reading of them says which were there.
        for (int essai = 0; essai < 2; ++essai) {
            if (!m_empreinte && !listerMois())
                return std::nullopt;
            // The month under way, the two made ahead and the one before:
            // a report much later than its date (a queue catching up) names
            // more, and is read from the whole table rather than kept
            // prepared as one more statement.
            const QStringList proches = moisProches(r.instant);
            if (proches.isEmpty() || proches.size() > 4)
                break;
            const std::optional<Voisins> v = voisinsDans(r, proches);
            if (!v)
                return v;
            if (v->mois != m_empreinte) {
                m_empreinte.reset();
                continue;
            }
            if (v->deja || (v->reference && v->avant))
                return v;
            if (std::optional<Voisins> c = fromCard(r, *v))
                return c;
            break;
        }
    }
    return voisinsDans(r, {});
}

std::optional<ReportWriter::Voisins> ReportWriter::fromCard(const ReceivedReport &r,
                                                            const Voisins &v)
{
    // A board without a card has no report stored (the card comes with its
    // first): the months named found nothing, and nothing is elsewhere.
    // Should they have found some, the card is not to be trusted: the whole
    // table says.
    if (!v.hasCard) {
        if (v.reference || v.avant || v.apres)
            return std::nullopt;
        return v;
    }
    // A report older than the board's latest (a queue catching up) is
    // compared with the one just before it in time, which the card does not
    // keep; a card not filled is not trusted either.
    if (!v.latest || r.instant < v.latest->instant || v.apres)
        return std::nullopt;
    Voisins c = v;
    c.avant = v.latest;
    c.reference = v.cardReference.has_value();
    c.valeurReference = c.reference ? v.cardReference->second : std::nullopt;
    c.enRetard = c.reference && r.instant < v.cardReference->first;
    return c;
}

QStringList ReportWriter::moisProches(qint64 instant) const
{
    // The zones of the world lie within 26 h of each other (UTC-12 to
    // UTC+14): the same body read by a receiver in another zone has an
    // instant at most that far from this one's.
    const qint64 premier = MonthPartitions::debutMois(instant - qint64(26) * 3600 * 1000);
    QStringList noms;
    for (const qint64 debut : m_presents) {
        if (debut >= premier)
            noms << MonthPartitions::nom(debut);
    }
    return noms;
}

bool ReportWriter::listerMois()
{
    m_presents.clear();
    m_empreinte.reset();
    QSqlQuery *q = m_base.preparee(MonthPartitions::requeteNoms, {});
    if (!q)
        return false;
    std::pair<qint64, qint64> empreinte{0, 0};
    const bool lu = m_base.lignes(*q, [this, &empreinte](const QSqlQuery &l) {
        empreinte.first += l.value(1).toLongLong();
        ++empreinte.second;
        if (const std::optional<qint64> debut = MonthPartitions::debutDe(l.value(0).toString()))
            m_presents << *debut;
    });
    q->finish();
    if (!lu)
        return false;
    std::sort(m_presents.begin(), m_presents.end());
    m_empreinte = empreinte;
    return true;
}

std::optional<ReportWriter::Voisins> ReportWriter::voisinsDans(const ReceivedReport &r,
                                                               const QStringList &mois)
{
    // One row per thing found: 0 the card and its report, 1 the
    // reference, 2 the report before in time, 3 the one after, 4 the same
    // body, 5 (months named) which months there were. Read before the
    // insert, under the board's lock: every row of the board already there
    // is older than the new one.
    //
    // Changes are found in time order: this report is compared with the
    // latest one before it in time, not with the one received last. A
    // report whose date was more than a day ahead of its arrival (a clock
    // far off) is no reference, or it would hold the board for ever. One
    // older than the reference (a sender's queue catching up) is kept but
    // is late: it makes no change and moves no card.
    //
    // SQLite's key is the body's alone (the insert finds a duplicate); on
    // PostgreSQL the key of a month holds the instant too, read from DATE in
    // the receiver's zone: a row stored by a receiver in another zone (or
    // before the zone changed) would not be seen by it.
    static const QString sqlite = requeteVoisins(QStringLiteral("rapports"), false);
    static const QString postgresql = requeteVoisins(QStringLiteral("rapports"), true);
    const QString sql = !mois.isEmpty()       ? requeteVoisinsDans(mois)
                        : m_base.postgresql() ? postgresql
                                              : sqlite;
    QVariantList valeurs{r.login, r.login, avanceMaximale, r.login, r.instant, r.login, r.instant};
    if (m_base.postgresql())
        valeurs << r.login << r.date << r.numero << r.corpsLu();
    if (!mois.isEmpty())
        valeurs << r.login << r.login;
    QSqlQuery *q = m_base.preparee(sql, valeurs);
    if (!q)
        return std::nullopt;
    Voisins v;
    const bool lu = m_base.lignes(*q, [&r, &v](const QSqlQuery &l) {
        const qint64 instant = l.value(1).toLongLong();
        switch (l.value(0).toInt()) {
        case 0:
            v.hasCard = true;
            v.recu = instant;
            if (!l.value(2).isNull())
                v.muette = l.value(2).toLongLong();
            v.periode = l.value(3).toLongLong();
            break;
        case 1:
            v.reference = true;
            v.valeurReference = Records::lireValeur(l.value(2));
            v.enRetard = r.instant < instant;
            break;
        case 2:
            v.avant = ShareSummaries::Rapport{instant, Records::lireValeur(l.value(2)),
                                              l.value(3).toLongLong()};
            break;
        case 3:
            v.apres = instant;
            break;
        case 5:
            v.mois = std::pair{instant, l.value(2).toLongLong()};
            break;
        case 4:
            v.deja = true;
            break;
        case 6:
            v.latest = ShareSummaries::Rapport{instant, Records::lireValeur(l.value(2)),
                                               l.value(3).toLongLong()};
            break;
        case 7:
            v.cardReference = std::pair{instant, Records::lireValeur(l.value(2))};
            break;
        }
    });
    q->finish();
    if (!lu)
        return std::nullopt;
    return v;
}

std::optional<qint64> ReportWriter::inserer(const ReceivedReport &r)
{
    static const QString sql =
        QStringLiteral("INSERT INTO rapports (recu, adresse, login, numero, valdec, date_rapport,"
                       " instant, periode, corps, changement, decalage_instant, ") +
        Records::colonnesCompteurs + QStringLiteral(") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?") +
        QStringLiteral(", ?").repeated(16) +
        QStringLiteral(") ON CONFLICT DO NOTHING RETURNING id");
    QSqlQuery *q = m_base.preparee(
        sql, QVariantList{r.recu, r.adresse, r.login, r.numero, Records::valeur(r.valdec), r.date,
                          r.instant, r.periode, r.corpsLu(),
                          r.changement ? QVariant(*r.changement)
                                       : QVariant(QMetaType::fromType<qint64>()),
                          Records::valeur(r.decalageInstant)} +
                 Records::compteurs(r));
    if (!q)
        return std::nullopt;
    const qint64 id = q->next() ? q->value(0).toLongLong() : 0;
    q->finish();
    return id;
}

bool ReportWriter::resumer(const ReceivedReport &r)
{
    if (!r.valdec)
        return true;
    static const QString sql = []() -> QString {
        QStringList lignes;
        lignes.fill(QStringLiteral("(?, ?, ?, ?, ?, ?, 1)"),
                    static_cast<qsizetype>(std::size(Summaries::pas)));
        return u"INSERT INTO resumes (login, pas, cellule, vmin, vmax, allumees, rapports) "
               u"VALUES " +
               lignes.join(u", ") +
               u" ON CONFLICT (login, pas, cellule) DO UPDATE SET"
               u" vmin = CASE WHEN excluded.vmin < resumes.vmin THEN excluded.vmin"
               u" ELSE resumes.vmin END,"
               u" vmax = CASE WHEN excluded.vmax > resumes.vmax THEN excluded.vmax"
               u" ELSE resumes.vmax END,"
               u" allumees = resumes.allumees | excluded.allumees,"
               u" rapports = resumes.rapports + 1";
    }();
    QVariantList valeurs;
    valeurs.reserve(static_cast<qsizetype>(std::size(Summaries::pas)) * 6);
    for (const qint64 pas : Summaries::pas) {
        valeurs << r.login << pas << Summaries::cellule(r.instant, pas) << *r.valdec << *r.valdec
                << *r.valdec;
    }
    return m_base.preparee(sql, valeurs) != nullptr;
}

bool ReportWriter::noterParts(const ReceivedReport &r, const ShareSummaries::Cellules &parts)
{
    return ShareSummaries::ecrire(
        [this](const QString &sql, const QVariantList &valeurs) {
            return m_base.preparee(sql, valeurs) != nullptr;
        },
        r.login, parts);
}

// On PostgreSQL, the report, its summaries, its shares and its card in one
// statement (one round trip instead of four), each part written only if
// the report's row was (a duplicate leaves nothing). Its events follow,
// apart: they are rare.
std::optional<ReportWriter::Resultat>
ReportWriter::ecrireEnUn(const ReceivedReport &r, const Voisins &v,
                         const ShareSummaries::Cellules &parts)
{
    QString sql =
        QStringLiteral(
            "WITH ins AS (INSERT INTO rapports (recu, adresse, login, numero, valdec, date_rapport,"
            " instant, periode, corps, changement, decalage_instant, ") +
        Records::colonnesCompteurs + QStringLiteral(") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?") +
        QStringLiteral(", ?").repeated(16) +
        QStringLiteral(") ON CONFLICT DO NOTHING RETURNING id)");
    QVariantList valeurs{r.recu,
                         r.adresse,
                         r.login,
                         r.numero,
                         Records::valeur(r.valdec),
                         r.date,
                         r.instant,
                         r.periode,
                         r.corpsLu(),
                         r.changement ? QVariant(*r.changement)
                                      : QVariant(QMetaType::fromType<qint64>()),
                         Records::valeur(r.decalageInstant)};
    valeurs << Records::compteurs(r);
    if (r.valdec) {
        sql += QStringLiteral(
            ", res AS (INSERT INTO resumes (login, pas, cellule, vmin, vmax, allumees, rapports)"
            " SELECT ?::text, s.pas, s.cellule, ?::integer, ?::integer, ?::integer, 1 FROM ins,"
            " (VALUES ");
        valeurs << r.login << *r.valdec << *r.valdec << *r.valdec;
        for (const qint64 pas : Summaries::pas) {
            sql += pas == Summaries::pas[0] ? QStringLiteral("(?::bigint, ?::bigint)")
                                            : QStringLiteral(", (?::bigint, ?::bigint)");
            valeurs << pas << Summaries::cellule(r.instant, pas);
        }
        sql += QStringLiteral(
            ") AS s(pas, cellule) ON CONFLICT (login, pas, cellule) DO UPDATE SET"
            " vmin = LEAST(resumes.vmin, excluded.vmin), vmax = GREATEST(resumes.vmax,"
            " excluded.vmax), allumees = resumes.allumees | excluded.allumees,"
            " rapports = resumes.rapports + 1)");
    }
    const QList<ShareSummaries::Ligne> lignes = ShareSummaries::lignes(parts);
    if (!lignes.isEmpty()) {
        sql += QStringLiteral(", pa AS (INSERT INTO parts (login, pas, cellule, couvert, d0, d1,"
                              " d2, d3, d4, d5, d6, d7) SELECT ?::text, s.* FROM ins, (VALUES ");
        valeurs << r.login;
        for (qsizetype i = 0; i < lignes.size(); ++i) {
            sql += i == 0 ? QStringLiteral("(") : QStringLiteral(", (");
            for (int c = 0; c < 11; ++c) {
                sql += c == 0 ? QStringLiteral("?::bigint") : QStringLiteral(", ?::bigint");
                valeurs << lignes[i][c];
            }
            sql += u')';
        }
        sql += u") AS s" + ShareSummaries::cumuls() + u')';
    }
    // The card as deplacerCarte() and noterArrivee() move it.
    if (!v.enRetard) {
        sql +=
            QStringLiteral(
                ", ca AS (INSERT INTO cartes (login, dernier, instant, muette, rapports, arrivee,"
                " periode_arrivee, ecart, latest_instant, latest_value, latest_period,"
                " reference_instant, reference_value) SELECT ?::text, id, ?::bigint, NULL, 1,"
                " ?::bigint, ?::bigint, ?::bigint, ?::bigint, ?::integer, ?::bigint, ?::bigint,"
                " ?::integer FROM ins ON CONFLICT (login) DO UPDATE SET"
                " dernier = excluded.dernier, instant = excluded.instant, muette = NULL,"
                " rapports = cartes.rapports + 1, arrivee = excluded.arrivee,"
                " periode_arrivee = excluded.periode_arrivee, ecart = excluded.ecart") +
            carteDernier + u')';
        valeurs << r.login << r.instant << r.recu << r.periode << r.recu - r.instant
                << latestOnCard(r);
    } else {
        sql += QStringLiteral(
            ", ca AS (UPDATE cartes SET muette = NULL, arrivee = ?::bigint,"
            " periode_arrivee = ?::bigint, ecart = ?::bigint, rapports = rapports + 1"
            " WHERE login = ?::text AND EXISTS (SELECT 1 FROM ins))");
        valeurs << r.recu << r.periode << r.recu - r.instant << r.login;
    }
    QSqlQuery *q = m_base.preparee(sql + QStringLiteral(" SELECT id FROM ins"), valeurs);
    if (!q)
        return std::nullopt;
    const bool nouveau = q->next();
    q->finish();
    if (!nouveau)
        return Resultat::Doublon;
    if (!noterEvenements(r, v))
        return std::nullopt;
    return Resultat::Nouveau;
}

bool ReportWriter::deplacerCarte(const ReceivedReport &r, qint64 id)
{
    static const QString sql =
        QStringLiteral("INSERT INTO cartes (login, dernier, instant, muette, rapports, arrivee,"
                       " periode_arrivee, ecart, latest_instant, latest_value, latest_period,"
                       " reference_instant, reference_value)"
                       " VALUES (?, ?, ?, NULL, 1, ?, ?, ?, ?, ?, ?, ?, ?)"
                       " ON CONFLICT (login) DO UPDATE SET"
                       " dernier = excluded.dernier, instant = excluded.instant,"
                       " muette = NULL, rapports = cartes.rapports + 1,"
                       " arrivee = excluded.arrivee,"
                       " periode_arrivee = excluded.periode_arrivee,"
                       " ecart = excluded.ecart") +
        carteDernier;
    return m_base.preparee(
               sql, QVariantList{r.login, id, r.instant, r.recu, r.periode, r.recu - r.instant} +
                        latestOnCard(r)) != nullptr;
}

QVariantList ReportWriter::latestOnCard(const ReceivedReport &r)
{
    const bool reference = r.instant <= r.recu + avanceMaximale;
    const QVariant aucun(QMetaType::fromType<qint64>());
    return {r.instant, Records::valeur(r.valdec), r.periode,
            reference ? QVariant(r.instant) : aucun,
            reference ? Records::valeur(r.valdec) : QVariant(QMetaType::fromType<int>())};
}

bool ReportWriter::noterArrivee(const ReceivedReport &r)
{
    // A late report has a board with a card already (the report it is late
    // against, the board's first report is never late): only its arrival
    // moves, and it counts among the board's reports.
    return m_base.preparee(QStringLiteral("UPDATE cartes SET muette = NULL, arrivee = ?,"
                                          " periode_arrivee = ?, ecart = ?,"
                                          " rapports = rapports + 1 WHERE login = ?"),
                           {r.recu, r.periode, r.recu - r.instant, r.login}) != nullptr;
}

bool ReportWriter::noterEvenements(const ReceivedReport &r, const Voisins &v)
{
    // The events this report makes, and their notifications, in the same
    // transaction: none is lost, none is made twice.
    QList<EvenementServeur> faits;
    if (v.muette) {
        EvenementServeur e;
        e.genre = QStringLiteral("retour");
        e.instant = r.recu;
        e.valeur = r.valdec;
        e.periode = v.periode;
        faits << e;
    }
    // Two reports in time order whose values differ: a change report's own
    // time, or the later report's. A late one changes nothing.
    if (v.reference && !v.enRetard && r.valdec && v.valeurReference &&
        *r.valdec != *v.valeurReference) {
        EvenementServeur e;
        e.genre = QStringLiteral("changement");
        e.instant = r.instant;
        e.valeur = r.valdec;
        e.avant = v.valeurReference;
        e.periode = r.periode;
        faits << e;
    }
    for (EvenementServeur &e : faits) {
        e.login = r.login;
        e.enregistre = r.recu;
        e.dernierRecu = v.recu;
        e.adresse = r.adresse;
        if (!m_evenements.inscrire(e))
            return false;
    }
    return true;
}
