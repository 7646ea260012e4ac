#pragma once

#include <functional>

class QObject;

// Runs stop() on the event loop when the program is told to stop by
// SIGTERM (the session ending, a service manager), SIGINT (Ctrl+C in the
// terminal that started it) or SIGHUP (that terminal closing), then ends the
// application, modal boxes and all. On Windows the same follows Ctrl+C,
// Ctrl+Break, the console closing, a log-off or a shutdown, for a program
// with a console; a window is closed by the system as any other.
void runOnStopSignal(QObject *context, std::function<void()> stop);
