#include <server/storage/History.h>

#include <server/storage/Database.h>
#include <server/storage/ShareSummaries.h>
#include <server/storage/Summaries.h>
#include <server/storage/TimeShares.h>

#include <QHash>

#include <limits>

QString History::derniereErreur() const
{
    return m_base.derniereErreur();
}

std::optional<QList<Carte>> History::cartes()
{
    auto q = m_base.requete(
        QStringLiteral("SELECT c.login, r.id, r.valdec, r.date_rapport, r.instant, r.recu,"
                       " r.numero, c.muette, c.rapports, c.arrivee, c.ecart, ") +
        Records::colonnesCompteurs +
        QStringLiteral(" FROM cartes c JOIN rapports r ON r.id = c.dernier"
                       " AND r.instant = c.instant"
                       " ORDER BY c.login"));
    if (!q)
        return std::nullopt;
    QList<Carte> resultat;
    const bool ok = m_base.lignes(*q, [&](const QSqlQuery &l) {
        resultat.append(
            {l.value(0).toString(),
             l.value(1).toLongLong(),
             Records::lireValeur(l.value(2)),
             l.value(3).toString(),
             l.value(4).toLongLong(),
             l.value(5).toLongLong(),
             l.value(6).toLongLong(),
             l.value(7).isNull() ? std::nullopt : std::optional<qint64>(l.value(7).toLongLong()),
             l.value(9).toLongLong(),
             l.value(10).toLongLong(),
             l.value(8).toLongLong(),
             {},
             {}});
        Carte &c = resultat.last();
        Records::lireCompteurs(l, 11, c.impulsions, c.marche);
    });
    return ok ? std::optional(resultat) : std::nullopt;
}

std::optional<qint64> History::dernierId()
{
    auto q = m_base.requete(QStringLiteral("SELECT MAX(id) FROM rapports"));
    if (!q)
        return std::nullopt;
    if (!q->next()) {
        m_base.noterErreur(q->lastError());
        return std::nullopt;
    }
    return q->value(0).toLongLong();
}

Serie History::decoupage(qint64 debut, qint64 fin, int points)
{
    Serie s;
    // Bounded first, so that no width, cell or bucket below can overflow.
    s.debut = qBound(instantMin, debut, instantMax - 1);
    s.fin = qBound(s.debut + 1, fin, instantMax);
    points = qBound(1, points, maxPoints);
    s.largeur = qMax<qint64>(1, (s.fin - s.debut + points - 1) / points);
    for (const qint64 pas : Summaries::pas) {
        if (pas <= s.largeur)
            s.pas = pas;
    }
    s.origine = s.debut;
    if (s.pas != 0) {
        // Buckets made of whole cells: they start on a cell's edge (at most
        // one cell before the period asked for) and span whole cells.
        s.origine = Summaries::cellule(s.debut, s.pas);
        s.largeur = (s.largeur + s.pas - 1) / s.pas * s.pas;
    }
    return s;
}

