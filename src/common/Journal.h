#pragma once

#include <QByteArray>
#include <QString>

#include <functional>

// The program's log when nobody watches a window: one event a line on
// standard error, in French, each line starting with the "<N>" priority
// prefix that journald reads from a service's output (and that a terminal
// simply shows).
namespace Journal {

enum class Level
{
    Error = 3,
    Warning = 4,
    Notice = 5,
    Info = 6,
    Debug = 7
};

void write(Level level, const QString &message);

// The text with every control character (line breaks, terminal escapes) and
// bidirectional override as a space: a value from outside, such as a login or a header, can then
// neither start a log line of its own nor drive the terminal that shows the log.
QString toSingleLine(QString text);
inline void error(const QString &message)
{
    write(Level::Error, message);
}
inline void warning(const QString &message)
{
    write(Level::Warning, message);
}
inline void notice(const QString &message)
{
    write(Level::Notice, message);
}
inline void info(const QString &message)
{
    write(Level::Info, message);
}

// The line written for an event: the prefix, the message with every line
// break and control character turned into a space (a server's reply quoted in
// a message must not split the event), and a final line feed.
QByteArray line(Level level, const QString &message);

// Where lines go instead of standard error (tests read them there); an empty
// function puts standard error back. Returns the previous destination.
using Sink = std::function<void(const QByteArray &line)>;
Sink replaceSink(Sink output);

// Sends Qt's own messages (qWarning() and the like) to the same lines, with
// the matching priority.
void installQtHandler();

} // namespace Journal
