#pragma once

#include <acquisition/PortSwitch.h>
#include <reporting/ReportSender.h>
#include <reporting/SendSchedule.h>
#include <settings/Settings.h>

#include <optional>

// The report's parts joined as the engine joins them, for the suites that
// drive the schedule and the sender themselves: the settings, the sender of
// the last byte the port switch read, the schedule whose timer runs while
// the line is open.
struct ReportParts
{
    ReportParts()
    {
        QObject::connect(&switcher, &PortSwitch::stateChanged, &schedule, [this] {
            if (!switcher.openFlag())
                schedule.setTimerActive(false);
            else if (switcher.lineHeld())
                schedule.setTimerActive(true);
        });
    }
    ~ReportParts() { sending.abandon(); }
    ReportParts(const ReportParts &) = delete;
    ReportParts &operator=(const ReportParts &) = delete;

    const Settings &settings() const { return currentSettings; }
    // The devices, and the period when it changed, as the engine applies them.
    void applySettings(const Settings &s)
    {
        const bool period = s.period != currentSettings.period;
        currentSettings = s;
        switcher.portResolver().setDevices(currentSettings.devices);
        if (period)
            schedule.setPeriod(currentSettings.period);
    }
    // What closing the program does: the timer stops, the report under way
    // is dropped, the line is released.
    void stop()
    {
        schedule.setTimerActive(false);
        sending.abandon();
        switcher.release();
    }
    std::optional<quint8> value() const { return switcher.value(); }

    PortSwitch &portSwitch() { return switcher; }
    SendSchedule &sendSchedule() { return schedule; }
    ReportSender &reportSender() { return sending; }

    Settings currentSettings;
    ReportSender sending{
        currentSettings, [this] {
            return ReportSender::CurrentReading{switcher.value(), switcher.readingValid()};
        }};
    SendSchedule schedule{sending, currentSettings,
                          [this] { return switcher.openFlag() && switcher.lineHeld(); }};
    // Last: no cycle runs once the rest is going.
    PortSwitch switcher;
};
