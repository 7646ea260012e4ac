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

#include <common/CommandLine.h>
#include <common/Journal.h>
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

// Logs the message with the program's prefix and returns exit code 1, so that callers can write
// "return failure(...)".
int failure(const QString &message)
{
    Journal::error(u"tessivo-recepteur : " + message);
    return 1;
}

// What the receiver prints on its standard output: its address once it
// listens, then a line per report stored (scripts and the tests read them).
void print(const QString &line)
{
    std::printf("%s\n", qPrintable(line));
    // Flushed after every line, because a pipe's output is buffered and a script waiting for the
    // "ecoute sur" line would otherwise not see it in time.
    std::fflush(stdout);
}

// "127.0.0.1:8080", "[::1]:8080", "0.0.0.0:80".
bool parseListen(const QString &text, QHostAddress &address, quint16 &port)
{
    // The last colon is used because IPv6 hosts contain colons: for "[::1]:8080" it is at index 5,
    // the host becomes "::1" after the brackets are stripped, and the port is 8080. A colon at
    // index 0 or no colon at all means an empty or missing host.
    const qsizetype colon = text.lastIndexOf(u':');
    if (colon <= 0)
        return false;
    QString host = text.left(colon);
    if (host.startsWith(u'[') && host.endsWith(u']'))
        host = host.mid(1, host.size() - 2);
    bool ok = false;
    // toUInt accepts values above 65535, so the bound is checked before narrowing; an empty port
    // makes ok false.
    const uint p = text.mid(colon + 1).toUInt(&ok);
    if (!ok || p > 65535 || !address.setAddress(host))
        return false;
    port = static_cast<quint16>(p);
    return true;
}

// Prints "NOM:empreinte" for the readers' file, the password read from
// standard input (without echo on a terminal).
int newReader(const QString &name)
{
    // The name becomes the first field of a "name:fingerprint" line, so a colon or newline would
    // break the line, and a leading '#' would start it like a comment.
    if (name.isEmpty() || name.contains(u':') || name.contains(u'\n') || name.trimmed() != name ||
        name.startsWith(u'#'))
        return failure(QStringLiteral("--nouveau-lecteur « %1 » : un nom sans « : », sans blanc "
                                      "autour, ne commençant pas par « # »")
                           .arg(name));
    termios before = {};
    // Echo is turned off only when standard input is a terminal whose settings could be read;
    // piped input is read as it comes, with no prompt.
    const bool terminal = ::isatty(STDIN_FILENO) && ::tcgetattr(STDIN_FILENO, &before) == 0;
    if (terminal) {
        termios noEcho = before;
        // ECHO is cleared on a copy, so the saved settings can be put back after the line is read.
        noEcho.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &noEcho);
        // The prompt goes to stderr so that stdout holds nothing but the line meant for the
        // readers' file.
        std::fprintf(stderr, "Mot de passe de %s : ", qPrintable(name));
    }
    std::string line;
    std::getline(std::cin, line);
    if (terminal) {
        ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &before);
        std::fprintf(stderr, "\n");
    }
    QByteArray password = QByteArray::fromStdString(line);
    // A line typed with CRLF endings would otherwise keep the '\r' inside the password.
    if (password.endsWith('\r'))
        password.chop(1);
    if (password.isEmpty())
        return failure(QStringLiteral("mot de passe vide : donnez-le sur l'entrée standard, par "
                                      "exemple « tessivo-recepteur --nouveau-lecteur %1 "
                                      ">> lecteurs.txt »")
                           .arg(name));
    QString error;
    const QByteArray fingerprint = Readers::fingerprint(password, error);
    // An empty fingerprint means Readers::fingerprint failed, and its reason is in error.
    if (fingerprint.isEmpty())
        return failure(error);
    // Printed on stdout so that a shell redirection such as ">> lecteurs.txt" appends the finished
    // line to the file.
    std::printf("%s:%s\n", name.toUtf8().constData(), fingerprint.constData());
    return 0;
}

