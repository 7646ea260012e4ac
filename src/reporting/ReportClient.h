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
    struct Delais
    {
        int rechercheMs = 30'000; // name lookup
        int connexionMs = 30'000; // TCP connection (and the TLS handshake)
        int reponseMs = 60'000;   // the reply, without any progress
        // The whole report: a server that trickles or streams without end
        // makes progress for ever, and would hold reporting with it.
        int totalMs = 120'000;
    };

    static inline const QString MessageDelaiRecherche =
        QStringLiteral("Temps imparti pour Recherche d'hôte dépassé");
    static inline const QString MessageDelaiConnexion =
        QStringLiteral("La connexion a dépassé le temps imparti");
    static inline const QString MessageDelaiReponse =
        QStringLiteral("La réponse du serveur a dépassé le temps imparti");
    static inline const QString MessageReponseIncomplete =
        QStringLiteral("Réponse du serveur incomplète");
    static inline const QString MessageConnexionInterrompue =
        QStringLiteral("La connexion a été interrompue");
    static inline const QString MessageRedirection = QStringLiteral("Le serveur redirige vers %1");
    static inline const QString MessageRedirectionSansAdresse =
        QStringLiteral("Le serveur redirige (statut %1) sans indiquer la nouvelle adresse");

    // "Le serveur n'a pas fini de répondre en 120 secondes", for the total limit.
    static QString messageDelaiTotal(int totalMs);

    explicit ReportClient(QObject *parent = nullptr);
    ~ReportClient() override;

    void setDelais(const Delais &delais) { m_delais = delais; }
    const Delais &delais() const { return m_delais; }

    // Starts one POST of the body to the request address. Raises Erreur at
    // once for an address that cannot be used; any later failure comes as
    // echec(), a normal end as termine().
    void post(const QString &adresseRequete, const QByteArray &corps);

    // Drops the report under way, if any, without a signal.
    void abandonner();
    bool occupe() const { return m_etape != Etape::Libre; }

    // After termine(): the reply body, and the two ends of the connection
    // (dotted decimal for IPv4, the usual text form for IPv6).
    const QByteArray &Body() const { return m_corps; }
    // The body as text for display: by the reply's charset, else UTF-8 when
    // valid, else Windows-1252.
    QString texteCorps() const;
    // After termine(): the reply's status code (0 when its first line has none).
    int statut() const { return m_lecteur.statut(); }
    // After termine(): the seconds the server asked to wait (Retry-After), or -1.
    qint64 retryAfter() const { return m_lecteur.retryAfter(); }
    // The whole body's size as received, of which Body() keeps the start.
    qint64 tailleCorpsRecue() const { return m_lecteur.tailleCorps(); }
    QString adresseLocale() const { return m_adresseLocale; }
    QString adresseDistante() const { return m_adresseDistante; }

Q_SIGNALS:
    void termine();
    void echec(const QString &message);

private:
    enum class Etape
    {
        Libre,
        Recherche,
        Connexion,
        Reponse
    };

    void hoteTrouve(const QHostInfo &info);
    void connecter(const QHostAddress &adresse);
    void connecte();
    void donneesRecues();
    void deconnecte();
    void erreurSocket(QAbstractSocket::SocketError erreur);
    void delaiDepasse();
    bool prendre(const QByteArray &octets);
    void terminer();
    void echouer(const QString &message);
    void nettoyer();

    Delais m_delais;
    Etape m_etape = Etape::Libre;
    Rapport::Adresse m_adresse;
    QByteArray m_requete;
    HostLookup m_recherche;
    QTimer m_minuterie;
    QTimer m_limiteTotale;
    QPointer<QTcpSocket> m_socket;
    ReplyReader m_lecteur;
    QStringList m_erreursTls;

    QByteArray m_corps;
    QByteArray m_charsetCorps;
    bool m_corpsTronque = false;
    QString m_adresseLocale;
    QString m_adresseDistante;
};

// Dotted decimal form of an IPv4 address (IPv4-mapped IPv6 included);
// empty for anything else.
QString enDecimalPointe(const QHostAddress &adresse);
// An address as people read it: dotted decimal for IPv4 (IPv4-mapped IPv6
// included), the compressed form for IPv6 (::1); empty for no address.
QString texteAdresse(const QHostAddress &adresse);

// The message for a socket error reported before the connection was made:
// the system's error number, ":" and its English description when the
// network layer refused the attempt at once, "Connexion échoué" otherwise.
QString messageErreurConnexion(QAbstractSocket::SocketError erreur, const QString &texteQt);
