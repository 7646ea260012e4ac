#include "PortResolver.h"

#include "SerialPortLine.h"
#include "SimulatedBoard.h"

namespace PortResolver {

namespace {

QMap<int, QString> &table()
{
    static QMap<int, QString> instance;
    return instance;
}

} // namespace

void definirPeripheriques(const QMap<int, QString> &nouveaux)
{
    table() = nouveaux;
}

const QMap<int, QString> &peripheriques()
{
    return table();
}

QString peripherique(int numeroPort)
{
    const QString choisi = table().value(numeroPort).trimmed();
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

std::unique_ptr<LineBackend> creerLigne(int numeroPort)
{
    const QString nom = peripherique(numeroPort);
    if (nom.isEmpty())
        return nullptr;
    if (nom.compare(Simulation, Qt::CaseInsensitive) == 0)
        return std::make_unique<SimulatedLine>(SimulatedBoard::partagee());
    return std::make_unique<SerialPortLine>(nom);
}

} // namespace PortResolver
