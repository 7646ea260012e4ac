/*
 * Turns flagged events into pending notification rows, then hands them out for sending and records
 * how each ended. notifyEvents reads up to n flagged events in one transaction, and notify claims
 * each one and inserts one row per Dispatch that m_alerter returns. takeDue then leases due rows
 * by moving their prochain forward. The caller settles each leased row with markDelivered,
 * markCancelled, postpone or markFailed. nextDue tells when the next pending row falls due.
 */
#include <server/storage/Outbox.h>

#include <server/storage/Database.h>

#include <QUrl>

#include <limits>

QString Outbox::lastError() const
{
    return m_base.lastError();
}

bool Outbox::notify(const QList<ServerEvent> &events)
{
    for (const ServerEvent &e : events) {
        // Another receiver on the same base may have taken it meanwhile.
        QSqlQuery *claim = m_base.prepared(QStringLiteral("UPDATE evenements SET a_notifier = 0"
                                                          " WHERE id = ? AND a_notifier = 1"),
                                           {e.id});
        if (!claim)
            return false;
        // No row changed means another receiver cleared the flag first, so this event gets no rows
        // from here.
        if (claim->numRowsAffected() != 1)
            continue;
        for (const Dispatch &sending : m_alerter(e)) {
            // Both du and prochain start at this value: du stays fixed for the abandon test in
            // markFailed, while prochain moves with leases and retries.
            const qint64 due = e.recorded + sending.wait;
            if (!m_base.prepared(
                    QStringLiteral("INSERT INTO notifications (evenement, login, regle, canal,"
                                   " cible, type, masque, etat, essais, bit, du, prochain, fin,"
                                   " erreur) VALUES (?, ?, ?, ?, ?, ?, ?, 'attente', 0, ?, ?, ?,"
                                   " 0, '')"),
                    {e.id, Records::text(e.login), Records::text(sending.rule),
                     Records::text(sending.channel), Records::text(sending.target),
                     Records::text(sending.type), sending.mask, sending.bit, due, due}))
                return false;
        }
    }
    return true;
}

std::optional<int> Outbox::notifyEvents(int n)
{
    // With no alerter, no event is read or cleared, and nothing counts as done.
    if (!m_alerter)
        return 0;
    if (!m_base.beginTransaction()) {
        // A failed begin may mean the connection dropped; it is reopened for the next call.
        m_base.reopenIfLost();
        return std::nullopt;
    }
    QList<ServerEvent> events;
    {
        auto q = m_base.request(u"SELECT " + Records::EventColumns +
                                    u" FROM evenements WHERE a_notifier = 1 ORDER BY id LIMIT ?",
                                {n});
        if (!q || !m_base.rows(*q, [&](const QSqlQuery &l) { events << Records::event(l); })) {
            m_base.rollback();
            return std::nullopt;
        }
    }
    if (!notify(events)) {
        m_base.rollback();
        return std::nullopt;
    }
    if (!m_base.commit())
        return std::nullopt;
    // This count includes events that another receiver claimed first, because it is the number
    // read, not the number this call claimed.
    return static_cast<int>(events.size());
}

std::optional<QList<Notification>> Outbox::takeDue(qint64 now, qint64 lease, int n)
{
    QList<Notification> due;
    {
        auto q = m_base.request(u"SELECT " + Records::NotificationColumns +
                                    u" FROM notifications WHERE etat = 'attente' AND prochain <= ?"
                                    u" ORDER BY prochain, id LIMIT ?",
                                {now, n});
        if (!q || !m_base.rows(*q, [&](const QSqlQuery &l) { due << Records::notification(l); }))
            return std::nullopt;
    }
    QList<Notification> taken;
    for (Notification &d : due) {
        // The match on the old prochain makes the lease exclusive: of two receivers that read the
        // same row, only one changes it. With now = 1000 and lease = 30000, prochain becomes
        // 31000, and the row is not due again until then.
        auto q = m_base.request(QStringLiteral("UPDATE notifications SET prochain = ? WHERE id = ?"
                                               " AND prochain = ? AND etat = 'attente'"),
                                {now + lease, d.id, d.nextTry});
        if (!q)
            return std::nullopt;
        if (q->numRowsAffected() == 1) {
            d.nextTry = now + lease;
            taken << d;
        }
    }
    return taken;
}

bool Outbox::markDelivered(qint64 id, qint64 now)
{
    return m_base.execute(QStringLiteral("UPDATE notifications SET etat = 'livree', fin = ?,"
                                         " essais = essais + 1 WHERE id = ?"),
                          {now, id});
}

bool Outbox::markCancelled(qint64 id, qint64 now)
{
    return m_base.execute(
        QStringLiteral("UPDATE notifications SET etat = 'annulee', fin = ? WHERE id = ?"),
        {now, id});
}

bool Outbox::postpone(qint64 id, qint64 until)
{
    return m_base.execute(QStringLiteral("UPDATE notifications SET prochain = ? WHERE id = ?"),
                          {until, id});
}

qint64 Outbox::retryDelay(int attempts)
{
    // 1 s, 2 s, 4 s... then every 10 minutes.
    constexpr qint64 cap = 10 * 60 * 1000;
    // attempts 1 gives 1000 ms, 3 gives 4000, and 10 gives 512000. From 11 the shift passes the
    // cap, so 600000. The test at 20 keeps the shift from growing without limit.
    return attempts >= 20 ? cap : qMin(cap, qint64(1000) << qMax(0, attempts - 1));
}

QString Outbox::displayedTarget(const QString &target)
{
    const QUrl url(target);
    if (!url.isValid() || url.password().isEmpty())
        return target;
    return url.toString(QUrl::RemovePassword);
}

bool Outbox::markFailed(const Notification &n, const QString &error, qint64 now, qint64 abandon)
{
    const int attempts = n.attempts + 1;
    // With due = 0 and abandon = 3600000, a failure at now = 3600000 marks the row morte and sets
    // fin to now. Otherwise fin stays 0.
    const bool dead = now - n.due >= abandon;
    return m_base.execute(
        QStringLiteral("UPDATE notifications SET essais = ?, erreur = ?, etat = ?,"
                       " prochain = ?, fin = ? WHERE id = ?"),
        {attempts, error, dead ? QStringLiteral("morte") : QStringLiteral("attente"),
         now + retryDelay(attempts), dead ? now : qint64(0), n.id});
}

std::optional<qint64> Outbox::nextDue()
{
    auto q = m_base.request(
        QStringLiteral("SELECT MIN(prochain) FROM notifications WHERE etat = 'attente'"));
    if (!q)
        return std::nullopt;
    if (!q->next()) {
        m_base.setLastError(q->lastError());
        return std::nullopt;
    }
    // MIN over no pending rows is NULL, and the maximum qint64 stands for "nothing to wait for".
    return q->value(0).isNull() ? std::numeric_limits<qint64>::max() : q->value(0).toLongLong();
}