// The command line's options.
struct Options
{
    // Options given a fourth argument have a default that p.value returns when they are absent;
    // the others are only read after isSet.
    QCommandLineOption listening{
        QStringLiteral("ecoute"),
        QStringLiteral("Adresse et port d'écoute (127.0.0.1:8080 par défaut). Hors de la boucle "
                       "locale, mettez un proxy TLS devant."),
        QStringLiteral("ADRESSE:PORT"), QStringLiteral("127.0.0.1:8080")};
    // --port has no default: parseAddress replaces the port from --ecoute only when --port is
    // given.
    QCommandLineOption port{QStringLiteral("port"),
                            QStringLiteral("Port d'écoute (0 : au choix) ; remplace celui "
                                           "de --ecoute."),
                            QStringLiteral("N")};
    QCommandLineOption base{
        QStringLiteral("base"),
        QStringLiteral("Fichier SQLite, ou postgresql://login@hote:port/base (le mot de passe "
                       "dans PGPASSWORD ou ~/.pgpass, pas sur la ligne de commande)."),
        QStringLiteral("BASE"), QStringLiteral("tessivo-rapports.sqlite")};
    QCommandLineOption accounts{
        QStringLiteral("comptes"),
        QStringLiteral("Fichier des comptes, une ligne login:mot de passe par carte, lisible "
                       "par son seul propriétaire."),
        QStringLiteral("FICHIER")};
    QCommandLineOption csv{QStringLiteral("csv"),
                           QStringLiteral("Copie CSV des rapports enregistrés (ajoutés à la "
                                          "fin du fichier)."),
                           QStringLiteral("FICHIER")};
    QCommandLineOption readers{
        QStringLiteral("lecteurs"),
        QStringLiteral("Fichier des lecteurs de l'historique, une ligne nom:empreinte par "
                       "lecteur (faite par --nouveau-lecteur), lisible par son seul "
                       "propriétaire. Sans lui, seule cette machine lit l'historique."),
        QStringLiteral("FICHIER")};
    QCommandLineOption newReader{
        QStringLiteral("nouveau-lecteur"),
        QStringLiteral("Lit un mot de passe sur l'entrée standard et écrit la ligne NOM:empreinte "
                       "du fichier des lecteurs, puis s'arrête."),
        QStringLiteral("NOM")};
    QCommandLineOption host{
        QStringLiteral("hote"),
        QStringLiteral("Nom sous lequel la page est servie (celui du proxy), en plus des adresses "
                       "de cette machine et de localhost ; peut être répété."),
        QStringLiteral("NOM")};
    QCommandLineOption alerts{
        QStringLiteral("alertes"),
        QStringLiteral("Fichier des règles d'alerte : quels événements de quelles cartes "
                       "envoyer, par webhook ou par courriel (voir le README)."),
        QStringLiteral("FICHIER")};
    QCommandLineOption sendmail{
        QStringLiteral("sendmail"),
        QStringLiteral("Programme qui envoie les courriels, à la façon de sendmail "
                       "(/usr/sbin/sendmail par défaut)."),
        QStringLiteral("CHEMIN"), QStringLiteral("/usr/sbin/sendmail")};
    QCommandLineOption silenceMargin{
        QStringLiteral("marge-silence"),
        QStringLiteral("Une carte est muette sans rapport pendant deux fois sa période plus "
                       "cette marge (30 s par défaut)."),
        QStringLiteral("SECONDES"), QStringLiteral("30")};
    QCommandLineOption alertTimeout{
        QStringLiteral("delai-alertes"),
        QStringLiteral("Temps laissé à un webhook ou à sendmail pour un envoi (10 s par défaut)."),
        QStringLiteral("SECONDES"), QStringLiteral("10")};
    QCommandLineOption alertExpiry{
        QStringLiteral("abandon-alertes"),
        QStringLiteral("Une notification toujours pas livrée après ce temps va dans la liste "
                       "des notifications abandonnées (86400 s, un jour, par défaut)."),
        QStringLiteral("SECONDES"), QStringLiteral("86400")};
    QCommandLineOption keepMonths{
        QStringLiteral("conserver"),
        QStringLiteral("Avec PostgreSQL, ne garde que les rapports des MOIS derniers mois "
                       "entiers et du mois en cours : les mois plus anciens sont supprimés d'un "
                       "coup, au démarrage puis chaque heure (rien n'est supprimé sans cette "
                       "option)."),
        QStringLiteral("MOIS")};
    QCommandLineOption readThreads{
        QStringLiteral("fils-lecture"),
        QStringLiteral("Lectures de l'historique (données de la page, exports, mots de passe des "
                       "lecteurs) faites en même temps, chacune sur un fil et une connexion à la "
                       "base à elle (%1 par défaut) ; les rapports n'attendent jamais une lecture.")
            .arg(ReportServer::DefaultThreads),
        QStringLiteral("N"), QString::number(ReportServer::DefaultThreads)};

