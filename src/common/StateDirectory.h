#pragma once

#include <QProcessEnvironment>
#include <QString>

// The folder where the program keeps what it must not lose between runs (the
// reports not yet delivered): the one systemd gives a service
// ($STATE_DIRECTORY, its first entry when it names several), else the user's
// state folder ($XDG_STATE_HOME, by default ~/.local/state) with "tessivo"
// added. Qt 6.4 has no standard location for it, hence this function. On
// Windows it is %LOCALAPPDATA%\Tessivo. The folder is not created here.
QString
defaultStateDirectory(const QProcessEnvironment &env = QProcessEnvironment::systemEnvironment());
