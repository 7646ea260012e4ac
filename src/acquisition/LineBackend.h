#pragma once

#include <QtGlobal>

#include <optional>

// The four modem-status inputs of a serial line.
enum class StatusLine
{
    DCD,
    DSR,
    CTS,
    RI
};

// One serial line as the twelve line operations need it: open and release it,
// switch the three outputs, sample the four status inputs. Every operation of
// a line that is not open returns false and does nothing.
class LineBackend
{
public:
    virtual ~LineBackend() = default;

    // Opens the line exclusively with the given baud rate and parity
    // (0 none, 1 odd, 2 even, 3 mark, 4 space), 8 data bits, no flow control,
    // DTR and RTS low. False when the line cannot be had.
    virtual bool open(qint32 baud, quint8 parity) = 0;
    virtual void close() = 0;
    virtual bool isOpen() const = 0;

    virtual bool break_(bool active) = 0;
    virtual bool dtr(bool active) = 0;
    virtual bool rts(bool active) = 0;

    // One fresh sample of a status input; nothing when the device refused
    // the read (a device with no modem lines, one gone away, a line not open).
    virtual std::optional<bool> read(StatusLine line) = 0;
};
