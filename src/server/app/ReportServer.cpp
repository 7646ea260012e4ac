#include <server/app/ReportServer.h>

#include <server/http/HttpConnection.h>
#include <server/storage/FileErrors.h>

#include <common/Journal.h>

#include <QCryptographicHash>
#include <QDateTime>
#include <QFile>
#include <QMessageAuthenticationCode>
#include <QPointer>
#include <QRandomGenerator>
#include <QTcpSocket>
#include <QTimer>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <utility>

namespace {

const QByteArray TextUtf8 = HttpConnection::TextUtf8;
const QByteArray AuthChallenge =
    "WWW-Authenticate: Basic realm=\"Historique Tessivo\", charset=\"UTF-8\"\r\n";

} // namespace

namespace {

// The address as the user writes it: an IPv4 client of a dual-stack socket
// comes as ::ffff:a.b.c.d.
QHostAddress simple(const QHostAddress &address)
{
    bool v4 = false;
    const quint32 ip4 = address.toIPv4Address(&v4);
    return v4 ? QHostAddress(ip4) : address;
}

} // namespace

ReportServer::ReportServer(Store &base, WorkerPool::Opener openReadConnection, int threads,
                           std::optional<Accounts> accounts, QFile *csv, QObject *parent)
    : QObject(parent)
    , m_base(base)
    , m_accounts(std::move(accounts))
    , m_csv(csv)
    , m_workers(std::make_unique<WorkerPool>(std::move(openReadConnection), threads))
    , m_page(*m_workers)
{
    // Password checks leave a worker to the page's reads.
    m_workers->setMaxThreads(WorkerPool::Lane::Passwords, threads - 1);
    // A report may be posted to any path; the history's paths and any
    // other a reader asks for pass the gate first.
    m_router.add("POST", Router::AnyPath, [this](HttpConnection *c) { receiveReport(c); });
    const auto guard = [this](Router::Handler handler) -> Router::Handler {
        return [this, handler](HttpConnection *c) { servePage(c, handler); };
    };
    m_page.addTo(m_router, guard);
    // Every reason from the start, at 0: a series that appears only once
    // it counts its first refusal makes increase() miss that one.
    for (const char *reason : {"base", "essais", "format", "identifiants", "page_web"})
        m_refusals.insert(reason, 0);
    m_page.setTalliesSource([this] {
        ServerTallies t;
        t.refusal = m_refusals;
        t.shedReports = m_shed;
        if (m_notifications) {
            const std::array<qint64, 3> n = m_notifications();
            t.notificationsDelivered = n[0];
            t.notificationsFailed = n[1];
            t.notificationsAbandoned = n[2];
        }
        return t;
    });
    m_router.setNotFoundHandler(
        guard([](HttpConnection *c) { c->reply(404, TextUtf8, "Page introuvable."); }));
    m_server.setMaxPendingConnections(MaxConnections);
    // Qt's 50 would have the kernel drop new connections while a lot is
    // written, their clients trying again a second later: they are better
    // taken, and answered 503 at once when the receiver is full.
    m_server.setListenBacklogSize(MaxConnections);
    m_clock.start();
    connect(&m_server, &QTcpServer::newConnection, this, &ReportServer::acceptConnections);
    m_batchTimer.setSingleShot(true);
    m_batchTimer.setTimerType(Qt::PreciseTimer);
    m_batchTimer.setInterval(batchWindow);
    connect(&m_batchTimer, &QTimer::timeout, this, &ReportServer::writeBatch);
    quint32 key[8];
    QRandomGenerator::system()->fillRange(key);
    m_authenticatedKey = QByteArray(reinterpret_cast<const char *>(key), sizeof key);
}

ReportServer::~ReportServer()
{
    // The work under way ends before what it reads (the readers' hashes).
    m_workers.reset();
}

