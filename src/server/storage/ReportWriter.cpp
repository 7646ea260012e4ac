#include <server/storage/ReportWriter.h>

#include <server/storage/Database.h>
#include <server/storage/Events.h>
#include <server/storage/MonthPartitions.h>
#include <server/storage/Records.h>
#include <server/storage/ShareSummaries.h>
#include <server/storage/Summaries.h>

#include <QStringList>

#include <algorithm>
#include <numeric>

namespace {

// What a report is stored against (see ReportWriter::neighboursIn()), read
// from source: the table, or months named.
QString neighboursQuery(const QString &source, bool postgresql)
{
    QString sql =
        u"SELECT 0, arrivee, muette, periode_arrivee FROM cartes WHERE login = ?"
        u" UNION ALL SELECT 1, instant, valdec, 0 FROM (SELECT instant, valdec FROM " +
        source +
        u" WHERE login = ? AND instant <= recu + ? ORDER BY instant DESC, id DESC LIMIT 1)"
        u" AS a UNION ALL SELECT 2, instant, valdec, periode FROM (SELECT instant, valdec,"
        u" periode FROM " +
        source +
        u" WHERE login = ? AND instant <= ? ORDER BY instant DESC, id DESC LIMIT 1) AS b"
        u" UNION ALL SELECT 3, instant, NULL, 0 FROM (SELECT instant FROM " +
        source + u" WHERE login = ? AND instant > ? ORDER BY instant, id LIMIT 1) AS c";
    if (postgresql) {
        sql += u" UNION ALL SELECT 4, 0, NULL, 0 FROM (SELECT 1 FROM " + source +
               u" WHERE login = ? AND date_rapport = ? AND numero = ? AND corps = ? LIMIT 1)"
               u" AS d";
    }
    return sql;
}

// The months named as one table, and which months there are.
QString neighboursInQuery(const QStringList &months)
{
    QStringList selects;
    for (const QString &m : months) {
        selects << u"SELECT id, login, recu, instant, valdec, periode, date_rapport, numero, corps"
                   u" FROM " +
                       m;
    }
    return neighboursQuery(u"(" + selects.join(u" UNION ALL ") + u") AS m", true) + u" UNION ALL " +
           MonthPartitions::fingerprint +
           u" UNION ALL SELECT 6, latest_instant, latest_value, latest_period FROM cartes"
           u" WHERE login = ? AND latest_instant IS NOT NULL"
           u" UNION ALL SELECT 7, reference_instant, reference_value, 0 FROM cartes"
           u" WHERE login = ? AND reference_instant IS NOT NULL";
}

// The card's columns a report that is not late sets: the latest report
// moves to it unless a later one in time is there (a clock far ahead), the
// reference unless its date is more than a day past its arrival. A late
// report moves neither: it is older than the reference, itself no later
// than the latest.
const QString CardLatestUpdate = QStringLiteral(
    ", latest_instant = CASE WHEN cartes.latest_instant IS NULL"
    " OR excluded.latest_instant >= cartes.latest_instant THEN excluded.latest_instant"
    " ELSE cartes.latest_instant END,"
    " latest_value = CASE WHEN cartes.latest_instant IS NULL"
    " OR excluded.latest_instant >= cartes.latest_instant THEN excluded.latest_value"
    " ELSE cartes.latest_value END,"
    " latest_period = CASE WHEN cartes.latest_instant IS NULL"
    " OR excluded.latest_instant >= cartes.latest_instant THEN excluded.latest_period"
    " ELSE cartes.latest_period END,"
    " reference_value = CASE WHEN excluded.reference_instant IS NOT NULL"
    " AND (cartes.reference_instant IS NULL"
    " OR excluded.reference_instant >= cartes.reference_instant)"
    " THEN excluded.reference_value ELSE cartes.reference_value END,"
    " reference_instant = CASE WHEN excluded.reference_instant IS NOT NULL"
    " AND (cartes.reference_instant IS NULL"
    " OR excluded.reference_instant >= cartes.reference_instant)"
    " THEN excluded.reference_instant ELSE cartes.reference_instant END");

// A report whose date is more than this past its arrival is no reference.
constexpr qint64 MaxClockLead = qint64(24) * 3600 * 1000;

} // namespace

QString ReportWriter::lastError() const
{
    return m_base.lastError();
}

ReportWriter::Result ReportWriter::record(const ReceivedReport &r)
{
    return record(QList<ReceivedReport>{r}).constFirst();
}

