#include <server/alerts/AlertRules.h>

#include <server/storage/FileErrors.h>

#include <common/Windows1252.h>

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QUrl>

#include <utility>

const QStringList AlertRules::genres{QStringLiteral("muette"), QStringLiteral("retour"),
                                     QStringLiteral("changement"), QStringLiteral("refus")};

namespace {

const QStringList cles{QStringLiteral("cartes"),   QStringLiteral("evenements"),
                       QStringLiteral("entrees"),  QStringLiteral("duree"),
                       QStringLiteral("webhook"),  QStringLiteral("format"),
                       QStringLiteral("courriel"), QStringLiteral("heures_calmes")};

QStringList liste(const QString &valeur)
{
    static const QRegularExpression separateurs(QStringLiteral("[,\\s]+"));
    return valeur.split(separateurs, Qt::SkipEmptyParts);
}

// "5 min", "30 s", "2 h", "90" (seconds); 0 when not read.
qint64 lireDuree(const QString &texte)
{
    static const QRegularExpression forme(QStringLiteral("^(\\d{1,7})\\s*(s|min|h)?$"),
                                          QRegularExpression::CaseInsensitiveOption);
    const auto m = forme.match(texte);
    if (!m.hasMatch())
        return 0;
    const qint64 n = m.captured(1).toLongLong();
    const QString unite = m.captured(2).toLower();
    return n * (unite == u"h" ? 3600000 : unite == u"min" ? 60000 : 1000);
}

QString ecrireDuree(qint64 ms)
{
    const qint64 s = ms / 1000;
    if (s % 3600 == 0)
        return QStringLiteral("%1 h").arg(s / 3600);
    if (s % 60 == 0)
        return QStringLiteral("%1 min").arg(s / 60);
    return QStringLiteral("%1 s").arg(s);
}

// An instant in the receiver's zone, for the texts: its offset is looked up
// once (a local time lookup costs system calls), then both forms are made
// with that fixed offset.
struct Heure
{
    explicit Heure(qint64 ms)
        : t(QDateTime::fromMSecsSinceEpoch(ms, Qt::OffsetFromUTC, decalageLocal(ms)))
    {}
    QString iso() const { return t.toString(Qt::ISODateWithMs); }
    QString francaise() const { return t.toString(QStringLiteral("dd/MM/yyyy 'à' HH:mm:ss")); }
    QDateTime t;
};

const char *etatEntree(int valeur, int bit)
{
    return (valeur >> bit) & 1 ? "ON" : "OFF";
}

} // namespace

QString dateFrancaise(qint64 ms)
{
    return Heure(ms).francaise();
}

std::optional<AlertRules> AlertRules::lire(const QString &chemin, QString &erreur)
{
    QFile f(chemin);
    if (!f.open(QIODevice::ReadOnly)) {
        erreur =
            QStringLiteral("fichier des alertes %1 illisible : %2").arg(chemin, raisonFichier(f));
        return std::nullopt;
    }
    // Bounded: a rules file is written by hand, and a wrong path (a device,
    // a log) must not fill the memory before it is refused.
    constexpr qint64 plafond = 1024 * 1024;
    const QByteArray texte = f.read(plafond + 1);
    if (f.error() != QFileDevice::NoError) {
        erreur =
            QStringLiteral("fichier des alertes %1 illisible : %2").arg(chemin, raisonFichier(f));
        return std::nullopt;
    }
    if (texte.size() > plafond) {
        erreur = QStringLiteral("fichier des alertes %1 trop grand (plus de 1 Mio) : est-ce bien "
                                "le fichier des règles ?")
                     .arg(chemin);
        return std::nullopt;
    }
    return lireTexte(QFileInfo(chemin).fileName(), texte, erreur);
}

