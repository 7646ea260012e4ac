#include "Appearance.h"
#include "UnitTessivo_HTTP.h"

#include <common/StopSignals.h>
#include <settings/Settings.h>

#include <QApplication>

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Tessivo"));
    QApplication::setApplicationDisplayName(QStringLiteral("Tessivo"));
    QApplication::setDesktopFileName(QStringLiteral("tessivo"));
    appliquerApparence();

    // Listening from the start: a stop that comes while the window is still
    // being made (a message box of the settings' load may be open) is kept
    // for the moment the window exists.
    TForm1 *fenetre = nullptr;
    bool arretDemande = false;
    fermerSurSignal(&app, [&] {
        if (fenetre)
            fenetre->arreterSurSignal();
        else
            arretDemande = true;
    });

    TForm1 form1(SettingsFile::chemin());
    fenetre = &form1;
    if (arretDemande) {
        form1.arreterSurSignal();
        return 0;
    }
    form1.show();
    return app.exec();
}
