// tessivo-recepteur: stores Tessivo's reports in a database and shows their
// history on a page of its own.
//
//   tessivo-recepteur [--ecoute ADRESSE:PORT] [--port N] [--base FICHIER|postgresql://...]
//                     [--comptes FICHIER] [--csv FICHIER] [--lecteurs FICHIER] [--hote NOM]...
//                     [--alertes FICHIER] [--sendmail CHEMIN] [--marge-silence SECONDES]
//                     [--delai-alertes SECONDES] [--abandon-alertes SECONDES] [--conserver MOIS]
//                     [--fils-lecture N]
//   tessivo-recepteur --nouveau-lecteur NOM < mot-de-passe

#include <server/alerts/AlertRules.h>
#include <server/alerts/Notifier.h>
#include <server/app/ReportServer.h>
#include <server/storage/Accounts.h>
#include <server/storage/FileErrors.h>
#include <server/storage/Readers.h>
#include <server/storage/Store.h>

#include <common/Journal.h>
#include <common/LigneDeCommande.h>
#include <common/StopSignals.h>

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDateTime>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <string>
#include <sys/resource.h>
#include <termios.h>
#include <unistd.h>

namespace {

int echec(const QString &message)
{
    Journal::erreur(u"tessivo-recepteur : " + message);
    return 1;
}

// What the receiver prints on its standard output: its address once it
// listens, then a line per report stored (scripts and the tests read them).
void afficher(const QString &ligne)
{
    std::printf("%s\n", qPrintable(ligne));
    std::fflush(stdout);
}

// "127.0.0.1:8080", "[::1]:8080", "0.0.0.0:80".
bool lireEcoute(const QString &texte, QHostAddress &adresse, quint16 &port)
{
    const qsizetype deuxPoints = texte.lastIndexOf(u':');
    if (deuxPoints <= 0)
        return false;
    QString hote = texte.left(deuxPoints);
    if (hote.startsWith(u'[') && hote.endsWith(u']'))
        hote = hote.mid(1, hote.size() - 2);
    bool ok = false;
    const uint p = texte.mid(deuxPoints + 1).toUInt(&ok);
    if (!ok || p > 65535 || !adresse.setAddress(hote))
        return false;
    port = static_cast<quint16>(p);
    return true;
}

// Prints "NOM:empreinte" for the readers' file, the password read from
// standard input (without echo on a terminal).
int nouveauLecteur(const QString &nom)
{
    if (nom.isEmpty() || nom.contains(u':') || nom.contains(u'\n') || nom.trimmed() != nom ||
        nom.startsWith(u'#'))
        return echec(QStringLiteral("--nouveau-lecteur « %1 » : un nom sans « : », sans blanc "
                                    "autour, ne commençant pas par « # »")
                         .arg(nom));
    termios avant = {};
    const bool terminal = ::isatty(STDIN_FILENO) && ::tcgetattr(STDIN_FILENO, &avant) == 0;
    if (terminal) {
        termios sansEcho = avant;
        sansEcho.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &sansEcho);
        std::fprintf(stderr, "Mot de passe de %s : ", qPrintable(nom));
    }
    std::string ligne;
    std::getline(std::cin, ligne);
    if (terminal) {
        ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &avant);
        std::fprintf(stderr, "\n");
    }
    QByteArray motDePasse = QByteArray::fromStdString(ligne);
    if (motDePasse.endsWith('\r'))
        motDePasse.chop(1);
    if (motDePasse.isEmpty())
        return echec(QStringLiteral("mot de passe vide : donnez-le sur l'entrée standard, par "
                                    "exemple « tessivo-recepteur --nouveau-lecteur %1 "
                                    ">> lecteurs.txt »")
                         .arg(nom));
    QString erreur;
    const QByteArray empreinte = Readers::empreinte(motDePasse, erreur);
    if (empreinte.isEmpty())
        return echec(erreur);
    std::printf("%s:%s\n", nom.toUtf8().constData(), empreinte.constData());
    return 0;
}

