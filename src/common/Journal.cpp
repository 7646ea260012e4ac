/*
 * Writes log messages as single lines, each prefixed with its level digit in angle brackets, to a
 * replaceable sink or straight to standard error. One mutex covers every write, so lines from
 * different threads never mix. Installing the handler routes Qt's own messages through the same
 * path.
 */
#include "Journal.h"

#include <QMutex>
#include <QMutexLocker>

#include <cerrno>
#include <cstdio>

#ifdef Q_OS_UNIX
#include <unistd.h>
#endif

namespace Journal {

namespace {

QMutex lock;
Sink destination;

void writeToStderr(const QByteArray &l)
{
#ifdef Q_OS_UNIX
    // One write() per line, so that lines from two threads never interleave
    // and nothing waits in a stdio buffer when the process is killed.
    qsizetype done = 0;
    while (done < l.size()) {
        const ssize_t n = ::write(STDERR_FILENO, l.constData() + done, size_t(l.size() - done));
        if (n < 0 && errno == EINTR)
            continue;
        // A short write leaves the rest of the line for the next turn. Any error other than an
        // interrupt, or a write of zero bytes, drops the remainder rather than looping forever.
        if (n <= 0)
            return;
        done += n;
    }
#else
    std::fwrite(l.constData(), 1, size_t(l.size()), stderr);
    std::fflush(stderr);
#endif
}

void qtMessageHandler(QtMsgType type, const QMessageLogContext &, const QString &message)
{
    switch (type) {
    case QtDebugMsg:
        write(Level::Debug, message);
        break;
    case QtInfoMsg:
        write(Level::Info, message);
        break;
    case QtWarningMsg:
        write(Level::Warning, message);
        break;
    case QtCriticalMsg:
    case QtFatalMsg:
        write(Level::Error, message);
        break;
    }
}

} // namespace

QByteArray line(Level level, const QString &message)
{
    const QString text = toSingleLine(message);
    QByteArray l;
    l.reserve(text.size() + 5);
    l += '<';
    // The level's integer value becomes a single character, so a level whose value is 4 gives the
    // prefix <4>.
    l += char('0' + int(level));
    l += '>';
    l += text.toUtf8();
    l += '\n';
    return l;
}

QString toSingleLine(QString text)
{
    for (QChar &c : text) {
        const char16_t u = c.unicode();
        // Bidirectional embeddings, overrides and isolates would show the
        // rest of the line reversed.
        const bool bidi = (u >= 0x202A && u <= 0x202E) || (u >= 0x2066 && u <= 0x2069);
        // Control characters include tab, newline and carriage return, so a multi-line message
        // comes out as one line with spaces where the breaks were.
        if (c.category() == QChar::Other_Control || c == QChar::LineSeparator ||
            c == QChar::ParagraphSeparator || bidi)
            c = u' ';
    }
    return text;
}

void write(Level level, const QString &message)
{
    const QByteArray l = line(level, message);
    QMutexLocker guard(&lock);
    if (destination)
        destination(l);
    else
        writeToStderr(l);
}

Sink replaceSink(Sink output)
{
    QMutexLocker guard(&lock);
    // Returns the previous sink so that a caller can put it back later. An empty sink sends lines
    // to standard error again.
    std::swap(destination, output);
    return output;
}

void installQtHandler()
{
    qInstallMessageHandler(qtMessageHandler);
}

} // namespace Journal
