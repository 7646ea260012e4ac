#include "ReadingThread.h"

#include <common/Journal.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#if defined(Q_OS_LINUX)
#include <cerrno>
#include <pthread.h>
#include <sched.h>
#include <time.h>
#elif defined(Q_OS_WIN)
#ifndef NOMINMAX
#define NOMINMAX // std::min and std::max, not the macros
#endif
#include <windows.h>
#endif

ReadingThread::ReadingThread(bool startNow, std::function<void()> readInputs, QObject *parent)
    : QThread(parent)
    , m_readInputs(std::move(readInputs))
{
    setObjectName(QStringLiteral("ReadingThread"));
    if (startNow)
        start(QThread::NormalPriority);
}

ReadingThread::~ReadingThread()
{
    stop();
}

void ReadingThread::stop()
{
    m_stopRequested.store(true, std::memory_order_release);
    // Wake a thread waiting for a cycle that the owner's thread will now never run.
    m_cycleDone.release();
    wait();
}

void ReadingThread::runCycles()
{
    while (!stopRequested())
        runCycleOnOwnerThread();
}

void ReadingThread::runCycleOnOwnerThread()
{
    // Queued to this object, which lives on the owner's thread: a cycle still
    // queued when the object is destroyed is dropped with it.
    QMetaObject::invokeMethod(
        this,
        [this] {
            if (!stopRequested()) {
                m_readInputs();
                m_cycles.fetch_add(1, std::memory_order_relaxed);
            }
            m_cycleDone.release();
        },
        Qt::QueuedConnection);
    m_cycleDone.acquire();
}

namespace {

// The longest single sleep: work handed to the thread (an opening, a
// release) waits at most this long at a slow cadence.
constexpr qint64 MaxSleepNs = 20'000'000;

// Said once a process, however many times a port is opened.
std::atomic<bool> g_refusalSaid{false};

void sayRefused(const QString &why)
{
    if (g_refusalSaid.exchange(true))
        return;
    Journal::warning(u"Priorité temps réel refusée au fil de lecture de la carte (" + why +
                     u") : il lit à la priorité normale, et sur une machine chargée des "
                     u"lectures peuvent partir en retard");
}

// Sleeps until an instant of PacedReader::nowNs(), without spinning.
class Sleeper
{
public:
#if defined(Q_OS_WIN)
    Sleeper()
    {
        // The high-resolution timer (Windows 10 1803 and later) wakes within
        // a fraction of a millisecond; the plain one, at the system's tick.
#ifndef CREATE_WAITABLE_TIMER_HIGH_RESOLUTION
        constexpr DWORD CREATE_WAITABLE_TIMER_HIGH_RESOLUTION = 0x00000002;
#endif
        m_timer = CreateWaitableTimerExW(nullptr, nullptr, CREATE_WAITABLE_TIMER_HIGH_RESOLUTION,
                                         TIMER_ALL_ACCESS);
        if (!m_timer)
            m_timer = CreateWaitableTimerExW(nullptr, nullptr, 0, TIMER_ALL_ACCESS);
    }
    ~Sleeper()
    {
        if (m_timer)
            CloseHandle(m_timer);
    }
    void until(qint64 dueNs)
    {
        const qint64 left = dueNs - PacedReader::nowNs();
        if (left <= 0)
            return;
        LARGE_INTEGER due;
        due.QuadPart = -std::max<qint64>(1, left / 100); // relative, in 100 ns
        if (m_timer && SetWaitableTimer(m_timer, &due, 0, nullptr, nullptr, FALSE))
            WaitForSingleObject(m_timer, INFINITE);
        else
            Sleep(static_cast<DWORD>(std::max<qint64>(1, left / 1'000'000)));
    }

private:
    HANDLE m_timer = nullptr;
#elif defined(Q_OS_LINUX)
    void until(qint64 dueNs)
    {
        timespec t{};
        t.tv_sec = static_cast<time_t>(dueNs / 1'000'000'000);
        t.tv_nsec = static_cast<long>(dueNs % 1'000'000'000);
        // Absolute: a wake-up late by the scheduler does not push the next
        // due time back. Interrupted by a signal, it goes to sleep again.
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &t, nullptr) == EINTR) {
        }
    }
#else
    void until(qint64 dueNs)
    {
        std::this_thread::sleep_until(
            std::chrono::steady_clock::time_point(std::chrono::nanoseconds(dueNs)));
    }
#endif
};

} // namespace

