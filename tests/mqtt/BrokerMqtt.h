#pragma once

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QHostAddress>
#include <QProcess>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>

#include <unistd.h>

// Debian's programs, wherever root's PATH or a user's puts them.
inline QString programmeMosquitto(const QString &nom)
{
    QString chemin = QStandardPaths::findExecutable(nom);
    if (chemin.isEmpty())
        chemin = QStandardPaths::findExecutable(
            nom, {QStringLiteral("/usr/sbin"), QStringLiteral("/usr/local/sbin")});
    return chemin;
}

// A loopback port nobody listens on, at the time of asking.
inline quint16 portLibre()
{
    QTcpServer serveur;
    serveur.listen(QHostAddress::LocalHost, 0);
    return serveur.serverPort();
}

inline bool lancer(const QString &programme, const QStringList &arguments, QByteArray *sortie)
{
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(programme, arguments);
    const bool fini = p.waitForFinished(30'000);
    if (sortie)
        *sortie += p.readAll();
    return fini && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

// Debian's mosquitto on two loopback ports of its own: one plain, one TLS with
// a certificate from a CA the broker makes for the test; both ask for a login
// from a password file made by mosquitto_passwd. Stopped (and restartable on
// the same ports) by the test, killed with its object.
class BrokerMqtt final
{
public:
    static inline const QString Login = QStringLiteral("jean");
    static inline const QString MotDePasse = QStringLiteral("secret");

    ~BrokerMqtt() { arreter(); }

    // Makes the CA, the certificate, the password file and the configuration
    // (with the lines given added), then starts it; false with what went
    // wrong in erreur().
    bool demarrer(const QByteArray &enPlus = {})
    {
        m_programme = programmeMosquitto(QStringLiteral("mosquitto"));
        const QString passwd = programmeMosquitto(QStringLiteral("mosquitto_passwd"));
        const QString openssl = programmeMosquitto(QStringLiteral("openssl"));
        if (m_programme.isEmpty() || passwd.isEmpty() || openssl.isEmpty()) {
            m_erreur = "mosquitto, mosquitto_passwd or openssl is missing "
                       "(Debian: mosquitto, openssl; scripts/dependances.sh)";
            return false;
        }
        if (!m_dossier.isValid())
            return false;
        const auto f = [this](const char *nom) {
            return m_dossier.filePath(QString::fromLatin1(nom));
        };
        QFile ext(f("ext"));
        if (!ext.open(QIODevice::WriteOnly))
            return false;
        ext.write("subjectAltName=DNS:localhost,IP:127.0.0.1\n");
        ext.close();
        const QStringList rsa{QStringLiteral("-newkey"), QStringLiteral("rsa:2048"),
                              QStringLiteral("-nodes")};
        if (!lancer(openssl,
                    QStringList{QStringLiteral("req"), QStringLiteral("-x509")} + rsa +
                        QStringList{QStringLiteral("-keyout"), f("ca.key"), QStringLiteral("-out"),
                                    f("ca.crt"), QStringLiteral("-days"), QStringLiteral("2"),
                                    QStringLiteral("-subj"), QStringLiteral("/CN=CA de test")},
                    &m_erreur) ||
            !lancer(openssl,
                    QStringList{QStringLiteral("req")} + rsa +
                        QStringList{QStringLiteral("-keyout"), f("broker.key"),
                                    QStringLiteral("-out"), f("broker.csr"),
                                    QStringLiteral("-subj"), QStringLiteral("/CN=localhost")},
                    &m_erreur) ||
            !lancer(openssl,
                    {QStringLiteral("x509"), QStringLiteral("-req"), QStringLiteral("-in"),
                     f("broker.csr"), QStringLiteral("-CA"), f("ca.crt"), QStringLiteral("-CAkey"),
                     f("ca.key"), QStringLiteral("-CAcreateserial"), QStringLiteral("-out"),
                     f("broker.crt"), QStringLiteral("-days"), QStringLiteral("2"),
                     QStringLiteral("-extfile"), f("ext")},
                    &m_erreur) ||
            !lancer(passwd,
                    {QStringLiteral("-c"), QStringLiteral("-b"), f("passwd"), Login, MotDePasse},
                    &m_erreur))
            return false;
        m_port = portLibre();
        m_portTls = portLibre();
        QFile conf(f("mosquitto.conf"));
        if (!conf.open(QIODevice::WriteOnly))
            return false;
        // Run as root, mosquitto would switch to its own user, who cannot
        // read the test's files.
        if (::geteuid() == 0)
            conf.write("user root\n");
        conf.write("per_listener_settings false\nallow_anonymous false\npersistence false\n"
                   "log_dest stderr\nlog_type all\nlog_timestamp_format %s\n"
                   "password_file " +
                   QFile::encodeName(f("passwd")) + "\n" + "listener " +
                   QByteArray::number(m_port) + " 127.0.0.1\n" + "listener " +
                   QByteArray::number(m_portTls) + " 127.0.0.1\n" + "cafile " +
                   QFile::encodeName(f("ca.crt")) + "\n" + "certfile " +
                   QFile::encodeName(f("broker.crt")) + "\n" + "keyfile " +
                   QFile::encodeName(f("broker.key")) + "\n" + enPlus);
        conf.close();
        return relancer();
    }

    // Starts it again on the same ports, after arreter().
    bool relancer()
    {
        m_processus.setProcessChannelMode(QProcess::MergedChannels);
        m_processus.start(m_programme, {QStringLiteral("-c"),
                                        m_dossier.filePath(QStringLiteral("mosquitto.conf"))});
        if (!m_processus.waitForStarted(10'000))
            return false;
        const bool pret = QTest::qWaitFor(
            [this] {
                if (m_processus.state() == QProcess::NotRunning)
                    return true;
                QTcpSocket a, b;
                a.connectToHost(QHostAddress::LocalHost, m_port);
                b.connectToHost(QHostAddress::LocalHost, m_portTls);
                return a.waitForConnected(200) && b.waitForConnected(200);
            },
            20'000);
        if (!pret || m_processus.state() == QProcess::NotRunning) {
            m_erreur += journal();
            return false;
        }
        return true;
    }

    void arreter()
    {
        if (m_processus.state() == QProcess::NotRunning)
            return;
        m_processus.terminate();
        if (!m_processus.waitForFinished(10'000)) {
            m_processus.kill();
            m_processus.waitForFinished();
        }
        journal();
    }

    quint16 port() const { return m_port; }
    quint16 portTls() const { return m_portTls; }
    QString ca() const { return m_dossier.filePath(QStringLiteral("ca.crt")); }
    const QByteArray &erreur() const { return m_erreur; }
    // Everything the broker logged so far, over all its starts.
    const QByteArray &journal()
    {
        m_journal += m_processus.readAll();
        return m_journal;
    }

private:
    QTemporaryDir m_dossier;
    QString m_programme;
    QProcess m_processus;
    quint16 m_port = 0;
    quint16 m_portTls = 0;
    QByteArray m_erreur;
    QByteArray m_journal;
};

// One message as a subscriber got it.
struct MessageRecu
{
    bool retenu = false; // sent as a retained message (on subscribing)
    QString sujet;
    QByteArray contenu;
};

// mosquitto_sub on the plain port, subscribed to everything: what a hub sees.
class Abonne final
{
public:
    ~Abonne()
    {
        m_processus.kill();
        m_processus.waitForFinished();
    }

    bool demarrer(const BrokerMqtt &broker, const QString &filtre = QStringLiteral("#"))
    {
        m_processus.start(programmeMosquitto(QStringLiteral("mosquitto_sub")),
                          {QStringLiteral("-h"), QStringLiteral("127.0.0.1"), QStringLiteral("-p"),
                           QString::number(broker.port()), QStringLiteral("-u"), BrokerMqtt::Login,
                           QStringLiteral("-P"), BrokerMqtt::MotDePasse, QStringLiteral("-t"),
                           filtre, QStringLiteral("-F"), QStringLiteral("%r %t %p")});
        // Subscribed once it is connected: the broker logs it, but a
        // subscriber cannot tell; a message of our own tells.
        return m_processus.waitForStarted(10'000);
    }

    QList<MessageRecu> messages()
    {
        m_tampon += m_processus.readAllStandardOutput();
        qsizetype fin;
        while ((fin = m_tampon.indexOf('\n')) >= 0) {
            const QByteArray ligne = m_tampon.left(fin);
            m_tampon.remove(0, fin + 1);
            const qsizetype espace = ligne.indexOf(' ', 2);
            m_messages.append({ligne.startsWith('1'), QString::fromUtf8(ligne.mid(2, espace - 2)),
                               espace < 0 ? QByteArray() : ligne.mid(espace + 1)});
        }
        return m_messages;
    }

    // The last message on a topic, if any.
    std::optional<MessageRecu> dernier(const QString &sujet)
    {
        const QList<MessageRecu> tous = messages();
        for (auto it = tous.crbegin(); it != tous.crend(); ++it)
            if (it->sujet == sujet)
                return *it;
        return std::nullopt;
    }

    bool attendre(const QString &sujet, const QByteArray &contenu, int ms = 20'000)
    {
        return QTest::qWaitFor(
            [&] {
                const auto m = dernier(sujet);
                return m && m->contenu == contenu;
            },
            ms);
    }

    QString texte()
    {
        QString t;
        for (const MessageRecu &m : messages())
            t += QString::number(m.retenu) + u' ' + m.sujet + u' ' + QString::fromUtf8(m.contenu) +
                 u'\n';
        return t;
    }

private:
    QProcess m_processus;
    QByteArray m_tampon;
    QList<MessageRecu> m_messages;
};
