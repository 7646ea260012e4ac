/*
 * Turns a port number into a device name, then into a line backend. A nonblank configured entry
 * wins over the platform default. The names "simulation" and "script:" pick a simulated board
 * instead of a real port.
 */
#include "PortResolver.h"

#include "SimulatedBoard.h"

#ifdef Q_OS_WIN
#include "Win32SerialLine.h"
using SystemSerialLine = Win32SerialLine;
#else
#include "SerialPortLine.h"
using SystemSerialLine = SerialPortLine;
#endif

QString PortResolver::device(int portNumber) const
{
    // A missing key yields an empty string, and trimming makes a whitespace-only entry fall
    // through to the default too.
    const QString chosen = m_devices.value(portNumber).trimmed();
    if (!chosen.isEmpty())
        return chosen;
    if (portNumber < 1)
        return {};
#ifdef Q_OS_WIN
    return QStringLiteral("COM%1").arg(portNumber);
#else
    // Example: port 3 gives COM3 on Windows and /dev/ttyS2 elsewhere, since ttyS numbering starts
    // at zero.
    return QStringLiteral("/dev/ttyS%1").arg(portNumber - 1);
#endif
}

std::unique_ptr<LineBackend> PortResolver::createLine(int portNumber) const
{
    const QString name = device(portNumber);
    if (name.isEmpty())
        return nullptr;
    if (name.compare(Simulation, Qt::CaseInsensitive) == 0)
        return std::make_unique<SimulatedLine>(SimulatedBoard::shared());
    if (name.startsWith(ScriptPrefix, Qt::CaseInsensitive))
        return std::make_unique<SimulatedLine>(
            SimulatedBoard::scripted(name.mid(ScriptPrefix.size())));
    return std::make_unique<SystemSerialLine>(name);
}
