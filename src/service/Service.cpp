#include "Service.h"

#include <common/Journal.h>

#include <QFile>
#include <QFileInfo>
#include <QStringList>

namespace {

Engine::Options engineOptions(const Service::Options &options)
{
    Engine::Options o;
    o.timeLimits = options.timeLimits;
    o.cadence = options.cadence;
    o.stateDirectory = options.stateDirectory;
    o.capacity = options.capacity;
    o.headless = true;
    o.stallMs = options.stallMs;
    return o;
}

} // namespace

Service::Service(Options options, QObject *parent)
    : QObject(parent)
    , m_options(std::move(options))
    , m_engine(engineOptions(m_options))
{
    m_retry.setSingleShot(true);
    m_retry.setInterval(m_options.portRetryMs);
    connect(&m_retry, &QTimer::timeout, this, &Service::openPort);
    m_lateWatch.setInterval(60'000);
    connect(&m_lateWatch, &QTimer::timeout, this, &Service::checkLateCycles);

    connect(&m_engine, &Engine::readingValidChanged, this, &Service::readingValidChanged);
    connect(&m_engine, &Engine::inputsRead, this, &Service::firstReading);
    connect(&m_engine, &Engine::error, this, &Service::logError);
    connect(&m_engine, &Engine::missingCredentials, this, [] {
        Journal::warning(QStringLiteral("Pas de rapport : le login ou le mot de passe est vide"));
    });
    connect(&m_engine, &Engine::pendingChanged, this, &Service::publishStatus);
    // One line when the broker is reached, one for each outage: its retries
    // stay quiet, and the HTTP reports go their own way meanwhile.
    connect(&m_engine, &Engine::brokerConnected, this,
            [](const QString &message) { Journal::notice(message); });
    connect(&m_engine, &Engine::brokerFailed, this,
            [](const QString &message) { Journal::warning(message); });
    // Refused and dropped reports are logged by the queue, which says where
    // they went; a delivered one is a line of its own.
    connect(&m_engine, &Engine::reportEnded, this, [](const ReportEnd &end) {
        if (end.kind == ReportEnd::Kind::Replied)
            Journal::info(end.message);
    });
    // A read that never returns holds the cycle, and the line with it: no
    // reopening can take it back from this process. Systemd's watchdog goes
    // unfed, and the restart it makes is the way out.
    connect(&m_engine, &Engine::readingStalled, this, [this](const QString &message) {
        Journal::error(message + u" ; sur " + m_engine.portDescription() +
                       u", le service cesse de répondre au chien de garde de systemd");
        m_watchdog.suspend();
    });
    connect(&m_engine, &Engine::readingResumed, this, [this] {
        Journal::notice(u"La carte répond de nouveau sur " + m_engine.portDescription());
        m_watchdog.resume();
    });
}

Service::~Service() = default;

void Service::logError(const QString &message, Engine::ErrorSource source)
{
    switch (source) {
    case Engine::ErrorSource::Settings:
        Journal::error(u"Paramètres illisibles dans " + m_options.settingsPath + u" : " + message);
        return;
    case Engine::ErrorSource::Port:
        Journal::error(u"Port inutilisable : " + message);
        return;
    case Engine::ErrorSource::Report:
        Journal::error(u"Rapport impossible : " + message);
        return;
    case Engine::ErrorSource::Counters:
        Journal::error(u"Compteurs : " + message);
        return;
    }
}

bool Service::loadSettings()
{
    // The window starts on defaults without a settings file; a service would
    // then report every minute to the default server under the default login,
    // and a mistyped path would go unnoticed.
    if (QFile file(m_options.settingsPath); !file.open(QIODevice::ReadOnly)) {
        const QFileInfo info(m_options.settingsPath);
        const QString reason = !info.exists() ? QStringLiteral("le fichier n'existe pas")
                               : info.isDir() ? QStringLiteral("c'est un dossier")
                                              : QStringLiteral("il ne peut pas être lu");
        Journal::error(u"Paramètres introuvables : " + m_options.settingsPath + u" (" + reason +
                       u')');
        return false;
    }
    if (!m_engine.loadSettings(m_options.settingsPath))
        return false; // said by the engine's error
    if (!m_engine.fileGivesAddress()) {
        Journal::error(u"Paramètres incomplets dans " + m_options.settingsPath +
                       u" : la section [HTTP] doit donner l'ADRESSE des rapports ; le service "
                       u"n'envoie rien à l'adresse par défaut");
        return false;
    }
    return true;
}

bool Service::start()
{
    if (!loadSettings())
        return false;
    // A selector text that names no port can never open: retrying it every
    // 5 s for ever would hide a typing error. A device that does not exist
    // yet (an adapter not plugged in) is tried again.
    if (!m_engine.namesAPort(m_engine.settings().com)) {
        Journal::error(u"Port inutilisable : COM=" + m_engine.settings().com +
                       u" dans [COM] ne désigne aucun port (son quatrième caractère doit être un "
                       u"chiffre de 1 à 9, comme dans COM3)");
        return false;
    }
    // The queue says itself, in the log, why it cannot be opened.
    if (!m_engine.keepsReports())
        return false;
    // Counters that cannot be kept would count for nothing: said by the
    // engine's error.
    if (!m_engine.counterError().isEmpty())
        return false;
    const Settings &s = m_engine.settings();

    Journal::notice(QStringLiteral("Démarrage : %1, un rapport toutes les %2 s%3 vers %4 ; "
                                   "%5 rapport(s) en attente dans %6")
                        .arg(m_engine.portDescription())
                        .arg(s.period)
                        .arg(s.sending ? QString() : QStringLiteral(" (envois périodiques coupés)"))
                        .arg(s.address)
                        .arg(m_engine.pending())
                        .arg(m_engine.queuePath()));
    if (const QList<qint64> values = m_engine.counterValues(); !values.isEmpty()) {
        QStringList counters;
        for (qsizetype i = 0; i < values.size(); ++i)
            counters << s.counters[i].name() + u'=' + QString::number(values[i]);
        Journal::notice(u"Compteurs : " + counters.join(u", ") + u", gardés dans " +
                        m_engine.stateDirectory());
    }
    // The schedule already runs, and never stops: while the board cannot be
    // read, each period still gives the kept reports their attempt.
    openPort();
    m_lateWatch.start();
    return true;
}

void Service::stop()
{
    Systemd::stopping();
    m_retry.stop();
    // The release reads the line once more, all off: no news of the board.
    m_firstCycleAwaited = false;
    // Counted once stopped: reports held in memory are then on disk, or said lost.
    m_engine.stop();
    m_lateWatch.stop();
    Journal::notice(QStringLiteral("Arrêt ; %1 rapport(s) en attente ; %2")
                        .arg(m_engine.pending())
                        .arg(lateText()));
}

void Service::openPort()
{
    if (m_engine.portState() == Engine::PortState::Open && m_boardRead)
        return;
    m_firstCycleAwaited = false;
    portStateReached(
        m_engine.reopenPort(m_engine.settings().com).value_or(Engine::PortState::Failed));
}

void Service::portStateReached(Engine::PortState state)
{
    if (state == Engine::PortState::Open) {
        if (!m_readyAnnounced || m_absenceSaid)
            Journal::notice(u"Port ouvert : " + m_engine.portDescription());
        m_absenceSaid = false;
        m_firstCycleAwaited = true;
        // A port that opens on a board that does not answer is tried again.
        m_retry.start();
    } else {
        if (!m_absenceSaid)
            Journal::warning(QStringLiteral("Impossible d'ouvrir %1 ; nouvel essai toutes "
                                            "les %2 s")
                                 .arg(m_engine.portDescription())
                                 .arg(m_options.portRetryMs / 1000.0));
        m_absenceSaid = true;
        m_retry.start();
    }
    if (!m_readyAnnounced) {
        m_readyAnnounced = true;
        Systemd::ready();
    }
    publishStatus();
}

void Service::readingValidChanged(bool valid)
{
    if (valid) {
        if (!m_boardRead)
            Journal::notice(u"La carte répond sur " + m_engine.portDescription());
        m_boardRead = true;
        m_unreadableSaid = false;
        publishStatus();
        return;
    }
    // Either the port was released (closing, reopening) or its device went
    // away while open: only the latter is news.
    if (m_engine.portState() != Engine::PortState::Open || !m_boardRead)
        return;
    m_boardRead = false;
    Journal::warning(
        QStringLiteral("La carte ne répond plus sur %1 : aucun rapport tant qu'elle n'est pas "
                       "lue ; nouvel essai toutes les %2 s")
            .arg(m_engine.portDescription())
            .arg(m_options.portRetryMs / 1000.0));
    m_absenceSaid = true;
    m_unreadableSaid = true;
    // From the event loop: the cycle that noticed is still running.
    QTimer::singleShot(0, this, &Service::openPort);
    publishStatus();
}

void Service::firstReading()
{
    if (!m_firstCycleAwaited)
        return;
    m_firstCycleAwaited = false;
    if (m_engine.readingValid() || m_unreadableSaid)
        return;
    // The port opened, but its status lines cannot be read (a device with
    // no modem lines): every input would read off, as a board that is there
    // with its inputs off. Nothing is reported, and the port is opened again
    // as for a board gone away.
    m_unreadableSaid = true;
    Journal::warning(
        QStringLiteral("La carte ne peut pas être lue sur %1 : ses lignes d'état ne répondent "
                       "pas ; aucun rapport tant qu'elle n'est pas lue ; nouvel essai toutes "
                       "les %2 s")
            .arg(m_engine.portDescription())
            .arg(m_options.portRetryMs / 1000.0));
}

void Service::publishStatus()
{
    const QString port =
        (m_boardRead ? QStringLiteral("carte lue sur ") : QStringLiteral("carte non lue sur ")) +
        m_engine.portDescription();
    Systemd::state(QStringLiteral("%1 ; %2 rapport(s) en attente ; %3")
                       .arg(port)
                       .arg(m_engine.pending())
                       .arg(lateText()));
}

QString Service::lateText() const
{
    return QStringLiteral("%1 lecture(s) en retard sur %2")
        .arg(m_engine.lateCycles())
        .arg(m_engine.cyclesRun());
}

void Service::checkLateCycles()
{
    const quint64 late = m_engine.lateCycles();
    if (late == m_lateSaid)
        return;
    // A cycle late by more than half a period may have missed a pulse as
    // short as two periods: worth a line, once a minute at most.
    Journal::warning(
        QStringLiteral("%1 lecture(s) de la carte parties en retard en une minute (plus d'une "
                       "demi-période après leur heure) ; depuis le démarrage : %2")
            .arg(late - m_lateSaid)
            .arg(lateText()));
    m_lateSaid = late;
    publishStatus();
}
