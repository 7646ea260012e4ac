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
    static std::optional<Readers> lire(const QString &fichier, QString &erreur);

    // A new salted hash of the password; empty and a French reason on failure.
    static QByteArray empreinte(const QByteArray &motDePasse, QString &erreur);

    // Slow on purpose (tens of ms): call it off the event loop. An unknown
    // name costs the same as a known one. Safe from several threads.
    bool accepte(const QString &nom, const QByteArray &motDePasse) const;

    qsizetype nombre() const { return m_empreintes.size(); }
    const QStringList &avertissements() const { return m_avertissements; }

private:
    QHash<QString, QByteArray> m_empreintes;
    QByteArray m_leurre; // checked for unknown names
    QStringList m_avertissements;
};
