#include "Engine.h"

#include <acquisition/AcquisitionCycle.h>

#include <QScopeGuard>

Engine::Engine(QObject *parent)
    : QObject(parent)
    , m_envoi(m_parametres, [this] { return valdec(); })
    , m_calendrier(m_envoi, m_parametres,
                   [this] { return m_commutateur.etat() == PortSwitch::Etat::Ouvert; })
{
    // The timer runs while the line is open; a failed opening leaves it as it is.
    connect(&m_commutateur, &PortSwitch::etatChange, this, [this](PortSwitch::Etat etat) {
        if (etat == PortSwitch::Etat::Ouvert)
            m_calendrier.activerTimer(true);
        else if (etat == PortSwitch::Etat::Ferme)
            m_calendrier.activerTimer(false);
    });
}

Engine::~Engine()
{
    m_envoi.abandonner();
}

void Engine::chargerParametres(const QString &chemin)
{
    const auto appliquer = qScopeGuard([this] { appliquerPeripheriques(); });
    SettingsFile::charger(m_parametres, chemin);
}

void Engine::appliquerPeripheriques()
{
    m_commutateur.resolveur().definirPeripheriques(m_parametres.peripheriques);
}

QString Engine::valdec() const
{
    const auto v = m_commutateur.valeur();
    return v ? textesValeur(*v).dec : QString();
}

void Engine::arreter()
{
    m_calendrier.activerTimer(false);
    // A report under way is dropped: its end would switch the timer on again.
    m_envoi.abandonner();
    m_commutateur.relacher();
}
