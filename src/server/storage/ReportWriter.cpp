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

std::optional<ReportWriter::Resultat> ReportWriter::ecrire(const ReceivedReport &r)
{
    const std::optional<Avant> avant = etatAvant(r);
    if (!avant)
        return std::nullopt;
    const std::optional<Reference> ref = reference(r);
    if (!ref)
        return std::nullopt;
    const std::optional<bool> deja = dejaStocke(r);
    if (!deja)
        return std::nullopt;
    if (*deja)
        return Resultat::Doublon;
    const std::optional<qint64> id = inserer(r);
    if (!id)
        return std::nullopt;
    if (*id == 0)
        return Resultat::Doublon;
    // Only a report stored for the first time counts in the summaries, in
    // the same transaction: a duplicate never counts twice, and a failure
    // leaves neither the report nor its summaries.
    if (!resumer(r) || !noterParts(r, *id))
        return std::nullopt;
    // The card shows the report received last, whatever its date (a
    // sender's clock may be years ahead, and its card must still move),
    // unless it is late: the board's state never goes back in time. Late
    // or not, the report arrived: the board is not silent (a sender whose
    // clock went back, the hour the autumn change repeats).
    const bool fait = ref->enRetard ? noterArrivee(r) : deplacerCarte(r, *id);
    if (!fait || !noterEvenements(r, *avant, *ref))
        return std::nullopt;
    return Resultat::Nouveau;
}

std::optional<ReportWriter::Avant> ReportWriter::etatAvant(const ReceivedReport &r)
{
    // A board's first report has no row to hold yet: two receivers storing
    // it at once would both count its time in the shares. A lock on the
    // login, taken in the lot's login order like the rows', covers it.
    if (m_base.postgresql()) {
        QSqlQuery *verrou = m_base.preparee(
            QStringLiteral("SELECT pg_advisory_xact_lock(7361831, hashtext(?))"), {r.login});
        if (!verrou)
            return std::nullopt;
        verrou->finish();
    }
    // On PostgreSQL the board's row is held until the commit: another
    // receiver storing a report of the same board waits, and each sees the
    // other's report as it stores its own (changes, shares).
    QSqlQuery *q = m_base.preparee(
        QStringLiteral("SELECT muette, arrivee, periode_arrivee FROM cartes WHERE login = ?") +
            (m_base.postgresql() ? QStringLiteral(" FOR UPDATE") : QString()),
        {r.login});
    if (!q)
        return std::nullopt;
    Avant avant;
    if (q->next()) {
        if (!q->value(0).isNull())
            avant.muette = q->value(0).toLongLong();
        avant.recu = q->value(1).toLongLong();
        avant.periode = q->value(2).toLongLong();
    }
    q->finish();
    return avant;
}

std::optional<ReportWriter::Reference> ReportWriter::reference(const ReceivedReport &r)
{
    // Changes are found in time order: this report is compared with the
    // latest one before it in time, not with the one received last. A
    // report whose date was more than a day ahead of its arrival (a clock
    // far off) is no reference, or it would hold the board for ever. One
    // older than the reference (a sender's queue catching up) is kept but
    // is late: it makes no change and moves no card.
    QSqlQuery *q = m_base.preparee(
        QStringLiteral("SELECT valdec, instant FROM rapports WHERE login = ?"
                       " AND instant <= recu + ? ORDER BY instant DESC, id DESC LIMIT 1"),
        {r.login, qint64(24) * 3600 * 1000});
    if (!q)
        return std::nullopt;
    Reference ref;
    if (q->next()) {
        ref.existe = true;
        ref.valeur = Records::lireValeur(q->value(0));
        ref.enRetard = r.instant < q->value(1).toLongLong();
    }
    q->finish();
    return ref;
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
    QStringList lignes;
    lignes.fill(QStringLiteral("(?, ?, ?, ?, ?, ?, 1)"),
                static_cast<qsizetype>(std::size(Summaries::pas)));
    const QString sql =
        u"INSERT INTO resumes (login, pas, cellule, vmin, vmax, allumees, rapports) VALUES " +
        lignes.join(u", ") +
        u" ON CONFLICT (login, pas, cellule) DO UPDATE SET"
        u" vmin = CASE WHEN excluded.vmin < resumes.vmin THEN excluded.vmin"
        u" ELSE resumes.vmin END,"
        u" vmax = CASE WHEN excluded.vmax > resumes.vmax THEN excluded.vmax"
        u" ELSE resumes.vmax END,"
        u" allumees = resumes.allumees | excluded.allumees,"
        u" rapports = resumes.rapports + 1";
    QVariantList valeurs;
    for (const qint64 pas : Summaries::pas) {
        valeurs << r.login << pas << Summaries::cellule(r.instant, pas) << *r.valdec << *r.valdec
                << *r.valdec;
    }
    return m_base.preparee(sql, valeurs) != nullptr;
}

