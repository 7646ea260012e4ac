/*
 * Hands the client a report's body, posted to the address built from the access in force.
 */
#include "ReportOutbox.h"

#include "ReportClient.h"

void ReportOutbox::post(ReportClient &client, const ReportRequest::Access &access,
                        const QueuedReport &report)
{
    client.post(ReportRequest::reportAddress(access), report.body());
}
