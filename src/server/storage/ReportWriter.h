#pragma once

#include <server/storage/ReceivedReport.h>
#include <server/storage/ShareSummaries.h>

#include <QList>
#include <QSet>
#include <optional>
#include <utility>

class Database;
class Events;

// Stores the reports: each once per (LOGIN, DATE, NUMERO, body), the same
// report sent again being a duplicate and another body with the same key a
// report. With it, in the same transaction: the summaries, the board's card
// and the events it makes (a return after a silence, a change of inputs).
// The check for a duplicate is the base's unique key, so that a report
// retried against another receiver on the same base is stored once.
class ReportWriter final
{
public:
    enum class Result
    {
        New,
        Duplicate,
        Error
    };

    ReportWriter(Database &base, Events &events)
        : m_base(base)
        , m_events(events)
    {}

    QString lastError() const;

    Result record(const ReceivedReport &r);
    // Reports that came together, in one transaction: a result for each, in
    // the lot's order, New or Duplicate once the transaction committed;
    // Error for every one (none of them stored) when it failed. A report
    // is compared with those of its board stored before it, in the lot too.
    QList<Result> record(const QList<ReceivedReport> &batch);
    // Months were dropped: those made so far are no longer known to be
    // there.
    void forgetMonths()
    {
        m_months.clear();
        m_fingerprint.reset();
    }

private:
    // What a report is stored against, read in one statement before it is
    // inserted (a round trip less per thing on PostgreSQL).
    struct Neighbours
    {
        // The board as it stood: silent or not, and when a report of it
        // last arrived (with that report's UPDATE), to see this one's return.
        std::optional<qint64> silentSince;
        qint64 received = 0;
        qint64 period = 0;
        // The latest report before it in time, to see a change.
        bool reference = false;
        std::optional<int> referenceValue;
        bool late = false;
        // The reports just before and after it in time, for the shares.
        std::optional<ShareSummaries::Report> before;
        std::optional<qint64> after;
        // The same body stored already, whatever instant it was given.
        bool alreadyStored = false;
        // Read from months named: the months there were (see listMonths()).
        std::optional<std::pair<qint64, qint64>> months;
        // Read from months named, what the card keeps of the board's
        // reports (see fromCard()): whether it has a card, its latest
        // report in time, and its reference's instant and value.
        bool hasCard = false;
        std::optional<ShareSummaries::Report> latest;
        std::optional<std::pair<qint64, std::optional<int>>> cardReference;
    };

    bool writeBatch(const QList<ReceivedReport> &batch, const QList<qsizetype> &order,
                    QList<Result> &results);
    // On PostgreSQL, the lot's boards locked, in the lot's order.
    bool lockBoards(const QList<ReceivedReport> &batch, const QList<qsizetype> &order);
    std::optional<Result> write(const ReceivedReport &r);
    std::optional<Neighbours> neighbours(const ReceivedReport &r);
    // Read from the months named, or from the whole table (none named).
    std::optional<Neighbours> neighboursIn(const ReceivedReport &r, const QStringList &months);
    // What the months named lacked (the report before this one, its
    // reference), taken from the card when this report is the board's
    // newest in time; nothing when the whole table must be searched.
    static std::optional<Neighbours> fromCard(const ReceivedReport &r, const Neighbours &v);
    // On PostgreSQL, the months there are, and what tells whether they
    // changed since.
    bool listMonths();
    // The months there are from a day or so before an instant on.
    QStringList nearbyMonths(qint64 instant) const;
    // The new row's id, 0 for a duplicate.
    std::optional<qint64> insert(const ReceivedReport &r);
    bool addToSummaries(const ReceivedReport &r);
    // The shares' cells the report changes, with the reports before and
    // after it in time.
    bool recordShares(const ReceivedReport &r, const ShareSummaries::Cells &parts);
    std::optional<Result> writeInOneStatement(const ReceivedReport &r, const Neighbours &v,
                                              const ShareSummaries::Cells &parts);
    // On PostgreSQL, the months of a lot's reports, made before its
    // transaction if no receiver made them yet.
    bool prepareMonths(const QList<ReceivedReport> &batch);
    // Moves the board's card to this report and counts it.
    bool moveCard(const ReceivedReport &r, qint64 id);
    // The card's latest report and reference, as this report (one that is
    // not late) leaves them: bound after the card's other columns.
    static QVariantList latestOnCard(const ReceivedReport &r);
    // A late report: the card stays on the board's latest report, but the
    // board reported (its silence follows what arrives), and it counts
    // among its reports.
    bool recordArrival(const ReceivedReport &r);
    bool recordEvents(const ReceivedReport &r, const Neighbours &v);

    Database &m_base;
    Events &m_events;
    QSet<qint64> m_months;        // months known to be there, by their first ms
    QList<qint64> m_listedMonths; // the months there were when last listed, in order
    // The sum of their tables' oids and their number: another set of
    // months gives another pair.
    std::optional<std::pair<qint64, qint64>> m_fingerprint;
};
