#pragma once

#include "Systemd.h"

#include <engine/Engine.h>

#include <QObject>
#include <QString>
#include <QTimer>

// Tessivo with nobody at the screen: the engine runs from start to stop on
// its own. The port named in the settings is opened at start and opened again
// every 5 seconds while it cannot be had or its board has gone away; a
// report is made every period while ENVOI=1, kept on disk and sent again
// until a server takes it; every event is a line of the log.
class Service final : public QObject
{
    Q_OBJECT

public:
    struct Options
    {
        QString parametres;  // the settings file, read only
        QString dossierEtat; // where the queue of reports lives
        int cadence = 100;   // board readings a second
        qint64 capacite = Engine::CapaciteParDefaut;
        Engine::Delais delais;    // the report's time limits
        int reessaiPortMs = 5000; // a port that cannot be had is tried again after this
    };

    explicit Service(Options options, QObject *parent = nullptr);
    ~Service() override;

    // Reads the settings, opens the queue and the port, starts the schedule,
    // tells systemd it is ready. False (the reason logged) when the program
    // cannot run: unreadable settings, a queue that cannot be opened.
    bool demarrer();
    // Tells systemd, drops the attempt under way (its report stays kept),
    // releases the line.
    void arreter();

    Engine &engine() { return m_moteur; }

private:
    void ouvrirPort();
    void etatDuPort(Engine::EtatPort etat);
    void lectureChange(bool valide);
    void premiereLecture();
    void publierEtat();
    QString nomPort() const;

    Options m_options;
    Engine m_moteur;
    SystemdWatchdog m_veille;
    QTimer m_reessai;
    bool m_pretAnnonce = false;
    // The port could not be had (or its board went away) and this was said:
    // the next attempts stay quiet until it is back.
    bool m_absenceSignalee = false;
    bool m_carteLue = false;
    // The port opened and its first cycle is awaited: it tells whether the
    // board can be read at all.
    bool m_premierCycleAttendu = false;
    // The board could not be read (or stopped answering) and this was said.
    bool m_illisibleSignale = false;
};
