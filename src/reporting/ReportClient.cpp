#include "ReportClient.h"

#include <common/Error.h>
#include <common/Windows1252.h>

#include <QHostInfo>
#include <QSslSocket>
#include <QTcpSocket>

#include <cerrno>

namespace {

QString systemError(int number, const char *description)
{
    return QString::number(number) + u':' + QLatin1StringView(description);
}

} // namespace

QString dottedDecimal(const QHostAddress &address)
{
    bool ok = false;
    const quint32 v4 = address.toIPv4Address(&ok);
    return ok ? QHostAddress(v4).toString() : QString();
}

QString addressText(const QHostAddress &address)
{
    if (const QString v4 = dottedDecimal(address); !v4.isEmpty())
        return v4;
    return address.protocol() == QAbstractSocket::IPv6Protocol ? address.toString() : QString();
}

QString connectErrorMessage(QAbstractSocket::SocketError error, const QString &qtErrorString)
{
    // Qt keeps the system's error number to itself; these are the errors that
    // connect() itself returns before any packet goes out, under their
    // standard numbers and English descriptions.
#ifdef Q_OS_WIN
    constexpr int kAccess = 10013, kResources = 10024, kFamily = 10047, kNetwork = 10051;
#else
    constexpr int kAccess = EACCES, kResources = EMFILE, kFamily = EAFNOSUPPORT,
                  kNetwork = ENETUNREACH;
#endif
    switch (error) {
    case QAbstractSocket::SocketAccessError:
        return systemError(kAccess, "Permission denied");
    case QAbstractSocket::SocketResourceError:
        return systemError(kResources, "Too many open files");
    case QAbstractSocket::UnsupportedSocketOperationError:
        return systemError(kFamily, "Address family not supported by protocol");
    case QAbstractSocket::NetworkError:
        if (qtErrorString.contains(u"Network unreachable", Qt::CaseInsensitive))
            return systemError(kNetwork, "Network is unreachable");
        return ReportRequest::ConnectionFailedMessage;
    default:
        return ReportRequest::ConnectionFailedMessage;
    }
}

ReportClient::ReportClient(QObject *parent)
    : QObject(parent)
{
    m_timer.setSingleShot(true);
    connect(&m_timer, &QTimer::timeout, this, &ReportClient::onTimeout);
    connect(&m_lookup, &HostLookup::found, this, &ReportClient::onHostFound);
    m_totalTimer.setSingleShot(true);
    connect(&m_totalTimer, &QTimer::timeout, this, [this] {
        if (isBusy())
            failWith(totalTimeoutMessage(m_timeouts.totalMs));
    });
}

QString ReportClient::totalTimeoutMessage(int totalMs)
{
    const int seconds = (totalMs + 999) / 1000;
    return QStringLiteral("Le serveur n'a pas fini de répondre en %1 seconde%2")
        .arg(seconds)
        .arg(seconds > 1 ? QStringLiteral("s") : QString());
}

QString ReportClient::bodyText() const
{
    return ReplyReader::decodeBody(m_body, m_bodyCharset, m_bodyTruncated);
}

ReportClient::~ReportClient()
{
    cleanUp();
}

void ReportClient::post(const QString &requestAddress, const QByteArray &body)
{
    if (isBusy())
        throw Error(QStringLiteral("Déjà connecté"));

    m_address = ReportRequest::parseAddress(requestAddress);
    m_request = ReportRequest::httpRequest(m_address, body);
    m_reader = ReplyReader();
    m_tlsErrors.clear();
    m_totalTimer.start(m_timeouts.totalMs);

    // An IPv6 host can only come from a bracketed literal.
    QHostAddress literal;
    if (literal.setAddress(m_address.host) &&
        (literal.protocol() == QAbstractSocket::IPv4Protocol ||
         literal.protocol() == QAbstractSocket::IPv6Protocol)) {
        m_stage = Stage::Connecting;
        // Connect from the event loop, so that every outcome, even an
        // immediate refusal, reaches the window after post() has returned.
        QTimer::singleShot(0, this, [this, literal] {
            if (m_stage == Stage::Connecting && !m_socket)
                connectTo(literal);
        });
        return;
    }
    m_stage = Stage::LookingUp;
    m_timer.start(m_timeouts.lookupMs);
    m_lookup.lookUp(m_address.host);
}

void ReportClient::onHostFound(const QHostInfo &info)
{
    if (m_stage != Stage::LookingUp)
        return;
    m_timer.stop();
    for (const QHostAddress &a : info.addresses()) {
        if (a.protocol() == QAbstractSocket::IPv4Protocol) {
            m_stage = Stage::Connecting;
            connectTo(a);
            return;
        }
    }
    failWith(ReportRequest::NullAddressMessage);
}

