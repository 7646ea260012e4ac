/*
 * Keeps the last reading published so the sender can report it, and owns the send schedule that
 * decides when.
 */
#include "PeriodicReports.h"

#include "ReadingStream.h"

PeriodicReports::PeriodicReports(ReadingStream &stream, ReportSender &sender,
                                 const Settings &settings, std::function<bool()> portOpen,
                                 QObject *parent)
    : QObject(parent)
    , m_schedule(sender, settings, std::move(portOpen), this)
{
    connect(&stream, &ReadingStream::published, this,
            [this](const Reading &reading) { m_latest = reading; });
}

ReportSender::CurrentReading PeriodicReports::latest() const
{
    if (!m_latest)
        return {};
    return ReportSender::CurrentReading{m_latest->value, m_latest->valid};
}
