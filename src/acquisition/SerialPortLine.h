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
    explicit SerialPortLine(QString peripherique);
    ~SerialPortLine() override;

    bool ouvrir(qint32 baud, quint8 parite) override;
    void fermer() override;
    bool estOuverte() const override { return m_port.isOpen(); }
    bool break_(bool actif) override;
    bool dtr(bool actif) override;
    bool rts(bool actif) override;
    std::optional<bool> lire(LigneEtat ligne) override;

    const QString &peripherique() const { return m_peripherique; }

private:
    QString m_peripherique;
    QSerialPort m_port;
};
