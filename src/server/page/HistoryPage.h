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
struct SharesInProgress;

// The history page: its files and the data it reads (the boards' state,
// a board's series and last reports, the CSV export). Who may read it is
// the server's gate, given to addTo(). Everything that reads the base
// runs on the workers, each with its connection; the page's own files are
// served at once.
class HistoryPage final
{
public:
    static constexpr int MaxExports = 4;
    // An export reads that many rows per query, and the next query waits
    // until less than HttpConnection::WriteThreshold bytes are left to send:
    // its memory stays the same whatever the period.
    static constexpr int RowsPerChunk = 2000;
    // A period with change reports and at most this many reports gets each
    // report's exact time and value, for the timeline's exact edges.
    static constexpr int MaxStates = 5000;
    // The shares of time ON over a long period are computed from that many
    // reports at a time, each piece a query and a job of its own that starts
    // where the last one ended.
    static constexpr int ReportsPerSharesChunk = 2000;

    // What a worker makes of a read, handed to the connection on the loop.
    struct Reply
    {
        int code = 200;
        QByteArray type = "application/json";
        QByteArray body;
        QByteArray headers;
    };
    // One of the data requests, run on a worker with its connection.
    using ReadHandler = Reply (*)(WorkerPool::Worker &, History &, const HttpRequest &);

    explicit HistoryPage(WorkerPool &workers);

    // Where /metrics takes the server's tallies, on the event loop.
    void setTalliesSource(std::function<ServerTallies()> talliesSource)
    {
        m_talliesSource = std::move(talliesSource);
    }

    // Adds the page's paths for GET and HEAD, each behind the gate.
    void addTo(Router &router, const std::function<Router::Handler(Router::Handler)> &guard);

private:
    static void file(HttpConnection *c);
    void read(HttpConnection *c, ReadHandler reading);
    void metrics(HttpConnection *c);
    void parts(HttpConnection *c);
    void advanceShares(HttpConnection *c, const std::shared_ptr<SharesInProgress> &state);
    void exportCsv(HttpConnection *c);

    WorkerPool &m_workers;
    std::function<ServerTallies()> m_talliesSource;
    // Exports under way, each place given back when its connection ends
    // (which may be after this page is gone, at the server's end).
    std::shared_ptr<int> m_exports = std::make_shared<int>(0);
};
