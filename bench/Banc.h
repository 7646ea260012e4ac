#pragma once

// What the benchmarks share: the process's memory figures, and a server
// object run in a thread of its own so that it answers while the bench's
// own thread waits on the program.

#include "RequeteHttp.h"

#include <QEventLoop>
#include <QFile>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>

#include <future>
#include <memory>

// A figure of /proc/self/status in KiB ("VmRSS:", "VmHWM:"); -1 when unknown.
inline long procStatusKib(const char *key)
{
    QFile f(QStringLiteral("/proc/self/status"));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : f.readAll().split('\n')) {
        if (line.startsWith(key))
            return line.mid(qstrlen(key)).trimmed().split(' ').first().toLong();
    }
    return -1;
}

// A loopback HTTP/1.0 server that hands each request, once whole (headers and
// Content-Length bytes of body), to handle().
class LoopbackHttpServer : public QObject
{
public:
    LoopbackHttpServer()
    {
        m_server.listen(QHostAddress::LocalHost);
        m_port = m_server.serverPort();
        connect(&m_server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket *s = m_server.nextPendingConnection()) {
                connect(s, &QTcpSocket::readyRead, this, [this, s] { read(s); });
                connect(s, &QTcpSocket::disconnected, s, &QObject::deleteLater);
            }
        });
    }
    quint16 port() const { return m_port; }

protected:
    virtual void handle(QTcpSocket *client, const QByteArray &request) = 0;

    QTcpServer m_server;
    quint16 m_port = 0;

private:
    void read(QTcpSocket *s)
    {
        const QByteArray received = s->property("recu").toByteArray() + s->readAll();
        s->setProperty("recu", received);
        if (isCompleteRequest(received))
            handle(s, received);
    }
};

// Builds a Server in a thread of its own and runs that thread's event loop
// until the ServerThread is destroyed.
template<typename Server> class ServerThread final
{
public:
    ServerThread()
    {
        std::promise<Server *> ready;
        m_thread.reset(QThread::create([this, &ready] {
            Server server;
            QEventLoop loop;
            m_loop = &loop;
            ready.set_value(&server);
            loop.exec();
        }));
        m_thread->start();
        m_server = ready.get_future().get();
    }
    ~ServerThread()
    {
        QMetaObject::invokeMethod(m_loop, &QEventLoop::quit);
        m_thread->wait();
    }
    ServerThread(const ServerThread &) = delete;
    ServerThread &operator=(const ServerThread &) = delete;

    Server *operator->() const { return m_server; }

private:
    std::unique_ptr<QThread> m_thread;
    QEventLoop *m_loop = nullptr;
    Server *m_server = nullptr;
};
