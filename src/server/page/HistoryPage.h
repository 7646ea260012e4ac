#pragma once

#include <server/http/Router.h>
#include <server/page/Metrics.h>
#include <server/storage/WorkerPool.h>

#include <QByteArray>
#include <functional>
#include <memory>

class HttpConnection;
class History;
struct HttpRequest;
struct PartsEnCours;

// The history page: its files and the data it reads (the boards' state,
// a board's series and last reports, the CSV export). Who may read it is
// the server's gate, given to ajouterA(). Everything that reads the base
// runs on the workers, each with its connection; the page's own files are
// served at once.
class HistoryPage final
{
public:
    static constexpr int maxExports = 4;
    // An export reads that many rows per query, and the next query waits
    // until less than HttpConnection::seuilEcriture bytes are left to send:
    // its memory stays the same whatever the period.
    static constexpr int lignesParMorceau = 2000;
    // A period with change reports and at most this many reports gets each
    // report's exact time and value, for the timeline's exact edges.
    static constexpr int maxEtats = 5000;
    // The shares of time ON over a long period are computed from that many
    // reports at a time, each piece a query and a job of its own that starts
    // where the last one ended.
    static constexpr int rapportsParMorceauParts = 2000;

    // What a worker makes of a read, handed to the connection on the loop.
    struct Reponse
    {
        int code = 200;
        QByteArray type = "application/json";
        QByteArray corps;
        QByteArray entetes;
    };
    // One of the data requests, run on a worker with its connection.
    using Lecture = Reponse (*)(WorkerPool::Poste &, History &, const HttpRequest &);

    explicit HistoryPage(WorkerPool &travail);

    // Where /metrics takes the server's tallies, on the event loop.
    void releverAvec(std::function<ServerTallies()> releve) { m_releve = std::move(releve); }

    // Adds the page's paths for GET and HEAD, each behind the gate.
    void ajouterA(Router &router, const std::function<Router::Handler(Router::Handler)> &garde);

private:
    static void fichier(HttpConnection *c);
    void lire(HttpConnection *c, Lecture lecture);
    void metriques(HttpConnection *c);
    void parts(HttpConnection *c);
    void avancerParts(HttpConnection *c, const std::shared_ptr<PartsEnCours> &etat);
    void exporter(HttpConnection *c);

    WorkerPool &m_travail;
    std::function<ServerTallies()> m_releve;
    // Exports under way, each place given back when its connection ends
    // (which may be after this page is gone, at the server's end).
    std::shared_ptr<int> m_exports = std::make_shared<int>(0);
};
