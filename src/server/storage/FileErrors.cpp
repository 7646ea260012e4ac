#include <server/storage/FileErrors.h>

#include <QDir>
#include <QFile>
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

std::optional<QList<LigneNumerotee>> lireFichierSecret(const QString &fichier,
                                                       const QString &contenu, QString &erreur)
{
    QFile f(fichier);
    if (!f.open(QIODevice::ReadOnly)) {
        erreur = QStringLiteral("impossible de lire %1 : %2").arg(fichier, raisonFichier(f));
        return std::nullopt;
    }
    const auto autres = QFileDevice::ReadGroup | QFileDevice::WriteGroup | QFileDevice::ExeGroup |
                        QFileDevice::ReadOther | QFileDevice::WriteOther | QFileDevice::ExeOther;
    if (f.permissions() & autres) {
        erreur = QStringLiteral("%1 contient %2 et d'autres que son propriétaire peuvent le lire "
                                "ou l'écrire ; faites « chmod 600 %1 »")
                     .arg(fichier, contenu);
        return std::nullopt;
    }
    QList<LigneNumerotee> lignes;
    int numero = 0;
    for (const QByteArray &brute : f.readAll().split('\n')) {
        ++numero;
        const QByteArray ligne = brute.trimmed();
        if (!ligne.isEmpty() && !ligne.startsWith('#'))
            lignes.append({numero, ligne});
    }
    return lignes;
}
