// How long the window stops answering while a long reply is shown: "Forcer"
// pressed, the server answers a body of one unbroken line, and a 5 ms timer
// on the window's thread measures the longest gap between its ticks, from
// the press to one second after the reply is shown.
//
//   QT_QPA_PLATFORM=offscreen build/bench/bench_reponse_longue

#include "Banc.h"
#include "Fenetre.h"
#include "TestMain.h"

#include <acquisition/SimulatedBoard.h>

#include <QElapsedTimer>
#include <QSignalSpy>
#include <QTimer>

#include <cstdio>

namespace {

class ServeurLong final : public ServeurHttp
{
public:
    QByteArray corps;

private:
    void traiter(QTcpSocket *s, const QByteArray &) override
    {
        s->write("HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\n" + corps);
        s->disconnectFromHost();
    }
};

} // namespace

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    QApplication::setApplicationDisplayName(QStringLiteral("Tessivo"));
    applyAppearance();
    SimulatedBoard::partagee()->fixerEntrees(0);

    struct Cas
    {
        const char *nom;
        QByteArray corps;
    };
    const Cas cas[] = {
        {"1 MiB of one letter", QByteArray(1024 * 1024, 'a')},
        {"1 MiB of hex digits", QByteArray(512 * 1024, '\x5a').toHex()},
        {"300 KB of one letter", QByteArray(300 * 1000, 'a')},
        {"16 KiB of words", QByteArray("mot ").repeated(4096)},
    };
    std::printf("| Reply | Longest pause of the window's thread |\n|---|---|\n");
    for (const Cas &c : cas) {
        FilServeur<ServeurLong> serveur;
        serveur->corps = c.corps;
        FenetreDeTest t;
        t.ecrireParametres("[COM]\nCOM=COM2\nCOM2=simulation\n[HTTP]\nLOGIN=a\nPASS=b\n"
                           "ADRESSE=http://127.0.0.1:" +
                           QByteArray::number(serveur->port()) + "/r\n");
        MainWindow *f = t.creer();
        QTest::mouseClick(t.c->portButton, Qt::LeftButton);

        QElapsedTimer horloge;
        qint64 dernier = 0;
        qint64 pireMs = 0;
        QTimer tic;
        tic.setInterval(5);
        QObject::connect(&tic, &QTimer::timeout, [&] {
            const qint64 maintenant = horloge.elapsed();
            pireMs = std::max(pireMs, maintenant - dernier);
            dernier = maintenant;
        });
        QSignalSpy fin(f, &MainWindow::reportEnded);
        horloge.start();
        tic.start();
        QTest::mouseClick(t.c->forceButton, Qt::LeftButton);
        fin.wait(120000);
        QTest::qWait(1000);
        tic.stop();
        std::printf("| %s | %lld ms |\n", c.nom, static_cast<long long>(pireMs));
    }
    return 0;
}
