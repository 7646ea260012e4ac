#include <server/http/HttpConnection.h>

#include <common/Journal.h>

#include <QHostAddress>
#include <QSocketNotifier>
#include <QTcpSocket>

#include <cstddef>
#include <cstdio>
#include <sys/socket.h>
#include <utility>

#ifdef Q_OS_LINUX
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#endif

namespace {

// Bytes of the answer the kernel still holds for the client, or -1 where
// it cannot tell. Qt hears of a slow reader only when the kernel takes more
// of the answer, which on a large send buffer it may not do for longer
// than the deadline, while the client does read, a little at a time.
qint64 enFileNoyau(const QTcpSocket *socket)
{
#ifdef Q_OS_LINUX
    int n = 0;
    if (::ioctl(static_cast<int>(socket->socketDescriptor()), SIOCOUTQ, &n) == 0)
        return n;
#else
    Q_UNUSED(socket);
#endif
    return -1;
}

} // namespace

std::optional<qint64> HttpConnection::msSinceLastBytesReceived() const
{
#ifdef Q_OS_LINUX
    // The kernel's own clock of the connection: it runs from the moment
    // the bytes came, in the accept queue as after.
    tcp_info info{};
    socklen_t taille = sizeof info;
    if (::getsockopt(static_cast<int>(m_socket->socketDescriptor()), IPPROTO_TCP, TCP_INFO, &info,
                     &taille) == 0 &&
        taille >= offsetof(tcp_info, tcpi_last_data_recv) + sizeof info.tcpi_last_data_recv)
        return info.tcpi_last_data_recv;
#endif
    return std::nullopt;
}

namespace {

QByteArray texteStatut(int code)
{
    switch (code) {
    case 200:
        return "OK";
    case 400:
        return "Bad Request";
    case 401:
        return "Unauthorized";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 405:
        return "Method Not Allowed";
    case 408:
        return "Request Timeout";
    case 411:
        return "Length Required";
    case 413:
        return "Payload Too Large";
    case 421:
        return "Misdirected Request";
    case 429:
        return "Too Many Requests";
    case 431:
        return "Request Header Fields Too Large";
    case 501:
        return "Not Implemented";
    case 503:
        return "Service Unavailable";
    default:
        return "Error";
    }
}

} // namespace

namespace {
// How soon a closing connection's queue is looked at again: soon for an
// answer the client takes at once, seldom for one read slowly.
constexpr int attenteAccuseMs = 10;
constexpr int attenteAccuseMaxMs = 500;
} // namespace

HttpConnection::HttpConnection(QTcpSocket *socket, QObject *parent)
    : QObject(parent)
    , m_socket(socket)
{
    socket->setParent(this);
    m_delai.setSingleShot(true);
    m_delai.start(delaiRequeteMs);
    connect(&m_delai, &QTimer::timeout, this, [this] {
        // Waiting for our own next piece is not the client's silence.
        if (m_pompeEnAttente) {
            m_delai.start(delaiEcritureMs);
            return;
        }
        if (m_repondu) {
            // Some of the answer left the kernel since: the client reads.
            const qint64 enFile = enFileNoyau(m_socket);
            if (enFile >= 0 && m_enFileNoyau >= 0 && enFile < m_enFileNoyau) {
                m_enFileNoyau = enFile;
                m_delai.start(delaiEcritureMs);
                return;
            }
            m_socket->abort();
            return;
        }
        repondre(408, texteUtf8, QStringLiteral("Requête trop lente.").toUtf8());
        Journal::notice(QStringLiteral("requête refusée (%1) : trop lente")
                            .arg(m_socket->peerAddress().toString()));
    });
    connect(socket, &QTcpSocket::readyRead, this, [this] {
        const QByteArray donnees = m_socket->readAll();
        if (!m_firstBytes.isValid())
            m_firstBytes.start();
        if (m_repondu || m_lecteur.etat() != RequestReader::Etat::Incomplet)
            return; // drained while the answer leaves, see repondre()
        if (m_lecteur.ajouter(donnees) == RequestReader::Etat::Incomplet)
            return;
        // The client's part is done: the time its answer takes to make (on
        // a worker, behind others) is not held against it.
        m_delai.stop();
        Q_EMIT requeteLue();
    });
    connect(socket, &QTcpSocket::bytesWritten, this, [this] {
        if (!m_repondu)
            return;
        // The client reads: its deadline counts from now.
        m_delai.start(delaiEcritureMs);
        m_enFileNoyau = enFileNoyau(m_socket);
        pomper();
        terminerSiEcrit();
    });
    connect(socket, &QTcpSocket::disconnected, this, [this] {
        *m_partie = true;
        Q_EMIT terminee();
    });
    connect(socket, &QTcpSocket::errorOccurred, this, [this] {
        if (m_socket->state() != QAbstractSocket::ConnectedState) {
            *m_partie = true;
            Q_EMIT terminee();
        }
    });
}

HttpConnection::~HttpConnection()
{
    *m_partie = true;
}

