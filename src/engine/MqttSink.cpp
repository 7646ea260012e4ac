/*
 * Feeds one MQTT publisher with each valid reading, the board's validity and the counters' durable
 * values. apply() builds that publisher, and rebuilds it only when the broker settings or the list
 * of published counters change. After a counter publication, a single-shot one-second timer runs.
 * Changes that arrive while it runs only set a pending flag, and its timeout sends the latest
 * values once.
 */
#include "MqttSink.h"

#include "Counters.h"
#include "ReadingStream.h"

#include <mqtt/MqttPublisher.h>

MqttSink::MqttSink(ReadingStream &stream, Counters &counters, QObject *parent)
    : QObject(parent)
    , m_counters(counters)
{
    m_counterPace.setSingleShot(true);
    m_counterPace.setInterval(1000);
    // The pending values go out when the second ends, and publishCounters() restarts the timer, so
    // a steady pulse train publishes once a second.
    connect(&m_counterPace, &QTimer::timeout, this, [this] {
        if (m_countersPending)
            publishCounters();
    });
    connect(&m_counters, &Counters::changed, this, &MqttSink::countersChanged);
    connect(&stream, &ReadingStream::published, this, &MqttSink::take);
    connect(&stream, &ReadingStream::validityChanged, this, [this](bool valid) {
        if (m_publisher)
            m_publisher->setReadable(valid);
    });
}

MqttSink::~MqttSink() = default;

void MqttSink::apply(const Settings &settings, bool readable)
{
    // Inactive counters count as none, so switching them on or off makes the list differ and
    // rebuilds the client.
    const QList<Settings::Counter> counters =
        m_counters.active() ? m_counters.counters() : QList<Settings::Counter>();
    if (m_publisher && m_publisher->settings() == settings.mqtt &&
        m_publisher->publishedCounters() == counters) {
        // Same broker and same counters: the connection is kept, and setPeriod() keeps its count
        // when the period is unchanged.
        m_publisher->setPeriod(settings.period);
        return;
    }
    // The old publisher's destructor calls stop(), so it disconnects before any new client exists.
    // An inactive section leaves none.
    m_publisher.reset();
    if (!settings.mqtt.active())
        return;
    m_publisher = std::make_unique<MqttPublisher>(settings.mqtt, counters);
    connect(m_publisher.get(), &MqttPublisher::connectionEstablished, this, &MqttSink::connected);
    connect(m_publisher.get(), &MqttPublisher::connectionFailed, this, &MqttSink::failed);
    m_publisher->setReadable(readable);
    m_publisher->setPeriod(settings.period);
    m_publisher->start();
    // The values are stored before any connection, and the publisher sends them once it connects.
    if (!counters.isEmpty())
        m_publisher->counters(m_counters.durable());
}

void MqttSink::countersChanged()
{
    if (!m_publisher)
        return;
    // For example, changes at 0.2 s and 0.7 s after a publication make one publication at 1 s,
    // carrying the values read then.
    if (m_counterPace.isActive()) {
        m_countersPending = true;
        return;
    }
    publishCounters();
}

void MqttSink::publishCounters()
{
    m_countersPending = false;
    if (m_publisher && m_counters.active()) {
        m_publisher->counters(m_counters.durable());
        m_counterPace.start();
    }
}

void MqttSink::stop()
{
    if (m_publisher)
        m_publisher->stop();
}

void MqttSink::take(const Reading &reading)
{
    // Unread boards are reported through setReadable(), not through readings.
    if (m_publisher && reading.valid)
        m_publisher->reading(reading.value);
}
