/*
 * Reads the command line with QCommandLineParser, adding --help and --version, and turns each
 * refusal into a French message on standard error followed by exit code 2. Help and version are
 * shown and end the program before positional arguments are checked.
 */
#include "LigneDeCommande.h"

#include <QCommandLineParser>
#include <QCoreApplication>

#include <cstdio>
#include <cstdlib>

// Never returns: one line naming the problem and pointing to --help, then the program ends with
// code 2.
void refuserLigneDeCommande(const QString &message)
{
    std::fprintf(stderr, "%s (voir --help)\n", qPrintable(message));
    std::exit(2);
}

void lireLigneDeCommande(QCommandLineParser &p, const QCoreApplication &application,
                         bool argumentsLibres)
{
    const QCommandLineOption aide = p.addHelpOption();
    const QCommandLineOption version = p.addVersionOption();
    if (!p.parse(application.arguments())) {
        const QStringList inconnues = p.unknownOptionNames();
        // Qt words the other two refusals in English; the option they name
        // is between quotes.
        const QString texte = p.errorText();
        // The text between the first two apostrophes, empty when the message holds none.
        const QString option = texte.section(u'\'', 1, 1);
        QString message;
        if (!inconnues.isEmpty())
            message = u"Option inconnue : " + inconnues.join(QStringLiteral(", "));
        else if (texte.startsWith(u"Missing value"))
            message = u"Valeur manquante après " + option;
        else if (texte.startsWith(u"Unexpected value"))
            message = u"Cette option ne prend pas de valeur : " + option;
        else
            message = u"Ligne de commande incorrecte : " + texte;
        refuserLigneDeCommande(message);
    }
    if (p.isSet(aide))
        p.showHelp(0);
    if (p.isSet(version))
        p.showVersion();
    // Only a caller that passes true lets free arguments through.
    if (!argumentsLibres && !p.positionalArguments().isEmpty())
        refuserLigneDeCommande(u"Argument inattendu : " +
                               p.positionalArguments().join(QStringLiteral(" ")));
}
