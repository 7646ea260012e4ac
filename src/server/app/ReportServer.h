#pragma once

#include <server/http/AddressQuota.h>
#include <server/http/FailedLogins.h>
#include <server/http/Router.h>
#include <server/page/HistoryPage.h>
#include <server/storage/Accounts.h>
#include <server/storage/Readers.h>
#include <server/storage/Store.h>
#include <server/storage/WorkerPool.h>

#include <QFile>
#include <QHash>
#include <QHostAddress>
#include <QMap>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QStringList>
#include <QTcpServer>
#include <array>
#include <functional>
#include <memory>

#include <QElapsedTimer>
#include <QTimer>
#include <optional>

class HttpConnection;

// The receiver's HTTP side: a POST to any path is a report; GET serves the
// history page, its data and the CSV export. Every answer closes the
// connection, as HTTP/1.0 does.
//
// Reports come first: the event loop only takes them (reads, stores,
// answers). What a reader asks for (the page's data, exports, readers'
// passwords) runs on a few worker threads, each with its own connection to
// the base, and is bounded as a whole and per address, beyond which it is
// refused at once; so are connections per address, so that no one address
// holds the door shut for the boards.
class ReportServer final : public QObject
{
    Q_OBJECT

public:
    static constexpr int MaxConnections = 1000;
    // Connections of one address whose request is not read yet.
    static constexpr int MaxConnectionsPerAddress = 32;
    // Connections of one address answered whole and left to drain (the
    // client reading the answer, then closing): past these, the next ones
    // close as soon as their client holds the answer, so that an address
    // asking again and again cannot fill the door with finished answers.
    static constexpr int MaxDrainingPerAddress = 32;
    // Reads under way or waiting for a worker, a password check included,
    // their connections' places held until they end. A page asks for about
    // ten things at once; behind a proxy, its readers share its address.
    static constexpr int MaxReads = 64;
    static constexpr int MaxReadsPerAddress = 16;
    // Readers' passwords waiting to be checked (a slow hash each), apart
    // from the reads: guesses from many addresses fill these, and readers
    // already let in still read.
    static constexpr int MaxVerifications = 32;
    static constexpr int MaxVerificationsPerAddress = 4;
    static constexpr int DefaultThreads = 2;
    // Reports that arrive together are written in one transaction: once
    // the lot holds BatchSize of them, or batchWindow ms after its first.
    // With no window, the lot is what was read by the next turn of the
    // event loop: a lone sender waits for nobody, and the reports that
    // come while a lot is written make the next one.
    static constexpr int BatchSize = 64;
    static constexpr int batchWindow = 0;
    // A report that would wait longer than this for its commit is answered
    // 503 at once, before any work on the base (see shedReport()).
    static constexpr qint64 MaxReportWaitMs = 500;
    // Retry-After of such an answer, in seconds: at least MinRetryAfter,
    // longer the more reports arrive for each one taken, at most MaxRetryAfter.
    static constexpr int MinRetryAfter = 2;
    static constexpr int MaxRetryAfter = 30;

    // openReadConnection opens a worker's own connection to the same base, on
    // that worker's thread; fils workers.
    ReportServer(Store &base, WorkerPool::Opener openReadConnection, int threads,
                 std::optional<Accounts> accounts, QFile *csv, QObject *parent = nullptr);
    ~ReportServer() override;

    bool listen(const QHostAddress &address, quint16 port);
    // Why listening failed, in French (Qt's English text after it).
    QString error() const;
    quint16 port() const { return m_server.serverPort(); }

    // People who may read the history (page, data, export) from anywhere,
    // logging in. Without them, only this machine may, not through a proxy.
    void allowReaders(Readers readers);
    // Names that a page request's Host may carry besides an address of this
    // machine and localhost (the name behind which a proxy serves it).
    void allowHosts(const QStringList &names);

    // Where /metrics reads the notifications delivered, failed tries and
    // abandoned since start.
    void setNotificationCounts(std::function<std::array<qint64, 3>()> counts)
    {
        m_notifications = std::move(counts);
    }

    // Lots of another size or window, in ms.
    void setBatching(int size, int windowMs);

