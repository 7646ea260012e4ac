// Reports while the history is read hard, the receiver in a process on
// loopback, a base of one board with a year of reports:
//  1. 40 clients each asking for the year's export and reading none of it
//     (each held 2 s, then again), 10 clients reading the year's
//     /api/parts again and again, one client taking the whole export as fast
//     as it can, all at once;
//  2. 240 addresses (127.0.1.x) each guessing a reader's password every
//     6.5 s, under the per-address bound of wrong passwords;
// and meanwhile a board's reports, one after the other: their round trip
// (p50, p99, slowest) and how many were not answered 2xx, and what the
// readers got done.
//
//   build/bench/bench_lecteurs [rapports] [secondes] [receiver]
//   (100000 reports, 20 s each; another receiver's binary for the figures
//   before a change)

#include "Recepteur.h"
#include <server/storage/Store.h>

#include <QCoreApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using Horloge = std::chrono::steady_clock;

// A connection from a loopback address of its own; -1 on failure.
int connecter(quint16 port, const char *depuis, int tampon = 0)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    if (tampon > 0)
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &tampon, sizeof tampon);
    const timeval delai{30, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &delai, sizeof delai);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, depuis, &local.sin_addr);
    sockaddr_in serveur{};
    serveur.sin_family = AF_INET;
    serveur.sin_port = htons(port);
    serveur.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<const sockaddr *>(&local), sizeof local) != 0 ||
        ::connect(fd, reinterpret_cast<const sockaddr *>(&serveur), sizeof serveur) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool ecrire(int fd, const QByteArray &octets)
{
    return ::send(fd, octets.constData(), size_t(octets.size()), MSG_NOSIGNAL) == octets.size();
}

// Reads to the end; the answer's first bytes (its status line) and its size.
QByteArray lire(int fd, qint64 &taille)
{
    QByteArray debut;
    char tampon[65536];
    taille = 0;
    for (;;) {
        const ssize_t n = ::recv(fd, tampon, sizeof tampon, 0);
        if (n <= 0)
            break;
        if (debut.size() < 64)
            debut += QByteArray(tampon, int(std::min<ssize_t>(n, 64)));
        taille += n;
    }
    return debut;
}

// A whole request and its answer; the answer's start.
QByteArray echanger(quint16 port, const char *depuis, const QByteArray &requete, qint64 &taille)
{
    const int fd = connecter(port, depuis);
    if (fd < 0)
        return {};
    QByteArray debut;
    if (ecrire(fd, requete))
        debut = lire(fd, taille);
    ::close(fd);
    return debut;
}

struct Mesure
{
    QList<double> ms;
    int autres = 0; // not 2xx
    QByteArray exemple;
};