bool History::lireSerie(const QString &login, Serie &s)
{
    std::optional<QSqlQuery> q;
    if (s.pas == 0) {
        q = m_base.requete(
            u"SELECT (instant - ?) / ? AS seau, MIN(valdec), MAX(valdec), COUNT(*), " +
                Dialect::ouDesEntrees(QStringLiteral("valdec"), QStringLiteral(", ")) +
                u" FROM rapports WHERE login = ? AND instant >= ? AND instant < ?"
                u" AND valdec IS NOT NULL GROUP BY seau ORDER BY seau",
            {s.origine, s.largeur, login, s.debut, s.fin});
    } else {
        // The cells cut by the period's start and end are read from the
        // reports, so that nothing outside the period counts.
        const qint64 pleine = s.origine == s.debut ? s.debut : s.origine + s.pas;
        const qint64 teteFin = qMin(pleine, s.fin);
        const qint64 queueDebut = qMax(Summaries::cellule(s.fin, s.pas), teteFin);
        const QString rapports =
            QStringLiteral(" UNION ALL SELECT (instant - ?) / ?, valdec, valdec, 1, valdec"
                           " FROM rapports WHERE login = ? AND instant >= ? AND instant < ?"
                           " AND valdec IS NOT NULL");
        q = m_base.requete(
            u"SELECT seau, MIN(vmin), MAX(vmax), SUM(n), " +
                Dialect::ouDesEntrees(QStringLiteral("entrees"), QStringLiteral(", ")) +
                u" FROM (SELECT (cellule - ?) / ? AS seau, vmin, vmax, rapports AS n,"
                u" allumees AS entrees FROM resumes"
                u" WHERE login = ? AND pas = ? AND cellule >= ? AND cellule < ?" +
                rapports + rapports + u") AS cellules GROUP BY seau ORDER BY seau",
            {s.origine, s.largeur, login, s.pas, pleine, queueDebut, s.origine, s.largeur, login,
             s.debut, teteFin, s.origine, s.largeur, login, queueDebut, s.fin});
    }
    if (!q)
        return false;
    return m_base.lignes(*q, [&s](const QSqlQuery &l) {
        s.temps << s.origine + l.value(0).toLongLong() * s.largeur;
        s.min << l.value(1).toInt();
        s.max << l.value(2).toInt();
        s.rapports += l.value(3).toLongLong();
        int allumees = 0;
        for (int b = 0; b < 8; ++b)
            allumees |= l.value(4 + b).toInt();
        s.allumees << allumees;
    });
}

Serie History::serie(const QString &login, qint64 debut, qint64 fin, int points)
{
    Serie s = decoupage(debut, fin, points);
    s.ok = lireSerie(login, s);
    if (s.ok && s.pas == 0 && s.largeur >= 60000 && !s.temps.isEmpty())
        s.ok = partsDuTemps(login, s);
    return s;
}

std::optional<QList<TimeShares::Intervalle>>
History::partsResumees(const QString &login, const Serie &s, qint64 &rapports)
{
    const qint64 pleine = s.origine == s.debut ? s.debut : s.origine + s.pas;
    const qint64 teteFin = qMin(pleine, s.fin);
    const qint64 queueDebut = qMax(Summaries::cellule(s.fin, s.pas), teteFin);
    QHash<qint64, std::array<qint64, 9>> seaux;
    rapports = 0;
    // The cells cut by the period's ends, from the reports, each from the
    // report in force at its start.
    for (const auto &[de, a] : {std::pair{s.debut, teteFin}, std::pair{queueDebut, s.fin}}) {
        if (de >= a)
            continue;
        TimeShares bout(de, a, s.origine, s.largeur);
        const auto avant = derniers(login, instantMin, de, 1);
        if (!avant)
            return std::nullopt;
        for (const ReceivedReport &r : *avant)
            bout.ajouter(r.instant, r.valdec, r.periode);
        if (!parcourir(login, de, a, [&bout, &rapports](const ReceivedReport &r) {
                bout.ajouter(r.instant, r.valdec, r.periode);
                rapports += r.valdec.has_value();
            }))
            return std::nullopt;
        bout.terminer();
        for (const TimeShares::Duree &d : bout.durees()) {
            std::array<qint64, 9> &somme = seaux[d.debut];
            for (int b = 0; b < 9; ++b)
                somme[b] += d.ms[b];
        }
    }
    if (QSqlError e; !ShareSummaries::lire(m_base.connexion(), login, s.pas, pleine, queueDebut,
                                           s.origine, s.largeur, seaux, e)) {
        m_base.noterErreur(e);
        return std::nullopt;
    }
    auto q = m_base.requete(QStringLiteral("SELECT SUM(rapports) FROM resumes WHERE login = ?"
                                           " AND pas = ? AND cellule >= ? AND cellule < ?"),
                            {login, s.pas, pleine, queueDebut});
    if (!q)
        return std::nullopt;
    if (!q->next()) {
        m_base.noterErreur(q->lastError());
        return std::nullopt;
    }
    rapports += q->value(0).toLongLong();
    QList<qint64> debuts = seaux.keys();
    std::sort(debuts.begin(), debuts.end());
    QList<TimeShares::Intervalle> resultat;
    for (const qint64 debut : std::as_const(debuts)) {
        const std::array<qint64, 9> &d = seaux[debut];
        if (d[8] <= 0)
            continue;
        TimeShares::Intervalle i;
        i.debut = debut;
        for (int b = 0; b < 8; ++b)
            i.parts[b] = static_cast<double>(d[b]) / static_cast<double>(d[8]);
        resultat << i;
    }
    return resultat;
}