// The command line's options.
struct Options
{
    QCommandLineOption ecoute{
        QStringLiteral("ecoute"),
        QStringLiteral("Adresse et port d'écoute (127.0.0.1:8080 par défaut). Hors de la boucle "
                       "locale, mettez un proxy TLS devant."),
        QStringLiteral("ADRESSE:PORT"), QStringLiteral("127.0.0.1:8080")};
    QCommandLineOption port{QStringLiteral("port"),
                            QStringLiteral("Port d'écoute (0 : au choix) ; remplace celui "
                                           "de --ecoute."),
                            QStringLiteral("N")};
    QCommandLineOption base{
        QStringLiteral("base"),
        QStringLiteral("Fichier SQLite, ou postgresql://login@hote:port/base (le mot de passe "
                       "dans PGPASSWORD ou ~/.pgpass, pas sur la ligne de commande)."),
        QStringLiteral("BASE"), QStringLiteral("tessivo-rapports.sqlite")};
    QCommandLineOption comptes{
        QStringLiteral("comptes"),
        QStringLiteral("Fichier des comptes, une ligne login:mot de passe par carte, lisible "
                       "par son seul propriétaire."),
        QStringLiteral("FICHIER")};
    QCommandLineOption csv{QStringLiteral("csv"),
                           QStringLiteral("Copie CSV des rapports enregistrés (ajoutés à la "
                                          "fin du fichier)."),
                           QStringLiteral("FICHIER")};
    QCommandLineOption lecteurs{
        QStringLiteral("lecteurs"),
        QStringLiteral("Fichier des lecteurs de l'historique, une ligne nom:empreinte par "
                       "lecteur (faite par --nouveau-lecteur), lisible par son seul "
                       "propriétaire. Sans lui, seule cette machine lit l'historique."),
        QStringLiteral("FICHIER")};
    QCommandLineOption nouveauLecteur{
        QStringLiteral("nouveau-lecteur"),
        QStringLiteral("Lit un mot de passe sur l'entrée standard et écrit la ligne NOM:empreinte "
                       "du fichier des lecteurs, puis s'arrête."),
        QStringLiteral("NOM")};
    QCommandLineOption hote{
        QStringLiteral("hote"),
        QStringLiteral("Nom sous lequel la page est servie (celui du proxy), en plus des adresses "
                       "de cette machine et de localhost ; peut être répété."),
        QStringLiteral("NOM")};
    QCommandLineOption alertes{
        QStringLiteral("alertes"),
        QStringLiteral("Fichier des règles d'alerte : quels événements de quelles cartes "
                       "envoyer, par webhook ou par courriel (voir le README)."),
        QStringLiteral("FICHIER")};
    QCommandLineOption sendmail{
        QStringLiteral("sendmail"),
        QStringLiteral("Programme qui envoie les courriels, à la façon de sendmail "
                       "(/usr/sbin/sendmail par défaut)."),
        QStringLiteral("CHEMIN"), QStringLiteral("/usr/sbin/sendmail")};
    QCommandLineOption margeSilence{
        QStringLiteral("marge-silence"),
        QStringLiteral("Une carte est muette sans rapport pendant deux fois sa période plus "
                       "cette marge (30 s par défaut)."),
        QStringLiteral("SECONDES"), QStringLiteral("30")};
    QCommandLineOption delaiAlertes{
        QStringLiteral("delai-alertes"),
        QStringLiteral("Temps laissé à un webhook ou à sendmail pour un envoi (10 s par défaut)."),
        QStringLiteral("SECONDES"), QStringLiteral("10")};
    QCommandLineOption abandonAlertes{
        QStringLiteral("abandon-alertes"),
        QStringLiteral("Une notification toujours pas livrée après ce temps va dans la liste "
                       "des notifications abandonnées (86400 s, un jour, par défaut)."),
        QStringLiteral("SECONDES"), QStringLiteral("86400")};
    QCommandLineOption conserver{
        QStringLiteral("conserver"),
        QStringLiteral("Avec PostgreSQL, ne garde que les rapports des MOIS derniers mois "
                       "entiers et du mois en cours : les mois plus anciens sont supprimés d'un "
                       "coup, au démarrage puis chaque heure (rien n'est supprimé sans cette "
                       "option)."),
        QStringLiteral("MOIS")};
    QCommandLineOption filsLecture{
        QStringLiteral("fils-lecture"),
        QStringLiteral("Lectures de l'historique (données de la page, exports, mots de passe des "
                       "lecteurs) faites en même temps, chacune sur un fil et une connexion à la "
                       "base à elle (%1 par défaut) ; les rapports n'attendent jamais une lecture.")
            .arg(ReportServer::filsParDefaut),
        QStringLiteral("N"), QString::number(ReportServer::filsParDefaut)};

    QCommandLineOption lot{
        QStringLiteral("lot"),
        QStringLiteral("Rapports écrits ensemble dans une transaction, au plus (64 par défaut)."),
        QStringLiteral("N"), QString::number(ReportServer::tailleLot)};
    QCommandLineOption fenetreLot{
        QStringLiteral("fenetre-lot"),
        QStringLiteral("Temps laissé aux rapports qui arrivent ensemble pour être écrits dans la "
                       "même transaction, en millisecondes (0 par défaut : ceux déjà lus quand "
                       "le précédent lot est écrit)."),
        QStringLiteral("MS"), QString::number(ReportServer::fenetreLot)};

