#pragma once

#include <QObject>
#include <QString>
#include <QTimer>

#include <functional>

// Notices a line whose cycles stopped ending without an error: a driver stuck
// in a status read (an ioctl that never returns) holds the cycle under way
// for ever, and no reading, valid or not, says so. Checked from the owner's
// thread against the end of the last cycle, which the line's own thread
// writes, so that a busy owner is not taken for a stuck line.
class StallWatch final : public QObject
{
    Q_OBJECT

public:
    // lastCycleEnd gives when the last cycle ended, in milliseconds of the
    // steady clock; now gives the same clock's present.
    StallWatch(std::function<qint64()> lastCycleEnd, std::function<qint64()> now,
               QObject *parent = nullptr);

    // Cycles without an end for this long are a stall (a few seconds: far
    // beyond any cycle, short beside a watchdog's limit).
    void setLimit(int ms) { m_limitMs = ms; }
    int limit() const { return m_limitMs; }
    // Watched while the line is held; a stall said is forgotten at a stop.
    void watch(bool on);
    bool stalled() const { return m_stalled; }

Q_SIGNALS:
    // "La carte ne répond plus depuis 3 s : ...", once a stall.
    void stalledSince(const QString &message);
    // A cycle ended again after a stall.
    void resumed();

private:
    void check();

    std::function<qint64()> m_lastCycleEnd;
    std::function<qint64()> m_now;
    QTimer m_timer;
    int m_limitMs = 3000;
    bool m_stalled = false;
};
