#pragma once

#include "Reading.h"

#include <reporting/ReportSender.h>
#include <reporting/SendSchedule.h>

#include <QObject>

#include <functional>
#include <optional>

class ReadingStream;
struct Settings;

// Periodic reports as a sink of the readings: the send schedule counts the
// period and, when it is full or "Forcer" is pressed, the sender makes a
// report of the last reading this sink took.
class PeriodicReports final : public QObject
{
    Q_OBJECT

public:
    // portOpen tells whether the line is open and read, at the end of a
    // report. The sender and the settings must outlive this object.
    PeriodicReports(ReadingStream &stream, ReportSender &sender, const Settings &settings,
                    std::function<bool()> portOpen, QObject *parent = nullptr);

    // What the sender reports: the last byte read (none before the first
    // reading), and whether the board was really read.
    ReportSender::CurrentReading latest() const;

    SendSchedule &schedule() { return m_schedule; }
    const SendSchedule &schedule() const { return m_schedule; }

private:
    std::optional<Reading> m_latest;
    SendSchedule m_schedule;
};
