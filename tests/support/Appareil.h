#pragma once

#include "Pty.h"

#include <acquisition/PortResolver.h>
#include <acquisition/SimulatedBoard.h>

#include <QTest>

// A device behind a port that goes away while the port is open: the
// simulated board unplugged, or a pseudo-terminal whose other end is closed,
// as a USB adapter pulled out. Every suite that checks what an unplugged
// device does, at its own layer, runs over the same rows.
class Appareil final
{
public:
    // The rows of a test's _data function: a column "pty", true for the
    // pseudo-terminal.
    static void lignes()
    {
        QTest::addColumn<bool>("pty");
        QTest::newRow("carte simulee") << false;
        QTest::newRow("pseudo-terminal") << true;
    }

    explicit Appareil(bool pty)
        : m_pty(pty)
    {}

    bool valide() const { return !m_pty || m_terminal.valide(); }
    // What a settings file or the port resolver names it by.
    QString peripherique() const { return m_pty ? m_terminal.esclave() : PortResolver::Simulation; }

    void debrancher()
    {
        if (m_pty)
            m_terminal.fermerMaitre();
        else
            SimulatedBoard::partagee()->brancher(false);
    }

private:
    bool m_pty;
    Pty m_terminal;
};
