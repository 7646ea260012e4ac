#pragma once

#include <server/storage/Database.h>
#include <server/storage/Events.h>
#include <server/storage/History.h>
#include <server/storage/Outbox.h>
#include <server/storage/ReportWriter.h>

#include <QStringList>

#include <functional>
#include <memory>
#include <optional>

// The reports' base as the receiver's loop uses it: its connection, made
// and migrated at start, and the rooms that work on it (reports written,
// history read, events, outbox), all on that one connection and thread.
// Another thread reads through a History of its own on its own connection
// (base().newConnection()).
class Store final
{
public:
    // Opens the base, brings its schema forward and checks it; null and a
    // French reason when it cannot.
    static std::unique_ptr<Store> open(const QString &address, QString &error);

    Database &base() { return *m_base; }
    ReportWriter &reports() { return m_reports; }
    History &history() { return m_history; }
    Events &events() { return m_events; }
    Outbox &deliveries() { return m_sendings; }

    // The rules that turn events into notifications; without them events
    // are kept all the same. With them, an event is marked for its rules
    // and reveil is called: the outbox makes its notifications later, off
    // the report's way.
    void setAlerter(Alerter rules, std::function<void()> wake);

    // On PostgreSQL, the months ahead made (this one and the next two),
    // and with a retention of conserver months the months that ended
    // before the month conserver months ago dropped, with their summaries
    // and the boards whose last report went; the months dropped, nullopt
    // on error (lastError()). Nothing on SQLite.
    std::optional<QStringList> maintain(qint64 now, std::optional<int> keepMonths);

private:
    explicit Store(std::unique_ptr<Database> base);

    std::unique_ptr<Database> m_base;
    Events m_events;
    ReportWriter m_reports;
    History m_history;
    Outbox m_sendings;
};
