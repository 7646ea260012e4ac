#pragma once

#include <server/storage/ReceivedReport.h>
#include <server/storage/TimeShares.h>

#include <QList>
#include <QPair>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QString>
#include <QVariant>
#include <array>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>

// The reports' store: one SQLite file, or a PostgreSQL database that several
// receivers may share. The same SQL runs on both (upserts and RETURNING need
// SQLite 3.35, Debian 12 has 3.40); only the key column's type differs.
class ReportStore final
{
public:
    enum class Resultat
    {
        Nouveau,
        Doublon,
        Erreur
    };

    struct Carte
    {
        QString login;
        qint64 id = 0;
        std::optional<int> valdec;
        QString date;
        qint64 instant = 0;
        qint64 recu = 0;
        qint64 numero = 0;
        // When the board was found silent, in ms; empty while it reports.
        std::optional<qint64> muette;
    };

    // Something the server itself saw happen to a board, kept in the base:
    // it fell silent ("muette"), answers again ("retour"), an input changed
    // ("changement": valeur and avant differ) or a report was refused for
    // a wrong password ("refus").
    struct EvenementServeur
    {
        qint64 id = 0;
        QString login;
        QString genre;
        qint64 instant = 0; // when it happened: a change's own time, else the server's
        qint64 enregistre = 0;
        std::optional<int> valeur, avant;
        qint64 periode = 0;     // the board's UPDATE, s
        qint64 dernierRecu = 0; // the last report received before it, ms
        QString adresse;
    };

    // A notification waiting in the outbox: made in the same transaction
    // as its event, sent later by whoever delivers them.
    struct Envoi
    {
        QString regle;
        QString canal;  // "webhook" or "courriel"
        QString cible;  // the hook's address, or the mail's recipients
        QString type;   // the body's Content-Type, for a hook
        int masque = 0; // the inputs of a change the rule is about
        // A hold: due that long after the event, and dropped then if the
        // input (bit) changed again meanwhile.
        qint64 attente = 0;
        int bit = -1;
    };

    // What the outbox holds of a notification, for the sender and the page.
    struct Notification
    {
        qint64 id = 0;
        qint64 evenement = 0;
        QString login;
        QString regle, canal, cible, type;
        QString sujet, corps; // written when sent
        QString etat;         // "attente", "livree", "morte", "annulee"
        int essais = 0;
        int bit = -1;
        int masque = 0;
        qint64 du = 0;       // first due
        qint64 prochain = 0; // next try
        qint64 fin = 0;      // delivered or given up
        QString erreur;      // the last failure
    };

    // Given each event as it is stored, the notifications it calls for.
    using Alerteur = std::function<QList<Envoi>(const EvenementServeur &)>;

    // Buckets of equal width over [debut, fin): per bucket the smallest and
    // largest VALDEC and the inputs that were on at least once, so that a
    // pulse shorter than a bucket still shows; only reports in [debut, fin)
    // count. Buckets at least as wide as a summary cell are made of whole
    // cells (the first starts at origine, the edge of the cell that holds
    // debut) and read from the summaries; pas is that cell's span, 0 when
    // the buckets were read from the reports themselves.
    struct Serie
    {
        qint64 debut = 0, fin = 0, origine = 0, largeur = 1, pas = 0;
        QList<qint64> temps;
        QList<int> min, max, allumees;
        // Per bucket, the share of the time covered by reports that each
        // input (D0 first) was ON: each report stands until the next one,
        // its UPDATE period at most, so that a change report counts for
        // the time until the next change. Only for buckets of a minute or
        // more read from the reports themselves; empty otherwise.
        QList<std::array<double, 8>> parts;
        qint64 rapports = 0;
        bool ok = true;
    };

    // Spans of the summary cells kept per board, in ms, shortest first:
    // ten minutes serve periods from about ten days, an hour from about two
    // months, so that a year reads some 9,000 rows whatever the report rate.
    // A day serves periods of years (the whole history of a board).
    static constexpr qint64 pasResumes[] = {10 * 60 * 1000, 60 * 60 * 1000, 24 * 60 * 60 * 1000};

    static constexpr int versionSchema = 6;

    // The instants a period may span, in ms: years 1 to 9999, the dates a
    // report can carry.
    static constexpr qint64 instantMin = -62135596800000;
    static constexpr qint64 instantMax = 253402300800000;
    static constexpr int maxPoints = 2000;

    // "postgresql://user:password@host:port/base" (a "host" query item names
    // a socket folder), anything else is a SQLite file. Null and a French
    // reason when it cannot be opened or migrated.
    // Without a password in the address, libpq's PGPASSWORD or ~/.pgpass
    // give it.
    static std::unique_ptr<ReportStore> ouvrir(const QString &adresse, QString &erreur);
    // What to print of an address: never its password.
    static QString decrire(const QString &adresse);
    ~ReportStore();
    ReportStore(const ReportStore &) = delete;
    ReportStore &operator=(const ReportStore &) = delete;

    bool postgresql() const { return m_postgresql; }
    QString description() const { return m_description; }
    QString derniereErreur() const { return m_erreur; }

