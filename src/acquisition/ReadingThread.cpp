#include "ReadingThread.h"

ReadingThread::ReadingThread(bool CreateSuspended, std::function<void()> LireEntrees,
                               QObject *parent)
    : QThread(parent)
    , m_lireEntrees(std::move(LireEntrees))
{
    setObjectName(QStringLiteral("ReadingThread"));
    if (CreateSuspended)
        start(QThread::NormalPriority);
}

ReadingThread::~ReadingThread()
{
    Terminer();
}

void ReadingThread::Terminer()
{
    m_termine.store(true, std::memory_order_release);
    // Wake a thread waiting for a cycle that the owner's thread will now never run.
    m_cycleFait.release();
    wait();
}

void ReadingThread::Execute()
{
    while (!Terminated())
        Synchronize();
}

void ReadingThread::Synchronize()
{
    // Queued to this object, which lives on the owner's thread: a cycle still
    // queued when the object is destroyed is dropped with it.
    QMetaObject::invokeMethod(
        this,
        [this] {
            if (!Terminated()) {
                m_lireEntrees();
                m_cycles.fetch_add(1, std::memory_order_relaxed);
            }
            m_cycleFait.release();
        },
        Qt::QueuedConnection);
    m_cycleFait.acquire();
}
