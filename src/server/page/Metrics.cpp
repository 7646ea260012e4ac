#include <server/page/Metrics.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <functional>

namespace {

struct Famille
{
    const char *nom;
    const char *genre;
    const char *aide;
};

// The text as it is written: a buffer grown by doubling and a cursor.
// 10,000 boards make some 300,000 lines of six pieces each, and
// QByteArray's append costs more than the copy for pieces this short.
class Texte
{
public:
    explicit Texte(qsizetype prevu)
        : m_octets(prevu, Qt::Uninitialized)
    {
        pointer(0);
    }

    Texte &operator<<(QByteArrayView v)
    {
        if (m_fin - m_curseur < v.size())
            agrandir(v.size());
        std::memcpy(m_curseur, v.data(), static_cast<size_t>(v.size()));
        m_curseur += v.size();
        return *this;
    }
    Texte &operator<<(const char *c) { return *this << QByteArrayView(c); }
    Texte &operator<<(char c) { return *this << QByteArrayView(&c, 1); }
    Texte &operator<<(qint64 n)
    {
        char chiffres[24];
        const auto fait = std::to_chars(chiffres, chiffres + sizeof chiffres, n);
        return *this << QByteArrayView(chiffres, fait.ptr - chiffres);
    }

    QByteArray fini()
    {
        m_octets.truncate(m_curseur - m_octets.constData());
        return std::move(m_octets);
    }

private:
    void pointer(qsizetype pris)
    {
        m_curseur = m_octets.data() + pris;
        m_fin = m_octets.data() + m_octets.size();
    }
    void agrandir(qsizetype n)
    {
        const qsizetype pris = m_curseur - m_octets.constData();
        m_octets.resize(std::max(m_octets.size() * 2, pris + n + 4096));
        pointer(pris);
    }

    QByteArray m_octets;
    char *m_curseur = nullptr;
    char *m_fin = nullptr;
};

void entete(Texte &sortie, const Famille &f)
{
    sortie << "# HELP " << f.nom << ' ' << f.aide << "\n# TYPE " << f.nom << ' ' << f.genre << '\n';
}

// One family, a line per board (or per board and input) that has it.
void parCarte(Texte &sortie, const Famille &f, const QList<QByteArray> &etiquettes,
              const QList<Carte> &cartes,
              const std::function<void(Texte &, const Carte &, const QByteArray &)> &lignes)
{
    entete(sortie, f);
    for (qsizetype i = 0; i < cartes.size(); ++i)
        lignes(sortie, cartes[i], etiquettes[i]);
}

// A sample: its name, the board's labels, what closes them (an input's
// label and '}', or '}' alone), its value.
template<typename Valeur>
void ligne(Texte &sortie, const char *nom, QByteArrayView etiquettes, const char *fin,
           const Valeur &v)
{
    sortie << nom << etiquettes << fin << ' ' << v << '\n';
}

// ",entree=\"D0\"}" ... ",entree=\"D7\"}"
const char *const finEntree[8] = {",entree=\"D0\"}", ",entree=\"D1\"}", ",entree=\"D2\"}",
                                  ",entree=\"D3\"}", ",entree=\"D4\"}", ",entree=\"D5\"}",
                                  ",entree=\"D6\"}", ",entree=\"D7\"}"};

// The counts of one kind, a line per input the board sends.
void compteurs(Texte &sortie, const Famille &f, const QList<QByteArray> &etiquettes,
               const QList<Carte> &cartes, bool impulsions)
{
    parCarte(sortie, f, etiquettes, cartes, [&](Texte &s, const Carte &c, const QByteArray &e) {
        const auto &valeurs = impulsions ? c.impulsions : c.marche;
        for (int b = 0; b < 8; ++b) {
            if (valeurs[b])
                ligne(s, f.nom, e, finEntree[b], *valeurs[b]);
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
    Texte sortie(cartes.size() * 1800 + 4096);
    // Each board's labels, unclosed: "{carte="..."" (an input's label may follow).
    QList<QByteArray> etiquettes;
    etiquettes.reserve(cartes.size());
    for (const Carte &c : cartes)
        etiquettes << "{carte=\"" + echapper(c.login) + '"';
    parCarte(sortie,
             {"tessivo_rapports_total", "counter",
              "Rapports de la carte enregistrés depuis le "
              "début de la base."},
             etiquettes, cartes, [](Texte &s, const Carte &c, const QByteArray &e) {
                 ligne(s, "tessivo_rapports_total", e, "}", c.rapports);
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
             etiquettes, cartes, [](Texte &s, const Carte &c, const QByteArray &e) {
                 if (!c.valdec)
                     return;
                 for (int b = 0; b < 8; ++b)
                     ligne(s, "tessivo_entree", e, finEntree[b], qint64((*c.valdec >> b) & 1));
             });
    parCarte(sortie, {"tessivo_valeur", "gauge", "VALDEC du dernier rapport (0 à 255)."},
             etiquettes, cartes, [](Texte &s, const Carte &c, const QByteArray &e) {
                 if (c.valdec)
                     ligne(s, "tessivo_valeur", e, "}", qint64(*c.valdec));
             });
    parCarte(sortie,
             {"tessivo_muette", "gauge", "1 si la carte est muette (rapport en retard), sinon 0."},
             etiquettes, cartes, [](Texte &s, const Carte &c, const QByteArray &e) {
                 ligne(s, "tessivo_muette", e, "}", qint64(c.muette ? 1 : 0));
             });
    parCarte(sortie,
             {"tessivo_dernier_rapport_secondes", "gauge",
              "Arrivée du dernier rapport de la carte, même daté avant le précédent (temps Unix, "
              "en secondes)."},
             etiquettes, cartes, [](Texte &s, const Carte &c, const QByteArray &e) {
                 // When a report last arrived, late in date or not, as the
                 // silence follows it. Seconds with their ms, exactly: no
                 // double on the way.
                 const qint64 ms = ((c.arrivee % 1000) + 1000) % 1000;
                 const char decimales[5] = {'.', char('0' + ms / 100), char('0' + ms / 10 % 10),
                                            char('0' + ms % 10), 0};
                 s << "tessivo_dernier_rapport_secondes" << e << "} " << (c.arrivee - ms) / 1000
                   << decimales << '\n';
             });
    entete(sortie, {"tessivo_rapports_refuses_total", "counter",
                    "Rapports refusés depuis le démarrage du récepteur, par raison."});
    for (auto it = compte.refus.cbegin(); it != compte.refus.cend(); ++it)
        sortie << "tessivo_rapports_refuses_total{raison=\"" << it.key() << "\"} " << it.value()
               << '\n';
    for (const auto &[famille, n] :
         {std::pair{Famille{"tessivo_rapports_differes_total", "counter",
                            "Rapports répondus 503 « pas maintenant », le récepteur plein, depuis "
                            "son démarrage."},
                    compte.shedReports},
          std::pair{Famille{"tessivo_notifications_livrees_total", "counter",
                            "Notifications livrées depuis le démarrage du récepteur."},
                    compte.notificationsLivrees},
          std::pair{Famille{"tessivo_notifications_echecs_total", "counter",
                            "Essais de notification échoués depuis le démarrage du récepteur."},
                    compte.notificationsEchouees},
          std::pair{Famille{"tessivo_notifications_abandonnees_total", "counter",
                            "Notifications abandonnées depuis le démarrage du récepteur."},
                    compte.notificationsAbandonnees}}) {
        entete(sortie, famille);
        sortie << famille.nom << ' ' << n << '\n';
    }
    return sortie.fini();
}
