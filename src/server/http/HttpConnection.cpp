#include <server/http/HttpConnection.h>

#include <common/Journal.h>

#include <QHostAddress>
#include <QSocketNotifier>
#include <QTcpSocket>

#include <cstddef>
#include <cstdio>
#include <sys/socket.h>
#include <utility>

#ifdef Q_OS_LINUX
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#endif

namespace {

// Bytes of the answer the kernel still holds for the client, or -1 where
// it cannot tell. Qt hears of a slow reader only when the kernel takes more
// of the answer, which on a large send buffer it may not do for longer
// than the deadline, while the client does read, a little at a time.
qint64 kernelQueued(const QTcpSocket *socket)
{
#ifdef Q_OS_LINUX
    int n = 0;
    if (::ioctl(static_cast<int>(socket->socketDescriptor()), SIOCOUTQ, &n) == 0)
        return n;
#else
    Q_UNUSED(socket);
#endif
    return -1;
}

} // namespace

std::optional<qint64> HttpConnection::msSinceLastBytesReceived() const
{
#ifdef Q_OS_LINUX
    // The kernel's own clock of the connection: it runs from the moment
    // the bytes came, in the accept queue as after.
    tcp_info info{};
    socklen_t size = sizeof info;
    if (::getsockopt(static_cast<int>(m_socket->socketDescriptor()), IPPROTO_TCP, TCP_INFO, &info,
                     &size) == 0 &&
        size >= offsetof(tcp_info, tcpi_last_data_recv) + sizeof info.tcpi_last_data_recv)
        return info.tcpi_last_data_recv;
#endif
    return std::nullopt;
}

namespace {

QByteArray statusText(int code)
{
    switch (code) {
    case 200:
        return "OK";
    case 400:
        return "Bad Request";
    case 401:
        return "Unauthorized";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 405:
        return "Method Not Allowed";
    case 408:
        return "Request Timeout";
    case 411:
        return "Length Required";
    case 413:
        return "Payload Too Large";
    case 421:
        return "Misdirected Request";
    case 429:
        return "Too Many Requests";
    case 431:
        return "Request Header Fields Too Large";
    case 501:
        return "Not Implemented";
    case 503:
        return "Service Unavailable";
    default:
        return "Error";
    }
}

} // namespace

namespace {
// How soon a closing connection's queue is looked at again: soon for an
// answer the client takes at once, seldom for one read slowly.
constexpr int AckWaitMs = 10;
constexpr int AckWaitMaxMs = 500;
} // namespace

HttpConnection::HttpConnection(QTcpSocket *socket, QObject *parent)
    : QObject(parent)
    , m_socket(socket)
{
    socket->setParent(this);
    m_deadline.setSingleShot(true);
    m_deadline.start(RequestTimeoutMs);
    connect(&m_deadline, &QTimer::timeout, this, [this] {
        // Waiting for our own next piece is not the client's silence.
        if (m_pumpPending) {
            m_deadline.start(WriteTimeoutMs);
            return;
        }
        if (m_replied) {
            // Some of the answer left the kernel since: the client reads.
            const qint64 queued = kernelQueued(m_socket);
            if (queued >= 0 && m_kernelQueued >= 0 && queued < m_kernelQueued) {
                m_kernelQueued = queued;
                m_deadline.start(WriteTimeoutMs);
                return;
            }
            m_socket->abort();
            return;
        }
        reply(408, TextUtf8, QStringLiteral("Requête trop lente.").toUtf8());
        Journal::notice(QStringLiteral("requête refusée (%1) : trop lente")
                            .arg(m_socket->peerAddress().toString()));
    });
    connect(socket, &QTcpSocket::readyRead, this, [this] {
        const QByteArray data = m_socket->readAll();
        if (!m_firstBytes.isValid())
            m_firstBytes.start();
        if (m_replied || m_reader.state() != RequestReader::State::Incomplete)
            return; // drained while the answer leaves, see reply()
        if (m_reader.add(data) == RequestReader::State::Incomplete)
            return;
        // The client's part is done: the time its answer takes to make (on
        // a worker, behind others) is not held against it.
        m_deadline.stop();
        Q_EMIT requestRead();
    });
    connect(socket, &QTcpSocket::bytesWritten, this, [this] {
        if (!m_replied)
            return;
        // The client reads: its deadline counts from now.
        m_deadline.start(WriteTimeoutMs);
        m_kernelQueued = kernelQueued(m_socket);
        pump();
        finishIfWritten();
    });
    connect(socket, &QTcpSocket::disconnected, this, [this] {
        *m_gone = true;
        Q_EMIT finished();
    });
    connect(socket, &QTcpSocket::errorOccurred, this, [this] {
        if (m_socket->state() != QAbstractSocket::ConnectedState) {
            *m_gone = true;
            Q_EMIT finished();
        }
    });
}

HttpConnection::~HttpConnection()
{
    *m_gone = true;
}

