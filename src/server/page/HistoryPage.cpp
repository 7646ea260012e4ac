#include <server/page/HistoryPage.h>

#include <server/http/HttpConnection.h>
#include <server/page/Metrics.h>
#include <server/storage/History.h>
#include <server/storage/Outbox.h>
#include <server/storage/ReceivedReport.h>
#include <server/storage/ShareSummaries.h>
#include <server/storage/TimeShares.h>

#include <common/Journal.h>

#include <QDateTime>
#include <QFile>
#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPair>
#include <QPointer>
#include <QUrlQuery>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <utility>

namespace {

QJsonValue json(std::optional<int> v)
{
    return v ? QJsonValue(*v) : QJsonValue();
}

template<typename T> QJsonArray toJsonArray(const QList<T> &values)
{
    QJsonArray a;
    for (const T &v : values)
        a.append(static_cast<double>(v));
    return a;
}

// The page's files, built into the program.
const QHash<QByteArray, QPair<QString, QByteArray>> &files()
{
    static const QHash<QByteArray, QPair<QString, QByteArray>> list{
        {"/", {QStringLiteral(":/page/index.html"), "text/html; charset=utf-8"}},
        {"/index.html", {QStringLiteral(":/page/index.html"), "text/html; charset=utf-8"}},
        {"/page.js", {QStringLiteral(":/page/page.js"), "text/javascript; charset=utf-8"}},
        {"/page.css", {QStringLiteral(":/page/page.css"), "text/css; charset=utf-8"}},
        {"/compteurs.js",
         {QStringLiteral(":/page/compteurs.js"), "text/javascript; charset=utf-8"}},
        {"/compteurs.css", {QStringLiteral(":/page/compteurs.css"), "text/css; charset=utf-8"}},
        {"/chart.min.js", {QStringLiteral(":/page/chart.min.js"), "text/javascript"}},
    };
    return list;
}

// What a data request asks: a board (login) and a period [debut, fin) in
// ms, the last hour by default.
class DataRequest
{
public:
    explicit DataRequest(const HttpRequest &req)
        : m_query(QString::fromUtf8(req.request()))
        , now(QDateTime::currentMSecsSinceEpoch())
        , start(count("debut", now - 3600 * 1000))
        , end(count("fin", now + 60 * 1000))
        , login(text("login"))
    {}

    QString text(const char *name) const
    {
        return m_query.queryItemValue(QString::fromLatin1(name), QUrl::FullyDecoded);
    }

    qint64 count(const char *name, qint64 fallback) const
    {
        bool ok = false;
        const qint64 n = text(name).toLongLong(&ok);
        return ok ? n : fallback;
    }

