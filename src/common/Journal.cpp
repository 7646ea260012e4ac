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

QMutex verrou;
Sortie destination;

void versErreurStandard(const QByteArray &l)
{
#ifdef Q_OS_UNIX
    // One write() per line, so that lines from two threads never interleave
    // and nothing waits in a stdio buffer when the process is killed.
    qsizetype fait = 0;
    while (fait < l.size()) {
        const ssize_t n = ::write(STDERR_FILENO, l.constData() + fait, size_t(l.size() - fait));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        fait += n;
    }
#else
    std::fwrite(l.constData(), 1, size_t(l.size()), stderr);
    std::fflush(stderr);
#endif
}

void messageQt(QtMsgType type, const QMessageLogContext &, const QString &message)
{
    switch (type) {
    case QtDebugMsg:
        ecrire(Niveau::Debogage, message);
        break;
    case QtInfoMsg:
        ecrire(Niveau::Info, message);
        break;
    case QtWarningMsg:
        ecrire(Niveau::Avertissement, message);
        break;
    case QtCriticalMsg:
    case QtFatalMsg:
        ecrire(Niveau::Erreur, message);
        break;
    }
}

} // namespace

QByteArray ligne(Niveau niveau, const QString &message)
{
    const QString texte = surUneLigne(message);
    QByteArray l;
    l.reserve(texte.size() + 5);
    l += '<';
    l += char('0' + int(niveau));
    l += '>';
    l += texte.toUtf8();
    l += '\n';
    return l;
}

QString surUneLigne(QString texte)
{
    for (QChar &c : texte) {
        const char16_t u = c.unicode();
        // Bidirectional embeddings, overrides and isolates would show the
        // rest of the line reversed.
        const bool bidi = (u >= 0x202A && u <= 0x202E) || (u >= 0x2066 && u <= 0x2069);
        if (c.category() == QChar::Other_Control || c == QChar::LineSeparator ||
            c == QChar::ParagraphSeparator || bidi)
            c = u' ';
    }
    return texte;
}

void ecrire(Niveau niveau, const QString &message)
{
    const QByteArray l = ligne(niveau, message);
    QMutexLocker garde(&verrou);
    if (destination)
        destination(l);
    else
        versErreurStandard(l);
}

Sortie remplacerSortie(Sortie sortie)
{
    QMutexLocker garde(&verrou);
    std::swap(destination, sortie);
    return sortie;
}

void installerPourQt()
{
    qInstallMessageHandler(messageQt);
}

} // namespace Journal
