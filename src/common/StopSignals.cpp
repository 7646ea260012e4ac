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

int signalPipe[2] = {-1, -1};

// Only async-signal-safe work here: one byte down the pipe, read by the
// event loop, which then closes the window at its own pace.
void onSignal(int)
{
    const char byte = 1;
    [[maybe_unused]] const ssize_t written = ::write(signalPipe[1], &byte, 1);
}

} // namespace

void runOnStopSignal(QObject *context, std::function<void()> stop)
{
    if (signalPipe[0] < 0) {
        if (::socketpair(AF_UNIX, SOCK_STREAM, 0, signalPipe) != 0)
            return;
        // A burst of signals must never block the handler on a full pipe.
        ::fcntl(signalPipe[1], F_SETFL, ::fcntl(signalPipe[1], F_GETFL) | O_NONBLOCK);
    }
    auto *watcher = new QSocketNotifier(signalPipe[0], QSocketNotifier::Read, context);
    QObject::connect(watcher, &QSocketNotifier::activated, context,
                     [watcher, stop = std::move(stop)] {
                         char byte = 0;
                         [[maybe_unused]] const ssize_t wasRead = ::read(signalPipe[0], &byte, 1);
                         watcher->setEnabled(false);
                         stop();
                         // Every event loop ends, a message box's included:
                         // an open box must not keep the process alive.
                         QCoreApplication::exit(0);
                     });
    struct sigaction action = {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (const int signal : {SIGTERM, SIGINT, SIGHUP})
        ::sigaction(signal, &action, nullptr);
}

#elif defined(Q_OS_WIN)
#include <QPointer>

#include <qt_windows.h>

namespace {

QPointer<QObject> g_context;
std::function<void()> g_stop;
HANDLE g_stopped = nullptr;

// Called by the system on a thread of its own: the stop itself runs on the
// event loop, as the signals' does on Unix.
BOOL WINAPI onConsoleEvent(DWORD event)
{
    switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
        break;
    default:
        return FALSE;
    }
    QMetaObject::invokeMethod(
        g_context.data(),
        [] {
            if (g_stop) {
                g_stop();
                g_stop = nullptr;
            }
            QCoreApplication::exit(0);
            SetEvent(g_stopped);
        },
        Qt::QueuedConnection);
    // A closed console, a log-off or a shutdown ends the process as soon as
    // this returns: it waits for the stop to be done, within the few
    // seconds the system allows.
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT)
        WaitForSingleObject(g_stopped, 4000);
    return TRUE;
}

} // namespace

void runOnStopSignal(QObject *context, std::function<void()> stop)
{
    g_context = context;
    g_stop = std::move(stop);
    if (!g_stopped) {
        g_stopped = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        SetConsoleCtrlHandler(onConsoleEvent, TRUE);
    }
}

#else

void runOnStopSignal(QObject *, std::function<void()>)
{}

#endif
