// The report server's figures: reports stored per second on loopback (SQLite
// and PostgreSQL), one sender at a time with its round trip, and 20 at once;
// then ten boards reporting once a minute for a year (5.26 million rows
// generated straight into the store): the migration that builds the interval
// summaries, the page's data request for a week and a year of one board, and
// reports stored per second into that full base. Last, one board's year
// exported whole, then reports sent while 40 clients (curl) ask for that
// export again and again and read it at 1 KB/s or leave after 2 s: the
// report's round trip and the receiver's memory.
//
//   build/bench/bench_recepteur [rapports] [cartes] [secondes d'exports] [expéditeurs]
//                               [récepteur d'avant]
//   (0 : sans ; 20 expéditeurs à la fois par défaut ; avec un récepteur d'avant,
//   les débits des deux, tour à tour, trois fois)
//   BANC_MOIS=N : sur PostgreSQL, une carte ancienne a d'abord un rapport par
//   mois sur N mois, que la base tienne N mois de plus
//   BANC_PREMIERS=1 : chaque rapport mesuré est le premier d'une carte

#include "PostgresJetable.h"
#include "Recepteur.h"
#include <server/storage/Store.h>

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QProcess>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QThread>
#include <QUrl>
#include <QUrlQuery>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <unistd.h>

namespace {

// The receivers' output goes to files there (see Recepteur::demarrer).
QString g_journaux;
// How many send at once in the throughput's second half.
int g_expediteurs = 20;
// On PostgreSQL, how many months of an old board's reports the base holds
// before the rates are measured (a base of years costs more a report).
int g_mois = 0;
// Every report measured is a board's first (the case that reads what the
// board's card keeps rather than the months around the report).
bool g_firstReports = false;

double mediane(QList<double> v)
{
    std::sort(v.begin(), v.end());
    return v.isEmpty() ? 0 : v[v.size() / 2];
}

double centile(QList<double> v, double p)
{
    std::sort(v.begin(), v.end());
    return v.isEmpty() ? 0 : v[qMin(v.size() - 1, static_cast<qsizetype>(v.size() * p))];
}

QByteArray date(qint64 ms)
{
    return QDateTime::fromMSecsSinceEpoch(ms)
        .toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"))
        .toUtf8();
}

// Processor time (user and system) a process and its children still
// running took so far, ms: on a shared machine, what a report costs
// whatever else runs.
double cpuMs(qint64 pid)
{
    const double tic = 1000.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
    double total = 0;
    for (const QString &entree : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        bool nombre = false;
        const qint64 autre = entree.toLongLong(&nombre);
        if (!nombre)
            continue;
        QFile f(u"/proc/" + entree + u"/stat");
        if (!f.open(QIODevice::ReadOnly))
            continue;
        const QByteArray ligne = f.readAll();
        // After the command's name, in parentheses: state, parent, ...
        const QList<QByteArray> champs = ligne.mid(ligne.lastIndexOf(')') + 2).split(' ');
        if (champs.size() < 13 || (autre != pid && champs[1].toLongLong() != pid))
            continue;
        total += static_cast<double>(champs[11].toLongLong() + champs[12].toLongLong()) * tic;
    }
    return total;
}

// The PostgreSQL server listening on the base's port, 0 if none.
qint64 serveurPostgres(const QString &base)
{
    if (!base.startsWith(u"postgresql:"))
        return 0;
    const QByteArray port = QByteArray::number(QUrl(base).port());
    for (const QString &entree : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        QFile f(u"/proc/" + entree + u"/cmdline");
        if (!f.open(QIODevice::ReadOnly))
            continue;
        const QList<QByteArray> arguments = f.readAll().split('\0');
        if (!arguments.value(0).endsWith("/postgres"))
            continue;
        for (qsizetype i = 0; i + 1 < arguments.size(); ++i) {
            if (arguments[i] == "-p" && arguments[i + 1] == port)
                return entree.toLongLong();
        }
    }
    return 0;
}

void debit(const QString &nom, const QString &base, int n, const QString &programme = {})
{
    Recepteur r;
    if (!programme.isEmpty())
        r.programme(programme);
    if (!r.demarrer({QStringLiteral("--base"), base},
                    g_journaux + u'/' + nom + QStringLiteral(".log"))) {
        std::printf("%s : le récepteur n'a pas démarré\n%s\n", qPrintable(nom),
                    r.sortie().constData());
        return;
    }
    const qint64 t0 = QDateTime::currentMSecsSinceEpoch() - 10LL * 86400 * 1000;
    for (int k = 1; base.startsWith(u"postgresql:") && k <= g_mois; ++k) {
        const QByteArray reponse = r.envoyer(requeteRapport(
            "vieux", "x", corpsRapport(k % 256, date(t0 - k * 31LL * 86400 * 1000), k)));
        if (!reponse.contains("200 OK"))
            std::printf("réponse inattendue : %s\n", reponse.constData());
    }
    QList<double> allers;
    QElapsedTimer total;
    total.start();
    for (int i = 0; i < n; ++i) {
        QElapsedTimer t;
        t.start();
        const QByteArray reponse = r.envoyer(
            requeteRapport(g_firstReports ? "banc-" + QByteArray::number(i) : QByteArray("banc"),
                           "x", corpsRapport(i % 256, date(t0 + i * 1000LL), i + 1)));
        allers << t.nsecsElapsed() / 1e6;
        if (!reponse.contains("200 OK"))
            std::printf("réponse inattendue : %s\n", reponse.constData());
    }
    const double sequentiel = n / (total.nsecsElapsed() / 1e9);

    // Senders at once, each its own connection per report: the reports
    // that arrive together are stored together.
    int finis = 0;
    QList<QTcpSocket *> sockets;
    QList<double> enParallele;
    std::function<void(int, int)> envoyer = [&](int c, int k) {
        if (k == n / g_expediteurs)
            return;
        auto *s = new QTcpSocket;
        sockets << s;
        auto depart = std::make_shared<QElapsedTimer>();
        depart->start();
        QObject::connect(s, &QTcpSocket::disconnected, s, [&, s, c, k, depart] {
            enParallele << depart->nsecsElapsed() / 1e6;
            if (!s->readAll().contains("200 OK"))
                std::printf("réponse inattendue à %d\n", g_expediteurs);
            ++finis;
            envoyer(c, k + 1);
        });
        s->connectToHost(QStringLiteral("127.0.0.1"), r.port());
        const int numero = 1000000 + c * n + k;
        s->write(requeteRapport("banc" + QByteArray::number(c) +
                                    (g_firstReports ? "-" + QByteArray::number(k) : QByteArray()),
                                "x", corpsRapport(k % 256, date(t0 + k * 1000LL), numero)));
    };
    const qint64 recepteur = r.processus().processId();
    const qint64 postgres = serveurPostgres(base);
    const double cpuRecepteur = cpuMs(recepteur);
    const double cpuPostgres = postgres ? cpuMs(postgres) : 0;
    total.restart();
    for (int c = 0; c < g_expediteurs; ++c)
        envoyer(c, 0);
    while (finis < n / g_expediteurs * g_expediteurs)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 100);
    const double parallele = finis / (total.nsecsElapsed() / 1e9);
    const double parRapport = 1000.0 / std::max(1, finis);
    const double uRecepteur = (cpuMs(recepteur) - cpuRecepteur) * parRapport;
    const double uPostgres = postgres ? (cpuMs(postgres) - cpuPostgres) * parRapport : 0;
    qDeleteAll(sockets);
    r.arreter();
    std::printf("%-11s | %6.0f rapports/s, aller-retour médian %.3f ms | %6.0f rapports/s à %d,"
                " aller-retour médian %.1f ms, p99 %.1f ms, max %.1f ms | processeur par rapport :"
                " récepteur %.0f µs, PostgreSQL %.0f µs\n",
                qPrintable(nom), sequentiel, mediane(allers), parallele, g_expediteurs,
                mediane(enParallele), centile(enParallele, 0.99), centile(enParallele, 1.0),
                uRecepteur, uPostgres);
    std::fflush(stdout);
}

