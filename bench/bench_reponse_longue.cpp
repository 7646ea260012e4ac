// How long the window stops answering while a long reply is shown: "Forcer"
// pressed, the server answers a body of one unbroken line, and a 5 ms timer
// on the window's thread measures the longest gap between its ticks, from
// the press to one second after the reply is shown.
//
//   QT_QPA_PLATFORM=offscreen build/bench/bench_reponse_longue

#include "Banc.h"
#include "TestMain.h"
#include "TestWindow.h"

#include <acquisition/SimulatedBoard.h>

#include <QElapsedTimer>
#include <QSignalSpy>
#include <QTimer>

#include <cstdio>

namespace {

class LongReplyServer final : public LoopbackHttpServer
{
public:
    QByteArray body;

private:
    void handle(QTcpSocket *s, const QByteArray &) override
    {
        s->write("HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\n" + body);
        s->disconnectFromHost();
    }
};

} // namespace

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    QApplication::setApplicationDisplayName(QStringLiteral("Tessivo"));
    applyAppearance();
    SimulatedBoard::shared()->setInputs(0);

    struct Case
    {
        const char *name;
        QByteArray body;
    };
    const Case cases[] = {
        {"1 MiB of one letter", QByteArray(1024 * 1024, 'a')},
        {"1 MiB of hex digits", QByteArray(512 * 1024, '\x5a').toHex()},
        {"300 KB of one letter", QByteArray(300 * 1000, 'a')},
        {"16 KiB of words", QByteArray("mot ").repeated(4096)},
    };
    std::printf("| Reply | Longest pause of the window's thread |\n|---|---|\n");
    for (const Case &c : cases) {
        ServerThread<LongReplyServer> server;
        server->body = c.body;
        TestWindow t;
        t.writeSettings("[COM]\nCOM=COM2\nCOM2=simulation\n[HTTP]\nLOGIN=a\nPASS=b\n"
                        "ADRESSE=http://127.0.0.1:" +
                        QByteArray::number(server->port()) + "/r\n");
        MainWindow *f = t.create();
        QTest::mouseClick(t.c->portButton, Qt::LeftButton);

        QElapsedTimer clock;
        qint64 last = 0;
        qint64 worstMs = 0;
        QTimer tick;
        tick.setInterval(5);
        QObject::connect(&tick, &QTimer::timeout, [&] {
            const qint64 now = clock.elapsed();
            worstMs = std::max(worstMs, now - last);
            last = now;
        });
        QSignalSpy end(f, &MainWindow::reportEnded);
        clock.start();
        tick.start();
        QTest::mouseClick(t.c->forceButton, Qt::LeftButton);
        end.wait(120000);
        QTest::qWait(1000);
        tick.stop();
        std::printf("| %s | %lld ms |\n", c.name, static_cast<long long>(worstMs));
    }
    return 0;
}
