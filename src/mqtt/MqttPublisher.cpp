#include "MqttPublisher.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QMetaObject>

#include <mosquitto.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <mutex>
#include <thread>

// Why a thread of our own around mosquitto_connect() and mosquitto_loop(),
// rather than mosquitto_loop_start() or a QSocketNotifier in the engine's
// thread: the name lookup, the TCP connection and the TLS handshake block, and
// must never hold up the readings; libmosquitto's own thread gives up for good
// after some errors (a TLS failure) and retries on a schedule we could neither
// cap nor log once. Our loop retries whatever the error, with delays doubled
// from 1 s up to 60 s, and tells the engine's thread by queued calls only.

namespace {

using Clock = std::chrono::steady_clock;

// mosquitto_lib_init() is not thread safe and mosquitto_lib_cleanup() frees
// what it made: one count for the process, the last client out cleans up.
std::mutex libraryMutex;
int libraryUsers = 0;

void acquireLibrary()
{
    const std::lock_guard lock(libraryMutex);
    if (libraryUsers++ == 0)
        mosquitto_lib_init();
}

void releaseLibrary()
{
    const std::lock_guard lock(libraryMutex);
    if (--libraryUsers == 0)
        mosquitto_lib_cleanup();
}

constexpr int KeepaliveS = 30;
// A broker that takes the TCP connection and never answers it.
constexpr auto ConnackTimeout = std::chrono::seconds(10);
// A connection the broker drops sooner (another client with our id, a broker
// that closes at once) does not end the outage: the delays keep growing and
// the log stays quiet.
constexpr auto ConnectionHoldTime = std::chrono::seconds(30);
// How long a clean stop lets "offline" and the disconnection go out.
constexpr auto DisconnectTimeout = std::chrono::seconds(2);
// How long the program's stop waits for the thread at most.
constexpr auto StopTimeout = std::chrono::seconds(5);

QString errorText(int rc, int errorNumber)
{
    switch (rc) {
    case MOSQ_ERR_ERRNO:
        if (errorNumber == ECONNREFUSED)
            return QStringLiteral("connexion refusée, aucun broker n'écoute");
        return u"erreur système : " + QString::fromLocal8Bit(std::strerror(errorNumber));
    case MOSQ_ERR_EAI:
        return QStringLiteral("hôte introuvable");
    case MOSQ_ERR_TLS:
        return QStringLiteral("échec TLS (certificat du broker non vérifié ?)");
    case MOSQ_ERR_CONN_LOST:
    case MOSQ_ERR_NO_CONN:
        return QStringLiteral("connexion perdue");
    case MOSQ_ERR_KEEPALIVE:
        return QStringLiteral("le broker ne répond plus");
    default:
        return QString::fromUtf8(mosquitto_strerror(rc));
    }
}

QString refusalText(int rc)
{
    switch (rc) {
    case 4:
    case 5:
        return QStringLiteral("login ou mot de passe refusé par le broker");
    default:
        return u"connexion refusée par le broker : " +
               QString::fromUtf8(mosquitto_connack_string(rc));
    }
}

// Why libmosquitto would not take a message, a last will or a TLS setting.
QString localRefusalText(int rc)
{
    switch (rc) {
    case MOSQ_ERR_INVAL:
        return QStringLiteral("sujet ou paramètre invalide");
    case MOSQ_ERR_MALFORMED_UTF8:
        return QStringLiteral("sujet en UTF-8 invalide");
    case MOSQ_ERR_PAYLOAD_SIZE:
    case MOSQ_ERR_OVERSIZE_PACKET:
        return QStringLiteral("message trop long");
    case MOSQ_ERR_NOMEM:
        return QStringLiteral("mémoire épuisée");
    case MOSQ_ERR_NOT_SUPPORTED:
        return QStringLiteral("TLS non pris en charge par libmosquitto");
    default:
        return QString::fromUtf8(mosquitto_strerror(rc));
    }
}

// What is wrong with the CA file, as the log says it; empty when it holds a
// PEM certificate.
QString caProblem(const QString &path)
{
    const QFileInfo info(path);
    if (info.exists() && !info.isFile())
        return u"MQTT : certificat d'autorité inutilisable : " + path +
               u" (ce n'est pas un fichier)";
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return u"MQTT : certificat d'autorité illisible : " + path;
    // A CA file holds a few certificates; a bundle, a few hundred kB.
    if (!file.read(16 * 1024 * 1024).contains("-----BEGIN CERTIFICATE-----"))
        return u"MQTT : certificat d'autorité inutilisable : " + path +
               u" (aucun certificat PEM dedans)";
    return {};
}

} // namespace