bool ReportServer::listen(const QHostAddress &address, quint16 port)
{
    // "::" is every address, IPv4 ones included, as the user means it; Qt
    // would otherwise make the socket IPv6 only. 0.0.0.0 stays IPv4 only.
    if (address.isEqual(QHostAddress(QHostAddress::AnyIPv6), QHostAddress::StrictConversion))
        return m_server.listen(QHostAddress::Any, port);
    return m_server.listen(address, port);
}

void ReportServer::allowReaders(Readers readers)
{
    m_readers = std::move(readers);
}

void ReportServer::allowHosts(const QStringList &names)
{
    for (const QString &name : names)
        m_hosts << name.toLower();
}

QString ReportServer::error() const
{
    QString reason;
    switch (m_server.serverError()) {
    case QAbstractSocket::AddressInUseError:
        reason = QStringLiteral("port déjà pris par un autre programme");
        break;
    case QAbstractSocket::SocketAccessError:
        reason = QStringLiteral("accès refusé (un port sous 1024 demande des droits)");
        break;
    case QAbstractSocket::SocketAddressNotAvailableError:
        reason = QStringLiteral("cette adresse n'est pas celle de cette machine");
        break;
    default:
        reason = QStringLiteral("erreur du réseau");
        break;
    }
    return QStringLiteral("%1 (%2)").arg(reason, m_server.errorString());
}

namespace {

// Past its address's bound of connections whose request is not read yet,
// a connection is told so at once and closed, without a place: an address
// that opens hundreds of idle connections holds no more than its share of
// the door. Connections whose request came (a burst of reports from boards
// behind one address, a proxy) do not count: they are answered and gone.
void refuseConnection(QTcpSocket *socket)
{
    const QByteArray body =
        QStringLiteral("Trop de connexions ouvertes depuis cette adresse (%1 au plus) : "
                       "réessayez dans un moment.")
            .arg(ReportServer::MaxConnectionsPerAddress)
            .toUtf8();
    socket->write("HTTP/1.0 429 Too Many Requests\r\nContent-Type: " + TextUtf8 +
                  "\r\nContent-Length: " + QByteArray::number(body.size()) +
                  "\r\nConnection: close\r\nRetry-After: 5\r\n\r\n" + body);
    QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
    socket->disconnectFromHost();
    if (socket->state() == QAbstractSocket::UnconnectedState)
        socket->deleteLater();
}

} // namespace

void ReportServer::acceptConnections()
{
    // What waited in the kernel came while the lots since the last accept
    // were written: at worst, from their start.
    const qint64 inKernelMs = m_writingSinceAcceptMs;
    while (m_connections.size() < MaxConnections) {
        QTcpSocket *socket = m_server.nextPendingConnection();
        if (!socket) {
            m_writingSinceAcceptMs = 0;
            return;
        }
        const QHostAddress peer = simple(socket->peerAddress());
        if (m_places.take(peer) != AddressQuota::Refusal::None) {
            refuseConnection(socket);
            continue;
        }
        auto *c = new HttpConnection(socket, this);
        connect(c, &HttpConnection::requestRead, this, [this, c] { handle(c); });
        connect(c, &HttpConnection::replyWritten, this, [this, c] { replyWritten(c); });
        connect(c, &HttpConnection::finished, this, [this, c] { end(c); });
        m_connections.insert(c, peer);
        m_inKernelMs.insert(c, inKernelMs);
        m_waiting.insert(c);
    }
    // Past the limit, new clients wait in the kernel's backlog.
    m_server.pauseAccepting();
}

void ReportServer::end(HttpConnection *c)
{
    const auto it = m_connections.constFind(c);
    if (it == m_connections.cend())
        return;
    if (m_waiting.remove(c))
        m_places.release(*it);
    if (m_reading.remove(c))
        m_reads.release(*it);
    if (m_draining.remove(c))
        m_drains.release(*it);
    m_connections.erase(it);
    m_inKernelMs.remove(c);
    c->deleteLater();
    if (m_stopping) {
        if (m_connections.isEmpty())
            Q_EMIT stopped();
        return;
    }
    if (m_connections.size() < MaxConnections) {
        m_server.resumeAccepting();
        acceptConnections();
    }
}

