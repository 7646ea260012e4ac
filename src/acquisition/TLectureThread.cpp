#include "TLectureThread.h"

TLectureThread::TLectureThread(bool CreateSuspended, std::function<void()> LireEntrees,
                               QObject *parent)
    : QThread(parent)
    , m_lireEntrees(std::move(LireEntrees))
{
    setObjectName(QStringLiteral("TLectureThread"));
    if (CreateSuspended)
        start(QThread::NormalPriority);
}

TLectureThread::~TLectureThread()
{
    Terminer();
}

void TLectureThread::Terminer()
{
    m_termine.store(true, std::memory_order_release);
    // Wake a thread waiting for a cycle that the owner's thread will now never run.
    m_cycleFait.release();
    wait();
}

void TLectureThread::Execute()
{
    while (!Terminated())
        Synchronize();
}

void TLectureThread::Synchronize()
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
