#include "SerialPortLine.h"

namespace {

QSerialPort::Parity parity(quint8 code)
{
    switch (code) {
    case 1:
        return QSerialPort::OddParity;
    case 2:
        return QSerialPort::EvenParity;
    case 3:
        return QSerialPort::MarkParity;
    case 4:
        return QSerialPort::SpaceParity;
    default:
        return QSerialPort::NoParity;
    }
}

QSerialPort::PinoutSignal signal(StatusLine line)
{
    switch (line) {
    case StatusLine::DCD:
        return QSerialPort::DataCarrierDetectSignal;
    case StatusLine::DSR:
        return QSerialPort::DataSetReadySignal;
    case StatusLine::CTS:
        return QSerialPort::ClearToSendSignal;
    case StatusLine::RI:
        return QSerialPort::RingIndicatorSignal;
    }
    return QSerialPort::NoSignal;
}

} // namespace

SerialPortLine::SerialPortLine(QString device)
    : m_device(std::move(device))
{
    m_port.setPortName(m_device);
}

SerialPortLine::~SerialPortLine()
{
    close();
}

bool SerialPortLine::open(qint32 baud, quint8 code)
{
    // QSerialPort::open reads the device's current settings and releases the
    // device itself when they cannot be read, so a failed open holds nothing.
    if (m_port.isOpen() || !m_port.open(QIODevice::ReadWrite))
        return false;

    // Settings the driver refuses are ignored: the board only needs the control
    // and status lines, so the line keeps whatever the driver allows.
    m_port.setBaudRate(baud);
    m_port.setDataBits(QSerialPort::Data8);
    m_port.setParity(parity(code));
    m_port.setFlowControl(QSerialPort::NoFlowControl);
    // The system raises DTR and RTS on open; the board must stay unpowered
    // until the port switch raises them itself.
    m_port.setDataTerminalReady(false);
    m_port.setRequestToSend(false);
    return true;
}

void SerialPortLine::close()
{
    if (m_port.isOpen())
        m_port.close();
}

bool SerialPortLine::break_(bool active)
{
    return m_port.isOpen() && m_port.setBreakEnabled(active);
}

bool SerialPortLine::dtr(bool active)
{
    return m_port.isOpen() && m_port.setDataTerminalReady(active);
}

bool SerialPortLine::rts(bool active)
{
    return m_port.isOpen() && m_port.setRequestToSend(active);
}

std::optional<bool> SerialPortLine::read(StatusLine line)
{
    if (!m_port.isOpen())
        return std::nullopt;
    // One fresh sample per read. A failed read gives NoSignal, which looks
    // like a board with every input off: only the error tells them apart
    // (a terminal with no modem lines refuses every read, with ENOTTY).
    m_port.clearError();
    const QSerialPort::PinoutSignals pinSignals = m_port.pinoutSignals();
    if (m_port.error() != QSerialPort::NoError)
        return std::nullopt;
    return pinSignals.testFlag(signal(line));
}
