#include <server/storage/FileErrors.h>

#include <QDir>
#include <QFileInfo>

QString raisonFichier(const QFileDevice &f)
{
    const QFileInfo info(f.fileName());
    QString raison;
    if (!info.dir().exists())
        raison = QStringLiteral("dossier introuvable");
    else if (!info.exists() && f.error() == QFileDevice::OpenError)
        raison = QStringLiteral("fichier introuvable");
    else if (info.isDir())
        raison = QStringLiteral("c'est un dossier");
    else if (f.error() == QFileDevice::OpenError)
        raison = QStringLiteral("accès refusé");
    else if (f.error() == QFileDevice::ResourceError)
        raison = QStringLiteral("disque plein ou indisponible");
    else if (f.error() == QFileDevice::WriteError)
        raison = QStringLiteral("écriture impossible");
    else if (f.error() == QFileDevice::ReadError)
        raison = QStringLiteral("lecture impossible");
    else
        raison = QStringLiteral("erreur de fichier");
    return QStringLiteral("%1 (%2)").arg(raison, f.errorString());
}
