#include <server/storage/Events.h>

#include <server/storage/Database.h>

namespace {

// The longest UPDATE a deadline counts: a period of a century never
// overflows.
constexpr qint64 MaxPeriod = 100LL * 365 * 86400;

// A board's deadline: twice its period and the margin after its last report
// (or after the server's start, when later), UPDATE bounded first.
qint64 deadline(qint64 received, qint64 period, qint64 margin, qint64 from)
{
    const qint64 p = qBound<qint64>(0, period, MaxPeriod);
    return qMax(received, from) + 2 * p * 1000 + margin;
}

} // namespace

struct Events::ReportingBoard
{
    QString login;
    qint64 last = 0;
    qint64 received = 0;
    qint64 period = 0;
    std::optional<int> value;
    QString address;
};

QString Events::lastError() const
{
    return m_base.lastError();
}

bool Events::insert(ServerEvent &e)
{
    // Prepared once: an event comes with many a report.
    QSqlQuery *q = m_base.prepared(
        QStringLiteral("INSERT INTO evenements (login, genre, instant, enregistre, valeur, avant,"
                       " periode, dernier_recu, adresse, a_notifier)"
                       " VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?) RETURNING id"),
        {Records::text(e.login), e.kind, e.instant, e.recorded, Records::value(e.value),
         Records::value(e.before), e.period, e.lastReceived, Records::text(e.address),
         m_markForRules ? 1 : 0});
    if (!q)
        return false;
    if (!q->next()) {
        m_base.setLastError(q->lastError());
        q->finish();
        return false;
    }
    e.id = q->value(0).toLongLong();
    q->finish();
    if (m_markForRules && m_wakePending)
        m_wakePending();
    return true;
}

bool Events::note(ServerEvent e)
{
    if (!m_base.beginTransaction()) {
        m_base.reopenIfLost();
        return false;
    }
    if (!insert(e)) {
        m_base.rollback();
        return false;
    }
    return m_base.commit();
}

std::optional<QList<Events::ReportingBoard>> Events::overdueBoards(qint64 now, qint64 margin,
                                                                   qint64 from)
{
    // When a report last arrived, not the latest report's own: a late one
    // (a sender's clock gone back) counts as well. The deadline is
    // deadline()'s, so that only the boards past it are read with their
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
            .arg(MaxPeriod);
    QSqlQuery *q = m_base.prepared(sql, {now, margin, from, from});
    if (!q)
        return std::nullopt;
    QList<ReportingBoard> result;
    const bool ok = m_base.rows(*q, [&](const QSqlQuery &l) {
        if (l.value(5).isNull())
            return;
        result.append({l.value(0).toString(), l.value(1).toLongLong(), l.value(2).toLongLong(),
                       l.value(3).toLongLong(), Records::readValue(l.value(4)),
                       l.value(5).toString()});
    });
    q->finish();
    return ok ? std::optional(result) : std::nullopt;
}

std::optional<bool> Events::markSilent(const ReportingBoard &c, qint64 limit, qint64 now,
                                       ServerEvent &e)
{
    // Only if no report came meanwhile and no other receiver on the same
    // base marked it first: one event per silence.
    auto q = m_base.request(QStringLiteral("UPDATE cartes SET muette = ? WHERE login = ?"
                                           " AND dernier = ? AND arrivee = ? AND muette IS NULL"),
                            {now, c.login, c.last, c.received});
    if (!q)
        return std::nullopt;
    if (q->numRowsAffected() != 1)
        return false;
    e.login = c.login;
    e.kind = QStringLiteral("muette");
    e.instant = limit;
    e.recorded = now;
    e.value = c.value;
    e.period = c.period;
    e.lastReceived = c.received;
    e.address = c.address;
    if (!insert(e))
        return std::nullopt;
    return true;
}

std::optional<QList<ServerEvent>> Events::markSilentBoards(qint64 now, qint64 margin, qint64 from)
{
    const auto boards = overdueBoards(now, margin, from);
    if (!boards)
        return std::nullopt;
    QList<ServerEvent> made;
    for (const ReportingBoard &c : *boards) {
        const qint64 limit = deadline(c.received, c.period, margin, from);
        if (limit > now)
            continue;
        if (!m_base.beginTransaction())
            return std::nullopt;
        ServerEvent e;
        const std::optional<bool> marked = markSilent(c, limit, now, e);
        if (!marked) {
            m_base.rollback();
            return std::nullopt;
        }
        if (!*marked) {
            m_base.rollback();
            continue;
        }
        if (!m_base.commit())
            return std::nullopt;
        made << e;
    }
    return made;
}

std::optional<ServerEvent> Events::event(qint64 id)
{
    auto q =
        m_base.request(u"SELECT " + Records::EventColumns + u" FROM evenements WHERE id = ?", {id});
    if (!q)
        return std::nullopt;
    if (!q->next()) {
        if (q->lastError().isValid())
            m_base.setLastError(q->lastError());
        else
            m_base.setLastError(QStringLiteral("événement %1 introuvable").arg(id));
        return std::nullopt;
    }
    return Records::event(*q);
}

std::optional<bool> Events::changedSince(const Notification &n)
{
    if (n.bit < 0 || n.bit > 7)
        return false;
    const int mask = 1 << n.bit;
    // Only a change between the event and the hold's end: one after it
    // (a try made late, after quiet hours or a restart) says nothing of
    // the hold.
    auto q = m_base.request(QStringLiteral("SELECT 1 FROM evenements WHERE login = ? AND id > ?"
                                           " AND enregistre <= ? AND genre = 'changement'"
                                           " AND (valeur & ?) <> (avant & ?) LIMIT 1"),
                            {n.login, n.event, n.due, mask, mask});
    if (!q)
        return std::nullopt;
    return q->next();
}
