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

using Horloge = std::chrono::steady_clock;

// mosquitto_lib_init() is not thread safe and mosquitto_lib_cleanup() frees
// what it made: one count for the process, the last client out cleans up.
std::mutex bibliothequeMutex;
int bibliothequeClients = 0;

void prendreBibliotheque()
{
    const std::lock_guard verrou(bibliothequeMutex);
    if (bibliothequeClients++ == 0)
        mosquitto_lib_init();
}

void rendreBibliotheque()
{
    const std::lock_guard verrou(bibliothequeMutex);
    if (--bibliothequeClients == 0)
        mosquitto_lib_cleanup();
}

constexpr int KeepaliveS = 30;
// A broker that takes the TCP connection and never answers it.
constexpr auto DelaiConnack = std::chrono::seconds(10);
// A connection the broker drops sooner (another client with our id, a broker
// that closes at once) does not end the outage: the delays keep growing and
// the log stays quiet.
constexpr auto ConnexionTenue = std::chrono::seconds(30);
// How long a clean stop lets "offline" and the disconnection go out.
constexpr auto DelaiDeconnexion = std::chrono::seconds(2);
// How long the program's stop waits for the thread at most.
constexpr auto DelaiArret = std::chrono::seconds(5);

QString texteErreur(int rc, int numeroErreur)
{
    switch (rc) {
    case MOSQ_ERR_ERRNO:
        if (numeroErreur == ECONNREFUSED)
            return QStringLiteral("connexion refusée, aucun broker n'écoute");
        return u"erreur système : " + QString::fromLocal8Bit(std::strerror(numeroErreur));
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

QString texteRefus(int rc)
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
QString texteRefusLocal(int rc)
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
QString problemeCa(const QString &chemin)
{
    const QFileInfo info(chemin);
    if (info.exists() && !info.isFile())
        return u"MQTT : certificat d'autorité inutilisable : " + chemin +
               u" (ce n'est pas un fichier)";
    QFile fichier(chemin);
    if (!fichier.open(QIODevice::ReadOnly))
        return u"MQTT : certificat d'autorité illisible : " + chemin;
    // A CA file holds a few certificates; a bundle, a few hundred kB.
    if (!fichier.read(16 * 1024 * 1024).contains("-----BEGIN CERTIFICATE-----"))
        return u"MQTT : certificat d'autorité inutilisable : " + chemin +
               u" (aucun certificat PEM dedans)";
    return {};
}

} // namespace

// What the publisher's thread and the engine's thread share. The connection's
// thread holds it too, so that it may outlive a publisher that stopped
// waiting for it.
struct MqttPublisher::Partage
{
    std::mutex mutex;
    std::condition_variable condition;
    bool arret = false;
    bool fini = false;
    Horloge::time_point finDeconnexion;
    // Where the thread's news go; null once the publisher no longer listens.
    MqttPublisher *destinataire = nullptr;

    mosquitto *mosq = nullptr;
    QByteArray hote;
    // Our own availability topic, which we listen to: a last will of an
    // earlier run of ours may land there while we are online.
    QByteArray disponibilite;
    int port = 0;
    // Written by libmosquitto's callbacks, in the connection's thread only.
    bool connecteLib = false;
    int refus = 0;
    std::thread fil;

    bool arreteDemande()
    {
        const std::lock_guard verrou(mutex);
        return arret;
    }

    // Runs f(publisher) in the publisher's thread, if there is still a
    // publisher; arreter() drops the calls still queued.
    template<typename F> void poster(F f)
    {
        const std::lock_guard verrou(mutex);
        if (destinataire)
            QMetaObject::invokeMethod(
                destinataire, [f = std::move(f), d = destinataire] { f(d); }, Qt::QueuedConnection);
    }

    void boucle();
};

void MqttPublisher::Partage::boucle()
{
    int delai = DelaiMinMs;
    while (!arreteDemande()) {
        connecteLib = false;
        refus = 0;
        bool aEteConnecte = false;
        bool tenue = false;
        Horloge::time_point debut;
        int rc = mosquitto_connect(mosq, hote.constData(), port, KeepaliveS);
        int numeroErreur = errno;
        if (rc == MOSQ_ERR_SUCCESS) {
            const auto limite = Horloge::now() + DelaiConnack;
            for (;;) {
                rc = mosquitto_loop(mosq, 500, 1);
                numeroErreur = errno;
                if (connecteLib && !aEteConnecte) {
                    aEteConnecte = true;
                    debut = Horloge::now();
                }
                if (connecteLib && !tenue && Horloge::now() - debut >= ConnexionTenue) {
                    tenue = true;
                    delai = DelaiMinMs;
                    poster([](MqttPublisher *d) { d->surConnexionTenue(); });
                }
                if (rc != MOSQ_ERR_SUCCESS)
                    break;
                bool fin = false;
                {
                    const std::lock_guard verrou(mutex);
                    // A stop asked while connected lets "offline" and the
                    // disconnection go out first.
                    fin = arret && (!connecteLib || Horloge::now() > finDeconnexion);
                }
                if (fin)
                    break;
                if (!connecteLib && Horloge::now() > limite) {
                    rc = -1;
                    break;
                }
            }
        }
        if (arreteDemande())
            break;
        const QString raison = refus != 0 ? texteRefus(refus)
                               : rc == -1 ? QStringLiteral("le broker ne répond pas")
                                          : texteErreur(rc, numeroErreur);
        poster([raison, delai](MqttPublisher *d) { d->surEchec(raison, delai); });
        std::unique_lock verrou(mutex);
        condition.wait_for(verrou, std::chrono::milliseconds(delai), [this] { return arret; });
        delai = std::min(delai * 2, DelaiMaxMs);
    }
    mosquitto_disconnect(mosq);
    mosquitto_destroy(mosq);
    mosq = nullptr;
    rendreBibliotheque();
    const std::lock_guard verrou(mutex);
    fini = true;
    condition.notify_all();
}

MqttPublisher::MqttPublisher(const Settings::Mqtt &reglages,
                             const QList<Settings::Counter> &compteurs, QObject *parent)
    : QObject(parent)
    , m_reglages(reglages)
    , m_compteurs(compteurs)
{
    connect(&m_periode, &QTimer::timeout, this, [this] {
        if (m_connecte && m_lisible && m_valeur) {
            for (const MqttTopics::Message &message : MqttTopics::etat(m_reglages, *m_valeur))
                publier(message);
            m_publiee = m_valeur;
            // The availability too: whatever may have overwritten it since
            // (see surHorsLigneRecu()) lasts one period at most.
            if (m_enLigne)
                publier({MqttTopics::disponibilite(m_reglages), MqttTopics::EnLigne});
        }
        if (m_connecte) {
            m_compteursEnvoyes.clear();
            this->compteurs(m_valeursCompteurs);
        }
    });
}

MqttPublisher::~MqttPublisher()
{
    arreter();
}

QString MqttPublisher::adresse() const
{
    // An IPv6 address in brackets, as it is written in ADRESSE.
    const QString hote =
        m_reglages.hote.contains(u':') ? u'[' + m_reglages.hote + u']' : m_reglages.hote;
    return QStringLiteral("%1://%2:%3")
        .arg(m_reglages.tls ? QStringLiteral("mqtts") : QStringLiteral("mqtt"), hote)
        .arg(m_reglages.port);
}

void MqttPublisher::demarrer()
{
    if (m_partage || !m_reglages.actif())
        return;
    if (m_reglages.tls && !m_reglages.ca.isEmpty()) {
        // libmosquitto takes a directory or a file of anything for a CA file,
        // and every handshake then fails as if the broker were not trusted:
        // say what is wrong with the file instead.
        const QString probleme = problemeCa(m_reglages.ca);
        if (!probleme.isEmpty()) {
            Q_EMIT connexionEchouee(probleme + u" ; rien n'est publié sur " + adresse());
            return;
        }
    }
    prendreBibliotheque();
    auto partage = std::make_shared<Partage>();
    const QByteArray id = "tessivo-" + MqttTopics::identifiant(m_reglages.nom).toUtf8() + '-' +
                          QByteArray::number(QCoreApplication::applicationPid());
    partage->mosq = mosquitto_new(id.constData(), true, partage.get());
    if (!partage->mosq) {
        rendreBibliotheque();
        Q_EMIT connexionEchouee(QStringLiteral("MQTT : client impossible à créer"));
        return;
    }
    // Nothing is published when the client cannot be set up as it should.
    const auto abandonner = [&](const QString &message) {
        mosquitto_destroy(partage->mosq);
        rendreBibliotheque();
        Q_EMIT connexionEchouee(message + u" ; rien n'est publié sur " + adresse());
    };
    mosquitto_threaded_set(partage->mosq, true);
    mosquitto_int_option(partage->mosq, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
    if (!m_reglages.login.isEmpty())
        mosquitto_username_pw_set(partage->mosq, m_reglages.login.toUtf8().constData(),
                                  m_reglages.pass.toUtf8().constData());
    const QByteArray dispo = MqttTopics::disponibilite(m_reglages).toUtf8();
    int rc = mosquitto_will_set(partage->mosq, dispo.constData(), int(MqttTopics::HorsLigne.size()),
                                MqttTopics::HorsLigne.constData(), 1, true);
    if (rc != MOSQ_ERR_SUCCESS)
        return abandonner(u"MQTT : dernière volonté refusée sur " + QString::fromUtf8(dispo) +
                          u" : " + texteRefusLocal(rc));
    if (m_reglages.tls) {
        // The broker's certificate is verified, its name included, against
        // the CA given or the system's.
        if (!m_reglages.ca.isEmpty()) {
            rc = mosquitto_tls_set(partage->mosq, QFile::encodeName(m_reglages.ca).constData(),
                                   nullptr, nullptr, nullptr, nullptr);
            if (rc != MOSQ_ERR_SUCCESS)
                return abandonner(u"MQTT : certificat d'autorité inutilisable : " + m_reglages.ca +
                                  u" (" + texteRefusLocal(rc) + u')');
        } else {
            rc = mosquitto_int_option(partage->mosq, MOSQ_OPT_TLS_USE_OS_CERTS, 1);
            if (rc != MOSQ_ERR_SUCCESS)
                return abandonner(u"MQTT : certificats du système inutilisables (" +
                                  texteRefusLocal(rc) + u')');
        }
    }
    mosquitto_connect_callback_set(partage->mosq, [](mosquitto *, void *donnees, int reponse) {
        auto *p = static_cast<Partage *>(donnees);
        if (reponse != 0) {
            p->refus = reponse;
            return;
        }
        p->connecteLib = true;
        p->poster([](MqttPublisher *d) { d->surConnexion(); });
        // A run of ours that died (a power cut) and whose connection the
        // broker still holds leaves its last will, "offline", to be published
        // when that connection times out: possibly long after our "online".
        // Listening to the topic lets us answer it.
        mosquitto_subscribe(p->mosq, nullptr, p->disponibilite.constData(), 0);
    });
    mosquitto_message_callback_set(
        partage->mosq, [](mosquitto *, void *donnees, const mosquitto_message *message) {
            auto *p = static_cast<Partage *>(donnees);
            if (message->topic && p->disponibilite == message->topic &&
                QByteArrayView(static_cast<const char *>(message->payload), message->payloadlen) ==
                    MqttTopics::HorsLigne)
                p->poster([](MqttPublisher *d) { d->surHorsLigneRecu(); });
        });
    mosquitto_disconnect_callback_set(partage->mosq, [](mosquitto *, void *donnees, int) {
        static_cast<Partage *>(donnees)->connecteLib = false;
    });
    partage->hote = m_reglages.hote.toUtf8();
    partage->disponibilite = dispo;
    partage->port = m_reglages.port;
    partage->destinataire = this;
    partage->fil = std::thread([p = partage] { p->boucle(); });
    m_partage = std::move(partage);
}

void MqttPublisher::arreter()
{
    if (!m_partage)
        return;
    m_periode.stop();
    if (m_connecte) {
        // Already said when the board stopped being read.
        if (m_enLigne)
            publier({MqttTopics::disponibilite(m_reglages), MqttTopics::HorsLigne});
        mosquitto_disconnect(m_partage->mosq);
    }
    m_enLigne = false;
    m_connecte = false;
    std::unique_lock verrou(m_partage->mutex);
    m_partage->arret = true;
    m_partage->destinataire = nullptr;
    m_partage->finDeconnexion = Horloge::now() + DelaiDeconnexion;
    m_partage->condition.notify_all();
    // What the thread told before it was stopped is no longer news.
    QCoreApplication::removePostedEvents(this, QEvent::MetaCall);
    const bool fini =
        m_partage->condition.wait_for(verrou, DelaiArret, [this] { return m_partage->fini; });
    verrou.unlock();
    if (fini)
        m_partage->fil.join();
    else
        // Stuck in a name lookup or a TCP connection: it ends on its own, and
        // frees what it holds, when that returns.
        m_partage->fil.detach();
    m_partage.reset();
}

void MqttPublisher::surConnexion()
{
    m_connecte = true;
    // Once per outage: a broker that drops us at once and takes us back
    // again would otherwise fill the log.
    if (!m_connexionSignalee) {
        m_connexionSignalee = true;
        Q_EMIT connexionEtablie(u"MQTT : connecté à " + adresse() + u", publication sous " +
                                MqttTopics::base(m_reglages));
    }
    publierTout();
}

void MqttPublisher::surConnexionTenue()
{
    // The outage is over: the next loss is news.
    m_echecSignale = false;
}

void MqttPublisher::surHorsLigneRecu()
{
    // Our own "offline" comes back to us too, but only while we no longer
    // say "online".
    if (m_connecte && m_enLigne)
        publier({MqttTopics::disponibilite(m_reglages), MqttTopics::EnLigne});
}

void MqttPublisher::surEchec(const QString &raison, int delaiMs)
{
    const bool etaitConnecte = m_connecte;
    m_connecte = false;
    m_publiee.reset();
    m_compteursEnvoyes.clear();
    if (m_echecSignale)
        return;
    m_echecSignale = true;
    m_connexionSignalee = false;
    Q_EMIT connexionEchouee(
        QStringLiteral("MQTT : %1 %2 : %3 ; nouvel essai dans %4 s, puis de plus en plus "
                       "espacé (jusqu'à %5 s)")
            .arg(etaitConnecte ? QStringLiteral("connexion perdue avec")
                               : QStringLiteral("connexion impossible à"),
                 adresse(), raison)
            .arg(delaiMs / 1000)
            .arg(DelaiMaxMs / 1000));
}

// Every message at QoS 0, retained. Everything is published again at each
// connection, so libmosquitto's resending of QoS 1 messages after a
// reconnection would only add stale ones, which could land after the fresh
// state (an old "offline" after the new "online"); and nothing waits for an
// acknowledgement. The broker's last will, kept by the broker, is QoS 1.
void MqttPublisher::publier(const MqttTopics::Message &message)
{
    const QByteArray sujet = message.sujet.toUtf8();
    const int rc =
        mosquitto_publish(m_partage->mosq, nullptr, sujet.constData(), int(message.contenu.size()),
                          message.contenu.constData(), 0, true);
    // Without a connection (lost, and the thread has not told us yet), the
    // outage says it. A refusal comes back at each publication: said once.
    if (rc == MOSQ_ERR_SUCCESS || rc == MOSQ_ERR_NO_CONN || rc == MOSQ_ERR_CONN_LOST ||
        m_refusSignale)
        return;
    m_refusSignale = true;
    Q_EMIT connexionEchouee(u"MQTT : publication refusée sur " + message.sujet + u" : " +
                            texteRefusLocal(rc));
}

void MqttPublisher::publierTout()
{
    for (const MqttTopics::Message &message : MqttTopics::decouverte(m_reglages, m_compteurs))
        publier(message);
    m_compteursEnvoyes.clear();
    compteurs(m_valeursCompteurs);
    m_publiee.reset();
    m_enLigne = false;
    if (m_lisible && m_valeur)
        lecture(*m_valeur);
    else if (!m_lisible)
        publier({MqttTopics::disponibilite(m_reglages), MqttTopics::HorsLigne});
}

void MqttPublisher::lecture(quint8 valeur)
{
    m_valeur = valeur;
    if (!m_connecte || !m_lisible)
        return;
    if (m_publiee != valeur) {
        for (const MqttTopics::Message &message : MqttTopics::etat(m_reglages, valeur, m_publiee))
            publier(message);
        m_publiee = valeur;
    }
    // After the state: a hub that sees the device come online reads its
    // inputs as they are, not as they were.
    if (!m_enLigne) {
        publier({MqttTopics::disponibilite(m_reglages), MqttTopics::EnLigne});
        m_enLigne = true;
    }
}

void MqttPublisher::compteurs(const QList<qint64> &valeurs)
{
    m_valeursCompteurs = valeurs;
    if (!m_connecte || valeurs.isEmpty())
        return;
    for (const MqttTopics::Message &message :
         MqttTopics::etatCompteurs(m_reglages, m_compteurs, valeurs, m_compteursEnvoyes))
        publier(message);
    m_compteursEnvoyes = valeurs;
}

void MqttPublisher::definirLisible(bool lisible)
{
    if (lisible == m_lisible)
        return;
    m_lisible = lisible;
    if (lisible)
        return; // online with the first byte read
    // A byte read before the board went away is no news of it.
    m_valeur.reset();
    if (m_connecte && m_enLigne)
        publier({MqttTopics::disponibilite(m_reglages), MqttTopics::HorsLigne});
    m_enLigne = false;
}

void MqttPublisher::definirPeriode(int secondes)
{
    if (secondes <= 0) {
        m_periode.stop();
        return;
    }
    // The longest periods are past what a timer counts: the state then goes
    // out again every 24 days or so.
    const int ms = int(std::min<qint64>(qint64(secondes) * 1000, std::numeric_limits<int>::max()));
    // Settings applied again with the same period keep its count going.
    if (m_periode.isActive() && m_periode.interval() == ms)
        return;
    m_periode.start(ms);
}