void ReportServer::replyWritten(HttpConnection *c)
{
    const auto it = m_connections.constFind(c);
    if (it == m_connections.cend())
        return;
    if (m_drains.take(*it) == AddressQuota::Refusal::None)
        m_draining.insert(c);
    else
        c->closeOnceReceived();
}

void ReportServer::stop()
{
    if (m_stopping)
        return;
    m_stopping = true;
    m_server.close();
    if (m_connections.isEmpty()) {
        QTimer::singleShot(0, this, &ReportServer::stopped);
        return;
    }
    QTimer::singleShot(2000, this, [this] {
        const QList<HttpConnection *> remaining = m_connections.keys();
        for (HttpConnection *c : remaining)
            c->socket()->abort();
        if (!m_connections.isEmpty()) {
            m_connections.clear();
            Q_EMIT stopped();
        }
    });
}

void ReportServer::handle(HttpConnection *c)
{
    if (m_waiting.remove(c))
        m_places.release(m_connections.value(c));
    const RequestReader &l = c->reader();
    if (l.state() == RequestReader::State::Error) {
        Journal::notice(QStringLiteral("requête refusée (%1) : %2")
                            .arg(c->socket()->peerAddress().toString(), l.reason()));
        c->reply(l.code(), TextUtf8, (u"Requête refusée : " + l.reason() + u'.').toUtf8());
        return;
    }
    m_router.dispatch(c);
}

void ReportServer::receiveReport(HttpConnection *c)
{
    if (shedReport(c))
        return;
    ReceivedReport r;
    r.received = QDateTime::currentMSecsSinceEpoch();
    const QHostAddress peer = simple(c->socket()->peerAddress());
    r.address = peer.toString();
    // A page of any site open in a browser here can post to loopback; the
    // browser then names that site in Origin. No board sends it: such a
    // report would be a stranger's values in the history.
    if (c->reader().request().contains("Origin")) {
        Journal::warning(
            QStringLiteral("rapport refusé (%1) : envoyé par une page web").arg(r.address));
        c->reply(403, TextUtf8, "Rapport refusé : envoyé par une page web.");
        ++m_refusals["page_web"];
        return;
    }
    if (m_accounts && refuseIfLockedOut(c, peer)) {
        ++m_refusals["essais"];
        return;
    }
    const QString refusal = readReport(c->reader().request(), r);
    if (refusal.isEmpty() && m_accounts && !m_accounts->accepts(r.login, r.pass)) {
        Journal::warning(
            QStringLiteral("rapport refusé (%1) : login ou mot de passe inconnu pour « %2 »")
                .arg(r.address, r.login));
        m_failedLogins.failure(peer, r.received);
        // Kept among the events (and told if a rule asks): a board with a
        // wrong password is a board whose reports are lost.
        ServerEvent e;
        e.login = r.login;
        e.kind = QStringLiteral("refus");
        e.instant = e.recorded = e.lastReceived = r.received;
        e.value = r.valdec;
        e.period = r.period;
        e.address = r.address;
        if (!m_base.events().note(e))
            Journal::error(u"refus non enregistré : " + m_base.base().lastError());
        c->reply(403, TextUtf8, "Login ou mot de passe refusé.");
        ++m_refusals["identifiants"];
        return;
    }
    if (!refusal.isEmpty()) {
        Journal::warning(QStringLiteral("rapport refusé (%1) : %2").arg(r.address, refusal));
        c->reply(400, TextUtf8, (u"Rapport refusé : " + refusal + u'.').toUtf8());
        ++m_refusals["format"];
        return;
    }
    addToBatch(c, std::move(r));
}

void ReportServer::setBatching(int size, int windowMs)
{
    m_batchSize = qMax(1, size);
    m_batchTimer.setInterval(qMax(0, windowMs));
}

