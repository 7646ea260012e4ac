#pragma once

#include <server/storage/Records.h>

#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>
#include <optional>

// The rules file given with --alertes: which events of which boards are
// sent where. An INI-like text, written by hand:
//
//   # The door, to the caretaker's phone and mailbox.
//   [porte]
//   cartes = atelier
//   evenements = changement
//   entrees = D3 ON
//   duree = 5 min
//   webhook = https://ntfy.example.fr/atelier
//   format = texte
//   courriel = gardien@example.fr
//   heures_calmes = 22:00-07:00
//
// Each rule is a [section]; "#" or ";" starts a comment line. A bad line
// is refused with its number, and the server does not start.
class AlertRules final
{
public:
    struct Entree
    {
        int bit = 0;
        std::optional<bool> on; // empty: any change
    };

    struct Regle
    {
        QString nom;
        int ligne = 0;
        QStringList cartes; // empty: every board
        QStringList evenements;
        QList<Entree> entrees; // empty: any input
        qint64 duree = 0;      // ms
        QString webhook;
        bool texte = false;
        QStringList courriels;
        // Quiet hours, minutes from midnight in the receiver's zone: what
        // falls due then waits for their end.
        std::optional<QPair<int, int>> calme;
    };

    static const QStringList genres;

    // Null and a French reason ("alertes.ini, ligne 4 : ...") when the
    // file cannot be read or a line is wrong.
    static std::optional<AlertRules> lire(const QString &chemin, QString &erreur);
    static std::optional<AlertRules> lireTexte(const QString &nom, const QByteArray &texte,
                                               QString &erreur);

    const QList<Regle> &regles() const { return m_regles; }

    // The notifications an event calls for: which rule, where, which inputs.
    QList<Envoi> envois(const EvenementServeur &e) const;
    // When a rule's quiet hours, if it has some and they hold at
    // maintenant, end; empty otherwise (or for a rule no longer in the file).
    std::optional<qint64> finCalme(const QString &regle, qint64 maintenant) const;
    // A notification's subject and body (JSON, plain text or a mail's), in
    // French, from its event; written when it is sent.
    static void rediger(const EvenementServeur &e, Notification &n);

private:
    QList<Regle> m_regles;
};

// "12/12/2026 à 14:03:07" in the receiver's zone.
QString dateFrancaise(qint64 ms);
