#pragma once

#include <QtGlobal>

// One reading of the board, as the engine publishes it to every sink: the
// byte, which inputs changed since the reading before, whether the board was
// really read, and when whatever it shows happened.
struct Reading
{
    quint8 value = 0;   // D0 the least significant bit
    quint8 changed = 0; // the inputs that differ from the reading before
    // False when the line is released, its device went away or refuses the
    // status reads: the inputs then read all off.
    bool valid = false;
    // Milliseconds of the steady clock: a change this reading shows happened
    // between the start of the cycle before and the start of this one; it is
    // dated by the middle of that interval, within half a reading period of
    // the truth.
    qint64 instant = 0;
};