bool History::partsDuTemps(const QString &login, Serie &s)
{
    TimeShares parts(s.debut, s.fin, s.origine, s.largeur);
    // The report in force at the start counts from there.
    const auto avant = derniers(login, instantMin, s.debut, 1);
    if (!avant)
        return false;
    for (const ReceivedReport &r : *avant)
        parts.ajouter(r.instant, r.valdec, r.periode);
    if (!parcourir(login, s.debut, s.fin, [&parts](const ReceivedReport &r) {
            parts.ajouter(r.instant, r.valdec, r.periode);
        }))
        return false;
    parts.terminer();
    QHash<qint64, std::array<double, 8>> parIntervalle;
    for (const TimeShares::Intervalle &i : parts.intervalles())
        parIntervalle.insert(i.debut, i.parts);
    s.parts.reserve(s.temps.size());
    for (const qint64 t : std::as_const(s.temps))
        s.parts.append(parIntervalle.value(t));
    return true;
}

std::optional<QList<ReceivedReport>> History::derniers(const QString &login, qint64 debut,
                                                       qint64 fin, int n)
{
    auto q = m_base.requete(u"SELECT " + Records::colonnesRapport +
                                u" FROM rapports WHERE login = ? AND instant >= ? AND instant < ?"
                                u" ORDER BY instant DESC, id DESC LIMIT ?",
                            {login, debut, fin, qBound(1, n, 1000)});
    if (!q)
        return std::nullopt;
    QList<ReceivedReport> resultat;
    if (!m_base.lignes(*q, [&](const QSqlQuery &l) { resultat << Records::rapport(l); }))
        return std::nullopt;
    return resultat;
}

bool History::parcourir(const QString &login, qint64 debut, qint64 fin,
                        const std::function<void(const ReceivedReport &)> &chaque)
{
    auto q = m_base.requete(u"SELECT " + Records::colonnesRapport +
                                u" FROM rapports WHERE login = ? AND instant >= ? AND instant < ?"
                                u" ORDER BY instant, id",
                            {login, debut, fin});
    return q && m_base.lignes(*q, [&](const QSqlQuery &l) { chaque(Records::rapport(l)); });
}

std::optional<QList<ReceivedReport>> History::suite(const QString &login, qint64 fin,
                                                    Curseur &curseur, int n)
{
    auto q = m_base.requete(u"SELECT " + Records::colonnesRapport + u", id, " +
                                Records::colonnesCompteurs +
                                u" FROM rapports WHERE login = ? AND instant >= ?"
                                u" AND instant < ? AND (instant > ? OR id > ?)"
                                u" ORDER BY instant, id LIMIT ?",
                            {login, curseur.instant, fin, curseur.instant, curseur.id, n});
    if (!q)
        return std::nullopt;
    QList<ReceivedReport> resultat;
    resultat.reserve(n);
    const bool ok = m_base.lignes(*q, [&](const QSqlQuery &l) {
        resultat << Records::rapport(l);
        Records::lireCompteurs(l, 11, resultat.last().impulsions, resultat.last().marche);
        curseur.instant = resultat.last().instant;
        curseur.id = l.value(10).toLongLong();
    });
    return ok ? std::optional(resultat) : std::nullopt;
}

