/*
 * Builds each report from the reading, the settings and a running counter, and hands it to a
 * single outbox that sends it. The outbox starts as immediate delivery and is replaced by
 * disk-backed delivery once keepIn() is called; the outbox's ended signal is forwarded as the
 * sender's own. send() checks, in order: a report already under way, missing credentials, then
 * whether reports are being kept. Only a call that gets past the credential check takes a number.
 */
#include "ReportSender.h"

#include "ImmediateDelivery.h"
#include "ReportDelivery.h"
#include "ReportRequest.h"

#include <settings/Settings.h>

#include <QDateTime>

#include <limits>

ReportSender::ReportSender(const Settings &settings, std::function<CurrentReading()> reading,
                           QObject *parent)
    : QObject(parent)
    , m_settings(settings)
    , m_reading(std::move(reading))
{
    // The lambda reads the settings at each attempt, so a changed address or password applies to
    // the next report without rebuilding the outbox.
    take(std::make_unique<ImmediateDelivery>(m_client, [this] { return access(); }));
}

ReportSender::~ReportSender() = default;

ReportRequest::Access ReportSender::access() const
{
    return ReportRequest::Access{m_settings.address, m_settings.login, m_settings.pass};
}

// Assigning the new pointer destroys the previous outbox, and its connection goes with it, so only
// the current outbox's ended reaches listeners.
void ReportSender::take(std::unique_ptr<ReportOutbox> outbox)
{
    m_outbox = std::move(outbox);
    connect(m_outbox.get(), &ReportOutbox::ended, this, &ReportSender::ended);
}

void ReportSender::keepIn(ReportQueue &file)
{
    take(std::make_unique<ReportDelivery>(file, m_client, [this] { return access(); }));
    m_keeping = true;
}

// The in-progress check comes first so that a second call during a report uses up no number.
SendOutcome ReportSender::send()
{
    if (inProgress())
        return SendOutcome::Ignore;
    if (m_settings.login.isEmpty() || m_settings.pass.isEmpty()) {
        // Raised only while missingCredentials() listeners run, so a schedule tick arriving during
        // a modal message box starts nothing.
        m_refusalOpen = true;
        Q_EMIT missingCredentials();
        m_refusalOpen = false;
        return SendOutcome::Refuse;
    }
    // Kept reports skip aboutToSend(), so the schedule's timer keeps running.
    if (m_keeping)
        return keepReport();
    Q_EMIT aboutToSend();
    // The number is used up even when the exchange then fails: the server
    // sees the gap.
    m_outbox->put(newReport(m_reading().value), false);
    return SendOutcome::Started;
}

SendOutcome ReportSender::keepReport()
{
    // The reading is taken once, so the validity check and the value come from the same call.
    const CurrentReading reading = m_reading();
    if (!reading.valid) {
        // Nothing is made of a board that is not read; the reports kept
        // from before still get their attempt this period.
        m_outbox->resume();
        return SendOutcome::NotRead;
    }
    m_outbox->put(newReport(reading.value), false);
    return SendOutcome::Kept;
}

bool ReportSender::keepChangeReport(quint8 value, qint32 changes, const QDateTime &instant)
{
    // A refusal here takes no number and emits no signal.
    if (!m_keeping || m_settings.login.isEmpty() || m_settings.pass.isEmpty())
        return false;
    QueuedReport report = newReport(value);
    // Replaces the build-time DATE with the moment of the change.
    report.date = ReportRequest::timestamp(instant.date(), instant.time());
    report.change = changes;
    report.instant = ReportRequest::instant(instant);
    m_outbox->put(std::move(report), true);
    return true;
}

QueuedReport ReportSender::newReport(std::optional<quint8> value)
{
    const QString now = timestampNow();
    return QueuedReport{.date = now,
                        .number = nextNumber(),
                        .valdec = ReportRequest::valdec(value),
                        .period = m_settings.period,
                        .change = 0,
                        .instant = {},
                        .counters = m_counters ? m_counters() : QByteArray()};
}

QString ReportSender::timestampNow()
{
    // The date is read before the time, so a report built across midnight
    // carries the old day with a time just after it.
    const QDate date = QDate::currentDate();
    const QTime hour = QTime::currentTime();
    return ReportRequest::timestamp(date, hour);
}

qint32 ReportSender::nextNumber()
{
    // Wraps past the largest qint32 back to 1, so NUMERO is never 0 or negative: 2147483647 is
    // followed by 1, and 5 by 6.
    m_reportCount = m_reportCount == std::numeric_limits<qint32>::max() ? 1 : m_reportCount + 1;
    return m_reportCount;
}

void ReportSender::abandon()
{
    // The outbox is stopped before the client drops its exchange.
    m_outbox->stop();
    m_client.abandon();
}
