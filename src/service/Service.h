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
// until a server takes it; every event is a line of the log. A board whose
// reads hang stops the watchdog's pings, so that systemd restarts the service.
class Service final : public QObject
{
    Q_OBJECT

public:
    struct Options
    {
        QString settingsPath;   // the settings file, read only
        QString stateDirectory; // where the queue of reports lives
        int cadence = 100;      // board readings a second
        qint64 capacity = Engine::DefaultCapacity;
        TimeLimits timeLimits;  // the report's time limits
        int portRetryMs = 5000; // a port that cannot be had is tried again after this
        int stallMs = 3000;     // cycles without an end for this long: a stuck line
    };

    explicit Service(Options options, QObject *parent = nullptr);
    ~Service() override;

    // Reads the settings, opens the queue and the port, starts the schedule,
    // tells systemd it is ready. False (the reason logged) when the program
    // cannot run: unreadable settings, a queue that cannot be opened.
    bool start();
    // Tells systemd, drops the attempt under way (its report stays kept),
    // releases the line.
    void stop();

    Engine &engine() { return m_engine; }
    // Whether systemd's watchdog is being fed (a stuck line stops it).
    bool feedsWatchdog() const { return m_watchdog.active(); }

private:
    bool loadSettings();
    void openPort();
    void portStateReached(Engine::PortState state);
    void readingValidChanged(bool valid);
    void firstReading();
    void publishStatus();
    // Once a minute: the cycles that started late since the last look, in
    // the log when there were any, and in the status line.
    void checkLateCycles();
    // The late cycles and cycles run, as the log and the status line say them.
    QString lateText() const;
    void logError(const QString &message, Engine::ErrorSource source);

    Options m_options;
    Engine m_engine;
    SystemdWatchdog m_watchdog;
    QTimer m_retry;
    QTimer m_lateWatch;
    quint64 m_lateSaid = 0;
    bool m_readyAnnounced = false;
    // The port could not be had (or its board went away) and this was said:
    // the next attempts stay quiet until it is back.
    bool m_absenceSaid = false;
    bool m_boardRead = false;
    // The port opened and its first cycle is awaited: it tells whether the
    // board can be read at all.
    bool m_firstCycleAwaited = false;
    // The board could not be read (or stopped answering) and this was said.
    bool m_unreadableSaid = false;
};
