// Start-up: time from process start to the window shown and painted, and peak
// memory, for Tessivo's window beside a minimal Qt Widgets window built the
// same way. The bench starts itself as the child for each run.
//
//   QT_QPA_PLATFORM=offscreen build/bench/bench_demarrage [runs]

#include "Banc.h"

#include <shell/Appearance.h>
#include <shell/MainWindow.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <cstdio>

namespace {

int enfant(int argc, char *argv[], bool tessivo)
{
    QApplication app(argc, argv);
    applyAppearance();
    QTemporaryDir dossier;
    std::unique_ptr<QWidget> fenetre;
    if (tessivo)
        fenetre = std::make_unique<MainWindow>(dossier.filePath(QStringLiteral("Parametrage.ini")));
    else
        fenetre = std::make_unique<QWidget>();
    fenetre->resize(239, 297);
    fenetre->show();
    // Once the first paint has gone by, the window is on screen.
    QTimer::singleShot(0, [&] {
        std::printf("montre %ld\n", statutKio("VmHWM:"));
        std::fflush(stdout);
        app.quit();
    });
    return app.exec();
}

} // namespace

int main(int argc, char *argv[])
{
    if (argc >= 2 && (qstrcmp(argv[1], "tessivo") == 0 || qstrcmp(argv[1], "minimal") == 0))
        return enfant(argc, argv, qstrcmp(argv[1], "tessivo") == 0);

    QCoreApplication app(argc, argv);
    const int essais = argc > 1 ? atoi(argv[1]) : 15;
    for (const char *genre : {"minimal", "tessivo"}) {
        QList<double> durees;
        long memoire = 0;
        for (int i = 0; i < essais; ++i) {
            QProcess p;
            QElapsedTimer chrono;
            chrono.start();
            p.start(QCoreApplication::applicationFilePath(), {QString::fromLatin1(genre)});
            p.waitForReadyRead(30000);
            durees << chrono.nsecsElapsed() / 1e6;
            memoire = std::max(memoire, p.readAll().split(' ').value(1).trimmed().toLong());
            p.waitForFinished();
        }
        std::sort(durees.begin(), durees.end());
        std::printf("%-8s mediane %.1f ms, pic memoire %ld Kio\n", genre, durees[durees.size() / 2],
                    memoire);
    }
    return 0;
}