// Boards that report once a minute for a year, straight into the store:
// one transaction, one prepared statement run once per board. The rows are
// written into a base of the first schema (no summaries, no bodies, one
// table rather than months), so that opening the base afterwards runs the
// migration that an upgraded receiver runs, and its time is measured too.
bool remplir(const QString &base, bool postgresql, qint64 fin, int cartes)
{
    QSqlDatabase db;
    if (postgresql) {
        const QUrl url(base);
        db = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), QStringLiteral("remplir"));
        db.setHostName(url.host());
        db.setPort(url.port());
        db.setUserName(url.userName());
        db.setDatabaseName(url.path().mid(1));
    } else {
        db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("remplir"));
        db.setDatabaseName(base);
    }
    bool ok = db.open() && db.transaction();
    const qint64 minutes = 365LL * 24 * 60;
    const qint64 debut = fin - minutes * 60000;
    // The value counts up (from a different start on each board), one input
    // flickers: a realistic mix of changes.
    const QString valeur = QStringLiteral("((i / 5 + ?) % 128) * 2 + (i % 2)");
    const QString sql =
        postgresql
            ? QStringLiteral(
                  "INSERT INTO rapports (recu, adresse, login, numero, valdec,"
                  " date_rapport, instant, periode)"
                  " SELECT %1 + i * 60000, '127.0.0.1', ?, i + 1, %3,"
                  " to_char(to_timestamp((%1 + i * 60000) / 1000), 'YYYY-MM-DD HH24:MI:SS'),"
                  " %1 + i * 60000, 60 FROM generate_series(0::bigint, %2 - 1) AS i")
            : QStringLiteral("INSERT INTO rapports (recu, adresse, login, numero, valdec,"
                             " date_rapport, instant, periode)"
                             " WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n"
                             " WHERE i < %2 - 1)"
                             " SELECT %1 + i * 60000, '127.0.0.1', ?, i + 1, %3,"
                             " strftime('%Y-%m-%d %H:%M:%S', (%1 + i * 60000) / 1000, 'unixepoch',"
                             " 'localtime'), %1 + i * 60000, 60 FROM n");
    QSqlQuery q(db);
    // Schema 1, as the first receiver made it (one table of reports, no
    // summaries, no bodies): the receiver's next start migrates it as it
    // would an old base.
    for (const QString &schema :
         {QStringLiteral("CREATE TABLE rapports (id %1, recu BIGINT NOT NULL,"
                         " adresse TEXT NOT NULL, login TEXT NOT NULL, numero BIGINT NOT NULL,"
                         " valdec INTEGER, date_rapport TEXT NOT NULL, instant BIGINT NOT NULL,"
                         " periode BIGINT NOT NULL, UNIQUE (login, date_rapport, numero))")
              .arg(postgresql
                       ? QStringLiteral("BIGINT GENERATED BY DEFAULT AS IDENTITY PRIMARY KEY")
                       : QStringLiteral("INTEGER PRIMARY KEY AUTOINCREMENT")),
          QStringLiteral("CREATE INDEX rapports_historique ON rapports (login, instant, valdec)"),
          QStringLiteral("CREATE TABLE cartes (login TEXT PRIMARY KEY, dernier BIGINT NOT NULL,"
                         " instant BIGINT NOT NULL)"),
          QStringLiteral("CREATE TABLE tessivo_schema (version INTEGER NOT NULL)"),
          QStringLiteral("INSERT INTO tessivo_schema VALUES (1)")})
        ok = ok && q.exec(schema);
    ok = ok && q.prepare(sql.arg(debut).arg(minutes).arg(valeur));
    for (int k = 0; ok && k < cartes; ++k) {
        q.addBindValue(QStringLiteral("carte%1").arg(k));
        q.addBindValue(k * 13);
        ok = q.exec();
    }
    ok = ok && q.exec(QStringLiteral("INSERT INTO cartes SELECT login, MAX(id), MAX(instant)"
                                     " FROM rapports GROUP BY login"));
    ok = ok && db.commit();
    if (!ok)
        std::printf("remplissage : %s\n", qPrintable(q.lastError().text()));
    q.finish();
    db.close();
    db = QSqlDatabase();
    QSqlDatabase::removeDatabase(QStringLiteral("remplir"));
    return ok;
}

