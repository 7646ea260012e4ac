#pragma once

#include <server/alerts/AlertRules.h>
#include <server/storage/Store.h>

#include <QHash>
#include <QNetworkAccessManager>
#include <QObject>
#include <QTimer>
#include <array>
#include <optional>

class QNetworkReply;
class QProcess;

// Watches the boards' deadlines and sends the outbox's notifications, on
// the event loop but never in a report's way: a hook's POST and sendmail
// run asynchronously, each with its own time limit, a few at once; the
// intake only writes rows to the outbox.
//
// Each notification is taken from the base for its time limit and a margin
// (its next try moved past them): after a crash it waits that long, then
// is tried again. At least once, then.
class Notifier final : public QObject
{
    Q_OBJECT

public:
    struct Options
    {
        qint64 margin = 30 * 1000; // a board's deadline: 2 x UPDATE + marge
        QString sendmail = QStringLiteral("/usr/sbin/sendmail");
        qint64 timeout = 10 * 1000;        // one try's time limit
        qint64 abandon = 24 * 3600 * 1000; // to the dead letters after that, since first due
        int maxParallel = 8;
    };

    // Without rules, boards are still watched and events kept; nothing is sent.
    Notifier(Store &base, std::optional<AlertRules> rules, Options options,
             QObject *parent = nullptr);
    ~Notifier() override;

    // Something may be due: looked at as soon as the event loop is free.
    void wake();
    // Since start: notifications delivered, tries that failed, and
    // notifications abandoned to the dead letters.
    std::array<qint64, 3> summary() const { return {m_delivered, m_failures, m_abandoned}; }
    // Stops sending: tries under way are dropped (taken, they are tried
    // again after their time limit).
    void stop();

private:
    void tick();
    void notify();
    void send();
    void sendWebhook(const Notification &n);
    void sendEmail(const Notification &n);
    void finish(const Notification &n, const QString &error);

    Store &m_base;
    std::optional<AlertRules> m_rules;
    Options m_options;
    qint64 m_startedAt = 0;
    QTimer m_ticker;
    bool m_wakePending = false;
    bool m_stopping = false;
    QNetworkAccessManager m_network;
    qint64 m_delivered = 0;
    qint64 m_failures = 0;
    qint64 m_abandoned = 0;
    // The tries under way, by the notification's id.
    QHash<qint64, QObject *> m_inProgress;
};
