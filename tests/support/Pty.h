#pragma once

#include <QString>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

// A pseudo-terminal pair: a real tty device for the serial backend, always
// there, with no modem lines behind it.
class Pty final
{
public:
    Pty()
    {
        m_masterFd = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (m_masterFd < 0 || grantpt(m_masterFd) != 0 || unlockpt(m_masterFd) != 0)
            return;
        if (const char *name = ptsname(m_masterFd))
            m_devicePath = QString::fromLocal8Bit(name);
    }
    ~Pty() { closeMaster(); }
    Pty(const Pty &) = delete;
    Pty &operator=(const Pty &) = delete;

    bool valid() const { return !m_devicePath.isEmpty(); }
    const QString &devicePath() const { return m_devicePath; }
    int masterFd() const { return m_masterFd; }

    // The other end goes away, as a device does when it is unplugged.
    void closeMaster()
    {
        if (m_masterFd >= 0)
            ::close(m_masterFd);
        m_masterFd = -1;
    }

private:
    int m_masterFd = -1;
    QString m_devicePath;
};
