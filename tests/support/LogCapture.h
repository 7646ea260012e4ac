#pragma once

#include <common/Journal.h>

#include <QByteArray>
#include <QList>

// Collects the log lines written while it lives, instead of standard error.
class LogCapture final
{
public:
    LogCapture()
    {
        m_previous = Journal::replaceSink([this](const QByteArray &l) { m_lines << l; });
    }
    ~LogCapture() { Journal::replaceSink(m_previous); }
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;

    const QList<QByteArray> &lines() const { return m_lines; }
    void clear() { m_lines.clear(); }

private:
    QList<QByteArray> m_lines;
    Journal::Sink m_previous;
};
