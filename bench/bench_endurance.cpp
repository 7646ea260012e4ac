// Soak run: the whole program for a long time against a receiver that
// misbehaves. The simulated board changes its inputs at every cycle, reports
// go every second, and the receiver answers most reports but also answers
// 500, hangs past the reply limit, or cuts the connection and then refuses
// connections for a while. After each failure the bench presses "Forcer", as
// a user would. Memory is sampled every minute.
//
// At the end it checks that every report was either received or shown as
// failed, that the numbers the receiver saw are all distinct and increasing,
// and prints the figures for the README.
//
//   QT_QPA_PLATFORM=offscreen build/bench/bench_endurance [secondes]

#include "Banc.h"
#include "BoitesModales.h"

#include <acquisition/ReadingThread.h>
#include <acquisition/SimulatedBoard.h>
#include <reporting/ReportClient.h>
#include <shell/Appearance.h>
#include <shell/MainWindow.h>

#include <QApplication>
#include <QCheckBox>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QMutex>
#include <QPushButton>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QThread>

#include <cstdio>
#include <map>
#include <stdlib.h>

namespace {

// The misbehaving receiver, in a thread of its own. Of every ten requests it
// answers seven, answers one with 500, leaves one unanswered, and cuts one,
// then refuses connections for a second and a half.
class RecepteurCapricieux final : public ServeurHttp
{
public:
    struct Bilan
    {
        QList<int> numeros; // every report received whole, in arrival order
        int repondus = 0, erreurs500 = 0, muets = 0, coupes = 0;
    };
    Bilan bilan()
    {
        QMutexLocker verrou(&m_verrou);
        return m_bilan;
    }

private:
    void traiter(QTcpSocket *s, const QByteArray &recu) override
    {
        const qsizetype fin = recu.indexOf("\r\n\r\n");
        static const QRegularExpression numero(QStringLiteral("NUMERO=(\\d+)$"));
        const int n = numero.match(QString::fromLatin1(recu.mid(fin + 4))).captured(1).toInt();

        QMutexLocker verrou(&m_verrou);
        m_bilan.numeros << n;
        switch (m_bilan.numeros.size() % 10) {
        case 3:
            ++m_bilan.erreurs500;
            s->write("HTTP/1.0 500 Internal Server Error\r\n\r\npanne du serveur");
            s->disconnectFromHost();
            break;
        case 6:
            ++m_bilan.muets; // the client gives up on its own
            break;
        case 9:
            ++m_bilan.coupes;
            s->abort();
            m_serveur.close();
            QTimer::singleShot(1500, this,
                               [this] { m_serveur.listen(QHostAddress::LocalHost, m_port); });
            break;
        default:
            ++m_bilan.repondus;
            s->write("HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\nRapport n°" +
                     QByteArray::number(n) + " reçu");
            s->disconnectFromHost();
            break;
        }
    }

