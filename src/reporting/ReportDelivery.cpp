#include "ReportDelivery.h"

#include "ReportClient.h"
#include "ReportRequest.h"
#include <common/Error.h>
#include <common/Journal.h>

#include <QRandomGenerator>
#include <QTimer>

#include <algorithm>

namespace {

QString reportName(const QueuedReport &r)
{
    return QStringLiteral("Rapport n°%1 du %2").arg(r.number).arg(r.date);
}

} // namespace

ReportDelivery::ReportDelivery(ReportQueue &file, ReportClient &client, AccessSource access,
                               QObject *parent)
    : ReportOutbox(parent)
    , m_file(file)
    , m_client(client)
    , m_access(std::move(access))
{
    connect(&m_client, &ReportClient::finished, this, &ReportDelivery::finished);
    connect(&m_client, &ReportClient::failure, this, &ReportDelivery::failure);
    m_retryTimer.setSingleShot(true);
    // Never sooner than asked: a coarse timer may fire a little early.
    m_retryTimer.setTimerType(Qt::PreciseTimer);
    connect(&m_retryTimer, &QTimer::timeout, this, [this] {
        m_paused = false;
        tryNext();
    });
}

ReportDelivery::~ReportDelivery()
{
    stopSending();
}

void ReportDelivery::add(QueuedReport report, bool betweenPeriods)
{
    m_stopped = false;
    // Reports the disk refused earlier are older: they go to it first.
    while (!m_inMemory.isEmpty()) {
        QueuedReport older = m_inMemory.first();
        if (m_inProgress && m_inProgress->id == 0 && m_inProgress->number == older.number)
            break; // under way: it leaves memory when its attempt ends
        QList<QueuedReport> dropped;
        if (!m_file.add(older, &dropped))
            break;
        m_inMemory.removeFirst();
        emitDropped(dropped, QStringLiteral("file pleine"));
    }

    QList<QueuedReport> dropped;
    if (m_inMemory.isEmpty() && m_file.add(report, &dropped)) {
        emitDropped(dropped, QStringLiteral("file pleine"));
    } else {
        report.id = 0;
        Journal::error(reportName(report) +
                       u" gardé en mémoire seulement : il sera perdu si le programme s'arrête "
                       u"avant de l'envoyer et que le disque le refuse encore");
        m_inMemory << report;
        if (m_inMemory.size() > m_file.capacity()) {
            const QueuedReport old = m_inMemory.takeFirst();
            Journal::warning(reportName(old) + u" écarté, la file est pleine");
            emitDropped({old}, QStringLiteral("file pleine"));
        }
    }
    Q_EMIT pendingChanged(queuedCount());
    if (betweenPeriods)
        tryNext();
    else
        retry();
}

void ReportDelivery::retry()
{
    m_stopped = false;
    removeDelivered();
    // The server said when: a period sooner tries nothing.
    if (m_retryTimer.isActive())
        return;
    m_paused = false;
    tryNext();
}

void ReportDelivery::stopSending()
{
    // Stopped once, nothing since (the engine stops its sender at the
    // stop and again as it goes): the log's last lines stay the stop's.
    if (m_stopped && !m_inProgress && m_inMemory.isEmpty())
        return;
    m_stopped = true;
    m_retryTimer.stop();
    if (m_inProgress) {
        m_client.abandon();
        m_inProgress.reset();
    }
    removeDelivered();
    // The disk may have room again since they were refused: the last chance
    // to keep them.
    while (!m_inMemory.isEmpty()) {
        QueuedReport report = m_inMemory.first();
        QList<QueuedReport> dropped;
        if (!m_file.add(report, &dropped))
            break;
        m_inMemory.removeFirst();
        emitDropped(dropped, QStringLiteral("file pleine"));
    }
    m_file.logDrops();
    if (m_inMemory.isEmpty())
        return;
    const QueuedReport &first = m_inMemory.first();
    const QueuedReport &last = m_inMemory.last();
    Journal::error(
        m_inMemory.size() == 1
            ? reportName(first) + u" perdu à l'arrêt : le disque ne l'a pas pris"
            : QStringLiteral("%1 rapports perdus à l'arrêt, du n°%2 du %3 au n°%4 du %5 : le "
                             "disque ne les a pas pris")
                  .arg(m_inMemory.size())
                  .arg(first.number)
                  .arg(first.date)
                  .arg(last.number)
                  .arg(last.date));
    m_inMemory.clear();
    Q_EMIT pendingChanged(queuedCount());
}

void ReportDelivery::removeDelivered()
{
    for (auto it = m_deliveredNotRemoved.begin(); it != m_deliveredNotRemoved.end();) {
        if (!m_file.remove(*it))
            return; // the disk still refuses: one line a period, not one a report
        it = m_deliveredNotRemoved.erase(it);
    }
}

std::optional<QueuedReport> ReportDelivery::next()
{
    // The oldest kept report that was not delivered already.
    for (const QueuedReport &r : m_file.head(m_deliveredNotRemoved.size() + 1)) {
        if (!m_deliveredNotRemoved.contains(r.id))
            return r;
    }
    if (!m_inMemory.isEmpty())
        return m_inMemory.first();
    return std::nullopt;
}

void ReportDelivery::scheduleNext()
{
    // From the event loop: the client has just emitted its end, and other
    // receivers of that signal must see it idle.
    if (m_nextScheduled)
        return;
    m_nextScheduled = true;
    QTimer::singleShot(0, this, [this] {
        m_nextScheduled = false;
        tryNext();
    });
}

