#include "Systemd.h"

#ifdef TESSIVO_AVEC_SYSTEMD
#include <systemd/sd-daemon.h>
#endif

namespace Systemd {

namespace {

void notifier(const QString &message)
{
#ifdef TESSIVO_AVEC_SYSTEMD
    sd_notify(0, message.toUtf8().constData());
#else
    Q_UNUSED(message);
#endif
}

// Each assignment is one line of the message: a line break in a status would
// start another one.
QString ligneEtat(QString texte)
{
    texte.replace(u'\n', u' ');
    texte.replace(u'\r', u' ');
    return u"STATUS=" + texte;
}

} // namespace

bool disponible()
{
#ifdef TESSIVO_AVEC_SYSTEMD
    return true;
#else
    return false;
#endif
}

void pret(const QString &texte)
{
    if (texte.isEmpty())
        notifier(QStringLiteral("READY=1"));
    else
        notifier(u"READY=1\n" + ligneEtat(texte));
}

void etat(const QString &texte)
{
    notifier(ligneEtat(texte));
}

void arret()
{
    notifier(QStringLiteral("STOPPING=1"));
}

void vivant()
{
    notifier(QStringLiteral("WATCHDOG=1"));
}

} // namespace Systemd

SystemdWatchdog::SystemdWatchdog(QObject *parent)
    : QObject(parent)
{
#ifdef TESSIVO_AVEC_SYSTEMD
    uint64_t usec = 0;
    if (sd_watchdog_enabled(0, &usec) > 0 && usec > 0) {
        const qint64 ms = qint64(usec / 2000);
        m_minuterie.setInterval(int(qBound<qint64>(1, ms, 24LL * 3600 * 1000)));
        connect(&m_minuterie, &QTimer::timeout, this, [] { Systemd::vivant(); });
        m_minuterie.start();
        m_demande = true;
        // A first ping at once: the unit's limit runs from the start.
        Systemd::vivant();
    }
#endif
}

void SystemdWatchdog::suspend()
{
    m_minuterie.stop();
}

void SystemdWatchdog::resume()
{
    if (!m_demande || m_minuterie.isActive())
        return;
    m_minuterie.start();
    Systemd::vivant();
}
