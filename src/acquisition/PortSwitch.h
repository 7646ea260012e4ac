#pragma once

// The port switch's open flag: set when an opening starts, cleared when the
// switch closes. Program-wide, false at start.
bool PortOuvert();
// Back to the start state, for a new main window.
void reinitialiserDrapeauOuverture();