    QCommandLineOption batch{
        QStringLiteral("lot"),
        QStringLiteral("Rapports écrits ensemble dans une transaction, au plus (64 par défaut)."),
        QStringLiteral("N"), QString::number(ReportServer::BatchSize)};
    QCommandLineOption batchWindow{
        QStringLiteral("fenetre-lot"),
        QStringLiteral("Temps laissé aux rapports qui arrivent ensemble pour être écrits dans la "
                       "même transaction, en millisecondes (0 par défaut : ceux déjà lus quand "
                       "le précédent lot est écrit)."),
        QStringLiteral("MS"), QString::number(ReportServer::batchWindow)};

    // Registers every option on the parser, which must happen before parseCommandLine reads argv.
    void addTo(QCommandLineParser &p) const
    {
        p.addOptions({listening, port, base, accounts, csv, readers, newReader, host, alerts,
                      sendmail, silenceMargin, alertTimeout, alertExpiry, batch, batchWindow,
                      keepMonths, readThreads});
    }
};

// Where to listen: --ecoute, its port replaced by --port.
void parseAddress(const QCommandLineParser &p, const Options &o, QHostAddress &address,
                  quint16 &port)
{
    if (!parseListen(p.value(o.listening), address, port))
        rejectCommandLine(QStringLiteral("--ecoute %1 : ADRESSE:PORT attendu, par exemple "
                                         "127.0.0.1:8080")
                              .arg(p.value(o.listening)));
    if (!p.isSet(o.port))
        return;
    bool ok = false;
    const uint n = p.value(o.port).toUInt(&ok);
    if (!ok || n > 65535)
        rejectCommandLine(
            QStringLiteral("--port %1 : nombre de 0 à 65535 attendu").arg(p.value(o.port)));
    port = static_cast<quint16>(n);
}

// How many workers read the history: --fils-lecture.
int parseThreads(const QCommandLineParser &p, const Options &o)
{
    bool ok = false;
    const int n = p.value(o.readThreads).toInt(&ok);
    // The count must be from 1 to 64; anything else, including text that is not a number, goes to
    // rejectCommandLine.
    if (!ok || n < 1 || n > 64)
        rejectCommandLine(QStringLiteral("--fils-lecture %1 : nombre de 1 à 64 attendu")
                              .arg(p.value(o.readThreads)));
    return n;
}

Notifier::Options parseNotifierOptions(const QCommandLineParser &p, const Options &o)
{
    Notifier::Options settings;
    // Reads a value in seconds and stores it in milliseconds: the default 30 for --marge-silence
    // becomes 30000. The upper bound of 100 years keeps n * 1000 far from qint64 overflow.
    const auto seconds = [&](const QCommandLineOption &option, qint64 min, qint64 &ms) {
        bool ok = false;
        const qint64 n = p.value(option).toLongLong(&ok);
        if (!ok || n < min || n > 100LL * 365 * 86400)
            rejectCommandLine(QStringLiteral("--%1 %2 : nombre de secondes attendu, "
                                             "au moins %3")
                                  .arg(option.names().constFirst(), p.value(option))
                                  .arg(min));
        ms = n * 1000;
    };
    // The margin may be 0, but the timeout and the abandon delay must each be at least one second.
    seconds(o.silenceMargin, 0, settings.margin);
    seconds(o.alertTimeout, 1, settings.timeout);
    // A try's time limit runs on a timer counted in int ms: a day is
    // already far more than a hook or sendmail should take.
    if (settings.timeout > 86400LL * 1000)
        rejectCommandLine(QStringLiteral("--delai-alertes %1 : au plus 86400 secondes (un jour)")
                              .arg(p.value(o.alertTimeout)));
    // Unlike the timeout, the abandon delay may be up to 100 years, because it is not counted in
    // an int.
    seconds(o.alertExpiry, 1, settings.abandon);
    settings.sendmail = p.value(o.sendmail);
    return settings;
}

