#pragma once

#include "CounterFile.h"
#include "Reading.h"

#include <settings/Settings.h>

#include <QList>
#include <QObject>

#include <memory>
#include <optional>

class ReadingStream;

// The counters of [COMPTEURS] as a sink of the readings: every reading, not
// only the reported ones, so that a pulse shorter than a period counts.
// A pulse is an input going from OFF to ON between two readings of a board
// really read; time ON is the time between two such readings while the
// first showed the input ON. Nothing is counted across a reading that was
// not one of the board (the line released or gone), nor from before the
// first reading: an edge not seen, or time while the program was stopped,
// is no count.
//
// The values are kept in the state folder (CounterFile): noted at each pulse
// (and each whole second ON), synced before any report or message carries
// them. What a report or a message carries is what was synced, never more:
// after any stop, the values go on from at least what was sent.
class Counters final : public QObject
{
    Q_OBJECT

public:
    explicit Counters(ReadingStream &stream, QObject *parent = nullptr);
    ~Counters() override;

    // The counters of the settings, their values kept in folder (opened at
    // the first counters given, held until stop()). False, with the reason
    // in error(), when the folder cannot be used: nothing is then counted.
    bool configure(const QList<Settings::Counter> &counters, const QString &folder);
    bool active() const { return !m_counters.isEmpty() && m_file; }
    QString error() const { return m_error; }
    const QList<Settings::Counter> &counters() const { return m_counters; }

    // The values as the wire carries them (pulses, whole seconds ON), in the
    // order of counters(), synced to disk first. When they could not be
    // synced: the last values that were (said once by failed()).
    QList<qint64> durable();
    // The values counted so far, synced or not, as the wire would carry them.
    QList<qint64> current() const;

    // Readings stop (the line is released): the next one starts afresh.
    void interrupt() { m_previous.reset(); }
    // Syncs the values and lets the folder go.
    void stop();

Q_SIGNALS:
    // A value as the wire carries it went up.
    void changed();
    // The values could not be kept: what the log says (once an outage).
    void failed(const QString &message);

private:
    void take(const Reading &reading);
    qint64 wireValue(const Settings::Counter &counter, qint64 kept) const;

    QList<Settings::Counter> m_counters;
    std::unique_ptr<CounterFile> m_file;
    // The values counted (pulses, milliseconds ON) and those last synced,
    // in the order of m_counters.
    QList<qint64> m_counted;
    QList<qint64> m_synced;
    bool m_unsynced = false;
    bool m_failureSaid = false;
    std::optional<Reading> m_previous;
    QString m_error;
};
