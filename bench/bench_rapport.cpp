// Report round trip and memory: one report to a loopback server, by the report
// client alone and through the window ("Forcer" pressed, the port open on the
// simulated board), beside curl sending the
// same bytes to the same server (curl's own time_total, so its process start
// is not counted); then the peak memory while a server streams a 100 MB reply.
//
//   QT_QPA_PLATFORM=offscreen build/bench/bench_rapport [rapports]

#include "Banc.h"

#include <reporting/ReportClient.h>
#include <shell/Appearance.h>
#include <shell/MainWindow.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QMutex>
#include <QPlainTextEdit>
#include <QProcess>
#include <QPushButton>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QThread>

#include <algorithm>
#include <cstdio>
#include <stdlib.h>

namespace {

// A minimal HTTP/1.0 server in a thread of its own: reads one request, keeps
// its bytes, answers a short text and closes.
class ServeurBanc final : public ServeurHttp
{
public:
    QByteArray derniereRequete()
    {
        QMutexLocker verrou(&m_verrou);
        return m_derniere;
    }

private:
    void traiter(QTcpSocket *s, const QByteArray &requete) override
    {
        {
            QMutexLocker verrou(&m_verrou);
            m_derniere = requete;
        }
        s->write("HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\nRapport reçu");
        s->disconnectFromHost();
    }

