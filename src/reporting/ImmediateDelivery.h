#pragma once

#include "ReportOutbox.h"

#include <functional>
#include <optional>

// The outbox of reports sent at once: a queue of one, in memory, never tried
// again. The reply, whatever its status, is the report's end; a failure is
// told and the report is gone. One at a time: another is not taken while
// one is under way.
class ImmediateDelivery final : public ReportOutbox
{
    Q_OBJECT

public:
    // The client and the access in force; the client must outlive this object.
    ImmediateDelivery(ReportClient &client, std::function<ReportRequest::Access()> access,
                      QObject *parent = nullptr);
    ~ImmediateDelivery() override;

    bool put(QueuedReport report, bool betweenPeriods) override;
    void resume() override {}
    void stop() override;
    bool holdsSchedule() const override { return m_underWay.has_value(); }
    qint64 pending() const override { return 0; }

private:
    void finish(ReportIssue issue, const QString &message);

    ReportClient &m_client;
    std::function<ReportRequest::Access()> m_access;
    std::optional<QueuedReport> m_underWay;
};
