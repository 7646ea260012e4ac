#pragma once

#include <server/storage/Records.h>

#include <QList>
#include <optional>

class Database;

// The notifications waiting to be sent, kept in the base: made from the
// marked events in batches, taken by whoever sends them (a receiver among
// several on one base), then delivered, put off, cancelled or abandoned.
class Outbox final
{
public:
    explicit Outbox(Database &base)
        : m_base(base)
    {}

    QString derniereErreur() const;

    // The rules that turn events into notifications.
    void alerter(Alerteur alerteur) { m_alerteur = std::move(alerteur); }
    bool alerte() const { return bool(m_alerteur); }

    // The notifications of up to n marked events, oldest first, in one
    // transaction; how many events were looked at, nullopt on error.
    std::optional<int> notifierEvenements(int n);
    // Up to n notifications due at maintenant, each taken for bail ms (its
    // next try moved past it, so that another receiver on the same base,
    // or this one after a crash, tries it only once that has passed).
    std::optional<QList<Notification>> prendreDues(qint64 maintenant, qint64 bail, int n);
    bool livree(qint64 id, qint64 maintenant);
    bool annulee(qint64 id, qint64 maintenant);
    // Put off, untried, until a rule's quiet hours are over.
    bool reportee(qint64 id, qint64 jusqua);
    // A failed try: again after a delay that doubles with each try, or in
    // the dead letters once abandon ms have passed since it was first due.
    bool echouee(const Notification &n, const QString &erreur, qint64 maintenant, qint64 abandon);
    // The next time a notification waiting is due, if any.
    std::optional<qint64> prochainEnvoi();

    // The delay before try essais + 1, after essais failures.
    static qint64 delaiReprise(int essais);
    // A notification's destination as it may be shown (page, log): a hook
    // address without the password it may carry.
    static QString cibleAffichee(const QString &cible);

private:
    bool notifier(const QList<EvenementServeur> &evenements);

    Database &m_base;
    Alerteur m_alerteur;
};