namespace {

using Regle = AlertRules::Regle;

// A rule is whole once the next one starts, or at the end; why not, if not.
QString incomplete(const Regle &r)
{
    if (r.webhook.isEmpty() && r.courriels.isEmpty())
        return QStringLiteral("la règle [%1] n'a pas de destination : ajoutez « webhook = "
                              "https://... » ou « courriel = adresse@exemple.fr »")
            .arg(r.nom);
    if (r.duree <= 0)
        return {};
    if (r.evenements != QStringList{QStringLiteral("changement")})
        return QStringLiteral("la règle [%1] a une durée : elle ne vaut que pour "
                              "« evenements = changement »")
            .arg(r.nom);
    if (r.entrees.isEmpty())
        return QStringLiteral("la règle [%1] a une durée : dites quelles entrées et dans "
                              "quel état, par exemple « entrees = D3 ON »")
            .arg(r.nom);
    for (const AlertRules::Entree &e : r.entrees) {
        if (!e.on)
            return QStringLiteral("la règle [%1] a une durée : l'entrée D%2 doit dire ON "
                                  "ou OFF")
                .arg(r.nom)
                .arg(e.bit);
    }
    return {};
}

// Each key's value read into the rule; an empty text when it is right,
// else why not.
QString lireEvenements(Regle &r, const QString &valeur)
{
    r.evenements.clear();
    for (const QString &g : liste(valeur)) {
        if (g == u"*") {
            r.evenements = AlertRules::genres;
            break;
        }
        if (!AlertRules::genres.contains(g.toLower()))
            return QStringLiteral("événement « %1 » inconnu (événements : %2)")
                .arg(g, AlertRules::genres.join(u", "));
        if (!r.evenements.contains(g.toLower()))
            r.evenements << g.toLower();
    }
    return {};
}

QString lireEntrees(Regle &r, const QString &valeur)
{
    static const QRegularExpression forme(QStringLiteral("^D([0-7])(?:\\s+(ON|OFF))?$"),
                                          QRegularExpression::CaseInsensitiveOption);
    r.entrees.clear();
    for (const QString &morceau : valeur.split(u',')) {
        const auto m = forme.match(morceau.trimmed());
        if (!m.hasMatch())
            return QStringLiteral("entrée « %1 » : D0 à D7, suivie ou non de ON ou OFF (D3 ON, "
                                  "D5 OFF, D1)")
                .arg(morceau.trimmed());
        AlertRules::Entree e;
        e.bit = m.captured(1).toInt();
        if (!m.captured(2).isEmpty())
            e.on = m.captured(2).toUpper() == u"ON";
        r.entrees << e;
    }
    return {};
}

QString lireCalme(Regle &r, const QString &valeur)
{
    static const QRegularExpression forme(
        QStringLiteral("^(\\d{1,2}):(\\d{2})\\s*-\\s*(\\d{1,2}):(\\d{2})$"));
    const auto m = forme.match(valeur);
    const auto minutes = [&m](int n) {
        const int h = m.captured(n).toInt();
        const int mn = m.captured(n + 1).toInt();
        return h < 24 && mn < 60 ? h * 60 + mn : -1;
    };
    if (!m.hasMatch() || minutes(1) < 0 || minutes(3) < 0 || minutes(1) == minutes(3))
        return QStringLiteral("heures calmes « %1 » : HH:MM-HH:MM attendu, par exemple "
                              "22:00-07:00")
            .arg(valeur);
    r.calme = {minutes(1), minutes(3)};
    return {};
}

QString lireWebhook(Regle &r, const QString &valeur)
{
    const QUrl url(valeur, QUrl::StrictMode);
    if (!url.isValid() || (url.scheme() != u"http" && url.scheme() != u"https") ||
        url.host().isEmpty())
        return QStringLiteral("adresse « %1 » : une adresse http:// ou https:// attendue")
            .arg(valeur);
    r.webhook = valeur;
    return {};
}

QString lireCourriels(Regle &r, const QString &valeur)
{
    static const QRegularExpression adresse(
        QStringLiteral("^[^@\\s,;<>\"'()\\-][^@\\s,;<>\"'()]*@[^@\\s,;<>\"'()]+$"));
    for (const QString &a : liste(valeur)) {
        if (!adresse.match(a).hasMatch())
            return QStringLiteral("adresse électronique « %1 » invalide (nom@exemple.fr attendu)")
                .arg(a);
        r.courriels << a;
    }
    return {};
}

QString lireCle(Regle &r, const QString &cle, const QString &valeur)
{
    if (cle == u"cartes") {
        r.cartes = liste(valeur);
        if (r.cartes.contains(QStringLiteral("*")))
            r.cartes.clear();
        return {};
    }
    if (cle == u"evenements")
        return lireEvenements(r, valeur);
    if (cle == u"entrees")
        return lireEntrees(r, valeur);
    if (cle == u"heures_calmes")
        return lireCalme(r, valeur);
    if (cle == u"duree") {
        r.duree = lireDuree(valeur);
        if (r.duree <= 0)
            return QStringLiteral("durée « %1 » : un nombre entier suivi de s, min ou h (30 s, "
                                  "5 min, 2 h)")
                .arg(valeur);
        return {};
    }
    if (cle == u"webhook")
        return lireWebhook(r, valeur);
    if (cle == u"format") {
        if (valeur.toLower() != u"json" && valeur.toLower() != u"texte")
            return QStringLiteral("format « %1 » : json ou texte").arg(valeur);
        r.texte = valeur.toLower() == u"texte";
        return {};
    }
    return lireCourriels(r, valeur);
}

// The file read a line at a time; each step gives why a line is wrong, or
// nothing.
class Lecture
{
public:
    explicit Lecture(QList<Regle> &regles)
        : m_regles(regles)
    {}

