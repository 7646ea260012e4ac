#pragma once

#include <QMap>
#include <QString>

#include <memory>

class LineBackend;

// Which device a port number opens. The one place that knows it: by default
// COMn is /dev/ttyS(n-1) on Linux and COMn on Windows; the optional keys COM1
// to COM9 of the settings file name another device, "simulation" for the
// simulated board, or "script:<file>" for a simulated board of its own whose
// inputs follow the file (see SimulatedBoard::scriptee).
class PortResolver final
{
public:
    static inline const QString Simulation = QStringLiteral("simulation");
    static inline const QString PrefixeScript = QStringLiteral("script:");

    // Replaces the per-port devices (port number -> device name or "simulation").
    void definirPeripheriques(const QMap<int, QString> &peripheriques)
    {
        m_peripheriques = peripheriques;
    }
    const QMap<int, QString> &peripheriques() const { return m_peripheriques; }

    // The device name a port number opens ("simulation" for the simulated
    // board); empty when the number names no device.
    QString peripherique(int numeroPort) const;

    // A fresh, unopened line for the port number, or null when it names no device.
    std::unique_ptr<LineBackend> creerLigne(int numeroPort) const;

private:
    QMap<int, QString> m_peripheriques;
};
