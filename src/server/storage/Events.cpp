#include <server/storage/Events.h>

#include <server/storage/Database.h>

namespace {

// The longest UPDATE a deadline counts: a period of a century never
// overflows.
constexpr qint64 periodeMax = 100LL * 365 * 86400;

// A board's deadline: twice its period and the margin after its last report
// (or after the server's start, when later), UPDATE bounded first.
qint64 echeance(qint64 recu, qint64 periode, qint64 marge, qint64 depuis)
{
    const qint64 p = qBound<qint64>(0, periode, periodeMax);
    return qMax(recu, depuis) + 2 * p * 1000 + marge;
}

} // namespace

struct Events::CarteVivante
{
    QString login;
    qint64 dernier = 0;
    qint64 recu = 0;
    qint64 periode = 0;
    std::optional<int> valeur;
    QString adresse;
};

QString Events::derniereErreur() const
{
    return m_base.derniereErreur();
}

bool Events::inscrire(EvenementServeur &e)
{
    // Prepared once: an event comes with many a report.
    QSqlQuery *q = m_base.preparee(
        QStringLiteral("INSERT INTO evenements (login, genre, instant, enregistre, valeur, avant,"
                       " periode, dernier_recu, adresse, a_notifier)"
                       " VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?) RETURNING id"),
        {Records::texte(e.login), e.genre, e.instant, e.enregistre, Records::valeur(e.valeur),
         Records::valeur(e.avant), e.periode, e.dernierRecu, Records::texte(e.adresse),
         m_marquer ? 1 : 0});
    if (!q)
        return false;
    if (!q->next()) {
        m_base.noterErreur(q->lastError());
        q->finish();
        return false;
    }
    e.id = q->value(0).toLongLong();
    q->finish();
    if (m_marquer && m_reveil)
        m_reveil();
    return true;
}

bool Events::noter(EvenementServeur e)
{
    if (!m_base.commencer()) {
        m_base.rouvrirSiPerdue();
        return false;
    }
    if (!inscrire(e)) {
        m_base.annuler();
        return false;
    }
    return m_base.valider();
}

std::optional<QList<Events::CarteVivante>> Events::cartesDues(qint64 maintenant, qint64 marge,
                                                              qint64 depuis)
{
    // When a report last arrived, not the latest report's own: a late one
    // (a sender's clock gone back) counts as well. The deadline is
    // echeance()'s, so that only the boards past it are read with their
    // last report: this runs every second on the loop that takes reports,
    // and reading every board's report each time held it up for most of a
    // second on a fleet of 10,000 boards and years of reports. A card
    // whose report is not there is left out, as a join would.
    static const QString sql =
        QStringLiteral(
            "SELECT login, dernier, arrivee, periode,"
            " (SELECT r.valdec FROM rapports r WHERE r.id = v.dernier AND r.instant = v.instant),"
            " (SELECT r.adresse FROM rapports r WHERE r.id = v.dernier AND r.instant = v.instant)"
            " FROM (SELECT login, dernier, instant, COALESCE(arrivee, 0) AS arrivee,"
            " COALESCE(periode_arrivee, 0) AS periode FROM cartes WHERE muette IS NULL) AS v"
            " WHERE ? - 2000 * (CASE WHEN periode < 0 THEN 0 WHEN periode > %1 THEN %1"
            " ELSE periode END) - ? >= (CASE WHEN arrivee > ? THEN arrivee ELSE ? END)")
            .arg(periodeMax);
    QSqlQuery *q = m_base.preparee(sql, {maintenant, marge, depuis, depuis});
    if (!q)
        return std::nullopt;
    QList<CarteVivante> resultat;
    const bool ok = m_base.lignes(*q, [&](const QSqlQuery &l) {
        if (l.value(5).isNull())
            return;
        resultat.append({l.value(0).toString(), l.value(1).toLongLong(), l.value(2).toLongLong(),
                         l.value(3).toLongLong(), Records::lireValeur(l.value(4)),
                         l.value(5).toString()});
    });
    q->finish();
    return ok ? std::optional(resultat) : std::nullopt;
}

std::optional<bool> Events::marquerMuette(const CarteVivante &c, qint64 limite, qint64 maintenant,
                                          EvenementServeur &e)
{
    // Only if no report came meanwhile and no other receiver on the same
    // base marked it first: one event per silence.
    auto q = m_base.requete(QStringLiteral("UPDATE cartes SET muette = ? WHERE login = ?"
                                           " AND dernier = ? AND arrivee = ? AND muette IS NULL"),
                            {maintenant, c.login, c.dernier, c.recu});
    if (!q)
        return std::nullopt;
    if (q->numRowsAffected() != 1)
        return false;
    e.login = c.login;
    e.genre = QStringLiteral("muette");
    e.instant = limite;
    e.enregistre = maintenant;
    e.valeur = c.valeur;
    e.periode = c.periode;
    e.dernierRecu = c.recu;
    e.adresse = c.adresse;
    if (!inscrire(e))
        return std::nullopt;
    return true;
}

std::optional<QList<EvenementServeur>> Events::marquerMuettes(qint64 maintenant, qint64 marge,
                                                              qint64 depuis)
{
    const auto cartes = cartesDues(maintenant, marge, depuis);
    if (!cartes)
        return std::nullopt;
    QList<EvenementServeur> faits;
    for (const CarteVivante &c : *cartes) {
        const qint64 limite = echeance(c.recu, c.periode, marge, depuis);
        if (limite > maintenant)
            continue;
        if (!m_base.commencer())
            return std::nullopt;
        EvenementServeur e;
        const std::optional<bool> marquee = marquerMuette(c, limite, maintenant, e);
        if (!marquee) {
            m_base.annuler();
            return std::nullopt;
        }
        if (!*marquee) {
            m_base.annuler();
            continue;
        }
        if (!m_base.valider())
            return std::nullopt;
        faits << e;
    }
    return faits;
}

std::optional<EvenementServeur> Events::evenement(qint64 id)
{
    auto q = m_base.requete(
        u"SELECT " + Records::colonnesEvenement + u" FROM evenements WHERE id = ?", {id});
    if (!q)
        return std::nullopt;
    if (!q->next()) {
        if (q->lastError().isValid())
            m_base.noterErreur(q->lastError());
        else
            m_base.noterErreur(QStringLiteral("événement %1 introuvable").arg(id));
        return std::nullopt;
    }
    return Records::evenement(*q);
}

std::optional<bool> Events::changeeDepuis(const Notification &n)
{
    if (n.bit < 0 || n.bit > 7)
        return false;
    const int masque = 1 << n.bit;
    // Only a change between the event and the hold's end: one after it
    // (a try made late, after quiet hours or a restart) says nothing of
    // the hold.
    auto q = m_base.requete(QStringLiteral("SELECT 1 FROM evenements WHERE login = ? AND id > ?"
                                           " AND enregistre <= ? AND genre = 'changement'"
                                           " AND (valeur & ?) <> (avant & ?) LIMIT 1"),
                            {n.login, n.evenement, n.du, masque, masque});
    if (!q)
        return std::nullopt;
    return q->next();
}
