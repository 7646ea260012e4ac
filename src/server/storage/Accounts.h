#pragma once

#include <QHash>
#include <QString>
#include <QStringList>
#include <optional>

// The accounts file: one "login:password" per line (the first ':' splits, so
// a login holds no ':'; blanks around either are dropped); empty lines and
// lines whose first non-blank character is '#' are skipped.
// It holds passwords in clear, so it must be readable by its owner only.
class Accounts final
{
public:
    // Null and a French reason when the file is missing, readable by others
    // or holds a line without ':' or with an empty password. Bytes that are
    // not UTF-8 are read as Windows-1252.
    static std::optional<Accounts> read(const QString &file, QString &error);

    bool accepts(const QString &login, const QString &pass) const;
    qsizetype count() const { return m_passwords.size(); }
    // What the file's author should know (a login twice, no account), in French.
    const QStringList &warnings() const { return m_warnings; }

private:
    QHash<QString, QString> m_passwords;
    QStringList m_warnings;
};
