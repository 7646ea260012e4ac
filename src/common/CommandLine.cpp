/*
 * Parses the command line with Qt's parser and rewords its refusals in French. Any error ends the
 * process with exit code 2, and help and version requests are answered by the parser itself.
 */
#include "CommandLine.h"

#include <QCommandLineParser>
#include <QCoreApplication>

#include <cstdio>
#include <cstdlib>

void rejectCommandLine(const QString &message)
{
    std::fprintf(stderr, "%s (voir --help)\n", qPrintable(message));
    std::exit(2);
}

void parseCommandLine(QCommandLineParser &p, const QCoreApplication &application,
                      bool allowPositional)
{
    const QCommandLineOption help = p.addHelpOption();
    const QCommandLineOption version = p.addVersionOption();
    if (!p.parse(application.arguments())) {
        const QStringList unknown = p.unknownOptionNames();
        // Qt words the other two refusals in English; the option they name
        // is between quotes.
        const QString text = p.errorText();
        // Takes the text between the first two single quotes, so a message naming '--port' gives
        // --port. It is empty when the text has no quotes.
        const QString option = text.section(u'\'', 1, 1);
        QString message;
        if (!unknown.isEmpty())
            message = u"Option inconnue : " + unknown.join(QStringLiteral(", "));
        else if (text.startsWith(u"Missing value"))
            message = u"Valeur manquante après " + option;
        else if (text.startsWith(u"Unexpected value"))
            message = u"Cette option ne prend pas de valeur : " + option;
        else
            message = u"Ligne de commande incorrecte : " + text;
        rejectCommandLine(message);
    }
    if (p.isSet(help))
        p.showHelp(0);
    if (p.isSet(version))
        p.showVersion();
    // Checked only after help and version, so --help followed by a stray word still shows the
    // help.
    if (!allowPositional && !p.positionalArguments().isEmpty())
        rejectCommandLine(u"Argument inattendu : " +
                          p.positionalArguments().join(QStringLiteral(" ")));
}