void HttpConnection::reply(int code, const QByteArray &type, const QByteArray &body,
                           const QByteArray &headers)
{
    if (m_replied)
        return;
    QByteArray r = header(code, type, headers, body.size());
    if (m_reader.request().method != "HEAD")
        r += body;
    send(r);
}

void HttpConnection::stream(const QByteArray &type, const QByteArray &headers,
                            const QByteArray &start, Continuation continuation)
{
    if (m_replied)
        return;
    QByteArray r = header(200, type, headers, -1);
    if (m_reader.request().method != "HEAD") {
        r += start;
        m_continuation = std::move(continuation);
    }
    m_replied = true;
    m_socket->write(r);
    pump();
    send({});
}

QByteArray HttpConnection::header(int code, const QByteArray &type, const QByteArray &headers,
                                  qsizetype length)
{
    m_code = code;
    return "HTTP/1.0 " + QByteArray::number(code) + ' ' + statusText(code) +
           "\r\nContent-Type: " + type +
           (length >= 0 ? "\r\nContent-Length: " + QByteArray::number(length) : QByteArray()) +
           "\r\nConnection: close\r\nCache-Control: no-store\r\n" + headers + "\r\n";
}

void HttpConnection::awaitReply()
{
    if (m_replied)
        return;
    // The request came whole: no "too slow" for the time its answer takes.
    m_deadline.stop();
    read(false);
}

void HttpConnection::read(bool enable)
{
    // The socket's own read notifier, under its engine: QTcpSocket has no
    // call to pause reading.
    for (QSocketNotifier *n : m_socket->findChildren<QSocketNotifier *>()) {
        if (n->type() == QSocketNotifier::Read)
            n->setEnabled(enable);
    }
}

void HttpConnection::send(const QByteArray &bytes)
{
    m_replied = true;
    m_deadline.start(WriteTimeoutMs);
    m_socket->write(bytes);
    // Out now rather than at the next turn of the loop: a client that
    // half-closed after its request would first be seen as gone, and Qt
    // drops what it had not written yet when it sees the end.
    m_socket->flush();
    m_kernelQueued = kernelQueued(m_socket);
    read(true);
}

// One piece asked for at a time, once what the client has not read yet
// falls under WriteThreshold: the kernel takes megabytes before a client that
// reads nothing stops it, and a fast client gets its pieces as fast as they
// are made, each on a worker, never on the loop that takes the reports.
void HttpConnection::pump()
{
    if (!m_continuation || m_pumpPending || m_socket->bytesToWrite() >= WriteThreshold)
        return;
    // A client gone takes nothing more: without this, the rest of the
    // export would be read from the base for nobody.
    if (m_socket->state() != QAbstractSocket::ConnectedState) {
        m_continuation = nullptr;
        return;
    }
    m_pumpPending = true;
    // Copied: the call may end the answer, and with it m_continuation.
    const Continuation continuation = m_continuation;
    continuation();
}

void HttpConnection::chunk(const std::optional<QByteArray> &piece)
{
    m_pumpPending = false;
    if (!m_continuation)
        return;
    if (!piece || (!piece->isEmpty() && m_socket->write(*piece) < 0)) {
        m_continuation = nullptr;
        m_socket->abort();
        return;
    }
    if (piece->isEmpty())
        m_continuation = nullptr;
    pump();
    finishIfWritten();
}

// Once all is out, half-close rather than close: a client still sending (a
// body refused by its length) then reads our answer instead of a reset. Its
// remaining bytes are read and dropped until it closes or the deadline
// passes.
void HttpConnection::finishIfWritten()
{
    if (!m_continuation && m_socket->bytesToWrite() == 0 && !m_writeClosed &&
        m_socket->state() == QAbstractSocket::ConnectedState) {
        m_writeClosed = true;
        ::shutdown(static_cast<int>(m_socket->socketDescriptor()), SHUT_WR);
        m_deadline.start(2000);
        Q_EMIT replyWritten();
    }
}

void HttpConnection::closeOnceReceived()
{
    if (m_closeEarly)
        return;
    m_closeEarly = true;
    closeIfReceived();
}

// The kernel's queue empties once the client acknowledged every byte and
// the end: closing then loses it nothing. Until then it is looked at again
// shortly (the kernel tells no one when a queue empties); the deadline still
// drops a client that reads nothing.
void HttpConnection::closeIfReceived()
{
    if (m_socket->state() != QAbstractSocket::ConnectedState)
        return;
    const qint64 queued = kernelQueued(m_socket);
    if (queued < 0)
        return; // cannot tell: the usual drain
    if (queued > 0) {
        m_ackWait = m_ackWait == 0 ? AckWaitMs : qMin(2 * m_ackWait, AckWaitMaxMs);
        QTimer::singleShot(m_ackWait, this, &HttpConnection::closeIfReceived);
        return;
    }
    // What the client sent meanwhile is read first: bytes left unread would
    // make the close a reset.
    m_socket->readAll();
    m_socket->abort();
}
