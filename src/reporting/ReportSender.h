#pragma once

#include "ReportClient.h"
#include "ReportOutbox.h"

#include <QDateTime>
#include <QObject>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

struct Settings;

// How a call of send() ended, for the schedule that called it.
enum class SendOutcome
{
    Refuse,  // no login or password: nothing sent
    Started, // the request is under way; finished() or failure() follows
    Ignore,  // a report is already under way: this one is not started
    Kept,    // kept on disk for the delivery loop, which sends it when it can
    NotRead, // the board is not being read: no report is made of it
};

// The report: send(), the report counter and the one-report-at-a-time
// rule. Every report is built here, from the reading, the settings and the
// counter, and put in the one outbox, which sends it through client(): at
// once (ImmediateDelivery, the default), or kept on disk and sent again until
// a server takes it (ReportDelivery, once keepIn() was called).
class ReportSender final : public QObject
{
    Q_OBJECT

public:
    // What the board reads at the moment of sending: the byte (none before
    // the first reading), and whether the board is really read.
    struct CurrentReading
    {
        std::optional<quint8> value;
        bool valid = false;
    };

    // The settings give the address, login, password and period at the
    // moment of sending; lecture gives the value. Both must outlive the sender.
    ReportSender(const Settings &settings, std::function<CurrentReading()> reading,
                 QObject *parent = nullptr);
    ~ReportSender() override;

    // From now on each report is kept in the queue given (open, and living
    // longer than the sender) and handed to the delivery loop, which sends it
    // again until a server takes it; a board that is not read gives no
    // report. Call while no report is under way.
    void keepIn(ReportQueue &file);
    // Whether reports are kept on disk (keepIn() was called).
    bool isKeeping() const { return m_keeping; }
    ReportOutbox &outbox() const { return *m_outbox; }

    // Builds and starts one report (or keeps it, see keepIn). Raises
    // Error for an address that cannot be used (the report's number is then
    // used up all the same).
    SendOutcome send();

    // Keeps a change report for the delivery loop: the byte after the change,
    // how many changes it stands for, and when the (last) one happened, which
    // gives its DATE and INSTANT; it takes the next number. Nothing is made
    // without the queue or without a login and password (the periodic
    // reports say those are missing). True when it was kept.
    bool keepChangeReport(quint8 value, qint32 changes, const QDateTime &instant);

    // What every report made from now on carries after its other fields
    // (ReportRequest::counterFields()), asked as the report is made; none, or
    // empty fields, for a report as it always was.
    void setCounterFields(std::function<QByteArray()> fields) { m_counters = std::move(fields); }

    // Drops the report under way, if any, without a signal; a kept report
    // under way stays kept.
    void abandon();

    bool inProgress() const { return m_outbox->holdsSchedule(); }
    // Set while listeners of missingCredentials() run (a message box).
    bool refusalOpen() const { return m_refusalOpen; }
    // The number of reports that passed the credential check; the last one's NUMERO.
    qint32 reportCount() const { return m_reportCount; }

    ReportClient &client() { return m_client; }
    const ReportClient &client() const { return m_client; }

Q_SIGNALS:
    // The login or the password is empty: nothing is sent.
    void missingCredentials();
    // The credentials are there and a report to send at once is about to
    // be built.
    void aboutToSend();
    // A report ended (see ReportIssue). Delivered: client() has the reply's
    // body and both addresses.
    void ended(const QueuedReport &report, ReportIssue issue, const QString &message);

private:
    const Settings &m_settings;
    std::function<CurrentReading()> m_reading;
    std::function<QByteArray()> m_counters;
    SendOutcome keepReport();
    // The report of now: its date, the next number, the value read, the period.
    QueuedReport newReport(std::optional<quint8> value);
    // "yyyy-MM-dd HH:mm:ss" of now, the report's DATE.
    static QString timestampNow();
    // The report counter, one more (back to 1 after the largest number).
    qint32 nextNumber();

    void take(std::unique_ptr<ReportOutbox> outbox);
    ReportRequest::Access access() const;

    ReportClient m_client;
    // After the client: the outbox drops its attempt before the client goes.
    std::unique_ptr<ReportOutbox> m_outbox;
    qint32 m_reportCount = 0;
    bool m_keeping = false;
    bool m_refusalOpen = false;
};
