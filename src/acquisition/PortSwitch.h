#pragma once

#include "PortResolver.h"
#include "SerialLine.h"

#include <QObject>
#include <QString>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

class PacedReader;
class ReadingThread;

// The port switch and what it switches: the line, the open flag and the
// acquisition thread whose cycles read the board. It tells whoever listens
// what each cycle read.
//
// With a cadence, the line lives on a thread of its own (PacedReader), which
// runs the cycles at fixed times: a program that reports writes its queue to
// disk and talks to servers on the owner's thread, and a disk that takes
// 100 ms to sync must not hold the readings back (a pulse shorter than the
// stall would be lost); a window repaints on the owner's thread, at the
// screen's pace, not the board's. Each cycle's byte and start time reach the
// owner's thread in order, every one of them, in batches: at once when the
// byte or the board's state changed, otherwise within BatchMs, so that a
// board that holds still does not wake the owner a thousand times a second.
// The switch's own operations on the line wait for that thread.
class PortSwitch final : public QObject
{
    Q_OBJECT

public:
    explicit PortSwitch(QObject *parent = nullptr);
    ~PortSwitch() override;

    // One press of the switch. Closed, it opens the port that the selector's
    // text names (its fourth character only: "COM10" is COM1), starts the
    // cycles, sets the break and raises RTS and DTR; open (or failed), it
    // lowers RTS and DTR and releases the line. Returns whether the line is
    // held afterwards. Raises Error when the fourth character is not a
    // number; the open flag then stays set, as after a failed opening.
    bool press(const QString &selectorText);

    // Releases the line and opens it again, the switch staying on "Fermer":
    // how a program with nobody at the screen gets its board back after the
    // device went away. Closed, it is one press. Returns whether the line is
    // held. Raises Error as the press.
    bool reopen(const QString &selectorText);

    // The port number the selector's text names: its fourth character only
    // ("COM10" is COM1). Raises Error when that is no number.
    static qint32 portNumber(const QString &selectorText);

    // Lowers RTS and DTR, releases the line and stops the cycles after one
    // last (all off) reading, leaving the switch as it is: what closing the
    // window does, and the closing half of the switch.
    void release();

    // The open flag: set from the moment an opening starts until the next
    // press closes, whether or not the opening succeeded.
    bool openFlag() const { return m_openFlag; }
    // Whether the last opening got the line and it is still held: with the
    // open flag, what the switch shows (whoever runs it names the states).
    bool lineHeld() const { return m_line.isHeld(); }

    // One acquisition cycle on the line, told at once; what the acquisition
    // thread runs.
    void readInputs();

    // The byte the last cycle read; none before the first cycle.
    std::optional<quint8> value() const { return m_value; }
    // When the last cycle began, in milliseconds of the steady clock
    // (PortSwitch::nowMs()): whatever it read had happened by then.
    qint64 lastCycleStart() const { return m_cycleStart; }
    // When the cycle before it began (0 before the second cycle): a change
    // the last cycle read happened between the two starts.
    qint64 previousCycleStart() const { return m_previousCycleStart; }
    // When the last cycle ended, in milliseconds of the steady clock; written
    // where the line lives, so that a cycle stuck in a status read (a driver
    // that never returns) shows here even while no reading reaches the owner.
    qint64 lastCycleEnd() const { return m_cycleEnd.load(std::memory_order_relaxed); }
    // Milliseconds of the steady clock the cycles are timed by.
    static qint64 nowMs();
    // Whether the last cycle really read the board: false when the line is
    // released, its device went away or refuses the status reads (the inputs
    // then read all off).
    bool readingValid() const { return m_readingValid; }

    // How often the cycles run: 0 (the default) hands them to the owner's
    // thread over and over with no pause, as fast as they go (what the window
    // did before it had a cadence: a whole core); N runs N cycles a second on
    // the line's own thread. Set before the first opening.
    void setCadence(int cyclesPerSecond) { m_cadence = cyclesPerSecond; }
    int cadence() const { return m_cadence; }

    // Readings not yet told that hold the same byte wait at most this long
    // for the owner's thread. A change is told at once, so nothing the owner
    // shows or sends waits for it: only the ON time of a held input reaches
    // the counters this much later. At 10 ms, a service reading 100 times a
    // second woke its main thread at every other cycle; each wake-up costs
    // tens of microseconds of a core on a virtual machine.
    static constexpr qint64 BatchMs = 50;

    // With a cadence: tells at once the readings made and not yet told (the
    // engine's last look before it stops). Call on the owner's thread.
    void tellReadings();

    // With a cadence: the cycles run, and those that started late (see
    // PacedReader::lateCycles()), since the first opening; 0 without.
    quint64 pacedCycles() const;
    quint64 lateCycles() const;
    // Whether the line's thread runs at a real-time priority; false without
    // a cadence, and until its thread has asked.
    bool realTimeReading() const;

    PortResolver &portResolver() { return m_resolver; }
    const PortResolver &portResolver() const { return m_resolver; }
    SerialLine &serialLine() { return m_line; }
    ReadingThread *readingThread() const { return m_thread.get(); }
    PacedReader *pacedReader() const { return m_reader.get(); }

Q_SIGNALS:
    // The open flag or the line's holding changed (see openFlag() and
    // lineHeld()).
    void stateChanged();
    // After each cycle: the byte, D0 the least significant bit.
    void inputsRead(quint8 value);
    // The board stopped being read (its device went away) or is read again.
    // A line whose status reads fail from its opening is never read, and
    // this is not emitted.
    void readingValidChanged(bool valid);

private:
    bool openLine(const QString &selectorText);

    PortResolver m_resolver;
    SerialLine m_line{m_resolver};
    bool m_openFlag = false;
    std::optional<quint8> m_value;
    bool m_readingValid = false;
    qint64 m_cycleStart = 0;
    qint64 m_previousCycleStart = 0;
    // Runs f where the line lives, and waits for it.
    void runOnLineThread(const std::function<void()> &f);
    // The cycle itself, where the line lives: its byte, whether it really
    // read the board, when it and the cycle before began.
    struct Cycle
    {
        quint8 value = 0;
        bool boardRead = false;
        qint64 start = 0;
        qint64 previous = 0;
        quint64 generation = 0;
    };
    Cycle cycle();
    void take(const Cycle &c);
    // Where the line lives: the cycles stop, RTS and DTR fall, the line is
    // released.
    void shutDownLine();
    // On the line's thread, at each due time: one cycle, put in the batch.
    void pacedCycle();
    // On the owner's thread: the readings of the batch, told in order.
    void takeBatch();

    int m_cadence = 0;
    bool m_pacedCyclesOn = false;
    // With a cadence: the line's thread, which runs the cycles.
    std::unique_ptr<PacedReader> m_reader;
    // Cycles queued from before a release are not told after it.
    quint64 m_generation = 0;
    quint64 m_lineGeneration = 0;
    // Where the line lives: the last cycle's start, and its byte and state
    // (none after an opening: the first cycle is always told at once).
    qint64 m_lineCycleStart = 0;
    std::optional<std::pair<quint8, bool>> m_lastPaced;
    // The readings the line's thread has made and the owner not yet taken,
    // and whether the owner was told to take them.
    std::mutex m_batchLock;
    std::vector<Cycle> m_batch;
    std::vector<Cycle> m_spare; // on the owner's thread
    bool m_batchAnnounced = false;
    std::atomic<qint64> m_cycleEnd{0};
    // Declared last: destroyed first, so that no cycle runs on a line being
    // released.
    std::unique_ptr<ReadingThread> m_thread;
};
