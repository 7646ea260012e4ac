#pragma once

#include <server/storage/Records.h>

#include <QList>
#include <functional>
#include <optional>

class Database;

// The events the server sees happen to the boards: kept in the base, each
// in the transaction of what made it, and marked for their notifications
// when there are rules (the outbox makes them later, off the report's way).
class Events final
{
public:
    explicit Events(Database &base)
        : m_base(base)
    {}

    QString lastError() const;

    // With rules, each event stored is marked for them and reveil called;
    // without, events are kept all the same.
    void setMarking(bool withRules, std::function<void()> wake)
    {
        m_markForRules = withRules;
        m_wakePending = std::move(wake);
    }

    // Inside an open transaction: the event, its id set.
    bool insert(ServerEvent &e);
    // Stores an event the intake does not make (a refused report); false on error.
    bool note(ServerEvent e);
    // Boards past their deadline, 2 x UPDATE + marge after a report of
    // theirs last arrived, whatever its date (and after depuis, the server's start:
    // a receiver that was stopped gives its boards their time again), are
    // marked silent, each with its event; the events made.
    std::optional<QList<ServerEvent>> markSilentBoards(qint64 now, qint64 margin, qint64 from);
    // An event by its number.
    std::optional<ServerEvent> event(qint64 id);
    // Whether the input a hold watches changed after its event and by the
    // hold's end (its first due time).
    std::optional<bool> changedSince(const Notification &n);

private:
    struct ReportingBoard;
    // The boards still reporting whose deadline is past.
    std::optional<QList<ReportingBoard>> overdueBoards(qint64 now, qint64 margin, qint64 from);
    // One board found silent, in a transaction of its own; false when
    // another receiver (or a report) was first.
    std::optional<bool> markSilent(const ReportingBoard &c, qint64 limit, qint64 now,
                                   ServerEvent &e);

    Database &m_base;
    bool m_markForRules = false;
    std::function<void()> m_wakePending;
};
