#include "StopSignals.h"

#include <QCoreApplication>
#include <QObject>

#ifdef Q_OS_UNIX
#include <QSocketNotifier>

#include <csignal>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

int tube[2] = {-1, -1};

// Only async-signal-safe work here: one byte down the pipe, read by the
// event loop, which then closes the window at its own pace.
void surSignal(int)
{
    const char octet = 1;
    [[maybe_unused]] const ssize_t ecrit = ::write(tube[1], &octet, 1);
}

} // namespace

void fermerSurSignal(QObject *contexte, std::function<void()> arreter)
{
    if (tube[0] < 0) {
        if (::socketpair(AF_UNIX, SOCK_STREAM, 0, tube) != 0)
            return;
        // A burst of signals must never block the handler on a full pipe.
        ::fcntl(tube[1], F_SETFL, ::fcntl(tube[1], F_GETFL) | O_NONBLOCK);
    }
    auto *veille = new QSocketNotifier(tube[0], QSocketNotifier::Read, contexte);
    QObject::connect(veille, &QSocketNotifier::activated, contexte,
                     [veille, arreter = std::move(arreter)] {
                         char octet = 0;
                         [[maybe_unused]] const ssize_t lu = ::read(tube[0], &octet, 1);
                         veille->setEnabled(false);
                         arreter();
                         // Every event loop ends, a message box's included:
                         // an open box must not keep the process alive.
                         QCoreApplication::exit(0);
                     });
    struct sigaction action = {};
    action.sa_handler = surSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (const int signal : {SIGTERM, SIGINT, SIGHUP})
        ::sigaction(signal, &action, nullptr);
}

#else

void fermerSurSignal(QObject *, std::function<void()>)
{}

#endif
