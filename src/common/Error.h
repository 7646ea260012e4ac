#pragma once

#include <QString>

#include <exception>

// An error raised by a handler step (a text that does not convert, a failed
// exchange, a file that cannot be written). It leaves the handler and is shown
// in the standard error box; the program then goes on.
class Error : public std::exception
{
public:
    explicit Error(QString message)
        : m_message(std::move(message))
    {}

    const QString &message() const noexcept { return m_message; }
    const char *what() const noexcept override { return "Tessivo error"; }

private:
    QString m_message;
};

// The text the standard error box shows: a period is added when the last
// character's code is above the period's (so "correcte" gets one, "a." and
// "(404)" keep theirs).
inline QString errorBoxText(const QString &message)
{
    if (!message.isEmpty() && message.back().unicode() > u'.')
        return message + u'.';
    return message;
}
