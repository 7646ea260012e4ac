#include "PortSwitch.h"

#include "AcquisitionCycle.h"
#include "TLectureThread.h"

#include <common/StrToInt.h>

#include <algorithm>

PortSwitch::PortSwitch(QObject *parent)
    : QObject(parent)
{
    m_minuterie.setTimerType(Qt::PreciseTimer);
    connect(&m_minuterie, &QTimer::timeout, this, &PortSwitch::LireEntrees);
}

PortSwitch::~PortSwitch()
{
    // Stop the acquisition before the line goes away; nobody is told.
    m_thread.reset();
    m_ligne.ClrRTS();
    m_ligne.ClrDTR();
    m_ligne.FermerPort();
}

PortSwitch::Etat PortSwitch::etat() const
{
    if (!m_drapeauOuverture)
        return Etat::Ferme;
    return m_ligne.estTenue() ? Etat::Ouvert : Etat::Echec;
}

PortSwitch::Etat PortSwitch::Button1Click(const QString &texte)
{
    if (m_drapeauOuverture) {
        m_drapeauOuverture = false;
        relacher();
        Q_EMIT etatChange(Etat::Ferme);
        return Etat::Ferme;
    }

    m_drapeauOuverture = true;
    Q_EMIT etatChange(Etat::Echec);
    return ouvrirLigne(texte);
}

PortSwitch::Etat PortSwitch::reouvrir(const QString &texte)
{
    if (!m_drapeauOuverture)
        return Button1Click(texte);
    relacher();
    const Etat etat = ouvrirLigne(texte);
    if (etat == Etat::Echec)
        Q_EMIT etatChange(Etat::Echec);
    return etat;
}

qint32 PortSwitch::numeroPort(const QString &texte)
{
    return StrToInt(texte.mid(3, 1));
}

PortSwitch::Etat PortSwitch::ouvrirLigne(const QString &texte)
{
    if (!m_ligne.OuvrirPort(numeroPort(texte), 9600, 0))
        return Etat::Echec;
    if (m_cadence > 0)
        m_minuterie.start(std::max(1, 1000 / m_cadence));
    else if (!m_thread)
        m_thread = std::make_unique<TLectureThread>(true, [this] { LireEntrees(); });
    m_ligne.SetBreak();
    m_ligne.SetRTS();
    m_ligne.SetDTR();
    Q_EMIT etatChange(Etat::Ouvert);
    return Etat::Ouvert;
}

void PortSwitch::relacher()
{
    m_ligne.ClrRTS();
    m_ligne.ClrDTR();
    m_ligne.FermerPort();
    if (m_thread || m_minuterie.isActive()) {
        // A released line reads all off. The thread would go on reading it
        // flat out, a whole core for nothing: one last cycle shows it, then
        // the cycles stop until the next opening.
        m_thread.reset();
        m_minuterie.stop();
        LireEntrees();
    }
}

void PortSwitch::LireEntrees()
{
    bool lue = false;
    m_valeur = cycleAcquisition(
        m_ligne, [](int, bool) {}, &lue);
    if (lue != m_lectureValide) {
        m_lectureValide = lue;
        Q_EMIT lectureValideChange(lue);
    }
    Q_EMIT entreesLues(*m_valeur);
}
