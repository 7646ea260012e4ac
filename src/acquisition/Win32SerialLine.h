#pragma once

#include "LineBackend.h"

#include <QString>

// A real serial port through the Win32 communications calls, as Windows
// programs have always driven such boards: CreateFile opens it exclusively
// (share mode 0, so a second opener fails, in this process or another),
// SetCommState applies the line settings, EscapeCommFunction switches the
// break, DTR and RTS, and GetCommModemStatus samples the four status lines.
// Every call is synchronous: the handle is opened without overlapped I/O.
class Win32SerialLine final : public LineBackend
{
public:
    // The port's name as Windows knows it ("COM2"); names of ten and more
    // need the device namespace, which is added here for every name.
    explicit Win32SerialLine(QString device);
    ~Win32SerialLine() override;
    Win32SerialLine(const Win32SerialLine &) = delete;
    Win32SerialLine &operator=(const Win32SerialLine &) = delete;

    bool open(qint32 baud, quint8 parity) override;
    void close() override;
    bool isOpen() const override { return m_handle != nullptr; }
    bool break_(bool active) override;
    bool dtr(bool active) override;
    bool rts(bool active) override;
    std::optional<bool> read(StatusLine line) override;

    const QString &device() const { return m_device; }

private:
    bool escape(unsigned long function);

    QString m_device;
    // The port's HANDLE, null while not open (kept as void * so that this
    // header does not bring windows.h to every user of the line).
    void *m_handle = nullptr;
};
