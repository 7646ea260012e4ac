/*
 * Loads the accounts file into a login-to-password hash and checks pairs against it. lire()
 * refuses the whole file when its permissions let anyone but the owner in, or when any line lacks
 * a login before ':', and gives the reason through erreur. accepte() then needs an exact match of
 * both login and password.
 */
#include "Comptes.h"

#include "Fichiers.h"

#include <QFile>
#include <QFileInfo>

std::optional<Comptes> Comptes::lire(const QString &fichier, QString &erreur)
{
    QFile f(fichier);
    if (!f.open(QIODevice::ReadOnly)) {
        erreur = QStringLiteral("impossible de lire %1 : %2").arg(fichier, raisonFichier(f));
        return std::nullopt;
    }
    // Any group or other bit refuses the file, execute included, e.g. mode 640 or 700 with a group
    // bit.
    const auto autres = QFileDevice::ReadGroup | QFileDevice::WriteGroup | QFileDevice::ExeGroup |
                        QFileDevice::ReadOther | QFileDevice::WriteOther | QFileDevice::ExeOther;
    if (f.permissions() & autres) {
        erreur = QStringLiteral("%1 contient des mots de passe et d'autres que son propriétaire "
                                "peuvent le lire ou l'écrire ; faites « chmod 600 %1 »")
                     .arg(fichier);
        return std::nullopt;
    }
    Comptes c;
    int numero = 0;
    for (QByteArray ligne : f.readAll().split('\n')) {
        // Every line is counted, skipped ones too, so error messages give the line's number in the
        // file.
        ++numero;
        if (ligne.endsWith('\r'))
            ligne.chop(1);
        if (ligne.trimmed().isEmpty() || ligne.startsWith('#'))
            continue;
        const qsizetype deuxPoints = ligne.indexOf(':');
        // -1 means no ':' and 0 an empty login, as in ":x". An empty password such as "a:" is
        // accepted.
        if (deuxPoints <= 0) {
            erreur = QStringLiteral("%1, ligne %2 : « login:mot de passe » attendu")
                         .arg(fichier)
                         .arg(numero);
            return std::nullopt;
        }
        // For a login given twice, insert() replaces the earlier entry, so the last line wins.
        c.m_mots.insert(QString::fromUtf8(ligne.left(deuxPoints)),
                        QString::fromUtf8(ligne.mid(deuxPoints + 1)));
    }
    return c;
}

bool Comptes::accepte(const QString &login, const QString &pass) const
{
    const auto it = m_mots.constFind(login);
    // Case-sensitive comparison of the whole password.
    return it != m_mots.constEnd() && *it == pass;
}
