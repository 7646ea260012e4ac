#pragma once

#include <QtGlobal>

// The program's only access to the serial port: one line at a time, held in
// program-wide state, and twelve small operations on it. None raises or shows
// anything; every operation on a line that is not open returns false.

bool OuvrirPort(qint32 numeroPort, qint32 vitesse, quint8 parite);
void FermerPort();

bool SetBreak();
bool ClrBreak();
bool SetDTR();
bool ClrDTR();
bool SetRTS();
bool ClrRTS();

bool LireCTS();
bool LireDSR();
bool LireDCD();
bool LireRI();
