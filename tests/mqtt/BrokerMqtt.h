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
inline QString mosquittoProgram(const QString &name)
{
    QString path = QStandardPaths::findExecutable(name);
    if (path.isEmpty())
        path = QStandardPaths::findExecutable(
            name, {QStringLiteral("/usr/sbin"), QStringLiteral("/usr/local/sbin")});
    return path;
}

// A loopback port nobody listens on, at the time of asking.
inline quint16 freePort()
{
    QTcpServer server;
    server.listen(QHostAddress::LocalHost, 0);
    return server.serverPort();
}

inline bool run(const QString &useProgram, const QStringList &arguments, QByteArray *output)
{
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(useProgram, arguments);
    const bool finished = p.waitForFinished(30'000);
    if (output)
        *output += p.readAll();
    return finished && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

// Debian's mosquitto on two loopback ports of its own: one plain, one TLS with
// a certificate from a CA the broker makes for the test; both ask for a login
// from a password file made by mosquitto_passwd. Stopped (and restartable on
// the same ports) by the test, killed with its object.
class BrokerMqtt final
{
public:
    static inline const QString Login = QStringLiteral("jean");
    static inline const QString Password = QStringLiteral("secret");

    ~BrokerMqtt() { stop(); }

    // Makes the CA, the certificate, the password file and the configuration
    // (with the lines given added), then starts it; false with what went
    // wrong in error().
    bool start(const QByteArray &extra = {})
    {
        m_program = mosquittoProgram(QStringLiteral("mosquitto"));
        const QString passwd = mosquittoProgram(QStringLiteral("mosquitto_passwd"));
        const QString openssl = mosquittoProgram(QStringLiteral("openssl"));
        if (m_program.isEmpty() || passwd.isEmpty() || openssl.isEmpty()) {
            m_error = "mosquitto, mosquitto_passwd or openssl is missing "
                      "(Debian: mosquitto, openssl; scripts/dependances.sh)";
            return false;
        }
        if (!m_folder.isValid())
            return false;
        const auto f = [this](const char *name) {
            return m_folder.filePath(QString::fromLatin1(name));
        };
        QFile ext(f("ext"));
        if (!ext.open(QIODevice::WriteOnly))
            return false;
        ext.write("subjectAltName=DNS:localhost,IP:127.0.0.1\n");
        ext.close();
        const QStringList rsa{QStringLiteral("-newkey"), QStringLiteral("rsa:2048"),
                              QStringLiteral("-nodes")};
        if (!run(openssl,
                 QStringList{QStringLiteral("req"), QStringLiteral("-x509")} + rsa +
                     QStringList{QStringLiteral("-keyout"), f("ca.key"), QStringLiteral("-out"),
                                 f("ca.crt"), QStringLiteral("-days"), QStringLiteral("2"),
                                 QStringLiteral("-subj"), QStringLiteral("/CN=CA de test")},
                 &m_error) ||
            !run(openssl,
                 QStringList{QStringLiteral("req")} + rsa +
                     QStringList{QStringLiteral("-keyout"), f("broker.key"), QStringLiteral("-out"),
                                 f("broker.csr"), QStringLiteral("-subj"),
                                 QStringLiteral("/CN=localhost")},
                 &m_error) ||
            !run(openssl,
                 {QStringLiteral("x509"), QStringLiteral("-req"), QStringLiteral("-in"),
                  f("broker.csr"), QStringLiteral("-CA"), f("ca.crt"), QStringLiteral("-CAkey"),
                  f("ca.key"), QStringLiteral("-CAcreateserial"), QStringLiteral("-out"),
                  f("broker.crt"), QStringLiteral("-days"), QStringLiteral("2"),
                  QStringLiteral("-extfile"), f("ext")},
                 &m_error) ||
            !run(passwd, {QStringLiteral("-c"), QStringLiteral("-b"), f("passwd"), Login, Password},
                 &m_error))
            return false;
        m_port = freePort();
        m_portTls = freePort();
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
                   QFile::encodeName(f("broker.key")) + "\n" + extra);
        conf.close();
        return restart();
    }

    // Starts it again on the same ports, after stop().
    bool restart()
    {
        m_process.setProcessChannelMode(QProcess::MergedChannels);
        m_process.start(
            m_program, {QStringLiteral("-c"), m_folder.filePath(QStringLiteral("mosquitto.conf"))});
        if (!m_process.waitForStarted(10'000))
            return false;
        const bool ready = QTest::qWaitFor(
            [this] {
                if (m_process.state() == QProcess::NotRunning)
                    return true;
                QTcpSocket a, b;
                a.connectToHost(QHostAddress::LocalHost, m_port);
                b.connectToHost(QHostAddress::LocalHost, m_portTls);
                return a.waitForConnected(200) && b.waitForConnected(200);
            },
            20'000);
        if (!ready || m_process.state() == QProcess::NotRunning) {
            m_error += journal();
            return false;
        }
        return true;
    }

    void stop()
    {
        if (m_process.state() == QProcess::NotRunning)
            return;
        m_process.terminate();
        if (!m_process.waitForFinished(10'000)) {
            m_process.kill();
            m_process.waitForFinished();
        }
        journal();
    }

    quint16 port() const { return m_port; }
    quint16 portTls() const { return m_portTls; }
    QString ca() const { return m_folder.filePath(QStringLiteral("ca.crt")); }
    const QByteArray &error() const { return m_error; }
    // Everything the broker logged so far, over all its starts.
    const QByteArray &journal()
    {
        m_journal += m_process.readAll();
        return m_journal;
    }

private:
    QTemporaryDir m_folder;
    QString m_program;
    QProcess m_process;
    quint16 m_port = 0;
    quint16 m_portTls = 0;
    QByteArray m_error;
    QByteArray m_journal;
};

// One message as a subscriber got it.
struct ReceivedMessage
{
    bool retained = false; // sent as a retained message (on subscribing)
    QString subject;
    QByteArray content;
};

// mosquitto_sub on the plain port, subscribed to everything: what a hub sees.
class Subscriber final
{
public:
    ~Subscriber()
    {
        m_process.kill();
        m_process.waitForFinished();
    }

    bool start(const BrokerMqtt &broker, const QString &filter = QStringLiteral("#"))
    {
        m_process.start(mosquittoProgram(QStringLiteral("mosquitto_sub")),
                        {QStringLiteral("-h"), QStringLiteral("127.0.0.1"), QStringLiteral("-p"),
                         QString::number(broker.port()), QStringLiteral("-u"), BrokerMqtt::Login,
                         QStringLiteral("-P"), BrokerMqtt::Password, QStringLiteral("-t"), filter,
                         QStringLiteral("-F"), QStringLiteral("%r %t %p")});
        // Subscribed once it is connected: the broker logs it, but a
        // subscriber cannot tell; a message of our own tells.
        return m_process.waitForStarted(10'000);
    }

    QList<ReceivedMessage> messages()
    {
        m_buffer += m_process.readAllStandardOutput();
        qsizetype end;
        while ((end = m_buffer.indexOf('\n')) >= 0) {
            const QByteArray line = m_buffer.left(end);
            m_buffer.remove(0, end + 1);
            const qsizetype space = line.indexOf(' ', 2);
            m_messages.append({line.startsWith('1'), QString::fromUtf8(line.mid(2, space - 2)),
                               space < 0 ? QByteArray() : line.mid(space + 1)});
        }
        return m_messages;
    }

    // The last message on a topic, if any.
    std::optional<ReceivedMessage> last(const QString &subject)
    {
        const QList<ReceivedMessage> all = messages();
        for (auto it = all.crbegin(); it != all.crend(); ++it)
            if (it->subject == subject)
                return *it;
        return std::nullopt;
    }

    bool waitFor(const QString &subject, const QByteArray &content, int ms = 20'000)
    {
        return QTest::qWaitFor(
            [&] {
                const auto m = last(subject);
                return m && m->content == content;
            },
            ms);
    }

    QString text()
    {
        QString t;
        for (const ReceivedMessage &m : messages())
            t += QString::number(m.retained) + u' ' + m.subject + u' ' +
                 QString::fromUtf8(m.content) + u'\n';
        return t;
    }

private:
    QProcess m_process;
    QByteArray m_buffer;
    QList<ReceivedMessage> m_messages;
};
