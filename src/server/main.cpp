// tessivo-recepteur: stores Tessivo's reports in a database and shows their
// history on a page of its own.
//
//   tessivo-recepteur [--ecoute ADRESSE:PORT] [--port N] [--base FICHIER|postgresql://...]
//                     [--comptes FICHIER] [--csv FICHIER] [--lecteurs FICHIER] [--hote NOM]...
//                     [--alertes FICHIER] [--sendmail CHEMIN] [--marge-silence SECONDES]
//                     [--delai-alertes SECONDES] [--abandon-alertes SECONDES]
//                     [--fils-lecture N]
//   tessivo-recepteur --nouveau-lecteur NOM < mot-de-passe

#include <server/alerts/AlertRules.h>
#include <server/alerts/Notifier.h>
#include <server/app/ReportServer.h>
#include <server/storage/Accounts.h>
#include <server/storage/FileErrors.h>
#include <server/storage/Readers.h>
#include <server/storage/ReportStore.h>

#include <common/LigneDeCommande.h>
#include <common/StopSignals.h>

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>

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
    std::fprintf(stderr, "tessivo-recepteur : %s\n", qPrintable(message));
    return 1;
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

} // namespace

int main(int argc, char *argv[])
{
    // A connection is a file: the bounds on connections, not the system's
    // default of 1024 files, are what limits them.
    rlimit fichiers{};
    if (::getrlimit(RLIMIT_NOFILE, &fichiers) == 0 && fichiers.rlim_cur < fichiers.rlim_max) {
        fichiers.rlim_cur = std::min<rlim_t>(fichiers.rlim_max, 8192);
        ::setrlimit(RLIMIT_NOFILE, &fichiers);
    }
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("tessivo-recepteur"));
    QCoreApplication::setApplicationVersion(QStringLiteral(TESSIVO_VERSION));

    QCommandLineParser options;
    options.setApplicationDescription(
        QStringLiteral("Reçoit les rapports de Tessivo, les enregistre et montre leur historique "
                       "sur une page web."));
    const QCommandLineOption ecoute(
        QStringLiteral("ecoute"),
        QStringLiteral("Adresse et port d'écoute (127.0.0.1:8080 par défaut). Hors de la boucle "
                       "locale, mettez un proxy TLS devant."),
        QStringLiteral("ADRESSE:PORT"), QStringLiteral("127.0.0.1:8080"));
    const QCommandLineOption port(QStringLiteral("port"),
                                  QStringLiteral("Port d'écoute (0 : au choix) ; remplace celui "
                                                 "de --ecoute."),
                                  QStringLiteral("N"));
    const QCommandLineOption base(
        QStringLiteral("base"),
        QStringLiteral("Fichier SQLite, ou postgresql://login@hote:port/base (le mot de passe "
                       "dans PGPASSWORD ou ~/.pgpass, pas sur la ligne de commande)."),
        QStringLiteral("BASE"), QStringLiteral("tessivo-rapports.sqlite"));
    const QCommandLineOption comptes(
        QStringLiteral("comptes"),
        QStringLiteral("Fichier des comptes, une ligne login:mot de passe par carte, lisible "
                       "par son seul propriétaire."),
        QStringLiteral("FICHIER"));
    const QCommandLineOption csv(QStringLiteral("csv"),
                                 QStringLiteral("Copie CSV des rapports enregistrés (ajoutés à la "
                                                "fin du fichier)."),
                                 QStringLiteral("FICHIER"));
    const QCommandLineOption lecteurs(
        QStringLiteral("lecteurs"),
        QStringLiteral("Fichier des lecteurs de l'historique, une ligne nom:empreinte par "
                       "lecteur (faite par --nouveau-lecteur), lisible par son seul "
                       "propriétaire. Sans lui, seule cette machine lit l'historique."),
        QStringLiteral("FICHIER"));
    const QCommandLineOption nouveauLecteurOption(
        QStringLiteral("nouveau-lecteur"),
        QStringLiteral("Lit un mot de passe sur l'entrée standard et écrit la ligne NOM:empreinte "
                       "du fichier des lecteurs, puis s'arrête."),
        QStringLiteral("NOM"));
    const QCommandLineOption hoteOption(
        QStringLiteral("hote"),
        QStringLiteral("Nom sous lequel la page est servie (celui du proxy), en plus des adresses "
                       "de cette machine et de localhost ; peut être répété."),
        QStringLiteral("NOM"));
    const QCommandLineOption alertes(
        QStringLiteral("alertes"),
        QStringLiteral("Fichier des règles d'alerte : quels événements de quelles cartes "
                       "envoyer, par webhook ou par courriel (voir le README)."),
        QStringLiteral("FICHIER"));
    const QCommandLineOption sendmail(
        QStringLiteral("sendmail"),
        QStringLiteral("Programme qui envoie les courriels, à la façon de sendmail "
                       "(/usr/sbin/sendmail par défaut)."),
        QStringLiteral("CHEMIN"), QStringLiteral("/usr/sbin/sendmail"));
    const QCommandLineOption margeSilence(
        QStringLiteral("marge-silence"),
        QStringLiteral("Une carte est muette sans rapport pendant deux fois sa période plus "
                       "cette marge (30 s par défaut)."),
        QStringLiteral("SECONDES"), QStringLiteral("30"));
    const QCommandLineOption delaiAlertes(
        QStringLiteral("delai-alertes"),
        QStringLiteral("Temps laissé à un webhook ou à sendmail pour un envoi (10 s par défaut)."),
        QStringLiteral("SECONDES"), QStringLiteral("10"));
    const QCommandLineOption abandonAlertes(
        QStringLiteral("abandon-alertes"),
        QStringLiteral("Une notification toujours pas livrée après ce temps va dans la liste "
                       "des notifications abandonnées (86400 s, un jour, par défaut)."),
        QStringLiteral("SECONDES"), QStringLiteral("86400"));
    const QCommandLineOption filsLecture(
        QStringLiteral("fils-lecture"),
        QStringLiteral("Lectures de l'historique (données de la page, exports, mots de passe des "
                       "lecteurs) faites en même temps, chacune sur un fil et une connexion à la "
                       "base à elle (%1 par défaut) ; les rapports n'attendent jamais une lecture.")
            .arg(ReportServer::filsParDefaut),
        QStringLiteral("N"), QString::number(ReportServer::filsParDefaut));
    options.addOptions({ecoute, port, base, comptes, csv, lecteurs, nouveauLecteurOption,
                        hoteOption, alertes, sendmail, margeSilence, delaiAlertes, abandonAlertes,
                        filsLecture});
    lireLigneDeCommande(options, app);
    if (options.isSet(nouveauLecteurOption))
        return nouveauLecteur(options.value(nouveauLecteurOption));

    QHostAddress adresse;
    quint16 numeroPort = 0;
    if (!lireEcoute(options.value(ecoute), adresse, numeroPort))
        refuserLigneDeCommande(QStringLiteral("--ecoute %1 : ADRESSE:PORT attendu, par exemple "
                                              "127.0.0.1:8080")
                                   .arg(options.value(ecoute)));
    if (options.isSet(port)) {
        bool ok = false;
        const uint p = options.value(port).toUInt(&ok);
        if (!ok || p > 65535)
            refuserLigneDeCommande(
                QStringLiteral("--port %1 : nombre de 0 à 65535 attendu").arg(options.value(port)));
        numeroPort = static_cast<quint16>(p);
    }

    bool filsLu = false;
    const int fils = options.value(filsLecture).toInt(&filsLu);
    if (!filsLu || fils < 1 || fils > 64)
        refuserLigneDeCommande(QStringLiteral("--fils-lecture %1 : nombre de 1 à 64 attendu")
                                   .arg(options.value(filsLecture)));

    Notifier::Options reglages;
    const auto secondes = [&](const QCommandLineOption &option, qint64 min, qint64 &ms) {
        bool ok = false;
        const qint64 n = options.value(option).toLongLong(&ok);
        if (!ok || n < min || n > 100LL * 365 * 86400)
            refuserLigneDeCommande(QStringLiteral("--%1 %2 : nombre de secondes attendu, "
                                                  "au moins %3")
                                       .arg(option.names().constFirst(), options.value(option))
                                       .arg(min));
        ms = n * 1000;
    };
    secondes(margeSilence, 0, reglages.marge);
    secondes(delaiAlertes, 1, reglages.delai);
    // A try's time limit runs on a timer counted in int ms: a day is
    // already far more than a hook or sendmail should take.
    if (reglages.delai > 86400LL * 1000)
        refuserLigneDeCommande(
            QStringLiteral("--delai-alertes %1 : au plus 86400 secondes (un jour)")
                .arg(options.value(delaiAlertes)));
    secondes(abandonAlertes, 1, reglages.abandon);
    reglages.sendmail = options.value(sendmail);

    std::optional<Accounts> lesComptes;
    QString erreur;
    if (options.isSet(comptes)) {
        lesComptes = Accounts::lire(options.value(comptes), erreur);
        if (!lesComptes)
            return echec(erreur);
        for (const QString &avertissement : lesComptes->avertissements())
            std::fprintf(stderr, "tessivo-recepteur : %s\n", qPrintable(avertissement));
    }

    std::optional<Readers> lesLecteurs;
    if (options.isSet(lecteurs)) {
        lesLecteurs = Readers::lire(options.value(lecteurs), erreur);
        if (!lesLecteurs)
            return echec(erreur);
        for (const QString &avertissement : lesLecteurs->avertissements())
            std::fprintf(stderr, "tessivo-recepteur : %s\n", qPrintable(avertissement));
    }

    std::optional<AlertRules> regles;
    if (options.isSet(alertes)) {
        regles = AlertRules::lire(options.value(alertes), erreur);
        if (!regles)
            return echec(erreur);
    }

    std::unique_ptr<ReportStore> laBase = ReportStore::ouvrir(options.value(base), erreur);
    if (!laBase)
        return echec(
            QStringLiteral("base %1 : %2").arg(ReportStore::decrire(options.value(base)), erreur));

    std::unique_ptr<QFile> fichierCsv;
    if (options.isSet(csv)) {
        fichierCsv = std::make_unique<QFile>(options.value(csv));
        // Unbuffered: a line that cannot be written is known at once and
        // does not pile up in memory while the disk is full.
        // A device or a pipe (/dev/stdout) has no end to append at.
        const QFileInfo info(fichierCsv->fileName());
        const auto mode =
            !info.exists() || info.isFile() ? QIODevice::Append : QIODevice::WriteOnly;
        if (!fichierCsv->open(mode | QIODevice::Unbuffered))
            return echec(QStringLiteral("impossible d'ouvrir %1 : %2")
                             .arg(fichierCsv->fileName(), raisonFichier(*fichierCsv)));
        if (!fichierCsv->isSequential() && fichierCsv->size() == 0)
            fichierCsv->write("NUMERO;VALDEC;DATE;UPDATE;LOGIN\n");
        fichierCsv->flush();
    }

    const qsizetype nombreRegles = regles ? regles->regles().size() : 0;
    Notifier notifications(*laBase, std::move(regles), reglages);
    // Each worker its own connection to the same base, opened on its thread.
    const QString adresseBase = options.value(base);
    ReportServer serveur(
        *laBase,
        [adresseBase](QString &raison) { return ReportStore::ouvrir(adresseBase, raison); }, fils,
        std::move(lesComptes), fichierCsv.get());
    // Before listening: a client that sees the server up may stop it at once.
    bool arrete = false;
    QObject::connect(&serveur, &ReportServer::arrete, &app, [&] {
        arrete = true;
        QCoreApplication::quit();
    });
    fermerSurSignal(&serveur, [&serveur] { serveur.arreter(); });
    if (lesLecteurs)
        serveur.autoriserLecteurs(std::move(*lesLecteurs));
    serveur.autoriserHotes(options.values(hoteOption));
    const QString hote = adresse.protocol() == QAbstractSocket::IPv6Protocol
                             ? u'[' + adresse.toString() + u']'
                             : adresse.toString();
    if (!serveur.ecouter(adresse, numeroPort))
        return echec(QStringLiteral("impossible d'écouter sur %1:%2 : %3")
                         .arg(hote)
                         .arg(numeroPort)
                         .arg(serveur.erreur()));
    const QString ou = QStringLiteral("%1:%2").arg(hote).arg(serveur.port());
    std::printf("ecoute sur %s\n", qPrintable(ou));
    // "Every address" is none a browser can go to, nor a Host the page
    // answers to: this machine's own loopback is, and both "::" and
    // "0.0.0.0" take it.
    const bool partout = adresse == QHostAddress::AnyIPv4 || adresse == QHostAddress::AnyIPv6;
    std::printf("page d'historique : http://%s/\n",
                qPrintable(partout ? QStringLiteral("127.0.0.1:%1").arg(serveur.port()) : ou));
    std::printf("base : %s\n", qPrintable(laBase->description()));
    if (options.isSet(alertes))
        std::printf("alertes : %lld règle(s) de %s\n", static_cast<long long>(nombreRegles),
                    qPrintable(options.value(alertes)));
    std::fflush(stdout);
    if (!options.isSet(comptes))
        std::fprintf(stderr, "sans --comptes : tout login et tout mot de passe sont acceptés\n");
    if (!adresse.isLoopback())
        std::fprintf(stderr, "écoute hors de la boucle locale : les mots de passe passent en "
                             "clair, mettez un proxy TLS devant\n");
    if (!options.isSet(lecteurs))
        std::fprintf(stderr, "sans --lecteurs : l'historique n'est lisible que depuis cette "
                             "machine\n");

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
    if (fichierCsv)
        fichierCsv->close();
    std::printf("arrêté\n");
    return code;
}
