#include <server/storage/Accounts.h>

#include <server/storage/FileErrors.h>

#include <common/Windows1252.h>

std::optional<Accounts> Accounts::lire(const QString &fichier, QString &erreur)
{
    const auto lues = lireFichierSecret(fichier, QStringLiteral("des mots de passe"), erreur);
    if (!lues)
        return std::nullopt;
    Accounts c;
    QHash<QString, int> lignes;
    for (const auto &[numero, ligne] : *lues) {
        const qsizetype deuxPoints = ligne.indexOf(':');
        if (deuxPoints <= 0) {
            erreur = QStringLiteral("%1, ligne %2 : « login:mot de passe » attendu")
                         .arg(fichier)
                         .arg(numero);
            return std::nullopt;
        }
        // Decoded as a report's LOGIN and PASS are, so that a file saved in
        // Windows-1252 still names the same accounts.
        const QString login = depuisUtf8SinonWindows1252(ligne.left(deuxPoints).trimmed());
        const QString mot = depuisUtf8SinonWindows1252(ligne.mid(deuxPoints + 1).trimmed());
        if (mot.isEmpty()) {
            // Anyone who knows the login would be let in: a slip, never a choice.
            erreur = QStringLiteral("%1, ligne %2 : le login « %3 » n'a pas de mot de passe")
                         .arg(fichier)
                         .arg(numero)
                         .arg(login);
            return std::nullopt;
        }
        if (const auto avant = lignes.constFind(login); avant != lignes.constEnd()) {
            c.m_avertissements << QStringLiteral("%1, ligne %2 : le login « %3 » est déjà à la "
                                                 "ligne %4 ; cette ligne est ignorée")
                                      .arg(fichier)
                                      .arg(numero)
                                      .arg(login)
                                      .arg(*avant);
            continue;
        }
        lignes.insert(login, numero);
        c.m_mots.insert(login, mot);
    }
    if (c.m_mots.isEmpty())
        c.m_avertissements << QStringLiteral("%1 ne contient aucun compte : tout rapport sera "
                                             "refusé")
                                  .arg(fichier);
    return c;
}

bool Accounts::accepte(const QString &login, const QString &pass) const
{
    const auto it = m_mots.constFind(login);
    return it != m_mots.constEnd() && *it == pass;
}
