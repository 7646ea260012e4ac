#include "Appearance.h"
#include "MainWindow.h"

#include <common/LigneDeCommande.h>
#include <common/StopSignals.h>
#include <settings/Settings.h>

#include <QApplication>
#include <QCommandLineParser>
#include <QTimer>

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Tessivo"));
    QApplication::setApplicationDisplayName(QStringLiteral("Tessivo"));
    QApplication::setApplicationVersion(QStringLiteral(TESSIVO_VERSION));
    QApplication::setDesktopFileName(QStringLiteral("tessivo"));

    // Both options are for a window that runs on its own (started at
    // log-in); without them the program starts as it always has.
    QCommandLineParser p;
    const QCommandLineOption ouvrir(
        QStringLiteral("ouvrir"),
        QStringLiteral("Ouvre le port au démarrage, comme un appui sur « Ouvrir »."));
    const QCommandLineOption parametres(
        QStringLiteral("parametres"),
        QStringLiteral("Le fichier de paramètres à lire et à enregistrer, au lieu de "
                       "Parametrage.ini à côté du programme."),
        QStringLiteral("fichier"));
    p.addOptions({ouvrir, parametres});
    // Words beside the options are left alone, as the window always did
    // (a desktop may hand it a file).
    lireLigneDeCommande(p, app, true);

    appliquerApparence();

    // Listening from the start: a stop that comes while the window is still
    // being made (a message box of the settings' load may be open) is kept
    // for the moment the window exists.
    MainWindow *fenetre = nullptr;
    bool arretDemande = false;
    fermerSurSignal(&app, [&] {
        if (fenetre)
            fenetre->arreterSurSignal();
        else
            arretDemande = true;
    });

    MainWindow form1(p.isSet(parametres) ? p.value(parametres) : SettingsFile::chemin());
    fenetre = &form1;
    if (arretDemande) {
        form1.arreterSurSignal();
        return 0;
    }
    form1.show();
    if (p.isSet(ouvrir))
        QTimer::singleShot(0, &form1, &MainWindow::ouvrirAuDemarrage);
    return app.exec();
}
