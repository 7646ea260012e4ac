#pragma once

#include <server/storage/Database.h>
#include <server/storage/Events.h>
#include <server/storage/History.h>
#include <server/storage/Outbox.h>
#include <server/storage/ReportWriter.h>

#include <functional>
#include <memory>

// The reports' base as the receiver's loop uses it: its connection, made
// and migrated at start, and the rooms that work on it (reports written,
// history read, events, outbox), all on that one connection and thread.
// Another thread reads through a History of its own on its own connection
// (base().nouvelleConnexion()).
class Store final
{
public:
    // Opens the base, brings its schema forward and checks it; null and a
    // French reason when it cannot.
    static std::unique_ptr<Store> ouvrir(const QString &adresse, QString &erreur);

    Database &base() { return *m_base; }
    ReportWriter &rapports() { return m_rapports; }
    History &historique() { return m_historique; }
    Events &evenements() { return m_evenements; }
    Outbox &envois() { return m_envois; }

    // The rules that turn events into notifications; without them events
    // are kept all the same. With them, an event is marked for its rules
    // and reveil is called: the outbox makes its notifications later, off
    // the report's way.
    void alerter(Alerteur alerteur, std::function<void()> reveil);

private:
    explicit Store(std::unique_ptr<Database> base);

    std::unique_ptr<Database> m_base;
    Events m_evenements;
    ReportWriter m_rapports;
    History m_historique;
    Outbox m_envois;
};