    // Whether debut and fin, when given, are whole numbers that make a
    // period within the instants a report can carry.
    bool hasValidPeriod() const
    {
        for (const char *name : {"debut", "fin"}) {
            bool ok = true;
            if (m_query.hasQueryItem(QString::fromLatin1(name)))
                text(name).toLongLong(&ok);
            if (!ok)
                return false;
        }
        return start >= History::instantMin && end <= History::instantMax && start <= end;
    }

private:
    QUrlQuery m_query;

public:
    const qint64 now;
    const qint64 start;
    const qint64 end;
    const QString login;
};

using Reply = HistoryPage::Reply;

Reply text(int code, const QByteArray &body, const QByteArray &headers = {})
{
    return {code, HttpConnection::TextUtf8, body, headers};
}

Reply jsonReply(const QJsonObject &o)
{
    return {200, "application/json", QJsonDocument(o).toJson(QJsonDocument::Compact), {}};
}

Reply unavailable(const QString &reason)
{
    Journal::error(u"base indisponible : " + reason);
    return text(503, "Base indisponible.");
}

Reply unavailable(const History &b)
{
    return unavailable(b.lastError());
}

std::optional<Reply> refusePeriod(const DataRequest &d)
{
    if (d.hasValidPeriod())
        return std::nullopt;
    return text(400, "Période refusée : debut et fin sont des instants en ms, de l'an 1 à l'an "
                     "9999, debut avant fin.");
}

// A board's counts of its last report, those it sends: "impulsions" and
// "marche", each 8 numbers (D0 first), null for an input without one.
void addCounters(QJsonObject &board, const CounterIncreases::Counts &pulses,
                 const CounterIncreases::Counts &onTime)
{
    const auto present = [](const std::optional<qint64> &v) { return v.has_value(); };
    if (std::none_of(pulses.cbegin(), pulses.cend(), present) &&
        std::none_of(onTime.cbegin(), onTime.cend(), present))
        return;
    for (const auto &[name, values] : {std::pair{QStringLiteral("impulsions"), &pulses},
                                       std::pair{QStringLiteral("marche"), &onTime}}) {
        QJsonArray a;
        for (const std::optional<qint64> &v : *values)
            a.append(v ? QJsonValue(static_cast<double>(*v)) : QJsonValue());
        board.insert(name, a);
    }
}

// Beyond this gap between a board's last report's date and its arrival,
// its dates are off (the page says so): a sender's clock or zone.
constexpr qint64 NotableSkewMs = 5 * 60 * 1000;

QJsonObject boardJson(const Board &board)
{
    QJsonObject o{{QStringLiteral("login"), board.login},
                  {QStringLiteral("id"), board.id},
                  {QStringLiteral("valdec"), json(board.valdec)},
                  {QStringLiteral("date"), board.date},
                  {QStringLiteral("instant"), board.instant},
                  {QStringLiteral("recu"), board.received},
                  {QStringLiteral("numero"), board.number},
                  {QStringLiteral("decalage"), localOffset(board.instant)},
                  {QStringLiteral("decalageRecu"), localOffset(board.received)},
                  {QStringLiteral("arrivee"), board.arrival},
                  {QStringLiteral("decalageArrivee"), localOffset(board.arrival)},
                  {QStringLiteral("ecart"), board.gap},
                  {QStringLiteral("muette"),
                   board.silentSince ? QJsonValue(*board.silentSince) : QJsonValue()},
                  {QStringLiteral("rapports"), board.reports}};
    addCounters(o, board.pulses, board.onTime);
    return o;
}

// The boards' state. Without n, every board by login (what scripts
// read). With n, a page of them for a fleet: those whose login holds q,
// in a state (muette, vivante, decalee), silent first then by login, the
// page-th page of n; the counts per state of those q finds, and a figure
// that changes whenever one of them falls silent or answers again.
Reply state(WorkerPool::Worker &, History &base, const HttpRequest &req)
{
    const DataRequest d(req);
    const qint64 now = d.now;
    const auto allBoards = base.boards();
    const auto last = allBoards ? base.lastId() : std::nullopt;
    if (!last)
        return unavailable(base);
    const qint64 n = d.count("n", 0);
    const QString search = d.text("q").trimmed();
    const QString wanted = d.text("etat");
    const auto isSkewed = [](const Board &c) { return std::abs(c.gap) >= NotableSkewMs; };
    QList<const Board *> found;
    qint64 all = 0;
    qint64 silent = 0;
    qint64 skewed = 0;
    // Changes when a board falls silent or answers again, without a report
    // stored: the page redraws its cards then.
    quint64 silences = 0;
    for (const Board &c : *allBoards) {
        if (!search.isEmpty() && !c.login.contains(search, Qt::CaseInsensitive))
            continue;
        ++all;
        silent += c.silentSince.has_value();
        skewed += isSkewed(c);
        if (c.silentSince)
            silences = silences * 31 + static_cast<quint64>(*c.silentSince);
        if ((wanted == u"muette" && !c.silentSince) || (wanted == u"vivante" && c.silentSince) ||
            (wanted == u"decalee" && !isSkewed(c)))
            continue;
        found << &c;
    }
    if (n > 0)
        std::stable_sort(found.begin(), found.end(), [](const Board *a, const Board *b) {
            return a->silentSince.has_value() > b->silentSince.has_value();
        });
    const qint64 foundCount = found.size();
    const qint64 perPage = n > 0 ? qMin<qint64>(n, 1000) : qMax<qint64>(1, foundCount);
    const qint64 pages = qMax<qint64>(1, (foundCount + perPage - 1) / perPage);
    const qint64 page = qBound<qint64>(0, d.count("page", 0), pages - 1);
    QJsonArray boards;
    for (qint64 i = page * perPage; i < qMin(foundCount, (page + 1) * perPage); ++i)
        boards.append(boardJson(*found[i]));
    // The page shows every time in the receiver's zone, where DATE is read.
    constexpr qint64 margin = 400LL * 86400 * 1000;
    QJsonObject o{{QStringLiteral("cartes"), boards},
                  {QStringLiteral("dernier"), *last},
                  {QStringLiteral("maintenant"), now},
                  {QStringLiteral("zone"), localZone(now - margin, now + margin)}};
    if (n > 0) {
        o.insert(QStringLiteral("page"), page);
        o.insert(QStringLiteral("pages"), pages);
        o.insert(QStringLiteral("total"), foundCount);
        o.insert(QStringLiteral("silences"), QString::number(silences));
        o.insert(QStringLiteral("compte"), QJsonObject{{QStringLiteral("toutes"), all},
                                                       {QStringLiteral("muettes"), silent},
                                                       {QStringLiteral("vivantes"), all - silent},
                                                       {QStringLiteral("decalees"), skewed}});
    }
    return jsonReply(o);
}

Reply series(WorkerPool::Worker &, History &base, const HttpRequest &req)
{
    const DataRequest d(req);
    if (const auto refusal = refusePeriod(d))
        return *refusal;
    const Series s =
        base.series(d.login, d.start, d.end, static_cast<int>(d.count("points", 1500)));
    if (!s.ok)
        return unavailable(base);
    // Where the board sent change reports, each report's own time and value
    // (and the one in force at the start), so that the timeline shows the
    // exact edges rather than buckets; only for a period of few reports.
    QJsonArray states;
    if (s.reports > 0 && s.reports <= HistoryPage::MaxStates) {
        const std::optional<bool> changes = base.hasChangeReports(d.login, s.start, s.end);
        if (!changes)
            return unavailable(base);
        if (*changes) {
            const auto before = base.latest(d.login, History::instantMin, s.start, 1);
            const auto add = [&states](const ReceivedReport &r) {
                states.append(QJsonArray{static_cast<double>(r.instant), json(r.valdec),
                                         static_cast<double>(r.period)});
            };
            if (!before)
                return unavailable(base);
            for (const ReceivedReport &r : *before)
                add(r);
            if (!base.forEachReport(d.login, s.start, s.end, add))
                return unavailable(base);
        }
    }
    QJsonArray parts;
    for (const std::array<double, 8> &p : s.parts) {
        QJsonArray inputs;
        for (const double part : p)
            inputs.append(std::round(part * 1000) / 1000);
        parts.append(inputs);
    }
    return jsonReply(
        {{QStringLiteral("debut"), s.start},
         {QStringLiteral("etats"), states},
         {QStringLiteral("fin"), s.end},
         {QStringLiteral("largeur"), s.width},
         {QStringLiteral("rapports"), s.reports},
         {QStringLiteral("t"), toJsonArray(s.times)},
         {QStringLiteral("min"), toJsonArray(s.min)},
         {QStringLiteral("max"), toJsonArray(s.max)},
         {QStringLiteral("on"), toJsonArray(s.inputsOn)},
         {QStringLiteral("part"), parts},
         // Two days around: the page reads typed times near the ends.
         {QStringLiteral("zone"), localZone(s.start - 2 * 86400000LL, s.end + 2 * 86400000LL)}});
}

Reply reports(WorkerPool::Worker &, History &base, const HttpRequest &req)
{
    const DataRequest d(req);
    if (const auto refusal = refusePeriod(d))
        return *refusal;
    const auto latest = base.latest(d.login, d.start, d.end, static_cast<int>(d.count("n", 20)));
    if (!latest)
        return unavailable(base);
    QJsonArray lines;
    for (const ReceivedReport &r : *latest) {
        QJsonObject line{{QStringLiteral("numero"), r.number},
                         {QStringLiteral("valdec"), json(r.valdec)},
                         {QStringLiteral("date"), r.date},
                         {QStringLiteral("periode"), r.period},
                         {QStringLiteral("recu"), r.received},
                         {QStringLiteral("adresse"), r.address},
                         {QStringLiteral("instant"), r.instant},
                         {QStringLiteral("decalage"), localOffset(r.instant)},
                         {QStringLiteral("decalageRecu"), localOffset(r.received)}};
        // A change report: its count, and the offset its INSTANT was sent with.
        if (r.change) {
            line.insert(QStringLiteral("changement"), *r.change);
            line.insert(QStringLiteral("decalageInstant"), json(r.instantOffset));
        }
        lines.append(line);
    }
    return jsonReply({{QStringLiteral("rapports"), lines}});
}

Reply events(WorkerPool::Worker &, History &base, const HttpRequest &req)
{
    const DataRequest d(req);
    if (const auto refusal = refusePeriod(d))
        return *refusal;
    const auto list = base.events(d.login, d.start, d.end, static_cast<int>(d.count("n", 50)));
    if (!list)
        return unavailable(base);
    QJsonArray lines;
    for (const Change &e : *list) {
        const ReceivedReport &r = e.report;
        lines.append(QJsonObject{{QStringLiteral("numero"), r.number},
                                 {QStringLiteral("valdec"), json(r.valdec)},
                                 {QStringLiteral("avant"), json(e.before)},
                                 {QStringLiteral("changement"), r.change.value_or(1)},
                                 // A change report's time is its own, to the ms;
                                 // a periodic report's is its DATE, whole seconds.
                                 {QStringLiteral("exact"), r.change.has_value()},
                                 {QStringLiteral("instant"), r.instant},
                                 {QStringLiteral("decalage"), localOffset(r.instant)}});
    }
    return jsonReply({{QStringLiteral("evenements"), lines}});
}

// How much a board's counters grew per hour ("heure"), day ("jour", the
// default) or month ("mois") of the receiver's zone over a period: per
// bucket (its start in t) the increase of each input's IMPULSIONS_Dn and
// MARCHE_Dn, and which inputs the board sent counts for.
Reply counters(WorkerPool::Worker &, History &base, const HttpRequest &req)
{
    const DataRequest d(req);
    if (const auto refusal = refusePeriod(d))
        return *refusal;
    const QString stepName = d.text("pas").isEmpty() ? QStringLiteral("jour") : d.text("pas");
    const QHash<QString, CounterIncreases::Granularity> step{
        {QStringLiteral("heure"), CounterIncreases::Granularity::Hour},
        {QStringLiteral("jour"), CounterIncreases::Granularity::Day},
        {QStringLiteral("mois"), CounterIncreases::Granularity::Month}};
    if (!step.contains(stepName))
        return text(400, "Pas refusé : heure, jour ou mois.");
    std::optional<CounterIncreases> computation =
        CounterIncreases::split(d.start, d.end, step.value(stepName));
    if (!computation)
        return text(400, QStringLiteral("Période trop longue pour ce pas (%1 barres au plus) : "
                                        "choisissez un pas plus long.")
                             .arg(CounterIncreases::MaxBuckets)
                             .toUtf8());
    computation = base.increases(d.login, std::move(*computation));
    if (!computation)
        return unavailable(base);
    QJsonArray pulses, onTime, pulseInputs, runInputs;
    for (const auto &bucket : computation->increases()) {
        QJsonArray i, m;
        for (int b = 0; b < 8; ++b) {
            i.append(static_cast<double>(bucket[b]));
            m.append(static_cast<double>(bucket[8 + b]));
        }
        pulses.append(i);
        onTime.append(m);
    }
    for (int b = 0; b < 8; ++b) {
        if (computation->present()[b])
            pulseInputs.append(b);
        if (computation->present()[8 + b])
            runInputs.append(b);
    }
    const qint64 start =
        computation->starts().isEmpty() ? d.start : computation->starts().constFirst();
    return jsonReply(
        {{QStringLiteral("pas"), stepName},
         {QStringLiteral("t"), toJsonArray(computation->starts())},
         {QStringLiteral("impulsions"), pulses},
         {QStringLiteral("marche"), onTime},
         {QStringLiteral("entrees"), QJsonObject{{QStringLiteral("impulsions"), pulseInputs},
                                                 {QStringLiteral("marche"), runInputs}}},
         {QStringLiteral("zone"), localZone(start, d.end)}});
}

QJsonObject notificationJson(const Notification &n)
{
    return {{QStringLiteral("id"), n.id},
            {QStringLiteral("evenement"), n.event},
            {QStringLiteral("login"), n.login},
            {QStringLiteral("regle"), n.rule},
            {QStringLiteral("canal"), n.channel},
            {QStringLiteral("cible"), Outbox::displayedTarget(n.target)},
            {QStringLiteral("masque"), n.mask},
            {QStringLiteral("bit"), n.bit},
            {QStringLiteral("etat"), n.state},
            {QStringLiteral("essais"), n.attempts},
            {QStringLiteral("du"), n.due},
            {QStringLiteral("prochain"), n.nextTry},
            {QStringLiteral("fin"), n.end},
            {QStringLiteral("erreur"), n.error}};
}

// The server's own events of every board, newest first, each with its
// notifications and their delivery state, and the dead letters.
Reply alerts(WorkerPool::Worker &, History &base, const HttpRequest &req)
{
    const DataRequest d(req);
    History::LogFilter filter;
    filter.login = d.login;
    filter.kind = d.text("genre");
    filter.state = d.text("etat");
    filter.notifiedOnly = d.text("notifiees") == u"1";
    filter.before = d.count("avant", filter.before);
    filter.n = static_cast<int>(d.count("n", 50));
    const auto journal = base.journal(filter);
    const auto deadLetters = journal ? base.deadLetters(50) : std::nullopt;
    if (!deadLetters)
        return unavailable(base);
    QJsonArray events;
    for (const auto &[e, notifications] : *journal) {
        QJsonArray list;
        for (const Notification &n : notifications)
            list.append(notificationJson(n));
        events.append(QJsonObject{{QStringLiteral("id"), e.id},
                                  {QStringLiteral("login"), e.login},
                                  {QStringLiteral("genre"), e.kind},
                                  {QStringLiteral("instant"), e.instant},
                                  {QStringLiteral("exact"), e.exact || e.kind != u"changement"},
                                  {QStringLiteral("enregistre"), e.recorded},
                                  {QStringLiteral("valeur"), json(e.value)},
                                  {QStringLiteral("avant"), json(e.before)},
                                  {QStringLiteral("dernierRecu"), e.lastReceived},
                                  {QStringLiteral("adresse"), e.address},
                                  {QStringLiteral("notifications"), list}});
    }
    QJsonArray abandoned;
    for (const Notification &n : *deadLetters)
        abandoned.append(notificationJson(n));
    return jsonReply(
        {{QStringLiteral("evenements"), events}, {QStringLiteral("mortes"), abandoned}});
}

// Where an export has got to. Keyset pieces: each query picks up after the
// last row sent, so that a reader that takes an hour holds neither the base
// nor memory meanwhile. Used by one worker at a time, a piece after the
// other.
struct Export
{
    QString login;
    qint64 end = 0;
    Cursor cursor;
    bool finished = false;
};

// The export's next piece; empty at its end, nullopt when the base fails.
std::optional<QByteArray> nextExportChunk(WorkerPool::Worker &worker, Export &e)
{
    if (e.finished)
        return QByteArray();
    History *base = worker.history();
    const auto lines =
        base ? base->readOn(e.login, e.end, e.cursor, HistoryPage::RowsPerChunk) : std::nullopt;
    if (!lines) {
        worker.dropConnection();
        Journal::error(u"export interrompu, base indisponible : " + worker.error());
        return std::nullopt;
    }
    e.finished = lines->size() < HistoryPage::RowsPerChunk;
    QByteArray csv;
    for (const ReceivedReport &r : *lines) {
        csv += r.csvLine().toUtf8() + ';' +
               QDateTime::fromMSecsSinceEpoch(r.received, Qt::UTC)
                   .toString(Qt::ISODateWithMs)
                   .toUtf8() +
               ';' + r.address.toUtf8() + ';' +
               (r.change ? QByteArray::number(*r.change) : QByteArray()) + ';' +
               r.instantIso().toUtf8();
        // The counters after the columns of old, so that a reader of those
        // still finds them where they were.
        for (const auto *values : {&r.pulses, &r.onTime}) {
            for (const std::optional<qint64> &v : *values)
                csv += ';' + (v ? QByteArray::number(*v) : QByteArray());
        }
        csv += '\n';
    }
    return csv;
}

QByteArray exportHeader()
{
    QByteArray header = "NUMERO;VALDEC;DATE;UPDATE;LOGIN;RECU;ADRESSE;CHANGEMENT;INSTANT";
    for (const char *name : {";IMPULSIONS_D", ";MARCHE_D"}) {
        for (int b = 0; b < 8; ++b)
            header += name + QByteArray::number(b);
    }
    return header + '\n';
}

// The shares of time ON over a long period, a piece of reports at a time,
// each piece a job of its own on the workers: a long history holds a
// worker no longer than another reader's piece.
Reply failure(WorkerPool::Worker &worker)
{
    worker.dropConnection();
    return unavailable(worker.error());
}

} // namespace

