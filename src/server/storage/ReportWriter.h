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
    enum class Resultat
    {
        Nouveau,
        Doublon,
        Erreur
    };

    ReportWriter(Database &base, Events &evenements)
        : m_base(base)
        , m_evenements(evenements)
    {}

    QString derniereErreur() const;

    Resultat enregistrer(const ReceivedReport &r);
    // Reports that came together, in one transaction: a result for each, in
    // the lot's order, Nouveau or Doublon once the transaction committed;
    // Erreur for every one (none of them stored) when it failed. A report
    // is compared with those of its board stored before it, in the lot too.
    QList<Resultat> enregistrer(const QList<ReceivedReport> &lot);
    // Months were dropped: those made so far are no longer known to be
    // there.
    void oublierMois()
    {
        m_mois.clear();
        m_empreinte.reset();
    }

private:
    // What a report is stored against, read in one statement before it is
    // inserted (a round trip less per thing on PostgreSQL).
    struct Voisins
    {
        // The board as it stood: silent or not, and when a report of it
        // last arrived (with that report's UPDATE), to see this one's return.
        std::optional<qint64> muette;
        qint64 recu = 0;
        qint64 periode = 0;
        // The latest report before it in time, to see a change.
        bool reference = false;
        std::optional<int> valeurReference;
        bool enRetard = false;
        // The reports just before and after it in time, for the shares.
        std::optional<ShareSummaries::Rapport> avant;
        std::optional<qint64> apres;
        // The same body stored already, whatever instant it was given.
        bool deja = false;
        // Read from months named: the months there were (see listerMois()).
        std::optional<std::pair<qint64, qint64>> mois;
        // Read from months named, what the card keeps of the board's
        // reports (see fromCard()): whether it has a card, its latest
        // report in time, and its reference's instant and value.
        bool hasCard = false;
        std::optional<ShareSummaries::Rapport> latest;
        std::optional<std::pair<qint64, std::optional<int>>> cardReference;
    };

    bool ecrireLot(const QList<ReceivedReport> &lot, const QList<qsizetype> &ordre,
                   QList<Resultat> &resultats);
    // On PostgreSQL, the lot's boards locked, in the lot's order.
    bool verrouiller(const QList<ReceivedReport> &lot, const QList<qsizetype> &ordre);
    std::optional<Resultat> ecrire(const ReceivedReport &r);
    std::optional<Voisins> voisins(const ReceivedReport &r);
    // Read from the months named, or from the whole table (none named).
    std::optional<Voisins> voisinsDans(const ReceivedReport &r, const QStringList &mois);
    // What the months named lacked (the report before this one, its
    // reference), taken from the card when this report is the board's
    // newest in time; nothing when the whole table must be searched.
    static std::optional<Voisins> fromCard(const ReceivedReport &r, const Voisins &v);
    // On PostgreSQL, the months there are, and what tells whether they
    // changed since.
    bool listerMois();
    // The months there are from a day or so before an instant on.
    QStringList moisProches(qint64 instant) const;
    // The new row's id, 0 for a duplicate.
    std::optional<qint64> inserer(const ReceivedReport &r);
    bool resumer(const ReceivedReport &r);
    // The shares' cells the report changes, with the reports before and
    // after it in time.
    bool noterParts(const ReceivedReport &r, const ShareSummaries::Cellules &parts);
    std::optional<Resultat> ecrireEnUn(const ReceivedReport &r, const Voisins &v,
                                       const ShareSummaries::Cellules &parts);
    // On PostgreSQL, the months of a lot's reports, made before its
    // transaction if no receiver made them yet.
    bool preparerMois(const QList<ReceivedReport> &lot);
    // Moves the board's card to this report and counts it.
    bool deplacerCarte(const ReceivedReport &r, qint64 id);
    // The card's latest report and reference, as this report (one that is
    // not late) leaves them: bound after the card's other columns.
    static QVariantList latestOnCard(const ReceivedReport &r);
    // A late report: the card stays on the board's latest report, but the
    // board reported (its silence follows what arrives), and it counts
    // among its reports.
    bool noterArrivee(const ReceivedReport &r);
    bool noterEvenements(const ReceivedReport &r, const Voisins &v);

    Database &m_base;
    Events &m_evenements;
    QSet<qint64> m_mois;      // months known to be there, by their first ms
    QList<qint64> m_presents; // the months there were when last listed, in order
    // The sum of their tables' oids and their number: another set of
    // months gives another pair.
    std::optional<std::pair<qint64, qint64>> m_empreinte;
};
