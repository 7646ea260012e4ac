#include "ReadingStream.h"

#include <acquisition/PortSwitch.h>

ReadingStream::ReadingStream(PortSwitch &portSwitch, QObject *parent)
    : QObject(parent)
    , m_portSwitch(portSwitch)
{
    connect(&m_portSwitch, &PortSwitch::readingValidChanged, this, &ReadingStream::validityChanged);
    connect(&m_portSwitch, &PortSwitch::inputsRead, this, &ReadingStream::take);
}

void ReadingStream::take(quint8 value)
{
    // The end of the cycle would add the cycle's own time, and the
    // interval's start or end up to a whole period: the middle is nearest.
    const qint64 start = m_portSwitch.lastCycleStart();
    const qint64 before = m_portSwitch.previousCycleStart();
    Reading reading;
    reading.value = value;
    reading.changed = m_last ? quint8(m_last->value ^ value) : quint8(0xFF);
    reading.valid = m_portSwitch.readingValid();
    reading.instant = before > 0 ? before + (start - before) / 2 : start;
    m_last = reading;
    ++m_count;
    Q_EMIT published(reading);
}
