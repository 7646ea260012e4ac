#include "PortSwitch.h"

#include "AcquisitionCycle.h"
#include "ReadingThread.h"

#include <common/StrToInt.h>

#include <algorithm>
#include <chrono>
#include <utility>

PortSwitch::PortSwitch(QObject *parent)
    : QObject(parent)
{}

PortSwitch::~PortSwitch()
{
    // Stop the acquisition before the line goes away; nobody is told.
    m_thread.reset();
    runOnLineThread([this] { shutDownLine(); });
    m_reader.reset();
}

void PortSwitch::shutDownLine()
{
    if (m_reader)
        m_reader->stopCycles();
    m_line.clearRts();
    m_line.clearDtr();
    m_line.close();
}

void PortSwitch::runOnLineThread(const std::function<void()> &f)
{
    if (!m_reader) {
        f();
        return;
    }
    m_reader->runOnThread(f);
}

void PortSwitch::pacedCycle()
{
    Cycle c = cycle();
    c.generation = m_lineGeneration;
    const auto state = std::pair{c.value, c.boardRead};
    const bool changed = m_lastPaced != state;
    m_lastPaced = state;
    bool announce = false;
    {
        const std::lock_guard lock(m_batchLock);
        m_batch.push_back(c);
        if (!m_batchAnnounced && (changed || c.start - m_batch.front().start >= BatchMs)) {
            m_batchAnnounced = true;
            announce = true;
        }
    }
    // Queued to this object: a batch still queued when it is destroyed goes
    // with it.
    if (announce)
        QMetaObject::invokeMethod(this, &PortSwitch::takeBatch, Qt::QueuedConnection);
}

void PortSwitch::tellReadings()
{
    takeBatch();
}

void PortSwitch::takeBatch()
{
    // The batch taken leaves its room to the next one: no allocation on the
    // line's thread once the batches have found their size.
    std::vector<Cycle> batch;
    batch.swap(m_spare);
    {
        const std::lock_guard lock(m_batchLock);
        batch.swap(m_batch);
        m_batchAnnounced = false;
    }
    for (const Cycle &c : batch) {
        if (c.generation == m_generation)
            take(c);
    }
    batch.clear();
    if (m_spare.capacity() < batch.capacity())
        m_spare.swap(batch);
}

quint64 PortSwitch::pacedCycles() const
{
    return m_reader ? m_reader->cyclesRun() : 0;
}

quint64 PortSwitch::lateCycles() const
{
    return m_reader ? m_reader->lateCycles() : 0;
}

bool PortSwitch::realTimeReading() const
{
    return m_reader && m_reader->priority() == PacedReader::Priority::RealTime;
}

bool PortSwitch::press(const QString &text)
{
    if (m_openFlag) {
        m_openFlag = false;
        release();
        Q_EMIT stateChanged();
        return false;
    }

    m_openFlag = true;
    Q_EMIT stateChanged();
    return openLine(text);
}

bool PortSwitch::reopen(const QString &text)
{
    if (!m_openFlag)
        return press(text);
    release();
    const bool holdTime = openLine(text);
    if (!holdTime)
        Q_EMIT stateChanged();
    return holdTime;
}

qint32 PortSwitch::portNumber(const QString &text)
{
    return StrToInt(text.mid(3, 1));
}

bool PortSwitch::openLine(const QString &text)
{
    const qint32 number = portNumber(text);
    if (m_cadence > 0 && !m_reader)
        m_reader = std::make_unique<PacedReader>([this] { pacedCycle(); });
    bool opened = false;
    runOnLineThread([&] { opened = m_line.open(number, 9600, 0); });
    if (!opened)
        return false;
    if (m_cadence <= 0 && !m_thread)
        m_thread = std::make_unique<ReadingThread>(true, [this] { readInputs(); });
    const quint64 generation = m_generation;
    const qint64 interval = 1'000'000'000 / std::max(1, m_cadence);
    runOnLineThread([&] {
        m_line.setBreak();
        m_line.setRts();
        m_line.setDtr();
        if (m_reader) {
            m_lineGeneration = generation;
            m_lastPaced.reset();
            m_reader->startCycles(interval);
        }
    });
    m_pacedCyclesOn = m_reader != nullptr;
    m_cycleEnd.store(nowMs(), std::memory_order_relaxed);
    Q_EMIT stateChanged();
    return true;
}

void PortSwitch::release()
{
    runOnLineThread([this] { shutDownLine(); });
    // The readings made at the cadence before the release are told now,
    // before the all-off one; any still queued from before is not told
    // after it.
    takeBatch();
    ++m_generation;
    if (m_thread || m_pacedCyclesOn) {
        // A released line reads all off. The thread would go on reading it
        // flat out, a whole core for nothing: one last cycle shows it, then
        // the cycles stop until the next opening.
        m_thread.reset();
        m_pacedCyclesOn = false;
        readInputs();
    }
}

qint64 PortSwitch::nowMs()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

PortSwitch::Cycle PortSwitch::cycle()
{
    Cycle c;
    c.start = nowMs();
    c.previous = std::exchange(m_lineCycleStart, c.start);
    c.value = runAcquisitionCycle(
        m_line, [](int, bool) {}, &c.boardRead);
    m_cycleEnd.store(nowMs(), std::memory_order_relaxed);
    return c;
}

void PortSwitch::readInputs()
{
    Cycle c;
    runOnLineThread([&] { c = cycle(); });
    take(c);
}

void PortSwitch::take(const Cycle &c)
{
    m_cycleStart = c.start;
    m_previousCycleStart = c.previous;
    m_value = c.value;
    const bool boardRead = c.boardRead;
    if (boardRead != m_readingValid) {
        m_readingValid = boardRead;
        Q_EMIT readingValidChanged(boardRead);
    }
    Q_EMIT inputsRead(*m_value);
}