// How reports are grouped into transactions.
void parseBatching(const QCommandLineParser &p, const Options &o, int &batch, int &window)
{
    bool ok = false;
    batch = p.value(o.batch).toInt(&ok);
    // A batch holds between 1 and 10000 reports.
    if (!ok || batch < 1 || batch > 10000)
        rejectCommandLine(
            QStringLiteral("--lot %1 : nombre de 1 à 10000 attendu").arg(p.value(o.batch)));
    window = p.value(o.batchWindow).toInt(&ok);
    // A window of 0 ms is accepted; the upper bound is 60000 ms.
    if (!ok || window < 0 || window > 60000)
        rejectCommandLine(QStringLiteral("--fenetre-lot %1 : nombre de millisecondes de 0 à "
                                         "60000 attendu")
                              .arg(p.value(o.batchWindow)));
}

// The files read at start: who may report, who may read, what is told.
struct Files
{
    // Each file stays empty (nullopt) when its option is absent; later code checks it before use.
    std::optional<Accounts> accounts;
    std::optional<Readers> readers;
    std::optional<AlertRules> rules;
};

bool readFiles(const QCommandLineParser &p, const Options &o, Files &f, QString &error)
{
    if (p.isSet(o.accounts)) {
        // An unreadable file stops the reading at once and its reason is left in error; warnings
        // are only logged and do not stop start-up.
        f.accounts = Accounts::read(p.value(o.accounts), error);
        if (!f.accounts)
            return false;
        for (const QString &warning : f.accounts->warnings())
            Journal::warning(u"tessivo-recepteur : " + warning);
    }
    if (p.isSet(o.readers)) {
        f.readers = Readers::read(p.value(o.readers), error);
        if (!f.readers)
            return false;
        for (const QString &warning : f.readers->warnings())
            Journal::warning(u"tessivo-recepteur : " + warning);
    }
    if (p.isSet(o.alerts)) {
        // The alert rules file reports no warnings, only a failure.
        f.rules = AlertRules::read(p.value(o.alerts), error);
        if (!f.rules)
            return false;
    }
    return true;
}

// The CSV copy, appended to; null and why when it cannot be opened.
std::unique_ptr<QFile> openCsv(const QString &path, QString &error)
{
    // The QFile is on the heap because ReportServer keeps a raw pointer to it for as long as serve
    // runs.
    auto file = std::make_unique<QFile>(path);
    // Unbuffered: a line that cannot be written is known at once and does
    // not pile up in memory while the disk is full. A device or a pipe
    // (/dev/stdout) has no end to append at.
    const QFileInfo info(path);
    // A regular file, or a path that does not exist yet, is opened for appending; anything else,
    // such as /dev/stdout, is opened write-only.
    const auto mode = !info.exists() || info.isFile() ? QIODevice::Append : QIODevice::WriteOnly;
    if (!file->open(mode | QIODevice::Unbuffered)) {
        error = QStringLiteral("impossible d'ouvrir %1 : %2").arg(path, fileErrorReason(*file));
        return nullptr;
    }
    // The five-column header is written only into an empty seekable file, so an existing copy is
    // not given a second header and a pipe gets none.
    if (!file->isSequential() && file->size() == 0)
        file->write("NUMERO;VALDEC;DATE;UPDATE;LOGIN\n");
    file->flush();
    return file;
}

// The lines that say where the receiver listens and what it lacks.
void announce(const QCommandLineParser &p, const Options &o, const QHostAddress &address,
              const QString &where, quint16 port, Store &base, qsizetype ruleCount)
{
    // where is "host:port" with the bound port, IPv6 hosts in brackets.
    print(u"ecoute sur " + where);
    // "Every address" is none a browser can go to, nor a Host the page
    // answers to: this machine's own loopback is, and both "::" and
    // "0.0.0.0" take it.
    const bool anyAddress = address == QHostAddress::AnyIPv4 || address == QHostAddress::AnyIPv6;
    print(QStringLiteral("page d'historique : http://%1/")
              .arg(anyAddress ? QStringLiteral("127.0.0.1:%1").arg(port) : where));
    print(u"base : " + base.base().description());
    // The rule count is passed in because the rules have already been moved into the Notifier.
    if (p.isSet(o.alerts))
        print(QStringLiteral("alertes : %1 règle(s) de %2").arg(ruleCount).arg(p.value(o.alerts)));
    // Each of these messages is a warning or notice only; start-up goes on.
    if (!p.isSet(o.accounts))
        Journal::warning(
            QStringLiteral("sans --comptes : tout login et tout mot de passe sont acceptés"));
    if (!address.isLoopback())
        Journal::warning(QStringLiteral("écoute hors de la boucle locale : les mots de "
                                        "passe passent en clair, mettez un proxy TLS "
                                        "devant"));
    if (!p.isSet(o.readers))
        Journal::notice(QStringLiteral("sans --lecteurs : l'historique n'est lisible que depuis "
                                       "cette machine"));
}