// Whether the receiver is full: a report that would wait longer than
// MaxReportWaitMs before its lot is committed is answered 503 at once, with
// Retry-After, before anything is read of it or done on the base. Its wait
// so far is the time since the kernel received its request's last bytes
// (the kernel keeps that time, in the accept queue as after it), or where
// it does not, the time since its first bytes were read and the time it may
// have waited in the kernel before (the lots written since the accept
// before its own: the loop, which writes them, accepts nothing meanwhile);
// a client slow to send is never counted against the receiver. To that
// come the reports ahead of it in its lot, at the rate lots are written. The first report of a lot
// is judged by its own wait only, so that a base that was slow once is tried again. A report
// already in a lot is always finished. Taking reports that wait longer only makes every one wait
// longer: their senders time out and send them again, the receiver writes each twice, and fewer are
// answered.
bool ReportServer::shedReport(HttpConnection *c)
{
    const qint64 now = m_clock.elapsed();
    if (now - m_windowStartMs >= 1000) {
        // A second of silence or more leaves nothing of the second before.
        const bool adjacent = now - m_windowStartMs < 2000;
        m_offeredBefore = adjacent ? m_offered : 0;
        m_takenBefore = adjacent ? m_taken : 0;
        m_offered = m_taken = 0;
        m_windowStartMs = now;
    }
    ++m_offered;
    const std::optional<qint64> received = c->msSinceLastBytesReceived();
    double waitMs =
        static_cast<double>(received ? *received : m_inKernelMs.value(c) + c->msSinceFirstBytes());
    // Only a wait spent behind other reports' lots is the receiver's being
    // full: a report that waited alone (the processor given to others a
    // moment) is taken.
    const bool behindLots =
        static_cast<double>(m_lastBatchEndMs) > static_cast<double>(now) - waitMs;
    if (!m_batch.isEmpty() && m_commitRate > 0)
        waitMs += 1000.0 * static_cast<double>(m_batch.size()) / m_commitRate;
    if (waitMs <= static_cast<double>(MaxReportWaitMs) || (!behindLots && m_batch.isEmpty())) {
        ++m_taken;
        return false;
    }
    ++m_shed;
    // Twice the reports asked for each one taken, in seconds: those sent
    // back then, spread over a share of it by their senders' jitter, come
    // about as fast as they are taken.
    const double asked = static_cast<double>(m_offered + m_offeredBefore);
    const double taken = static_cast<double>(std::max<qint64>(1, m_taken + m_takenBefore));
    const int retryAfter = static_cast<int>(
        std::clamp(std::ceil(2 * asked / taken), double(MinRetryAfter), double(MaxRetryAfter)));
    c->reply(503, TextUtf8,
             QStringLiteral("Récepteur plein : rapport non enregistré, réessayez dans %1 s.")
                 .arg(retryAfter)
                 .toUtf8(),
             "Retry-After: " + QByteArray::number(retryAfter) + "\r\n");
    return true;
}

// Reports that arrive together are stored in one transaction, each
// answered once it committed: the base's flush is paid once per lot, not
// once per report.
void ReportServer::addToBatch(HttpConnection *c, ReceivedReport r)
{
    m_batch.append({c, std::move(r)});
    if (m_batch.size() >= m_batchSize) {
        writeBatch();
        return;
    }
    c->awaitReply();
    if (!m_batchTimer.isActive())
        m_batchTimer.start();
}

