// A child process for the tests that must kill or watch a real program:
//   aide_service ecrire <folder>   keeps reports in the queue without end,
//                                  printing each NUMERO once add() returned
//   aide_service journal           writes a few log lines on standard error
#include <common/Journal.h>
#include <reporting/ReportQueue.h>

#include <QCoreApplication>

#include <cstdio>

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() == 3 && args[1] == u"ecrire") {
        ReportQueue file(args[2]);
        if (!file.open())
            return 2;
        for (qint32 n = 1;; ++n) {
            QueuedReport r{.date = QStringLiteral("2026-03-01 12:00:00"),
                           .number = n,
                           .valdec = QString::number(n % 256),
                           .period = 60,
                           .change = 0,
                           .instant = {},
                           .counters = {}};
            if (!file.add(r))
                return 3;
            // Acknowledged: from here on the report must survive anything.
            std::printf("%d\n", n);
            std::fflush(stdout);
        }
    }
    if (args.size() == 2 && args[1] == u"journal") {
        Journal::error(QStringLiteral("Carte illisible"));
        Journal::warning(QStringLiteral("Rapport gardé\n: serveur absent"));
        Journal::notice(QStringLiteral("Carte revenue"));
        Journal::info(QStringLiteral("Envoi"));
        return 0;
    }
    return 1;
}