void ReportClient::connectTo(const QHostAddress &address)
{
    QTcpSocket *socket = nullptr;
    if (m_address.tls) {
        auto *ssl = new QSslSocket(this);
        // The certificate is checked against the host name the user wrote,
        // not the address it resolved to.
        ssl->setPeerVerifyName(m_address.host);
        connect(ssl, &QSslSocket::sslErrors, this, [this](const QList<QSslError> &errors) {
            for (const QSslError &e : errors)
                m_tlsErrors << e.errorString();
        });
        connect(ssl, &QSslSocket::encrypted, this, &ReportClient::onConnected);
        socket = ssl;
    } else {
        socket = new QTcpSocket(this);
        connect(socket, &QTcpSocket::connected, this, &ReportClient::onConnected);
    }
    m_socket = socket;
    // Reading stops while this much waits unread, so a fast server cannot
    // fill memory faster than the reply is taken in.
    socket->setReadBufferSize(64 * 1024);
    connect(socket, &QTcpSocket::readyRead, this, &ReportClient::onReadyRead);
    connect(socket, &QTcpSocket::bytesWritten, this, [this] {
        if (m_stage == Stage::Reply)
            m_timer.start(m_timeouts.replyMs);
    });
    connect(socket, &QTcpSocket::disconnected, this, &ReportClient::onDisconnected);
    connect(socket, &QTcpSocket::errorOccurred, this, &ReportClient::onSocketError);

    m_timer.start(m_timeouts.connectMs);
    if (auto *ssl = qobject_cast<QSslSocket *>(socket))
        ssl->connectToHostEncrypted(address.toString(), m_address.port, m_address.host);
    else
        socket->connectToHost(address, m_address.port);
}

void ReportClient::onConnected()
{
    if (m_stage != Stage::Connecting || !m_socket)
        return;
    m_stage = Stage::Reply;
    m_localAddress = addressText(m_socket->localAddress());
    m_remoteAddress = addressText(m_socket->peerAddress());
    m_timer.start(m_timeouts.replyMs);
    m_socket->write(m_request);
}

void ReportClient::onReadyRead()
{
    if (m_stage != Stage::Reply || !m_socket)
        return;
    m_timer.start(m_timeouts.replyMs);
    take(m_socket->readAll());
}

// Takes the bytes read; true when they ended the report: a header block too
// long, a redirect, or a body as long as announced. A server may leave the
// connection open after such a body, so the client does not wait for it.
bool ReportClient::take(const QByteArray &bytes)
{
    if (!m_reader.read(bytes)) {
        failWith(IncompleteReplyMessage);
        return true;
    }
    if (m_reader.redirection()) {
        // Cut, so that a hostile header cannot fill the message box.
        const QString location = fromUtf8OrWindows1252(m_reader.location()).left(2048);
        failWith(location.isEmpty() ? RedirectWithoutAddressMessage.arg(m_reader.status())
                                    : RedirectMessage.arg(location));
        return true;
    }
    if (m_reader.isComplete()) {
        finish();
        return true;
    }
    return false;
}

void ReportClient::onDisconnected()
{
    if (m_stage != Stage::Reply || !m_socket)
        return;
    // Whatever is still buffered belongs to the reply.
    if (m_socket->bytesAvailable() > 0 && take(m_socket->readAll()))
        return;
    // A body shorter than announced was cut: no reply to show.
    if (!m_reader.headersRead() || m_reader.contentLength() >= 0) {
        failWith(IncompleteReplyMessage);
        return;
    }
    finish();
}

void ReportClient::finish()
{
    m_body = m_reader.body();
    m_bodyCharset = m_reader.charset();
    m_bodyTruncated = m_reader.truncated();
    cleanUp();
    Q_EMIT finished();
}

void ReportClient::onSocketError(QAbstractSocket::SocketError error)
{
    if (!m_socket)
        return;
    if (error == QAbstractSocket::RemoteHostClosedError && m_stage == Stage::Reply)
        return; // the server's close ends the reply: disconnected() follows
    if (error == QAbstractSocket::SslHandshakeFailedError ||
        error == QAbstractSocket::SslInternalError ||
        error == QAbstractSocket::SslInvalidUserDataError) {
        const QString reason = m_tlsErrors.isEmpty() ? m_socket->errorString()
                                                     : m_tlsErrors.join(QStringLiteral("; "));
        failWith(u"Échec de la connexion sécurisée : " + reason);
        return;
    }
    if (m_stage == Stage::Connecting)
        failWith(connectErrorMessage(error, m_socket->errorString()));
    else if (m_stage == Stage::Reply)
        failWith(ConnectionInterruptedMessage);
}

void ReportClient::onTimeout()
{
    switch (m_stage) {
    case Stage::LookingUp:
        failWith(LookupTimeoutMessage);
        break;
    case Stage::Connecting:
        failWith(ConnectTimeoutMessage);
        break;
    case Stage::Reply:
        failWith(ReplyTimeoutMessage);
        break;
    case Stage::Idle:
        break;
    }
}

void ReportClient::failWith(const QString &message)
{
    cleanUp();
    Q_EMIT failure(message);
}

void ReportClient::abandon()
{
    cleanUp();
}

void ReportClient::cleanUp()
{
    m_timer.stop();
    m_totalTimer.stop();
    m_lookup.abort();
    if (QTcpSocket *s = m_socket) {
        m_socket = nullptr;
        s->disconnect(this);
        s->abort();
        s->deleteLater();
    }
    m_stage = Stage::Idle;
}