    QMutex m_verrou;
    QByteArray m_derniere;
};

double mediane(QList<double> v)
{
    std::sort(v.begin(), v.end());
    return v.isEmpty() ? 0 : v[v.size() / 2];
}

// Waits for the client's end; true for termine().
bool attendre(ReportClient &client)
{
    QEventLoop boucle;
    bool reussi = false;
    QObject::connect(&client, &ReportClient::termine, &boucle, [&] {
        reussi = true;
        boucle.quit();
    });
    QObject::connect(&client, &ReportClient::echec, &boucle, [&](const QString &message) {
        std::printf("echec: %s\n", qPrintable(message));
        boucle.quit();
    });
    boucle.exec();
    return reussi;
}

// The request line's target and the body of a request as sent.
QString cible(const QByteArray &requete)
{
    return QString::fromLatin1(requete.split(' ').value(1));
}

QByteArray corpsDe(const QByteArray &requete)
{
    return requete.mid(requete.indexOf("\r\n\r\n") + 4);
}

} // namespace

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    QApplication::setApplicationDisplayName(QStringLiteral("Tessivo"));
    applyAppearance();
    const int rapports = argc > 1 ? std::max(1, atoi(argv[1])) : 200;

    FilServeur<ServeurBanc> serveur;
    const quint16 port = serveur->port();
    const QString adresse = QStringLiteral("http://127.0.0.1:%1/tessivo.php").arg(port);
    const QString adresseRequete =
        adresse + QStringLiteral("?&LOGIN=jean&PASS=secret&ACTION=ECRITURE");

    // The report client alone.
    ReportClient client;
    const QByteArray corps = "VALDEC=165&DATE=2026-12-12 14:03:07&UPDATE=60&NUMERO=1";
    QList<double> tempsClient;
    for (int i = 0; i < rapports + 10; ++i) {
        QElapsedTimer chrono;
        chrono.start();
        client.post(adresseRequete, corps);
        if (!attendre(client))
            return 1;
        if (i >= 10) // the first ones warm up the caches
            tempsClient << chrono.nsecsElapsed() / 1e6;
    }
    const QByteArray requeteClient = serveur->derniereRequete();

    // Through the window: "Forcer", request building, the report, the reply
    // shown. Periodic sending is off, so only the presses send.
    QTemporaryDir dossier;
    QFile ini(dossier.filePath(QStringLiteral("Parametrage.ini")));
    ini.open(QIODevice::WriteOnly);
    ini.write("[COM]\nCOM=COM1\nCOM1=simulation\n[HTTP]\nENVOI=0\nLOGIN=jean\nPASS=secret\n"
              "ADRESSE=" +
              adresse.toUtf8() + "\n");
    ini.close();
    QList<double> tempsFenetre;
    {
        MainWindow fenetre(ini.fileName());
        fenetre.show();
        auto *ouvrir = fenetre.findChild<QPushButton *>(QStringLiteral("portButton"));
        auto *forcer = fenetre.findChild<QPushButton *>(QStringLiteral("forceButton"));
        ouvrir->click();
        if (!forcer->isEnabled())
            return 1;
        for (int i = 0; i < rapports + 10; ++i) {
            QEventLoop boucle;
            bool reussi = false;
            const auto lien =
                QObject::connect(&fenetre, &MainWindow::reportEnded, &boucle, [&](bool ok) {
                    reussi = ok;
                    boucle.quit();
                });
            QElapsedTimer chrono;
            chrono.start();
            forcer->click();
            boucle.exec();
            QObject::disconnect(lien);
            if (!reussi)
                return 1;
            if (i >= 10)
                tempsFenetre << chrono.nsecsElapsed() / 1e6;
        }
    }

    // curl, the same bytes to the same server.
    QList<double> tempsCurl;
    QByteArray requeteCurl;
    const QString curl = QStandardPaths::findExecutable(QStringLiteral("curl"));
    if (!curl.isEmpty()) {
        const QStringList arguments = {
            QStringLiteral("-s"),
            QStringLiteral("-o"),
            QStringLiteral("/dev/null"),
            QStringLiteral("-w"),
            QStringLiteral("%{time_total}"),
            QStringLiteral("--http1.0"),
            QStringLiteral("-H"),
            QStringLiteral("Host: 127.0.0.1"),
            QStringLiteral("-H"),
            QStringLiteral("User-Agent:"),
            QStringLiteral("-H"),
            QStringLiteral("Accept: www/source, text/html, video/mpeg, image/jpeg, image/x-tiff"),
            QStringLiteral("-H"),
            QStringLiteral(
                "Accept: image/x-rgb, image/x-xbm, image/gif, */*, application/postscript"),
            QStringLiteral("-H"),
            QStringLiteral("Content-type: application/x-www-form-urlencoded"),
            QStringLiteral("--data-binary"),
            QString::fromLatin1(corpsDe(requeteClient)),
            QStringLiteral("http://127.0.0.1:%1").arg(port) + cible(requeteClient),
        };
        for (int i = 0; i < rapports + 10; ++i) {
            QProcess p;
            p.start(curl, arguments);
            p.waitForFinished(10000);
            if (i >= 10)
                tempsCurl << p.readAll().toDouble() * 1000;
        }
        requeteCurl = serveur->derniereRequete();
    }

    // Large replies streamed by a server of its own process, so that only our
    // memory is measured; the peak is reset before each.
    struct Flux
    {
        int megaoctets;
        double secondes = 0;
        qint64 recus = -1;
        qsizetype gardes = -1;
        long picAvant = -1, picApres = -1;
    };
    QList<Flux> flux = {{10}, {100}};
    const QString python = QStandardPaths::findExecutable(QStringLiteral("python3"));
    for (Flux &f : flux) {
        if (python.isEmpty())
            break;
        QProcess serveurFlux;
        serveurFlux.start(python, {QStringLiteral("-c"), QStringLiteral(R"(
import socket, sys
s = socket.create_server(("127.0.0.1", 0))
print(s.getsockname()[1], flush=True)
c, _ = s.accept()
c.recv(65536)
c.sendall(b"HTTP/1.0 200 OK\r\nContent-Type: application/octet-stream\r\n\r\n")
bloc = b"x" * 100000
for _ in range(int(sys.argv[1]) * 10):
    c.sendall(bloc)
c.close()
)"),
                                   QString::number(f.megaoctets)});
        serveurFlux.waitForReadyRead(10000);
        const int portFlux = serveurFlux.readLine().trimmed().toInt();
        QFile raz(QStringLiteral("/proc/self/clear_refs"));
        if (raz.open(QIODevice::WriteOnly))
            raz.write("5");
        raz.close();
        f.picAvant = statutKio("VmHWM:");
        QElapsedTimer chrono;
        chrono.start();
        client.post(QStringLiteral("http://127.0.0.1:%1/flux").arg(portFlux), corps);
        if (attendre(client)) {
            f.gardes = client.Body().size();
            f.recus = client.tailleCorpsRecue();
        }
        f.secondes = chrono.elapsed() / 1000.0;
        f.picApres = statutKio("VmHWM:");
        serveurFlux.waitForFinished(10000);
    }

    const double mClient = mediane(tempsClient), mFenetre = mediane(tempsFenetre),
                 mCurl = mediane(tempsCurl);
    std::printf("rapports          : %d de chaque (apres 10 de mise en route)\n", rapports);
    std::printf("client seul       : mediane %.3f ms\n", mClient);
    std::printf("par la fenetre    : mediane %.3f ms\n", mFenetre);
    if (!tempsCurl.isEmpty()) {
        std::printf("curl (time_total) : mediane %.3f ms\n", mCurl);
        std::printf("rapport client/curl  : %.2f\n", mClient / mCurl);
        std::printf("rapport fenetre/curl : %.2f\n", mFenetre / mCurl);
        std::printf("memes octets que curl: %s\n", requeteCurl == requeteClient ? "oui" : "non");
        if (requeteCurl != requeteClient)
            std::printf("--- client\n%s\n--- curl\n%s\n", requeteClient.constData(),
                        requeteCurl.constData());
    } else {
        std::printf("curl              : absent\n");
    }
    for (const Flux &f : flux) {
        std::printf("reponse de %3d Mo : %.2f s, %lld octets recus, %lld gardes, pic memoire "
                    "%ld -> %ld Kio\n",
                    f.megaoctets, f.secondes, static_cast<long long>(f.recus),
                    static_cast<long long>(f.gardes), f.picAvant, f.picApres);
    }
    return 0;
}