    void ajouterA(QCommandLineParser &p) const
    {
        p.addOptions({ecoute, port, base, comptes, csv, lecteurs, nouveauLecteur, hote, alertes,
                      sendmail, margeSilence, delaiAlertes, abandonAlertes, lot, fenetreLot,
                      conserver, filsLecture});
    }
};

// Where to listen: --ecoute, its port replaced by --port.
void lireAdresse(const QCommandLineParser &p, const Options &o, QHostAddress &adresse,
                 quint16 &port)
{
    if (!lireEcoute(p.value(o.ecoute), adresse, port))
        refuserLigneDeCommande(QStringLiteral("--ecoute %1 : ADRESSE:PORT attendu, par exemple "
                                              "127.0.0.1:8080")
                                   .arg(p.value(o.ecoute)));
    if (!p.isSet(o.port))
        return;
    bool ok = false;
    const uint n = p.value(o.port).toUInt(&ok);
    if (!ok || n > 65535)
        refuserLigneDeCommande(
            QStringLiteral("--port %1 : nombre de 0 à 65535 attendu").arg(p.value(o.port)));
    port = static_cast<quint16>(n);
}

// How many workers read the history: --fils-lecture.
int lireFils(const QCommandLineParser &p, const Options &o)
{
    bool ok = false;
    const int n = p.value(o.filsLecture).toInt(&ok);
    if (!ok || n < 1 || n > 64)
        refuserLigneDeCommande(QStringLiteral("--fils-lecture %1 : nombre de 1 à 64 attendu")
                                   .arg(p.value(o.filsLecture)));
    return n;
}

Notifier::Options lireReglages(const QCommandLineParser &p, const Options &o)
{
    Notifier::Options reglages;
    const auto secondes = [&](const QCommandLineOption &option, qint64 min, qint64 &ms) {
        bool ok = false;
        const qint64 n = p.value(option).toLongLong(&ok);
        if (!ok || n < min || n > 100LL * 365 * 86400)
            refuserLigneDeCommande(QStringLiteral("--%1 %2 : nombre de secondes attendu, "
                                                  "au moins %3")
                                       .arg(option.names().constFirst(), p.value(option))
                                       .arg(min));
        ms = n * 1000;
    };
    secondes(o.margeSilence, 0, reglages.marge);
    secondes(o.delaiAlertes, 1, reglages.delai);
    // A try's time limit runs on a timer counted in int ms: a day is
    // already far more than a hook or sendmail should take.
    if (reglages.delai > 86400LL * 1000)
        refuserLigneDeCommande(
            QStringLiteral("--delai-alertes %1 : au plus 86400 secondes (un jour)")
                .arg(p.value(o.delaiAlertes)));
    secondes(o.abandonAlertes, 1, reglages.abandon);
    reglages.sendmail = p.value(o.sendmail);
    return reglages;
}

// How reports are grouped into transactions.
void lireLots(const QCommandLineParser &p, const Options &o, int &lot, int &fenetre)
{
    bool ok = false;
    lot = p.value(o.lot).toInt(&ok);
    if (!ok || lot < 1 || lot > 10000)
        refuserLigneDeCommande(
            QStringLiteral("--lot %1 : nombre de 1 à 10000 attendu").arg(p.value(o.lot)));
    fenetre = p.value(o.fenetreLot).toInt(&ok);
    if (!ok || fenetre < 0 || fenetre > 60000)
        refuserLigneDeCommande(QStringLiteral("--fenetre-lot %1 : nombre de millisecondes de 0 à "
                                              "60000 attendu")
                                   .arg(p.value(o.fenetreLot)));
}

// The files read at start: who may report, who may read, what is told.
struct Fichiers
{
    std::optional<Accounts> comptes;
    std::optional<Readers> lecteurs;
    std::optional<AlertRules> regles;
};

bool lireFichiers(const QCommandLineParser &p, const Options &o, Fichiers &f, QString &erreur)
{
    if (p.isSet(o.comptes)) {
        f.comptes = Accounts::lire(p.value(o.comptes), erreur);
        if (!f.comptes)
            return false;
        for (const QString &avertissement : f.comptes->avertissements())
            Journal::avertissement(u"tessivo-recepteur : " + avertissement);
    }
    if (p.isSet(o.lecteurs)) {
        f.lecteurs = Readers::lire(p.value(o.lecteurs), erreur);
        if (!f.lecteurs)
            return false;
        for (const QString &avertissement : f.lecteurs->avertissements())
            Journal::avertissement(u"tessivo-recepteur : " + avertissement);
    }
    if (p.isSet(o.alertes)) {
        f.regles = AlertRules::lire(p.value(o.alertes), erreur);
        if (!f.regles)
            return false;
    }
    return true;
}

