#pragma once

class QWidget;

// Asks the window to close, as its close box would, when the program is told
// to stop by SIGTERM (the session ending, a service manager), SIGINT (Ctrl+C
// in the terminal that started it) or SIGHUP (that terminal closing), so the
// settings are saved and the line released. Does nothing outside Unix.
void fermerSurSignal(QWidget *fenetre);