    // The wrong line's number and why, or nothing.
    std::optional<QPair<int, QString>> lire(const QByteArray &texte)
    {
        const QList<QByteArray> lignes = texte.split('\n');
        for (int i = 0; i < lignes.size(); ++i) {
            const int numero = i + 1;
            QByteArray brute = lignes[i];
            if (brute.endsWith('\r'))
                brute.chop(1);
            if (numero == 1 && brute.startsWith("\xEF\xBB\xBF"))
                brute.remove(0, 3);
            // As the accounts file: UTF-8, else Windows-1252 (a Windows editor's).
            const QString ligne = depuisUtf8SinonWindows1252(brute).trimmed();
            if (ligne.isEmpty() || ligne.startsWith(u'#') || ligne.startsWith(u';'))
                continue;
            if (const auto faute = lireLigne(numero, ligne))
                return faute;
        }
        return finirDerniere();
    }

private:
    std::optional<QPair<int, QString>> lireLigne(int numero, const QString &ligne)
    {
        const QString raison =
            ligne.startsWith(u'[') ? ouvrir(numero, ligne) : lireAffectation(numero, ligne);
        if (raison.isEmpty())
            return std::nullopt;
        // A rule found incomplete as the next one starts is told at its own line.
        if (m_faute > 0)
            return QPair<int, QString>(std::exchange(m_faute, 0), raison);
        return QPair<int, QString>(numero, raison);
    }

    std::optional<QPair<int, QString>> finirDerniere() const
    {
        if (m_regles.isEmpty())
            return std::nullopt;
        if (const QString raison = incomplete(m_regles.last()); !raison.isEmpty())
            return QPair<int, QString>(m_regles.last().ligne, raison);
        return std::nullopt;
    }

    QString ouvrir(int numero, const QString &ligne)
    {
        if (!ligne.endsWith(u']'))
            return QStringLiteral("« %1 » : un nom de règle s'écrit entre crochets, par exemple "
                                  "[porte]")
                .arg(ligne);
        const QString nom = ligne.mid(1, ligne.size() - 2).trimmed();
        if (nom.isEmpty())
            return QStringLiteral("règle sans nom entre les crochets");
        if (m_vues.contains(nom))
            return QStringLiteral("la règle [%1] existe déjà plus haut").arg(nom);
        if (const auto faute = finirDerniere()) {
            m_faute = faute->first;
            return faute->second;
        }
        m_vues << nom;
        m_clesVues.clear();
        Regle r;
        r.nom = nom;
        r.ligne = numero;
        r.evenements = AlertRules::genres;
        m_regles << r;
        return {};
    }

    QString lireAffectation(int numero, const QString &ligne)
    {
        const qsizetype egal = ligne.indexOf(u'=');
        if (egal < 0)
            return QStringLiteral("« %1 » n'est ni une règle [nom], ni une ligne « clé = "
                                  "valeur », ni un commentaire (#)")
                .arg(ligne);
        const QString cle = ligne.left(egal).trimmed().toLower();
        const QString valeur = ligne.mid(egal + 1).trimmed();
        if (!cles.contains(cle))
            return QStringLiteral("clé « %1 » inconnue (clés : %2)")
                .arg(ligne.left(egal).trimmed(), cles.join(u", "));
        if (m_regles.isEmpty())
            return QStringLiteral("« %1 » avant toute règle : commencez par un nom de règle "
                                  "entre crochets, par exemple [porte]")
                .arg(cle);
        Regle &r = m_regles.last();
        if (valeur.isEmpty())
            return QStringLiteral("« %1 » sans valeur").arg(cle);
        if (const QString raison = uneSeuleFois(numero, cle, r.nom); !raison.isEmpty())
            return raison;
        return lireCle(r, cle, valeur);
    }

    // Single-valued keys seen in the current rule, with their line: a
    // second one is a slip, never meant to replace the first.
    QString uneSeuleFois(int numero, const QString &cle, const QString &regle)
    {
        if (cle == u"courriel")
            return {};
        if (const auto avant = m_clesVues.constFind(cle); avant != m_clesVues.cend())
            return QStringLiteral("« %1 » est déjà à la ligne %2 dans la règle [%3] : une seule "
                                  "fois par règle%4")
                .arg(cle)
                .arg(*avant)
                .arg(regle)
                .arg(cle == u"webhook"
                         ? QStringLiteral(" (faites une autre règle pour un second webhook)")
                         : QString());
        m_clesVues.insert(cle, numero);
        return {};
    }

