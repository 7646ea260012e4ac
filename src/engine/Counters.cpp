/*
 * Counts, for each configured input bit, its OFF-to-ON pulses or its milliseconds ON, from every
 * reading the stream publishes. The values are kept in a CounterFile. take() adds to m_counted and
 * notes the file. durable() syncs the file and returns the last synced values in wire units, while
 * current() returns the unsynced counts. Counting runs only after configure() succeeds (active()),
 * and stop(), also run by the destructor, syncs before letting the file go.
 */
#include "Counters.h"

#include "ReadingStream.h"

#include <algorithm>

Counters::Counters(ReadingStream &stream, QObject *parent)
    : QObject(parent)
{
    connect(&stream, &ReadingStream::published, this, &Counters::take);
    connect(&stream, &ReadingStream::validityChanged, this, [this](bool valid) {
        if (!valid)
            interrupt();
    });
}

Counters::~Counters()
{
    stop();
}

bool Counters::configure(const QList<Settings::Counter> &counters, const QString &folder)
{
    // Same counters with the file already open, or no counters at all, change nothing, so
    // reapplying unchanged settings neither reopens nor resyncs.
    if (counters == m_counters && (counters.isEmpty() || m_file))
        return true;
    // What was counted under the old lines stays in the file, for the day
    // they come back.
    if (m_file) {
        for (qsizetype i = 0; i < m_counters.size(); ++i)
            m_file->set(m_counters[i].name(), m_counted[i]);
    }
    m_counters.clear();
    m_counted.clear();
    m_synced.clear();
    m_error.clear();
    if (counters.isEmpty())
        return true;
    // A new folder first syncs and releases the old file; if opening fails, m_file stays null and
    // active() is false.
    if (!m_file || m_file->folder() != folder) {
        stop();
        auto file = std::make_unique<CounterFile>(folder);
        if (!file->open()) {
            m_error = file->error();
            return false;
        }
        m_file = std::move(file);
    }
    for (const Settings::Counter &c : counters)
        m_counted << m_file->value(c.name());
    // The live file may hold more than the synced one: whatever a report
    // may carry must be synced first.
    if (!m_file->sync()) {
        m_error = m_file->error();
        // With the file dropped and m_counters left empty, nothing counts until a later
        // configure() succeeds.
        m_file.reset();
        m_counted.clear();
        return false;
    }
    m_counters = counters;
    m_synced = m_counted;
    m_unsynced = false;
    return true;
}

qint64 Counters::wireValue(const Settings::Counter &counter, qint64 kept) const
{
    // Whole seconds on the wire; the milliseconds left over stay counted.
    return counter.kind == Settings::Counter::Kind::OnTime ? kept / 1000 : kept;
}

void Counters::take(const Reading &reading)
{
    if (!reading.valid) {
        m_previous.reset();
        return;
    }
    if (active() && m_previous) {
        bool noted = false;
        bool wire = false;
        // A reading stamped before the previous one adds no time rather than subtracting.
        const qint64 elapsed = std::max<qint64>(0, reading.instant - m_previous->instant);
        for (qsizetype i = 0; i < m_counters.size(); ++i) {
            const int input = m_counters[i].input;
            // Bit input of the byte: input 3 with value 0b1000 is on.
            const bool wasOn = (m_previous->value >> input) & 1;
            const bool on = (reading.value >> input) & 1;
            qint64 &counted = m_counted[i];
            if (m_counters[i].kind == Settings::Counter::Kind::Pulses) {
                if (!wasOn && on) {
                    ++counted;
                    noted = wire = true;
                }
            } else if (wasOn && elapsed > 0) {
                // Example: 1800 ms counted plus 300 elapsed gives 2100, so whole seconds go from 1
                // to 2 and the change is both noted and wired.
                const qint64 seconds = counted / 1000;
                counted += elapsed;
                m_unsynced = true;
                // Noted at each whole second and when the input goes off:
                // a kill loses less than a second of it.
                if (counted / 1000 != seconds)
                    noted = wire = true;
                // Going off is noted for the file but not wired, since the whole seconds may be
                // unchanged.
                noted = noted || !on;
            }
        }
        if (noted) {
            m_unsynced = true;
            for (qsizetype i = 0; i < m_counters.size(); ++i)
                m_file->set(m_counters[i].name(), m_counted[i]);
            // A failure shows at the next sync, which is what is sent.
            m_file->note();
        }
        if (wire)
            Q_EMIT changed();
    }
    m_previous = reading;
}

QList<qint64> Counters::durable()
{
    if (m_unsynced && m_file) {
        for (qsizetype i = 0; i < m_counters.size(); ++i)
            m_file->set(m_counters[i].name(), m_counted[i]);
        if (m_file->sync()) {
            m_synced = m_counted;
            m_unsynced = false;
            m_failureSaid = false;
        } else if (!m_failureSaid) {
            m_failureSaid = true;
            Q_EMIT failed(m_file->error() +
                          QStringLiteral(" : les rapports portent les dernières valeurs "
                                         "enregistrées"));
        }
    }
    QList<qint64> values;
    for (qsizetype i = 0; i < m_counters.size(); ++i)
        values << wireValue(m_counters[i], m_synced.value(i));
    return values;
}

QList<qint64> Counters::current() const
{
    QList<qint64> values;
    for (qsizetype i = 0; i < m_counters.size(); ++i)
        values << wireValue(m_counters[i], m_counted.value(i));
    return values;
}

void Counters::stop()
{
    if (!m_file)
        return;
    durable();
    m_file.reset();
    m_previous.reset();
}
