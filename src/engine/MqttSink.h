#pragma once

#include "Reading.h"

#include <settings/Settings.h>

#include <QObject>

#include <memory>

class MqttPublisher;
class ReadingStream;

// The broker of [MQTT] as a sink of the readings: a client while [MQTT]
// gives an address, made again when the section changes, fed with every
// reading of a board that is really read.
class MqttSink final : public QObject
{
    Q_OBJECT

public:
    explicit MqttSink(ReadingStream &stream, QObject *parent = nullptr);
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

    std::unique_ptr<MqttPublisher> m_publisher;
};
