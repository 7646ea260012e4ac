#include "Engine.h"

#include "ChangeReports.h"
#include "Counters.h"
#include "MqttSink.h"
#include "PeriodicReports.h"
#include "ReadingStream.h"
#include "StallWatch.h"

#include <acquisition/PortSwitch.h>
#include <common/Error.h>
#include <common/StateDirectory.h>
#include <reporting/LocalAddress.h>
#include <reporting/ReportClient.h>
#include <reporting/ReportQueue.h>
#include <reporting/ReportRequest.h>
#include <reporting/ReportSender.h>
#include <reporting/SendSchedule.h>

static_assert(Engine::DefaultCapacity == ReportQueue::DefaultCapacity);

namespace {

ReportClient::Timeouts clientLimits(const TimeLimits &l)
{
    return ReportClient::Timeouts{l.lookupMs, l.connectMs, l.replyMs, l.totalMs};
}

ReportEnd::Kind kindOf(ReportIssue issue)
{
    switch (issue) {
    case ReportIssue::Delivered:
        break;
    case ReportIssue::Failed:
        return ReportEnd::Kind::Failed;
    case ReportIssue::Kept:
        return ReportEnd::Kind::Kept;
    case ReportIssue::Refused:
        return ReportEnd::Kind::Refused;
    }
    return ReportEnd::Kind::Replied;
}

// A report that ended without a reply to show.
ReportEnd ending(ReportEnd::Kind kind, const QString &message)
{
    ReportEnd end;
    end.kind = kind;
    end.message = message;
    return end;
}

} // namespace

// The parts the engine joins. The line goes first when the engine goes: no
// cycle runs once the rest is going.
struct Engine::Parts
{
    explicit Parts(const Options &options)
        : stall([this] { return portSwitch->lastCycleEnd(); }, &PortSwitch::nowMs)
    {
        portSwitch->setCadence(options.cadence);
        stall.setLimit(options.stallMs);
    }
    ~Parts()
    {
        sender.abandon();
        portSwitch.reset();
    }

    bool portOpen() const { return portSwitch->openFlag() && portSwitch->lineHeld(); }

    Settings settings;
    std::unique_ptr<PortSwitch> portSwitch = std::make_unique<PortSwitch>();
    // Before the sender: its delivery loop uses the queue to the end.
    std::unique_ptr<ReportQueue> queue;
    // The one way to the wire, for periodic and change reports alike.
    ReportSender sender{settings, [this] { return periodic.latest(); }};
    ReadingStream stream{*portSwitch};
    // The sinks, in the order they take each reading. The counters first:
    // a report or a message made of a reading carries its counts. Then the
    // broker: its latency is the time from an edge to a subscriber.
    Counters counters{stream};
    MqttSink mqtt{stream, counters};
    ChangeReports changes{stream, sender, settings};
    PeriodicReports periodic{stream, sender, settings, [this] { return portOpen(); }};
    StallWatch stall;
    bool fileGivesAddress = false;
    bool keepingTried = false;
    QString keepError;
    QString counterError; // the last said, so that each settings applied does not say it again
};

Engine::Engine(QObject *parent)
    : Engine(Options(), parent)
{}

Engine::Engine(Options options, QObject *parent)
    : QObject(parent)
    , m_options(std::move(options))
    , m_parts(std::make_unique<Parts>(m_options))
{
    m_parts->sender.client().setTimeouts(clientLimits(m_options.timeLimits));
    // The schedule's timer is a grandchild, found by its name ("tickTimer").
    m_parts->periodic.setParent(this);
    // Every report, periodic or change, sent at once or kept, carries the
    // counts as they were synced to disk when it was made.
    m_parts->sender.setCounterFields([this] {
        Counters &counters = m_parts->counters;
        if (!counters.active())
            return QByteArray();
        QList<QString> names;
        for (const Settings::Counter &c : counters.counters())
            names << c.name();
        return ReportRequest::counterFields(names, counters.durable());
    });
    connectParts();
}

Engine::~Engine() = default;

