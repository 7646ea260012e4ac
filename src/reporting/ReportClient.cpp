#include "ReportClient.h"

#include <common/Erreur.h>
#include <common/Windows1252.h>

#include <QHostInfo>
#include <QSslSocket>
#include <QTcpSocket>

#include <cerrno>

namespace {

QString erreurSysteme(int numero, const char *description)
{
    return QString::number(numero) + u':' + QLatin1StringView(description);
}

} // namespace

QString enDecimalPointe(const QHostAddress &adresse)
{
    bool ok = false;
    const quint32 v4 = adresse.toIPv4Address(&ok);
    return ok ? QHostAddress(v4).toString() : QString();
}

QString texteAdresse(const QHostAddress &adresse)
{
    if (const QString v4 = enDecimalPointe(adresse); !v4.isEmpty())
        return v4;
    return adresse.protocol() == QAbstractSocket::IPv6Protocol ? adresse.toString() : QString();
}

QString messageErreurConnexion(QAbstractSocket::SocketError erreur, const QString &texteQt)
{
    // Qt keeps the system's error number to itself; these are the errors that
    // connect() itself returns before any packet goes out, under their
    // standard numbers and English descriptions.
#ifdef Q_OS_WIN
    constexpr int kAcces = 10013, kRessources = 10024, kFamille = 10047, kReseau = 10051;
#else
    constexpr int kAcces = EACCES, kRessources = EMFILE, kFamille = EAFNOSUPPORT,
                  kReseau = ENETUNREACH;
#endif
    switch (erreur) {
    case QAbstractSocket::SocketAccessError:
        return erreurSysteme(kAcces, "Permission denied");
    case QAbstractSocket::SocketResourceError:
        return erreurSysteme(kRessources, "Too many open files");
    case QAbstractSocket::UnsupportedSocketOperationError:
        return erreurSysteme(kFamille, "Address family not supported by protocol");
    case QAbstractSocket::NetworkError:
        if (texteQt.contains(u"Network unreachable", Qt::CaseInsensitive))
            return erreurSysteme(kReseau, "Network is unreachable");
        return Rapport::MessageConnexionEchouee;
    default:
        return Rapport::MessageConnexionEchouee;
    }
}

ReportClient::ReportClient(QObject *parent)
    : QObject(parent)
{
    m_minuterie.setSingleShot(true);
    connect(&m_minuterie, &QTimer::timeout, this, &ReportClient::delaiDepasse);
    connect(&m_recherche, &HostLookup::found, this, &ReportClient::hoteTrouve);
    m_limiteTotale.setSingleShot(true);
    connect(&m_limiteTotale, &QTimer::timeout, this, [this] {
        if (occupe())
            echouer(messageDelaiTotal(m_delais.totalMs));
    });
}

QString ReportClient::messageDelaiTotal(int totalMs)
{
    const int secondes = (totalMs + 999) / 1000;
    return QStringLiteral("Le serveur n'a pas fini de répondre en %1 seconde%2")
        .arg(secondes)
        .arg(secondes > 1 ? QStringLiteral("s") : QString());
}

QString ReportClient::texteCorps() const
{
    return ReplyReader::decoderCorps(m_corps, m_charsetCorps, m_corpsTronque);
}

ReportClient::~ReportClient()
{
    nettoyer();
}

void ReportClient::post(const QString &adresseRequete, const QByteArray &corps)
{
    if (occupe())
        throw Erreur(QStringLiteral("Déjà connecté"));

    m_adresse = Rapport::decouper(adresseRequete);
    m_requete = Rapport::requeteHttp(m_adresse, corps);
    m_lecteur = ReplyReader();
    m_erreursTls.clear();
    m_limiteTotale.start(m_delais.totalMs);

    // An IPv6 host can only come from a bracketed literal.
    QHostAddress litterale;
    if (litterale.setAddress(m_adresse.hote) &&
        (litterale.protocol() == QAbstractSocket::IPv4Protocol ||
         litterale.protocol() == QAbstractSocket::IPv6Protocol)) {
        m_etape = Etape::Connexion;
        // Connect from the event loop, so that every outcome, even an
        // immediate refusal, reaches the window after post() has returned.
        QTimer::singleShot(0, this, [this, litterale] {
            if (m_etape == Etape::Connexion && !m_socket)
                connecter(litterale);
        });
        return;
    }
    m_etape = Etape::Recherche;
    m_minuterie.start(m_delais.rechercheMs);
    m_recherche.lookUp(m_adresse.hote);
}

void ReportClient::hoteTrouve(const QHostInfo &info)
{
    if (m_etape != Etape::Recherche)
        return;
    m_minuterie.stop();
    for (const QHostAddress &a : info.addresses()) {
        if (a.protocol() == QAbstractSocket::IPv4Protocol) {
            m_etape = Etape::Connexion;
            connecter(a);
            return;
        }
    }
    echouer(Rapport::MessageAdresseNulle);
}

