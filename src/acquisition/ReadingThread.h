#pragma once

#include <QSemaphore>
#include <QThread>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>

// The acquisition thread: it does nothing but hand the acquisition cycle to
// the thread its owner lives on, over and over with no pause, waiting for
// each cycle to have run. Every line operation and every field is touched on
// that thread only, so nothing is locked.
class ReadingThread final : public QThread
{
public:
    // readInputs is the cycle, run on the thread this object is created on.
    // Starts the thread at once when startNow is true (it is then
    // resumed after its settings are made), as the port switch asks.
    ReadingThread(bool startNow, std::function<void()> readInputs, QObject *parent = nullptr);
    // Stops the thread and waits for it.
    ~ReadingThread() override;

    // Asks the thread to end and waits for it. A cycle already handed over
    // and not yet run is dropped. Call on the owner's thread.
    void stop();
    bool stopRequested() const { return m_stopRequested.load(std::memory_order_acquire); }

    // Cycles run so far.
    quint64 cycles() const { return m_cycles.load(std::memory_order_relaxed); }

protected:
    void run() override { runCycles(); }

private:
    void runCycles();
    void runCycleOnOwnerThread();

    std::function<void()> m_readInputs;
    std::atomic<bool> m_stopRequested{false};
    std::atomic<quint64> m_cycles{0};
    QSemaphore m_cycleDone;
};

// The thread that owns the line when the board is read at a cadence: the
// cycles run here, at times fixed in advance on the monotonic clock (the
// n-th cycle due at start + n periods, however long the ones before took),
// and the thread sleeps between them: no timer of an event loop, which drifts
// by the time its own loop takes and is run late whenever that loop is.
//
// Where the system allows it, the thread takes a low real-time priority
// (SCHED_FIFO on Linux, a time-critical thread on Windows), so that a machine
// busy with other programs does not hold a cycle back by a whole time slice:
// at 1,000 readings a second a pulse of 2 ms read late is a pulse lost. Where
// it is refused (a user without the right, a service without LimitRTPRIO=),
// the log says so once and the thread reads at the normal priority.
//
// Every other operation on the line is handed to this thread too
// (runOnThread), and runs between two cycles: the line is only ever touched
// here.
class PacedReader final : public QThread
{
public:
    // The real-time priority asked for on Linux: the lowest band, below the
    // kernel's own threads and whatever else an administrator set higher.
    static constexpr int RealTimePriority = 10;

    // cycle runs on this thread at each due time. Starts the thread.
    explicit PacedReader(std::function<void()> cycle, QObject *parent = nullptr);
    // Stops the thread and waits for it; work not yet run is run first.
    ~PacedReader() override;

    // Runs f on this thread between two cycles, and waits for it; on this
    // thread itself, runs it at once.
    void runOnThread(const std::function<void()> &f);

    // On this thread (from runOnThread): a cycle now, then one every
    // intervalNs nanoseconds; or no more cycles.
    void startCycles(qint64 intervalNs);
    void stopCycles();

    // Cycles run since the thread started, and those that started late: more
    // than half a period after their due time (due times missed by a whole
    // period or more are skipped, not caught up in a burst).
    quint64 cyclesRun() const { return m_cyclesRun.load(std::memory_order_relaxed); }
    quint64 lateCycles() const { return m_late.load(std::memory_order_relaxed); }

    enum class Priority
    {
        Unknown,  // the thread has not asked yet
        RealTime, // granted
        Normal,   // refused: the thread runs at the normal priority
    };
    Priority priority() const { return m_priority.load(std::memory_order_acquire); }

    // The steady clock the due times are on, in nanoseconds.
    static qint64 nowNs();

protected:
    void run() override;

private:
    struct Work
    {
        const std::function<void()> *f = nullptr;
        bool done = false;
    };
    void raisePriority();

    std::function<void()> m_cycle;
    std::mutex m_lock;
    std::condition_variable m_wake;
    std::condition_variable m_workDone;
    std::deque<Work *> m_work;
    bool m_stop = false;
    // On this thread only.
    qint64 m_intervalNs = 0;
    qint64 m_dueNs = 0;
    std::atomic<quint64> m_cyclesRun{0};
    std::atomic<quint64> m_late{0};
    std::atomic<Priority> m_priority{Priority::Unknown};
};
