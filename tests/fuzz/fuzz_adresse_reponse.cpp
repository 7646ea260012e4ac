// The address splitter and the reply reader on any bytes: no crash, the
// splitter either raises its error or gives a host and a target that begins
// with "/", and the reply reads the same whole or in two pieces.

#include <common/Erreur.h>
#include <reporting/ReplyReader.h>
#include <reporting/ReportRequest.h>

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *donnees, size_t taille)
{
    const QByteArray octets(reinterpret_cast<const char *>(donnees),
                            static_cast<qsizetype>(taille));

    try {
        const Rapport::Adresse a = Rapport::decouper(QString::fromUtf8(octets));
        if (a.hote.isEmpty() || !a.cible.startsWith(u'/') || a.port == 0)
            std::abort();
        const QByteArray requete = Rapport::requeteHttp(a, octets);
        if (!requete.startsWith("POST /") || !requete.endsWith(octets))
            std::abort();
    } catch (const Erreur &) {
    }

    ReplyReader entier(64);
    const bool okEntier = entier.lire(octets);
    ReplyReader coupe(64);
    const qsizetype milieu = octets.size() / 2;
    const bool okCoupe = coupe.lire(QByteArrayView(octets).first(milieu)) &&
                         coupe.lire(QByteArrayView(octets).sliced(milieu));
    if (okEntier != okCoupe)
        std::abort();
    if (okEntier && (entier.corps() != coupe.corps() || entier.statut() != coupe.statut() ||
                     entier.enTetesLus() != coupe.enTetesLus() || entier.corps().size() > 64))
        std::abort();
    return 0;
}
