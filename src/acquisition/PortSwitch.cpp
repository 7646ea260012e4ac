#include "PortSwitch.h"

#include "AcquisitionCycle.h"
#include "TLectureThread.h"

#include <common/StrToInt.h>

PortSwitch::PortSwitch(QObject *parent)
    : QObject(parent)
{}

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
    // Only the fourth character names the port: "COM10" is COM1.
    const qint32 numero = StrToInt(texte.mid(3, 1));
    if (!m_ligne.OuvrirPort(numero, 9600, 0))
        return Etat::Echec;
    if (!m_thread)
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
    if (m_thread) {
        // A released line reads all off. The thread would go on reading it
        // flat out, a whole core for nothing: one last cycle shows it, then
        // the thread ends until the next opening.
        m_thread.reset();
        LireEntrees();
    }
}

void PortSwitch::LireEntrees()
{
    m_valeur = cycleAcquisition(m_ligne, [](int, bool) {});
    Q_EMIT entreesLues(*m_valeur);
}