std::optional<CounterIncreases> History::accroissements(const QString &login,
                                                        CounterIncreases calcul)
{
    if (calcul.debuts().isEmpty())
        return calcul;
    // Whole buckets: from the start of the first one. Counts are compared
    // in the order the reports arrived, the order they were made in: a
    // report dated earlier than one before it (a clock gone back, a change
    // report dated at its debounce's start) carries the higher count. The
    // last report with counts dated before it gives the counts the first
    // bucket grows from; looked
    // for over a few weeks at most, so that a board without counters is
    // not read back to its first report.
    const qint64 de = calcul.debuts().constFirst();
    const qint64 fin = calcul.fin();
    constexpr qint64 recul = 35LL * 86400 * 1000;
    const QString colonnes = u"SELECT instant, " + Records::colonnesCompteurs;
    const QList<std::pair<QString, QVariantList>> lectures{
        {colonnes + u" FROM rapports WHERE login = ? AND instant < ? AND instant >= ? AND (" +
             QString(Records::colonnesCompteurs).replace(u',', QStringLiteral(" IS NOT NULL OR")) +
             u" IS NOT NULL) ORDER BY recu DESC, id DESC LIMIT 1",
         {login, de, de - recul}},
        {colonnes + u" FROM rapports WHERE login = ? AND instant >= ? AND instant < ?"
                    u" ORDER BY recu, id",
         {login, de, fin}}};
    for (const auto &[sql, valeurs] : lectures) {
        auto q = m_base.requete(sql, valeurs);
        CounterIncreases::Valeurs impulsions, marche;
        if (!q || !m_base.lignes(*q, [&](const QSqlQuery &l) {
                Records::lireCompteurs(l, 1, impulsions, marche);
                calcul.ajouter(l.value(0).toLongLong(), impulsions, marche);
            }))
            return std::nullopt;
    }
    return calcul;
}

std::optional<QList<Evenement>> History::evenements(const QString &login, qint64 debut, qint64 fin,
                                                    int n)
{
    // A change is a report whose value differs from the one before it in
    // time, periodic or not (as the timeline draws it, and as the server's
    // events saw it when reports came in order), and every change report
    // (it may stand for a pulse that came back to its value). The period is
    // read from the report before it, for its first report's value before.
    auto q = m_base.requete(
        u"SELECT " + Records::colonnesRapport + u", avant FROM (SELECT " +
            Records::colonnesRapport +
            u", id, LAG(valdec) OVER (ORDER BY instant, id) AS avant,"
            u" ROW_NUMBER() OVER (ORDER BY instant, id) AS rang FROM rapports"
            u" WHERE login = ? AND instant >= COALESCE((SELECT MAX(instant) FROM rapports"
            u" WHERE login = ? AND instant < ?), ?) AND instant < ?) AS t"
            u" WHERE instant >= ? AND (changement IS NOT NULL OR (rang > 1"
            u" AND COALESCE(avant, -1) <> COALESCE(valdec, -1)))"
            u" ORDER BY instant DESC, id DESC LIMIT ?",
        {login, login, debut, debut, fin, debut, qBound(1, n, 1000)});
    if (!q)
        return std::nullopt;
    QList<Evenement> resultat;
    const bool ok = m_base.lignes(*q, [&](const QSqlQuery &l) {
        resultat.append({Records::rapport(l), Records::lireValeur(l.value(10))});
    });
    return ok ? std::optional(resultat) : std::nullopt;
}

std::optional<bool> History::aDesChangements(const QString &login, qint64 debut, qint64 fin)
{
    auto q = m_base.requete(QStringLiteral("SELECT 1 FROM rapports WHERE login = ?"
                                           " AND changement IS NOT NULL AND instant >= ?"
                                           " AND instant < ? LIMIT 1"),
                            {login, debut, fin});
    if (!q)
        return std::nullopt;
    return q->next();
}

