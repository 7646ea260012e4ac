#pragma once

#include <functional>

class QObject;

// Runs arreter() on the event loop when the program is told to stop by
// SIGTERM (the session ending, a service manager), SIGINT (Ctrl+C in the
// terminal that started it) or SIGHUP (that terminal closing), then ends the
// application, modal boxes and all. Does nothing outside Unix.
void fermerSurSignal(QObject *contexte, std::function<void()> arreter);
