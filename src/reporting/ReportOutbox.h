#pragma once

#include "ReportQueue.h"
#include "ReportRequest.h"

#include <QObject>
#include <QString>

class ReportClient;

// How a report that left for the server ended, whichever way it went.
enum class ReportIssue
{
    Delivered, // the server answered: sent at once (any status), or kept and taken (2xx)
    Failed,    // sent at once and failed: nothing is kept, nothing tried again
    Kept,      // a kept report's attempt failed: it stays kept for the next period
    Refused,   // the server refused a kept report for good (4xx): it is set aside
};

// Where the sender puts each report it makes, on the one way to the wire:
// one client, and one place that turns a report into its request (post()).
// Whether a report goes at once or is kept on disk until a server takes it
// is which outbox the sender holds (ImmediateDelivery, a queue of one in
// memory never tried again, or ReportDelivery, the disk queue), not a second
// way out.
class ReportOutbox : public QObject
{
    Q_OBJECT

public:
    using QObject::QObject;

    // Takes a report made between periods (a change report) or at a period's
    // end. False when it cannot take one now (a report sent at once is under
    // way). May raise Error for an address that cannot be used.
    virtual bool put(QueuedReport report, bool betweenPeriods) = 0;
    // A period without a new report: what is kept gets its attempt.
    virtual void resume() = 0;
    // Drops the attempt under way, if any, without a signal; a kept report
    // stays kept.
    virtual void stop() = 0;
    // Whether a report sent at once is under way (the schedule waits for it).
    virtual bool holdsSchedule() const = 0;
    // Reports kept and not yet delivered.
    virtual qint64 pending() const = 0;

    // The request of a report, with the address, login and password in
    // force: what every outbox hands the client. Raises Error for an address
    // that cannot be used.
    static void post(ReportClient &client, const ReportRequest::Access &access,
                     const QueuedReport &report);

Q_SIGNALS:
    void ended(const QueuedReport &report, ReportIssue issue, const QString &message);
    void pendingChanged(qint64 count);
};
