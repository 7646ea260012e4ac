#pragma once

#include <QByteArray>
#include <QString>

#include <functional>

// The program's log when nobody watches a window: one event a line on
// standard error, in French, each line starting with the "<N>" priority
// prefix that journald reads from a service's output (and that a terminal
// simply shows).
namespace Journal {

enum class Niveau
{
    Erreur = 3,
    Avertissement = 4,
    Notice = 5,
    Info = 6,
    Debogage = 7
};

void ecrire(Niveau niveau, const QString &message);

// The text with every control character (line breaks, terminal escapes) and
// bidirectional override as a space: a value from outside, such as a login or a header, can then neither
// start a log line of its own nor drive the terminal that shows the log.
QString surUneLigne(QString texte);
inline void erreur(const QString &message)
{
    ecrire(Niveau::Erreur, message);
}
inline void avertissement(const QString &message)
{
    ecrire(Niveau::Avertissement, message);
}
inline void notice(const QString &message)
{
    ecrire(Niveau::Notice, message);
}
inline void info(const QString &message)
{
    ecrire(Niveau::Info, message);
}

// The line written for an event: the prefix, the message with every line
// break and control character turned into a space (a server's reply quoted in
// a message must not split the event), and a final line feed.
QByteArray ligne(Niveau niveau, const QString &message);

// Where lines go instead of standard error (tests read them there); an empty
// function puts standard error back. Returns the previous destination.
using Sortie = std::function<void(const QByteArray &ligne)>;
Sortie remplacerSortie(Sortie sortie);

// Sends Qt's own messages (qWarning() and the like) to the same lines, with
// the matching priority.
void installerPourQt();

} // namespace Journal
