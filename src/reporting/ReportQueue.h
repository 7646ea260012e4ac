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
    qint32 numero = 0;
    QString valdec;     // VALDEC, as the cycle displayed it
    qint32 periode = 0; // UPDATE
    // For a change report, how many changes it stands for (CHANGEMENT) and
    // the moment of the change (INSTANT); 0 and empty for a periodic report.
    qint32 changement = 0;
    QString instant;
    // The counters' fields as they were when the report was made
    // ("&IMPULSIONS_D3=1234..."), empty without counters: sent again, a
    // report carries the same totals, never counted twice.
    QByteArray compteurs;

    // The form body, built as for a report sent at once; a change report's
    // two fields follow the four, and the counters' come last.
    QByteArray corps() const;
};

// The reports not yet delivered, on disk, oldest first, in an SQLite file of
// the folder given (SQLite, not a file of our own: its commits survive a
// crash or a power cut, and taking the oldest off a queue of 100,000 is one
// indexed delete, not a rewrite). Each report is synced to disk before
// ajouter() returns, so one that was kept is never lost; a removal may be
// undone by a power cut, and the report is then sent again: delivery is at
// least once.
//
// The queue holds at most capacite() reports: a new one beyond it drops the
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
    static constexpr qint64 CapaciteParDefaut = 100'000;
    static inline const QString NomFichier = QStringLiteral("rapports.sqlite");
    static inline const QString NomFichierRefuses = QStringLiteral("rapports-refuses.txt");

    explicit ReportQueue(QString dossier, qint64 capacite = CapaciteParDefaut);
    ~ReportQueue();
    ReportQueue(const ReportQueue &) = delete;
    ReportQueue &operator=(const ReportQueue &) = delete;

    // Creates the folder and the file if needed and opens them. False, with
    // the reason in erreur() and a log line, when they cannot be used.
    bool ouvrir();
    bool estOuverte() const { return m_ouverte; }
    QString erreur() const { return m_erreur; }

    const QString &dossier() const { return m_dossier; }
    QString chemin() const;
    QString cheminRefuses() const;

    qint64 capacite() const { return m_capacite; }
    // At least 1; a smaller capacity than the reports kept drops the oldest
    // at the next ajouter().
    void setCapacite(qint64 capacite);
    qint64 taille() const { return m_taille; }
    bool estVide() const { return m_taille == 0; }

    // Keeps the report (its id is set) and syncs it to disk before returning,
    // first dropping the oldest reports when the queue is full; they are
    // added to *ecartes. False when the disk refused: nothing changed.
    bool ajouter(QueuedReport &rapport, QList<QueuedReport> *ecartes = nullptr);

    // The oldest report, if any (nothing when the file cannot be read).
    std::optional<QueuedReport> premier();
    // The oldest reports, at most n, oldest first.
    QList<QueuedReport> premiers(qint64 n);

    // Takes a delivered report off the queue.
    bool retirer(qint64 id);

    // Logs the drops not yet told, if any (the stop does).
    void direEcartes();
    // How long drops are gathered before they are told: a minute, shorter in tests.
    void setIntervalleEcartes(qint64 ms) { m_intervalleEcartes = ms; }

    // Writes the refused report as one line of the refused-reports file
    // (time, status, body, the start of the server's reply), synced, then
    // takes it off the queue.
    bool mettreDeCote(const QueuedReport &rapport, int statut, const QByteArray &reponse);

private:
    bool echec(const QString &quoi, const QString &raison);
    void noterEcartes(const QList<QueuedReport> &ecartes);

    // Drops not yet logged: how many, the first and the last.
    struct Ecartes
    {
        qint64 nombre = 0;
        QueuedReport premier, dernier;
    };
    Ecartes m_ecartes;
    qint64 m_intervalleEcartes = 60'000;
    QElapsedTimer m_dernierMessage; // since drops were last told
    QTimer m_rappel;                // tells the drops held back, at the minute

    QString m_dossier;
    qint64 m_capacite;
    class Connection; // the open SQLite file, while the queue is open
    std::unique_ptr<Connection> m_base;
    bool m_ouverte = false;
    qint64 m_taille = 0;
    QString m_erreur;
};