// The CSV copy, appended to; null and why when it cannot be opened.
std::unique_ptr<QFile> ouvrirCsv(const QString &chemin, QString &erreur)
{
    auto fichier = std::make_unique<QFile>(chemin);
    // Unbuffered: a line that cannot be written is known at once and does
    // not pile up in memory while the disk is full. A device or a pipe
    // (/dev/stdout) has no end to append at.
    const QFileInfo info(chemin);
    const auto mode = !info.exists() || info.isFile() ? QIODevice::Append : QIODevice::WriteOnly;
    if (!fichier->open(mode | QIODevice::Unbuffered)) {
        erreur = QStringLiteral("impossible d'ouvrir %1 : %2").arg(chemin, raisonFichier(*fichier));
        return nullptr;
    }
    if (!fichier->isSequential() && fichier->size() == 0)
        fichier->write("NUMERO;VALDEC;DATE;UPDATE;LOGIN\n");
    fichier->flush();
    return fichier;
}

// The lines that say where the receiver listens and what it lacks.
void annoncer(const QCommandLineParser &p, const Options &o, const QHostAddress &adresse,
              const QString &ou, quint16 port, Store &base, qsizetype nombreRegles)
{
    afficher(u"ecoute sur " + ou);
    // "Every address" is none a browser can go to, nor a Host the page
    // answers to: this machine's own loopback is, and both "::" and
    // "0.0.0.0" take it.
    const bool partout = adresse == QHostAddress::AnyIPv4 || adresse == QHostAddress::AnyIPv6;
    afficher(QStringLiteral("page d'historique : http://%1/")
                 .arg(partout ? QStringLiteral("127.0.0.1:%1").arg(port) : ou));
    afficher(u"base : " + base.base().description());
    if (p.isSet(o.alertes))
        afficher(QStringLiteral("alertes : %1 règle(s) de %2")
                     .arg(nombreRegles)
                     .arg(p.value(o.alertes)));
    if (!p.isSet(o.comptes))
        Journal::avertissement(
            QStringLiteral("sans --comptes : tout login et tout mot de passe sont acceptés"));
    if (!adresse.isLoopback())
        Journal::avertissement(QStringLiteral("écoute hors de la boucle locale : les mots de "
                                              "passe passent en clair, mettez un proxy TLS "
                                              "devant"));
    if (!p.isSet(o.lecteurs))
        Journal::notice(QStringLiteral("sans --lecteurs : l'historique n'est lisible que depuis "
                                       "cette machine"));
}

// --conserver: months of reports kept, none dropped without it.
std::optional<int> lireConserver(const QCommandLineParser &p, const Options &o)
{
    if (!p.isSet(o.conserver))
        return std::nullopt;
    bool ok = false;
    const int n = p.value(o.conserver).toInt(&ok);
    if (!ok || n < 1 || n > 1200)
        refuserLigneDeCommande(QStringLiteral("--conserver %1 : nombre de mois de 1 à 1200 "
                                              "attendu, par exemple 24")
                                   .arg(p.value(o.conserver)));
    return n;
}

// The months ahead and the retention, told when months go.
void entretenir(Store &base, std::optional<int> conserver)
{
    const auto supprimes = base.entretenir(QDateTime::currentMSecsSinceEpoch(), conserver);
    if (!supprimes)
        Journal::erreur(u"mois de la base non préparés : " + base.base().derniereErreur());
    else if (!supprimes->isEmpty())
        afficher(QStringLiteral("mois supprimés (--conserver %1) : %2")
                     .arg(*conserver)
                     .arg(supprimes->join(QStringLiteral(", "))));
}

// What the receiver starts with, read from the command line and its files.
struct Demarrage
{
    QHostAddress adresse;
    quint16 port = 0;
    Notifier::Options reglages;
    int fils = ReportServer::filsParDefaut;
    int lot = ReportServer::tailleLot;
    int fenetreLot = ReportServer::fenetreLot;
    Fichiers fichiers;
    std::unique_ptr<QFile> csv;
    std::optional<int> conserver;
};