// --conserver: months of reports kept, none dropped without it.
std::optional<int> parseKeepMonths(const QCommandLineParser &p, const Options &o)
{
    // Without --conserver nothing is ever dropped, and maintain receives nullopt.
    if (!p.isSet(o.keepMonths))
        return std::nullopt;
    bool ok = false;
    const int n = p.value(o.keepMonths).toInt(&ok);
    // From 1 to 1200 months, so at most a century.
    if (!ok || n < 1 || n > 1200)
        rejectCommandLine(QStringLiteral("--conserver %1 : nombre de mois de 1 à 1200 "
                                         "attendu, par exemple 24")
                              .arg(p.value(o.keepMonths)));
    return n;
}

// The months ahead and the retention, told when months go.
void maintain(Store &base, std::optional<int> keepMonths)
{
    // The result is nullopt when the base fails, which is logged; an empty list means nothing was
    // dropped, and then nothing is printed.
    const auto dropped = base.maintain(QDateTime::currentMSecsSinceEpoch(), keepMonths);
    if (!dropped)
        Journal::error(u"mois de la base non préparés : " + base.base().lastError());
    else if (!dropped->isEmpty())
        print(QStringLiteral("mois supprimés (--conserver %1) : %2")
                  .arg(*keepMonths)
                  .arg(dropped->join(QStringLiteral(", "))));
}

// What the receiver starts with, read from the command line and its files.
struct Startup
{
    // Start-up defaults come from ReportServer's constants; the parse functions overwrite them
    // before serve gets the struct.
    QHostAddress address;
    quint16 port = 0;
    Notifier::Options settings;
    int threads = ReportServer::DefaultThreads;
    int batch = ReportServer::BatchSize;
    int batchWindow = ReportServer::batchWindow;
    Files files;
    std::unique_ptr<QFile> csv;
    std::optional<int> keepMonths;
};

// Listens and serves until a stop signal; the program's exit code.
int serve(QCoreApplication &app, const QCommandLineParser &p, const Options &o, Store &base,
          Startup d)
{
    // The months ahead, and the retention: now, then every hour (a receiver
    // that runs for months makes its own months; another on the same base
    // may have made them first).
    maintain(base, d.keepMonths);
    // A local timer: it fires every hour for as long as serve runs, on the application's loop.
    QTimer maintenance;
    maintenance.setInterval(3600 * 1000);
    // base is captured by reference, which holds because main's Store outlives serve; keepMonths
    // is copied.
    QObject::connect(&maintenance, &QTimer::timeout, &app,
                     [&base, keepMonths = d.keepMonths] { maintain(base, keepMonths); });
    maintenance.start();
    // Counted before the rules are moved into the Notifier on the next line.
    const qsizetype ruleCount = d.files.rules ? d.files.rules->rules().size() : 0;
    Notifier notifications(base, std::move(d.files.rules), d.settings);
    // Each worker its own connection to the same base, opened on its thread.
    ReportServer server(
        base,
        [address = p.value(o.base)](QString &reason) { return Database::open(address, reason); },
        d.threads, std::move(d.files.accounts), d.csv.get());
    server.setNotificationCounts([&notifications] { return notifications.summary(); });
    // Before listening: a client that sees the server up may stop it at once.
    bool stopped = false;
    // The flag records that the server has already stopped by itself, so the shutdown below does
    // not wait for a stop that will never come again.
    QObject::connect(&server, &ReportServer::stopped, &app, [&] {
        stopped = true;
        QCoreApplication::quit();
    });
    // A stop signal asks the server to stop; its stopped signal then quits the loop through the
    // connection above.
    runOnStopSignal(&server, [&server] { server.stop(); });
    if (d.files.readers)
        server.allowReaders(std::move(*d.files.readers));
    // Every --hote value is passed on; the list is empty when none is given.
    server.allowHosts(p.values(o.host));
    server.setBatching(d.batch, d.batchWindow);
    // An IPv6 address is bracketed so that "[::1]:8080" can be told apart from its port.
    const QString host = d.address.protocol() == QAbstractSocket::IPv6Protocol
                             ? u'[' + d.address.toString() + u']'
                             : d.address.toString();
    // A failure to listen ends the program with exit code 1, before any "ecoute sur" line is
    // printed.
    if (!server.listen(d.address, d.port))
        return failure(QStringLiteral("impossible d'écouter sur %1:%2 : %3")
                           .arg(host)
                           .arg(d.port)
                           .arg(server.error()));
    announce(p, o, d.address, QStringLiteral("%1:%2").arg(host).arg(server.port()), server.port(),
             base, ruleCount);
    // Runs until QCoreApplication::quit, normally called from the stopped handler.
    const int code = app.exec();
    // A stop signal ends the loop at once: the requests under way still
    // finish (2 s at most) before the program ends.
    if (!stopped) {
        // If the loop ended some other way, the server is stopped here, and a local loop waits for
        // its stopped signal before shutdown goes on.
        QEventLoop wait;
        QObject::connect(&server, &ReportServer::stopped, &wait, &QEventLoop::quit);
        server.stop();
        wait.exec();
    }
    // The notifier is stopped and the CSV copy closed only after the server has stopped, because
    // the server writes to that file through its raw pointer.
    notifications.stop();
    if (d.csv)
        d.csv->close();
    print(QStringLiteral("arrêté"));
    return code;
}