// Fresh statistics, as autovacuum or a later ANALYZE would leave them.
void analyser(Store &base)
{
    base.base().executer(base.base().dialecte().analyser());
}

long memoire(qint64 pid, const char *champ = "VmRSS:");

void page(const QString &nom, const QString &adresse, bool postgresql, int cartes)
{
    const qint64 fin = QDateTime::currentMSecsSinceEpoch();
    QElapsedTimer t;
    t.start();
    if (!remplir(adresse, postgresql, fin, cartes))
        return;
    std::printf("%s : %d × 525 600 rapports écrits en %.1f s\n", qPrintable(nom), cartes,
                t.elapsed() / 1000.0);
    {
        t.restart();
        QString erreur;
        const std::unique_ptr<Store> base = Store::ouvrir(adresse, erreur);
        if (!base) {
            std::printf("migration : %s\n", qPrintable(erreur));
            return;
        }
        std::printf("%s : base ouverte (migration comprise) en %.1f s\n", qPrintable(nom),
                    t.elapsed() / 1000.0);
        analyser(*base);
    }
    Recepteur r;
    if (!r.demarrer({QStringLiteral("--base"), adresse},
                    g_journaux + u'/' + nom + QStringLiteral(".log")))
        return;
    // One board among the others (the fourth, or the only one).
    const QString lue = QStringLiteral("carte%1").arg(qMin(3, cartes - 1));
    for (const auto &[periode, duree] :
         {std::pair{"semaine", 7LL * 86400000}, std::pair{"année", 366LL * 86400000}}) {
        const QString chemin = QStringLiteral("/api/serie?login=%3&debut=%1&fin=%2&points=1500")
                                   .arg(fin - duree)
                                   .arg(fin + 60000)
                                   .arg(lue);
        QList<double> temps;
        qsizetype octets = 0;
        for (int i = 0; i < 7; ++i) {
            t.restart();
            octets = r.envoyer("GET " + chemin.toUtf8() + " HTTP/1.0\r\n\r\n").size();
            temps << t.nsecsElapsed() / 1e6;
        }
        QList<double> tableau;
        const QString derniers = QStringLiteral("/api/rapports?login=%3&debut=%1&fin=%2&n=20")
                                     .arg(fin - duree)
                                     .arg(fin + 60000)
                                     .arg(lue);
        for (int i = 0; i < 7; ++i) {
            t.restart();
            r.envoyer("GET " + derniers.toUtf8() + " HTTP/1.0\r\n\r\n");
            tableau << t.nsecsElapsed() / 1e6;
        }
        std::printf("%-11s | %-8s | courbe %7.1f ms, %7lld octets | 20 derniers %5.1f ms\n",
                    qPrintable(nom), periode, mediane(temps), static_cast<long long>(octets),
                    mediane(tableau));
        // The shares of time ON, read from every report of the period in
        // pieces; reports sent meanwhile are stored between two pieces.
        const QString parts = QStringLiteral("/api/parts?login=%3&debut=%1&fin=%2&points=1500")
                                  .arg(fin - duree)
                                  .arg(fin + 60000)
                                  .arg(lue);
        QList<double> tempsParts;
        QList<double> allerRetour;
        const long avant = memoire(r.processus().processId(), "VmHWM:");
        for (int i = 0; i < 3; ++i) {
            QProcess curl;
            t.restart();
            curl.start(QStringLiteral("curl"), {QStringLiteral("-s"), QStringLiteral("-o"),
                                                QStringLiteral("/dev/null"), r.url(parts)});
            curl.waitForStarted();
            int numero = 700000 + i * 1000;
            while (curl.state() != QProcess::NotRunning) {
                QElapsedTimer a;
                a.start();
                r.envoyer(
                    requeteRapport("carte9", "x", corpsRapport(1, date(fin - 3600000), ++numero)));
                allerRetour << a.nsecsElapsed() / 1e6;
                curl.waitForFinished(20);
            }
            tempsParts << t.nsecsElapsed() / 1e6;
        }
        std::printf("%-11s | %-8s | parts du temps %7.1f ms, mémoire de pointe %ld → %ld Kio, "
                    "rapport pendant : médiane %.1f ms, max %.1f ms\n",
                    qPrintable(nom), periode, mediane(tempsParts), avant,
                    memoire(r.processus().processId(), "VmHWM:"), mediane(allerRetour),
                    allerRetour.isEmpty()
                        ? 0.0
                        : *std::max_element(allerRetour.cbegin(), allerRetour.cend()));
    }
    // Storing into the full base: the indexes (and summaries) are as deep as
    // they get after a year.
    constexpr int nouveaux = 300;
    t.restart();
    for (int i = 0; i < nouveaux; ++i) {
        const QByteArray reponse = r.envoyer(requeteRapport(
            "carte0", "x", corpsRapport(i % 256, date(fin + (i + 1) * 60000LL), 600000 + i)));
        if (!reponse.contains("200 OK"))
            std::printf("réponse inattendue : %s\n", reponse.constData());
    }
    std::printf("%-11s | base pleine : %6.0f rapports/s, un expéditeur à la fois\n",
                qPrintable(nom), nouveaux / (t.nsecsElapsed() / 1e9));
    r.arreter();
}