// Listens and serves until a stop signal; the program's exit code.
int servir(QCoreApplication &app, const QCommandLineParser &p, const Options &o, Store &base,
           Demarrage d)
{
    // The months ahead, and the retention: now, then every hour (a receiver
    // that runs for months makes its own months; another on the same base
    // may have made them first).
    entretenir(base, d.conserver);
    QTimer entretien;
    entretien.setInterval(3600 * 1000);
    QObject::connect(&entretien, &QTimer::timeout, &app,
                     [&base, conserver = d.conserver] { entretenir(base, conserver); });
    entretien.start();
    const qsizetype nombreRegles = d.fichiers.regles ? d.fichiers.regles->regles().size() : 0;
    Notifier notifications(base, std::move(d.fichiers.regles), d.reglages);
    // Each worker its own connection to the same base, opened on its thread.
    ReportServer serveur(
        base,
        [adresse = p.value(o.base)](QString &raison) { return Database::ouvrir(adresse, raison); },
        d.fils, std::move(d.fichiers.comptes), d.csv.get());
    serveur.compterNotifications([&notifications] { return notifications.bilan(); });
    // Before listening: a client that sees the server up may stop it at once.
    bool arrete = false;
    QObject::connect(&serveur, &ReportServer::arrete, &app, [&] {
        arrete = true;
        QCoreApplication::quit();
    });
    fermerSurSignal(&serveur, [&serveur] { serveur.arreter(); });
    if (d.fichiers.lecteurs)
        serveur.autoriserLecteurs(std::move(*d.fichiers.lecteurs));
    serveur.autoriserHotes(p.values(o.hote));
    serveur.regrouper(d.lot, d.fenetreLot);
    const QString hote = d.adresse.protocol() == QAbstractSocket::IPv6Protocol
                             ? u'[' + d.adresse.toString() + u']'
                             : d.adresse.toString();
    if (!serveur.ecouter(d.adresse, d.port))
        return echec(QStringLiteral("impossible d'écouter sur %1:%2 : %3")
                         .arg(hote)
                         .arg(d.port)
                         .arg(serveur.erreur()));
    annoncer(p, o, d.adresse, QStringLiteral("%1:%2").arg(hote).arg(serveur.port()), serveur.port(),
             base, nombreRegles);
    const int code = app.exec();
    // A stop signal ends the loop at once: the requests under way still
    // finish (2 s at most) before the program ends.
    if (!arrete) {
        QEventLoop attente;
        QObject::connect(&serveur, &ReportServer::arrete, &attente, &QEventLoop::quit);
        serveur.arreter();
        attente.exec();
    }
    notifications.arreter();
    if (d.csv)
        d.csv->close();
    afficher(QStringLiteral("arrêté"));
    return code;
}

// A connection is a file: the bounds on connections, not the system's
// default of 1024 files, are what limits them.
void leverLimiteFichiers()
{
    rlimit fichiers{};
    if (::getrlimit(RLIMIT_NOFILE, &fichiers) == 0 && fichiers.rlim_cur < fichiers.rlim_max) {
        fichiers.rlim_cur = std::min<rlim_t>(fichiers.rlim_max, 8192);
        ::setrlimit(RLIMIT_NOFILE, &fichiers);
    }
}

} // namespace

int main(int argc, char *argv[])
{
    leverLimiteFichiers();
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("tessivo-recepteur"));
    QCoreApplication::setApplicationVersion(QStringLiteral(TESSIVO_VERSION));
    Journal::installerPourQt();

    QCommandLineParser p;
    p.setApplicationDescription(
        QStringLiteral("Reçoit les rapports de Tessivo, les enregistre et montre leur historique "
                       "sur une page web."));
    const Options o;
    o.ajouterA(p);
    lireLigneDeCommande(p, app);
    if (p.isSet(o.nouveauLecteur))
        return nouveauLecteur(p.value(o.nouveauLecteur));
    Demarrage d;
    lireAdresse(p, o, d.adresse, d.port);
    d.reglages = lireReglages(p, o);
    d.conserver = lireConserver(p, o);
    d.fils = lireFils(p, o);
    lireLots(p, o, d.lot, d.fenetreLot);
    QString erreur;
    if (!lireFichiers(p, o, d.fichiers, erreur))
        return echec(erreur);
    const std::unique_ptr<Store> base = Store::ouvrir(p.value(o.base), erreur);
    if (!base)
        return echec(
            QStringLiteral("base %1 : %2").arg(Database::decrire(p.value(o.base)), erreur));
    if (d.conserver && !base->base().postgresql())
        return echec(QStringLiteral("--conserver : seulement avec une base PostgreSQL, dont les "
                                    "rapports sont rangés par mois"));
    if (p.isSet(o.csv) && !(d.csv = ouvrirCsv(p.value(o.csv), erreur)))
        return echec(erreur);
    return servir(app, p, o, *base, std::move(d));
}