struct SharesInProgress
{
    QString login;
    Series layout;
    TimeShares computation;
    Cursor cursor;
    qint64 reports = 0;
    bool started = false;
};

namespace {

// The next piece: the answer once the period is read, nullopt while some
// of it is left.
Reply sharesReply(const Series &s, qint64 reports, const QList<TimeShares::Interval> &intervals)
{
    QJsonArray times;
    QJsonArray parts;
    for (const TimeShares::Interval &i : intervals) {
        times.append(static_cast<double>(i.start));
        QJsonArray inputs;
        for (const double part : i.parts)
            inputs.append(std::round(part * 1000) / 1000);
        parts.append(inputs);
    }
    return jsonReply({{QStringLiteral("debut"), s.start},
                      {QStringLiteral("fin"), s.end},
                      {QStringLiteral("origine"), s.origin},
                      {QStringLiteral("largeur"), s.width},
                      {QStringLiteral("rapports"), reports},
                      {QStringLiteral("t"), times},
                      {QStringLiteral("part"), parts}});
}

std::optional<Reply> nextSharesChunk(WorkerPool::Worker &worker, SharesInProgress &p)
{
    History *base = worker.history();
    if (!base)
        return unavailable(worker.error());
    // Buckets of whole hours or days: the shares kept as reports arrive,
    // read in one job whatever the period holds.
    if (p.layout.step >= ShareSummaries::ShareSpans[0]) {
        qint64 reports = 0;
        const auto intervals = base->sharesFromSummaries(p.login, p.layout, reports);
        if (!intervals)
            return failure(worker);
        return sharesReply(p.layout, reports, *intervals);
    }
    if (!p.started) {
        // The report in force at the start counts from there.
        const auto before = base->latest(p.login, History::instantMin, p.layout.start, 1);
        if (!before)
            return failure(worker);
        for (const ReceivedReport &r : *before)
            p.computation.add(r.instant, r.valdec, r.period);
        p.started = true;
    }
    const auto lines =
        base->readOn(p.login, p.layout.end, p.cursor, HistoryPage::ReportsPerSharesChunk);
    if (!lines)
        return failure(worker);
    // Counted as the kept shares count them: the reports that have a value,
    // so that a period says the same whichever way it is read.
    for (const ReceivedReport &r : *lines) {
        p.computation.add(r.instant, r.valdec, r.period);
        p.reports += r.valdec.has_value();
    }
    if (lines->size() == HistoryPage::ReportsPerSharesChunk)
        return std::nullopt;
    p.computation.finish();
    return sharesReply(p.layout, p.reports, p.computation.intervals());
}

} // namespace

