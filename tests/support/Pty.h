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
        m_maitre = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (m_maitre < 0 || grantpt(m_maitre) != 0 || unlockpt(m_maitre) != 0)
            return;
        if (const char *nom = ptsname(m_maitre))
            m_esclave = QString::fromLocal8Bit(nom);
    }
    ~Pty() { fermerMaitre(); }
    Pty(const Pty &) = delete;
    Pty &operator=(const Pty &) = delete;

    bool valide() const { return !m_esclave.isEmpty(); }
    const QString &esclave() const { return m_esclave; }
    int maitre() const { return m_maitre; }

    // The other end goes away, as a device does when it is unplugged.
    void fermerMaitre()
    {
        if (m_maitre >= 0)
            ::close(m_maitre);
        m_maitre = -1;
    }

private:
    int m_maitre = -1;
    QString m_esclave;
};
