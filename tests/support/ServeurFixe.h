/*
 * Each accepted socket is kept in m_clients, and its bytes pile up in its own entry of m_enCours
 * until requeteComplete accepts them. The request is then added to requetes(), and the mode read
 * at that moment picks the answer. repondre() and mode() only affect requests that complete after
 * the call.
 */
#pragma once

#include "RequeteHttp.h"

#include <QTcpServer>
#include <QTcpSocket>

// A loopback server of the tests' own that records each request whole and
// then answers as told: a reply then a close, silence, or a cut.
class ServeurFixe final : public QObject
{
public:
    enum class Mode
    {
        Repondre,
        Silence,
        CouperEnPleineLigne
    };

    explicit ServeurFixe(QObject *parent = nullptr)
        : QObject(parent)
    {
        // With no port given, the system picks a free one; port() reads it back for the client.
        m_serveur.listen(QHostAddress::LocalHost);
        connect(&m_serveur, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket *s = m_serveur.nextPendingConnection()) {
                m_clients << s;
                connect(s, &QTcpSocket::readyRead, this, [this, s] { lire(s); });
            }
        });
    }

    quint16 port() const { return m_serveur.serverPort(); }
    void repondre(const QByteArray &reponse) { m_reponse = reponse; }
    void mode(Mode m) { m_mode = m; }
    const QList<QByteArray> &requetes() const { return m_requetes; }

private:
    void lire(QTcpSocket *s)
    {
        // operator[] makes an empty buffer the first time a socket reads, so a request that
        // arrives over several reads is joined up.
        QByteArray &recu = m_enCours[s];
        recu += s->readAll();
        if (!requeteComplete(recu))
            return;
        m_requetes << recu;
        switch (m_mode) {
        case Mode::Repondre:
            s->write(m_reponse);
            s->disconnectFromHost();
            break;
        case Mode::Silence:
            break;
        case Mode::CouperEnPleineLigne:
            // A status line and half a header name, then a close: the client is cut off in the
            // middle of a line.
            s->write("HTTP/1.0 200 OK\r\nContent-Ty");
            s->disconnectFromHost();
            break;
        }
    }

    QTcpServer m_serveur;
    QList<QTcpSocket *> m_clients;
    QHash<QTcpSocket *, QByteArray> m_enCours;
    QList<QByteArray> m_requetes;
    QByteArray m_reponse = "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\nOK";
    Mode m_mode = Mode::Repondre;
};
