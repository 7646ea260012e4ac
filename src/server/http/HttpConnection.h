#pragma once

#include <server/http/RequestReader.h>

#include <QByteArray>
#include <QElapsedTimer>
#include <QObject>
#include <QTimer>
#include <atomic>
#include <functional>
#include <memory>
#include <optional>

class QTcpSocket;

// One client: its request being read, a deadline, and the answer's way out.
// Every answer closes the connection, as HTTP/1.0 does.
class HttpConnection final : public QObject
{
    Q_OBJECT

public:
    static constexpr int RequestTimeoutMs = 10000;
    // An answer whose client reads nothing for that long is dropped (a
    // client that reads, however slowly, is not).
    static constexpr int WriteTimeoutMs = 10000;
    // A long answer's next piece is made once less than that is left to
    // send: its memory stays the same whatever its length.
    static constexpr qint64 WriteThreshold = 64 * 1024;
    static constexpr const char *TextUtf8 = "text/plain; charset=utf-8";

    // Asks for the next piece of a long answer, which is made elsewhere
    // (on a worker thread) and comes back through chunk().
    using Continuation = std::function<void()>;

    // Takes the socket as its child.
    HttpConnection(QTcpSocket *socket, QObject *parent);
    ~HttpConnection() override;

    // For an answer made later (a report stored with others): nothing more
    // is read until it is out. Qt takes a client's half-close, right after
    // its request, for the end of the connection and would drop the answer.
    void awaitReply();

    void reply(int code, const QByteArray &type, const QByteArray &body,
               const QByteArray &headers = {});

    // A 200 whose body is debut then what continuation() makes piece by piece, each
    // asked for when what the client has not read yet falls under
    // WriteThreshold. Its end is the connection's end (no length is known
    // beforehand).
    void stream(const QByteArray &type, const QByteArray &headers, const QByteArray &start,
                Continuation continuation);
    // The piece continuation() was asked for: empty when the answer is all out,
    // nullopt when it could not be made (the connection is then cut, so
    // that the client does not take a part for the whole).
    void chunk(const std::optional<QByteArray> &piece);

    // Set once the client is gone: work done for it elsewhere, on another
    // thread, reads it to stop early.
    std::shared_ptr<const std::atomic_bool> gone() const { return m_gone; }

    // Closes the connection as soon as the client holds the whole answer
    // (every byte and the end acknowledged by its kernel), instead of
    // draining what it may still send: for an address that already has its
    // share of connections draining. A slow reader keeps its deadlines.
    void closeOnceReceived();

    QTcpSocket *socket() const { return m_socket; }
    // Since the kernel received the client's last bytes (on Linux; nullopt
    // elsewhere): how long its request has waited, in the accept queue and
    // here, whatever its client took to send it.
    std::optional<qint64> msSinceLastBytesReceived() const;
    // Since its request's first bytes were read (0 before): how long the
    // request has waited here, whatever its client took to connect.
    qint64 msSinceFirstBytes() const { return m_firstBytes.isValid() ? m_firstBytes.elapsed() : 0; }
    const RequestReader &reader() const { return m_reader; }
    int code() const { return m_code; }
    bool isStreaming() const { return bool(m_continuation); }

Q_SIGNALS:
    // The request is read whole, or refused by the reader (reader().state()).
    void requestRead();
    // The whole answer is out of Qt and the write side is closed: what is
    // left is the client reading it and closing, or the deadline.
    void replyWritten();
    // The client is gone: the connection may be deleted.
    void finished();

private:
    QByteArray header(int code, const QByteArray &type, const QByteArray &headers,
                      qsizetype length);
    void send(const QByteArray &bytes);
    // Reads the client's bytes as they come, or leaves them in the kernel.
    void read(bool enable);
    void pump();
    void finishIfWritten();
    void closeIfReceived();

    QTcpSocket *m_socket;
    RequestReader m_reader;
    QTimer m_deadline;
    qint64 m_kernelQueued = -1; // the kernel's queue of the answer when the deadline started
    Continuation m_continuation;
    bool m_pumpPending = false; // a piece was asked for and has not come yet
    bool m_replied = false;
    bool m_writeClosed = false;
    bool m_closeEarly = false;
    int m_ackWait = 0; // ms until the queue is looked at again
    int m_code = 0;
    QElapsedTimer m_firstBytes;
    std::shared_ptr<std::atomic_bool> m_gone = std::make_shared<std::atomic_bool>(false);
};
