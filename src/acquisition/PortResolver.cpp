#include "PortResolver.h"

#include "SimulatedBoard.h"

#ifdef Q_OS_WIN
#include "Win32SerialLine.h"
using SystemSerialLine = Win32SerialLine;
#else
#include "SerialPortLine.h"
using SystemSerialLine = SerialPortLine;
#endif

QString PortResolver::peripherique(int numeroPort) const
{
    const QString choisi = m_peripheriques.value(numeroPort).trimmed();
    if (!choisi.isEmpty())
        return choisi;
    if (numeroPort < 1)
        return {};
#ifdef Q_OS_WIN
    return QStringLiteral("COM%1").arg(numeroPort);
#else
    return QStringLiteral("/dev/ttyS%1").arg(numeroPort - 1);
#endif
}

std::unique_ptr<LineBackend> PortResolver::creerLigne(int numeroPort) const
{
    const QString nom = peripherique(numeroPort);
    if (nom.isEmpty())
        return nullptr;
    if (nom.compare(Simulation, Qt::CaseInsensitive) == 0)
        return std::make_unique<SimulatedLine>(SimulatedBoard::partagee());
    if (nom.startsWith(PrefixeScript, Qt::CaseInsensitive))
        return std::make_unique<SimulatedLine>(
            SimulatedBoard::scriptee(nom.mid(PrefixeScript.size())));
    return std::make_unique<SystemSerialLine>(nom);
}
