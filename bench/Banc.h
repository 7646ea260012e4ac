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
inline long statutKio(const char *cle)
{
    QFile f(QStringLiteral("/proc/self/status"));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &ligne : f.readAll().split('\n')) {
        if (ligne.startsWith(cle))
            return ligne.mid(qstrlen(cle)).trimmed().split(' ').first().toLong();
    }
    return -1;
}

// A loopback HTTP/1.0 server that hands each request, once whole (headers and
// Content-Length bytes of body), to traiter().
class ServeurHttp : public QObject
{
public:
    ServeurHttp()
    {
        m_serveur.listen(QHostAddress::LocalHost);
        m_port = m_serveur.serverPort();
        connect(&m_serveur, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket *s = m_serveur.nextPendingConnection()) {
                connect(s, &QTcpSocket::readyRead, this, [this, s] { lire(s); });
                connect(s, &QTcpSocket::disconnected, s, &QObject::deleteLater);
            }
        });
    }
    quint16 port() const { return m_port; }

protected:
    virtual void traiter(QTcpSocket *client, const QByteArray &requete) = 0;

    QTcpServer m_serveur;
    quint16 m_port = 0;

private:
    void lire(QTcpSocket *s)
    {
        const QByteArray recu = s->property("recu").toByteArray() + s->readAll();
        s->setProperty("recu", recu);
        if (requeteComplete(recu))
            traiter(s, recu);
    }
};

// Builds a Serveur in a thread of its own and runs that thread's event loop
// until the FilServeur is destroyed.
template<typename Serveur> class FilServeur final
{
public:
    FilServeur()
    {
        std::promise<Serveur *> pret;
        m_fil.reset(QThread::create([this, &pret] {
            Serveur serveur;
            QEventLoop boucle;
            m_boucle = &boucle;
            pret.set_value(&serveur);
            boucle.exec();
        }));
        m_fil->start();
        m_serveur = pret.get_future().get();
    }
    ~FilServeur()
    {
        QMetaObject::invokeMethod(m_boucle, &QEventLoop::quit);
        m_fil->wait();
    }
    FilServeur(const FilServeur &) = delete;
    FilServeur &operator=(const FilServeur &) = delete;

    Serveur *operator->() const { return m_serveur; }

private:
    std::unique_ptr<QThread> m_fil;
    QEventLoop *m_boucle = nullptr;
    Serveur *m_serveur = nullptr;
};
