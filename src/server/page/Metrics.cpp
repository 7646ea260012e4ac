#include <server/page/Metrics.h>

#include <functional>

namespace {

struct Famille
{
    const char *nom;
    const char *genre;
    const char *aide;
};

void entete(QByteArray &sortie, const Famille &f)
{
    sortie += QByteArrayLiteral("# HELP ") + f.nom + ' ' + f.aide + QByteArrayLiteral("\n# TYPE ") +
              f.nom + ' ' + f.genre + '\n';
}

// One family, a line per board (or per board and input) that has it.
void parCarte(QByteArray &sortie, const Famille &f, const QList<QByteArray> &etiquettes,
              const QList<Carte> &cartes,
              const std::function<void(QByteArray &, const Carte &, const QByteArray &)> &lignes)
{
    entete(sortie, f);
    for (qsizetype i = 0; i < cartes.size(); ++i)
        lignes(sortie, cartes[i], etiquettes[i]);
}

void ligne(QByteArray &sortie, const char *nom, const QByteArray &etiquettes, const QByteArray &v)
{
    sortie += nom;
    sortie += etiquettes;
    sortie += ' ';
    sortie += v;
    sortie += '\n';
}

// The counts of one kind, a line per input the board sends.
void compteurs(QByteArray &sortie, const Famille &f, const QList<QByteArray> &etiquettes,
               const QList<Carte> &cartes, bool impulsions)
{
    parCarte(sortie, f, etiquettes, cartes,
             [&](QByteArray &s, const Carte &c, const QByteArray &e) {
                 const auto &valeurs = impulsions ? c.impulsions : c.marche;
                 for (int b = 0; b < 8; ++b) {
                     if (valeurs[b])
                         ligne(s, f.nom, e + ",entree=\"D" + QByteArray::number(b) + "\"}",
                               QByteArray::number(*valeurs[b]));
                 }
             });
}

} // namespace

QByteArray Metrics::echapper(const QString &valeur)
{
    QByteArray sortie;
    const QByteArray octets = valeur.toUtf8();
    sortie.reserve(octets.size());
    for (const char o : octets) {
        if (o == '\\')
            sortie += "\\\\";
        else if (o == '"')
            sortie += "\\\"";
        else if (o == '\n')
            sortie += "\\n";
        else
            sortie += o;
    }
    return sortie;
}

QByteArray Metrics::rendre(const QList<Carte> &cartes, const ServerTallies &compte)
{
    QByteArray sortie;
    sortie.reserve(cartes.size() * 1200 + 2048);
    // Each board's labels, unclosed: "{carte="..."" (an input's label may follow).
    QList<QByteArray> etiquettes;
    etiquettes.reserve(cartes.size());
    for (const Carte &c : cartes)
        etiquettes << "{carte=\"" + echapper(c.login) + '"';
    parCarte(sortie,
             {"tessivo_rapports_total", "counter",
              "Rapports de la carte enregistrés depuis le "
              "début de la base."},
             etiquettes, cartes, [](QByteArray &s, const Carte &c, const QByteArray &e) {
                 ligne(s, "tessivo_rapports_total", e + '}', QByteArray::number(c.rapports));
             });
    compteurs(sortie,
              {"tessivo_impulsions_total", "counter",
               "Passages de OFF à ON de l'entrée, dernier compte reçu (IMPULSIONS_Dn)."},
              etiquettes, cartes, true);
    compteurs(sortie,
              {"tessivo_marche_secondes_total", "counter",
               "Secondes où l'entrée était ON, dernier compte reçu (MARCHE_Dn)."},
              etiquettes, cartes, false);
    parCarte(sortie,
             {"tessivo_entree", "gauge", "État de l'entrée au dernier rapport (1 : ON, 0 : OFF)."},
             etiquettes, cartes, [](QByteArray &s, const Carte &c, const QByteArray &e) {
                 if (!c.valdec)
                     return;
                 for (int b = 0; b < 8; ++b)
                     ligne(s, "tessivo_entree", e + ",entree=\"D" + QByteArray::number(b) + "\"}",
                           (*c.valdec >> b) & 1 ? "1" : "0");
             });
    parCarte(sortie, {"tessivo_valeur", "gauge", "VALDEC du dernier rapport (0 à 255)."},
             etiquettes, cartes, [](QByteArray &s, const Carte &c, const QByteArray &e) {
                 if (c.valdec)
                     ligne(s, "tessivo_valeur", e + '}', QByteArray::number(*c.valdec));
             });
    parCarte(sortie,
             {"tessivo_muette", "gauge", "1 si la carte est muette (rapport en retard), sinon 0."},
             etiquettes, cartes, [](QByteArray &s, const Carte &c, const QByteArray &e) {
                 ligne(s, "tessivo_muette", e + '}', c.muette ? "1" : "0");
             });
    parCarte(sortie,
             {"tessivo_dernier_rapport_secondes", "gauge",
              "Réception du dernier rapport de la carte (temps Unix, en secondes)."},
             etiquettes, cartes, [](QByteArray &s, const Carte &c, const QByteArray &e) {
                 ligne(s, "tessivo_dernier_rapport_secondes", e + '}',
                       QByteArray::number(static_cast<double>(c.recu) / 1000.0, 'f', 3));
             });
    entete(sortie, {"tessivo_rapports_refuses_total", "counter",
                    "Rapports refusés depuis le démarrage du récepteur, par raison."});
    for (auto it = compte.refus.cbegin(); it != compte.refus.cend(); ++it)
        ligne(sortie, "tessivo_rapports_refuses_total", "{raison=\"" + it.key() + "\"}",
              QByteArray::number(it.value()));
    for (const auto &[famille, n] :
         {std::pair{Famille{"tessivo_notifications_livrees_total", "counter",
                            "Notifications livrées depuis le démarrage du récepteur."},
                    compte.notificationsLivrees},
          std::pair{Famille{"tessivo_notifications_echecs_total", "counter",
                            "Essais de notification échoués depuis le démarrage du récepteur."},
                    compte.notificationsEchouees},
          std::pair{Famille{"tessivo_notifications_abandonnees_total", "counter",
                            "Notifications abandonnées depuis le démarrage du récepteur."},
                    compte.notificationsAbandonnees}}) {
        entete(sortie, famille);
        ligne(sortie, famille.nom, {}, QByteArray::number(n));
    }
    return sortie;
}
