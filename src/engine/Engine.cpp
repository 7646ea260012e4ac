#include "Engine.h"

#include <common/Erreur.h>
#include <common/StateDirectory.h>

namespace {

Engine::EtatPort etatPort(PortSwitch::Etat etat)
{
    switch (etat) {
    case PortSwitch::Etat::Ferme:
        return Engine::EtatPort::Ferme;
    case PortSwitch::Etat::Ouvert:
        return Engine::EtatPort::Ouvert;
    case PortSwitch::Etat::Echec:
        break;
    }
    return Engine::EtatPort::Echec;
}

} // namespace

Engine::Engine(QObject *parent)
    : Engine(Options(), parent)
{}

Engine::Engine(Options options, QObject *parent)
    : QObject(parent)
    , m_options(std::move(options))
    , m_envoi(
          m_parametres,
          [this] {
              return ReportSender::Lecture{m_commutateur.valeur(), m_commutateur.lectureValide()};
          })
    , m_calendrier(m_envoi, m_parametres,
                   [this] { return m_commutateur.etat() == PortSwitch::Etat::Ouvert; })
{
    m_envoi.client().setDelais(m_options.delais);
    m_commutateur.definirCadence(m_options.cadence);

    // The timer runs while the line is open; a failed opening leaves it as it is.
    connect(&m_commutateur, &PortSwitch::etatChange, this, [this](PortSwitch::Etat etat) {
        if (etat == PortSwitch::Etat::Ouvert)
            m_calendrier.activerTimer(true);
        else if (etat == PortSwitch::Etat::Ferme)
            m_calendrier.activerTimer(false);
        Q_EMIT etatPortChange(::etatPort(etat));
    });
    // The broker first: its latency is the time from an edge to a subscriber.
    connect(&m_commutateur, &PortSwitch::lectureValideChange, this, [this](bool valide) {
        if (m_mqtt)
            m_mqtt->definirLisible(valide);
    });
    connect(&m_commutateur, &PortSwitch::entreesLues, this, [this](quint8 valeur) {
        if (m_mqtt && m_commutateur.lectureValide())
            m_mqtt->lecture(valeur);
    });
    connect(&m_commutateur, &PortSwitch::entreesLues, this, &Engine::surveillerChangement);
    connect(&m_commutateur, &PortSwitch::entreesLues, this, &Engine::entreesLues);
    connect(&m_commutateur, &PortSwitch::lectureValideChange, this, &Engine::lectureValideChange);

    connect(&m_calendrier, &SendSchedule::compteChange, this,
            [this] { Q_EMIT compteChange(m_calendrier.Progress(), m_calendrier.MaxValue()); });
    connect(&m_calendrier, &SendSchedule::erreur, this, &Engine::erreurCalendrier);

    connect(&m_envoi, &ReportSender::identifiantsManquants, this, &Engine::identifiantsManquants);
    connect(&m_envoi, &ReportSender::avantEnvoi, this, &Engine::rapportCommence);
    connect(&m_envoi, &ReportSender::termine, this, [this] { Q_EMIT rapportTermine(reponse({})); });
    connect(&m_envoi, &ReportSender::echec, this, &Engine::rapportEchoue);
}

Engine::~Engine()
{
    m_envoi.abandonner();
}

void Engine::appliquerParametres(const Settings &parametres)
{
    appliquer(parametres, parametres.periode != m_parametres.periode);
}

void Engine::chargerParametres(const QString &chemin, const Settings &depart)
{
    Settings lus = depart;
    try {
        SettingsFile::charger(lus, chemin);
    } catch (const Erreur &) {
        // A program without a screen does not run on settings it cannot
        // read: nothing of its queue is started.
        appliquer(lus, false, !m_options.sansEcran);
        throw;
    }
    appliquer(lus, true);
}

void Engine::appliquer(const Settings &parametres, bool avecPeriode, bool avecReprise)
{
    // The unattended mode is asked once, by the first settings that hold it:
    // REPRISE is read from the file only, and a queue that cannot be opened
    // is said once.
    const bool reprise =
        avecReprise && (parametres.reprise || m_options.sansEcran) && !m_repriseTentee;
    m_parametres = parametres;
    m_commutateur.portResolver().definirPeripheriques(m_parametres.peripheriques);
    if (avecPeriode)
        m_calendrier.definirPeriode(m_parametres.periode);
    m_envoi.client().setDelais(m_options.delais);
    m_detecteur.configurer(m_parametres.antirebond, m_parametres.maxChangements);
    appliquerMqtt();
    if (reprise) {
        m_repriseTentee = true;
        if (activerReprise() && m_options.sansEcran)
            m_calendrier.activerTimer(true);
    }
}

void Engine::appliquerMqtt()
{
    if (m_mqtt && m_mqtt->reglages() == m_parametres.mqtt) {
        m_mqtt->definirPeriode(m_parametres.periode);
        return;
    }
    m_mqtt.reset();
    if (!m_parametres.mqtt.actif())
        return;
    m_mqtt = std::make_unique<MqttPublisher>(m_parametres.mqtt);
    connect(m_mqtt.get(), &MqttPublisher::connexionEtablie, this, &Engine::mqttConnecte);
    connect(m_mqtt.get(), &MqttPublisher::connexionEchouee, this, &Engine::mqttEchec);
    m_mqtt->definirLisible(m_commutateur.lectureValide());
    m_mqtt->definirPeriode(m_parametres.periode);
    m_mqtt->demarrer();
}