    QList<Regle> &m_regles;
    QStringList m_vues;
    QHash<QString, int> m_clesVues;
    int m_faute = 0;
};

} // namespace

std::optional<AlertRules> AlertRules::lireTexte(const QString &nom, const QByteArray &texte,
                                                QString &erreur)
{
    // Text of a Windows editor, or UTF-16: its NUL bytes would be read as
    // garbage and the rules never match.
    if (texte.contains('\0')) {
        erreur = QStringLiteral("%1 : octets nuls, ce n'est pas un texte UTF-8 ou Windows-1252 "
                                "(UTF-16 ?) : enregistrez-le en UTF-8")
                     .arg(nom);
        return std::nullopt;
    }
    AlertRules resultat;
    if (const auto faute = Lecture(resultat.m_regles).lire(texte)) {
        erreur = QStringLiteral("%1, ligne %2 : %3").arg(nom).arg(faute->first).arg(faute->second);
        return std::nullopt;
    }
    return resultat;
}

QList<Envoi> AlertRules::envois(const EvenementServeur &e) const
{
    // Only which rules and inputs: the texts are written when sent, off the
    // report's way.
    QList<Envoi> resultat;
    for (const Regle &r : m_regles) {
        if (!r.evenements.contains(e.genre))
            continue;
        if (!r.cartes.isEmpty() && !r.cartes.contains(e.login))
            continue;
        // The inputs of a change this rule is about.
        int masque = 0;
        if (e.genre == u"changement") {
            if (!e.valeur || !e.avant)
                continue;
            const int change = *e.valeur ^ *e.avant;
            for (int bit = 7; bit >= 0; --bit) {
                if (!((change >> bit) & 1))
                    continue;
                const bool on = (*e.valeur >> bit) & 1;
                const bool voulu =
                    r.entrees.isEmpty() ||
                    std::any_of(r.entrees.cbegin(), r.entrees.cend(), [&](const Entree &x) {
                        return x.bit == bit && (!x.on || *x.on == on);
                    });
                if (voulu)
                    masque |= 1 << bit;
            }
            if (masque == 0)
                continue;
        }
        Envoi base;
        base.regle = r.nom;
        QList<Envoi> faits;
        if (!r.webhook.isEmpty()) {
            Envoi hook = base;
            hook.canal = QStringLiteral("webhook");
            hook.cible = r.webhook;
            hook.type = r.texte ? QStringLiteral("text/plain; charset=utf-8")
                                : QStringLiteral("application/json");
            faits << hook;
        }
        if (!r.courriels.isEmpty()) {
            Envoi courriel = base;
            courriel.canal = QStringLiteral("courriel");
            courriel.cible = r.courriels.join(u", ");
            faits << courriel;
        }
        // One notification per input held, due once the hold is over;
        // otherwise one for the event.
        for (Envoi &f : faits) {
            if (r.duree > 0) {
                for (int bit = 7; bit >= 0; --bit) {
                    if ((masque >> bit) & 1) {
                        Envoi tenue = f;
                        tenue.attente = r.duree;
                        tenue.bit = bit;
                        tenue.masque = 1 << bit;
                        resultat << tenue;
                    }
                }
            } else {
                f.masque = masque;
                resultat << f;
            }
        }
    }
    return resultat;
}

std::optional<qint64> AlertRules::finCalme(const QString &regle, qint64 maintenant) const
{
    for (const Regle &r : m_regles) {
        if (r.nom != regle || !r.calme)
            continue;
        const QDateTime t = QDateTime::fromMSecsSinceEpoch(maintenant);
        const int minute = t.time().hour() * 60 + t.time().minute();
        const auto [debut, fin] = *r.calme;
        const bool dedans =
            debut < fin ? minute >= debut && minute < fin : minute >= debut || minute < fin;
        if (!dedans)
            return std::nullopt;
        // The next time the clock shows the end, in the receiver's zone.
        QDateTime bout(t.date(), QTime(fin / 60, fin % 60));
        if (bout.toMSecsSinceEpoch() <= maintenant)
            bout = QDateTime(t.date().addDays(1), QTime(fin / 60, fin % 60));
        return bout.toMSecsSinceEpoch();
    }
    return std::nullopt;
}

