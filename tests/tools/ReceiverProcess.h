#pragma once

#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTcpSocket>
#include <QTest>
#include <QThread>

// The real receiver in a process of its own, on a free loopback port.
class ReceiverProcess final
{
public:
    ~ReceiverProcess() { stop(); }

    // Starts it and waits for its "ecoute sur" line (url() is on 127.0.0.1,
    // whatever address it listens on); false (and the output
    // in output()) when it does not get there. With a journal file, its
    // standard output goes there instead of a pipe that the caller would
    // have to keep reading (a benchmark blocked in its own loop does not).
    // A base to migrate may take longer than the default 15 s (timeoutMs).
    bool start(const QStringList &arguments, const QString &journal = {}, int timeoutMs = 15000)
    {
        if (!journal.isEmpty())
            m_process.setStandardOutputFile(journal);
        m_process.setProgram(m_program);
        m_process.setArguments(QStringList{QStringLiteral("--port"), QStringLiteral("0")} +
                               arguments);
        m_process.start();
        QElapsedTimer t;
        t.start();
        while (t.elapsed() < timeoutMs) {
            if (!journal.isEmpty()) {
                QFile file(journal);
                file.open(QIODevice::ReadOnly);
                for (const QByteArray &line : file.readAll().split('\n')) {
                    if (line.startsWith("ecoute sur ")) {
                        m_port = static_cast<quint16>(line.mid(line.lastIndexOf(':') + 1).toUInt());
                        return true;
                    }
                }
            } else if (m_process.canReadLine()) {
                const QByteArray line = m_process.readLine().trimmed();
                m_output += line + '\n';
                if (line.startsWith("ecoute sur ")) {
                    m_port = static_cast<quint16>(line.mid(line.lastIndexOf(':') + 1).toUInt());
                    return true;
                }
                continue;
            }
            if (m_process.state() == QProcess::NotRunning)
                break;
            if (journal.isEmpty())
                m_process.waitForReadyRead(100);
            else
                QThread::msleep(20);
        }
        m_process.waitForFinished(5000);
        m_output += m_process.readAll() + m_process.readAllStandardError();
        return false;
    }

    // SIGTERM, as a service manager stops it; true when it left cleanly.
    bool stop()
    {
        if (m_process.state() == QProcess::NotRunning)
            return m_process.exitStatus() == QProcess::NormalExit && m_process.exitCode() == 0;
        m_process.terminate();
        if (!m_process.waitForFinished(10000)) {
            m_process.kill();
            m_process.waitForFinished();
            return false;
        }
        return m_process.exitStatus() == QProcess::NormalExit && m_process.exitCode() == 0;
    }

    // Another build of the receiver (a benchmark's figures before a change).
    void useProgram(const QString &path) { m_program = path; }

    quint16 port() const { return m_port; }
    QString url(const QString &path = QStringLiteral("/")) const
    {
        return QStringLiteral("http://127.0.0.1:%1%2").arg(m_port).arg(path);
    }
    // Everything it wrote so far: kept, since QVERIFY2 reads its message
    // whether the check fails or not.
    QByteArray output()
    {
        m_output += m_process.readAll();
        return m_output;
    }
    QByteArray errors() { return m_process.readAllStandardError(); }
    QProcess &process() { return m_process; }

    // Sends bytes as they are and reads the answer until the receiver closes.
    QByteArray send(const QByteArray &request, int timeoutMs = 15000) const
    {
        QTcpSocket s;
        s.connectToHost(QStringLiteral("127.0.0.1"), m_port);
        if (!s.waitForConnected(5000))
            return {};
        s.write(request);
        QByteArray reply;
        QElapsedTimer t;
        t.start();
        while (t.elapsed() < timeoutMs && s.state() == QAbstractSocket::ConnectedState) {
            s.waitForReadyRead(100);
            reply += s.readAll();
        }
        return reply + s.readAll();
    }

    QByteArray fetch(const QString &path) const
    {
        const QByteArray r = send("GET " + path.toUtf8() + " HTTP/1.0\r\n\r\n");
        return r.mid(r.indexOf("\r\n\r\n") + 4);
    }

private:
    QString m_program = QStringLiteral(TESSIVO_RECEPTEUR);
    QProcess m_process;
    QByteArray m_output;
    quint16 m_port = 0;
};

// A report exactly as Tessivo posts it.
inline QByteArray reportRequest(const QByteArray &login, const QByteArray &pass,
                                const QByteArray &body, const QByteArray &path = "/tessivo.php")
{
    return "POST " + path + "?&LOGIN=" + login + "&PASS=" + pass +
           "&ACTION=ECRITURE HTTP/1.0\r\n"
           "Host: 127.0.0.1\r\n"
           "Accept: www/source, text/html, video/mpeg, image/jpeg, image/x-tiff\r\n"
           "Accept: image/x-rgb, image/x-xbm, image/gif, */*, application/postscript\r\n"
           "Content-type: application/x-www-form-urlencoded\r\n"
           "Content-Length: " +
           QByteArray::number(body.size()) + "\r\n\r\n" + body;
}

inline QByteArray reportBody(int valdec, const QByteArray &date, int number, int period = 60)
{
    return "VALDEC=" + QByteArray::number(valdec) + "&DATE=" + date +
           "&UPDATE=" + QByteArray::number(period) + "&NUMERO=" + QByteArray::number(number);
}

inline QByteArray status(const QByteArray &reply)
{
    return reply.left(reply.indexOf("\r\n"));
}

inline QByteArray replyBody(const QByteArray &reply)
{
    return reply.mid(reply.indexOf("\r\n\r\n") + 4);
}
