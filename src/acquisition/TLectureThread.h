#pragma once

#include <QSemaphore>
#include <QThread>

#include <atomic>

// The acquisition thread: it does nothing but hand the acquisition cycle to
// the window's thread, over and over with no pause, waiting for each cycle to
// have run. Every line operation and every field is touched on the window's
// thread only, so nothing is locked.
class TLectureThread final : public QThread
{
public:
    // Starts the thread at once when CreateSuspended is true (it is then
    // resumed after its settings are made), as the port switch asks.
    explicit TLectureThread(bool CreateSuspended, QObject *parent = nullptr);
    // Stops the thread and waits for it.
    ~TLectureThread() override;

    // One acquisition cycle: reads the eight inputs and shows them on Form1.
    // Runs on the window's thread.
    static void LireEntrees();

    // Asks the thread to end and waits for it. A cycle already handed over
    // and not yet run is dropped. Call on the window's thread.
    void Terminer();
    bool Terminated() const { return m_termine.load(std::memory_order_acquire); }

    // Cycles run so far.
    quint64 cycles() const { return m_cycles.load(std::memory_order_relaxed); }

protected:
    void run() override { Execute(); }

private:
    void Execute();
    void Synchronize();

    std::atomic<bool> m_termine{false};
    std::atomic<quint64> m_cycles{0};
    QSemaphore m_cycleFait;
};
