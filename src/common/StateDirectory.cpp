#include "StateDirectory.h"

#include <QDir>
#include <QStandardPaths>

QString defaultStateDirectory(const QProcessEnvironment &env)
{
#ifdef Q_OS_WIN
    // The user's local application data (%LOCALAPPDATA%), which stays on
    // this machine: a queue of reports is no roaming profile's business.
    QString local = env.value(QStringLiteral("LOCALAPPDATA"));
    if (local.isEmpty() || QDir::isRelativePath(local))
        local = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
    return QDir::cleanPath(QDir::fromNativeSeparators(local) + u"/Tessivo");
#else
    const QString systemd = env.value(QStringLiteral("STATE_DIRECTORY"));
    if (!systemd.isEmpty())
        return QDir::cleanPath(systemd.section(u':', 0, 0));

    // The XDG rules ignore a relative value.
    QString base = env.value(QStringLiteral("XDG_STATE_HOME"));
    if (base.isEmpty() || QDir::isRelativePath(base)) {
        QString home = env.value(QStringLiteral("HOME"));
        if (home.isEmpty())
            home = QDir::homePath();
        base = home + u"/.local/state";
    }
    return QDir::cleanPath(base + u"/tessivo");
#endif
}
