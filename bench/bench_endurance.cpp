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
#include "MessageBoxWatcher.h"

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
class FlakyReceiver final : public LoopbackHttpServer
{
public:
    struct Summary
    {
        QList<int> numbers; // every report received whole, in arrival order
        int answered = 0, errors500 = 0, silent = 0, cut = 0;
    };
    Summary summary()
    {
        QMutexLocker lock(&m_mutex);
        return m_summary;
    }

private:
    void handle(QTcpSocket *s, const QByteArray &received) override
    {
        const qsizetype end = received.indexOf("\r\n\r\n");
        static const QRegularExpression number(QStringLiteral("NUMERO=(\\d+)$"));
        const int n = number.match(QString::fromLatin1(received.mid(end + 4))).captured(1).toInt();

        QMutexLocker lock(&m_mutex);
        m_summary.numbers << n;
        switch (m_summary.numbers.size() % 10) {
        case 3:
            ++m_summary.errors500;
            s->write("HTTP/1.0 500 Internal Server Error\r\n\r\npanne du serveur");
            s->disconnectFromHost();
            break;
        case 6:
            ++m_summary.silent; // the client gives up on its own
            break;
        case 9:
            ++m_summary.cut;
            s->abort();
            m_server.close();
            QTimer::singleShot(1500, this,
                               [this] { m_server.listen(QHostAddress::LocalHost, m_port); });
            break;
        default:
            ++m_summary.answered;
            s->write("HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\nRapport n°" +
                     QByteArray::number(n) + " reçu");
            s->disconnectFromHost();
            break;
        }
    }

    QMutex m_mutex;
    Summary m_summary;
};

} // namespace

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    QApplication::setApplicationDisplayName(QStringLiteral("Tessivo"));
    applyAppearance();
    const int seconds = argc > 1 ? std::max(10, atoi(argv[1])) : 1800;

    ServerThread<FlakyReceiver> receiver;
    const quint16 port = receiver->port();

    SimulatedBoard::shared()->changeEveryCycle();
    QTemporaryDir folder;
    QFile ini(folder.filePath(QStringLiteral("Parametrage.ini")));
    ini.open(QIODevice::WriteOnly);
    ini.write(QStringLiteral("[COM]\nCOM=COM1\nCOM1=simulation\n[HTTP]\nENVOI=1\nPERIODE=1\n"
                             "LOGIN=soak\nPASS=soak\nADRESSE=http://127.0.0.1:%1/tessivo.php\n")
                  .arg(port)
                  .toUtf8());
    ini.close();

    MessageBoxWatcher boxes;
    std::map<QString, int> failuresByMessage;
    int succeeded = 0, failures = 0;
    bool stopping = false;
    {
        MainWindow window(ini.fileName());
        Engine &engine = window.engine();
        // The reply limit is shortened so that a silent server costs seconds,
        // not a minute, per round.
        engine.setTimeLimits({30'000, 30'000, 3'000});
        window.show();
        auto *open = window.findChild<QPushButton *>(QStringLiteral("portButton"));
        auto *forceButton = window.findChild<QPushButton *>(QStringLiteral("forceButton"));
        auto *periodicCheck = window.findChild<QCheckBox *>(QStringLiteral("periodicCheck"));
        const auto reportCount = [&engine] { return engine.reportCount(); };
        const auto cycles = [&engine] { return engine.readingCount(); };
        QObject::connect(&window, &MainWindow::reportEnded, &window, [&](bool ok) {
            if (ok) {
                ++succeeded;
                return;
            }
            ++failures;
            // A failure stops the periodic sending; the user presses "Forcer".
            QTimer::singleShot(300, &window, [&] {
                if (!stopping && forceButton->isEnabled())
                    forceButton->click();
            });
        });
        boxes.whileOpen([&](const MessageBoxWatcher::Box &b) { ++failuresByMessage[b.text]; });
        open->click();

        QList<QPair<int, long>> memory;
        QElapsedTimer chrono;
        chrono.start();
        memory << qMakePair(0, procStatusKib("VmRSS:"));
        QTimer sampler;
        QObject::connect(&sampler, &QTimer::timeout, [&] {
            memory << qMakePair(int(chrono.elapsed() / 1000), procStatusKib("VmRSS:"));
            std::printf("%5d s  %ld Kio  %d rapports  %llu cycles\n", memory.last().first,
                        memory.last().second, reportCount(),
                        static_cast<unsigned long long>(cycles()));
            std::fflush(stdout);
        });
        sampler.start(60'000);
        // Not QApplication::quit(): it would close the window, which abandons
        // the report under way.
        QEventLoop duration;
        QTimer::singleShot(seconds * 1000, &duration, &QEventLoop::quit);
        duration.exec();

        // Stop sending and let the report under way end, its message included.
        stopping = true;
        periodicCheck->click();
        engine.findChild<QTimer *>(QStringLiteral("TimerLecture"))->stop();
        QElapsedTimer wait;
        wait.start();
        while (succeeded + failures < reportCount() && wait.elapsed() < 10'000)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        memory << qMakePair(int(chrono.elapsed() / 1000), procStatusKib("VmRSS:"));
        const quint64 cyclesDone = cycles();

        const FlakyReceiver::Summary summary = receiver->summary();
        bool increasing = true;
        for (qsizetype i = 1; i < summary.numbers.size(); ++i)
            increasing = increasing && summary.numbers[i] > summary.numbers[i - 1];
        const int launched = reportCount();

        long minimum = memory.first().second, maximum = minimum;
        for (const auto &m : memory) {
            minimum = std::min(minimum, m.second);
            maximum = std::max(maximum, m.second);
        }
        std::printf("\nduree            : %d s, %llu cycles\n", seconds,
                    static_cast<unsigned long long>(cyclesDone));
        std::printf("rapports lances  : %d\n", launched);
        std::printf("  reussis        : %d\n", succeeded);
        std::printf("  echecs montres : %d\n", failures);
        for (const auto &[text, count] : failuresByMessage)
            std::printf("    %5d  %s\n", count, qPrintable(text));
        std::printf("tous comptes     : %s\n", succeeded + failures == launched ? "oui" : "NON");
        std::printf("recus (serveur)  : %lld, dont %d repondus, %d en 500, %d sans reponse, "
                    "%d coupes\n",
                    static_cast<long long>(summary.numbers.size()), summary.answered,
                    summary.errors500, summary.silent, summary.cut);
        std::printf("numeros recus distincts et croissants : %s\n", increasing ? "oui" : "NON");
        std::printf("memoire          : debut %ld Kio, fin %ld Kio, min %ld, max %ld\n",
                    memory.first().second, memory.last().second, minimum, maximum);
        return succeeded + failures == launched && increasing ? 0 : 1;
    }
}