void Engine::connectParts()
{
    Parts &p = *m_parts;
    // The timer runs while the line is open; a failed opening leaves it as it is.
    connect(p.portSwitch.get(), &PortSwitch::stateChanged, this, [this] {
        const PortState state = portState();
        if (state == PortState::Open)
            m_parts->periodic.schedule().setTimerActive(true);
        else if (state == PortState::Closed)
            m_parts->periodic.schedule().setTimerActive(false);
        m_parts->stall.watch(state == PortState::Open);
        // Time with the line released is no time seen ON.
        if (state != PortState::Open)
            m_parts->counters.interrupt();
        Q_EMIT portStateChanged(state);
    });
    // The faces are the last sinks of the readings.
    connect(&p.stream, &ReadingStream::validityChanged, this, &Engine::readingValidChanged);
    connect(&p.stream, &ReadingStream::published, this,
            [this](const Reading &reading) { Q_EMIT inputsRead(reading.value); });
    connect(&p.stall, &StallWatch::stalledSince, this, &Engine::readingStalled);
    connect(&p.stall, &StallWatch::resumed, this, &Engine::readingResumed);

    SendSchedule &schedule = p.periodic.schedule();
    connect(&schedule, &SendSchedule::countChanged, this,
            [this] { Q_EMIT countChanged(progress(), maxValue()); });
    connect(&schedule, &SendSchedule::error, this,
            [this](const QString &message) { Q_EMIT error(message, ErrorSource::Report); });

    connect(&p.sender, &ReportSender::missingCredentials, this, &Engine::missingCredentials);
    connect(&p.sender, &ReportSender::aboutToSend, this, &Engine::reportStarted);
    connect(&p.sender, &ReportSender::ended, this,
            [this](const QueuedReport &, ReportIssue issue, const QString &message) {
                Q_EMIT reportEnded(issue == ReportIssue::Delivered
                                       ? replied(message)
                                       : ending(kindOf(issue), message));
            });

    connect(&p.counters, &Counters::failed, this,
            [this](const QString &message) { Q_EMIT error(message, ErrorSource::Counters); });
    connect(&p.mqtt, &MqttSink::connected, this, &Engine::brokerConnected);
    connect(&p.mqtt, &MqttSink::failed, this, &Engine::brokerFailed);
}

void Engine::applySettings(const Settings &settings)
{
    apply(settings, settings.period != m_parts->settings.period);
}

bool Engine::loadSettings(const QString &path)
{
    return loadSettings(path, m_parts->settings);
}

bool Engine::loadSettings(const QString &path, const Settings &start)
{
    Settings read = start;
    try {
        SettingsFile::load(read, path);
    } catch (const Error &e) {
        // A program without a screen does not run on settings it cannot
        // read: nothing of its queue is started.
        apply(read, false, !m_options.headless);
        Q_EMIT error(e.message(), ErrorSource::Settings);
        return false;
    }
    m_parts->fileGivesAddress = SettingsFile::hasAddress(path);
    apply(read, true);
    return true;
}

void Engine::apply(const Settings &settings, bool withPeriod, bool withKeeping)
{
    Parts &p = *m_parts;
    // The unattended mode is asked once, by the first settings that hold it:
    // REPRISE is read from the file only, and a queue that cannot be opened
    // is said once.
    const bool keep = withKeeping && (settings.retry || m_options.headless) && !p.keepingTried;
    p.settings = settings;
    p.portSwitch->portResolver().setDevices(p.settings.devices);
    if (withPeriod)
        p.periodic.schedule().setPeriod(p.settings.period);
    p.sender.client().setTimeouts(clientLimits(m_options.timeLimits));
    p.changes.configure();
    if (!p.counters.configure(p.settings.counters, stateDirectory())) {
        if (p.counters.error() != p.counterError)
            Q_EMIT error(p.counters.error(), ErrorSource::Counters);
    }
    p.counterError = p.counters.error();
    p.mqtt.apply(p.settings, p.portSwitch->readingValid());
    if (keep) {
        p.keepingTried = true;
        if (startKeeping() && m_options.headless)
            p.periodic.schedule().setTimerActive(true);
    }
}

void Engine::setTimeLimits(const TimeLimits &limits)
{
    m_options.timeLimits = limits;
    m_parts->sender.client().setTimeouts(clientLimits(limits));
}

bool Engine::startKeeping()
{
    Parts &p = *m_parts;
    auto queue = std::make_unique<ReportQueue>(stateDirectory(), m_options.capacity);
    if (!queue->open()) {
        p.keepError = queue->error();
        return false;
    }
    p.queue = std::move(queue);
    p.sender.keepIn(*p.queue);
    connect(&p.sender.outbox(), &ReportOutbox::pendingChanged, this, &Engine::pendingChanged);
    // Whatever was kept by an earlier run goes out as soon as it can.
    if (!p.queue->isEmpty())
        p.sender.outbox().resume();
    return true;
}

ReportEnd Engine::replied(const QString &message) const
{
    const ReportClient &client = m_parts->sender.client();
    ReportEnd end = ending(ReportEnd::Kind::Replied, message);
    end.text = client.bodyText();
    end.bytesReceived = client.receivedBodySize();
    end.remoteAddress = client.remoteAddress();
    return end;
}

