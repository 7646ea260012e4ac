#pragma once

#include <QtGlobal>

// The report counter: program-wide, 0 at start, one more for each report that
// passes the credential check; its new value is the report's NUMERO.
qint32 CompteurRapports();
// Back to the start state, for a new main window.
void reinitialiserCompteurRapports();
