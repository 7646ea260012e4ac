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
    // When a report of it last arrived (late in time or not), and how far
    // that report's date was from its arrival (arrival minus date, in ms).
    qint64 arrivee = 0;
    qint64 ecart = 0;
    // Its reports stored since the base began, late ones and all.
    qint64 rapports = 0;
    // The counters of its last report, those it sent.
    std::array<std::optional<qint64>, 8> impulsions;
    std::array<std::optional<qint64>, 8> marche;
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
    // Read by the journal: a change at a change report's own time (to the
    // ms), not at a periodic report's DATE (whole seconds).
    bool exact = false;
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

// One input change report and the value the board had just before it,
// from the report that precedes it (empty when none or no value).
struct Evenement
{
    ReceivedReport rapport;
    std::optional<int> avant;
};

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

// Where a reading in pieces has got to: the last report given, by
// (instant, id). Start it at the period's beginning.
struct Curseur
{
    qint64 instant = 0;
    qint64 id = -1;
};

namespace Records {

// A value that may be missing, as the driver binds it (NULL of type int).
QVariant valeur(std::optional<int> v);
std::optional<int> lireValeur(const QVariant &v);
// The driver binds a null QString as NULL, which the text columns refuse.
QString texte(const QString &t);

// The columns each reader below expects, in order.
extern const QString colonnesRapport;
extern const QString colonnesEvenement;
extern const QString colonnesNotification;
// A report's counters: IMPULSIONS_D0..D7 then MARCHE_D0..D7, NULL where
// the board sent none.
extern const QString colonnesCompteurs;
ReceivedReport rapport(const QSqlQuery &q);
// The counters from colonnesCompteurs read at column premier on.
void lireCompteurs(const QSqlQuery &q, int premier,
                   std::array<std::optional<qint64>, 8> &impulsions,
                   std::array<std::optional<qint64>, 8> &marche);
// A report's counters as the driver binds them, in colonnesCompteurs' order.
QVariantList compteurs(const ReceivedReport &r);
EvenementServeur evenement(const QSqlQuery &q);
Notification notification(const QSqlQuery &q);

} // namespace Records
