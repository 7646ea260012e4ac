#include "Appearance.h"
#include "StopSignals.h"
#include "UnitTessivo_HTTP.h"

#include <settings/Settings.h>

#include <QApplication>

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Tessivo"));
    QApplication::setApplicationDisplayName(QStringLiteral("Tessivo"));
    QApplication::setDesktopFileName(QStringLiteral("tessivo"));
    appliquerApparence();

    TForm1 fenetre(SettingsFile::chemin());
    fenetre.show();
    fermerSurSignal(&fenetre);
    return app.exec();
}