std::optional<Engine::PortState> Engine::portVerb(const QString &selector, bool reopen)
{
    try {
        if (reopen)
            m_parts->portSwitch->reopen(selector);
        else
            m_parts->portSwitch->press(selector);
    } catch (const Error &e) {
        Q_EMIT error(e.message(), ErrorSource::Port);
        return std::nullopt;
    }
    return portState();
}

std::optional<Engine::PortState> Engine::pressPortSwitch(const QString &selector)
{
    return portVerb(selector, false);
}

std::optional<Engine::PortState> Engine::reopenPort(const QString &selector)
{
    return portVerb(selector, true);
}

void Engine::forceReport()
{
    try {
        m_parts->periodic.schedule().sendNow();
    } catch (const Error &e) {
        Q_EMIT error(e.message(), ErrorSource::Report);
    }
}

void Engine::stop()
{
    Parts &p = *m_parts;
    // The readings made up to now reach the counters and the change reports
    // before they stop.
    p.portSwitch->tellReadings();
    p.periodic.schedule().setTimerActive(false);
    p.stall.watch(false);
    p.changes.flush();
    // Synced, and the folder let go: the last reports made carry them.
    p.counters.stop();
    // A report under way is dropped: its end would switch the timer on again.
    p.sender.abandon();
    p.portSwitch->release();
    p.mqtt.stop();
}

void Engine::findLocalAddress()
{
    lookUpLocalAddress(this, [this](const QString &address) { Q_EMIT localAddressFound(address); });
}

const Settings &Engine::settings() const
{
    return m_parts->settings;
}

Engine::PortState Engine::portState() const
{
    const PortSwitch &portSwitch = *m_parts->portSwitch;
    if (!portSwitch.openFlag())
        return PortState::Closed;
    return portSwitch.lineHeld() ? PortState::Open : PortState::Failed;
}

bool Engine::readingValid() const
{
    return m_parts->portSwitch->readingValid();
}

std::optional<quint8> Engine::value() const
{
    return m_parts->portSwitch->value();
}

quint64 Engine::readingCount() const
{
    return m_parts->stream.count();
}

quint64 Engine::cyclesRun() const
{
    return m_parts->portSwitch->pacedCycles();
}

quint64 Engine::lateCycles() const
{
    return m_parts->portSwitch->lateCycles();
}

bool Engine::realTimeReading() const
{
    return m_parts->portSwitch->realTimeReading();
}

qint32 Engine::progress() const
{
    return m_parts->periodic.schedule().Progress();
}

qint32 Engine::maxValue() const
{
    return m_parts->periodic.schedule().MaxValue();
}

bool Engine::scheduleRunning() const
{
    return m_parts->periodic.schedule().isTimerActive();
}

bool Engine::reportUnderWay() const
{
    return m_parts->sender.inProgress();
}

qint32 Engine::reportCount() const
{
    return m_parts->sender.reportCount();
}

QString Engine::device(qint32 portNumber) const
{
    return m_parts->portSwitch->portResolver().device(portNumber);
}

bool Engine::namesAPort(const QString &selector) const
{
    try {
        return !device(PortSwitch::portNumber(selector)).isEmpty();
    } catch (const Error &) {
        return false;
    }
}

QString Engine::portDescription() const
{
    const QString &selector = settings().com;
    QString name;
    try {
        name = device(PortSwitch::portNumber(selector));
    } catch (const Error &) {
        // Said as is: a selector text that names no port.
    }
    return name.isEmpty() ? selector : selector + u" (" + name + u')';
}

bool Engine::fileGivesAddress() const
{
    return m_parts->fileGivesAddress;
}

bool Engine::publishesToBroker() const
{
    return m_parts->mqtt.active();
}

QList<qint64> Engine::counterValues() const
{
    return m_parts->counters.active() ? m_parts->counters.current() : QList<qint64>();
}

QString Engine::counterError() const
{
    return m_parts->counters.error();
}

QString Engine::stateDirectory() const
{
    return m_options.stateDirectory.isEmpty() ? defaultStateDirectory() : m_options.stateDirectory;
}

bool Engine::keepsReports() const
{
    return m_parts->queue != nullptr;
}

QString Engine::keepError() const
{
    return m_parts->keepError;
}

qint64 Engine::pending() const
{
    return m_parts->sender.outbox().pending();
}

QList<QByteArray> Engine::keptReports(qsizetype max) const
{
    QList<QByteArray> bodies;
    if (m_parts->queue) {
        for (const QueuedReport &report : m_parts->queue->head(max))
            bodies << report.body();
    }
    return bodies;
}

QString Engine::queuePath() const
{
    return m_parts->queue ? m_parts->queue->path() : QString();
}