    // Stores a report once per (LOGIN, DATE, NUMERO, body): the same report
    // sent again is a duplicate, another body with the same key a report.
    Resultat enregistrer(const ReceivedReport &r);
    // The calls below give nothing (nullopt, or ok false) when the base fails.
    std::optional<QList<Carte>> cartes();
    std::optional<qint64> dernierId();
    Serie serie(const QString &login, qint64 debut, qint64 fin, int points);
    // The buckets serie() makes of a period (debut, fin, origine, largeur,
    // pas), with no data.
    static Serie decoupage(qint64 debut, qint64 fin, int points);
    // The last n reports of a board in [debut, fin), newest first.
    std::optional<QList<ReceivedReport>> derniers(const QString &login, qint64 debut, qint64 fin,
                                                  int n);
    // One input change report and the value the board had just before it,
    // from the report that precedes it (empty when none or no value).
    struct Evenement
    {
        ReceivedReport rapport;
        std::optional<int> avant;
    };
    // The last n change reports of a board in [debut, fin), newest first.
    std::optional<QList<Evenement>> evenements(const QString &login, qint64 debut, qint64 fin,
                                               int n);
    // Whether a board sent any change report in [debut, fin).
    std::optional<bool> aDesChangements(const QString &login, qint64 debut, qint64 fin);
    // Every report of a board in [debut, fin), oldest first; false on error.
    bool parcourir(const QString &login, qint64 debut, qint64 fin,
                   const std::function<void(const ReceivedReport &)> &chaque);

    // The shares of time ON per bucket of a period cut by decoupage()
    // into buckets of whole hours or days: the cells kept as reports
    // arrive, and the reports themselves only in the cells cut by the
    // period's ends; the same figures as a TimeShares over every report.
    // rapports: how many reports with a value the period holds. nullopt
    // on error.
    std::optional<QList<TimeShares::Intervalle>>
    partsResumees(const QString &login, const Serie &decoupe, qint64 &rapports);

    // On PostgreSQL, the months ahead made (this one and the next two),
    // and with a retention of conserver months the months that ended
    // before the month conserver months ago dropped, with their summaries
    // and the boards whose last report went; the months dropped, nullopt
    // on error. Nothing on SQLite.
    std::optional<QStringList> entretenir(qint64 maintenant, std::optional<int> conserver);

    // Where a reading in pieces has got to: the last report given, by
    // (instant, id). Start it at the period's beginning.
    struct Curseur
    {
        qint64 instant = 0;
        qint64 id = -1;
    };
    // The next n reports of a board before fin after the cursor, oldest
    // first, and moves the cursor past them; nullopt on error. Each piece
    // is a query of its own that seeks through the index to where the last
    // one ended: the cost of a piece does not grow with the period.
    std::optional<QList<ReceivedReport>> suite(const QString &login, qint64 fin, Curseur &curseur,
                                               int n);

    // The rules that turn events into notifications; without them events
    // are kept all the same. With them, an event is marked for its rules
    // and reveil is called: notifierEvenements() makes its notifications
    // later, off the report's way.
    void alerter(Alerteur alerteur, std::function<void()> reveil)
    {
        m_alerteur = std::move(alerteur);
        m_reveil = std::move(reveil);
    }
    // The notifications of up to n marked events, oldest first, in one
    // transaction; how many events were looked at, nullopt on error.
    std::optional<int> notifierEvenements(int n);
    // Stores an event the intake does not make (a refused report) and its
    // notifications; false on error.
    bool noter(EvenementServeur e);
    // Boards whose last report is older than their deadline, 2 x UPDATE +
    // marge after it was received (and after depuis, the server's start:
    // a receiver that was stopped gives its boards their time again), are
    // marked silent, each with its event; the events made.
    std::optional<QList<EvenementServeur>> marquerMuettes(qint64 maintenant, qint64 marge,
                                                          qint64 depuis);
    // The earliest deadline of a board still reporting, for the next check.
    std::optional<qint64> prochaineEcheance(qint64 marge, qint64 depuis);

    // Up to n notifications due at maintenant, each taken for bail ms (its
    // next try moved past it, so that another receiver on the same base,
    // or this one after a crash, tries it only once that has passed).
    std::optional<QList<Notification>> prendreDues(qint64 maintenant, qint64 bail, int n);
    // An event by its number.
    std::optional<EvenementServeur> evenement(qint64 id);
    // Whether the input a hold watches changed after its event and by the
    // hold's end (its first due time).
    std::optional<bool> changeeDepuis(const Notification &n);
    bool livree(qint64 id, qint64 maintenant);
    bool annulee(qint64 id, qint64 maintenant);
    // Put off, untried, until a rule's quiet hours are over.
    bool reportee(qint64 id, qint64 jusqua);
    // A failed try: again after a delay that doubles with each try, or in
    // the dead letters once abandon ms have passed since it was first due.
    bool echouee(const Notification &n, const QString &erreur, qint64 maintenant, qint64 abandon);
    // The next time a notification waiting is due, if any.
    std::optional<qint64> prochainEnvoi();
    // The last n events of every board, newest first, with their notifications.
    std::optional<QList<QPair<EvenementServeur, QList<Notification>>>> journal(int n);
    // The last n dead letters, newest first.
    std::optional<QList<Notification>> mortes(int n);

    // The delay before try essais + 1, after essais failures.
    static qint64 delaiReprise(int essais);
    // A notification's destination as it may be shown (page, log): a hook
    // address without the password it may carry.
    static QString cibleAffichee(const QString &cible);

    QSqlDatabase &connexion() { return m_db; }

private:
    ReportStore() = default;
    bool migrer(QString &erreur);
    bool verifier(QString &erreur);
    bool executer(const QString &sql, QString &erreur);
    // One statement with its values bound in order; false with erreur() set.
    bool executer(const QString &sql, std::initializer_list<QVariant> valeurs);
    bool rouvrirSiPerdue();
    bool partsDuTemps(const QString &login, Serie &s);
    // Inside an open transaction: the event, marked when rules apply.
    bool inscrire(EvenementServeur &e);

    QSqlDatabase m_db;
    QString m_nom;
    QString m_description;
    QString m_erreur;
    bool m_postgresql = false;
    Alerteur m_alerteur;
    std::function<void()> m_reveil;
    std::unique_ptr<QSqlQuery> m_inscrireEvenement;
};