QList<ReportWriter::Result> ReportWriter::record(const QList<ReceivedReport> &batch)
{
    // Written board by board, each board's reports in the order they came:
    // two receivers writing lots on one base take their rows' locks in the
    // same order and never wait for each other in a circle.
    QList<qsizetype> order(batch.size());
    std::iota(order.begin(), order.end(), qsizetype(0));
    std::stable_sort(order.begin(), order.end(), [&batch](qsizetype a, qsizetype b) {
        return batch[a].login < batch[b].login;
    });
    QList<Result> results(batch.size(), Result::Error);
    // A PostgreSQL server that restarted dropped our session: the lot is
    // tried once again on a new one. Nothing of a failed try was kept.
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (writeBatch(batch, order, results))
            return results;
        if (attempt > 0 || !m_base.reopenIfLost())
            break;
        // Another receiver may have dropped months meanwhile (--conserver):
        // they are made again, if need be, before the second try.
        forgetMonths();
    }
    results.fill(Result::Error);
    return results;
}

bool ReportWriter::prepareMonths(const QList<ReceivedReport> &batch)
{
    if (!m_base.postgresql())
        return true;
    for (const ReceivedReport &r : batch) {
        const qint64 months = MonthPartitions::monthStart(r.instant);
        if (m_months.contains(months))
            continue;
        if (QSqlError e; !MonthPartitions::create(m_base.connection(), r.instant, e)) {
            m_base.setLastError(e);
            return false;
        }
        m_months.insert(months);
    }
    return true;
}

bool ReportWriter::writeBatch(const QList<ReceivedReport> &batch, const QList<qsizetype> &order,
                              QList<Result> &results)
{
    if (!prepareMonths(batch) || !m_base.beginTransaction())
        return false;
    if (!lockBoards(batch, order)) {
        m_base.rollback();
        return false;
    }
    for (const qsizetype i : order) {
        const std::optional<Result> done = write(batch[i]);
        if (!done) {
            m_base.rollback();
            return false;
        }
        results[i] = *done;
    }
    return m_base.commit();
}

// A board's reports are written by one receiver at a time: what one reads
// of the board (its card, the reports around the new one) stays true until
// its commit, and a board's very first report, which has no row to hold
// yet, is not counted twice in the shares. Locks on the logins, held to the
// commit, all taken first in the lot's order (the logins' order), so that
// two receivers never wait for each other in a circle; one statement for
// the lot rather than one a report.
bool ReportWriter::lockBoards(const QList<ReceivedReport> &batch, const QList<qsizetype> &order)
{
    if (!m_base.postgresql())
        return true;
    QVariantList logins;
    for (const qsizetype i : order) {
        if (logins.isEmpty() || logins.constLast().toString() != batch[i].login)
            logins << batch[i].login;
    }
    QStringList rows;
    rows.fill(QStringLiteral("(?)"), logins.size());
    QSqlQuery *q =
        m_base.prepared(u"SELECT pg_advisory_xact_lock(7361831, hashtext(l)) FROM (VALUES " +
                            rows.join(u", ") + u") AS t(l)",
                        logins);
    if (!q)
        return false;
    q->finish();
    return true;
}

std::optional<ReportWriter::Result> ReportWriter::write(const ReceivedReport &r)
{
    const std::optional<Neighbours> v = neighbours(r);
    if (!v)
        return std::nullopt;
    if (v->alreadyStored)
        return Result::Duplicate;
    const ShareSummaries::Cells parts =
        ShareSummaries::changes(v->before, {r.instant, r.valdec, r.period}, v->after);
    if (m_base.postgresql())
        return writeInOneStatement(r, *v, parts);
    const std::optional<qint64> id = insert(r);
    if (!id)
        return std::nullopt;
    if (*id == 0)
        return Result::Duplicate;
    // Only a report stored for the first time counts in the summaries, in
    // the same transaction: a duplicate never counts twice, and a failure
    // leaves neither the report nor its summaries.
    if (!addToSummaries(r) || !recordShares(r, parts))
        return std::nullopt;
    // The card shows the report received last, whatever its date (a
    // sender's clock may be years ahead, and its card must still move),
    // unless it is late: the board's state never goes back in time. Late
    // or not, the report arrived: the board is not silent (a sender whose
    // clock went back, the hour the autumn change repeats).
    const bool done = v->late ? recordArrival(r) : moveCard(r, *id);
    if (!done || !recordEvents(r, *v))
        return std::nullopt;
    return Result::New;
}

