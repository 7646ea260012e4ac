#include "Win32SerialLine.h"

#include <qt_windows.h>

Win32SerialLine::Win32SerialLine(QString device)
    : m_device(std::move(device))
{}

Win32SerialLine::~Win32SerialLine()
{
    close();
}

bool Win32SerialLine::open(qint32 baud, quint8 parity)
{
    if (m_handle)
        return false;
    const QString path =
        m_device.startsWith(u"\\\\.\\") ? m_device : QStringLiteral("\\\\.\\") + m_device;
    HANDLE handle =
        CreateFileW(reinterpret_cast<const wchar_t *>(path.utf16()), GENERIC_READ | GENERIC_WRITE,
                    0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        return false;

    // A port whose settings cannot be read is released at once rather than
    // held until the next press: nothing could be done with it meanwhile,
    // and holding it would only keep other programs off a broken device.
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    if (!GetCommState(handle, &dcb)) {
        CloseHandle(handle);
        return false;
    }
    dcb.BaudRate = static_cast<DWORD>(baud);
    dcb.ByteSize = 8;
    dcb.Parity = parity;
    // No parity check, no hardware or software flow control, and DTR and RTS
    // disabled, so that they stay low until switched on. Binary mode stays
    // on: it is the only one Windows has, and no data byte crosses the line.
    dcb.fBinary = TRUE;
    dcb.fParity = 0;
    dcb.fOutxCtsFlow = 0;
    dcb.fOutxDsrFlow = 0;
    dcb.fDtrControl = DTR_CONTROL_DISABLE;
    dcb.fDsrSensitivity = 0;
    dcb.fTXContinueOnXoff = 0;
    dcb.fOutX = 0;
    dcb.fInX = 0;
    dcb.fErrorChar = 0;
    dcb.fNull = 0;
    dcb.fRtsControl = RTS_CONTROL_DISABLE;
    dcb.fAbortOnError = 0;
    // Settings the driver refuses are ignored: the board only needs the
    // control and status lines, so the port keeps whatever it allows.
    SetCommState(handle, &dcb);
    // And should it refuse them, the board still stays unpowered until the
    // port switch raises DTR and RTS itself.
    EscapeCommFunction(handle, CLRDTR);
    EscapeCommFunction(handle, CLRRTS);
    m_handle = handle;
    return true;
}

void Win32SerialLine::close()
{
    if (m_handle) {
        CloseHandle(static_cast<HANDLE>(m_handle));
        m_handle = nullptr;
    }
}

bool Win32SerialLine::escape(unsigned long function)
{
    return m_handle && EscapeCommFunction(static_cast<HANDLE>(m_handle), function) != 0;
}

bool Win32SerialLine::break_(bool active)
{
    return escape(active ? SETBREAK : CLRBREAK);
}

bool Win32SerialLine::dtr(bool active)
{
    return escape(active ? SETDTR : CLRDTR);
}

bool Win32SerialLine::rts(bool active)
{
    return escape(active ? SETRTS : CLRRTS);
}

std::optional<bool> Win32SerialLine::read(StatusLine line)
{
    // One call per read: two reads are two samples of the lines.
    DWORD status = 0;
    if (!m_handle || !GetCommModemStatus(static_cast<HANDLE>(m_handle), &status))
        return std::nullopt;
    DWORD bit = 0;
    switch (line) {
    case StatusLine::DCD:
        bit = MS_RLSD_ON;
        break;
    case StatusLine::DSR:
        bit = MS_DSR_ON;
        break;
    case StatusLine::CTS:
        bit = MS_CTS_ON;
        break;
    case StatusLine::RI:
        bit = MS_RING_ON;
        break;
    }
    return (status & bit) != 0;
}
