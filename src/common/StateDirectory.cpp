#include "StateDirectory.h"

#include <QDir>

QString dossierEtat(const QProcessEnvironment &env)
{
    const QString systemd = env.value(QStringLiteral("STATE_DIRECTORY"));
    if (!systemd.isEmpty())
        return QDir::cleanPath(systemd.section(u':', 0, 0));

    // The XDG rules ignore a relative value.
    QString base = env.value(QStringLiteral("XDG_STATE_HOME"));
    if (base.isEmpty() || QDir::isRelativePath(base)) {
        QString maison = env.value(QStringLiteral("HOME"));
        if (maison.isEmpty())
            maison = QDir::homePath();
        base = maison + u"/.local/state";
    }
    return QDir::cleanPath(base + u"/tessivo");
}
