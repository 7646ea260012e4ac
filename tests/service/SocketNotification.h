#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QTest>

#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

// A stand-in for systemd's end of NOTIFY_SOCKET.
class SocketNotification final
{
public:
    explicit SocketNotification(const QString &path)
    {
        m_fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        const QByteArray c = path.toLocal8Bit();
        if (m_fd < 0 || size_t(c.size()) >= sizeof a.sun_path)
            return;
        std::memcpy(a.sun_path, c.constData(), size_t(c.size()));
        if (::bind(m_fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
            ::close(m_fd);
            m_fd = -1;
        }
    }
    ~SocketNotification()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    SocketNotification(const SocketNotification &) = delete;
    SocketNotification &operator=(const SocketNotification &) = delete;

    bool valid() const { return m_fd >= 0; }

    // The next message, waiting for it while the event loop turns.
    QByteArray receive(int ms = 5'000)
    {
        QByteArray message;
        const bool received = QTest::qWaitFor(
            [&] {
                char buffer[4096];
                const ssize_t n = ::recv(m_fd, buffer, sizeof buffer, MSG_DONTWAIT);
                if (n < 0)
                    return false;
                message = QByteArray(buffer, n);
                return true;
            },
            ms);
        return received ? message : QByteArray();
    }

    // The messages waiting now, without turning the event loop: for a timer
    // that keeps the socket empty, as systemd does (a full socket would block
    // the sender).
    QList<QByteArray> takeAll()
    {
        QList<QByteArray> messages;
        char buffer[4096];
        for (ssize_t n; (n = ::recv(m_fd, buffer, sizeof buffer, MSG_DONTWAIT)) >= 0;)
            messages << QByteArray(buffer, n).split('\n');
        return messages;
    }

private:
    int m_fd = -1;
};
