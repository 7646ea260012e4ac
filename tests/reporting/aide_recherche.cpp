// A child process for the report suite: a program that ends while its name
// lookups are still under way, as the window does when a stop signal comes
// during start-up. It starts the local address's lookup and a report to a
// host name, then ends without ever running its event loop, so the lookups'
// answers are never delivered. Under LeakSanitizer its exit fails if an
// abandoned lookup kept anything of ours.
#include <reporting/LocalAddress.h>
#include <reporting/ReportClient.h>

#include <QCoreApplication>
#include <QHostInfo>

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    // Made after the application and gone before it, like the window.
    QObject window;
    ReportClient client;
    lookUpLocalAddress(&window, [](const QString &) {});
    client.post(QStringLiteral("http://%1/p?").arg(QHostInfo::localHostName()), "VALDEC=1");
    return client.isBusy() ? 0 : 1;
}
