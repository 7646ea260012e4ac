#pragma once

#include <server/storage/CounterIncreases.h>
#include <server/storage/Records.h>
#include <server/storage/TimeShares.h>

#include <QList>
#include <QPair>
#include <QString>
#include <functional>
#include <limits>
#include <optional>

class Database;

// The history as the page reads it: the boards, a board's series, shares of
// time, last reports and change reports, export pages, the events' journal
// and the dead letters. It writes nothing: a thread that serves readers
// makes one on a connection of its own (Database::open() on that thread)
// and the reports' intake never waits for it.
//
// The calls give nothing (nullopt, false, or ok false) when the base fails,
// the reason in lastError().
class History final
{
public:
    // The instants a period may span, in ms: years 1 to 9999, the dates a
    // report can carry.
    static constexpr qint64 instantMin = -62135596800000;
    static constexpr qint64 instantMax = 253402300800000;
    static constexpr int maxPoints = 2000;

    explicit History(Database &base)
        : m_base(base)
    {}

    QString lastError() const;

    std::optional<QList<Board>> boards();
    std::optional<qint64> lastId();
    Series series(const QString &login, qint64 start, qint64 end, int points);
    // The buckets series() makes of a period (debut, fin, origine, largeur,
    // pas), with no data.
    static Series bucketLayout(qint64 start, qint64 end, int points);
    // The last n reports of a board in [debut, fin), newest first.
    std::optional<QList<ReceivedReport>> latest(const QString &login, qint64 start, qint64 end,
                                                int n);
    // The shares of time ON per bucket of a period cut by bucketLayout()
    // into buckets of whole hours or days: the cells kept as reports
    // arrive, and the reports themselves only in the cells cut by the
    // period's ends; the same figures as a TimeShares over every report.
    // rapports: how many reports with a value the period holds.
    std::optional<QList<TimeShares::Interval>>
    sharesFromSummaries(const QString &login, const Series &layout, qint64 &reports);
    // How much a board's counters grew in each bucket of a period cut by
    // CounterIncreases::split().
    std::optional<CounterIncreases> increases(const QString &login, CounterIncreases computation);
    // The last n changes of a board in [debut, fin), newest first: its
    // reports whose value differs from the one before in time, and its
    // change reports.
    std::optional<QList<Change>> events(const QString &login, qint64 start, qint64 end, int n);
    // Whether a board sent any change report in [debut, fin).
    std::optional<bool> hasChangeReports(const QString &login, qint64 start, qint64 end);
    // Every report of a board in [debut, fin), oldest first; false on error.
    bool forEachReport(const QString &login, qint64 start, qint64 end,
                       const std::function<void(const ReceivedReport &)> &each);
    // The next n reports of a board before fin after the cursor, oldest
    // first, with their counters, and moves the cursor past them; nullopt on error. Each piece
    // is a query of its own that seeks through the index to where the last
    // one ended: the cost of a piece does not grow with the period.
    std::optional<QList<ReceivedReport>> readOn(const QString &login, qint64 end, Cursor &cursor,
                                                int n);

    // Which events the journal reads: a board's, a kind's, those with
    // notifications (in a given state), before an event's id (a page
    // further back).
    struct LogFilter
    {
        QString login{};
        QString kind{};
        QString state{};
        bool notifiedOnly = false;
        qint64 before = std::numeric_limits<qint64>::max();
        int n = 50;
    };
    // The last n events that pass the filter, newest first, with their
    // notifications.
    std::optional<QList<QPair<ServerEvent, QList<Notification>>>> journal(const LogFilter &filter);
    // The last n dead letters, newest first.
    std::optional<QList<Notification>> deadLetters(int n);

private:
    bool readSeries(const QString &login, Series &s);
    bool sharesFromReports(const QString &login, Series &s);
    bool attachNotifications(QList<QPair<ServerEvent, QList<Notification>>> &journal);

    Database &m_base;
};