void HttpConnection::repondre(int code, const QByteArray &type, const QByteArray &corps,
                              const QByteArray &entetes)
{
    if (m_repondu)
        return;
    QByteArray r = entete(code, type, entetes, corps.size());
    if (m_lecteur.requete().methode != "HEAD")
        r += corps;
    envoyer(r);
}

void HttpConnection::diffuser(const QByteArray &type, const QByteArray &entetes,
                              const QByteArray &debut, Suite suite)
{
    if (m_repondu)
        return;
    QByteArray r = entete(200, type, entetes, -1);
    if (m_lecteur.requete().methode != "HEAD") {
        r += debut;
        m_suite = std::move(suite);
    }
    m_repondu = true;
    m_socket->write(r);
    pomper();
    envoyer({});
}

QByteArray HttpConnection::entete(int code, const QByteArray &type, const QByteArray &entetes,
                                  qsizetype longueur)
{
    m_code = code;
    return "HTTP/1.0 " + QByteArray::number(code) + ' ' + texteStatut(code) +
           "\r\nContent-Type: " + type +
           (longueur >= 0 ? "\r\nContent-Length: " + QByteArray::number(longueur) : QByteArray()) +
           "\r\nConnection: close\r\nCache-Control: no-store\r\n" + entetes + "\r\n";
}

void HttpConnection::attendreReponse()
{
    if (m_repondu)
        return;
    // The request came whole: no "too slow" for the time its answer takes.
    m_delai.stop();
    lire(false);
}

void HttpConnection::lire(bool oui)
{
    // The socket's own read notifier, under its engine: QTcpSocket has no
    // call to pause reading.
    for (QSocketNotifier *n : m_socket->findChildren<QSocketNotifier *>()) {
        if (n->type() == QSocketNotifier::Read)
            n->setEnabled(oui);
    }
}

void HttpConnection::envoyer(const QByteArray &octets)
{
    m_repondu = true;
    m_delai.start(delaiEcritureMs);
    m_socket->write(octets);
    // Out now rather than at the next turn of the loop: a client that
    // half-closed after its request would first be seen as gone, and Qt
    // drops what it had not written yet when it sees the end.
    m_socket->flush();
    m_enFileNoyau = enFileNoyau(m_socket);
    lire(true);
}

// One piece asked for at a time, once what the client has not read yet
// falls under seuilEcriture: the kernel takes megabytes before a client that
// reads nothing stops it, and a fast client gets its pieces as fast as they
// are made, each on a worker, never on the loop that takes the reports.
void HttpConnection::pomper()
{
    if (!m_suite || m_pompeEnAttente || m_socket->bytesToWrite() >= seuilEcriture)
        return;
    // A client gone takes nothing more: without this, the rest of the
    // export would be read from the base for nobody.
    if (m_socket->state() != QAbstractSocket::ConnectedState) {
        m_suite = nullptr;
        return;
    }
    m_pompeEnAttente = true;
    // Copied: the call may end the answer, and with it m_suite.
    const Suite suite = m_suite;
    suite();
}

void HttpConnection::morceau(const std::optional<QByteArray> &piece)
{
    m_pompeEnAttente = false;
    if (!m_suite)
        return;
    if (!piece || (!piece->isEmpty() && m_socket->write(*piece) < 0)) {
        m_suite = nullptr;
        m_socket->abort();
        return;
    }
    if (piece->isEmpty())
        m_suite = nullptr;
    pomper();
    terminerSiEcrit();
}

// Once all is out, half-close rather than close: a client still sending (a
// body refused by its length) then reads our answer instead of a reset. Its
// remaining bytes are read and dropped until it closes or the deadline
// passes.
void HttpConnection::terminerSiEcrit()
{
    if (!m_suite && m_socket->bytesToWrite() == 0 && !m_ecritureFermee &&
        m_socket->state() == QAbstractSocket::ConnectedState) {
        m_ecritureFermee = true;
        ::shutdown(static_cast<int>(m_socket->socketDescriptor()), SHUT_WR);
        m_delai.start(2000);
        Q_EMIT ecrite();
    }
}

void HttpConnection::fermerDesQueRecue()
{
    if (m_fermerTot)
        return;
    m_fermerTot = true;
    fermerSiRecue();
}

// The kernel's queue empties once the client acknowledged every byte and
// the end: closing then loses it nothing. Until then it is looked at again
// shortly (the kernel tells no one when a queue empties); the deadline still
// drops a client that reads nothing.
void HttpConnection::fermerSiRecue()
{
    if (m_socket->state() != QAbstractSocket::ConnectedState)
        return;
    const qint64 enFile = enFileNoyau(m_socket);
    if (enFile < 0)
        return; // cannot tell: the usual drain
    if (enFile > 0) {
        m_attenteAccuse =
            m_attenteAccuse == 0 ? attenteAccuseMs : qMin(2 * m_attenteAccuse, attenteAccuseMaxMs);
        QTimer::singleShot(m_attenteAccuse, this, &HttpConnection::fermerSiRecue);
        return;
    }
    // What the client sent meanwhile is read first: bytes left unread would
    // make the close a reset.
    m_socket->readAll();
    m_socket->abort();
}