std::optional<QList<QPair<EvenementServeur, QList<Notification>>>>
History::journal(const FiltreJournal &f)
{
    QString ou = QStringLiteral(" WHERE e.id < ?");
    QVariantList valeurs{f.avant};
    if (!f.login.isEmpty()) {
        ou += QStringLiteral(" AND e.login = ?");
        valeurs << f.login;
    }
    if (!f.genre.isEmpty()) {
        ou += QStringLiteral(" AND e.genre = ?");
        valeurs << f.genre;
    }
    // Only the events told to someone, or those with a notification in
    // that state: read through the notifications, newest first.
    if (f.notifiees || !f.etat.isEmpty()) {
        ou += QStringLiteral(" AND EXISTS (SELECT 1 FROM notifications n WHERE"
                             " n.evenement = e.id") +
              (f.etat.isEmpty() ? QString() : QStringLiteral(" AND n.etat = ?")) + u')';
        if (!f.etat.isEmpty())
            valeurs << f.etat;
    }
    valeurs << qBound(1, f.n, 1000);
    // Whether the event's time is a change report's own, to the ms, or a
    // periodic report's DATE (whole seconds).
    static const QString colonnes =
        u"e." + Records::colonnesEvenement.split(QStringLiteral(", ")).join(QStringLiteral(", e."));
    auto q = m_base.requete(u"SELECT " + colonnes +
                                u", EXISTS (SELECT 1 FROM rapports r WHERE r.login = e.login"
                                u" AND r.instant = e.instant AND r.changement IS NOT NULL)"
                                u" FROM evenements e" +
                                ou + u" ORDER BY e.id DESC LIMIT ?",
                            valeurs);
    if (!q)
        return std::nullopt;
    QList<QPair<EvenementServeur, QList<Notification>>> resultat;
    if (!m_base.lignes(*q, [&](const QSqlQuery &l) {
            EvenementServeur e = Records::evenement(l);
            e.exact = l.value(10).toBool();
            resultat.append({e, {}});
        }))
        return std::nullopt;
    q.reset();
    if (!resultat.isEmpty() && !notificationsDuJournal(resultat))
        return std::nullopt;
    return resultat;
}

bool History::notificationsDuJournal(QList<QPair<EvenementServeur, QList<Notification>>> &journal)
{
    QHash<qint64, qsizetype> rang;
    for (qsizetype i = 0; i < journal.size(); ++i)
        rang.insert(journal[i].first.id, i);
    // Notifications are made with their event, after it: the newest ones
    // are those of the newest events. Read back by their key, a batch at a
    // time (however many rules an event has), until one of an older event
    // than the list's.
    const qint64 premier = journal.last().first.id;
    constexpr int lot = 500;
    qint64 avant = std::numeric_limits<qint64>::max();
    for (bool suite = true; suite;) {
        auto q = m_base.requete(u"SELECT " + Records::colonnesNotification +
                                    u" FROM notifications WHERE id < ? ORDER BY id DESC LIMIT ?",
                                {avant, lot});
        if (!q)
            return false;
        int lues = 0;
        while (suite && q->next()) {
            ++lues;
            const Notification notification = Records::notification(*q);
            avant = notification.id;
            if (notification.evenement < premier)
                suite = false;
            else if (const auto it = rang.constFind(notification.evenement); it != rang.cend())
                journal[*it].second.prepend(notification);
        }
        if (lues < lot)
            suite = false;
    }
    return true;
}

std::optional<QList<Notification>> History::mortes(int n)
{
    auto q = m_base.requete(u"SELECT " + Records::colonnesNotification +
                                u" FROM notifications WHERE etat = 'morte'"
                                u" ORDER BY fin DESC, id DESC LIMIT ?",
                            {qBound(1, n, 500)});
    if (!q)
        return std::nullopt;
    QList<Notification> resultat;
    if (!m_base.lignes(*q, [&](const QSqlQuery &l) { resultat << Records::notification(l); }))
        return std::nullopt;
    return resultat;
}
