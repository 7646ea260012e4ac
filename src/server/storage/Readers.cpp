#include <server/storage/Readers.h>

#include <server/storage/FileErrors.h>

#include <QFile>

#include <crypt.h>
#include <memory>

namespace {

// crypt_r with its 32 KiB of state on the heap, not on a thread's stack.
QByteArray hacher(const QByteArray &motDePasse, const QByteArray &reglage)
{
    const auto etat = std::make_unique<crypt_data>();
    const char *h = crypt_r(motDePasse.constData(), reglage.constData(), etat.get());
    // A failure gives null or a string starting with '*', never a hash.
    if (!h || *h == '*')
        return {};
    return QByteArray(h);
}

// Compares without stopping at the first difference, so that the time
// taken tells nothing about where a guess went wrong.
bool egaux(const QByteArray &a, const QByteArray &b)
{
    if (a.size() != b.size())
        return false;
    unsigned char difference = 0;
    for (qsizetype i = 0; i < a.size(); ++i)
        difference |= static_cast<unsigned char>(a[i] ^ b[i]);
    return difference == 0;
}

} // namespace

QByteArray Readers::empreinte(const QByteArray &motDePasse, QString &erreur)
{
    char reglage[CRYPT_GENSALT_OUTPUT_SIZE];
    // Count 0: libcrypt's own default cost, raised by Debian as it ages.
    if (!crypt_gensalt_rn("$y$", 0, nullptr, 0, reglage, sizeof reglage)) {
        erreur = QStringLiteral("libcrypt ne sait pas faire de sel yescrypt");
        return {};
    }
    const QByteArray h = hacher(motDePasse, reglage);
    if (h.isEmpty())
        erreur = QStringLiteral("libcrypt n'a pas pu calculer l'empreinte");
    return h;
}

std::optional<Readers> Readers::lire(const QString &fichier, QString &erreur)
{
    const auto lues = lireFichierSecret(
        fichier, QStringLiteral("les empreintes des mots de passe des lecteurs"), erreur);
    if (!lues)
        return std::nullopt;
    Readers l;
    for (const auto &[numero, ligne] : *lues) {
        const qsizetype deuxPoints = ligne.indexOf(':');
        const QByteArray h = deuxPoints > 0 ? ligne.mid(deuxPoints + 1).trimmed() : QByteArray();
        if (deuxPoints <= 0 || crypt_checksalt(h.constData()) != CRYPT_SALT_OK) {
            erreur = QStringLiteral("%1, ligne %2 : « nom:empreinte » attendu, l'empreinte "
                                    "faite par tessivo-recepteur --nouveau-lecteur NOM")
                         .arg(fichier)
                         .arg(numero);
            return std::nullopt;
        }
        const QString nom = QString::fromUtf8(ligne.left(deuxPoints).trimmed());
        if (l.m_empreintes.contains(nom)) {
            l.m_avertissements << QStringLiteral("%1, ligne %2 : le lecteur « %3 » est déjà "
                                                 "plus haut ; cette ligne est ignorée")
                                      .arg(fichier)
                                      .arg(numero)
                                      .arg(nom);
            continue;
        }
        l.m_empreintes.insert(nom, h);
        if (l.m_leurre.isEmpty())
            l.m_leurre = h;
    }
    if (l.m_empreintes.isEmpty())
        l.m_avertissements << QStringLiteral("%1 ne contient aucun lecteur : personne ne pourra "
                                             "lire l'historique")
                                  .arg(fichier);
    return l;
}

bool Readers::accepte(const QString &nom, const QByteArray &motDePasse) const
{
    const auto it = m_empreintes.constFind(nom);
    const QByteArray &attendue = it != m_empreintes.constEnd() ? *it : m_leurre;
    // crypt reads up to the first NUL: "a\0b" would pass for "a".
    if (attendue.isEmpty() || motDePasse.contains('\0'))
        return false;
    // The hash carries its own method, cost and salt.
    const bool bon = egaux(hacher(motDePasse, attendue), attendue);
    return bon && it != m_empreintes.constEnd();
}