// A board's reports one after the other for that long.
Mesure rapports(quint16 port, int secondes, int &numero)
{
    Mesure m;
    const auto fin = Horloge::now() + std::chrono::seconds(secondes);
    while (Horloge::now() < fin) {
        const QByteArray corps =
            "VALDEC=" + QByteArray::number(numero % 256) + "&DATE=" +
            QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")).toUtf8() +
            "&UPDATE=60&NUMERO=" + QByteArray::number(numero);
        ++numero;
        const auto t0 = Horloge::now();
        qint64 taille = 0;
        const QByteArray statut =
            echanger(port, "127.0.0.1", requeteRapport("carte", "x", corps), taille);
        m.ms << std::chrono::duration<double, std::milli>(Horloge::now() - t0).count();
        if (!statut.startsWith("HTTP/1.0 2")) {
            ++m.autres;
            m.exemple = statut.left(statut.indexOf('\r'));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return m;
}

void afficher(const char *titre, Mesure m)
{
    std::sort(m.ms.begin(), m.ms.end());
    const auto rang = [&](double q) {
        return m.ms.isEmpty()
                   ? 0.0
                   : m.ms[std::min<qsizetype>(m.ms.size() - 1, qsizetype(q * m.ms.size()))];
    };
    std::printf("%s : %lld rapports, p50 %.1f ms, p99 %.1f ms, max %.1f ms, %d non 2xx%s%s\n",
                titre, static_cast<long long>(m.ms.size()), rang(0.5), rang(0.99),
                m.ms.isEmpty() ? 0.0 : m.ms.last(), m.autres, m.autres ? " ex. " : "",
                m.exemple.constData());
    std::fflush(stdout);
}

QString g_programme;
QString g_journaux;

bool demarrer(Recepteur &r, const QStringList &arguments, const char *nom)
{
    if (!g_programme.isEmpty())
        r.programme(g_programme);
    if (!r.demarrer(arguments, g_journaux + u'/' + QString::fromLatin1(nom) + u".log")) {
        std::printf("%s : le récepteur n'a pas démarré\n%s\n", nom, r.sortie().constData());
        return false;
    }
    return true;
}

void lectures(const QString &base, int secondes)
{
    Recepteur r;
    if (!demarrer(r, {QStringLiteral("--base"), base}, "lectures"))
        return;
    const quint16 port = r.port();
    int numero = 1;
    afficher("seul", rapports(port, 5, numero));

    const QByteArray exportAnnee =
        "GET /export.csv?login=longue&debut=0&fin=99999999999999 HTTP/1.0\r\n\r\n";
    const qint64 maintenant = QDateTime::currentMSecsSinceEpoch();
    const QByteArray partsAnnee = "GET /api/parts?login=longue&debut=" +
                                  QByteArray::number(maintenant - 366LL * 86400 * 1000) +
                                  "&fin=" + QByteArray::number(maintenant) +
                                  "&points=1500 HTTP/1.0\r\n\r\n";
    std::atomic_bool arret{false};
    std::atomic<int> partsLues{0}, partsRefusees{0}, exportsLus{0}, exportsTenus{0};
    std::atomic<qint64> octetsRapides{0};
    std::vector<std::thread> fils;
    std::atomic<int> rapidesRefuses{0};
    fils.emplace_back([&] {
        while (!arret) {
            qint64 taille = 0;
            if (echanger(port, "127.0.0.70", exportAnnee, taille).startsWith("HTTP/1.0 200")) {
                ++exportsLus;
                octetsRapides += taille;
            } else {
                ++rapidesRefuses;
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
            }
        }
    });
    // The fast export first, so that it holds one of the export places.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    for (int i = 0; i < 40; ++i) {
        fils.emplace_back([&, i] {
            const QByteArray depuis = "127.0.0." + QByteArray::number(10 + i);
            while (!arret) {
                const int fd = connecter(port, depuis.constData(), 4096);
                if (fd < 0)
                    continue;
                ecrire(fd, exportAnnee);
                char debut[16];
                if (::recv(fd, debut, sizeof debut, 0) == sizeof debut &&
                    QByteArray(debut, 12) == "HTTP/1.0 200")
                    ++exportsTenus;
                // Held 2 s, unread.
                for (int k = 0; k < 20 && !arret; ++k)
                    std::this_thread::sleep_for(std::chrono::milliseconds(100));
                ::close(fd);
            }
        });
    }
    for (int i = 0; i < 10; ++i) {
        fils.emplace_back([&, i] {
            const QByteArray depuis = "127.0.0." + QByteArray::number(60 + i);
            while (!arret) {
                qint64 taille = 0;
                const QByteArray statut = echanger(port, depuis.constData(), partsAnnee, taille);
                if (statut.startsWith("HTTP/1.0 200"))
                    ++partsLues;
                else
                    ++partsRefusees;
                if (!statut.startsWith("HTTP/1.0 200"))
                    std::this_thread::sleep_for(std::chrono::milliseconds(200));
            }
        });
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
    QElapsedTimer duree;
    duree.start();
    afficher("40 exports tenus, 10 lecteurs de parts, un export rapide",
             rapports(port, secondes, numero));
    const double s = duree.elapsed() / 1000.0;
    arret = true;
    for (std::thread &f : fils)
        f.join();
    std::printf("  lecteurs : %d parts de l'année lues (%d refusées), %d exports tenus commencés, "
                "export rapide : %d entiers (%.1f Mo/s), %d refusés (places d'export prises)\n",
                partsLues.load(), partsRefusees.load(), exportsTenus.load(), exportsLus.load(),
                octetsRapides.load() / s / 1e6, rapidesRefuses.load());
    r.arreter();
}

void motsDePasse(const QString &base, const QString &fichierLecteurs, int secondes)
{
    Recepteur r;
    if (!demarrer(r,
                  {QStringLiteral("--base"), base, QStringLiteral("--lecteurs"), fichierLecteurs},
                  "mots-de-passe"))
        return;
    const quint16 port = r.port();
    int numero = 100000;
    std::atomic_bool arret{false};
    std::atomic<int> refus401{0}, refus429{0}, autres{0};
    std::vector<std::thread> fils;
    const QByteArray essai = "GET /api/etat HTTP/1.0\r\nAuthorization: Basic " +
                             QByteArray("alice:faux").toBase64() + "\r\n\r\n";
    const QByteArray etatAlice = "GET /api/etat HTTP/1.0\r\nAuthorization: Basic " +
                                 QByteArray("alice:secret").toBase64() + "\r\n\r\n";
    qint64 octets = 0;
    std::printf("  le lecteur entre avant les essais : %s\n",
                echanger(port, "127.0.0.2", etatAlice, octets).left(15).constData());
    for (int i = 0; i < 240; ++i) {
        fils.emplace_back([&, i] {
            const QByteArray depuis = "127.0.1." + QByteArray::number(1 + i);
            // Spread over the first period.
            std::this_thread::sleep_for(std::chrono::milliseconds(i * 27));
            while (!arret) {
                const auto suivant = Horloge::now() + std::chrono::milliseconds(6500);
                qint64 taille = 0;
                const QByteArray statut = echanger(port, depuis.constData(), essai, taille);
                if (statut.startsWith("HTTP/1.0 401"))
                    ++refus401;
                else if (statut.startsWith("HTTP/1.0 429"))
                    ++refus429;
                else
                    ++autres;
                while (!arret && Horloge::now() < suivant)
                    std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
        });
    }
    std::this_thread::sleep_for(std::chrono::seconds(7));
    // A reader let in before the guesses reads the page's state every half
    // second meanwhile.
    Mesure lecteur;
    std::thread lecture([&] {
        while (!arret) {
            const auto t0 = Horloge::now();
            qint64 taille = 0;
            const QByteArray statut = echanger(port, "127.0.0.2", etatAlice, taille);
            lecteur.ms << std::chrono::duration<double, std::milli>(Horloge::now() - t0).count();
            if (!statut.startsWith("HTTP/1.0 2")) {
                ++lecteur.autres;
                lecteur.exemple = statut.left(statut.indexOf('\r'));
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
        }
    });
    const Mesure m = rapports(port, secondes, numero);
    arret = true;
    lecture.join();
    for (std::thread &f : fils)
        f.join();
    afficher("240 adresses devinant des mots de passe", m);
    std::printf("  essais : %d refusés 401, %d refusés 429, %d autres\n", refus401.load(),
                refus429.load(), autres.load());
    std::sort(lecteur.ms.begin(), lecteur.ms.end());
    std::printf(
        "  un lecteur déjà admis : %lld lectures, médiane %.0f ms, max %.0f ms, %d non 2xx%s%s\n",
        static_cast<long long>(lecteur.ms.size()),
        lecteur.ms.isEmpty() ? 0.0 : lecteur.ms[lecteur.ms.size() / 2],
        lecteur.ms.isEmpty() ? 0.0 : lecteur.ms.last(), lecteur.autres,
        lecteur.autres ? " ex. " : "", lecteur.exemple.constData());
    r.arreter();
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    const int nombre = args.size() > 1 ? args[1].toInt() : 100000;
    const int secondes = args.size() > 2 ? args[2].toInt() : 20;
    if (args.size() > 3)
        g_programme = args[3];
    QTemporaryDir dossier;
    g_journaux = dossier.path();
    const QString base = dossier.filePath(QStringLiteral("longue.sqlite"));
    {
        QString erreur;
        const std::unique_ptr<Store> b = Store::ouvrir(base, erreur);
        if (!b) {
            std::printf("base : %s\n", qPrintable(erreur));
            return 1;
        }
        // One board, a report every 5 minutes for the last year (100,000 is
        // about 11 months), generated straight into the store.
        const qint64 debut = QDateTime::currentMSecsSinceEpoch() - qint64(nombre) * 5 * 60 * 1000;
        QSqlQuery q(b->base().connexion());
        if (!q.exec(QStringLiteral(
                        "INSERT INTO rapports (recu, adresse, login, numero, valdec,"
                        " date_rapport, instant, periode, corps)"
                        " WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n"
                        " WHERE i < %1 - 1)"
                        " SELECT %2 + i * 300000, '192.0.2.7', 'longue', i + 1, (i / 7) % 256,"
                        " '2026-01-01 00:00:00', %2 + i * 300000, 300,"
                        " 'VALDEC=' || ((i / 7) % 256) || '&DATE=2026-01-01 00:00:00"
                        "&UPDATE=300&NUMERO=' || (i + 1) FROM n")
                        .arg(nombre)
                        .arg(debut))) {
            std::printf("base : %s\n", qPrintable(q.lastError().text()));
            return 1;
        }
    }
    std::printf("récepteur : %s ; base de %d rapports d'une carte\n",
                qPrintable(g_programme.isEmpty() ? QStringLiteral(TESSIVO_RECEPTEUR) : g_programme),
                nombre);
    lectures(base, secondes);

    QProcess p;
    p.start(g_programme.isEmpty() ? QStringLiteral(TESSIVO_RECEPTEUR) : g_programme,
            {QStringLiteral("--nouveau-lecteur"), QStringLiteral("alice")});
    p.write("secret\n");
    p.closeWriteChannel();
    p.waitForFinished(30000);
    const QString lecteurs = dossier.filePath(QStringLiteral("lecteurs"));
    QFile f(lecteurs);
    f.open(QIODevice::WriteOnly);
    f.write(p.readAllStandardOutput());
    f.close();
    f.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    motsDePasse(base, lecteurs, secondes);
    return 0;
}
