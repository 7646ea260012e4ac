// /metrics for a fleet: a base of N boards (10,000 by default), each with
// one report holding all sixteen counters, written straight into it; the
// receiver in a process on loopback; then, one after the other, 7 times
// each, /metrics and /api/etat (the reference: the same cards as JSON), time
// from request to the answer's last byte, and the answer's size.
//
//   build/bench/bench_metriques [cartes] [postgresql://...]
//   (SQLite in a scratch folder by default)

#include "Recepteur.h"
#include <server/page/Metrics.h>
#include <server/storage/History.h>
#include <server/storage/Store.h>

#include <QCoreApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <memory>
#include <unistd.h>

namespace {

struct Mesure
{
    double medianeMs = 0;
    double minMs = 0;
    qint64 octets = 0;
    double cpuMs = 0; // the receiver's, per request
};

// The receiver's CPU time so far (user and system), in ms, from /proc.
double cpuProcessusMs(qint64 pid)
{
    QFile f(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!f.open(QIODevice::ReadOnly))
        return 0;
    const QByteArray stat = f.readAll();
    // After the command's name in parentheses: state is field 3, utime 14, stime 15.
    const QList<QByteArray> champs = stat.mid(stat.lastIndexOf(')') + 2).split(' ');
    const double tics = static_cast<double>(sysconf(_SC_CLK_TCK));
    return (champs.value(11).toDouble() + champs.value(12).toDouble()) * 1000.0 / tics;
}

Mesure mesurer(Recepteur &r, const QString &chemin)
{
    const double cpuAvant = cpuProcessusMs(r.processus().processId());
    QList<double> temps;
    qint64 octets = 0;
    for (int i = 0; i < 7; ++i) {
        QElapsedTimer t;
        t.start();
        const QByteArray reponse = r.envoyer("GET " + chemin.toUtf8() + " HTTP/1.0\r\n\r\n", 60000);
        temps << static_cast<double>(t.nsecsElapsed()) / 1e6;
        if (!reponse.startsWith("HTTP/1.0 200"))
            std::fprintf(stderr, "%s : %s\n", qPrintable(chemin), reponse.left(200).constData());
        octets = reponse.size();
    }
    std::sort(temps.begin(), temps.end());
    return {temps[3], temps[0], octets, (cpuProcessusMs(r.processus().processId()) - cpuAvant) / 7};
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const int cartes = argc > 1 ? QByteArray(argv[1]).toInt() : 10000;
    QTemporaryDir dossier;
    const QString adresse =
        argc > 2 ? QString::fromLocal8Bit(argv[2]) : dossier.filePath(QStringLiteral("b.sqlite"));
    {
        QString erreur;
        std::unique_ptr<Store> base = Store::ouvrir(adresse, erreur);
        if (!base) {
            std::fprintf(stderr, "%s\n", qPrintable(erreur));
            return 1;
        }
        const qint64 maintenant = QDateTime::currentMSecsSinceEpoch();
        QList<ReceivedReport> lot;
        for (int i = 0; i < cartes; ++i) {
            ReceivedReport r;
            r.login = QStringLiteral("carte-%1").arg(i, 5, 10, QLatin1Char('0'));
            r.valdec = i % 256;
            r.recu = r.instant = maintenant - i;
            r.date = QDateTime::fromMSecsSinceEpoch(r.instant).toString(
                QStringLiteral("yyyy-MM-dd HH:mm:ss"));
            r.periode = 3600;
            r.numero = 1;
            r.adresse = QStringLiteral("127.0.0.1");
            for (int b = 0; b < 8; ++b) {
                r.impulsions[b] = qint64(i) * 1000 + b;
                r.marche[b] = qint64(i) * 86400 + b;
            }
            lot << r;
            if (lot.size() == 500 || i == cartes - 1) {
                if (base->rapports().enregistrer(lot).constFirst() ==
                    ReportWriter::Resultat::Erreur) {
                    std::fprintf(stderr, "%s\n", qPrintable(base->base().derniereErreur()));
                    return 1;
                }
                lot.clear();
            }
        }
    }
    // In this process, the two steps of a scrape apart: the boards read
    // from the base, and the text made of them.
    {
        QString erreur;
        std::unique_ptr<Store> base = Store::ouvrir(adresse, erreur);
        // CPU time of this thread: the machine is shared, and its load
        // would be measured with the wall clock.
        const auto cpuMs = [] {
            timespec t{};
            clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
            return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
        };
        QList<double> lecture, rendu;
        qsizetype octets = 0;
        for (int i = 0; i < 7 && base; ++i) {
            const double debut = cpuMs();
            const auto lues = base->historique().cartes();
            const double lu = cpuMs();
            octets = Metrics::rendre(lues.value_or(QList<Carte>()), ServerTallies()).size();
            lecture << lu - debut;
            rendu << cpuMs() - lu;
        }
        std::sort(lecture.begin(), lecture.end());
        std::sort(rendu.begin(), rendu.end());
        if (!lecture.isEmpty())
            std::printf("dans ce processus, temps CPU : cartes lues %.1f ms, texte fait %.1f ms "
                        "(%lld octets)\n",
                        lecture[3], rendu[3], static_cast<long long>(octets));
    }
    Recepteur r;
    if (!r.demarrer({QStringLiteral("--base"), adresse}, dossier.filePath(QStringLiteral("j")))) {
        std::fprintf(stderr, "%s\n", r.sortie().constData());
        return 1;
    }
    // Once each first: the base's pages in memory, as on a receiver at work.
    r.obtenir(QStringLiteral("/metrics"));
    r.obtenir(QStringLiteral("/api/etat"));
    std::printf("%d cartes, %s\n", cartes,
                adresse.startsWith(u"postgres") ? "PostgreSQL" : "SQLite");
    for (const QString &chemin : {QStringLiteral("/metrics"), QStringLiteral("/api/etat")}) {
        const Mesure m = mesurer(r, chemin);
        std::printf("%-10s médiane %8.1f ms  min %8.1f ms  CPU du récepteur %6.1f ms  %10lld "
                    "octets\n",
                    qPrintable(chemin), m.medianeMs, m.minMs, m.cpuMs,
                    static_cast<long long>(m.octets));
    }
    r.arreter();
    return 0;
}
