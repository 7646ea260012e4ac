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
    const int seconds = argc > 1 ? atoi(argv[1]) : 10;
    const bool pty = argc > 2 && qstrcmp(argv[2], "pty") == 0;

    QString device = PortResolver::Simulation;
    int masterFd = -1;
    if (pty) {
        masterFd = posix_openpt(O_RDWR | O_NOCTTY);
        grantpt(masterFd);
        unlockpt(masterFd);
        device = QString::fromLocal8Bit(ptsname(masterFd));
    }
    SimulatedBoard::shared()->setInputs(0x5A);

    // The bare loop: ten line operations per cycle, no window.
    PortResolver resolver;
    resolver.setDevices({{2, device}});
    SerialLine line(resolver);
    line.open(2, 9600, 0);
    line.setRts();
    line.setDtr();
    QElapsedTimer chrono;
    chrono.start();
    quint64 bareCycles = 0;
    while (chrono.elapsed() < 2000) {
        for (int i = 0; i < 1000; ++i)
            runAcquisitionCycle(line, [](int, bool) {});
        bareCycles += 1000;
    }
    const double bareCyclesPerSecond = bareCycles * 1000.0 / chrono.elapsed();
    // Released before the program opens the same device: the line is exclusive.
    line.close();

    // The full program.
    QTemporaryDir folder;
    QFile ini(folder.filePath(QStringLiteral("Parametrage.ini")));
    ini.open(QIODevice::WriteOnly);
    ini.write("[COM]\nCOM=COM2\nCOM2=" + device.toUtf8() + "\n[HTTP]\nENVOI=0\n");
    ini.close();
    MainWindow window(ini.fileName());
    window.show();
    QList<qint64> intervals;
    QElapsedTimer betweenTicks;
    QObject::connect(window.engine().findChild<QTimer *>(QStringLiteral("TimerLecture")),
                     &QTimer::timeout, [&] {
                         if (betweenTicks.isValid())
                             intervals << betweenTicks.restart();
                         else
                             betweenTicks.start();
                     });
    window.findChild<QPushButton *>(QStringLiteral("portButton"))->click();
    QTimer::singleShot(1000, [&] { /* warm-up */ });
    long rssStart = 0;
    quint64 cyclesAtStart = 0;
    QTimer::singleShot(1000, [&] {
        rssStart = procStatusKib("VmRSS:");
        cyclesAtStart = window.engine().readingCount();
        chrono.restart();
    });
    // Counted before quitting: quitting closes the window, whose closing
    // releases the line and ends the acquisition thread.
    quint64 cycles = 0;
    double perSecond = 0;
    QTimer::singleShot(1000 + seconds * 1000, &app, [&] {
        cycles = window.engine().readingCount() - cyclesAtStart;
        perSecond = cycles * 1000.0 / chrono.elapsed();
        QApplication::quit();
    });
    app.exec();
    const long rssEnd = procStatusKib("VmRSS:");

    std::sort(intervals.begin(), intervals.end());
    const qint64 p99 =
        intervals.isEmpty()
            ? 0
            : intervals[std::min<qsizetype>(intervals.size() - 1, intervals.size() * 99 / 100)];
    std::printf("peripherique: %s\n", qPrintable(device));
    std::printf("boucle nue   : %.0f cycles/s, %.2f us/cycle\n", bareCyclesPerSecond,
                1e6 / bareCyclesPerSecond);
    std::printf("programme    : %.0f cycles/s, %.2f us/cycle (%llu cycles)\n", perSecond,
                1e6 / perSecond, static_cast<unsigned long long>(cycles));
    std::printf("rapport      : %.2f\n", bareCyclesPerSecond / perSecond);
    std::printf("tics         : %lld intervalles, min %lld ms, p99 %lld ms, max %lld ms\n",
                static_cast<long long>(intervals.size()),
                static_cast<long long>(intervals.isEmpty() ? 0 : intervals.first()),
                static_cast<long long>(p99),
                static_cast<long long>(intervals.isEmpty() ? 0 : intervals.last()));
    std::printf("memoire      : %ld Kio -> %ld Kio\n", rssStart, rssEnd);
    if (masterFd >= 0)
        ::close(masterFd);
    return 0;
}
