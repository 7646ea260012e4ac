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
class BenchServer final : public LoopbackHttpServer
{
public:
    // Called from the main thread while the server's own thread writes m_last, so the copy is
    // taken under the mutex; it holds only the most recent request, and is empty before any has
    // come in.
    QByteArray lastRequest()
    {
        QMutexLocker lock(&m_mutex);
        return m_last;
    }

private:
    // The request is stored before the reply is written, so once the client sees its answer,
    // lastRequest() already returns the bytes that client sent.
    void handle(QTcpSocket *s, const QByteArray &request) override
    {
        {
            QMutexLocker lock(&m_mutex);
            m_last = request;
        }
        // HTTP/1.0 with no Content-Length: the body ends where the connection closes, so the
        // disconnect below is what lets the client finish.
        s->write("HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\nRapport reçu");
        s->disconnectFromHost();
    }

    QMutex m_mutex;
    QByteArray m_last;
};

// Sorts its own copy; with an even count it takes the upper middle, e.g. 200 times give index 100,
// the 101st smallest; an empty list gives 0.
double median(QList<double> v)
{
    std::sort(v.begin(), v.end());
    return v.isEmpty() ? 0 : v[v.size() / 2];
}

// Waits for the client's end; true for finished().
bool waitFor(ReportClient &client)
{
    // The connections use the loop as context, so they go away with it when this function returns
    // and never call back into its finished locals.
    QEventLoop loop;
    bool succeeded = false;
    QObject::connect(&client, &ReportClient::finished, &loop, [&] {
        succeeded = true;
        loop.quit();
    });
    QObject::connect(&client, &ReportClient::failure, &loop, [&](const QString &message) {
        std::printf("echec: %s\n", qPrintable(message));
        loop.quit();
    });
    loop.exec();
    return succeeded;
}

// The request line's target and the body of a request as sent.
QString target(const QByteArray &request)
{
    // "POST /tessivo.php?&LOGIN=... HTTP/1.0" splits on spaces into method, target and version;
    // value(1) gives an empty string when there is no space.
    return QString::fromLatin1(request.split(' ').value(1));
}