void ReportServer::writeBatch()
{
    m_batchTimer.stop();
    const QList<BatchedReport> batch = std::exchange(m_batch, {});
    if (batch.isEmpty())
        return;
    QList<ReceivedReport> reports;
    reports.reserve(batch.size());
    for (const BatchedReport &e : batch)
        reports << e.report;
    const qint64 startMs = m_clock.elapsed();
    const QList<ReportWriter::Result> results = m_base.reports().record(reports);
    const qint64 tookMs = m_clock.elapsed() - startMs;
    m_writingSinceAcceptMs += tookMs;
    m_lastBatchEndMs = m_clock.elapsed();
    // Over the last lots, so that a base that slows down (a vacuum, a
    // checkpoint) is seen within a few lots, and one that mends as soon.
    const double rate = 1000.0 * static_cast<double>(batch.size()) /
                        static_cast<double>(std::max<qint64>(1, tookMs));
    m_commitRate = m_commitRate > 0 ? 0.7 * m_commitRate + 0.3 * rate : rate;
    // A lot that failed left nothing in the base: every report in it is
    // answered 503, and its sender sends it again.
    if (results.constFirst() == ReportWriter::Result::Error) {
        Journal::error(QStringLiteral("%1 rapport(s) non enregistré(s) : %2")
                           .arg(batch.size())
                           .arg(m_base.base().lastError()));
    }
    for (qsizetype i = 0; i < batch.size(); ++i)
        replyToReport(batch[i].connection, batch[i].report, results[i]);
    std::fflush(stdout);
}

void ReportServer::replyToReport(HttpConnection *c, const ReceivedReport &r,
                                 ReportWriter::Result result)
{
    if (result == ReportWriter::Result::Error) {
        ++m_refusals["base"];
        if (c)
            c->reply(503, TextUtf8, "Base indisponible, rapport non enregistré.");
        return;
    }
    const QString line = r.csvLine();
    if (result == ReportWriter::Result::New) {
        copyToCsv(line);
        std::printf("%s\n", qPrintable(Journal::toSingleLine(line)));
    } else {
        std::printf("%s (déjà reçu)\n", qPrintable(Journal::toSingleLine(line)));
    }
    // A report sent again is answered as the first time: the sender only
    // needs to know that the base keeps it. One whose sender left is stored
    // all the same.
    if (c) {
        c->reply(200, TextUtf8,
                 QStringLiteral("Rapport n°%1 reçu : %2")
                     .arg(r.number)
                     .arg(r.valdec ? QString::number(*r.valdec) : QString())
                     .toUtf8());
    }
}

void ReportServer::copyToCsv(const QString &line)
{
    if (!m_csv)
        return;
    // The copy is not the store: a failed write is told once per outage,
    // and the report is answered as stored all the same.
    const QByteArray bytes = line.toUtf8() + '\n';
    const bool written = m_csv->write(bytes) == bytes.size() && m_csv->flush();
    if (!written && !m_csvFailing) {
        Journal::error(QStringLiteral("copie CSV %1 non écrite : %2 ; les rapports restent dans "
                                      "la base")
                           .arg(m_csv->fileName(), fileErrorReason(*m_csv)));
    } else if (written && m_csvFailing) {
        Journal::notice(QStringLiteral("copie CSV %1 de nouveau écrite").arg(m_csv->fileName()));
    }
    m_csvFailing = !written;
    m_csv->unsetError();
}

// Whether the request's Host is this server's: an address of this machine,
// localhost or a name allowed by --hote. A page of another site that got
// its name to point here (DNS rebinding) carries its own name, and reads
// nothing. A request without Host (HTTP/1.0 by hand) is not a browser's.
bool ReportServer::isKnownHost(const HttpConnection *c) const
{
    const HttpRequest &req = c->reader().request();
    if (!req.contains("Host"))
        return true;
    QByteArray host = req.header("Host").toLower();
    if (host.startsWith('[')) {
        const qsizetype end = host.indexOf(']');
        if (end < 0 || (end + 1 < host.size() && host.at(end + 1) != ':'))
            return false;
        host = host.mid(1, end - 1);
    } else if (const qsizetype colon = host.indexOf(':'); colon >= 0) {
        host.truncate(colon);
    }
    if (host.endsWith('.'))
        host.chop(1);
    if (host.isEmpty())
        return false;
    if (host == "localhost" || m_hosts.contains(QString::fromUtf8(host)))
        return true;
    QHostAddress ip;
    if (!ip.setAddress(QString::fromLatin1(host)))
        return false;
    const QHostAddress local = simple(c->socket()->localAddress());
    return simple(ip) == local || (local.isLoopback() && simple(ip).isLoopback());
}