std::optional<ReportWriter::Neighbours> ReportWriter::neighbours(const ReceivedReport &r)
{
    // On PostgreSQL a statement on the table of months locks and opens
    // every month it may read, bounded or not (a prepared statement's plan
    // is made for any value): with years of months that is most of a
    // report's cost. So the months around the report are read first, by
    // name. Every month there is from the first one named on is named, so
    // what is found among them is what the whole table holds: the report
    // after this one, the same body (stored with an instant at most a day
    // or so off, see nearbyMonths()), and, if found, the latest report
    // before it and the reference. Only a board with none of those lately
    // (its first report, a long silence) is looked for in every month.
    if (m_base.postgresql()) {
        // The months are listed once and read again only when a receiver
        // made or dropped one: each reading of them says which were there.
        for (int attempt = 0; attempt < 2; ++attempt) {
            if (!m_fingerprint && !listMonths())
                return std::nullopt;
            // The month under way, the two made ahead and the one before:
            // a report much later than its date (a queue catching up) names
            // more, and is read from the whole table rather than kept
            // prepared as one more statement.
            const QStringList nearby = nearbyMonths(r.instant);
            if (nearby.isEmpty() || nearby.size() > 4)
                break;
            const std::optional<Neighbours> v = neighboursIn(r, nearby);
            if (!v)
                return v;
            if (v->months != m_fingerprint) {
                m_fingerprint.reset();
                continue;
            }
            if (v->alreadyStored || (v->reference && v->before))
                return v;
            if (std::optional<Neighbours> c = fromCard(r, *v))
                return c;
            break;
        }
    }
    return neighboursIn(r, {});
}

std::optional<ReportWriter::Neighbours> ReportWriter::fromCard(const ReceivedReport &r,
                                                               const Neighbours &v)
{
    // A board without a card has no report stored (the card comes with its
    // first): the months named found nothing, and nothing is elsewhere.
    // Should they have found some, the card is not to be trusted: the whole
    // table says.
    if (!v.hasCard) {
        if (v.reference || v.before || v.after)
            return std::nullopt;
        return v;
    }
    // A report older than the board's latest (a queue catching up) is
    // compared with the one just before it in time, which the card does not
    // keep; a card not filled is not trusted either.
    if (!v.latest || r.instant < v.latest->instant || v.after)
        return std::nullopt;
    Neighbours c = v;
    c.before = v.latest;
    c.reference = v.cardReference.has_value();
    c.referenceValue = c.reference ? v.cardReference->second : std::nullopt;
    c.late = c.reference && r.instant < v.cardReference->first;
    return c;
}

QStringList ReportWriter::nearbyMonths(qint64 instant) const
{
    // The zones of the world lie within 26 h of each other (UTC-12 to
    // UTC+14): the same body read by a receiver in another zone has an
    // instant at most that far from this one's.
    const qint64 first = MonthPartitions::monthStart(instant - qint64(26) * 3600 * 1000);
    QStringList names;
    for (const qint64 start : m_listedMonths) {
        if (start >= first)
            names << MonthPartitions::name(start);
    }
    return names;
}

bool ReportWriter::listMonths()
{
    m_listedMonths.clear();
    m_fingerprint.reset();
    QSqlQuery *q = m_base.prepared(MonthPartitions::NamesQuery, {});
    if (!q)
        return false;
    std::pair<qint64, qint64> fingerprint{0, 0};
    const bool wasRead = m_base.rows(*q, [this, &fingerprint](const QSqlQuery &l) {
        fingerprint.first += l.value(1).toLongLong();
        ++fingerprint.second;
        if (const std::optional<qint64> start =
                MonthPartitions::startOfTable(l.value(0).toString()))
            m_listedMonths << *start;
    });
    q->finish();
    if (!wasRead)
        return false;
    std::sort(m_listedMonths.begin(), m_listedMonths.end());
    m_fingerprint = fingerprint;
    return true;
}