// The receiver's resident memory, in KiB.
long memoire(qint64 pid, const char *champ)
{
    QFile f(QStringLiteral("/proc/%1/status").arg(pid));
    if (!f.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray &ligne : f.readAll().split('\n')) {
        if (ligne.startsWith(champ))
            return ligne.mid(qstrlen(champ)).trimmed().split(' ').value(0).toLong();
    }
    return 0;
}

// Clients that ask for an export, again and again, each in a process of
// its own (curl) so that their reading does not slow the benchmark's own
// measure: half leave after 2 s, half read 1 KB a second for a minute.
std::vector<std::unique_ptr<QProcess>> assaillir(const QString &url, int nombre)
{
    std::vector<std::unique_ptr<QProcess>> p;
    for (int i = 0; i < nombre; ++i) {
        const QString curl =
            i % 2 == 0 ? QStringLiteral("curl -s -o /dev/null --max-time 2 '%1'").arg(url)
                       : QStringLiteral("curl -s -o /dev/null --max-time 60 --limit-rate 1K '%1'")
                             .arg(url);
        p.push_back(std::make_unique<QProcess>());
        p.back()->start(
            QStringLiteral("bash"),
            {QStringLiteral("-c"), QStringLiteral("while :; do %1; sleep 0.5; done").arg(curl)});
    }
    return p;
}