QByteArray bodyOf(const QByteArray &request)
{
    // The body starts 4 bytes after the blank line that ends the headers.
    return request.mid(request.indexOf("\r\n\r\n") + 4);
}

} // namespace

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    QApplication::setApplicationDisplayName(QStringLiteral("Tessivo"));
    applyAppearance();
    // atoi gives 0 for a non-numeric argument, which the max raises to 1.
    const int reports = argc > 1 ? std::max(1, atoi(argv[1])) : 200;

    ServerThread<BenchServer> server;
    const quint16 port = server->port();
    const QString address = QStringLiteral("http://127.0.0.1:%1/tessivo.php").arg(port);
    const QString requestAddress =
        address + QStringLiteral("?&LOGIN=jean&PASS=secret&ACTION=ECRITURE");

    // The report client alone.
    ReportClient client;
    const QByteArray body = "VALDEC=165&DATE=2026-12-12 14:03:07&UPDATE=60&NUMERO=1";
    QList<double> clientTimes;
    // Ten extra rounds run first and are not timed: 200 reports means 210 sends and 200 times.
    for (int i = 0; i < reports + 10; ++i) {
        QElapsedTimer chrono;
        chrono.start();
        client.post(requestAddress, body);
        if (!waitFor(client))
            return 1;
        if (i >= 10) // the first ones warm up the caches
            clientTimes << chrono.nsecsElapsed() / 1e6;
    }
    // The client's last request is kept as the reference that curl's bytes are compared with.
    const QByteArray clientRequest = server->lastRequest();

    // Through the window: "Forcer", request building, the report, the reply
    // shown. Periodic sending is off, so only the presses send.
    QTemporaryDir folder;
    QFile ini(folder.filePath(QStringLiteral("Parametrage.ini")));
    ini.open(QIODevice::WriteOnly);
    // ADRESSE points the window at the same bench server, so both ways are measured against the
    // same listener.
    ini.write("[COM]\nCOM=COM1\nCOM1=simulation\n[HTTP]\nENVOI=0\nLOGIN=jean\nPASS=secret\n"
              "ADRESSE=" +
              address.toUtf8() + "\n");
    ini.close();
    QList<double> windowTimes;
    {
        MainWindow window(ini.fileName());
        window.show();
        auto *open = window.findChild<QPushButton *>(QStringLiteral("portButton"));
        auto *forceButton = window.findChild<QPushButton *>(QStringLiteral("forceButton"));
        // The port has to be open before Forcer is enabled; if it stays disabled, the benchmark
        // stops with 1.
        open->click();
        if (!forceButton->isEnabled())
            return 1;
        for (int i = 0; i < reports + 10; ++i) {
            QEventLoop loop;
            bool succeeded = false;
            // A fresh connection for each press, dropped after it, so each reportEnded quits only
            // the loop waiting for that press.
            const auto connection =
                QObject::connect(&window, &MainWindow::reportEnded, &loop, [&](bool ok) {
                    succeeded = ok;
                    loop.quit();
                });
            QElapsedTimer chrono;
            chrono.start();
            forceButton->click();
            loop.exec();
            QObject::disconnect(connection);
            if (!succeeded)
                return 1;
            if (i >= 10)
                windowTimes << chrono.nsecsElapsed() / 1e6;
        }
    }

    // curl, the same bytes to the same server.
    QList<double> curlTimes;
    QByteArray curlRequest;
    const QString curl = QStandardPaths::findExecutable(QStringLiteral("curl"));
    if (!curl.isEmpty()) {
        // The headers copy the client's request so the bytes can match: an empty "User-Agent:"
        // removes curl's default, Host drops the port, and --data-binary sends the body unchanged;
        // -w with -o /dev/null leaves only time_total on stdout.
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
            QString::fromLatin1(bodyOf(clientRequest)),
            QStringLiteral("http://127.0.0.1:%1").arg(port) + target(clientRequest),
        };
        for (int i = 0; i < reports + 10; ++i) {
            QProcess p;
            p.start(curl, arguments);
            p.waitForFinished(10000);
            if (i >= 10)
                curlTimes << p.readAll().toDouble() * 1000;
        }
        // Only the last curl request is kept, which is enough because every run sends the same
        // arguments.
        curlRequest = server->lastRequest();
    }

    // Large replies streamed by a server of its own process, so that only our
    // memory is measured; the peak is reset before each.
    struct Flux
    {
        int megabytes;
        double seconds = 0;
        qint64 bytesReceived = -1;
        qsizetype kept = -1;
        long peakBefore = -1, peakAfter = -1;
    };
    // The script sends megabytes × 10 blocks of 100 000 bytes: 10 MB is 100 blocks, 100 MB is
    // 1000.
    QList<Flux> flux = {{10}, {100}};
    const QString python = QStandardPaths::findExecutable(QStringLiteral("python3"));
    for (Flux &f : flux) {
        // Without python3, every Flux keeps its -1 fields and prints them as they are.
        if (python.isEmpty())
            break;
        QProcess streamServer;
        streamServer.start(python, {QStringLiteral("-c"), QStringLiteral(R"(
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
                                    QString::number(f.megabytes)});
        // The script binds port 0 so the system picks a free one, then prints that port before it
        // accepts.
        streamServer.waitForReadyRead(10000);
        const int streamPort = streamServer.readLine().trimmed().toInt();
        QFile clearRefs(QStringLiteral("/proc/self/clear_refs"));
        // Writing "5" to clear_refs resets this process's VmHWM peak on Linux, so each reading
        // covers one stream only.
        if (clearRefs.open(QIODevice::WriteOnly))
            clearRefs.write("5");
        clearRefs.close();
        f.peakBefore = procStatusKib("VmHWM:");
        QElapsedTimer chrono;
        chrono.start();
        client.post(QStringLiteral("http://127.0.0.1:%1/flux").arg(streamPort), body);
        if (waitFor(client)) {
            // Both stay at -1 when the transfer fails.
            f.kept = client.Body().size();
            f.bytesReceived = client.receivedBodySize();
        }
        f.seconds = chrono.elapsed() / 1000.0;
        f.peakAfter = procStatusKib("VmHWM:");
        streamServer.waitForFinished(10000);
    }

    // With no curl the curl median is 0, but the ratios that divide by it are only printed when
    // there are curl times.
    const double mClient = median(clientTimes), mWindow = median(windowTimes),
                 mCurl = median(curlTimes);
    std::printf("rapports          : %d de chaque (apres 10 de mise en route)\n", reports);
    std::printf("client seul       : mediane %.3f ms\n", mClient);
    std::printf("par la fenetre    : mediane %.3f ms\n", mWindow);
    if (!curlTimes.isEmpty()) {
        std::printf("curl (time_total) : mediane %.3f ms\n", mCurl);
        std::printf("rapport client/curl  : %.2f\n", mClient / mCurl);
        std::printf("rapport fenetre/curl : %.2f\n", mWindow / mCurl);
        // A byte-for-byte comparison of the last client request and the last curl request; on a
        // mismatch both are printed in full.
        std::printf("memes octets que curl: %s\n", curlRequest == clientRequest ? "oui" : "non");
        if (curlRequest != clientRequest)
            std::printf("--- client\n%s\n--- curl\n%s\n", clientRequest.constData(),
                        curlRequest.constData());
    } else {
        std::printf("curl              : absent\n");
    }
    for (const Flux &f : flux) {
        std::printf("reponse de %3d Mo : %.2f s, %lld octets recus, %lld gardes, pic memoire "
                    "%ld -> %ld Kio\n",
                    f.megabytes, f.seconds, static_cast<long long>(f.bytesReceived),
                    static_cast<long long>(f.kept), f.peakBefore, f.peakAfter);
    }
    return 0;
}
