#pragma once

#include "ChangeDetector.h"

#include <acquisition/PortSwitch.h>
#include <mqtt/MqttPublisher.h>
#include <reporting/ReportClient.h>
#include <reporting/ReportQueue.h>
#include <reporting/ReportSender.h>
#include <reporting/SendSchedule.h>
#include <settings/Settings.h>

#include <QObject>
#include <QString>

#include <memory>
#include <optional>

// The reply to a report, as whoever runs the engine shows or logs it.
struct ReportReply
{
    // The body as text: by the reply's charset, else UTF-8 when valid, else
    // Windows-1252; the start of a long body.
    QString texte;
    // The whole body's size as received, of which texte holds the start.
    qint64 tailleRecue = 0;
    // The server's address (dotted decimal for IPv4).
    QString adresseDistante;
    // For a kept report that was delivered, the line that says which; empty
    // for a report sent at once.
    QString message;
};

// The whole program without its face: the settings, the port switch with its
// line and acquisition, the reports and their schedule. The one owner of the
// program's state, and the one object its faces (the window, the program
// without a screen) talk to: they give it verbs and listen to its signals.
class Engine final : public QObject
{
    Q_OBJECT

public:
    enum class EtatPort
    {
        Ferme,  // released: the switch offers "Ouvrir"
        Ouvert, // the line is held and powered, cycles read the board
        Echec,  // an opening was asked and failed: the switch offers "Fermer"
    };
    Q_ENUM(EtatPort)

    using Delais = ReportClient::Delais;
    static constexpr qint64 CapaciteParDefaut = ReportQueue::CapaciteParDefaut;

    // How the face runs the engine, beside the settings file.
    struct Options
    {
        Delais delais; // the report's time limits
        // Board readings a second; 0 hands them over flat out, for a display.
        int cadence = 0;
        // Where kept reports live; empty for the state folder (dossierEtat()).
        QString dossierEtat;
        qint64 capacite = CapaciteParDefaut;
        // Nobody at the screen: every report is kept on disk whatever REPRISE
        // says, and the schedule runs from the settings' application to the
        // stop, so that kept reports get their attempt each period even while
        // the board cannot be read.
        bool sansEcran = false;
    };

    explicit Engine(QObject *parent = nullptr);
    explicit Engine(Options options, QObject *parent = nullptr);
    ~Engine() override;

    // --- Verbs ---

    // Applies the settings in one place: the port devices, the period when it
    // changed (the schedule keeps its own count's maximum until a period is
    // given by a load or an edit), the time limits, and the unattended mode
    // (REPRISE=1, or sansEcran), which is tried once: see repriseActive() and
    // erreurReprise(). The address, login, password and ENVOI are read at
    // each report.
    void appliquerParametres(const Settings &parametres);
    // Reads the settings file over the settings given (see
    // SettingsFile::charger) and applies them, the period always. When the load stops half-way
    // (Erreur, raised again), what it read is kept and the port devices and
    // REPRISE, read first, are applied (sansEcran starts nothing); the period
    // is not.
    void chargerParametres(const QString &chemin, const Settings &depart);
    void chargerParametres(const QString &chemin) { chargerParametres(chemin, m_parametres); }
    void definirDelais(const Delais &delais);

    // One press of the port switch (see PortSwitch::press); raises
    // Erreur for a selector text that names no port.
    EtatPort appuyerCommutateur(const QString &texteSelecteur);
    // Releases the line and opens it again (see PortSwitch::reouvrir).
    EtatPort reouvrir(const QString &texteSelecteur);
    // "Forcer": empties the count and sends at once, unless a report is under
    // way. Raises Erreur for an address that cannot be used.
    void forcer();
    // What closing the program does to the engine: the timer stops, a report
    // under way is dropped (a kept one stays kept), RTS and DTR fall and the
    // line is released.
    void arreter();

    // --- What it is ---