bool ReportServer::refuseIfLockedOut(HttpConnection *c, const QHostAddress &peer)
{
    if (!m_failedLogins.isRefused(peer, QDateTime::currentMSecsSinceEpoch()))
        return false;
    c->reply(429, TextUtf8,
             "Trop de mots de passe faux depuis cette adresse : réessayez dans une minute.",
             "Retry-After: 60\r\n");
    return true;
}

// A read's place, held until its connection ends; refused at once, with
// when to come back, past the bounds.
bool ReportServer::admit(HttpConnection *c, const QHostAddress &peer)
{
    const AddressQuota::Refusal refusal = m_reads.take(peer);
    if (refusal == AddressQuota::Refusal::None) {
        m_reading.insert(c);
        return true;
    }
    // Not logged: a client that asks again and again would fill the log.
    c->reply(429, TextUtf8,
             (refusal == AddressQuota::Refusal::Address
                  ? QStringLiteral("Trop de lectures en cours depuis cette adresse (%1 au plus) "
                                   ": réessayez dans un moment.")
                        .arg(MaxReadsPerAddress)
                  : QStringLiteral("Trop de lectures en cours (%1 au plus) : réessayez dans un "
                                   "moment.")
                        .arg(MaxReads))
                 .toUtf8(),
             "Retry-After: 2\r\n");
    return false;
}

// The history's gate: the right Host, then either a reader's login or,
// without readers, this machine only; then a read's place.
void ReportServer::servePage(HttpConnection *c, const Router::Handler &page)
{
    const HttpRequest &req = c->reader().request();
    const QHostAddress peer = simple(c->socket()->peerAddress());
    if (!isKnownHost(c)) {
        Journal::notice(QStringLiteral("requête refusée (%1) : hôte « %2 » inconnu")
                            .arg(peer.toString(), QString::fromUtf8(req.header("Host"))));
        c->reply(421, TextUtf8,
                 "Nom d'hôte inconnu de ce serveur : pour le servir sous ce nom, ajoutez "
                 "--hote NOM à sa commande.");
        return;
    }
    if (!m_readers) {
        // Behind a proxy every client comes from loopback; the proxy's
        // header tells it apart: the standard one, the two nginx is most
        // often told to send, and the one caches add.
        const bool viaProxy = req.contains("Forwarded") || req.contains("X-Forwarded-For") ||
                              req.contains("X-Real-IP") || req.contains("Via");
        if (!peer.isLoopback() || viaProxy) {
            Journal::notice(QStringLiteral("requête refusée (%1) : historique réservé à cette "
                                           "machine")
                                .arg(peer.toString()));
            c->reply(403, TextUtf8,
                     "Historique réservé à cette machine. Pour le lire d'ailleurs, créez des "
                     "lecteurs (tessivo-recepteur --nouveau-lecteur NOM >> lecteurs.txt) et "
                     "démarrez le récepteur avec --lecteurs lecteurs.txt.");
            return;
        }
        if (admit(c, peer))
            page(c);
        return;
    }
    if (refuseIfLockedOut(c, peer))
        return;
    const QByteArray authorization = req.header("Authorization");
    const auto ask = [c] {
        c->reply(401, TextUtf8, "Identifiez-vous pour lire l'historique.", AuthChallenge);
    };
    if (authorization.size() < 6 || qstrnicmp(authorization.constData(), "Basic ", 6) != 0)
        return ask();
    const auto decoded = QByteArray::fromBase64Encoding(authorization.mid(6).trimmed(),
                                                        QByteArray::AbortOnBase64DecodingErrors);
    const qsizetype colon = decoded.decoded.indexOf(':');
    if (!decoded || colon < 0)
        return ask();
    Verification v;
    v.connection = c;
    v.page = page;
    v.peer = peer;
    v.key = QMessageAuthenticationCode::hash(authorization, m_authenticatedKey,
                                             QCryptographicHash::Sha256);
    v.name = QString::fromUtf8(decoded.decoded.left(colon));
    v.password = decoded.decoded.mid(colon + 1);
    // A reader already let in reads at once: guesses from elsewhere, whose
    // checks have bounds of their own, take none of its places.
    if (m_authenticated.contains(v.key)) {
        if (admit(c, peer))
            page(c);
        return;
    }
    const AddressQuota::Refusal refusal = m_verifications.take(peer);
    if (refusal != AddressQuota::Refusal::None) {
        c->reply(429, TextUtf8,
                 (refusal == AddressQuota::Refusal::Address
                      ? QStringLiteral("Trop de mots de passe à vérifier depuis cette adresse "
                                       "(%1 au plus) : réessayez dans un moment.")
                            .arg(MaxVerificationsPerAddress)
                      : QStringLiteral("Trop de mots de passe à vérifier (%1 au plus) : "
                                       "réessayez dans un moment.")
                            .arg(MaxVerifications))
                     .toUtf8(),
                 "Retry-After: 2\r\n");
        return;
    }
    const QByteArray address = FailedLogins::key(peer);
    QList<Verification> &queue = m_toCheck[address];
    queue.append(std::move(v));
    if (queue.size() == 1)
        checkNext(address);
}