// What the publisher's thread and the engine's thread share. The connection's
// thread holds it too, so that it may outlive a publisher that stopped
// waiting for it.
struct MqttPublisher::Shared
{
    std::mutex mutex;
    std::condition_variable condition;
    bool stopping = false;
    bool finished = false;
    Clock::time_point disconnectDeadline;
    // Where the thread's news go; null once the publisher no longer listens.
    MqttPublisher *recipient = nullptr;

    mosquitto *mosq = nullptr;
    QByteArray host;
    // Our own availability topic, which we listen to: a last will of an
    // earlier run of ours may land there while we are online.
    QByteArray availability;
    int port = 0;
    // Written by libmosquitto's callbacks, in the connection's thread only.
    bool libConnected = false;
    int refusal = 0;
    std::thread thread;

    bool stopRequested()
    {
        const std::lock_guard lock(mutex);
        return stopping;
    }

    // Runs f(publisher) in the publisher's thread, if there is still a
    // publisher; stop() drops the calls still queued.
    template<typename F> void post(F f)
    {
        const std::lock_guard lock(mutex);
        if (recipient)
            QMetaObject::invokeMethod(
                recipient, [f = std::move(f), d = recipient] { f(d); }, Qt::QueuedConnection);
    }

    void loop();
};

void MqttPublisher::Shared::loop()
{
    int timeout = MinRetryDelayMs;
    while (!stopRequested()) {
        libConnected = false;
        refusal = 0;
        bool gotConnected = false;
        bool holdTime = false;
        Clock::time_point start;
        int rc = mosquitto_connect(mosq, host.constData(), port, KeepaliveS);
        int errorNumber = errno;
        if (rc == MOSQ_ERR_SUCCESS) {
            const auto limit = Clock::now() + ConnackTimeout;
            for (;;) {
                rc = mosquitto_loop(mosq, 500, 1);
                errorNumber = errno;
                if (libConnected && !gotConnected) {
                    gotConnected = true;
                    start = Clock::now();
                }
                if (libConnected && !holdTime && Clock::now() - start >= ConnectionHoldTime) {
                    holdTime = true;
                    timeout = MinRetryDelayMs;
                    post([](MqttPublisher *d) { d->onConnectionHeld(); });
                }
                if (rc != MOSQ_ERR_SUCCESS)
                    break;
                bool end = false;
                {
                    const std::lock_guard lock(mutex);
                    // A stop asked while connected lets "offline" and the
                    // disconnection go out first.
                    end = stopping && (!libConnected || Clock::now() > disconnectDeadline);
                }
                if (end)
                    break;
                if (!libConnected && Clock::now() > limit) {
                    rc = -1;
                    break;
                }
            }
        }
        if (stopRequested())
            break;
        const QString reason = refusal != 0 ? refusalText(refusal)
                               : rc == -1   ? QStringLiteral("le broker ne répond pas")
                                            : errorText(rc, errorNumber);
        post([reason, timeout](MqttPublisher *d) { d->onFailure(reason, timeout); });
        std::unique_lock lock(mutex);
        condition.wait_for(lock, std::chrono::milliseconds(timeout), [this] { return stopping; });
        timeout = std::min(timeout * 2, MaxRetryDelayMs);
    }
    mosquitto_disconnect(mosq);
    mosquitto_destroy(mosq);
    mosq = nullptr;
    releaseLibrary();
    const std::lock_guard lock(mutex);
    finished = true;
    condition.notify_all();
}