    QMutex m_verrou;
    Bilan m_bilan;
};

} // namespace

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    QApplication::setApplicationDisplayName(QStringLiteral("Tessivo"));
    applyAppearance();
    const int secondes = argc > 1 ? std::max(10, atoi(argv[1])) : 1800;

    FilServeur<RecepteurCapricieux> recepteur;
    const quint16 port = recepteur->port();

    SimulatedBoard::partagee()->changerAChaqueCycle();
    QTemporaryDir dossier;
    QFile ini(dossier.filePath(QStringLiteral("Parametrage.ini")));
    ini.open(QIODevice::WriteOnly);
    ini.write(QStringLiteral("[COM]\nCOM=COM1\nCOM1=simulation\n[HTTP]\nENVOI=1\nPERIODE=1\n"
                             "LOGIN=soak\nPASS=soak\nADRESSE=http://127.0.0.1:%1/tessivo.php\n")
                  .arg(port)
                  .toUtf8());
    ini.close();

    BoitesModales boites;
    std::map<QString, int> echecsParMessage;
    int reussis = 0, echecs = 0;
    bool arret = false;
    {
        MainWindow fenetre(ini.fileName());
        Engine &moteur = fenetre.engine();
        // The reply limit is shortened so that a silent server costs seconds,
        // not a minute, per round.
        moteur.setTimeLimits({30'000, 30'000, 3'000});
        fenetre.show();
        auto *ouvrir = fenetre.findChild<QPushButton *>(QStringLiteral("portButton"));
        auto *forcer = fenetre.findChild<QPushButton *>(QStringLiteral("forceButton"));
        auto *envoiPeriodique = fenetre.findChild<QCheckBox *>(QStringLiteral("periodicCheck"));
        const auto CompteurRapports = [&moteur] { return moteur.reportCount(); };
        const auto cycles = [&moteur] { return moteur.readingCount(); };
        QObject::connect(&fenetre, &MainWindow::reportEnded, &fenetre, [&](bool ok) {
            if (ok) {
                ++reussis;
                return;
            }
            ++echecs;
            // A failure stops the periodic sending; the user presses "Forcer".
            QTimer::singleShot(300, &fenetre, [&] {
                if (!arret && forcer->isEnabled())
                    forcer->click();
            });
        });
        boites.pendantOuverture(
            [&](const BoitesModales::Boite &b) { ++echecsParMessage[b.texte]; });
        ouvrir->click();

        QList<QPair<int, long>> memoire;
        QElapsedTimer chrono;
        chrono.start();
        memoire << qMakePair(0, statutKio("VmRSS:"));
        QTimer echantillon;
        QObject::connect(&echantillon, &QTimer::timeout, [&] {
            memoire << qMakePair(int(chrono.elapsed() / 1000), statutKio("VmRSS:"));
            std::printf("%5d s  %ld Kio  %d rapports  %llu cycles\n", memoire.last().first,
                        memoire.last().second, CompteurRapports(),
                        static_cast<unsigned long long>(cycles()));
            std::fflush(stdout);
        });
        echantillon.start(60'000);
        // Not QApplication::quit(): it would close the window, which abandons
        // the report under way.
        QEventLoop duree;
        QTimer::singleShot(secondes * 1000, &duree, &QEventLoop::quit);
        duree.exec();

        // Stop sending and let the report under way end, its message included.
        arret = true;
        envoiPeriodique->click();
        moteur.findChild<QTimer *>(QStringLiteral("TimerLecture"))->stop();
        QElapsedTimer attente;
        attente.start();
        while (reussis + echecs < CompteurRapports() && attente.elapsed() < 10'000)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        memoire << qMakePair(int(chrono.elapsed() / 1000), statutKio("VmRSS:"));
        const quint64 cyclesFaits = cycles();

        const RecepteurCapricieux::Bilan bilan = recepteur->bilan();
        bool croissants = true;
        for (qsizetype i = 1; i < bilan.numeros.size(); ++i)
            croissants = croissants && bilan.numeros[i] > bilan.numeros[i - 1];
        const int lances = CompteurRapports();

        long minimum = memoire.first().second, maximum = minimum;
        for (const auto &m : memoire) {
            minimum = std::min(minimum, m.second);
            maximum = std::max(maximum, m.second);
        }
        std::printf("\nduree            : %d s, %llu cycles\n", secondes,
                    static_cast<unsigned long long>(cyclesFaits));
        std::printf("rapports lances  : %d\n", lances);
        std::printf("  reussis        : %d\n", reussis);
        std::printf("  echecs montres : %d\n", echecs);
        for (const auto &[texte, nombre] : echecsParMessage)
            std::printf("    %5d  %s\n", nombre, qPrintable(texte));
        std::printf("tous comptes     : %s\n", reussis + echecs == lances ? "oui" : "NON");
        std::printf("recus (serveur)  : %lld, dont %d repondus, %d en 500, %d sans reponse, "
                    "%d coupes\n",
                    static_cast<long long>(bilan.numeros.size()), bilan.repondus, bilan.erreurs500,
                    bilan.muets, bilan.coupes);
        std::printf("numeros recus distincts et croissants : %s\n", croissants ? "oui" : "NON");
        std::printf("memoire          : debut %ld Kio, fin %ld Kio, min %ld, max %ld\n",
                    memoire.first().second, memoire.last().second, minimum, maximum);
        return reussis + echecs == lances && croissants ? 0 : 1;
    }
}
