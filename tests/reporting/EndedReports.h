#pragma once

#include <reporting/ReportSender.h>

#include <QList>
#include <QObject>
#include <QTest>
#include <QVariant>

// The reports of a sender that ended one way (see ReportIssue), as a
// QSignalSpy would hold them: each entry's first argument is the message.
class EndedReports final : public QObject
{
public:
    EndedReports(ReportSender &sending, ReportIssue issue)
    {
        connect(&sending, &ReportSender::ended, this,
                [this, issue](const QueuedReport &, ReportIssue seen, const QString &message) {
                    if (seen == issue)
                        m_seen << QList<QVariant>{message};
                });
    }

    bool isEmpty() const { return m_seen.isEmpty(); }
    qsizetype size() const { return m_seen.size(); }
    const QList<QVariant> &first() const { return m_seen.first(); }
    // Waits for one more, as QSignalSpy::wait does.
    bool wait(int ms)
    {
        const qsizetype before = m_seen.size();
        return QTest::qWaitFor([&] { return m_seen.size() > before; }, ms);
    }

private:
    QList<QList<QVariant>> m_seen;
};