void ReportDelivery::tryNext()
{
    if (m_inProgress || m_paused)
        return;
    std::optional<QueuedReport> report = next();
    if (!report) {
        if (m_catchingUp && m_deliveredSinceRecovery > 1)
            Journal::notice(
                QStringLiteral("Retard rattrapé : %1 rapports livrés depuis le retour du serveur")
                    .arg(m_deliveredSinceRecovery));
        m_catchingUp = false;
        m_deliveredSinceRecovery = 0;
        return;
    }

    const Access access = m_access ? m_access() : Access();
    if (access.login.isEmpty() || access.password.isEmpty()) {
        keepReport(*report, QStringLiteral("Vous devez indiquer un login et un mot de passe!"));
        return;
    }
    try {
        post(m_client, access, *report);
    } catch (const Error &e) {
        // An address that cannot be used is no fault of the report.
        keepReport(*report, e.message());
        return;
    }
    m_inProgress = report;
}

void ReportDelivery::remove(const QueuedReport &report)
{
    if (report.id == 0) {
        for (qsizetype i = 0; i < m_inMemory.size(); ++i) {
            if (m_inMemory[i].number == report.number && m_inMemory[i].date == report.date) {
                m_inMemory.removeAt(i);
                break;
            }
        }
    } else if (!m_file.remove(report.id)) {
        m_deliveredNotRemoved.insert(report.id);
    }
}

void ReportDelivery::finished()
{
    if (!m_inProgress)
        return;
    const QueuedReport report = *m_inProgress;
    m_inProgress.reset();
    const int status = m_client.status();

    if (status >= 200 && status < 300) {
        remove(report);
        if (m_consecutiveFailures > 0) {
            Journal::notice(QStringLiteral("Le serveur répond de nouveau, après %1 tentative(s) "
                                           "échouée(s) ; %2 rapport(s) en attente")
                                .arg(m_consecutiveFailures)
                                .arg(queuedCount()));
            m_consecutiveFailures = 0;
            m_catchingUp = true;
        }
        if (m_catchingUp)
            ++m_deliveredSinceRecovery;
        Q_EMIT ended(report, ReportIssue::Delivered, reportName(report) + u" livré");
        Q_EMIT pendingChanged(queuedCount());
        scheduleNext();
        return;
    }
    // 408 and 429 say "not now" (a request too slow, too many wrong
    // passwords from this address, perhaps another machine's behind the
    // same one): set aside, the report and the whole backlog behind it
    // would be lost to a stranger's guesses.
    const bool later = status == 408 || status == 429;
    if (status >= 400 && status < 500 && !later) {
        // Written aside here, taken off below: a removal the disk refuses
        // must not have it refused and written aside again at once.
        QueuedReport written = report;
        written.id = 0;
        if (!m_file.setAside(written, status, m_client.Body())) {
            // It cannot be set aside: it stays kept rather than vanish.
            keepReport(report, m_file.error());
            return;
        }
        remove(report);
        Q_EMIT ended(report, ReportIssue::Refused,
                     reportName(report) +
                         QStringLiteral(" refusé par le serveur (statut %1)").arg(status));
        Q_EMIT pendingChanged(queuedCount());
        scheduleNext();
        return;
    }
    // A server that says when to come back is asked again then, not sooner.
    const qint64 retryAfter =
        status == 503 || status == 429 ? std::min(m_client.retryAfter(), MaxRetryAfterS) : -1;
    QString message = status == 0
                          ? QStringLiteral("Réponse du serveur sans statut")
                          : QStringLiteral("Le serveur a répondu par le statut %1").arg(status);
    if (retryAfter > 0)
        message += QStringLiteral(", nouvel essai dans %1 s comme il le demande").arg(retryAfter);
    // The wait first: whoever hears of the kept report sees it.
    if (retryAfter > 0)
        waitAsAsked(retryAfter);
    keepReport(report, message);
}

void ReportDelivery::waitAsAsked(qint64 retryAfterS)
{
    // Plus a random share: the senders a full server answered together come
    // back spread over that share instead of in the same second.
    const double share = QRandomGenerator::global()->generateDouble() * JitterShare;
    m_lastRetryWaitMs = static_cast<qint64>(static_cast<double>(retryAfterS * 1000) * (1 + share));
    m_retryTimer.start(static_cast<int>(m_lastRetryWaitMs));
}

void ReportDelivery::failure(const QString &message)
{
    if (!m_inProgress)
        return;
    const QueuedReport report = *m_inProgress;
    m_inProgress.reset();
    keepReport(report, message);
}

void ReportDelivery::keepReport(const QueuedReport &report, const QString &message)
{
    m_paused = true;
    ++m_consecutiveFailures;
    m_catchingUp = false;
    m_deliveredSinceRecovery = 0;
    const QString text = reportName(report) +
                         QStringLiteral(" gardé (%1 en attente) : ").arg(queuedCount()) + message;
    // The first failure of an outage is a warning; the same outage's next
    // attempts are kept in the log at a lower priority.
    Journal::write(m_consecutiveFailures == 1 ? Journal::Level::Warning : Journal::Level::Info,
                   text);
    Q_EMIT ended(report, ReportIssue::Kept, text);
    Q_EMIT pendingChanged(queuedCount());
}

void ReportDelivery::emitDropped(const QList<QueuedReport> &reports, const QString &reason)
{
    for (const QueuedReport &r : reports)
        Q_EMIT reportDropped(r, reportName(r) + u" écarté : " + reason);
}
