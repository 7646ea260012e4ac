// Acquisition speed: the full program's cycles on the simulated board or a
// pseudo-terminal, beside a bare loop of the same ten line operations without
// the window; the one-second timer's tick intervals while cycles run flat out;
// memory before and after.
//
//   QT_QPA_PLATFORM=offscreen build/bench/bench_acquisition [secondes] [simulation|pty]

#include "Banc.h"

#include <acquisition/AcquisitionCycle.h>
#include <acquisition/PortResolver.h>
#include <acquisition/ReadingThread.h>
#include <acquisition/SerialLine.h>
#include <acquisition/SimulatedBoard.h>
#include <shell/Appearance.h>
#include <shell/MainWindow.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    QApplication::setApplicationDisplayName(QStringLiteral("Tessivo"));
    applyAppearance();
    const int secondes = argc > 1 ? atoi(argv[1]) : 10;
    const bool pty = argc > 2 && qstrcmp(argv[2], "pty") == 0;

    QString peripherique = PortResolver::Simulation;
    int maitre = -1;
    if (pty) {
        maitre = posix_openpt(O_RDWR | O_NOCTTY);
        grantpt(maitre);
        unlockpt(maitre);
        peripherique = QString::fromLocal8Bit(ptsname(maitre));
    }
    SimulatedBoard::partagee()->fixerEntrees(0x5A);

    // The bare loop: ten line operations per cycle, no window.
    PortResolver resolveur;
    resolveur.definirPeripheriques({{2, peripherique}});
    SerialLine ligne(resolveur);
    ligne.open(2, 9600, 0);
    ligne.setRts();
    ligne.setDtr();
    QElapsedTimer chrono;
    chrono.start();
    quint64 nues = 0;
    while (chrono.elapsed() < 2000) {
        for (int i = 0; i < 1000; ++i)
            cycleAcquisition(ligne, [](int, bool) {});
        nues += 1000;
    }
    const double nuesParSeconde = nues * 1000.0 / chrono.elapsed();
    // Released before the program opens the same device: the line is exclusive.
    ligne.close();

    // The full program.
    QTemporaryDir dossier;
    QFile ini(dossier.filePath(QStringLiteral("Parametrage.ini")));
    ini.open(QIODevice::WriteOnly);
    ini.write("[COM]\nCOM=COM2\nCOM2=" + peripherique.toUtf8() + "\n[HTTP]\nENVOI=0\n");
    ini.close();
    MainWindow fenetre(ini.fileName());
    fenetre.show();
    QList<qint64> intervalles;
    QElapsedTimer entreTics;
    QObject::connect(fenetre.engine().findChild<QTimer *>(QStringLiteral("TimerLecture")),
                     &QTimer::timeout, [&] {
                         if (entreTics.isValid())
                             intervalles << entreTics.restart();
                         else
                             entreTics.start();
                     });
    fenetre.findChild<QPushButton *>(QStringLiteral("portButton"))->click();
    QTimer::singleShot(1000, [&] { /* warm-up */ });
    long rssDebut = 0;
    quint64 cyclesDebut = 0;
    QTimer::singleShot(1000, [&] {
        rssDebut = statutKio("VmRSS:");
        cyclesDebut = fenetre.engine().readingCount();
        chrono.restart();
    });
    // Counted before quitting: quitting closes the window, whose closing
    // releases the line and ends the acquisition thread.
    quint64 cycles = 0;
    double parSeconde = 0;
    QTimer::singleShot(1000 + secondes * 1000, &app, [&] {
        cycles = fenetre.engine().readingCount() - cyclesDebut;
        parSeconde = cycles * 1000.0 / chrono.elapsed();
        QApplication::quit();
    });
    app.exec();
    const long rssFin = statutKio("VmRSS:");

    std::sort(intervalles.begin(), intervalles.end());
    const qint64 p99 = intervalles.isEmpty()
                           ? 0
                           : intervalles[std::min<qsizetype>(intervalles.size() - 1,
                                                             intervalles.size() * 99 / 100)];
    std::printf("peripherique: %s\n", qPrintable(peripherique));
    std::printf("boucle nue   : %.0f cycles/s, %.2f us/cycle\n", nuesParSeconde,
                1e6 / nuesParSeconde);
    std::printf("programme    : %.0f cycles/s, %.2f us/cycle (%llu cycles)\n", parSeconde,
                1e6 / parSeconde, static_cast<unsigned long long>(cycles));
    std::printf("rapport      : %.2f\n", nuesParSeconde / parSeconde);
    std::printf("tics         : %lld intervalles, min %lld ms, p99 %lld ms, max %lld ms\n",
                static_cast<long long>(intervalles.size()),
                static_cast<long long>(intervalles.isEmpty() ? 0 : intervalles.first()),
                static_cast<long long>(p99),
                static_cast<long long>(intervalles.isEmpty() ? 0 : intervalles.last()));
    std::printf("memoire      : %ld Kio -> %ld Kio\n", rssDebut, rssFin);
    if (maitre >= 0)
        ::close(maitre);
    return 0;
}
