#include "Appearance.h"
#include "MainWindow.h"

#include <common/CommandLine.h>
#include <common/StopSignals.h>
#include <settings/Settings.h>

#include <QApplication>
#include <QCommandLineParser>
#include <QTimer>

int main(int argc, char *argv[])
{
    startLoadingFontConfiguration();
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Tessivo"));
    QApplication::setApplicationDisplayName(QStringLiteral("Tessivo"));
    QApplication::setApplicationVersion(QStringLiteral(TESSIVO_VERSION));
    QApplication::setDesktopFileName(QStringLiteral("tessivo"));

    // Both options are for a window that runs on its own (started at
    // log-in); without them the program starts as it always has.
    QCommandLineParser parser;
    const QCommandLineOption openAtStart(
        QStringLiteral("ouvrir"),
        QStringLiteral("Ouvre le port au démarrage, comme un appui sur « Ouvrir »."));
    const QCommandLineOption settingsFile(
        QStringLiteral("parametres"),
        QStringLiteral("Le fichier de paramètres à lire et à enregistrer, au lieu de "
                       "Parametrage.ini à côté du programme."),
        QStringLiteral("fichier"));
    const QCommandLineOption cadence(
        QStringLiteral("cadence"),
        QStringLiteral("Lectures de la carte par seconde, de 1 à 1000 (1000) ; 0 lit sans pause, "
                       "comme avant, au prix d'un cœur entier."),
        QStringLiteral("n"), QString::number(MainWindow::DefaultCadence));
    parser.addOptions({openAtStart, settingsFile, cadence});
    // Words beside the options are left alone, as the window always did
    // (a desktop may hand it a file).
    parseCommandLine(parser, app, true);
    bool cadenceOk = false;
    const int readingsPerSecond = parser.value(cadence).toInt(&cadenceOk);
    if (!cadenceOk || readingsPerSecond < 0 || readingsPerSecond > 1000)
        rejectCommandLine(u"--cadence " + parser.value(cadence) +
                          u" : attendu un entier de 0 à 1000");

    applyAppearance();

    // Listening from the start: a stop that comes while the window is still
    // being made (a message box of the settings' load may be open) is kept
    // for the moment the window exists.
    MainWindow *shown = nullptr;
    bool stopAsked = false;
    runOnStopSignal(&app, [&] {
        if (shown)
            shown->stopOnSignal();
        else
            stopAsked = true;
    });

    MainWindow window(parser.isSet(settingsFile) ? parser.value(settingsFile)
                                                 : SettingsFile::path(),
                      readingsPerSecond);
    shown = &window;
    if (stopAsked) {
        window.stopOnSignal();
        return 0;
    }
    window.show();
    if (parser.isSet(openAtStart))
        QTimer::singleShot(0, &window, &MainWindow::openPortAtStart);
    return app.exec();
}
