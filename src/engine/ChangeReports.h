#pragma once

#include "ChangeDetector.h"
#include "Reading.h"

#include <QObject>

class ReadingStream;
class ReportSender;
struct Settings;

// Change reports as a sink of the readings: with CHANGEMENT=1 and reports
// kept on disk, each change of the byte (debounced, capped a second) is kept
// as a report of its own, dated when it happened.
class ChangeReports final : public QObject
{
    Q_OBJECT

public:
    // The settings and the sender must outlive this object.
    ChangeReports(ReadingStream &stream, ReportSender &sender, const Settings &settings,
                  QObject *parent = nullptr);

    // ANTIREBOND and MAXCHANGEMENTS changed (or may have).
    void configure();
    // The program stops: changes the cap held back would be lost with it,
    // and are kept as one last report, sent at the next start.
    void flush();

    const ChangeDetector &detector() const { return m_detector; }

private:
    bool active() const;
    void take(const Reading &reading);
    void keep(const ChangeDetector::ReportRequest &report);

    ReportSender &m_sender;
    const Settings &m_settings;
    ChangeDetector m_detector;
};
