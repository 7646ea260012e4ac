#pragma once

#include <QByteArray>
#include <QHash>
#include <QString>
#include <QStringList>
#include <optional>

// The readers' file: the people allowed to read the history page, its data
// and the export. One "name:hash" per line, the hash a salted slow one in
// crypt(5)'s format (yescrypt "$y$" by default, as --nouveau-lecteur makes
// it; sha512-crypt "$6$" and the other methods libcrypt deems strong are
// read too). Empty lines and lines starting with '#' are skipped. Hashes
// still let an offline guesser try, so the file is its owner's only.
class Readers final
{
public:
    // Null and a French reason when the file is missing, readable by others,
    // or holds a line without ':' or with a hash libcrypt does not accept.
    static std::optional<Readers> read(const QString &file, QString &error);

    // A new salted hash of the password; empty and a French reason on failure.
    static QByteArray fingerprint(const QByteArray &password, QString &error);

    // Slow on purpose (tens of ms): call it off the event loop. An unknown
    // name costs the same as a known one. Safe from several threads.
    bool accepts(const QString &name, const QByteArray &password) const;

    qsizetype count() const { return m_hashes.size(); }
    const QStringList &warnings() const { return m_warnings; }

private:
    QHash<QString, QByteArray> m_hashes;
    QByteArray m_decoy; // checked for unknown names
    QStringList m_warnings;
};
