#pragma once

#include <server/storage/Records.h>

#include <QList>
#include <functional>
#include <optional>

class Database;

// The events the server sees happen to the boards: kept in the base, each
// in the transaction of what made it, and marked for their notifications
// when there are rules (the outbox makes them later, off the report's way).
class Events final
{
public:
    explicit Events(Database &base)
        : m_base(base)
    {}

    QString derniereErreur() const;

    // With rules, each event stored is marked for them and reveil called;
    // without, events are kept all the same.
    void marquer(bool avecRegles, std::function<void()> reveil)
    {
        m_marquer = avecRegles;
        m_reveil = std::move(reveil);
    }

    // Inside an open transaction: the event, its id set.
    bool inscrire(EvenementServeur &e);
    // Stores an event the intake does not make (a refused report); false on error.
    bool noter(EvenementServeur e);
    // Boards past their deadline, 2 x UPDATE + marge after a report of
    // theirs last arrived, whatever its date (and after depuis, the server's start:
    // a receiver that was stopped gives its boards their time again), are
    // marked silent, each with its event; the events made.
    std::optional<QList<EvenementServeur>> marquerMuettes(qint64 maintenant, qint64 marge,
                                                          qint64 depuis);
    // An event by its number.
    std::optional<EvenementServeur> evenement(qint64 id);
    // Whether the input a hold watches changed after its event and by the
    // hold's end (its first due time).
    std::optional<bool> changeeDepuis(const Notification &n);

private:
    struct CarteVivante;
    // The boards still reporting whose deadline is past.
    std::optional<QList<CarteVivante>> cartesDues(qint64 maintenant, qint64 marge, qint64 depuis);
    // One board found silent, in a transaction of its own; false when
    // another receiver (or a report) was first.
    std::optional<bool> marquerMuette(const CarteVivante &c, qint64 limite, qint64 maintenant,
                                      EvenementServeur &e);

    Database &m_base;
    bool m_marquer = false;
    std::function<void()> m_reveil;
};