void exports(const QString &nom, const QString &adresse, bool postgresql, int secondes)
{
    const qint64 fin = QDateTime::currentMSecsSinceEpoch();
    if (!remplir(adresse, postgresql, fin, 1))
        return;
    {
        QString erreur;
        const std::unique_ptr<Store> base = Store::ouvrir(adresse, erreur);
        if (!base)
            return;
        analyser(*base);
    }
    Recepteur r;
    // Its warnings to a file too: a pipe that nobody reads would stop it.
    r.processus().setStandardErrorFile(g_journaux + u'/' + nom + QStringLiteral("-erreurs.log"));
    if (!r.demarrer({QStringLiteral("--base"), adresse},
                    g_journaux + u'/' + nom + QStringLiteral("-exports.log")))
        return;
    const qint64 pid = r.processus().processId();
    const QByteArray exportAnnee =
        "GET /export.csv?login=carte0&debut=0&fin=" + QByteArray::number(fin + 60000) +
        " HTTP/1.0\r\n\r\n";
    QElapsedTimer t;
    t.start();
    const QByteArray entier = r.envoyer(exportAnnee, 600000);
    std::printf("%-11s | export d'une année : %lld lignes, %.1f Mo en %.1f s, mémoire %ld Kio "
                "(au plus %ld Kio)\n",
                qPrintable(nom), static_cast<long long>(entier.count('\n') - 1),
                entier.size() / 1e6, t.elapsed() / 1000.0, memoire(pid), memoire(pid, "VmHWM:"));

    auto assaillants =
        assaillir(QStringLiteral("http://127.0.0.1:%1/export.csv?login=carte0&debut=0&fin=%2")
                      .arg(r.port())
                      .arg(fin + 60000),
                  40);
    QList<double> allers;
    long memoireMax = 0;
    int numero = 900000;
    t.restart();
    while (t.elapsed() < secondes * 1000LL) {
        QElapsedTimer aller;
        aller.start();
        const QByteArray reponse = r.envoyer(requeteRapport(
            "carte1", "x", corpsRapport(numero % 256, date(fin - numero * 1000LL), numero)));
        allers << aller.nsecsElapsed() / 1e6;
        ++numero;
        if (!reponse.contains("200 OK"))
            std::printf("réponse inattendue : %s\n", reponse.constData());
        memoireMax = std::max(memoireMax, memoire(pid));
        QThread::msleep(20);
    }
    for (auto &p : assaillants) {
        p->kill(); // the bash loop; its curl ends by its own --max-time
        p->waitForFinished();
    }
    std::printf("%-11s | 40 exports hostiles, %d rapports : aller-retour médian %.1f ms, p99 "
                "%.1f ms, max %.1f ms ; mémoire au plus %ld Kio\n",
                qPrintable(nom), static_cast<int>(allers.size()), mediane(allers),
                centile(allers, 0.99), centile(allers, 1.0), memoireMax);
    r.arreter();
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const int n = argc > 1 ? QByteArray(argv[1]).toInt() : 1000;
    const int cartes = argc > 2 ? QByteArray(argv[2]).toInt() : 10;
    if (argc > 4)
        g_expediteurs = qBound(1, QByteArray(argv[4]).toInt(), 1000);
    g_mois = qBound(0, qEnvironmentVariableIntValue("BANC_MOIS"), 1200);
    g_firstReports = qEnvironmentVariableIntValue("BANC_PREMIERS") != 0;
    QTemporaryDir dossier;
    g_journaux = dossier.path();
    PostgresJetable postgres;
    const QString sansPostgres = postgres.demarrer();
    if (!sansPostgres.isEmpty())
        std::printf("PostgreSQL : %s\n", qPrintable(sansPostgres));

    std::printf("Base        | un expéditeur à la fois                          | %d à la fois\n",
                g_expediteurs);
    // With another build of the receiver (one from before a change), the
    // two take turns, each on a base of its own, so that both see the same
    // load of the machine.
    const QString ancien = argc > 5 ? QString::fromLocal8Bit(argv[5]) : QString();
    const int tours = ancien.isEmpty() ? 1 : 3;
    for (int tour = 0; n > 0 && tour < tours; ++tour) {
        for (const QString &programme :
             ancien.isEmpty() ? QStringList{QString()} : QStringList{ancien, QString()}) {
            const QString quoi = programme.isEmpty() ? QString() : QStringLiteral(" avant");
            debit(u"SQLite" + quoi,
                  dossier.filePath(QStringLiteral("debit%1%2.sqlite").arg(tour).arg(quoi.size())),
                  n, programme);
            if (sansPostgres.isEmpty())
                debit(u"PostgreSQL" + quoi, postgres.nouvelleBase(), n, programme);
        }
    }

    if (cartes > 0) {
        page(QStringLiteral("SQLite"), dossier.filePath(QStringLiteral("annee.sqlite")), false,
             cartes);
        if (sansPostgres.isEmpty())
            page(QStringLiteral("PostgreSQL"), postgres.nouvelleBase(), true, cartes);
    }

    const int secondes = argc > 3 ? QByteArray(argv[3]).toInt() : 30;
    if (secondes > 0) {
        exports(QStringLiteral("SQLite"), dossier.filePath(QStringLiteral("export.sqlite")), false,
                secondes);
        if (sansPostgres.isEmpty())
            exports(QStringLiteral("PostgreSQL"), postgres.nouvelleBase(), true, secondes);
    }
    return 0;
}
