#include "ChangeReports.h"

#include "ReadingStream.h"

#include <acquisition/PortSwitch.h>
#include <reporting/ReportSender.h>
#include <settings/Settings.h>

#include <QDateTime>

ChangeReports::ChangeReports(ReadingStream &stream, ReportSender &sender, const Settings &settings,
                             QObject *parent)
    : QObject(parent)
    , m_sender(sender)
    , m_settings(settings)
{
    connect(&stream, &ReadingStream::published, this, &ChangeReports::take);
}

void ChangeReports::configure()
{
    m_detector.configure(m_settings.debounce, m_settings.maxChanges);
}

bool ChangeReports::active() const
{
    // Change reports go through the queue alone: without it (the window
    // without REPRISE=1) one report at a time stays the rule.
    return m_settings.change && m_sender.isKeeping();
}

void ChangeReports::flush()
{
    if (!active())
        return;
    if (const auto report = m_detector.flush())
        keep(*report);
}

void ChangeReports::take(const Reading &reading)
{
    if (!active())
        return;
    if (!reading.valid) {
        // A line released or gone reads all off: that is no change of the
        // inputs, and the next true reading starts afresh.
        m_detector.reset();
        return;
    }
    if (const auto report = m_detector.reading(reading.value, reading.instant))
        keep(*report);
}

void ChangeReports::keep(const ChangeDetector::ReportRequest &report)
{
    const qint64 since = PortSwitch::nowMs() - report.instant;
    m_sender.keepChangeReport(report.value, report.changes,
                              QDateTime::currentDateTime().addMSecs(-since));
}
