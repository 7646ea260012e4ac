// Start-up: time from process start to the window shown and painted, and peak
// memory, for Tessivo's window beside a minimal Qt Widgets window built the
// same way. The bench starts itself as the child for each run, the two kinds
// taking turns, and gives Tessivo's median as a ratio of the minimal one's.
//
//   QT_QPA_PLATFORM=offscreen build/bench/bench_demarrage [runs]
//
// Without QT_QPA_PLATFORM the children are run offscreen all the same, and
// the bench says so: on a desktop's platform the time would be the window
// manager's as much as ours.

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

#include <sys/resource.h>

namespace {

int child(int argc, char *argv[], bool tessivo)
{
    // As Tessivo's main() does, before its QApplication.
    if (tessivo)
        startLoadingFontConfiguration();
    QApplication app(argc, argv);
    applyAppearance();
    QTemporaryDir folder;
    // What the window itself costs, without the process's start and the
    // libraries' loading that both kinds share: the making and showing.
    QElapsedTimer making;
    making.start();
    std::unique_ptr<QWidget> window;
    if (tessivo)
        window = std::make_unique<MainWindow>(folder.filePath(QStringLiteral("Parametrage.ini")));
    else
        window = std::make_unique<QWidget>();
    window->resize(239, 297);
    window->show();
    const double madeMs = making.nsecsElapsed() / 1e6;
    // Once the first paint has gone by, the window is on screen.
    QTimer::singleShot(0, [&, madeMs] {
        rusage usage{};
        getrusage(RUSAGE_SELF, &usage);
        const double cpu = (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3 +
                           (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3;
        std::printf("montre %ld %.1f %.2f\n", procStatusKib("VmHWM:"), cpu, madeMs);
        std::fflush(stdout);
        app.quit();
    });
    return app.exec();
}

struct Kind
{
    const char *name;
    QList<double> milliseconds;
    // The child's own processor time to the window shown: steadier than the
    // elapsed time on a machine that other work keeps busy.
    QList<double> cpuMilliseconds;
    // The window made and shown, from the child's own clock.
    QList<double> makingMilliseconds;
    long peakKib = 0;
};

double median(QList<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// One run of one kind; false, with what the child said, when it showed no window.
bool run(Kind &kind, const QProcessEnvironment &environment)
{
    QProcess p;
    p.setProcessEnvironment(environment);
    QElapsedTimer clock;
    clock.start();
    p.start(QCoreApplication::applicationFilePath(), {QString::fromLatin1(kind.name)});
    const bool shown = p.waitForReadyRead(30000);
    const double elapsed = clock.nsecsElapsed() / 1e6;
    const QByteArray line = p.readAllStandardOutput();
    p.waitForFinished();
    if (!shown || !line.startsWith("montre ")) {
        std::fprintf(stderr, "La fenêtre « %s » ne s'est pas montrée (%s) :\n%s\n", kind.name,
                     qPrintable(p.errorString()), p.readAllStandardError().constData());
        return false;
    }
    const QList<QByteArray> figures = line.trimmed().split(' ');
    kind.milliseconds << elapsed;
    kind.cpuMilliseconds << figures.value(2).toDouble();
    kind.makingMilliseconds << figures.value(3).toDouble();
    kind.peakKib = std::max(kind.peakKib, figures.value(1).toLong());
    return true;
}

} // namespace

int main(int argc, char *argv[])
{
    if (argc >= 2 && (qstrcmp(argv[1], "tessivo") == 0 || qstrcmp(argv[1], "minimal") == 0))
        return child(argc, argv, qstrcmp(argv[1], "tessivo") == 0);

    QCoreApplication app(argc, argv);
    const int runs = argc > 1 ? std::max(1, atoi(argv[1])) : 15;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    if (!environment.contains(QStringLiteral("QT_QPA_PLATFORM"))) {
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        std::printf("QT_QPA_PLATFORM n'est pas donnée : les fenêtres sont mesurées sur la "
                    "plateforme offscreen.\n");
    }
    Kind minimal{"minimal", {}, {}, {}};
    Kind tessivo{"tessivo", {}, {}, {}};
    // Turn about, each kind first every other time: a machine that slows
    // down or speeds up during the bench weighs on both alike.
    for (int i = 0; i < runs; ++i) {
        Kind &first = i % 2 ? tessivo : minimal;
        Kind &second = i % 2 ? minimal : tessivo;
        if (!run(first, environment) || !run(second, environment))
            return 1;
    }
    for (const Kind *kind : {&minimal, &tessivo})
        std::printf("%-8s mediane %.1f ms (processeur %.1f ms, fenetre faite et montree en "
                    "%.2f ms), pic memoire %ld Kio\n",
                    kind->name, median(kind->milliseconds), median(kind->cpuMilliseconds),
                    median(kind->makingMilliseconds), kind->peakKib);
    std::printf("rapport tessivo / minimal : %.2f (processeur %.2f)\n",
                median(tessivo.milliseconds) / median(minimal.milliseconds),
                median(tessivo.cpuMilliseconds) / median(minimal.cpuMilliseconds));
    return 0;
}
