#pragma once

#include "SerialLine.h"

#include <array>

// One acquisition cycle on the line: break set, DCD DSR CTS RI read; break
// cleared, the same four read again. After each read, showInput(entree, actif)
// is called before the next line operation. Returns the byte, D0 the least
// significant bit. When lue is given, it tells whether the board was really
// read: both break operations and all eight status reads worked (on a device
// that went away they fail, on a device with no modem lines the reads fail;
// every input then reads off).
template<typename ShowInput>
quint8 runAcquisitionCycle(SerialLine &line, ShowInput &&showInput, bool *boardRead = nullptr)
{
    // Which input each read carries, in the order the reads are made.
    using CurrentReading = bool (SerialLine::*)();
    struct Step
    {
        CurrentReading read;
        int input;
    };
    static constexpr std::array<Step, 4> withBreak{{{&SerialLine::readDcd, 1},
                                                    {&SerialLine::readDsr, 3},
                                                    {&SerialLine::readCts, 4},
                                                    {&SerialLine::readRi, 6}}};
    static constexpr std::array<Step, 4> withoutBreak{{{&SerialLine::readDcd, 0},
                                                       {&SerialLine::readDsr, 2},
                                                       {&SerialLine::readCts, 5},
                                                       {&SerialLine::readRi, 7}}};

    unsigned value = 0;
    const auto readGroup = [&](const std::array<Step, 4> &group) {
        for (const Step &step : group) {
            const bool active = (line.*step.read)();
            showInput(step.input, active);
            if (active)
                value |= 1u << step.input;
        }
    };
    line.readsSucceeded(); // a record of this cycle's reads alone
    const bool breakSet = line.setBreak();
    readGroup(withBreak);
    const bool breakCleared = line.clearBreak();
    readGroup(withoutBreak);
    if (boardRead)
        *boardRead = breakSet && breakCleared && line.readsSucceeded();
    return static_cast<quint8>(value);
}
