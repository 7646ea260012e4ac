#pragma once

#include <QByteArray>
#include <QElapsedTimer>
#include <QList>
#include <QString>
#include <QTimer>
#include <QtGlobal>

#include <memory>
#include <optional>

// One report as it was measured, kept until a server takes it: it goes out
// later with its own date, number, value and period, never today's.
struct QueuedReport
{
    qint64 id = 0; // the queue's key, larger for a later report; 0 until kept
    QString date;  // DATE, "yyyy-MM-dd HH:mm:ss" at the time of measure
    qint32 number = 0;
    QString valdec;    // VALDEC, as the cycle displayed it
    qint32 period = 0; // UPDATE
    // For a change report, how many changes it stands for (CHANGEMENT) and
    // the moment of the change (INSTANT); 0 and empty for a periodic report.
    qint32 change = 0;
    QString instant;
    // The counters' fields as they were when the report was made
    // ("&IMPULSIONS_D3=1234..."), empty without counters: sent again, a
    // report carries the same totals, never counted twice.
    QByteArray counters;

    // The form body, built as for a report sent at once; a change report's
    // two fields follow the four, and the counters' come last.
    QByteArray body() const;
};

// The reports not yet delivered, on disk, oldest first, in an SQLite file of
// the folder given (SQLite, not a file of our own: its commits survive a
// crash or a power cut, and taking the oldest off a queue of 100,000 is one
// indexed delete, not a rewrite). Each report is synced to disk before
// add() returns, so one that was kept is never lost; a removal may be
// undone by a power cut, and the report is then sent again: delivery is at
// least once.
//
// The queue holds at most capacity() reports: a new one beyond it drops the
// oldest. A drop after a minute without one is logged at once; the next
// ones are counted and told in one line when the minute is over (and at the
// stop): hours of a chattering input with the server away, or a smaller
// capacity given to a long queue, would otherwise log a line per report. Reports that a server
// refuses are set aside as lines of a text file beside the queue, with a log line.
//
// A file written before change reports or counters existed gains their
// columns when it is opened; its reports stay periodic ones, without counters.
//
// One process at a time: the file stays locked while the queue is open.
// Used from the thread that opened it.
class ReportQueue final
{
public:
    static constexpr qint64 DefaultCapacity = 100'000;
    static inline const QString FileName = QStringLiteral("rapports.sqlite");
    static inline const QString RefusedFileName = QStringLiteral("rapports-refuses.txt");

    explicit ReportQueue(QString folder, qint64 capacity = DefaultCapacity);
    ~ReportQueue();
    ReportQueue(const ReportQueue &) = delete;
    ReportQueue &operator=(const ReportQueue &) = delete;

    // Creates the folder and the file if needed and opens them. False, with
    // the reason in error() and a log line, when they cannot be used.
    bool open();
    bool isOpen() const { return m_open; }
    QString error() const { return m_error; }

    const QString &folder() const { return m_folder; }
    QString path() const;
    QString refusedPath() const;

    qint64 capacity() const { return m_capacity; }
    // At least 1; a smaller capacity than the reports kept drops the oldest
    // at the next add().
    void setCapacity(qint64 capacity);
    qint64 size() const { return m_size; }
    bool isEmpty() const { return m_size == 0; }

    // Keeps the report (its id is set) and syncs it to disk before returning,
    // first dropping the oldest reports when the queue is full; they are
    // added to *ecartes. False when the disk refused: nothing changed.
    bool add(QueuedReport &report, QList<QueuedReport> *dropped = nullptr);

    // The oldest report, if any (nothing when the file cannot be read).
    std::optional<QueuedReport> first();
    // The oldest reports, at most n, oldest first.
    QList<QueuedReport> head(qint64 n);

    // Takes a delivered report off the queue.
    bool remove(qint64 id);

    // Logs the drops not yet told, if any (the stop does).
    void logDrops();
    // How long drops are gathered before they are told: a minute, shorter in tests.
    void setDropLogInterval(qint64 ms) { m_dropLogInterval = ms; }

    // Writes the refused report as one line of the refused-reports file
    // (time, status, body, the start of the server's reply), synced, then
    // takes it off the queue.
    bool setAside(const QueuedReport &report, int status, const QByteArray &reply);

private:
    bool failure(const QString &what, const QString &reason);
    void noteDrops(const QList<QueuedReport> &dropped);

    // Drops not yet logged: how many, the first and the last.
    struct DropTally
    {
        qint64 count = 0;
        QueuedReport first, last;
    };
    DropTally m_dropTally;
    qint64 m_dropLogInterval = 60'000;
    QElapsedTimer m_sinceDropLog; // since drops were last told
    QTimer m_dropLogTimer;        // tells the drops held back, at the minute

    QString m_folder;
    qint64 m_capacity;
    class Connection; // the open SQLite file, while the queue is open
    std::unique_ptr<Connection> m_base;
    bool m_open = false;
    qint64 m_size = 0;
    QString m_error;
};
