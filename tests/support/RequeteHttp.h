#pragma once

#include <QByteArray>
#include <QRegularExpression>
#include <QString>

// True once a request received so far is whole: its header block ended by an
// empty line, then as many body bytes as its Content-Length says (none when
// it names no length). For the loopback servers of the tests and benchmarks.
inline bool requeteComplete(const QByteArray &recu)
{
    const qsizetype fin = recu.indexOf("\r\n\r\n");
    if (fin < 0)
        return false;
    static const QRegularExpression longueur(QStringLiteral("(?i)Content-Length: (\\d+)"));
    const auto m = longueur.match(QString::fromLatin1(recu.left(fin)));
    return recu.size() - fin - 4 >= (m.hasMatch() ? m.captured(1).toLongLong() : 0);
}