// The first login waiting at that address, its place given back.
ReportServer::Verification ReportServer::remove(QList<Verification> &queue)
{
    Verification v = queue.takeFirst();
    m_verifications.release(v.peer);
    return v;
}

// The next password of that address, on a worker: reports never wait for
// a slow hash.
void ReportServer::checkNext(const QByteArray &address)
{
    const auto it = m_toCheck.find(address);
    if (it == m_toCheck.end())
        return;
    QList<Verification> &queue = *it;
    while (!queue.isEmpty()) {
        Verification &v = queue.first();
        if (!v.connection) {
            remove(queue);
            continue;
        }
        if (m_authenticated.contains(v.key)) {
            const Verification done = remove(queue);
            if (admit(done.connection, done.peer))
                done.page(done.connection);
            continue;
        }
        if (refuseIfLockedOut(v.connection, v.peer)) {
            remove(queue);
            continue;
        }
        const Readers *readers = &*m_readers;
        m_workers->run<bool>(
            WorkerPool::Lane::Passwords, v.connection->gone(),
            [readers, name = v.name, password = v.password](WorkerPool::Worker &) {
                return readers->accepts(name, password);
            },
            [this, address](bool valid) { onChecked(address, valid); },
            [this, address] { onChecked(address, std::nullopt); });
        return;
    }
    m_toCheck.erase(it);
}

// A password checked, or not (its client left before): the next one of
// that address may go.
void ReportServer::onChecked(const QByteArray &address, std::optional<bool> valid)
{
    const auto it = m_toCheck.find(address);
    if (it == m_toCheck.end() || it->isEmpty())
        return;
    const Verification done = remove(*it);
    if (valid == true) {
        // Bounded: a full set starts again, costing one hash a reader.
        if (m_authenticated.size() >= 256)
            m_authenticated.clear();
        m_authenticated.insert(done.key);
        if (done.connection && admit(done.connection, done.peer))
            done.page(done.connection);
    } else if (valid == false) {
        Journal::warning(QStringLiteral("lecteur refusé (%1) : « %2 » ou son mot de passe")
                             .arg(done.peer.toString(), done.name));
        m_failedLogins.failure(done.peer, QDateTime::currentMSecsSinceEpoch());
        if (done.connection)
            done.connection->reply(401, TextUtf8, "Lecteur ou mot de passe refusé.", AuthChallenge);
    }
    checkNext(address);
}
