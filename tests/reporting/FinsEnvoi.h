#pragma once

#include <reporting/ReportSender.h>

#include <QList>
#include <QObject>
#include <QTest>
#include <QVariant>

// The reports of a sender that ended one way (see ReportIssue), as a
// QSignalSpy would hold them: each entry's first argument is the message.
class FinsEnvoi final : public QObject
{
public:
    FinsEnvoi(ReportSender &envoi, ReportIssue issue)
    {
        connect(&envoi, &ReportSender::ended, this,
                [this, issue](const QueuedReport &, ReportIssue vue, const QString &message) {
                    if (vue == issue)
                        m_vues << QList<QVariant>{message};
                });
    }

    bool isEmpty() const { return m_vues.isEmpty(); }
    qsizetype size() const { return m_vues.size(); }
    const QList<QVariant> &first() const { return m_vues.first(); }
    // Waits for one more, as QSignalSpy::wait does.
    bool wait(int ms)
    {
        const qsizetype avant = m_vues.size();
        return QTest::qWaitFor([&] { return m_vues.size() > avant; }, ms);
    }

private:
    QList<QList<QVariant>> m_vues;
};