HistoryPage::HistoryPage(WorkerPool &workers)
    : m_workers(workers)
{}

void HistoryPage::addTo(Router &router,
                        const std::function<Router::Handler(Router::Handler)> &guard)
{
    QList<QPair<QByteArray, Router::Handler>> routes;
    const QList<QPair<QByteArray, ReadHandler>> reads{
        {"/api/etat", &state},        {"/api/serie", &series},   {"/api/rapports", &reports},
        {"/api/evenements", &events}, {"/api/alertes", &alerts}, {"/api/compteurs", &counters},
    };
    for (const auto &[path, reading] : reads)
        routes.append({path, [this, reading](HttpConnection *c) { read(c, reading); }});
    routes.append({"/metrics", [this](HttpConnection *c) { metrics(c); }});
    routes.append({"/api/parts", [this](HttpConnection *c) { parts(c); }});
    routes.append({"/export.csv", [this](HttpConnection *c) { exportCsv(c); }});
    for (auto it = files().cbegin(); it != files().cend(); ++it)
        routes.append({it.key(), [](HttpConnection *c) { file(c); }});
    for (const auto &[path, handler] : std::as_const(routes)) {
        const Router::Handler guarded = guard(handler);
        router.add("GET", path, guarded);
        router.add("HEAD", path, guarded);
    }
}