    // Stops accepting, lets the requests under way finish (2 s at most),
    // then emits stopped().
    void stop();

Q_SIGNALS:
    void stopped();

private:
    void acceptConnections();
    void handle(HttpConnection *c);
    void receiveReport(HttpConnection *c);
    // Answers 503 and returns true when the receiver is full.
    bool shedReport(HttpConnection *c);
    void addToBatch(HttpConnection *c, ReceivedReport r);
    void writeBatch();
    void replyToReport(HttpConnection *c, const ReceivedReport &r, ReportWriter::Result result);
    void copyToCsv(const QString &line);
    // The history's gate: page() answers once the client may read.
    void servePage(HttpConnection *c, const Router::Handler &page);
    void replyWritten(HttpConnection *c);
    bool isKnownHost(const HttpConnection *c) const;
    bool refuseIfLockedOut(HttpConnection *c, const QHostAddress &peer);
    bool admit(HttpConnection *c, const QHostAddress &peer);
    void checkNext(const QByteArray &address);
    void onChecked(const QByteArray &address, std::optional<bool> valid);
    void end(HttpConnection *c);

    // A reader's login waiting for its password to be checked.
    struct Verification
    {
        QPointer<HttpConnection> connection;
        Router::Handler page;
        QHostAddress peer;
        QByteArray key;
        QString name;
        QByteArray password;
    };
    Verification remove(QList<Verification> &queue);

    Store &m_base;
    std::optional<Accounts> m_accounts;
    QFile *m_csv;
    QTcpServer m_server;
    // Before the page, which hands it its reads; stopped first, in the
    // destructor, since its work reads m_readers.
    std::unique_ptr<WorkerPool> m_workers;
    HistoryPage m_page;
    Router m_router;
    // Each connection and its client's address (gone from the socket once
    // the client has left).
    QHash<HttpConnection *, QHostAddress> m_connections;
    // The connections whose request is not read yet, and their places.
    QSet<HttpConnection *> m_waiting;
    AddressQuota m_places{MaxConnectionsPerAddress, MaxConnections};
    // The connections answered whole and draining, and their places.
    QSet<HttpConnection *> m_draining;
    AddressQuota m_drains{MaxDrainingPerAddress, MaxConnections};
    // The connections that hold a read's place, until they end.
    QSet<HttpConnection *> m_reading;
    AddressQuota m_reads{MaxReadsPerAddress, MaxReads};
    bool m_stopping = false;
    bool m_csvFailing = false;
    std::optional<Readers> m_readers;
    QStringList m_hosts;
    FailedLogins m_failedLogins;
    // Logins already checked, by a keyed hash of their Authorization header,
    // so that a page's every request does not cost a slow hash.
    QSet<QByteArray> m_authenticated;
    QByteArray m_authenticatedKey;
    // Per address, the logins waiting for their password to be checked, the
    // first one being checked: one at a time per address, so that a burst
    // of guesses is counted as it goes, each seeing the refusals of those
    // before it; addresses side by side on the workers.
    QHash<QByteArray, QList<Verification>> m_toCheck;
    AddressQuota m_verifications{MaxVerificationsPerAddress, MaxVerifications};
    // The reports waiting for their lot's transaction.
    struct BatchedReport
    {
        QPointer<HttpConnection> connection;
        ReceivedReport report;
    };
    QList<BatchedReport> m_batch;
    int m_batchSize = BatchSize;
    // Load shedding. The lots are written on the event loop, which meanwhile
    // neither accepts nor reads: a report waits in the kernel, then behind
    // the lots written after it was read. Each connection keeps how long
    // it may have waited in the kernel: the time spent writing between the
    // accept before its own and its own.
    QElapsedTimer m_clock;
    qint64 m_writingSinceAcceptMs = 0;
    QHash<HttpConnection *, qint64> m_inKernelMs;
    // When the last lot was written (m_clock), -1 before the first.
    qint64 m_lastBatchEndMs = -1;
    // Reports written per second of writing, measured over the last lots
    // (0 until the first lot).
    double m_commitRate = 0;
    // Reports that came and reports taken, this second and the one before:
    // how much more is asked than taken sets Retry-After.
    qint64 m_windowStartMs = 0;
    qint64 m_offered = 0, m_taken = 0, m_offeredBefore = 0, m_takenBefore = 0;
    qint64 m_shed = 0;
    // Reports refused since start, by reason, for /metrics.
    QMap<QByteArray, qint64> m_refusals;
    std::function<std::array<qint64, 3>()> m_notifications;
    QTimer m_batchTimer;
};
