#pragma once

#include <QHash>
#include <QObject>
#include <QString>

#include <any>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

class Database;
class History;

// A few threads that do the work a reader asks for (the history's data,
// an export's pieces, a reader's password), so that the event loop only
// takes reports. Each thread opens its own connection to the base when it
// first needs one: Qt SQL connections are used only by the thread that
// made them. Work runs in the order it was asked for; its result is handed
// back on the thread that owns the pool.
class WorkerPool final : public QObject
{
    Q_OBJECT

public:
    using Opener = std::function<std::unique_ptr<Database>(QString &error)>;
    // Set once the work is no longer wanted (its client gone): work not
    // begun is dropped, long work stops between its pieces.
    using CancelFlag = std::shared_ptr<const std::atomic_bool>;

    // One thread's own things, handed to each piece of work it runs.
    class Worker final
    {
    public:
        // The history on its connection, opened now if need be; null (and
        // error()) when the base cannot be reached.
        History *history();
        QString error() const { return m_error; }
        // After a failure: the next call to base() opens a new connection
        // (a PostgreSQL server that restarted dropped this one).
        void dropConnection();

    private:
        friend class WorkerPool;
        explicit Worker(const Opener &open);
        ~Worker();
        Worker(const Worker &) = delete;
        Worker &operator=(const Worker &) = delete;
        const Opener &m_opener;
        std::unique_ptr<Database> m_base;
        std::unique_ptr<History> m_history;
        QString m_error;
    };

    WorkerPool(Opener open, int threads, QObject *parent = nullptr);
    // Drops the work not begun and waits for the work under way.
    ~WorkerPool() override;
    WorkerPool(const WorkerPool &) = delete;
    WorkerPool &operator=(const WorkerPool &) = delete;

    // Each kind of work waits in a line of its own, and the threads take
    // from the lines in turn: a long read does not make a fast export's
    // next piece, or a reader's password, wait behind every other long
    // read. Work is kept short (a long read goes in pieces, each asked for
    // again), so that taking turns is fair.
    enum class Lane
    {
        Data,
        Pieces,
        Passwords
    };
    static constexpr int LaneCount = 3;

    // job(poste) on one of the threads, then continuation(its result) on this
    // pool's thread; when abandon was set before it began, neither, but
    // cancelled() on this pool's thread.
    template<typename T>
    void run(Lane lane, CancelFlag abandon, std::function<T(Worker &)> job,
             std::function<void(T)> continuation, std::function<void()> cancelled = {})
    {
        enqueue(
            lane, std::move(abandon),
            [job = std::move(job)](Worker &p) { return std::any(job(p)); },
            [continuation = std::move(continuation),
             cancelled = std::move(cancelled)](std::any &r) {
                if (r.has_value())
                    continuation(std::any_cast<T>(std::move(r)));
                else if (cancelled)
                    cancelled();
            });
    }

    // At most that many threads at once on that line's work (all of them
    // by default): a burst of slow hashes leaves a thread, and a processor,
    // to the rest.
    void setMaxThreads(Lane lane, int threads);

private:
    struct Job
    {
        quint64 id = 0;
        int lane = 0;
        CancelFlag abandon;
        std::function<std::any(Worker &)> task;
    };

    void enqueue(Lane lane, CancelFlag abandon, std::function<std::any(Worker &)> task,
                 std::function<void(std::any &)> continuation);
    void threadLoop();
    void finish(quint64 id, std::any &result);

    Opener m_opener;
    std::mutex m_mutex;
    std::condition_variable m_wakePending;
    std::deque<Job> m_queues[LaneCount];
    int m_lastLane = 0; // the line served last
    int m_inProgress[LaneCount] = {};
    int m_max[LaneCount] = {};
    bool m_stopping = false;
    std::vector<std::thread> m_threads;
    // Only on the pool's thread: what to do with each result.
    QHash<quint64, std::function<void(std::any &)>> m_continuations;
    quint64 m_lastId = 0;
};