void HistoryPage::file(HttpConnection *c)
{
    const auto &[name, type] = files().value(c->reader().request().path());
    QFile f(name);
    f.open(QIODevice::ReadOnly);
    // The page loads nothing from elsewhere, and says so to the browser.
    c->reply(200, type, f.readAll(),
             "Content-Security-Policy: default-src 'self'; img-src 'self' data:\r\n"
             "X-Content-Type-Options: nosniff\r\n");
}

void HistoryPage::read(HttpConnection *c, ReadHandler reading)
{
    const QPointer<HttpConnection> connection(c);
    m_workers.run<Reply>(
        WorkerPool::Lane::Data, c->gone(),
        [reading, req = c->reader().request()](WorkerPool::Worker &worker) {
            History *base = worker.history();
            if (!base)
                return unavailable(worker.error());
            Reply r = reading(worker, *base, req);
            // A connection that failed is opened again for the next read.
            if (r.code == 503)
                worker.dropConnection();
            return r;
        },
        [connection](const Reply &r) {
            if (connection)
                connection->reply(r.code, r.type, r.body, r.headers);
        });
}

void HistoryPage::metrics(HttpConnection *c)
{
    // The tallies as they stand now, taken on the loop that keeps them;
    // the boards are read on a worker.
    const ServerTallies counts = m_talliesSource ? m_talliesSource() : ServerTallies();
    const QPointer<HttpConnection> connection(c);
    m_workers.run<Reply>(
        WorkerPool::Lane::Data, c->gone(),
        [counts](WorkerPool::Worker &worker) {
            History *base = worker.history();
            const auto boards = base ? base->boards() : std::nullopt;
            if (!boards) {
                const QString reason = base ? base->lastError() : worker.error();
                worker.dropConnection();
                return unavailable(reason);
            }
            return Reply{200, Metrics::type, Metrics::render(*boards, counts), {}};
        },
        [connection](const Reply &r) {
            if (connection)
                connection->reply(r.code, r.type, r.body, r.headers);
        });
}