std::optional<ReportWriter::Neighbours> ReportWriter::neighboursIn(const ReceivedReport &r,
                                                                   const QStringList &months)
{
    // One row per thing found: 0 the card and its report, 1 the
    // reference, 2 the report before in time, 3 the one after, 4 the same
    // body, 5 (months named) which months there were. Read before the
    // insert, under the board's lock: every row of the board already there
    // is older than the new one.
    //
    // Changes are found in time order: this report is compared with the
    // latest one before it in time, not with the one received last. A
    // report whose date was more than a day ahead of its arrival (a clock
    // far off) is no reference, or it would hold the board for ever. One
    // older than the reference (a sender's queue catching up) is kept but
    // is late: it makes no change and moves no card.
    //
    // SQLite's key is the body's alone (the insert finds a duplicate); on
    // PostgreSQL the key of a month holds the instant too, read from DATE in
    // the receiver's zone: a row stored by a receiver in another zone (or
    // before the zone changed) would not be seen by it.
    static const QString sqlite = neighboursQuery(QStringLiteral("rapports"), false);
    static const QString postgresql = neighboursQuery(QStringLiteral("rapports"), true);
    const QString sql = !months.isEmpty()     ? neighboursInQuery(months)
                        : m_base.postgresql() ? postgresql
                                              : sqlite;
    QVariantList values{r.login, r.login, MaxClockLead, r.login, r.instant, r.login, r.instant};
    if (m_base.postgresql())
        values << r.login << r.date << r.number << r.bodyAsRead();
    if (!months.isEmpty())
        values << r.login << r.login;
    QSqlQuery *q = m_base.prepared(sql, values);
    if (!q)
        return std::nullopt;
    Neighbours v;
    const bool wasRead = m_base.rows(*q, [&r, &v](const QSqlQuery &l) {
        const qint64 instant = l.value(1).toLongLong();
        switch (l.value(0).toInt()) {
        case 0:
            v.hasCard = true;
            v.received = instant;
            if (!l.value(2).isNull())
                v.silentSince = l.value(2).toLongLong();
            v.period = l.value(3).toLongLong();
            break;
        case 1:
            v.reference = true;
            v.referenceValue = Records::readValue(l.value(2));
            v.late = r.instant < instant;
            break;
        case 2:
            v.before = ShareSummaries::Report{instant, Records::readValue(l.value(2)),
                                              l.value(3).toLongLong()};
            break;
        case 3:
            v.after = instant;
            break;
        case 5:
            v.months = std::pair{instant, l.value(2).toLongLong()};
            break;
        case 4:
            v.alreadyStored = true;
            break;
        case 6:
            v.latest = ShareSummaries::Report{instant, Records::readValue(l.value(2)),
                                              l.value(3).toLongLong()};
            break;
        case 7:
            v.cardReference = std::pair{instant, Records::readValue(l.value(2))};
            break;
        }
    });
    q->finish();
    if (!wasRead)
        return std::nullopt;
    return v;
}

std::optional<qint64> ReportWriter::insert(const ReceivedReport &r)
{
    static const QString sql =
        QStringLiteral("INSERT INTO rapports (recu, adresse, login, numero, valdec, date_rapport,"
                       " instant, periode, corps, changement, decalage_instant, ") +
        Records::CounterColumns + QStringLiteral(") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?") +
        QStringLiteral(", ?").repeated(16) +
        QStringLiteral(") ON CONFLICT DO NOTHING RETURNING id");
    QSqlQuery *q = m_base.prepared(
        sql, QVariantList{r.received, r.address, r.login, r.number, Records::value(r.valdec),
                          r.date, r.instant, r.period, r.bodyAsRead(),
                          r.change ? QVariant(*r.change) : QVariant(QMetaType::fromType<qint64>()),
                          Records::value(r.instantOffset)} +
                 Records::counters(r));
    if (!q)
        return std::nullopt;
    const qint64 id = q->next() ? q->value(0).toLongLong() : 0;
    q->finish();
    return id;
}

bool ReportWriter::addToSummaries(const ReceivedReport &r)
{
    if (!r.valdec)
        return true;
    static const QString sql = []() -> QString {
        QStringList rows;
        rows.fill(QStringLiteral("(?, ?, ?, ?, ?, ?, 1)"),
                  static_cast<qsizetype>(std::size(Summaries::step)));
        return u"INSERT INTO resumes (login, pas, cellule, vmin, vmax, allumees, rapports) "
               u"VALUES " +
               rows.join(u", ") +
               u" ON CONFLICT (login, pas, cellule) DO UPDATE SET"
               u" vmin = CASE WHEN excluded.vmin < resumes.vmin THEN excluded.vmin"
               u" ELSE resumes.vmin END,"
               u" vmax = CASE WHEN excluded.vmax > resumes.vmax THEN excluded.vmax"
               u" ELSE resumes.vmax END,"
               u" allumees = resumes.allumees | excluded.allumees,"
               u" rapports = resumes.rapports + 1";
    }();
    QVariantList values;
    values.reserve(static_cast<qsizetype>(std::size(Summaries::step)) * 6);
    for (const qint64 step : Summaries::step) {
        values << r.login << step << Summaries::cell(r.instant, step) << *r.valdec << *r.valdec
               << *r.valdec;
    }
    return m_base.prepared(sql, values) != nullptr;
}

