#pragma once

#include "LineBackend.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QString>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

// A stand-in for the interface board, wired the way the real one is: powered
// only while RTS and DTR are both high, and showing on DCD, DSR, CTS and RI
// the half of its eight inputs that the break condition selects.
//
// Its inputs are either set (tests), changed at every acquisition cycle (the
// soak bench), read from a script file (tests, benchmarks and the demo, which
// make changes at chosen times from another process) or, by default, count up
// once a second so that someone without a board can watch the program work.
class SimulatedBoard final
{
public:
    // The board that the port devices named "simulation" are wired to.
    static std::shared_ptr<SimulatedBoard> shared();

    // A board of its own whose inputs follow a script file, read again as
    // each acquisition cycle begins. The file holds either the byte in
    // decimal ("37"), or "alterne A B N": A, then B and A in turn, one value
    // a cycle, N changes in all, then the last value stays; or
    // "impulsions T0 N HAUT BAS A B": N pulses by the wall clock from T0
    // (milliseconds since 1970 UTC), each B for HAUT ms then A for BAS ms,
    // A before and after, so that whoever wrote the file knows every edge's
    // true time. A pattern starts when the file's text changes; a file that
    // is missing, is no plain file or holds anything else leaves the inputs
    // as they were.
    static std::shared_ptr<SimulatedBoard> scripted(const QString &path);

    void setInputs(quint8 inputs)
    {
        m_mode = Mode::Fixed;
        m_fixedInputs = inputs;
    }
    void countEverySecond() { m_mode = Mode::EverySecond; }
    // The inputs take a new value each time the break is set, which is where
    // every acquisition cycle begins; all 256 values come round in turn.
    void changeEveryCycle() { m_mode = Mode::EveryCycle; }
    quint8 inputs() const;

    // Pulls the board's cable out (or puts it back): an unplugged board is a
    // device that has gone away, and every operation on it fails.
    void setPlugged(bool plugged) { m_plugged = plugged; }
    bool isPlugged() const { return m_plugged; }

    // From now on a status read does not return until releaseReads(), as a
    // driver stuck in an ioctl: the cycle under way never ends, and nothing
    // says why. Called from any thread.
    void holdReads();
    void releaseReads();

    // What the board sees of the PC's outputs, for tests.
    bool rts() const { return m_rts; }
    bool dtr() const { return m_dtr; }
    bool inBreak() const { return m_break; }
    bool isInUse() const { return m_inUse; }

private:
    friend class SimulatedLine;

    enum class Mode
    {
        EverySecond,
        Fixed,
        EveryCycle,
        Script
    };

    // Follows the script file, once a cycle.
    void readScript();
    // The script file's first 200 bytes; nothing when it is missing or not
    // a plain file.
    std::optional<QByteArray> readScriptFile() const;
    void parseScript(const QByteArray &text);

    bool isPowered() const { return m_rts && m_dtr; }
    // Where a status read waits while reads are held.
    void waitWhileHeld();
    bool state(StatusLine line) const;

    Mode m_mode = Mode::EverySecond;
    quint8 m_fixedInputs = 0;
    QString m_script;
    QByteArray m_scriptText;
    QByteArray m_scriptPath; // m_script in the system's encoding
    // "alterne A B N": the two values, the changes left to make.
    quint8 m_alternateA = 0;
    quint8 m_alternateB = 0;
    qint64 m_changesLeft = 0;
    // "impulsions": the first pulse's start, the pulses, their two lengths.
    struct Pulses
    {
        qint64 start = 0;
        qint64 count = 0;
        qint64 high = 0;
        qint64 low = 0;
        quint8 value(qint64 ms, quint8 a, quint8 b) const;
    };
    std::optional<Pulses> m_pulses;
    QElapsedTimer m_clock;
    bool m_plugged = true;
    bool m_inUse = false;
    bool m_rts = false;
    bool m_dtr = false;
    bool m_break = false;
    std::mutex m_holdLock;
    std::condition_variable m_holdReleased;
    bool m_readsHeld = false;
};

// The serial line of a simulated board.
class SimulatedLine final : public LineBackend
{
public:
    explicit SimulatedLine(std::shared_ptr<SimulatedBoard> board);
    ~SimulatedLine() override;

    bool open(qint32 baud, quint8 parity) override;
    void close() override;
    bool isOpen() const override { return m_open; }
    bool break_(bool active) override;
    bool dtr(bool active) override;
    bool rts(bool active) override;
    std::optional<bool> read(StatusLine line) override;

private:
    bool isUsable() const { return m_open && m_board->m_plugged; }

    std::shared_ptr<SimulatedBoard> m_board;
    bool m_open = false;
};