void HistoryPage::parts(HttpConnection *c)
{
    const DataRequest d(c->reader().request());
    if (const auto refusal = refusePeriod(d))
        return c->reply(refusal->code, refusal->type, refusal->body);
    // The buckets of /api/serie for the same period and points, so that the
    // page lays one answer over the other.
    const Series s =
        History::bucketLayout(d.start, d.end, static_cast<int>(d.count("points", 1500)));
    advanceShares(
        c, std::make_shared<SharesInProgress>(SharesInProgress{
               d.login, s, TimeShares(s.start, s.end, s.origin, s.width), Cursor{s.start, -1}}));
}

// One piece on a worker, then the next is asked for again, behind the
// work that came meanwhile.
void HistoryPage::advanceShares(HttpConnection *c, const std::shared_ptr<SharesInProgress> &state)
{
    const QPointer<HttpConnection> connection(c);
    m_workers.run<std::optional<Reply>>(
        WorkerPool::Lane::Data, c->gone(),
        [state](WorkerPool::Worker &worker) { return nextSharesChunk(worker, *state); },
        [this, connection, state](const std::optional<Reply> &r) {
            if (!connection)
                return;
            if (r)
                connection->reply(r->code, r->type, r->body, r->headers);
            else
                advanceShares(connection, state);
        });
}

