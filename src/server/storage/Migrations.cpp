#include <server/storage/Migrations.h>

#include <server/storage/Database.h>
#include <server/storage/MonthPartitions.h>
#include <server/storage/Records.h>
#include <server/storage/ShareSummaries.h>
#include <server/storage/Summaries.h>

#include <QList>
#include <QRegularExpression>
#include <QStringList>

namespace {

// 1: the reports, unique per (login, date, number) since a sender that
// works unattended may deliver one twice; the history index covers the
// chart's query (login, time range, value) so that it never reads the
// table; one row per board points at its latest report.
QStringList reports(const Dialect &d)
{
    return {u"CREATE TABLE rapports (id " + d.autoKey() +
                u", recu BIGINT NOT NULL, adresse TEXT NOT NULL, login TEXT NOT NULL,"
                u" numero BIGINT NOT NULL, valdec INTEGER, date_rapport TEXT NOT NULL,"
                u" instant BIGINT NOT NULL, periode BIGINT NOT NULL,"
                u" UNIQUE (login, date_rapport, numero))",
            QStringLiteral("CREATE INDEX rapports_historique ON rapports (login, instant, valdec)"),
            QStringLiteral("CREATE TABLE cartes (login TEXT PRIMARY KEY, dernier BIGINT NOT NULL,"
                           " instant BIGINT NOT NULL)")};
}

// 2: interval summaries, built here from the reports already stored.
QStringList summaries(const Dialect &d)
{
    QStringList sql{
        QStringLiteral("CREATE TABLE resumes (login TEXT NOT NULL, pas BIGINT NOT NULL,"
                       " cellule BIGINT NOT NULL, vmin INTEGER NOT NULL,"
                       " vmax INTEGER NOT NULL, allumees INTEGER NOT NULL,"
                       " rapports INTEGER NOT NULL, PRIMARY KEY (login, pas, cellule))") +
        d.withoutRowid()};
    // The cells of that schema; the day's came at version 6.
    for (const qint64 step : {Summaries::step[0], Summaries::step[1]}) {
        const QString cell = QStringLiteral("instant - ((instant % %1) + %1) % %1").arg(step);
        sql << QStringLiteral("INSERT INTO resumes (login, pas, cellule, vmin, vmax, "
                              "allumees, rapports) SELECT login, %1, %2, MIN(valdec),"
                              " MAX(valdec), %3, COUNT(*) FROM rapports"
                              " WHERE valdec IS NOT NULL GROUP BY login, %2")
                   .arg(step)
                   .arg(cell, Dialect::inputsOr(QStringLiteral("valdec"), QStringLiteral(" | ")));
    }
    return sql;
}

// 3: a report is the same as a stored one only when its whole body
// matches: NUMERO starts again at 1 when the sender restarts and DATE is
// its local time, so after a clock step back or the autumn change a
// genuine report can repeat a (login, date, number). Rows stored before
// get the body a sender makes of their fields (as ReceivedReport::bodyAsRead),
// so that one still retrying a report sent before the upgrade is recognised.
QStringList body(const Dialect &d)
{
    return d.bodyInKey(QStringLiteral(
        "'VALDEC=' || COALESCE(CAST(valdec AS TEXT), '') || '&DATE=' || date_rapport ||"
        " '&UPDATE=' || CAST(periode AS TEXT) || '&NUMERO=' || CAST(numero AS TEXT)"));
}

// 4: change reports: how many changes each stands for and the UTC offset
// its INSTANT was sent with (its exact time is the row's instant); both
// NULL for a periodic report. The events' list reads a board's change
// reports alone, newest first, through their own partial index.
QStringList changes(const Dialect &d)
{
    return {u"ALTER TABLE rapports ADD COLUMN " + d.ifColumnMissing() + u"changement BIGINT",
            u"ALTER TABLE rapports ADD COLUMN " + d.ifColumnMissing() + u"decalage_instant INTEGER",
            QStringLiteral("CREATE INDEX IF NOT EXISTS rapports_changements ON rapports"
                           " (login, instant) WHERE changement IS NOT NULL")};
}

// 5: what the server tells: a board found silent keeps when on its card
// until its next report; the events it saw; the outbox of their
// notifications, each with its state, read by the sender through the
// index of those still waiting. An event with rules to apply is marked,
// and its notifications made after the report is answered, a batch in one
// transaction. No index by event: a report's every notification would pay
// for it; the page reads the last ones by their key, made with their event.
QStringList events(const Dialect &d)
{
    return {u"ALTER TABLE cartes ADD COLUMN " + d.ifColumnMissing() + u"muette BIGINT",
            u"CREATE TABLE IF NOT EXISTS evenements (id " + d.autoKey() +
                u", login TEXT NOT NULL, genre TEXT NOT NULL, instant BIGINT NOT NULL,"
                u" enregistre BIGINT NOT NULL, valeur INTEGER, avant INTEGER,"
                u" periode BIGINT NOT NULL, dernier_recu BIGINT NOT NULL,"
                u" adresse TEXT NOT NULL, a_notifier INTEGER NOT NULL)",
            QStringLiteral("CREATE INDEX IF NOT EXISTS evenements_carte ON evenements (login, id)"),
            QStringLiteral("CREATE INDEX IF NOT EXISTS evenements_a_notifier ON evenements (id)"
                           " WHERE a_notifier = 1"),
            u"CREATE TABLE IF NOT EXISTS notifications (id " + d.autoKey() +
                u", evenement BIGINT NOT NULL, login TEXT NOT NULL, regle TEXT NOT NULL,"
                u" canal TEXT NOT NULL, cible TEXT NOT NULL, type TEXT NOT NULL,"
                u" masque INTEGER NOT NULL, etat TEXT NOT NULL,"
                u" essais INTEGER NOT NULL, bit INTEGER NOT NULL, du BIGINT NOT NULL,"
                u" prochain BIGINT NOT NULL, fin BIGINT NOT NULL, erreur TEXT NOT NULL)",
            QStringLiteral("CREATE INDEX IF NOT EXISTS notifications_dues ON notifications"
                           " (prochain) WHERE etat = 'attente'"),
            QStringLiteral("CREATE INDEX IF NOT EXISTS notifications_mortes ON notifications"
                           " (fin) WHERE etat = 'morte'")};
}

// 6: on PostgreSQL the reports in months (partitions); everywhere day
// cells among the summaries, and the shares of time ON per board per hour
// and per day (built after these statements from the reports, see
// ShareSummaries), so that a year's or a decade's shares read cells
// instead of every report.
QStringList months(const Dialect &d)
{
    const qint64 day = Summaries::step[2];
    return (d.postgresql() ? MonthPartitions::migration() : QStringList()) +
           QStringList{
               QStringLiteral("DELETE FROM resumes WHERE pas = %1").arg(day),
               QStringLiteral("INSERT INTO resumes (login, pas, cellule, vmin, vmax, allumees,"
                              " rapports) SELECT login, %1, %2, MIN(valdec), MAX(valdec), %3,"
                              " COUNT(*) FROM rapports WHERE valdec IS NOT NULL GROUP BY login, %2")
                   .arg(day)
                   .arg(QStringLiteral("instant - ((instant % %1) + %1) % %1").arg(day),
                        Dialect::inputsOr(QStringLiteral("valdec"), QStringLiteral(" | "))),
               QStringLiteral("CREATE TABLE IF NOT EXISTS parts (login TEXT NOT NULL,"
                              " pas BIGINT NOT NULL, cellule BIGINT NOT NULL,"
                              " couvert BIGINT NOT NULL, d0 BIGINT NOT NULL, d1 BIGINT NOT NULL,"
                              " d2 BIGINT NOT NULL, d3 BIGINT NOT NULL, d4 BIGINT NOT NULL,"
                              " d5 BIGINT NOT NULL, d6 BIGINT NOT NULL, d7 BIGINT NOT NULL,"
                              " PRIMARY KEY (login, pas, cellule))") +
                   d.withoutRowid(),
               QStringLiteral("DELETE FROM parts")};
}

// 7: a board's counters with each report, NULL where it sends none; and
// per board how many reports were stored, kept up by each write (and
// counted here once for the reports already stored), so that a scrape
// every few seconds reads one row per board instead of counting millions.
// On PostgreSQL, columns added to the reports reach every month.
QStringList counters(const Dialect &d)
{
    QStringList sql;
    for (const QString &column : Records::CounterColumns.split(QStringLiteral(", ")))
        sql << u"ALTER TABLE rapports ADD COLUMN " + d.ifColumnMissing() + column + u" BIGINT";
    sql << u"ALTER TABLE cartes ADD COLUMN " + d.ifColumnMissing() +
               u"rapports BIGINT NOT NULL DEFAULT 0"
        << QStringLiteral("UPDATE cartes SET rapports ="
                          " (SELECT COUNT(*) FROM rapports r WHERE r.login = cartes.login)");
    return sql;
}

// 8: a board's silence follows what arrives, not its reports' dates: its
// card keeps when a report of it last arrived (late in time or not), that
// report's UPDATE and how far its date was from its arrival (the receiver's
// clock minus the report's instant, in ms), so that a sender whose clock
// went back an hour is neither silent nor taken for a queue catching up.
// Boards kept from before start from their latest report. The
// notifications get an index by their event: the page filters events by
// their notifications' state.
QStringList arrivals(const Dialect &d)
{
    const QString last = QStringLiteral("(SELECT r.%1 FROM rapports r WHERE r.id = cartes.dernier"
                                        " AND r.instant = cartes.instant)");
    return {u"ALTER TABLE cartes ADD COLUMN " + d.ifColumnMissing() + u"arrivee BIGINT",
            u"ALTER TABLE cartes ADD COLUMN " + d.ifColumnMissing() + u"periode_arrivee BIGINT",
            u"ALTER TABLE cartes ADD COLUMN " + d.ifColumnMissing() + u"ecart BIGINT",
            u"UPDATE cartes SET arrivee = " + last.arg(u"recu") + u", periode_arrivee = " +
                last.arg(u"periode") + u", ecart = " + last.arg(u"recu - r.instant") +
                u" WHERE arrivee IS NULL",
            QStringLiteral("CREATE INDEX IF NOT EXISTS notifications_evenement ON notifications"
                           " (evenement)")};
}

// 9: what a new report is compared with, on its card, so that it is read
// by the board's key rather than looked for in every month (on PostgreSQL
// a board's first report, or one after a long silence, opened them all):
// the board's latest report in time (the report before a newer one, for
// the shares) and its reference (the latest in time whose date was at
// most a day past its arrival: the report a change is seen against).
// Filled once here from the reports; the writer keeps them up with the
// report in the same transaction.
QStringList latestReports(const Dialect &d)
{
    QStringList sql;
    for (const QString &column :
         {QStringLiteral("latest_instant BIGINT"), QStringLiteral("latest_value INTEGER"),
          QStringLiteral("latest_period BIGINT"), QStringLiteral("reference_instant BIGINT"),
          QStringLiteral("reference_value INTEGER")})
        sql << u"ALTER TABLE cartes ADD COLUMN " + d.ifColumnMissing() + column;
    sql << QStringLiteral(
        "UPDATE cartes SET (latest_instant, latest_value, latest_period) ="
        " (SELECT r.instant, r.valdec, r.periode FROM rapports r WHERE r.login = cartes.login"
        " ORDER BY r.instant DESC, r.id DESC LIMIT 1),"
        " (reference_instant, reference_value) = (SELECT r.instant, r.valdec FROM rapports r"
        " WHERE r.login = cartes.login AND r.instant <= r.recu + 86400000"
        " ORDER BY r.instant DESC, r.id DESC LIMIT 1)");
    return sql;
}

// Each schema version is the list of statements that leads to it from the
// one before.
QList<QStringList> steps(const Dialect &d)
{
    return {reports(d), summaries(d), body(d),     changes(d),      events(d),
            months(d),  counters(d),  arrivals(d), latestReports(d)};
}

// Whether a statement adds a column that is there already: SQLite has no
// ADD COLUMN IF NOT EXISTS, and a table kept from a later schema (a base
// put back by hand) may have it.
std::optional<bool> addsExistingColumn(Database &base, const QString &sql)
{
    static const QRegularExpression addColumn(
        QStringLiteral("^ALTER TABLE (\\w+) ADD COLUMN (\\w+) "));
    const std::optional<QString> countQuery = base.dialect().columnCountQuery();
    const auto m = addColumn.match(sql);
    if (!countQuery || !m.hasMatch())
        return false;
    auto q = base.request(*countQuery, {m.captured(1), m.captured(2)});
    if (!q)
        return std::nullopt;
    if (!q->next()) {
        base.setLastError(q->lastError());
        return std::nullopt;
    }
    return q->value(0).toInt() > 0;
}

// The version the base is at (0 when new) and whether it says so.
std::optional<std::pair<int, bool>> currentVersion(Database &base)
{
    if (!base.execute(QStringLiteral("CREATE TABLE IF NOT EXISTS tessivo_schema "
                                     "(version INTEGER NOT NULL)")))
        return std::nullopt;
    auto q = base.request(QStringLiteral("SELECT version FROM tessivo_schema"));
    if (!q)
        return std::nullopt;
    const bool exists = q->next();
    const int version = exists ? q->value(0).toInt() : 0;
    return std::pair{version, exists};
}

bool advance(Database &base, int from)
{
    const QList<QStringList> all = steps(base.dialect());
    for (int v = from + 1; v <= Migrations::SchemaVersion; ++v) {
        for (const QString &sql : all[v - 1]) {
            const std::optional<bool> alreadyThere = addsExistingColumn(base, sql);
            if (!alreadyThere)
                return false;
            if (!*alreadyThere && !base.execute(sql))
                return false;
        }
        if (QSqlError e; v == 6 && !ShareSummaries::build(base.connection(), e)) {
            base.setLastError(e);
            return false;
        }
    }
    return true;
}

bool migrateInTransaction(Database &base, int &from)
{
    for (const QString &sql : base.dialect().migrationPrologue()) {
        if (!base.execute(sql))
            return false;
    }
    const auto version = currentVersion(base);
    if (!version)
        return false;
    const auto [v, exists] = *version;
    from = v;
    if (v > Migrations::SchemaVersion) {
        base.setLastError(
            QStringLiteral("la base est au schéma %1, plus récent que ce récepteur (%2)")
                .arg(v)
                .arg(Migrations::SchemaVersion));
        return false;
    }
    if (!advance(base, v))
        return false;
    // Written even when unchanged: a base that cannot be written (a
    // read-only file) is found now rather than by every report.
    const QString sql = exists ? QStringLiteral("UPDATE tessivo_schema SET version = %1")
                               : QStringLiteral("INSERT INTO tessivo_schema VALUES (%1)");
    return base.execute(sql.arg(Migrations::SchemaVersion));
}

} // namespace

