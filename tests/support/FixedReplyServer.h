/*
 * Records each HTTP request it receives on a loopback port chosen by the system, and answers
 * according to the current Mode. Bytes collect per socket until isCompleteRequest accepts them;
 * the request is then stored and answered.
 */
#pragma once

#include "RequeteHttp.h"

#include <QTcpServer>
#include <QTcpSocket>

// A loopback server of the tests' own that records each request whole and
// then answers as told: a reply then a close, silence, or a cut.
class FixedReplyServer final : public QObject
{
public:
    enum class Mode
    {
        Answer,
        Silence,
        CutMidLine
    };

    explicit FixedReplyServer(QObject *parent = nullptr)
        : QObject(parent)
    {
        m_server.listen(QHostAddress::LocalHost);
        // Loops because one signal can cover several waiting connections.
        connect(&m_server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket *s = m_server.nextPendingConnection()) {
                m_clients << s;
                connect(s, &QTcpSocket::readyRead, this, [this, s] { read(s); });
            }
        });
    }

    quint16 port() const { return m_server.serverPort(); }
    void reply(const QByteArray &reply) { m_reply = reply; }
    void mode(Mode m) { m_mode = m; }
    const QList<QByteArray> &requests() const { return m_requests; }

private:
    void read(QTcpSocket *s)
    {
        // A request can arrive over several readyRead signals, so its bytes are kept per socket.
        QByteArray &received = m_inProgress[s];
        received += s->readAll();
        if (!isCompleteRequest(received))
            return;
        m_requests << received;
        switch (m_mode) {
        case Mode::Answer:
            s->write(m_reply);
            s->disconnectFromHost();
            break;
        // Nothing is written and the socket is left open.
        case Mode::Silence:
            break;
        // Closes after a partial header line, so the reply is cut in the middle of a header.
        case Mode::CutMidLine:
            s->write("HTTP/1.0 200 OK\r\nContent-Ty");
            s->disconnectFromHost();
            break;
        }
    }

    QTcpServer m_server;
    QList<QTcpSocket *> m_clients;
    QHash<QTcpSocket *, QByteArray> m_inProgress;
    QList<QByteArray> m_requests;
    QByteArray m_reply = "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\nOK";
    Mode m_mode = Mode::Answer;
};
