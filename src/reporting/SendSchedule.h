#pragma once

#include "GaugeRules.h"

#include <QObject>
#include <QTimer>

#include <functional>

class ReportSender;
struct Settings;

// The send schedule: a one-second tick counts up to the period while
// periodic sending is on, then sends a report; "Forcer" sends at once. The
// count and the period are the progress bar's Progress and MaxValue.
class SendSchedule final : public QObject
{
    Q_OBJECT

public:
    // portOpen tells whether the line is open and read, at the end of a
    // report: after a failed opening it is not, and the timer stays off. Everything given must
    // outlive the schedule.
    SendSchedule(ReportSender &sending, const Settings &settings, std::function<bool()> portOpen,
                 QObject *parent = nullptr);

    // One tick of tickTimer. Raises Error when the report it starts
    // cannot be built; the timer then stays off and the count full.
    void tick();
    // Empties the count and sends at once, unless a report is under way.
    // Raises Error as the tick does.
    void sendNow();
    // The period changed: the count's maximum follows.
    void setPeriod(qint32 period);

    // Switches the one-second timer on or off; switching on a running timer
    // does not restart its second.
    void setTimerActive(bool active);

    qint32 Progress() const { return m_gauge.progress(); }
    qint32 MaxValue() const { return m_gauge.maxValue(); }
    QTimer &tickTimer() { return m_timer; }
    bool isTimerActive() const { return m_timer.isActive(); }

Q_SIGNALS:
    // The count or its maximum changed.
    void countChanged();
    // A tick of the timer raised an error: what a handler's error box shows.
    void error(const QString &message);

private:
    void setCount(qint32 value);
    void onReportDelivered();
    void onReportFailed();

    ReportSender &m_sender;
    const Settings &m_settings;
    std::function<bool()> m_portOpen;
    QTimer m_timer;
    GaugeRules m_gauge;
    // The tick that started the report empties the count at its normal end.
    bool m_clearAfterReport = false;
};
