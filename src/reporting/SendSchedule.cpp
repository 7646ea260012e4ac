#include "SendSchedule.h"

#include "ReportSender.h"

#include <common/Error.h>
#include <settings/Settings.h>

SendSchedule::SendSchedule(ReportSender &sending, const Settings &settings,
                           std::function<bool()> portOpen, QObject *parent)
    : QObject(parent)
    , m_sender(sending)
    , m_settings(settings)
    , m_portOpen(std::move(portOpen))
{
    // A child, found by its name by whoever drives the schedule from outside
    // the engine that owns it (a suite giving its own ticks).
    m_timer.setParent(this);
    m_timer.setObjectName(QStringLiteral("TimerLecture"));
    m_timer.setInterval(1000);
    connect(&m_timer, &QTimer::timeout, this, [this] {
        try {
            tick();
        } catch (const Error &e) {
            Q_EMIT error(e.message());
        }
    });
    connect(&m_sender, &ReportSender::aboutToSend, this, [this] { setTimerActive(false); });
    connect(&m_sender, &ReportSender::ended, this,
            [this](const QueuedReport &, ReportIssue issue, const QString &) {
                if (issue == ReportIssue::Delivered)
                    onReportDelivered();
                else if (issue == ReportIssue::Failed)
                    onReportFailed();
            });
}

void SendSchedule::tick()
{
    // While the refusal message of an earlier tick is open, ticks start no
    // attempt: the count is emptied when the message closes.
    if (m_sender.refusalOpen())
        return;
    if (!m_settings.sending)
        return;
    setCount(Progress() + 1);
    if (Progress() != MaxValue())
        return;

    const SendOutcome issue = m_sender.send();
    // A refused report, and one kept for the delivery loop (whose sending
    // never holds the schedule back), start the next period at once.
    if (issue == SendOutcome::Refuse || issue == SendOutcome::Kept || issue == SendOutcome::NotRead)
        setCount(0);
    else if (issue == SendOutcome::Started)
        m_clearAfterReport = true; // emptied at the report's normal end
}

void SendSchedule::sendNow()
{
    // One report at a time: a press during a report does nothing.
    if (m_sender.inProgress())
        return;
    setCount(0);
    m_clearAfterReport = false;
    m_sender.send();
}

void SendSchedule::setPeriod(qint32 period)
{
    const qint32 maxBefore = MaxValue();
    const qint32 countBefore = Progress();
    m_gauge.setMaxValue(period);
    if (MaxValue() != maxBefore || Progress() != countBefore)
        Q_EMIT countChanged();
}

void SendSchedule::setTimerActive(bool active)
{
    if (!active)
        m_timer.stop();
    else if (!m_timer.isActive())
        m_timer.start();
}

void SendSchedule::setCount(qint32 value)
{
    const qint32 before = Progress();
    m_gauge.setProgress(value);
    if (Progress() != before)
        Q_EMIT countChanged();
}

void SendSchedule::onReportDelivered()
{
    // The timer runs again only while the port is open: a port closed during
    // the report stays quiet.
    if (m_portOpen())
        setTimerActive(true);
    if (m_clearAfterReport) {
        m_clearAfterReport = false;
        setCount(0);
    }
}

void SendSchedule::onReportFailed()
{
    // The timer stays off and the count stays as it is until "Forcer" or a
    // new opening of the port.
    m_clearAfterReport = false;
}
