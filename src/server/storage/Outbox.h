#pragma once

#include <server/storage/Records.h>

#include <QList>
#include <optional>

class Database;

// The notifications waiting to be sent, kept in the base: made from the
// marked events in batches, taken by whoever sends them (a receiver among
// several on one base), then delivered, put off, cancelled or abandoned.
class Outbox final
{
public:
    explicit Outbox(Database &base)
        : m_base(base)
    {}

    QString lastError() const;

    // The rules that turn events into notifications.
    void setAlerter(Alerter rules) { m_alerter = std::move(rules); }
    bool hasAlerter() const { return bool(m_alerter); }

    // The notifications of up to n marked events, oldest first, in one
    // transaction; how many events were looked at, nullopt on error.
    std::optional<int> notifyEvents(int n);
    // Up to n notifications due at maintenant, each taken for bail ms (its
    // next try moved past it, so that another receiver on the same base,
    // or this one after a crash, tries it only once that has passed).
    std::optional<QList<Notification>> takeDue(qint64 now, qint64 lease, int n);
    bool markDelivered(qint64 id, qint64 now);
    bool markCancelled(qint64 id, qint64 now);
    // Put off, untried, until a rule's quiet hours are over.
    bool postpone(qint64 id, qint64 until);
    // A failed try: again after a delay that doubles with each try, or in
    // the dead letters once abandon ms have passed since it was first due.
    bool markFailed(const Notification &n, const QString &error, qint64 now, qint64 abandon);
    // The next time a notification waiting is due, if any.
    std::optional<qint64> nextDue();

    // The delay before try essais + 1, after essais failures.
    static qint64 retryDelay(int attempts);
    // A notification's destination as it may be shown (page, log): a hook
    // address without the password it may carry.
    static QString displayedTarget(const QString &target);

private:
    bool notify(const QList<ServerEvent> &events);

    Database &m_base;
    Alerter m_alerter;
};
