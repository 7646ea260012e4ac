#pragma once

#include <QHash>
#include <QString>
#include <optional>

// The accounts file: one "login:password" per line (the first ':' splits, so
// a login holds no ':'); empty lines and lines starting with '#' are skipped.
// It holds passwords in clear, so it must be readable by its owner only.
class Comptes final
{
public:
    // Null and a French reason when the file is missing, readable by others
    // or holds a line without ':'.
    static std::optional<Comptes> lire(const QString &fichier, QString &erreur);

    bool accepte(const QString &login, const QString &pass) const;
    qsizetype nombre() const { return m_mots.size(); }

private:
    QHash<QString, QString> m_mots;
};