bool Migrations::migrate(Database &base)
{
    if (!base.beginTransaction())
        return false;
    int from = 0;
    if (!migrateInTransaction(base, from)) {
        base.rollback();
        return false;
    }
    if (!base.commit())
        return false;
    // A base brought forward had tables rewritten or filled: the planner's
    // figures are made now, before the first report, rather than when
    // autovacuum gets to each month (and to a partitioned table's own,
    // never). Not needed to go on: a failure only leaves the plans rough.
    if (from > 0 && from < SchemaVersion)
        base.execute(QStringLiteral("ANALYZE"));
    return true;
}

bool Migrations::check(Database &base)
{
    QStringList probes{
        QStringLiteral("SELECT MAX(id) FROM rapports"),
        QStringLiteral("SELECT 1 FROM rapports WHERE login = '' AND date_rapport = ''"
                       " AND numero = 0"),
        QStringLiteral("SELECT MIN(instant) FROM rapports WHERE login = ''"),
        QStringLiteral("SELECT c.login FROM cartes c JOIN rapports r ON r.id = c.dernier"
                       " AND r.instant = c.instant"),
        QStringLiteral("SELECT 1 FROM parts WHERE login = '' AND pas = 0 AND cellule = 0"),
        QStringLiteral("SELECT 1 FROM cartes WHERE login = ''"),
        QStringLiteral("SELECT 1 FROM resumes WHERE login = '' AND pas = 0 AND cellule = 0"),
        QStringLiteral("SELECT COUNT(*) FROM resumes"),
        QStringLiteral("SELECT MAX(id) FROM evenements"),
        QStringLiteral("SELECT MIN(prochain) FROM notifications WHERE etat = 'attente'"),
        QStringLiteral("SELECT COUNT(*) FROM cartes WHERE muette IS NOT NULL"),
        QStringLiteral("SELECT SUM(rapports) FROM cartes"),
        QStringLiteral("SELECT MAX(arrivee), MAX(ecart) FROM cartes"),
        QStringLiteral("SELECT MAX(latest_instant), MAX(latest_value), MAX(latest_period),"
                       " MAX(reference_instant), MAX(reference_value) FROM cartes")};
    probes << base.dialect().internalProbes();
    for (const QString &sql : std::as_const(probes)) {
        auto q = base.request(sql);
        if (!q || !base.rows(*q, [](const QSqlQuery &) {}))
            return false;
    }
    return true;
}