void HistoryPage::exportCsv(HttpConnection *c)
{
    const HttpRequest &req = c->reader().request();
    const DataRequest d(req);
    if (const auto refusal = refusePeriod(d))
        return c->reply(refusal->code, refusal->type, refusal->body);
    // A HEAD sends no rows and takes no place. A refusal is not logged: a
    // client that asks again and again would fill the log.
    if (req.method != "HEAD") {
        if (*m_exports >= MaxExports) {
            c->reply(429, HttpConnection::TextUtf8,
                     QStringLiteral("Trop d'exports en cours (%1 au plus) : réessayez dans un "
                                    "moment.")
                         .arg(MaxExports)
                         .toUtf8(),
                     "Retry-After: 5\r\n");
            return;
        }
        // The place is held until the connection ends, however it ends.
        ++*m_exports;
        QObject::connect(c, &QObject::destroyed, [exports = m_exports] { --*exports; });
    }
    const auto state = std::make_shared<Export>(Export{d.login, d.end, {d.start, -1}});
    const QPointer<HttpConnection> connection(c);
    // The first piece before the status: a base that fails at once is
    // answered 503, not an empty 200.
    m_workers.run<std::optional<QByteArray>>(
        WorkerPool::Lane::Pieces, c->gone(),
        [state](WorkerPool::Worker &worker) { return nextExportChunk(worker, *state); },
        [this, connection, state](const std::optional<QByteArray> &first) {
            if (!connection)
                return;
            if (!first)
                return connection->reply(503, HttpConnection::TextUtf8, "Base indisponible.");
            connection->stream("text/csv; charset=utf-8",
                               "Content-Disposition: attachment; filename=\"tessivo.csv\"\r\n",
                               exportHeader() + *first, [this, connection, state] {
                                   // Each next piece is made on a worker too, once the client
                                   // has read most of the last: a slow reader holds no
                                   // worker while it reads.
                                   m_workers.run<std::optional<QByteArray>>(
                                       WorkerPool::Lane::Pieces, connection->gone(),
                                       [state](WorkerPool::Worker &worker) {
                                           return nextExportChunk(worker, *state);
                                       },
                                       [connection](const std::optional<QByteArray> &piece) {
                                           if (connection)
                                               connection->chunk(piece);
                                       });
                               });
        });
}