    const Settings &settings() const { return m_parametres; }
    EtatPort etatPort() const;
    // Whether the last cycle really read the board.
    bool lectureValide() const;
    // The byte the last cycle read; none before the first cycle.
    std::optional<quint8> valeur() const;
    qint32 progress() const;
    qint32 maxValue() const;
    bool rapportEnCours() const;
    qint32 compteurRapports() const;
    // The device a port number names, empty for the default.
    QString peripherique(qint32 numero) const;
    // Whether a selector text names a port that may be opened, now or once
    // its device appears: false for one with no port number, or a number
    // with no device.
    bool nommeUnPort(const QString &texteSelecteur) const;

    // Reports are kept on disk and sent again until a server takes them.
    bool repriseActive() const { return m_file != nullptr; }
    // Why the queue could not be opened, when the unattended mode was asked.
    const QString &erreurReprise() const { return m_erreurReprise; }
    // Reports kept and not yet delivered.
    qint64 enAttente() const;
    QString cheminFile() const;

    // The parts, for tests and benchmarks; the faces use the verbs and signals.
    PortSwitch &portSwitch() { return m_commutateur; }
    SendSchedule &sendSchedule() { return m_calendrier; }
    ReportSender &reportSender() { return m_envoi; }
    ReportQueue *reportQueue() const { return m_file.get(); }
    const ChangeDetector &changeDetector() const { return m_detecteur; }
    // The broker's client while [MQTT] gives an address, else null.
    MqttPublisher *mqttPublisher() const { return m_mqtt.get(); }

Q_SIGNALS:
    // After each cycle: the byte, D0 the least significant bit.
    void entreesLues(quint8 valeur);
    // The board stopped being read (its device went away) or is read again.
    void lectureValideChange(bool valide);
    void etatPortChange(Engine::EtatPort etat);
    // The schedule's count or its maximum changed.
    void compteChange(qint32 progress, qint32 maxValue);
    // The login or the password is empty: nothing is sent.
    void identifiantsManquants();
    // A report sent at once is under way.
    void rapportCommence();
    // A report reached its normal end: sent at once, or kept and delivered.
    void rapportTermine(const ReportReply &reponse);
    // A report sent at once failed: what the error box shows.
    void rapportEchoue(const QString &message);
    // A kept report's attempt failed: it stays kept (message says why and
    // how many wait).
    void rapportGarde(const QString &message);
    // The server refused a kept report for good: it is set aside.
    void rapportRefuse(const QString &message);
    // The number of reports kept changed.
    void enAttenteChange(qint64 nombre);
    // A tick of the schedule raised an error: what a handler's error box shows.
    void erreurCalendrier(const QString &message);
    // The broker of [MQTT] took the connection: what the log says.
    void mqttConnecte(const QString &message);
    // The first failure of an outage of the broker: what the log says.
    void mqttEchec(const QString &message);

private:
    void appliquer(const Settings &parametres, bool avecPeriode, bool avecReprise = true);
    bool activerReprise();
    ReportReply reponse(const QString &message) const;
    // With CHANGEMENT=1 and the queue in use: each reading goes through the
    // detector, and a change report is kept when one is due.
    void surveillerChangement(quint8 valeur);
    void garderChangement(const ChangeDetector::Rapport &rapport);
    // A new client when [MQTT] changed (the old one stops cleanly first).
    void appliquerMqtt();

    Options m_options;
    Settings m_parametres;
    // Before the sender: its delivery loop uses the queue to the end.
    std::unique_ptr<ReportQueue> m_file;
    ReportSender m_envoi;
    SendSchedule m_calendrier;
    ChangeDetector m_detecteur;
    bool m_repriseTentee = false;
    QString m_erreurReprise;
    std::unique_ptr<MqttPublisher> m_mqtt;
    // Declared last, destroyed first: no cycle runs once the rest is going.
    PortSwitch m_commutateur;
};
