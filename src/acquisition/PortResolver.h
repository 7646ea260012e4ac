#pragma once

#include <QMap>
#include <QString>

#include <memory>

class LineBackend;

// Which device a port number opens. The one place that knows it: by default
// COMn is /dev/ttyS(n-1) on Linux and COMn on Windows; the optional keys COM1
// to COM9 of the settings file name another device, "simulation" for the
// simulated board, or "script:<file>" for a simulated board of its own whose
// inputs follow the file (see SimulatedBoard::scripted).
class PortResolver final
{
public:
    static inline const QString Simulation = QStringLiteral("simulation");
    static inline const QString ScriptPrefix = QStringLiteral("script:");

    // Replaces the per-port devices (port number -> device name or "simulation").
    void setDevices(const QMap<int, QString> &devices) { m_devices = devices; }
    const QMap<int, QString> &devices() const { return m_devices; }

    // The device name a port number opens ("simulation" for the simulated
    // board); empty when the number names no device.
    QString device(int portNumber) const;

    // A fresh, unopened line for the port number, or null when it names no device.
    std::unique_ptr<LineBackend> createLine(int portNumber) const;

private:
    QMap<int, QString> m_devices;
};
