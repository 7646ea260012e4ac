#pragma once

#include "Reading.h"

#include <settings/Settings.h>

#include <QObject>
#include <QTimer>

#include <memory>

class Counters;
class MqttPublisher;
class ReadingStream;

// The broker of [MQTT] as a sink of the readings: a client while [MQTT]
// gives an address, made again when the section changes, fed with every
// reading of a board that is really read, and with the counters' values as
// they go up: at once, then at most once a second (each goes through a sync
// to disk, which a pulse train must not turn into a sync per pulse).
class MqttSink final : public QObject
{
    Q_OBJECT

public:
    // The counters must outlive this object.
    MqttSink(ReadingStream &stream, Counters &counters, QObject *parent = nullptr);
    ~MqttSink() override;

    // A new client when [MQTT] changed (the old one stops cleanly first);
    // the period, whose double is how long the broker keeps "online".
    void apply(const Settings &settings, bool readable);
    // "offline", and a clean disconnection.
    void stop();
    bool active() const { return m_publisher != nullptr; }

Q_SIGNALS:
    // The broker took the connection: what the log says.
    void connected(const QString &message);
    // The first failure of an outage of the broker: what the log says.
    void failed(const QString &message);

private:
    void take(const Reading &reading);
    void countersChanged();
    void publishCounters();

    Counters &m_counters;
    std::unique_ptr<MqttPublisher> m_publisher;
    // Running for a second after the counters were published; a change
    // meanwhile waits for its end.
    QTimer m_counterPace;
    bool m_countersPending = false;
};