void AlertRules::rediger(const EvenementServeur &e, Notification &n)
{
    const Heure instant(e.instant);
    const QString carte = QStringLiteral("« %1 »").arg(e.login);
    const qint64 duree = n.bit >= 0 ? n.du - e.enregistre : 0;
    QJsonArray entrees;
    QStringList changements;
    if (e.valeur && e.avant) {
        for (int bit = 7; bit >= 0; --bit) {
            if (!((n.masque >> bit) & 1))
                continue;
            entrees.append(
                QJsonObject{{QStringLiteral("entree"), QStringLiteral("D%1").arg(bit)},
                            {QStringLiteral("avant"), QLatin1String(etatEntree(*e.avant, bit))},
                            {QStringLiteral("apres"), QLatin1String(etatEntree(*e.valeur, bit))}});
            changements << QStringLiteral("D%1 : %2 → %3")
                               .arg(bit)
                               .arg(QLatin1String(etatEntree(*e.avant, bit)),
                                    QLatin1String(etatEntree(*e.valeur, bit)));
        }
    }
    QString message;
    if (e.genre == u"muette") {
        n.sujet = QStringLiteral("Tessivo : la carte %1 est muette").arg(e.login);
        message = QStringLiteral("La carte %1 est muette : aucun rapport depuis le %2 "
                                 "(période %3 s).")
                      .arg(carte, dateFrancaise(e.dernierRecu))
                      .arg(e.periode);
    } else if (e.genre == u"retour") {
        n.sujet = QStringLiteral("Tessivo : la carte %1 répond de nouveau").arg(e.login);
        message = QStringLiteral("La carte %1 répond de nouveau le %2 (dernier rapport "
                                 "avant son silence le %3).")
                      .arg(carte, instant.francaise(), dateFrancaise(e.dernierRecu));
    } else if (e.genre == u"refus") {
        n.sujet = QStringLiteral("Tessivo : rapport refusé pour %1").arg(e.login);
        message = QStringLiteral("Un rapport pour le login %1, venu de %2, a été refusé le "
                                 "%3 : login ou mot de passe faux.")
                      .arg(carte, e.adresse, instant.francaise());
    } else if (n.bit >= 0 && e.valeur) {
        const QString etat = QLatin1String(etatEntree(*e.valeur, n.bit));
        n.sujet = QStringLiteral("Tessivo : %1, D%2 %3 depuis plus de %4")
                      .arg(e.login)
                      .arg(n.bit)
                      .arg(etat, ecrireDuree(duree));
        message = QStringLiteral("Carte %1 : D%2 %3 depuis plus de %4 (depuis le %5).")
                      .arg(carte)
                      .arg(n.bit)
                      .arg(etat, ecrireDuree(duree), instant.francaise());
    } else {
        n.sujet = QStringLiteral("Tessivo : %1, %2").arg(e.login, changements.join(u", "));
        message = QStringLiteral("Carte %1 : %2 le %3.")
                      .arg(carte, changements.join(u", "), instant.francaise());
    }
    if (n.canal == u"courriel") {
        n.corps = message +
                  QStringLiteral("\n\nRègle : %1\nCarte : %2\nÉvénement : %3\n")
                      .arg(n.regle, e.login, e.genre) +
                  (e.valeur ? QStringLiteral("Valeur : %1\n").arg(*e.valeur) : QString()) +
                  QStringLiteral("\n-- \nLe récepteur Tessivo\n");
        return;
    }
    if (n.type.startsWith(u"text/plain")) {
        n.corps = message;
        return;
    }
    QJsonObject json{{QStringLiteral("carte"), e.login},
                     {QStringLiteral("evenement"), e.genre},
                     {QStringLiteral("regle"), n.regle},
                     {QStringLiteral("instant"), instant.iso()},
                     {QStringLiteral("enregistre"), Heure(e.enregistre).iso()},
                     {QStringLiteral("valeur"), e.valeur ? QJsonValue(*e.valeur) : QJsonValue()},
                     {QStringLiteral("avant"), e.avant ? QJsonValue(*e.avant) : QJsonValue()},
                     {QStringLiteral("entrees"), entrees},
                     {QStringLiteral("message"), message}};
    if (e.genre == u"muette" || e.genre == u"retour")
        json.insert(QStringLiteral("dernierRapport"), Heure(e.dernierRecu).iso());
    if (duree > 0)
        json.insert(QStringLiteral("duree"), duree / 1000);
    n.corps = QString::fromUtf8(QJsonDocument(json).toJson(QJsonDocument::Compact));
}
