#pragma once

#include <server/storage/ReceivedReport.h>

#include <QList>
#include <QString>
#include <QVariant>
#include <array>
#include <functional>
#include <optional>

class QSqlQuery;

// What the rooms of the store read and write, and how a row becomes one.

// A board as the page shows it: its last report.
struct Board
{
    QString login;
    qint64 id = 0;
    std::optional<int> valdec;
    QString date;
    qint64 instant = 0;
    qint64 received = 0;
    qint64 number = 0;
    // When the board was found silent, in ms; empty while it reports.
    std::optional<qint64> silentSince;
    // When a report of it last arrived (late in time or not), and how far
    // that report's date was from its arrival (arrival minus date, in ms).
    qint64 arrival = 0;
    qint64 gap = 0;
    // Its reports stored since the base began, late ones and all.
    qint64 reports = 0;
    // The counters of its last report, those it sent.
    std::array<std::optional<qint64>, 8> pulses;
    std::array<std::optional<qint64>, 8> onTime;
};

// Something the server itself saw happen to a board, kept in the base:
// it fell silent ("muette"), answers again ("retour"), an input changed
// ("changement": valeur and avant differ) or a report was refused for
// a wrong password ("refus").
struct ServerEvent
{
    qint64 id = 0;
    QString login;
    QString kind;
    qint64 instant = 0; // when it happened: a change's own time, else the server's
    qint64 recorded = 0;
    std::optional<int> value, before;
    qint64 period = 0;       // the board's UPDATE, s
    qint64 lastReceived = 0; // the last report received before it, ms
    QString address;
    // Read by the journal: a change at a change report's own time (to the
    // ms), not at a periodic report's DATE (whole seconds).
    bool exact = false;
};

// A notification waiting in the outbox: made in the same transaction
// as its event, sent later by whoever delivers them.
struct Dispatch
{
    QString rule;
    QString channel; // "webhook" or "courriel"
    QString target;  // the hook's address, or the mail's recipients
    QString type;    // the body's Content-Type, for a hook
    int mask = 0;    // the inputs of a change the rule is about
    // A hold: due that long after the event, and dropped then if the
    // input (bit) changed again meanwhile.
    qint64 wait = 0;
    int bit = -1;
};

// What the outbox holds of a notification, for the sender and the page.
struct Notification
{
    qint64 id = 0;
    qint64 event = 0;
    QString login;
    QString rule, channel, target, type;
    QString subject, body; // written when sent
    QString state;         // "attente", "livree", "morte", "annulee"
    int attempts = 0;
    int bit = -1;
    int mask = 0;
    qint64 due = 0;     // first due
    qint64 nextTry = 0; // next try
    qint64 end = 0;     // delivered or given up
    QString error;      // the last failure
};

// Given each event as it is stored, the notifications it calls for.
using Alerter = std::function<QList<Dispatch>(const ServerEvent &)>;

// One input change report and the value the board had just before it,
// from the report that precedes it (empty when none or no value).
struct Change
{
    ReceivedReport report;
    std::optional<int> before;
};

// Buckets of equal width over [debut, fin): per bucket the smallest and
// largest VALDEC and the inputs that were on at least once, so that a
// pulse shorter than a bucket still shows; only reports in [debut, fin)
// count. Buckets at least as wide as a summary cell are made of whole
// cells (the first starts at origine, the edge of the cell that holds
// debut) and read from the summaries; pas is that cell's span, 0 when
// the buckets were read from the reports themselves.
struct Series
{
    qint64 start = 0, end = 0, origin = 0, width = 1, step = 0;
    QList<qint64> times;
    QList<int> min, max, inputsOn;
    // Per bucket, the share of the time covered by reports that each
    // input (D0 first) was ON: each report stands until the next one,
    // its UPDATE period at most, so that a change report counts for
    // the time until the next change. Only for buckets of a minute or
    // more read from the reports themselves; empty otherwise.
    QList<std::array<double, 8>> parts;
    qint64 reports = 0;
    bool ok = true;
};

// Where a reading in pieces has got to: the last report given, by
// (instant, id). Start it at the period's beginning.
struct Cursor
{
    qint64 instant = 0;
    qint64 id = -1;
};

namespace Records {

// A value that may be missing, as the driver binds it (NULL of type int).
QVariant value(std::optional<int> v);
std::optional<int> readValue(const QVariant &v);
// The driver binds a null QString as NULL, which the text columns refuse.
QString text(const QString &t);

// The columns each reader below expects, in order.
extern const QString ReportColumns;
extern const QString EventColumns;
extern const QString NotificationColumns;
// A report's counters: IMPULSIONS_D0..D7 then MARCHE_D0..D7, NULL where
// the board sent none.
extern const QString CounterColumns;
ReceivedReport report(const QSqlQuery &q);
// The counters from CounterColumns read at column premier on.
void readCounters(const QSqlQuery &q, int first, std::array<std::optional<qint64>, 8> &pulses,
                  std::array<std::optional<qint64>, 8> &onTime);
// A report's counters as the driver binds them, in CounterColumns' order.
QVariantList counters(const ReceivedReport &r);
ServerEvent event(const QSqlQuery &q);
Notification notification(const QSqlQuery &q);

} // namespace Records
