#pragma once

#include "ReportOutbox.h"
#include "ReportQueue.h"
#include "ReportRequest.h"

#include <QList>
#include <QObject>
#include <QSet>
#include <QString>
#include <QTimer>

#include <functional>
#include <optional>

class ReportClient;

// Sends the kept reports through a report client, oldest first, one at a
// time, so that an outage loses nothing and delays nothing for good.
//
// - A complete reply with a 2xx status delivers the report: it leaves the queue.
// - A 4xx status means the server will never take it: it is set aside (a line
//   of the refused-reports file and a log line) and the next one goes out.
// - Anything else (name lookup, connection, time limit, a reply cut short, a
//   5xx or 3xx status, 408 or 429, which mean "later") keeps the report and stops trying until the
//   next period, so a server that is down costs one attempt a period.
// - A 503 or 429 with Retry-After keeps the report and waits as long as the
//   server asks, plus a random share of it (up to JitterShare more), however
//   many periods pass meanwhile: a full server sets the pace of a backlog,
//   and thousands of senders it answered in the same second come back spread
//   out rather than together.
// Once the server answers again, the backlog goes out as fast as it takes it.
//
// Each request is built from the kept report's own fields and the login,
// password and address in force at the time of the attempt.
class ReportDelivery final : public ReportOutbox
{
    Q_OBJECT

public:
    using Access = ReportRequest::Access;
    // Asked before each attempt, so a changed setting applies to the backlog.
    using AccessSource = std::function<Access()>;
    // The random share added to a Retry-After, at most.
    static constexpr double JitterShare = 0.5;
    // A longer Retry-After is taken as this long: a wrong server's answer
    // does not silence a board for days.
    static constexpr qint64 MaxRetryAfterS = 3600;

    // The queue must be open; the client is used only by this object while
    // reports are pending. Both must outlive it.
    ReportDelivery(ReportQueue &file, ReportClient &client, AccessSource access,
                   QObject *parent = nullptr);
    ~ReportDelivery() override;

    // Keeps the new report on disk, then tries the oldest kept report (a
    // period has passed: an earlier failure no longer holds sending back).
    // A report made between periods (a change report) leaves a pause after
    // a failure as it is: a server that is down still costs one attempt a
    // period, however often the inputs change.
    void add(QueuedReport report, bool betweenPeriods = false);
    // A period without a new report: tries the oldest kept report again.
    void retry();
    // Drops the attempt under way, if any; its report stays kept. For the end
    // of the program: the reports held in memory are written to the disk if
    // it takes them now; those it still refuses are lost, with an error line.
    void stopSending();

    // Reports kept and not yet delivered, the one under way included.
    qint64 queuedCount() const
    {
        return m_file.size() - m_deliveredNotRemoved.size() + m_inMemory.size();
    }
    bool isBusy() const { return m_inProgress.has_value(); }
    // True after a failure, until the next add() or retry().
    bool isPaused() const { return m_paused; }
    // Waiting as the server asked (Retry-After): periods try nothing until then.
    bool waitingAsAsked() const { return m_retryTimer.isActive(); }
    // The wait chosen after the last Retry-After, its jitter included, in ms.
    qint64 lastRetryWaitMs() const { return m_lastRetryWaitMs; }

    // As an outbox: every report is taken, kept, and tried in turn.
    bool put(QueuedReport report, bool betweenPeriods) override
    {
        add(std::move(report), betweenPeriods);
        return true;
    }
    void resume() override { retry(); }
    void stop() override { stopSending(); }
    bool holdsSchedule() const override { return false; }
    qint64 pending() const override { return queuedCount(); }

Q_SIGNALS:
    // A kept report dropped, the queue full: it never leaves.
    void reportDropped(const QueuedReport &report, const QString &message);

private:
    void tryNext();
    void scheduleNext();
    void finished();
    void failure(const QString &message);
    void keepReport(const QueuedReport &report, const QString &message);
    void waitAsAsked(qint64 retryAfterS);
    void remove(const QueuedReport &report);
    void removeDelivered();
    std::optional<QueuedReport> next();
    void emitDropped(const QList<QueuedReport> &reports, const QString &reason);

    ReportQueue &m_file;
    ReportClient &m_client;
    AccessSource m_access;
    std::optional<QueuedReport> m_inProgress;
    bool m_paused = false;
    bool m_nextScheduled = false;
    // Reports the disk would not take (a full or failing disk): sent from
    // memory, after the queue, and moved to the disk as soon as it takes them.
    QList<QueuedReport> m_inMemory;
    // Delivered reports the disk would not let go of (a full disk refuses
    // even a removal): never sent again, and taken off at the next period.
    QSet<qint64> m_deliveredNotRemoved;
    qint64 m_consecutiveFailures = 0;
    qint64 m_deliveredSinceRecovery = 0;
    bool m_catchingUp = false;
    // Stopped, and nothing added or resumed since: another stop has
    // nothing left to try, and says nothing after the first one's lines.
    bool m_stopped = false;
    QTimer m_retryTimer;
    qint64 m_lastRetryWaitMs = -1;
};
