#include <server/storage/Accounts.h>

#include <server/storage/FileErrors.h>

#include <common/Windows1252.h>

std::optional<Accounts> Accounts::read(const QString &file, QString &error)
{
    const auto fetched = readSecretFile(file, QStringLiteral("des mots de passe"), error);
    if (!fetched)
        return std::nullopt;
    Accounts c;
    QHash<QString, int> rows;
    for (const auto &[number, line] : *fetched) {
        const qsizetype colon = line.indexOf(':');
        if (colon <= 0) {
            error = QStringLiteral("%1, ligne %2 : « login:mot de passe » attendu")
                        .arg(file)
                        .arg(number);
            return std::nullopt;
        }
        // Decoded as a report's LOGIN and PASS are, so that a file saved in
        // Windows-1252 still names the same accounts.
        const QString login = fromUtf8OrWindows1252(line.left(colon).trimmed());
        const QString word = fromUtf8OrWindows1252(line.mid(colon + 1).trimmed());
        if (word.isEmpty()) {
            // Anyone who knows the login would be let in: a slip, never a choice.
            error = QStringLiteral("%1, ligne %2 : le login « %3 » n'a pas de mot de passe")
                        .arg(file)
                        .arg(number)
                        .arg(login);
            return std::nullopt;
        }
        if (const auto before = rows.constFind(login); before != rows.constEnd()) {
            c.m_warnings << QStringLiteral("%1, ligne %2 : le login « %3 » est déjà à la "
                                           "ligne %4 ; cette ligne est ignorée")
                                .arg(file)
                                .arg(number)
                                .arg(login)
                                .arg(*before);
            continue;
        }
        rows.insert(login, number);
        c.m_passwords.insert(login, word);
    }
    if (c.m_passwords.isEmpty())
        c.m_warnings << QStringLiteral("%1 ne contient aucun compte : tout rapport sera "
                                       "refusé")
                            .arg(file);
    return c;
}

bool Accounts::accepts(const QString &login, const QString &pass) const
{
    const auto it = m_passwords.constFind(login);
    return it != m_passwords.constEnd() && *it == pass;
}
