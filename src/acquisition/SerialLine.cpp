/*
 * Holds at most one backend, made by the resolver. open replaces it, close drops it, and each
 * control or status operation first checks that a backend exists and is open. Status reads also
 * keep a sticky failure flag that readsSucceeded reports and clears.
 */
#include "SerialLine.h"

#include "LineBackend.h"

SerialLine::SerialLine(const PortResolver &resolver)
    : m_resolver(resolver)
{}

SerialLine::~SerialLine()
{
    close();
}

template<typename Operation> bool SerialLine::withOpenLine(Operation &&operation)
{
    LineBackend *l = m_line.get();
    // Short-circuit: the operation is not called at all when there is no open backend, and the
    // result is then false.
    return l != nullptr && l->isOpen() && operation(*l);
}

bool SerialLine::open(qint32 portNumber, qint32 baudRate, quint8 parity)
{
    // Only called on a released line, but releasing first costs nothing and
    // keeps a stray second call from leaking the first device.
    close();
    std::unique_ptr<LineBackend> backend = m_resolver.createLine(portNumber);
    // On failure m_line is already null from the close above, so isHeld reports false.
    if (!backend || !backend->open(baudRate, parity))
        return false;
    m_line = std::move(backend);
    return true;
}

void SerialLine::close()
{
    if (m_line) {
        // The backend is closed before it is destroyed.
        m_line->close();
        m_line.reset();
    }
}

bool SerialLine::setBreak()
{
    return withOpenLine([](LineBackend &l) { return l.break_(true); });
}
bool SerialLine::clearBreak()
{
    return withOpenLine([](LineBackend &l) { return l.break_(false); });
}
bool SerialLine::setDtr()
{
    return withOpenLine([](LineBackend &l) { return l.dtr(true); });
}
bool SerialLine::clearDtr()
{
    return withOpenLine([](LineBackend &l) { return l.dtr(false); });
}
bool SerialLine::setRts()
{
    return withOpenLine([](LineBackend &l) { return l.rts(true); });
}
bool SerialLine::clearRts()
{
    return withOpenLine([](LineBackend &l) { return l.rts(false); });
}

bool SerialLine::read(StatusLine line)
{
    LineBackend *l = m_line.get();
    // A read with no open backend counts as failed, just like a backend read that returns no
    // value.
    const std::optional<bool> wasRead =
        l != nullptr && l->isOpen() ? l->read(line) : std::optional<bool>();
    // The flag stays set until readsSucceeded clears it, so one failed read marks the whole cycle.
    if (!wasRead)
        m_readFailed = true;
    return wasRead.value_or(false);
}

bool SerialLine::readCts()
{
    return read(StatusLine::CTS);
}
bool SerialLine::readDsr()
{
    return read(StatusLine::DSR);
}
bool SerialLine::readDcd()
{
    return read(StatusLine::DCD);
}
bool SerialLine::readRi()
{
    return read(StatusLine::RI);
}
