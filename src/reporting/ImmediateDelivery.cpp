/*
 * Sends each report straight through the client. The client's finished or failure signal becomes
 * one ended() for the report held in m_underWay. stop() abandons the exchange, so a late signal
 * finds nothing to end.
 */
#include "ImmediateDelivery.h"

#include "ReportClient.h"

ImmediateDelivery::ImmediateDelivery(ReportClient &client,
                                     std::function<ReportRequest::Access()> access, QObject *parent)
    : ReportOutbox(parent)
    , m_client(client)
    , m_access(std::move(access))
{
    connect(&m_client, &ReportClient::finished, this,
            [this] { finish(ReportIssue::Delivered, {}); });
    connect(&m_client, &ReportClient::failure, this,
            [this](const QString &message) { finish(ReportIssue::Failed, message); });
}

ImmediateDelivery::~ImmediateDelivery()
{
    stop();
}

bool ImmediateDelivery::put(QueuedReport report, bool)
{
    if (m_underWay)
        return false;
    post(m_client, m_access(), report);
    m_underWay = std::move(report);
    return true;
}

void ImmediateDelivery::stop()
{
    if (!m_underWay)
        return;
    m_client.abandon();
    m_underWay.reset();
}

void ImmediateDelivery::finish(ReportIssue issue, const QString &message)
{
    if (!m_underWay)
        return;
    const QueuedReport report = *m_underWay;
    // Cleared before ended() is emitted, so a slot can put() the next report at once.
    m_underWay.reset();
    Q_EMIT ended(report, issue, message);
}
