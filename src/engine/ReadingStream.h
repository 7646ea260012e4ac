#pragma once

#include "Reading.h"

#include <QObject>

#include <optional>

class PortSwitch;

// The one road out of the board: every cycle the port switch runs becomes
// one Reading, published once to every sink (the broker, the change reports,
// the periodic reports, the faces), in the order they joined. No sink reads
// the line or another sink.
class ReadingStream final : public QObject
{
    Q_OBJECT

public:
    explicit ReadingStream(PortSwitch &portSwitch, QObject *parent = nullptr);

    // The last reading published; none before the first cycle.
    const std::optional<Reading> &last() const { return m_last; }
    // Readings published so far.
    quint64 count() const { return m_count; }

Q_SIGNALS:
    void published(const Reading &reading);
    // The board stopped being read (its device went away) or is read again.
    void validityChanged(bool valid);

private:
    void take(quint8 value);

    PortSwitch &m_portSwitch;
    std::optional<Reading> m_last;
    quint64 m_count = 0;
};
