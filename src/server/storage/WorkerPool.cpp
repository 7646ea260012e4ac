#include <server/storage/WorkerPool.h>

#include <server/storage/Database.h>
#include <server/storage/History.h>

#include <QMetaObject>

#ifdef Q_OS_LINUX
#include <sys/resource.h>
#include <unistd.h>
#endif

WorkerPool::Worker::Worker(const Opener &open)
    : m_opener(open)
{}

WorkerPool::Worker::~Worker() = default;

History *WorkerPool::Worker::history()
{
    if (!m_base) {
        m_error.clear();
        m_base = m_opener(m_error);
        if (m_base)
            m_history = std::make_unique<History>(*m_base);
    }
    return m_history.get();
}

void WorkerPool::Worker::dropConnection()
{
    if (m_base)
        m_error = m_base->lastError();
    m_history.reset();
    m_base.reset();
}

WorkerPool::WorkerPool(Opener open, int threads, QObject *parent)
    : QObject(parent)
    , m_opener(std::move(open))
{
    for (int &max : m_max)
        max = std::max(1, threads);
    for (int i = 0; i < std::max(1, threads); ++i)
        m_threads.emplace_back([this] { threadLoop(); });
}

void WorkerPool::setMaxThreads(Lane lane, int threads)
{
    const std::lock_guard lock(m_mutex);
    m_max[static_cast<int>(lane)] = std::max(1, threads);
}

WorkerPool::~WorkerPool()
{
    {
        const std::lock_guard lock(m_mutex);
        m_stopping = true;
        for (std::deque<Job> &file : m_queues)
            file.clear();
    }
    m_wakePending.notify_all();
    for (std::thread &f : m_threads)
        f.join();
}

void WorkerPool::enqueue(Lane lane, CancelFlag abandon, std::function<std::any(Worker &)> task,
                         std::function<void(std::any &)> continuation)
{
    const quint64 id = ++m_lastId;
    m_continuations.insert(id, std::move(continuation));
    {
        const std::lock_guard lock(m_mutex);
        m_queues[static_cast<int>(lane)].push_back(
            Job{id, static_cast<int>(lane), std::move(abandon), std::move(task)});
    }
    m_wakePending.notify_one();
}

void WorkerPool::threadLoop()
{
#ifdef Q_OS_LINUX
    // A little behind the loop that takes the reports, when both want the
    // processor: a burst of readers' password checks (a slow hash each)
    // then does not slow a report down. Linux sets a nice value per thread.
    ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 5);
#endif
    // Made, used and closed on this thread alone.
    Worker worker(m_opener);
    for (;;) {
        Job t;
        {
            std::unique_lock lock(m_mutex);
            // The next line after the one served last that has work.
            const auto nextQueue = [this]() -> std::deque<Job> * {
                for (int i = 1; i <= LaneCount; ++i) {
                    const int lane = (m_lastLane + i) % LaneCount;
                    if (!m_queues[lane].empty() && m_inProgress[lane] < m_max[lane]) {
                        m_lastLane = lane;
                        return &m_queues[lane];
                    }
                }
                return nullptr;
            };
            std::deque<Job> *file = nullptr;
            m_wakePending.wait(lock, [&] { return m_stopping || (file = nextQueue()) != nullptr; });
            if (m_stopping)
                break;
            t = std::move(file->front());
            file->pop_front();
            ++m_inProgress[t.lane];
        }
        std::any result;
        if (!t.abandon || !*t.abandon)
            result = t.task(worker);
        {
            const std::lock_guard lock(m_mutex);
            --m_inProgress[t.lane];
        }
        // A line held at its bound may go on.
        m_wakePending.notify_one();
        // The work's own copies (the request, its state) go here, on this
        // thread, before the result leaves.
        const quint64 id = t.id;
        t = Job();
        QMetaObject::invokeMethod(
            this, [this, id, r = std::move(result)]() mutable { finish(id, r); },
            Qt::QueuedConnection);
    }
}

void WorkerPool::finish(quint64 id, std::any &result)
{
    const auto continuation = m_continuations.take(id);
    if (continuation)
        continuation(result);
}