void ReportClient::connecter(const QHostAddress &adresse)
{
    QTcpSocket *socket = nullptr;
    if (m_adresse.tls) {
        auto *ssl = new QSslSocket(this);
        // The certificate is checked against the host name the user wrote,
        // not the address it resolved to.
        ssl->setPeerVerifyName(m_adresse.hote);
        connect(ssl, &QSslSocket::sslErrors, this, [this](const QList<QSslError> &erreurs) {
            for (const QSslError &e : erreurs)
                m_erreursTls << e.errorString();
        });
        connect(ssl, &QSslSocket::encrypted, this, &ReportClient::connecte);
        socket = ssl;
    } else {
        socket = new QTcpSocket(this);
        connect(socket, &QTcpSocket::connected, this, &ReportClient::connecte);
    }
    m_socket = socket;
    // Reading stops while this much waits unread, so a fast server cannot
    // fill memory faster than the reply is taken in.
    socket->setReadBufferSize(64 * 1024);
    connect(socket, &QTcpSocket::readyRead, this, &ReportClient::donneesRecues);
    connect(socket, &QTcpSocket::bytesWritten, this, [this] {
        if (m_etape == Etape::Reponse)
            m_minuterie.start(m_delais.reponseMs);
    });
    connect(socket, &QTcpSocket::disconnected, this, &ReportClient::deconnecte);
    connect(socket, &QTcpSocket::errorOccurred, this, &ReportClient::erreurSocket);

    m_minuterie.start(m_delais.connexionMs);
    if (auto *ssl = qobject_cast<QSslSocket *>(socket))
        ssl->connectToHostEncrypted(adresse.toString(), m_adresse.port, m_adresse.hote);
    else
        socket->connectToHost(adresse, m_adresse.port);
}

void ReportClient::connecte()
{
    if (m_etape != Etape::Connexion || !m_socket)
        return;
    m_etape = Etape::Reponse;
    m_adresseLocale = texteAdresse(m_socket->localAddress());
    m_adresseDistante = texteAdresse(m_socket->peerAddress());
    m_minuterie.start(m_delais.reponseMs);
    m_socket->write(m_requete);
}

void ReportClient::donneesRecues()
{
    if (m_etape != Etape::Reponse || !m_socket)
        return;
    m_minuterie.start(m_delais.reponseMs);
    prendre(m_socket->readAll());
}

// Takes the bytes read; true when they ended the report: a header block too
// long, a redirect, or a body as long as announced. A server may leave the
// connection open after such a body, so the client does not wait for it.
bool ReportClient::prendre(const QByteArray &octets)
{
    if (!m_lecteur.lire(octets)) {
        echouer(MessageReponseIncomplete);
        return true;
    }
    if (m_lecteur.redirection()) {
        // Cut, so that a hostile header cannot fill the message box.
        const QString location = depuisUtf8SinonWindows1252(m_lecteur.location()).left(2048);
        echouer(location.isEmpty() ? MessageRedirectionSansAdresse.arg(m_lecteur.statut())
                                   : MessageRedirection.arg(location));
        return true;
    }
    if (m_lecteur.complet()) {
        terminer();
        return true;
    }
    return false;
}

void ReportClient::deconnecte()
{
    if (m_etape != Etape::Reponse || !m_socket)
        return;
    // Whatever is still buffered belongs to the reply.
    if (m_socket->bytesAvailable() > 0 && prendre(m_socket->readAll()))
        return;
    // A body shorter than announced was cut: no reply to show.
    if (!m_lecteur.enTetesLus() || m_lecteur.longueurAnnoncee() >= 0) {
        echouer(MessageReponseIncomplete);
        return;
    }
    terminer();
}

void ReportClient::terminer()
{
    m_corps = m_lecteur.corps();
    m_charsetCorps = m_lecteur.charset();
    m_corpsTronque = m_lecteur.tronque();
    nettoyer();
    Q_EMIT termine();
}

void ReportClient::erreurSocket(QAbstractSocket::SocketError erreur)
{
    if (!m_socket)
        return;
    if (erreur == QAbstractSocket::RemoteHostClosedError && m_etape == Etape::Reponse)
        return; // the server's close ends the reply: disconnected() follows
    if (erreur == QAbstractSocket::SslHandshakeFailedError ||
        erreur == QAbstractSocket::SslInternalError ||
        erreur == QAbstractSocket::SslInvalidUserDataError) {
        const QString raison = m_erreursTls.isEmpty() ? m_socket->errorString()
                                                      : m_erreursTls.join(QStringLiteral("; "));
        echouer(u"Échec de la connexion sécurisée : " + raison);
        return;
    }
    if (m_etape == Etape::Connexion)
        echouer(messageErreurConnexion(erreur, m_socket->errorString()));
    else if (m_etape == Etape::Reponse)
        echouer(MessageConnexionInterrompue);
}

void ReportClient::delaiDepasse()
{
    switch (m_etape) {
    case Etape::Recherche:
        echouer(MessageDelaiRecherche);
        break;
    case Etape::Connexion:
        echouer(MessageDelaiConnexion);
        break;
    case Etape::Reponse:
        echouer(MessageDelaiReponse);
        break;
    case Etape::Libre:
        break;
    }
}

void ReportClient::echouer(const QString &message)
{
    nettoyer();
    Q_EMIT echec(message);
}

void ReportClient::abandonner()
{
    nettoyer();
}

void ReportClient::nettoyer()
{
    m_minuterie.stop();
    m_limiteTotale.stop();
    m_recherche.abort();
    if (QTcpSocket *s = m_socket) {
        m_socket = nullptr;
        s->disconnect(this);
        s->abort();
        s->deleteLater();
    }
    m_etape = Etape::Libre;
}
