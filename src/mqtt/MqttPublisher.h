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
    static constexpr int DelaiMinMs = 1'000;
    static constexpr int DelaiMaxMs = 60'000;

    // The counters are those whose values compteurs() gives: each is a
    // sensor of the device.
    explicit MqttPublisher(const Settings::Mqtt &reglages,
                           const QList<Settings::Counter> &compteurs = {},
                           QObject *parent = nullptr);
    // A clean stop (see arreter()).
    ~MqttPublisher() override;

    // Starts connecting; the messages follow once connected.
    void demarrer();
    // "offline" and a clean disconnection when connected, then the thread
    // ends. Waits for it a few seconds at most: a broker that does not answer
    // cannot hold up the program's stop.
    void arreter();

    // Each reading of the board: a byte that differs from the one last
    // published goes out at once, with the inputs that changed.
    void lecture(quint8 valeur);
    // The counters' values (in the order of the constructor's), as the wire
    // carries them: those that changed go out at once, all of them at each
    // connection and each period.
    void compteurs(const QList<qint64> &valeurs);
    const QList<Settings::Counter> &compteursPublies() const { return m_compteurs; }
    // Whether the board is read: its availability, "online" or "offline".
    void definirLisible(bool lisible);
    // Everything is published again every that many seconds (0: never).
    void definirPeriode(int secondes);

    bool estConnecte() const { return m_connecte; }
    const Settings::Mqtt &reglages() const { return m_reglages; }
    // "mqtt://host:port" as the log says it.
    QString adresse() const;

    struct Partage;

Q_SIGNALS:
    // Connected, for the first time or the first time since an outage was
    // said: what the log says.
    void connexionEtablie(const QString &message);
    // The first failure of an outage (refused login, broker down, connection
    // lost): what the log says; the next attempts of the outage stay quiet,
    // and so do connections the broker drops before they have held a while.
    // Also what cannot be published at all (a CA file that cannot be used, a
    // message libmosquitto refuses), said once.
    void connexionEchouee(const QString &message);

private:
    void surConnexion();
    // The connection has held long enough to end the outage.
    void surConnexionTenue();
    // "offline" seen on our availability topic.
    void surHorsLigneRecu();
    void surEchec(const QString &raison, int delaiMs);
    void publier(const MqttTopics::Message &message);
    void publierTout();

    Settings::Mqtt m_reglages;
    std::shared_ptr<Partage> m_partage;
    QTimer m_periode{this};
    bool m_connecte = false;
    // An outage was said in the log: the next failures stay quiet.
    bool m_echecSignale = false;
    // The connection was said in the log since the last outage was.
    bool m_connexionSignalee = false;
    // A publication refused by libmosquitto was said in the log.
    bool m_refusSignale = false;
    bool m_lisible = false;
    // "online" was published since connecting.
    bool m_enLigne = false;
    std::optional<quint8> m_valeur;  // the last byte read
    std::optional<quint8> m_publiee; // the last byte published since connecting
    QList<Settings::Counter> m_compteurs;
    QList<qint64> m_valeursCompteurs; // the last values given
    QList<qint64> m_compteursEnvoyes; // the values published since connecting
};