bool ReportWriter::recordShares(const ReceivedReport &r, const ShareSummaries::Cells &parts)
{
    return ShareSummaries::write(
        [this](const QString &sql, const QVariantList &values) {
            return m_base.prepared(sql, values) != nullptr;
        },
        r.login, parts);
}

// On PostgreSQL, the report, its summaries, its shares and its card in one
// statement (one round trip instead of four), each part written only if
// the report's row was (a duplicate leaves nothing). Its events follow,
// apart: they are rare.
std::optional<ReportWriter::Result>
ReportWriter::writeInOneStatement(const ReceivedReport &r, const Neighbours &v,
                                  const ShareSummaries::Cells &parts)
{
    QString sql =
        QStringLiteral(
            "WITH ins AS (INSERT INTO rapports (recu, adresse, login, numero, valdec, date_rapport,"
            " instant, periode, corps, changement, decalage_instant, ") +
        Records::CounterColumns + QStringLiteral(") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?") +
        QStringLiteral(", ?").repeated(16) +
        QStringLiteral(") ON CONFLICT DO NOTHING RETURNING id)");
    QVariantList values{r.received,
                        r.address,
                        r.login,
                        r.number,
                        Records::value(r.valdec),
                        r.date,
                        r.instant,
                        r.period,
                        r.bodyAsRead(),
                        r.change ? QVariant(*r.change) : QVariant(QMetaType::fromType<qint64>()),
                        Records::value(r.instantOffset)};
    values << Records::counters(r);
    if (r.valdec) {
        sql += QStringLiteral(
            ", res AS (INSERT INTO resumes (login, pas, cellule, vmin, vmax, allumees, rapports)"
            " SELECT ?::text, s.pas, s.cellule, ?::integer, ?::integer, ?::integer, 1 FROM ins,"
            " (VALUES ");
        values << r.login << *r.valdec << *r.valdec << *r.valdec;
        for (const qint64 step : Summaries::step) {
            sql += step == Summaries::step[0] ? QStringLiteral("(?::bigint, ?::bigint)")
                                              : QStringLiteral(", (?::bigint, ?::bigint)");
            values << step << Summaries::cell(r.instant, step);
        }
        sql += QStringLiteral(
            ") AS s(pas, cellule) ON CONFLICT (login, pas, cellule) DO UPDATE SET"
            " vmin = LEAST(resumes.vmin, excluded.vmin), vmax = GREATEST(resumes.vmax,"
            " excluded.vmax), allumees = resumes.allumees | excluded.allumees,"
            " rapports = resumes.rapports + 1)");
    }
    const QList<ShareSummaries::Row> rows = ShareSummaries::rows(parts);
    if (!rows.isEmpty()) {
        sql += QStringLiteral(", pa AS (INSERT INTO parts (login, pas, cellule, couvert, d0, d1,"
                              " d2, d3, d4, d5, d6, d7) SELECT ?::text, s.* FROM ins, (VALUES ");
        values << r.login;
        for (qsizetype i = 0; i < rows.size(); ++i) {
            sql += i == 0 ? QStringLiteral("(") : QStringLiteral(", (");
            for (int c = 0; c < 11; ++c) {
                sql += c == 0 ? QStringLiteral("?::bigint") : QStringLiteral(", ?::bigint");
                values << rows[i][c];
            }
            sql += u')';
        }
        sql += u") AS s" + ShareSummaries::mergeClause() + u')';
    }
    // The card as moveCard() and recordArrival() move it.
    if (!v.late) {
        sql +=
            QStringLiteral(
                ", ca AS (INSERT INTO cartes (login, dernier, instant, muette, rapports, arrivee,"
                " periode_arrivee, ecart, latest_instant, latest_value, latest_period,"
                " reference_instant, reference_value) SELECT ?::text, id, ?::bigint, NULL, 1,"
                " ?::bigint, ?::bigint, ?::bigint, ?::bigint, ?::integer, ?::bigint, ?::bigint,"
                " ?::integer FROM ins ON CONFLICT (login) DO UPDATE SET"
                " dernier = excluded.dernier, instant = excluded.instant, muette = NULL,"
                " rapports = cartes.rapports + 1, arrivee = excluded.arrivee,"
                " periode_arrivee = excluded.periode_arrivee, ecart = excluded.ecart") +
            CardLatestUpdate + u')';
        values << r.login << r.instant << r.received << r.period << r.received - r.instant
               << latestOnCard(r);
    } else {
        sql += QStringLiteral(
            ", ca AS (UPDATE cartes SET muette = NULL, arrivee = ?::bigint,"
            " periode_arrivee = ?::bigint, ecart = ?::bigint, rapports = rapports + 1"
            " WHERE login = ?::text AND EXISTS (SELECT 1 FROM ins))");
        values << r.received << r.period << r.received - r.instant << r.login;
    }
    QSqlQuery *q = m_base.prepared(sql + QStringLiteral(" SELECT id FROM ins"), values);
    if (!q)
        return std::nullopt;
    const bool isNew = q->next();
    q->finish();
    if (!isNew)
        return Result::Duplicate;
    if (!recordEvents(r, v))
        return std::nullopt;
    return Result::New;
}