MqttPublisher::MqttPublisher(const Settings::Mqtt &settings,
                             const QList<Settings::Counter> &counters, QObject *parent)
    : QObject(parent)
    , m_settings(settings)
    , m_counters(counters)
{
    connect(&m_periodTimer, &QTimer::timeout, this, [this] {
        if (m_connected && m_readable && m_value) {
            for (const MqttTopics::Message &message : MqttTopics::state(m_settings, *m_value))
                publish(message);
            m_published = m_value;
            // The availability too: whatever may have overwritten it since
            // (see onOfflineReceived()) lasts one period at most.
            if (m_online)
                publish({MqttTopics::availability(m_settings), MqttTopics::Online});
        }
        if (m_connected) {
            m_publishedCounterValues.clear();
            this->counters(m_counterValues);
        }
    });
}

MqttPublisher::~MqttPublisher()
{
    stop();
}

QString MqttPublisher::address() const
{
    // An IPv6 address in brackets, as it is written in ADRESSE.
    const QString host =
        m_settings.host.contains(u':') ? u'[' + m_settings.host + u']' : m_settings.host;
    return QStringLiteral("%1://%2:%3")
        .arg(m_settings.tls ? QStringLiteral("mqtts") : QStringLiteral("mqtt"), host)
        .arg(m_settings.port);
}

