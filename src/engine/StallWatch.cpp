/*
 * Polls four times a second how long ago the last cycle ended. It signals once when that age
 * reaches the limit, and once when it falls back below.
 */
#include "StallWatch.h"

#include <QtMath>

StallWatch::StallWatch(std::function<qint64()> lastCycleEnd, std::function<qint64()> now,
                       QObject *parent)
    : QObject(parent)
    , m_lastCycleEnd(std::move(lastCycleEnd))
    , m_now(std::move(now))
{
    m_timer.setObjectName(QStringLiteral("StallWatch"));
    m_timer.setInterval(250);
    connect(&m_timer, &QTimer::timeout, this, &StallWatch::check);
}

void StallWatch::watch(bool on)
{
    if (on) {
        m_timer.start();
        return;
    }
    m_timer.stop();
    // No resumed() is emitted here: a stopped line has not recovered.
    m_stalled = false;
}

void StallWatch::check()
{
    // With the 3000 ms limit and 250 ms polls, a stall is said between 3.0 and 3.25 s after the
    // last cycle ended.
    const qint64 since = m_now() - m_lastCycleEnd();
    if (since < m_limitMs) {
        if (m_stalled) {
            m_stalled = false;
            Q_EMIT resumed();
        }
        return;
    }
    if (m_stalled)
        return;
    m_stalled = true;
    // The seconds are floored, so 3240 ms reads as 3.
    Q_EMIT stalledSince(
        QStringLiteral("La carte ne répond plus depuis %1 s : une lecture de ses lignes d'état "
                       "ne se termine pas (pilote bloqué ?)")
            .arg(qFloor(since / 1000.0)));
}
