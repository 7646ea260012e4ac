#pragma once

#include "MqttTopics.h"

#include <settings/Settings.h>

#include <QObject>
#include <QTimer>

#include <memory>
#include <optional>

// The inputs on an MQTT broker, from the thread that reads them: each new
// byte and its inputs at once, everything again at each period and at each
// connection, the availability, Home Assistant's discovery. Nothing here
// waits on the network: the connection lives in a thread of its own, which
// retries with growing delays while the broker is down or refuses the login.
class MqttPublisher final : public QObject
{
    Q_OBJECT

public:
    // Between two attempts: doubled after each failure, up to the maximum,
    // back to the minimum once a connection has held for a while.
    static constexpr int MinRetryDelayMs = 1'000;
    static constexpr int MaxRetryDelayMs = 60'000;

    // The counters are those whose values counters() gives: each is a
    // sensor of the device.
    explicit MqttPublisher(const Settings::Mqtt &settings,
                           const QList<Settings::Counter> &counters = {},
                           QObject *parent = nullptr);
    // A clean stop (see stop()).
    ~MqttPublisher() override;

    // Starts connecting; the messages follow once connected.
    void start();
    // "offline" and a clean disconnection when connected, then the thread
    // ends. Waits for it a few seconds at most: a broker that does not answer
    // cannot hold up the program's stop.
    void stop();

    // Each reading of the board: a byte that differs from the one last
    // published goes out at once, with the inputs that changed.
    void reading(quint8 value);
    // The counters' values (in the order of the constructor's), as the wire
    // carries them: those that changed go out at once, all of them at each
    // connection and each period.
    void counters(const QList<qint64> &values);
    const QList<Settings::Counter> &publishedCounters() const { return m_counters; }
    // Whether the board is read: its availability, "online" or "offline".
    void setReadable(bool readable);
    // Everything is published again every that many seconds (0: never).
    void setPeriod(int seconds);

    bool isConnected() const { return m_connected; }
    const Settings::Mqtt &settings() const { return m_settings; }
    // "mqtt://host:port" as the log says it.
    QString address() const;

    struct Shared;

Q_SIGNALS:
    // Connected, for the first time or the first time since an outage was
    // said: what the log says.
    void connectionEstablished(const QString &message);
    // The first failure of an outage (refused login, broker down, connection
    // lost): what the log says; the next attempts of the outage stay quiet,
    // and so do connections the broker drops before they have held a while.
    // Also what cannot be published at all (a CA file that cannot be used, a
    // message libmosquitto refuses), said once.
    void connectionFailed(const QString &message);

private:
    void onConnected();
    // The connection has held long enough to end the outage.
    void onConnectionHeld();
    // "offline" seen on our availability topic.
    void onOfflineReceived();
    void onFailure(const QString &reason, int delayMs);
    void publish(const MqttTopics::Message &message);
    void publishAll();

    Settings::Mqtt m_settings;
    std::shared_ptr<Shared> m_shared;
    QTimer m_periodTimer{this};
    bool m_connected = false;
    // An outage was said in the log: the next failures stay quiet.
    bool m_failureSaid = false;
    // The connection was said in the log since the last outage was.
    bool m_connectionSaid = false;
    // A publication refused by libmosquitto was said in the log.
    bool m_refusalSaid = false;
    bool m_readable = false;
    // "online" was published since connecting.
    bool m_online = false;
    std::optional<quint8> m_value;     // the last byte read
    std::optional<quint8> m_published; // the last byte published since connecting
    QList<Settings::Counter> m_counters;
    QList<qint64> m_counterValues;          // the last values given
    QList<qint64> m_publishedCounterValues; // the values published since connecting
};
