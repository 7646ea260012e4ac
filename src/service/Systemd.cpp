#include "Systemd.h"

#ifdef TESSIVO_AVEC_SYSTEMD
#include <systemd/sd-daemon.h>
#endif

namespace Systemd {

namespace {

void notify(const QString &message)
{
#ifdef TESSIVO_AVEC_SYSTEMD
    sd_notify(0, message.toUtf8().constData());
#else
    Q_UNUSED(message);
#endif
}

// Each assignment is one line of the message: a line break in a status would
// start another one.
QString statusLine(QString text)
{
    text.replace(u'\n', u' ');
    text.replace(u'\r', u' ');
    return u"STATUS=" + text;
}

} // namespace

bool isAvailable()
{
#ifdef TESSIVO_AVEC_SYSTEMD
    return true;
#else
    return false;
#endif
}

void ready(const QString &text)
{
    if (text.isEmpty())
        notify(QStringLiteral("READY=1"));
    else
        notify(u"READY=1\n" + statusLine(text));
}

void state(const QString &text)
{
    notify(statusLine(text));
}

void stopping()
{
    notify(QStringLiteral("STOPPING=1"));
}

void alive()
{
    notify(QStringLiteral("WATCHDOG=1"));
}

} // namespace Systemd

SystemdWatchdog::SystemdWatchdog(QObject *parent)
    : QObject(parent)
{
#ifdef TESSIVO_AVEC_SYSTEMD
    uint64_t usec = 0;
    if (sd_watchdog_enabled(0, &usec) > 0 && usec > 0) {
        const qint64 ms = qint64(usec / 2000);
        m_timer.setInterval(int(qBound<qint64>(1, ms, 24LL * 3600 * 1000)));
        connect(&m_timer, &QTimer::timeout, this, [] { Systemd::alive(); });
        m_timer.start();
        m_requested = true;
        // A first ping at once: the unit's limit runs from the start.
        Systemd::alive();
    }
#endif
}

void SystemdWatchdog::suspend()
{
    m_timer.stop();
}

void SystemdWatchdog::resume()
{
    if (!m_requested || m_timer.isActive())
        return;
    m_timer.start();
    Systemd::alive();
}