void Engine::definirDelais(const Delais &delais)
{
    m_options.delais = delais;
    m_envoi.client().setDelais(delais);
}

bool Engine::activerReprise()
{
    auto file = std::make_unique<ReportQueue>(
        m_options.dossierEtat.isEmpty() ? dossierEtat() : m_options.dossierEtat,
        m_options.capacite);
    if (!file->ouvrir()) {
        m_erreurReprise = file->erreur();
        return false;
    }
    m_file = std::move(file);
    m_envoi.garderDans(*m_file);
    const ReportDelivery *livraison = m_envoi.reportDelivery();
    connect(livraison, &ReportDelivery::livre, this,
            [this](const QueuedReport &, const QString &message) {
                Q_EMIT rapportTermine(reponse(message));
            });
    connect(livraison, &ReportDelivery::garde, this,
            [this](const QueuedReport &, const QString &message) { Q_EMIT rapportGarde(message); });
    connect(
        livraison, &ReportDelivery::refuse, this,
        [this](const QueuedReport &, const QString &message) { Q_EMIT rapportRefuse(message); });
    connect(livraison, &ReportDelivery::enAttenteChange, this, &Engine::enAttenteChange);
    // Whatever was kept by an earlier run goes out as soon as it can.
    if (!m_file->estVide())
        m_envoi.reportDelivery()->reprendre();
    return true;
}

void Engine::surveillerChangement(quint8 valeur)
{
    // Change reports go through the queue alone: without it (the window
    // without REPRISE=1) one report at a time stays the rule.
    if (!m_parametres.changement || !m_file)
        return;
    if (!m_commutateur.lectureValide()) {
        // A line released or gone reads all off: that is no change of the
        // inputs, and the next true reading starts afresh.
        m_detecteur.reinitialiser();
        return;
    }
    // A change happened between the start of the cycle before and the start
    // of the one that first read it: it is dated by the middle of that
    // interval, within half a reading period of the truth. (The end of the
    // cycle would add the cycle's own time, and the interval's start or end
    // up to a whole period.)
    const qint64 debut = m_commutateur.debutDernierCycle();
    const qint64 precedent = m_commutateur.debutCyclePrecedent();
    const qint64 instant = precedent > 0 ? precedent + (debut - precedent) / 2 : debut;
    if (const auto rapport = m_detecteur.lecture(valeur, instant))
        garderChangement(*rapport);
}

void Engine::garderChangement(const ChangeDetector::Rapport &rapport)
{
    const qint64 depuis = PortSwitch::horloge() - rapport.instant;
    m_envoi.garderChangement(rapport.valeur, rapport.changements,
                             QDateTime::currentDateTime().addMSecs(-depuis));
}

ReportReply Engine::reponse(const QString &message) const
{
    const ReportClient &client = m_envoi.client();
    return ReportReply{client.texteCorps(), client.tailleCorpsRecue(), client.adresseDistante(),
                       message};
}

Engine::EtatPort Engine::appuyerCommutateur(const QString &texteSelecteur)
{
    return ::etatPort(m_commutateur.press(texteSelecteur));
}

Engine::EtatPort Engine::reouvrir(const QString &texteSelecteur)
{
    return ::etatPort(m_commutateur.reouvrir(texteSelecteur));
}

void Engine::forcer()
{
    m_calendrier.ButtonForcerClick();
}

void Engine::arreter()
{
    m_calendrier.activerTimer(false);
    // Changes the cap held back would be lost with the program: they are
    // kept as one last report, sent at the next start.
    if (m_parametres.changement && m_file) {
        if (const auto rapport = m_detecteur.vider())
            garderChangement(*rapport);
    }
    // A report under way is dropped: its end would switch the timer on again.
    m_envoi.abandonner();
    m_commutateur.relacher();
    // "offline", and a clean disconnection.
    if (m_mqtt)
        m_mqtt->arreter();
}

Engine::EtatPort Engine::etatPort() const
{
    return ::etatPort(m_commutateur.etat());
}

bool Engine::lectureValide() const
{
    return m_commutateur.lectureValide();
}

std::optional<quint8> Engine::valeur() const
{
    return m_commutateur.valeur();
}

qint32 Engine::progress() const
{
    return m_calendrier.Progress();
}

qint32 Engine::maxValue() const
{
    return m_calendrier.MaxValue();
}

bool Engine::rapportEnCours() const
{
    return m_envoi.enCours();
}

qint32 Engine::compteurRapports() const
{
    return m_envoi.CompteurRapports();
}

QString Engine::peripherique(qint32 numero) const
{
    return m_commutateur.portResolver().peripherique(numero);
}

bool Engine::nommeUnPort(const QString &texteSelecteur) const
{
    try {
        return !peripherique(PortSwitch::numeroPort(texteSelecteur)).isEmpty();
    } catch (const Erreur &) {
        return false;
    }
}

qint64 Engine::enAttente() const
{
    return m_envoi.reportDelivery() ? m_envoi.reportDelivery()->enAttente() : 0;
}

QString Engine::cheminFile() const
{
    return m_file ? m_file->chemin() : QString();
}