std::optional<bool> ReportWriter::dejaStocke(const ReceivedReport &r)
{
    // SQLite's key is the body's alone; on PostgreSQL the key of a month
    // holds the instant too, read from DATE in the receiver's zone: a row
    // stored by a receiver in another zone (or before the zone changed)
    // would not be seen by it.
    if (!m_base.postgresql())
        return false;
    QSqlQuery *q = m_base.preparee(QStringLiteral("SELECT 1 FROM rapports WHERE login = ? AND"
                                                  " date_rapport = ? AND numero = ? AND corps = ?"
                                                  " LIMIT 1"),
                                   {r.login, r.date, r.numero, r.corpsLu()});
    if (!q)
        return std::nullopt;
    const bool la = q->next();
    q->finish();
    return la;
}

bool ReportWriter::noterParts(const ReceivedReport &r, qint64 id)
{
    std::optional<ShareSummaries::Rapport> avant;
    std::optional<qint64> apres;
    QSqlQuery *q = m_base.preparee(QStringLiteral("SELECT instant, valdec, periode FROM rapports"
                                                  " WHERE login = ? AND instant <= ?"
                                                  " AND (instant < ? OR id < ?)"
                                                  " ORDER BY instant DESC, id DESC LIMIT 1"),
                                   {r.login, r.instant, r.instant, id});
    if (!q)
        return false;
    if (q->next())
        avant = ShareSummaries::Rapport{q->value(0).toLongLong(), Records::lireValeur(q->value(1)),
                                        q->value(2).toLongLong()};
    q->finish();
    q = m_base.preparee(QStringLiteral("SELECT instant FROM rapports WHERE login = ?"
                                       " AND instant >= ? AND (instant > ? OR id > ?)"
                                       " ORDER BY instant, id LIMIT 1"),
                        {r.login, r.instant, r.instant, id});
    if (!q)
        return false;
    if (q->next())
        apres = q->value(0).toLongLong();
    q->finish();
    QSqlError e;
    if (ShareSummaries::ecrire(
            m_base.connexion(), r.login,
            ShareSummaries::changements(avant, {r.instant, r.valdec, r.periode}, apres), e))
        return true;
    m_base.noterErreur(e);
    return false;
}

bool ReportWriter::deplacerCarte(const ReceivedReport &r, qint64 id)
{
    return m_base.preparee(
               QStringLiteral(
                   "INSERT INTO cartes (login, dernier, instant, muette, rapports, arrivee,"
                   " periode_arrivee, ecart) VALUES (?, ?, ?, NULL, 1, ?, ?, ?)"
                   " ON CONFLICT (login) DO UPDATE SET"
                   " dernier = excluded.dernier, instant = excluded.instant,"
                   " muette = NULL, rapports = cartes.rapports + 1,"
                   " arrivee = excluded.arrivee,"
                   " periode_arrivee = excluded.periode_arrivee,"
                   " ecart = excluded.ecart"),
               {r.login, id, r.instant, r.recu, r.periode, r.recu - r.instant}) != nullptr;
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

bool ReportWriter::noterEvenements(const ReceivedReport &r, const Avant &avant,
                                   const Reference &ref)
{
    // The events this report makes, and their notifications, in the same
    // transaction: none is lost, none is made twice.
    QList<EvenementServeur> faits;
    if (avant.muette) {
        EvenementServeur e;
        e.genre = QStringLiteral("retour");
        e.instant = r.recu;
        e.valeur = r.valdec;
        e.periode = avant.periode;
        faits << e;
    }
    // Two reports in time order whose values differ: a change report's own
    // time, or the later report's. A late one changes nothing.
    if (ref.existe && !ref.enRetard && r.valdec && ref.valeur && *r.valdec != *ref.valeur) {
        EvenementServeur e;
        e.genre = QStringLiteral("changement");
        e.instant = r.instant;
        e.valeur = r.valdec;
        e.avant = ref.valeur;
        e.periode = r.periode;
        faits << e;
    }
    for (EvenementServeur &e : faits) {
        e.login = r.login;
        e.enregistre = r.recu;
        e.dernierRecu = avant.recu;
        e.adresse = r.adresse;
        if (!m_evenements.inscrire(e))
            return false;
    }
    return true;
}
