#pragma once

#include <QByteArray>
#include <QList>
#include <QProcess>
#include <QStandardPaths>
#include <QString>
#include <QTest>

#include <memory>

// serveur_test.py commande: Python's own http.server, a server that is not ours,
// told on its standard input how to answer. Stopped, it refuses connections;
// started again on the same port, it answers.
class PythonServer final
{
public:
    ~PythonServer() { stop(); }

    // False when python3 is missing or the server did not start.
    bool start(quint16 port = 0)
    {
        const QString python = QStandardPaths::findExecutable(QStringLiteral("python3"));
        if (python.isEmpty())
            return false;
        m_readyCount = 0;
        m_port = 0;
        m_buffer.clear();
        m_process = std::make_unique<QProcess>();
        QObject::connect(m_process.get(), &QProcess::readyReadStandardOutput, m_process.get(),
                         [this] { read(); });
        m_process->start(python, {QStringLiteral(TESSIVO_SERVEUR_TEST), QStringLiteral("commande"),
                                  QString::number(port)});
        return QTest::qWaitFor([this] { return m_port != 0; }, 10'000);
    }

    void stop()
    {
        if (!m_process)
            return;
        m_process->kill();
        m_process->waitForFinished();
        m_process.reset();
    }

    // Sends a command and waits until the server has taken it.
    bool command(const QByteArray &c)
    {
        const int before = m_readyCount;
        m_process->write(c + '\n');
        return QTest::qWaitFor([&] { return m_readyCount > before; }, 10'000);
    }

    quint16 port() const { return m_port; }
    QString address() const
    {
        return QStringLiteral("http://127.0.0.1:%1/tessivo.php").arg(m_port);
    }
    // "LOGIN body" of each request received, in the order received, across restarts.
    const QList<QByteArray> &arrivals() const { return m_arrivals; }
    // The body alone of each request received.
    QList<QByteArray> body() const
    {
        QList<QByteArray> c;
        for (const QByteArray &r : m_arrivals)
            c << r.mid(r.indexOf(' ') + 1);
        return c;
    }

private:
    void read()
    {
        m_buffer += m_process->readAllStandardOutput();
        qsizetype end;
        while ((end = m_buffer.indexOf('\n')) >= 0) {
            const QByteArray l = m_buffer.left(end);
            m_buffer.remove(0, end + 1);
            if (l.startsWith("PORT "))
                m_port = quint16(l.mid(5).toUInt());
            else if (l == "PRET")
                ++m_readyCount;
            else if (l.startsWith("RECU "))
                m_arrivals << l.mid(5);
        }
    }

    std::unique_ptr<QProcess> m_process;
    QByteArray m_buffer;
    quint16 m_port = 0;
    int m_readyCount = 0;
    QList<QByteArray> m_arrivals;
};
