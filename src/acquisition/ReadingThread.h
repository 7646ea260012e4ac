#pragma once

#include <QSemaphore>
#include <QThread>

#include <atomic>
#include <functional>

// The acquisition thread: it does nothing but hand the acquisition cycle to
// the thread its owner lives on, over and over with no pause, waiting for
// each cycle to have run. Every line operation and every field is touched on
// that thread only, so nothing is locked.
class ReadingThread final : public QThread
{
public:
    // LireEntrees is the cycle, run on the thread this object is created on.
    // Starts the thread at once when CreateSuspended is true (it is then
    // resumed after its settings are made), as the port switch asks.
    ReadingThread(bool CreateSuspended, std::function<void()> LireEntrees,
                   QObject *parent = nullptr);
    // Stops the thread and waits for it.
    ~ReadingThread() override;

    // Asks the thread to end and waits for it. A cycle already handed over
    // and not yet run is dropped. Call on the owner's thread.
    void Terminer();
    bool Terminated() const { return m_termine.load(std::memory_order_acquire); }

    // Cycles run so far.
    quint64 cycles() const { return m_cycles.load(std::memory_order_relaxed); }

protected:
    void run() override { Execute(); }

private:
    void Execute();
    void Synchronize();

    std::function<void()> m_lireEntrees;
    std::atomic<bool> m_termine{false};
    std::atomic<quint64> m_cycles{0};
    QSemaphore m_cycleFait;
};
