#pragma once

#include "LineBackend.h"

#include <QSerialPort>
#include <QString>

// A real serial device through QSerialPort: opened exclusively (Qt holds a
// lock file and, on Unix, TIOCEXCL), so a second opener fails, in this
// process or another.
class SerialPortLine final : public LineBackend
{
public:
    explicit SerialPortLine(QString device);
    ~SerialPortLine() override;

    bool open(qint32 baud, quint8 parity) override;
    void close() override;
    bool isOpen() const override { return m_port.isOpen(); }
    bool break_(bool active) override;
    bool dtr(bool active) override;
    bool rts(bool active) override;
    std::optional<bool> read(StatusLine line) override;

    const QString &device() const { return m_device; }

private:
    QString m_device;
    QSerialPort m_port;
};
