#pragma once

#include "HostLookup.h"
#include "ReplyReader.h"
#include "ReportRequest.h"

#include <QAbstractSocket>
#include <QHostAddress>
#include <QHostInfo>
#include <QObject>
#include <QPointer>
#include <QTimer>

class QTcpSocket;

// The HTTP client that sends one report over a connection of its own. Written
// over Qt sockets rather than QNetworkAccessManager because the exact HTTP/1.0
// request (its two Accept lines and no other header) is what servers see, and
// QNetworkAccessManager adds headers of its own.
//
// Everything is asynchronous: name lookup, connection and reply never block
// the window's thread. One report at a time.
class ReportClient final : public QObject
{
    Q_OBJECT

public:
    struct Timeouts
    {
        int lookupMs = 30'000;  // name lookup
        int connectMs = 30'000; // TCP connection (and the TLS handshake)
        int replyMs = 60'000;   // the reply, without any progress
        // The whole report: a server that trickles or streams without end
        // makes progress for ever, and would hold reporting with it.
        int totalMs = 120'000;
    };

    static inline const QString LookupTimeoutMessage =
        QStringLiteral("Temps imparti pour Recherche d'hôte dépassé");
    static inline const QString ConnectTimeoutMessage =
        QStringLiteral("La connexion a dépassé le temps imparti");
    static inline const QString ReplyTimeoutMessage =
        QStringLiteral("La réponse du serveur a dépassé le temps imparti");
    static inline const QString IncompleteReplyMessage =
        QStringLiteral("Réponse du serveur incomplète");
    static inline const QString ConnectionInterruptedMessage =
        QStringLiteral("La connexion a été interrompue");
    static inline const QString RedirectMessage = QStringLiteral("Le serveur redirige vers %1");
    static inline const QString RedirectWithoutAddressMessage =
        QStringLiteral("Le serveur redirige (statut %1) sans indiquer la nouvelle adresse");

    // "Le serveur n'a pas fini de répondre en 120 secondes", for the total limit.
    static QString totalTimeoutMessage(int totalMs);

    explicit ReportClient(QObject *parent = nullptr);
    ~ReportClient() override;

    void setTimeouts(const Timeouts &timeouts) { m_timeouts = timeouts; }
    const Timeouts &timeouts() const { return m_timeouts; }

    // Starts one POST of the body to the request address. Raises Error at
    // once for an address that cannot be used; any later failure comes as
    // failure(), a normal end as finished().
    void post(const QString &requestAddress, const QByteArray &body);

    // Drops the report under way, if any, without a signal.
    void abandon();
    bool isBusy() const { return m_stage != Stage::Idle; }

    // After finished(): the reply body, and the two ends of the connection
    // (dotted decimal for IPv4, the usual text form for IPv6).
    const QByteArray &Body() const { return m_body; }
    // The body as text for display: by the reply's charset, else UTF-8 when
    // valid, else Windows-1252.
    QString bodyText() const;
    // After finished(): the reply's status code (0 when its first line has none).
    int status() const { return m_reader.status(); }
    // After finished(): the seconds the server asked to wait (Retry-After), or -1.
    qint64 retryAfter() const { return m_reader.retryAfter(); }
    // The whole body's size as received, of which Body() keeps the start.
    qint64 receivedBodySize() const { return m_reader.bodySize(); }
    QString localAddress() const { return m_localAddress; }
    QString remoteAddress() const { return m_remoteAddress; }

Q_SIGNALS:
    void finished();
    void failure(const QString &message);

private:
    enum class Stage
    {
        Idle,
        LookingUp,
        Connecting,
        Reply
    };

    void onHostFound(const QHostInfo &info);
    void connectTo(const QHostAddress &address);
    void onConnected();
    void onReadyRead();
    void onDisconnected();
    void onSocketError(QAbstractSocket::SocketError error);
    void onTimeout();
    bool take(const QByteArray &bytes);
    void finish();
    void failWith(const QString &message);
    void cleanUp();

    Timeouts m_timeouts;
    Stage m_stage = Stage::Idle;
    ReportRequest::Address m_address;
    QByteArray m_request;
    HostLookup m_lookup;
    QTimer m_timer;
    QTimer m_totalTimer;
    QPointer<QTcpSocket> m_socket;
    ReplyReader m_reader;
    QStringList m_tlsErrors;

    QByteArray m_body;
    QByteArray m_bodyCharset;
    bool m_bodyTruncated = false;
    QString m_localAddress;
    QString m_remoteAddress;
};

// Dotted decimal form of an IPv4 address (IPv4-mapped IPv6 included);
// empty for anything else.
QString dottedDecimal(const QHostAddress &address);
// An address as people read it: dotted decimal for IPv4 (IPv4-mapped IPv6
// included), the compressed form for IPv6 (::1); empty for no address.
QString addressText(const QHostAddress &address);

// The message for a socket error reported before the connection was made:
// the system's error number, ":" and its English description when the
// network layer refused the attempt at once, "Connexion échoué" otherwise.
QString connectErrorMessage(QAbstractSocket::SocketError error, const QString &qtErrorString);
