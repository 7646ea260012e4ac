#pragma once

#include <server/http/Router.h>
#include <server/storage/Records.h>
#include <server/storage/TimeShares.h>

#include <functional>
#include <memory>

class HttpConnection;
class History;
struct PartsEnCours;

// The history page: its files and the data it reads (the boards' state,
// a board's series and last reports, the CSV export). Who may read it is
// the server's gate, given to ajouterA().
class HistoryPage final
{
public:
    static constexpr int maxExports = 4;
    // An export reads that many rows per query, and the next query waits
    // until less than HttpConnection::seuilEcriture bytes are left to send:
    // its memory stays the same whatever the period.
    static constexpr int lignesParMorceau = 500;
    // A period with change reports and at most this many reports gets each
    // report's exact time and value, for the timeline's exact edges.
    static constexpr int maxEtats = 5000;
    // The shares of time ON over a long period are computed from that many
    // reports at a time, each piece a query of its own that starts where the
    // last one ended, the next piece after the events waiting (a report
    // that arrives meanwhile is stored between two pieces).
    static constexpr int rapportsParMorceauParts = 2000;

    // exportsEnCours counts the exports being sent, this one's excepted.
    HistoryPage(History &base, std::function<qsizetype()> exportsEnCours);

    // Adds the page's paths for GET and HEAD, each behind the gate.
    void ajouterA(Router &router, const std::function<Router::Handler(Router::Handler)> &garde);

private:
    void fichier(HttpConnection *c);
    void etat(HttpConnection *c);
    void serie(HttpConnection *c);
    void rapports(HttpConnection *c);
    void evenements(HttpConnection *c);
    void parts(HttpConnection *c);
    void avancerParts(HttpConnection *c, const std::shared_ptr<PartsEnCours> &calcul);
    void repondreParts(HttpConnection *c, const Serie &s, qint64 rapports,
                       const QList<TimeShares::Intervalle> &intervalles);
    void alertes(HttpConnection *c);
    void exporter(HttpConnection *c);
    void indisponible(HttpConnection *c);

    History &m_base;
    std::function<qsizetype()> m_exportsEnCours;
};
