#include "Engine.h"

#include <acquisition/AcquisitionCycle.h>

#include <QScopeGuard>

Engine::Engine(QObject *parent)
    : QObject(parent)
    , m_envoi(m_parametres,
              [this] {
                  return ReportSender::Lecture{valdec(), m_commutateur.lectureValide()};
              })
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
    if (m_livraison)
        m_livraison->arreter();
}

bool Engine::activerReprise(const QString &dossier, qint64 capacite)
{
    auto file = std::make_unique<ReportQueue>(dossier, capacite);
    if (!file->ouvrir()) {
        m_erreurReprise = file->erreur();
        return false;
    }
    m_file = std::move(file);
    m_clientReprise = std::make_unique<ReportClient>();
    m_clientReprise->setDelais(m_envoi.NMHTTP1().delais());
    m_livraison = std::make_unique<ReportDelivery>(*m_file, *m_clientReprise, [this] {
        return ReportDelivery::Acces{m_parametres.adresse, m_parametres.login, m_parametres.pass};
    });
    m_envoi.definirLivraison(m_livraison.get());
    // Whatever was kept by an earlier run goes out as soon as it can.
    if (!m_file->estVide())
        m_livraison->reprendre();
    return true;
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
    if (m_livraison)
        m_livraison->arreter();
    m_commutateur.relacher();
}
