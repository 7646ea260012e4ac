#include <server/storage/Outbox.h>

#include <server/storage/Database.h>

#include <QUrl>

#include <limits>

QString Outbox::derniereErreur() const
{
    return m_base.derniereErreur();
}

bool Outbox::notifier(const QList<EvenementServeur> &evenements)
{
    for (const EvenementServeur &e : evenements) {
        // Another receiver on the same base may have taken it meanwhile.
        QSqlQuery *prise = m_base.preparee(QStringLiteral("UPDATE evenements SET a_notifier = 0"
                                                          " WHERE id = ? AND a_notifier = 1"),
                                           {e.id});
        if (!prise)
            return false;
        if (prise->numRowsAffected() != 1)
            continue;
        for (const Envoi &envoi : m_alerteur(e)) {
            const qint64 du = e.enregistre + envoi.attente;
            if (!m_base.preparee(
                    QStringLiteral("INSERT INTO notifications (evenement, login, regle, canal,"
                                   " cible, type, masque, etat, essais, bit, du, prochain, fin,"
                                   " erreur) VALUES (?, ?, ?, ?, ?, ?, ?, 'attente', 0, ?, ?, ?,"
                                   " 0, '')"),
                    {e.id, Records::texte(e.login), Records::texte(envoi.regle),
                     Records::texte(envoi.canal), Records::texte(envoi.cible),
                     Records::texte(envoi.type), envoi.masque, envoi.bit, du, du}))
                return false;
        }
    }
    return true;
}

std::optional<int> Outbox::notifierEvenements(int n)
{
    if (!m_alerteur)
        return 0;
    if (!m_base.commencer()) {
        m_base.rouvrirSiPerdue();
        return std::nullopt;
    }
    QList<EvenementServeur> evenements;
    {
        auto q = m_base.requete(u"SELECT " + Records::colonnesEvenement +
                                    u" FROM evenements WHERE a_notifier = 1 ORDER BY id LIMIT ?",
                                {n});
        if (!q ||
            !m_base.lignes(*q, [&](const QSqlQuery &l) { evenements << Records::evenement(l); })) {
            m_base.annuler();
            return std::nullopt;
        }
    }
    if (!notifier(evenements)) {
        m_base.annuler();
        return std::nullopt;
    }
    if (!m_base.valider())
        return std::nullopt;
    return static_cast<int>(evenements.size());
}

std::optional<QList<Notification>> Outbox::prendreDues(qint64 maintenant, qint64 bail, int n)
{
    QList<Notification> dues;
    {
        auto q = m_base.requete(u"SELECT " + Records::colonnesNotification +
                                    u" FROM notifications WHERE etat = 'attente' AND prochain <= ?"
                                    u" ORDER BY prochain, id LIMIT ?",
                                {maintenant, n});
        if (!q || !m_base.lignes(*q, [&](const QSqlQuery &l) { dues << Records::notification(l); }))
            return std::nullopt;
    }
    QList<Notification> prises;
    for (Notification &d : dues) {
        auto q = m_base.requete(QStringLiteral("UPDATE notifications SET prochain = ? WHERE id = ?"
                                               " AND prochain = ? AND etat = 'attente'"),
                                {maintenant + bail, d.id, d.prochain});
        if (!q)
            return std::nullopt;
        if (q->numRowsAffected() == 1) {
            d.prochain = maintenant + bail;
            prises << d;
        }
    }
    return prises;
}

bool Outbox::livree(qint64 id, qint64 maintenant)
{
    return m_base.executer(QStringLiteral("UPDATE notifications SET etat = 'livree', fin = ?,"
                                          " essais = essais + 1 WHERE id = ?"),
                           {maintenant, id});
}

bool Outbox::annulee(qint64 id, qint64 maintenant)
{
    return m_base.executer(
        QStringLiteral("UPDATE notifications SET etat = 'annulee', fin = ? WHERE id = ?"),
        {maintenant, id});
}

bool Outbox::reportee(qint64 id, qint64 jusqua)
{
    return m_base.executer(QStringLiteral("UPDATE notifications SET prochain = ? WHERE id = ?"),
                           {jusqua, id});
}

qint64 Outbox::delaiReprise(int essais)
{
    // 1 s, 2 s, 4 s... then every 10 minutes.
    constexpr qint64 plafond = 10 * 60 * 1000;
    return essais >= 20 ? plafond : qMin(plafond, qint64(1000) << qMax(0, essais - 1));
}

QString Outbox::cibleAffichee(const QString &cible)
{
    const QUrl url(cible);
    if (!url.isValid() || url.password().isEmpty())
        return cible;
    return url.toString(QUrl::RemovePassword);
}

bool Outbox::echouee(const Notification &n, const QString &erreur, qint64 maintenant,
                     qint64 abandon)
{
    const int essais = n.essais + 1;
    const bool morte = maintenant - n.du >= abandon;
    return m_base.executer(
        QStringLiteral("UPDATE notifications SET essais = ?, erreur = ?, etat = ?,"
                       " prochain = ?, fin = ? WHERE id = ?"),
        {essais, erreur, morte ? QStringLiteral("morte") : QStringLiteral("attente"),
         maintenant + delaiReprise(essais), morte ? maintenant : qint64(0), n.id});
}

std::optional<qint64> Outbox::prochainEnvoi()
{
    auto q = m_base.requete(
        QStringLiteral("SELECT MIN(prochain) FROM notifications WHERE etat = 'attente'"));
    if (!q)
        return std::nullopt;
    if (!q->next()) {
        m_base.noterErreur(q->lastError());
        return std::nullopt;
    }
    return q->value(0).isNull() ? std::numeric_limits<qint64>::max() : q->value(0).toLongLong();
}