// A connection is a file: the bounds on connections, not the system's
// default of 1024 files, are what limits them.
void raiseFileLimit()
{
    // The soft limit on open files is changed only when it is below the hard limit; it becomes the
    // smaller of the hard limit and 8192. For example, soft 1024 and hard 4096 become 4096.
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = std::min<rlim_t>(files.rlim_max, 8192);
        ::setrlimit(RLIMIT_NOFILE, &files);
    }
}

} // namespace

int main(int argc, char *argv[])
{
    // Raised first, before the application object and any socket exist.
    raiseFileLimit();
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("tessivo-recepteur"));
    QCoreApplication::setApplicationVersion(QStringLiteral(TESSIVO_VERSION));
    // Routes Qt's own messages into the Journal.
    Journal::installQtHandler();

    QCommandLineParser p;
    p.setApplicationDescription(
        QStringLiteral("Reçoit les rapports de Tessivo, les enregistre et montre leur historique "
                       "sur une page web."));
    const Options o;
    o.addTo(p);
    // Parses argv against the options added just above.
    parseCommandLine(p, app);
    // --nouveau-lecteur only prints a line: nothing else is parsed, no file is read and no base is
    // opened.
    if (p.isSet(o.newReader))
        return newReader(p.value(o.newReader));
    Startup d;
    // Every command-line value is checked before any file or base is opened, so a typo fails fast.
    parseAddress(p, o, d.address, d.port);
    d.settings = parseNotifierOptions(p, o);
    d.keepMonths = parseKeepMonths(p, o);
    d.threads = parseThreads(p, o);
    parseBatching(p, o, d.batch, d.batchWindow);
    QString error;
    // Any file that cannot be read ends the program with its reason.
    if (!readFiles(p, o, d.files, error))
        return failure(error);
    // The Store lives in main for the whole run, and serve and its timers use it by reference.
    const std::unique_ptr<Store> base = Store::open(p.value(o.base), error);
    if (!base)
        return failure(
            QStringLiteral("base %1 : %2").arg(Database::describe(p.value(o.base)), error));
    // Checked after opening, since only the opened base tells whether it is PostgreSQL.
    if (d.keepMonths && !base->base().postgresql())
        return failure(QStringLiteral("--conserver : seulement avec une base PostgreSQL, dont les "
                                      "rapports sont rangés par mois"));
    // The CSV copy is opened last, only when --csv is given, and only after the base has opened.
    if (p.isSet(o.csv) && !(d.csv = openCsv(p.value(o.csv), error)))
        return failure(error);
    // The start-up state is moved into serve, whose return value becomes the program's exit code.
    return serve(app, p, o, *base, std::move(d));
}
