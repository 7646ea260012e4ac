#include "PortSwitch.h"

#include "AcquisitionCycle.h"
#include "ReadingThread.h"

#include <common/StrToInt.h>

#include <QThread>

#include <algorithm>
#include <chrono>

PortSwitch::PortSwitch(QObject *parent)
    : QObject(parent)
{}

PortSwitch::~PortSwitch()
{
    // Stop the acquisition before the line goes away; nobody is told.
    m_thread.reset();
    surLaLigne([this] { couperLigne(); });
    arreterFilLigne();
}

void PortSwitch::couperLigne()
{
    if (m_minuterie)
        m_minuterie->stop();
    m_ligne.clearRts();
    m_ligne.clearDtr();
    m_ligne.close();
}

void PortSwitch::demarrerFilLigne()
{
    m_filLigne = std::make_unique<QThread>();
    m_filLigne->setObjectName(QStringLiteral("lecture"));
    m_surLeFil = new QObject;
    m_minuterie = new QTimer(m_surLeFil);
    m_minuterie->setTimerType(Qt::PreciseTimer);
    connect(m_minuterie, &QTimer::timeout, m_surLeFil, [this] {
        const Cycle c = cycle();
        const quint64 generation = m_generationFil;
        // Queued to this object: cycles still queued when it is destroyed
        // go with it.
        QMetaObject::invokeMethod(
            this,
            [this, c, generation] {
                if (generation == m_generation)
                    prendre(c);
            },
            Qt::QueuedConnection);
    });
    m_surLeFil->moveToThread(m_filLigne.get());
    m_filLigne->start(QThread::TimeCriticalPriority);
}

void PortSwitch::arreterFilLigne()
{
    if (!m_filLigne)
        return;
    m_filLigne->quit();
    m_filLigne->wait();
    delete m_surLeFil; // and its timer, stopped on its thread
    m_surLeFil = nullptr;
    m_minuterie = nullptr;
    m_filLigne.reset();
}

void PortSwitch::surLaLigne(const std::function<void()> &f)
{
    if (!m_filLigne) {
        f();
        return;
    }
    QMetaObject::invokeMethod(m_surLeFil, f, Qt::BlockingQueuedConnection);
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
    if (m_cadence > 0 && !m_filLigne)
        demarrerFilLigne();
    bool ouverte = false;
    surLaLigne([&] { ouverte = m_ligne.open(numero, 9600, 0); });
    if (!ouverte)
        return false;
    if (m_cadence <= 0 && !m_thread)
        m_thread = std::make_unique<ReadingThread>(true, [this] { LireEntrees(); });
    const quint64 generation = m_generation;
    const int intervalle = std::max(1, 1000 / std::max(1, m_cadence));
    surLaLigne([&] {
        m_ligne.setBreak();
        m_ligne.setRts();
        m_ligne.setDtr();
        if (m_minuterie) {
            m_generationFil = generation;
            m_minuterie->start(intervalle);
        }
    });
    m_cyclesMinutes = m_minuterie != nullptr;
    m_finCycle.store(horloge(), std::memory_order_relaxed);
    Q_EMIT etatChange();
    return true;
}

void PortSwitch::relacher()
{
    surLaLigne([this] { couperLigne(); });
    // Cycles read before the release and not yet told are not told now.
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
