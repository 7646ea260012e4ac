#pragma once

#include <QByteArray>
#include <QRegularExpression>
#include <QString>

// True once a request received so far is whole: its header block ended by an
// empty line, then as many body bytes as its Content-Length says (none when
// it names no length). For the loopback servers of the tests and benchmarks.
inline bool isCompleteRequest(const QByteArray &received)
{
    const qsizetype end = received.indexOf("\r\n\r\n");
    if (end < 0)
        return false;
    static const QRegularExpression length(QStringLiteral("(?i)Content-Length: (\\d+)"));
    const auto m = length.match(QString::fromLatin1(received.left(end)));
    return received.size() - end - 4 >= (m.hasMatch() ? m.captured(1).toLongLong() : 0);
}