bool ReportWriter::moveCard(const ReceivedReport &r, qint64 id)
{
    static const QString sql =
        QStringLiteral("INSERT INTO cartes (login, dernier, instant, muette, rapports, arrivee,"
                       " periode_arrivee, ecart, latest_instant, latest_value, latest_period,"
                       " reference_instant, reference_value)"
                       " VALUES (?, ?, ?, NULL, 1, ?, ?, ?, ?, ?, ?, ?, ?)"
                       " ON CONFLICT (login) DO UPDATE SET"
                       " dernier = excluded.dernier, instant = excluded.instant,"
                       " muette = NULL, rapports = cartes.rapports + 1,"
                       " arrivee = excluded.arrivee,"
                       " periode_arrivee = excluded.periode_arrivee,"
                       " ecart = excluded.ecart") +
        CardLatestUpdate;
    return m_base.prepared(sql, QVariantList{r.login, id, r.instant, r.received, r.period,
                                             r.received - r.instant} +
                                    latestOnCard(r)) != nullptr;
}

QVariantList ReportWriter::latestOnCard(const ReceivedReport &r)
{
    const bool reference = r.instant <= r.received + MaxClockLead;
    const QVariant noInstant(QMetaType::fromType<qint64>());
    return {r.instant, Records::value(r.valdec), r.period,
            reference ? QVariant(r.instant) : noInstant,
            reference ? Records::value(r.valdec) : QVariant(QMetaType::fromType<int>())};
}

bool ReportWriter::recordArrival(const ReceivedReport &r)
{
    // A late report has a board with a card already (the report it is late
    // against, the board's first report is never late): only its arrival
    // moves, and it counts among the board's reports.
    return m_base.prepared(QStringLiteral("UPDATE cartes SET muette = NULL, arrivee = ?,"
                                          " periode_arrivee = ?, ecart = ?,"
                                          " rapports = rapports + 1 WHERE login = ?"),
                           {r.received, r.period, r.received - r.instant, r.login}) != nullptr;
}

bool ReportWriter::recordEvents(const ReceivedReport &r, const Neighbours &v)
{
    // The events this report makes, and their notifications, in the same
    // transaction: none is lost, none is made twice.
    QList<ServerEvent> made;
    if (v.silentSince) {
        ServerEvent e;
        e.kind = QStringLiteral("retour");
        e.instant = r.received;
        e.value = r.valdec;
        e.period = v.period;
        made << e;
    }
    // Two reports in time order whose values differ: a change report's own
    // time, or the later report's. A late one changes nothing.
    if (v.reference && !v.late && r.valdec && v.referenceValue && *r.valdec != *v.referenceValue) {
        ServerEvent e;
        e.kind = QStringLiteral("changement");
        e.instant = r.instant;
        e.value = r.valdec;
        e.before = v.referenceValue;
        e.period = r.period;
        made << e;
    }
    for (ServerEvent &e : made) {
        e.login = r.login;
        e.recorded = r.received;
        e.lastReceived = v.received;
        e.address = r.address;
        if (!m_events.insert(e))
            return false;
    }
    return true;
}
