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
    surLaLigne([this] { couperLigne(); });
    m_reader.reset();
}

void PortSwitch::couperLigne()
{
    if (m_reader)
        m_reader->stopCycles();
    m_ligne.clearRts();
    m_ligne.clearDtr();
    m_ligne.close();
}

void PortSwitch::surLaLigne(const std::function<void()> &f)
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
    c.generation = m_generationFil;
    const auto state = std::pair{c.valeur, c.lue};
    const bool changed = m_lastPaced != state;
    m_lastPaced = state;
    bool announce = false;
    {
        const std::lock_guard lock(m_batchLock);
        m_batch.push_back(c);
        if (!m_batchAnnounced && (changed || c.debut - m_batch.front().debut >= BatchMs)) {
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
            prendre(c);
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

bool PortSwitch::press(const QString &texte)
{
    if (m_drapeauOuverture) {
        m_drapeauOuverture = false;
        relacher();
        Q_EMIT etatChange();
        return false;
    }

    m_drapeauOuverture = true;
    Q_EMIT etatChange();
    return ouvrirLigne(texte);
}

bool PortSwitch::reouvrir(const QString &texte)
{
    if (!m_drapeauOuverture)
        return press(texte);
    relacher();
    const bool tenue = ouvrirLigne(texte);
    if (!tenue)
        Q_EMIT etatChange();
    return tenue;
}

qint32 PortSwitch::numeroPort(const QString &texte)
{
    return StrToInt(texte.mid(3, 1));
}

bool PortSwitch::ouvrirLigne(const QString &texte)
{
    const qint32 numero = numeroPort(texte);
    if (m_cadence > 0 && !m_reader)
        m_reader = std::make_unique<PacedReader>([this] { pacedCycle(); });
    bool ouverte = false;
    surLaLigne([&] { ouverte = m_ligne.open(numero, 9600, 0); });
    if (!ouverte)
        return false;
    if (m_cadence <= 0 && !m_thread)
        m_thread = std::make_unique<ReadingThread>(true, [this] { LireEntrees(); });
    const quint64 generation = m_generation;
    const qint64 intervalle = 1'000'000'000 / std::max(1, m_cadence);
    surLaLigne([&] {
        m_ligne.setBreak();
        m_ligne.setRts();
        m_ligne.setDtr();
        if (m_reader) {
            m_generationFil = generation;
            m_lastPaced.reset();
            m_reader->startCycles(intervalle);
        }
    });
    m_cyclesMinutes = m_reader != nullptr;
    m_finCycle.store(horloge(), std::memory_order_relaxed);
    Q_EMIT etatChange();
    return true;
}

void PortSwitch::relacher()
{
    surLaLigne([this] { couperLigne(); });
    // The readings made at the cadence before the release are told now,
    // before the all-off one; any still queued from before is not told
    // after it.
    takeBatch();
    ++m_generation;
    if (m_thread || m_cyclesMinutes) {
        // A released line reads all off. The thread would go on reading it
        // flat out, a whole core for nothing: one last cycle shows it, then
        // the cycles stop until the next opening.
        m_thread.reset();
        m_cyclesMinutes = false;
        LireEntrees();
    }
}

qint64 PortSwitch::horloge()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

PortSwitch::Cycle PortSwitch::cycle()
{
    Cycle c;
    c.debut = horloge();
    c.precedent = std::exchange(m_debutFil, c.debut);
    c.valeur = cycleAcquisition(
        m_ligne, [](int, bool) {}, &c.lue);
    m_finCycle.store(horloge(), std::memory_order_relaxed);
    return c;
}

void PortSwitch::LireEntrees()
{
    Cycle c;
    surLaLigne([&] { c = cycle(); });
    prendre(c);
}

void PortSwitch::prendre(const Cycle &c)
{
    m_debutCycle = c.debut;
    m_debutCyclePrecedent = c.precedent;
    m_valeur = c.valeur;
    const bool lue = c.lue;
    if (lue != m_lectureValide) {
        m_lectureValide = lue;
        Q_EMIT lectureValideChange(lue);
    }
    Q_EMIT entreesLues(*m_valeur);
}
