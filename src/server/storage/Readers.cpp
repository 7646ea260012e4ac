#include <server/storage/Readers.h>

#include <server/storage/FileErrors.h>

#include <QFile>

#include <crypt.h>
#include <memory>

namespace {

// crypt_r with its 32 KiB of state on the heap, not on a thread's stack.
QByteArray hashPassword(const QByteArray &password, const QByteArray &setting)
{
    const auto state = std::make_unique<crypt_data>();
    const char *h = crypt_r(password.constData(), setting.constData(), state.get());
    // A failure gives null or a string starting with '*', never a hash.
    if (!h || *h == '*')
        return {};
    return QByteArray(h);
}

// Compares without stopping at the first difference, so that the time
// taken tells nothing about where a guess went wrong.
bool constantTimeEquals(const QByteArray &a, const QByteArray &b)
{
    if (a.size() != b.size())
        return false;
    unsigned char difference = 0;
    for (qsizetype i = 0; i < a.size(); ++i)
        difference |= static_cast<unsigned char>(a[i] ^ b[i]);
    return difference == 0;
}

} // namespace

QByteArray Readers::fingerprint(const QByteArray &password, QString &error)
{
    char setting[CRYPT_GENSALT_OUTPUT_SIZE];
    // Count 0: libcrypt's own default cost, raised by Debian as it ages.
    if (!crypt_gensalt_rn("$y$", 0, nullptr, 0, setting, sizeof setting)) {
        error = QStringLiteral("libcrypt ne sait pas faire de sel yescrypt");
        return {};
    }
    const QByteArray h = hashPassword(password, setting);
    if (h.isEmpty())
        error = QStringLiteral("libcrypt n'a pas pu calculer l'empreinte");
    return h;
}

std::optional<Readers> Readers::read(const QString &file, QString &error)
{
    const auto fetched = readSecretFile(
        file, QStringLiteral("les empreintes des mots de passe des lecteurs"), error);
    if (!fetched)
        return std::nullopt;
    Readers l;
    for (const auto &[number, line] : *fetched) {
        const qsizetype colon = line.indexOf(':');
        const QByteArray h = colon > 0 ? line.mid(colon + 1).trimmed() : QByteArray();
        if (colon <= 0 || crypt_checksalt(h.constData()) != CRYPT_SALT_OK) {
            error = QStringLiteral("%1, ligne %2 : « nom:empreinte » attendu, l'empreinte "
                                   "faite par tessivo-recepteur --nouveau-lecteur NOM")
                        .arg(file)
                        .arg(number);
            return std::nullopt;
        }
        const QString name = QString::fromUtf8(line.left(colon).trimmed());
        if (l.m_hashes.contains(name)) {
            l.m_warnings << QStringLiteral("%1, ligne %2 : le lecteur « %3 » est déjà "
                                           "plus haut ; cette ligne est ignorée")
                                .arg(file)
                                .arg(number)
                                .arg(name);
            continue;
        }
        l.m_hashes.insert(name, h);
        if (l.m_decoy.isEmpty())
            l.m_decoy = h;
    }
    if (l.m_hashes.isEmpty())
        l.m_warnings << QStringLiteral("%1 ne contient aucun lecteur : personne ne pourra "
                                       "lire l'historique")
                            .arg(file);
    return l;
}

bool Readers::accepts(const QString &name, const QByteArray &password) const
{
    const auto it = m_hashes.constFind(name);
    const QByteArray &expected = it != m_hashes.constEnd() ? *it : m_decoy;
    // crypt reads up to the first NUL: "a\0b" would pass for "a".
    if (expected.isEmpty() || password.contains('\0'))
        return false;
    // The hash carries its own method, cost and salt.
    const bool valid = constantTimeEquals(hashPassword(password, expected), expected);
    return valid && it != m_hashes.constEnd();
}