void MqttPublisher::start()
{
    if (m_shared || !m_settings.active())
        return;
    if (m_settings.tls && !m_settings.ca.isEmpty()) {
        // libmosquitto takes a directory or a file of anything for a CA file,
        // and every handshake then fails as if the broker were not trusted:
        // say what is wrong with the file instead.
        const QString problem = caProblem(m_settings.ca);
        if (!problem.isEmpty()) {
            Q_EMIT connectionFailed(problem + u" ; rien n'est publié sur " + address());
            return;
        }
    }
    acquireLibrary();
    auto shared = std::make_shared<Shared>();
    const QByteArray id = "tessivo-" + MqttTopics::slug(m_settings.name).toUtf8() + '-' +
                          QByteArray::number(QCoreApplication::applicationPid());
    shared->mosq = mosquitto_new(id.constData(), true, shared.get());
    if (!shared->mosq) {
        releaseLibrary();
        Q_EMIT connectionFailed(QStringLiteral("MQTT : client impossible à créer"));
        return;
    }
    // Nothing is published when the client cannot be set up as it should.
    const auto abandon = [&](const QString &message) {
        mosquitto_destroy(shared->mosq);
        releaseLibrary();
        Q_EMIT connectionFailed(message + u" ; rien n'est publié sur " + address());
    };
    mosquitto_threaded_set(shared->mosq, true);
    mosquitto_int_option(shared->mosq, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
    if (!m_settings.login.isEmpty())
        mosquitto_username_pw_set(shared->mosq, m_settings.login.toUtf8().constData(),
                                  m_settings.pass.toUtf8().constData());
    const QByteArray availabilityTopic = MqttTopics::availability(m_settings).toUtf8();
    int rc = mosquitto_will_set(shared->mosq, availabilityTopic.constData(),
                                int(MqttTopics::Offline.size()), MqttTopics::Offline.constData(), 1,
                                true);
    if (rc != MOSQ_ERR_SUCCESS)
        return abandon(u"MQTT : dernière volonté refusée sur " +
                       QString::fromUtf8(availabilityTopic) + u" : " + localRefusalText(rc));
    if (m_settings.tls) {
        // The broker's certificate is verified, its name included, against
        // the CA given or the system's.
        if (!m_settings.ca.isEmpty()) {
            rc = mosquitto_tls_set(shared->mosq, QFile::encodeName(m_settings.ca).constData(),
                                   nullptr, nullptr, nullptr, nullptr);
            if (rc != MOSQ_ERR_SUCCESS)
                return abandon(u"MQTT : certificat d'autorité inutilisable : " + m_settings.ca +
                               u" (" + localRefusalText(rc) + u')');
        } else {
            rc = mosquitto_int_option(shared->mosq, MOSQ_OPT_TLS_USE_OS_CERTS, 1);
            if (rc != MOSQ_ERR_SUCCESS)
                return abandon(u"MQTT : certificats du système inutilisables (" +
                               localRefusalText(rc) + u')');
        }
    }
    mosquitto_connect_callback_set(shared->mosq, [](mosquitto *, void *data, int reply) {
        auto *p = static_cast<Shared *>(data);
        if (reply != 0) {
            p->refusal = reply;
            return;
        }
        p->libConnected = true;
        p->post([](MqttPublisher *d) { d->onConnected(); });
        // A run of ours that died (a power cut) and whose connection the
        // broker still holds leaves its last will, "offline", to be published
        // when that connection times out: possibly long after our "online".
        // Listening to the topic lets us answer it.
        mosquitto_subscribe(p->mosq, nullptr, p->availability.constData(), 0);
    });
    mosquitto_message_callback_set(
        shared->mosq, [](mosquitto *, void *data, const mosquitto_message *message) {
            auto *p = static_cast<Shared *>(data);
            if (message->topic && p->availability == message->topic &&
                QByteArrayView(static_cast<const char *>(message->payload), message->payloadlen) ==
                    MqttTopics::Offline)
                p->post([](MqttPublisher *d) { d->onOfflineReceived(); });
        });
    mosquitto_disconnect_callback_set(shared->mosq, [](mosquitto *, void *data, int) {
        static_cast<Shared *>(data)->libConnected = false;
    });
    shared->host = m_settings.host.toUtf8();
    shared->availability = availabilityTopic;
    shared->port = m_settings.port;
    shared->recipient = this;
    shared->thread = std::thread([p = shared] { p->loop(); });
    m_shared = std::move(shared);
}

void MqttPublisher::stop()
{
    if (!m_shared)
        return;
    m_periodTimer.stop();
    if (m_connected) {
        // Already said when the board stopped being read.
        if (m_online)
            publish({MqttTopics::availability(m_settings), MqttTopics::Offline});
        mosquitto_disconnect(m_shared->mosq);
    }
    m_online = false;
    m_connected = false;
    std::unique_lock lock(m_shared->mutex);
    m_shared->stopping = true;
    m_shared->recipient = nullptr;
    m_shared->disconnectDeadline = Clock::now() + DisconnectTimeout;
    m_shared->condition.notify_all();
    // What the thread told before it was stopped is no longer news.
    QCoreApplication::removePostedEvents(this, QEvent::MetaCall);
    const bool finished =
        m_shared->condition.wait_for(lock, StopTimeout, [this] { return m_shared->finished; });
    lock.unlock();
    if (finished)
        m_shared->thread.join();
    else
        // Stuck in a name lookup or a TCP connection: it ends on its own, and
        // frees what it holds, when that returns.
        m_shared->thread.detach();
    m_shared.reset();
}

void MqttPublisher::onConnected()
{
    m_connected = true;
    // Once per outage: a broker that drops us at once and takes us back
    // again would otherwise fill the log.
    if (!m_connectionSaid) {
        m_connectionSaid = true;
        Q_EMIT connectionEstablished(u"MQTT : connecté à " + address() + u", publication sous " +
                                     MqttTopics::base(m_settings));
    }
    publishAll();
}

void MqttPublisher::onConnectionHeld()
{
    // The outage is over: the next loss is news.
    m_failureSaid = false;
}

void MqttPublisher::onOfflineReceived()
{
    // Our own "offline" comes back to us too, but only while we no longer
    // say "online".
    if (m_connected && m_online)
        publish({MqttTopics::availability(m_settings), MqttTopics::Online});
}

void MqttPublisher::onFailure(const QString &reason, int delayMs)
{
    const bool wasConnected = m_connected;
    m_connected = false;
    m_published.reset();
    m_publishedCounterValues.clear();
    if (m_failureSaid)
        return;
    m_failureSaid = true;
    m_connectionSaid = false;
    Q_EMIT connectionFailed(
        QStringLiteral("MQTT : %1 %2 : %3 ; nouvel essai dans %4 s, puis de plus en plus "
                       "espacé (jusqu'à %5 s)")
            .arg(wasConnected ? QStringLiteral("connexion perdue avec")
                              : QStringLiteral("connexion impossible à"),
                 address(), reason)
            .arg(delayMs / 1000)
            .arg(MaxRetryDelayMs / 1000));
}

// Every message at QoS 0, retained. Everything is published again at each
// connection, so libmosquitto's resending of QoS 1 messages after a
// reconnection would only add stale ones, which could land after the fresh
// state (an old "offline" after the new "online"); and nothing waits for an
// acknowledgement. The broker's last will, kept by the broker, is QoS 1.
void MqttPublisher::publish(const MqttTopics::Message &message)
{
    const QByteArray subject = message.subject.toUtf8();
    const int rc =
        mosquitto_publish(m_shared->mosq, nullptr, subject.constData(), int(message.content.size()),
                          message.content.constData(), 0, true);
    // Without a connection (lost, and the thread has not told us yet), the
    // outage says it. A refusal comes back at each publication: said once.
    if (rc == MOSQ_ERR_SUCCESS || rc == MOSQ_ERR_NO_CONN || rc == MOSQ_ERR_CONN_LOST ||
        m_refusalSaid)
        return;
    m_refusalSaid = true;
    Q_EMIT connectionFailed(u"MQTT : publication refusée sur " + message.subject + u" : " +
                            localRefusalText(rc));
}

void MqttPublisher::publishAll()
{
    for (const MqttTopics::Message &message : MqttTopics::discovery(m_settings, m_counters))
        publish(message);
    m_publishedCounterValues.clear();
    counters(m_counterValues);
    m_published.reset();
    m_online = false;
    if (m_readable && m_value)
        reading(*m_value);
    else if (!m_readable)
        publish({MqttTopics::availability(m_settings), MqttTopics::Offline});
}

void MqttPublisher::reading(quint8 value)
{
    m_value = value;
    if (!m_connected || !m_readable)
        return;
    if (m_published != value) {
        for (const MqttTopics::Message &message : MqttTopics::state(m_settings, value, m_published))
            publish(message);
        m_published = value;
    }
    // After the state: a hub that sees the device come online reads its
    // inputs as they are, not as they were.
    if (!m_online) {
        publish({MqttTopics::availability(m_settings), MqttTopics::Online});
        m_online = true;
    }
}

void MqttPublisher::counters(const QList<qint64> &values)
{
    m_counterValues = values;
    if (!m_connected || values.isEmpty())
        return;
    for (const MqttTopics::Message &message :
         MqttTopics::counterStates(m_settings, m_counters, values, m_publishedCounterValues))
        publish(message);
    m_publishedCounterValues = values;
}

void MqttPublisher::setReadable(bool readable)
{
    if (readable == m_readable)
        return;
    m_readable = readable;
    if (readable)
        return; // online with the first byte read
    // A byte read before the board went away is no news of it.
    m_value.reset();
    if (m_connected && m_online)
        publish({MqttTopics::availability(m_settings), MqttTopics::Offline});
    m_online = false;
}

void MqttPublisher::setPeriod(int seconds)
{
    if (seconds <= 0) {
        m_periodTimer.stop();
        return;
    }
    // The longest periods are past what a timer counts: the state then goes
    // out again every 24 days or so.
    const int ms = int(std::min<qint64>(qint64(seconds) * 1000, std::numeric_limits<int>::max()));
    // Settings applied again with the same period keep its count going.
    if (m_periodTimer.isActive() && m_periodTimer.interval() == ms)
        return;
    m_periodTimer.start(ms);
}
