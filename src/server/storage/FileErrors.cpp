/*
 * Turns a failed Qt file operation into a French reason followed by the system's own text, and
 * reads a file of secrets into its numbered, meaningful lines. It refuses that file when its
 * permissions let group or others in. readSecretFile builds its open-failure message with
 * fileErrorReason, and both report failure through a string rather than by throwing.
 */
#include <server/storage/FileErrors.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>

QString fileErrorReason(const QFileDevice &f)
{
    const QFileInfo info(f.fileName());
    QString reason;
    // The checks go from the most specific cause to the generic one. A missing folder comes first,
    // since the file is then missing too. A missing file counts only when opening failed. An
    // OpenError on an existing non-folder is read as a permission refusal.
    if (!info.dir().exists())
        reason = QStringLiteral("dossier introuvable");
    else if (!info.exists() && f.error() == QFileDevice::OpenError)
        reason = QStringLiteral("fichier introuvable");
    else if (info.isDir())
        reason = QStringLiteral("c'est un dossier");
    else if (f.error() == QFileDevice::OpenError)
        reason = QStringLiteral("accès refusé");
    else if (f.error() == QFileDevice::ResourceError)
        reason = QStringLiteral("disque plein ou indisponible");
    else if (f.error() == QFileDevice::WriteError)
        reason = QStringLiteral("écriture impossible");
    else if (f.error() == QFileDevice::ReadError)
        reason = QStringLiteral("lecture impossible");
    else
        reason = QStringLiteral("erreur de fichier");
    return QStringLiteral("%1 (%2)").arg(reason, f.errorString());
}

std::optional<QList<NumberedLine>> readSecretFile(const QString &file, const QString &content,
                                                  QString &error)
{
    QFile f(file);
    if (!f.open(QIODevice::ReadOnly)) {
        error = QStringLiteral("impossible de lire %1 : %2").arg(file, fileErrorReason(f));
        return std::nullopt;
    }
    // Any group or other bit refuses the file, whether read, write or execute: only the owner's
    // bits may be set, as with mode 600.
    const auto others = QFileDevice::ReadGroup | QFileDevice::WriteGroup | QFileDevice::ExeGroup |
                        QFileDevice::ReadOther | QFileDevice::WriteOther | QFileDevice::ExeOther;
    if (f.permissions() & others) {
        error = QStringLiteral("%1 contient %2 et d'autres que son propriétaire peuvent le lire "
                               "ou l'écrire ; faites « chmod 600 %1 »")
                    .arg(file, content);
        return std::nullopt;
    }
    QList<NumberedLine> rows;
    int number = 0;
    // Every piece split on '\n' is counted, blank and comment lines included, so a message names
    // the line as an editor shows it. trimmed() also drops a '\r' left by CRLF endings, and the
    // empty piece after a final newline is skipped.
    for (const QByteArray &raw : f.readAll().split('\n')) {
        ++number;
        const QByteArray line = raw.trimmed();
        if (!line.isEmpty() && !line.startsWith('#'))
            rows.append({number, line});
    }
    return rows;
}