PacedReader::PacedReader(std::function<void()> cycle, QObject *parent)
    : QThread(parent)
    , m_cycle(std::move(cycle))
{
    setObjectName(QStringLiteral("lecture"));
    start();
}

PacedReader::~PacedReader()
{
    {
        const std::lock_guard lock(m_lock);
        m_stop = true;
    }
    m_wake.notify_all();
    wait();
}

qint64 PacedReader::nowNs()
{
#if defined(Q_OS_LINUX)
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return qint64(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
#else
    using namespace std::chrono;
    return duration_cast<nanoseconds>(steady_clock::now().time_since_epoch()).count();
#endif
}

void PacedReader::runOnThread(const std::function<void()> &f)
{
    if (QThread::currentThread() == this) {
        f();
        return;
    }
    Work work;
    work.f = &f;
    std::unique_lock lock(m_lock);
    m_work.push_back(&work);
    m_wake.notify_all();
    m_workDone.wait(lock, [&] { return work.done; });
}

void PacedReader::startCycles(qint64 intervalNs)
{
    m_intervalNs = std::max<qint64>(1, intervalNs);
    m_dueNs = nowNs();
}

void PacedReader::stopCycles()
{
    m_intervalNs = 0;
}

void PacedReader::raisePriority()
{
#if defined(Q_OS_LINUX)
    sched_param p{};
    p.sched_priority = RealTimePriority;
    if (const int err = pthread_setschedparam(pthread_self(), SCHED_FIFO, &p); err != 0) {
        m_priority.store(Priority::Normal, std::memory_order_release);
        sayRefused(err == EPERM ? QStringLiteral("ni droit CAP_SYS_NICE ni LimitRTPRIO= suffisant")
                                : QString::fromLocal8Bit(std::strerror(err)));
        return;
    }
    m_priority.store(Priority::RealTime, std::memory_order_release);
#elif defined(Q_OS_WIN)
    if (!SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_TIME_CRITICAL)) {
        m_priority.store(Priority::Normal, std::memory_order_release);
        sayRefused(QStringLiteral("erreur %1").arg(GetLastError()));
        return;
    }
    m_priority.store(Priority::RealTime, std::memory_order_release);
#else
    m_priority.store(Priority::Normal, std::memory_order_release);
    sayRefused(QStringLiteral("pas sur ce système"));
#endif
}

void PacedReader::run()
{
    raisePriority();
    Sleeper sleeper;
    std::unique_lock lock(m_lock);
    for (;;) {
        // Work handed over runs between two cycles, in the order given.
        while (!m_work.empty()) {
            Work *work = m_work.front();
            m_work.pop_front();
            lock.unlock();
            (*work->f)();
            lock.lock();
            work->done = true;
            m_workDone.notify_all();
        }
        if (m_stop)
            return;
        if (m_intervalNs <= 0) {
            m_wake.wait(lock, [this] { return m_stop || !m_work.empty(); });
            continue;
        }
        lock.unlock();
        const qint64 now = nowNs();
        if (now < m_dueNs) {
            // Then round again: work handed over meanwhile runs first.
            sleeper.until(std::min(m_dueNs, now + MaxSleepNs));
            lock.lock();
            continue;
        }
        const qint64 behind = now - m_dueNs;
        if (behind > m_intervalNs / 2)
            m_late.fetch_add(1, std::memory_order_relaxed);
        // The next due time stays on the grid; due times already past are
        // skipped: a burst of cycles back to back reads nothing new.
        m_dueNs += (behind / m_intervalNs + 1) * m_intervalNs;
        m_cycle();
        m_cyclesRun.fetch_add(1, std::memory_order_relaxed);
        lock.lock();
    }
}
