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
    struct Input
    {
        int bit = 0;
        std::optional<bool> on; // empty: any change
    };

    struct Rule
    {
        QString name;
        int line = 0;
        QStringList boards; // empty: every board
        QStringList events;
        QList<Input> inputs; // empty: any input
        qint64 duration = 0; // ms
        QString webhook;
        bool text = false;
        QStringList emails;
        // Quiet hours, minutes from midnight in the receiver's zone: what
        // falls due then waits for their end.
        std::optional<QPair<int, int>> quietHours;
    };

    static const QStringList Kinds;

    // Null and a French reason ("alertes.ini, ligne 4 : ...") when the
    // file cannot be read or a line is wrong.
    static std::optional<AlertRules> read(const QString &path, QString &error);
    static std::optional<AlertRules> readText(const QString &name, const QByteArray &text,
                                              QString &error);

    const QList<Rule> &rules() const { return m_rules; }

    // The notifications an event calls for: which rule, where, which inputs.
    QList<Dispatch> deliveries(const ServerEvent &e) const;
    // When a rule's quiet hours, if it has some and they hold at
    // maintenant, end; empty otherwise (or for a rule no longer in the file).
    std::optional<qint64> quietHoursEnd(const QString &rule, qint64 now) const;
    // A notification's subject and body (JSON, plain text or a mail's), in
    // French, from its event; written when it is sent.
    static void compose(const ServerEvent &e, Notification &n);

private:
    QList<Rule> m_rules;
};

// "12/12/2026 à 14:03:07" in the receiver's zone.
QString frenchDate(qint64 ms);
