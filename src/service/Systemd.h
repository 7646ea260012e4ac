#pragma once

#include <QObject>
#include <QString>
#include <QTimer>

// What a service tells systemd, through sd_notify(): that it is ready, what
// it is doing, that it is still alive, that it is stopping. Outside systemd
// (no NOTIFY_SOCKET), or in a build without libsystemd, each call does
// nothing.
namespace Systemd {

// True when this build can talk to systemd.
bool isAvailable();

// READY=1, with a status line when one is given.
void ready(const QString &state = {});
// STATUS=..., the line `systemctl status` shows.
void state(const QString &text);
// STOPPING=1.
void stopping();
// WATCHDOG=1.
void alive();

} // namespace Systemd

// Pings systemd's watchdog from the event loop at half the interval the unit
// asks for (WatchdogSec=), so that a loop that stops turning gets the
// service restarted. Does nothing when no watchdog is asked for.
class SystemdWatchdog final : public QObject
{
    Q_OBJECT

public:
    explicit SystemdWatchdog(QObject *parent = nullptr);

    bool active() const { return m_timer.isActive(); }
    int intervalMs() const { return m_timer.interval(); }

    // Stops the pings while the program cannot do its work (a board whose
    // reads hang): systemd then restarts it once the unit's limit is over.
    void suspend();
    // Pings again, at once, when a watchdog was asked for.
    void resume();

private:
    QTimer m_timer;
    bool m_requested = false;
};
