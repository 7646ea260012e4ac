#pragma once

#include "Pty.h"

#include <acquisition/PortResolver.h>
#include <acquisition/SimulatedBoard.h>

#include <QTest>

// A device behind a port that goes away while the port is open: the
// simulated board unplugged, or a pseudo-terminal whose other end is closed,
// as a USB adapter pulled out. Every suite that checks what an unplugged
// device does, at its own layer, runs over the same rows.
class UnpluggableDevice final
{
public:
    // The rows of a test's _data function: a column "pty", true for the
    // pseudo-terminal.
    static void lines()
    {
        QTest::addColumn<bool>("pty");
        QTest::newRow("carte simulee") << false;
        QTest::newRow("pseudo-terminal") << true;
    }

    explicit UnpluggableDevice(bool pty)
        : m_pty(pty)
    {}

    bool valid() const { return !m_pty || m_terminal.valid(); }
    // What a settings file or the port resolver names it by.
    QString device() const { return m_pty ? m_terminal.devicePath() : PortResolver::Simulation; }

    void unplug()
    {
        if (m_pty)
            m_terminal.closeMaster();
        else
            SimulatedBoard::shared()->setPlugged(false);
    }

private:
    bool m_pty;
    Pty m_terminal;
};
