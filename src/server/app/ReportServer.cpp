#include "Serveur.h"

#include "Fichiers.h"
#include "LecteurHttp.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMessageAuthenticationCode>
#include <QPointer>
#include <QRandomGenerator>
#include <QTcpSocket>
#include <QTimer>
#include <QUrlQuery>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>
#include <sys/socket.h>
#include <utility>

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

const QByteArray texteUtf8 = "text/plain; charset=utf-8";
const QByteArray demandeIdentite =
    "WWW-Authenticate: Basic realm=\"Historique Tessivo\", charset=\"UTF-8\"\r\n";

} // namespace

// One client: its request being read, a deadline, and the answer's way out.
class Connexion final : public QObject
{
public:
    // The next piece of a long answer: empty when it is all out, nullopt
    // when it cannot be made (the connection is then cut, so that the
    // client does not take a part for the whole).
    using Suite = std::function<std::optional<QByteArray>()>;

    Connexion(QTcpSocket *socket, Serveur *serveur)
        : QObject(serveur)
        , m_socket(socket)
    {
        socket->setParent(this);
        m_delai.setSingleShot(true);
        m_delai.start(Serveur::delaiRequeteMs);
        connect(&m_delai, &QTimer::timeout, this, [this] {
            if (m_repondu) {
                m_socket->abort();
                return;
            }
            repondre(408, texteUtf8, QStringLiteral("Requête trop lente.").toUtf8());
            std::fprintf(stderr, "requête refusée (%s) : trop lente\n",
                         qPrintable(m_socket->peerAddress().toString()));
        });
        connect(socket, &QTcpSocket::readyRead, this, [this, serveur] {
            const QByteArray donnees = m_socket->readAll();
            if (m_repondu || m_lecteur.etat() != LecteurHttp::Etat::Incomplet)
                return; // drained while the answer leaves, see repondre()
            if (m_lecteur.ajouter(donnees) != LecteurHttp::Etat::Incomplet)
                serveur->traiter(this);
        });
        connect(socket, &QTcpSocket::bytesWritten, this, [this] {
            if (!m_repondu)
                return;
            // The client reads: its deadline counts from now.
            m_delai.start(Serveur::delaiEcritureMs);
            pomper();
            terminerSiEcrit();
        });
        connect(socket, &QTcpSocket::disconnected, this, [this, serveur] { serveur->fin(this); });
        connect(socket, &QTcpSocket::errorOccurred, this, [this, serveur] {
            if (m_socket->state() != QAbstractSocket::ConnectedState)
                serveur->fin(this);
        });
    }

    void repondre(int code, const QByteArray &type, const QByteArray &corps,
                  const QByteArray &entetes = {})
    {
        if (m_repondu)
            return;
        QByteArray r = entete(code, type, entetes, corps.size());
        if (m_lecteur.requete().methode != "HEAD")
            r += corps;
        envoyer(r);
    }

    // A 200 whose body is debut then what suite() makes piece by piece, each
    // asked for when what the client has not read yet falls under
    // Serveur::seuilEcriture. Its end is the connection's end (no length is
    // known beforehand).
    void diffuser(const QByteArray &type, const QByteArray &entetes, const QByteArray &debut,
                  Suite suite)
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

    QTcpSocket *socket() const { return m_socket; }
    const LecteurHttp &lecteur() const { return m_lecteur; }
    int code() const { return m_code; }
    bool diffuse() const { return bool(m_suite); }

private:
    QByteArray entete(int code, const QByteArray &type, const QByteArray &entetes,
                      qsizetype longueur)
    {
        m_code = code;
        return "HTTP/1.0 " + QByteArray::number(code) + ' ' + texteStatut(code) +
               "\r\nContent-Type: " + type +
               (longueur >= 0 ? "\r\nContent-Length: " + QByteArray::number(longueur)
                              : QByteArray()) +
               "\r\nConnection: close\r\nCache-Control: no-store\r\n" + entetes + "\r\n";
    }

    void envoyer(const QByteArray &octets)
    {
        m_repondu = true;
        m_delai.start(Serveur::delaiEcritureMs);
        m_socket->write(octets);
        // Out now rather than at the next turn of the loop: a client that
        // half-closed after its request would first be seen as gone, and Qt
        // drops what it had not written yet when it sees the end.
        m_socket->flush();
    }

    // One piece per turn of the event loop: the kernel takes megabytes
    // before a client that reads nothing stops it, and making them all in
    // one go would hold up every report for as long.
    void pomper()
    {
        if (!m_suite || m_pompeEnAttente || m_socket->bytesToWrite() >= Serveur::seuilEcriture)
            return;
        // A client gone takes nothing more: without this, the rest of the
        // export would be read from the base for nobody.
        if (m_socket->state() != QAbstractSocket::ConnectedState) {
            m_suite = nullptr;
            return;
        }
        const std::optional<QByteArray> morceau = m_suite();
        if (!morceau || (!morceau->isEmpty() && m_socket->write(*morceau) < 0)) {
            m_suite = nullptr;
            m_socket->abort();
            return;
        }
        if (morceau->isEmpty()) {
            m_suite = nullptr;
            return;
        }
        if (m_socket->bytesToWrite() < Serveur::seuilEcriture) {
            m_pompeEnAttente = true;
            QMetaObject::invokeMethod(
                this,
                [this] {
                    m_pompeEnAttente = false;
                    pomper();
                    terminerSiEcrit();
                },
                Qt::QueuedConnection);
        }
    }

    // Once all is out, half-close rather than close: a client still
    // sending (a body refused by its length) then reads our answer instead
    // of a reset. Its remaining bytes are read and dropped until it closes
    // or the deadline passes.
    void terminerSiEcrit()
    {
        if (!m_suite && m_socket->bytesToWrite() == 0 && !m_ecritureFermee &&
            m_socket->state() == QAbstractSocket::ConnectedState) {
            m_ecritureFermee = true;
            ::shutdown(static_cast<int>(m_socket->socketDescriptor()), SHUT_WR);
            m_delai.start(2000);
        }
    }

    QTcpSocket *m_socket;
    LecteurHttp m_lecteur;
    QTimer m_delai;
    Suite m_suite;
    bool m_pompeEnAttente = false;
    bool m_repondu = false;
    bool m_ecritureFermee = false;
    int m_code = 0;
};

namespace {

// The address as the user writes it: an IPv4 client of a dual-stack socket
// comes as ::ffff:a.b.c.d.
QHostAddress simple(const QHostAddress &adresse)
{
    bool v4 = false;
    const quint32 ip4 = adresse.toIPv4Address(&v4);
    return v4 ? QHostAddress(ip4) : adresse;
}

} // namespace

Serveur::Serveur(Base &base, std::optional<Comptes> comptes, QFile *csv, QObject *parent)
    : QObject(parent)
    , m_base(base)
    , m_comptes(std::move(comptes))
    , m_csv(csv)
{
    m_serveur.setMaxPendingConnections(maxConnexions);
    connect(&m_serveur, &QTcpServer::newConnection, this, &Serveur::accepter);
    m_verificateur.setMaxThreadCount(1);
    quint32 cle[8];
    QRandomGenerator::system()->fillRange(cle);
    m_cleIdentifies = QByteArray(reinterpret_cast<const char *>(cle), sizeof cle);
}

bool Serveur::ecouter(const QHostAddress &adresse, quint16 port)
{
    // "::" is every address, IPv4 ones included, as the user means it; Qt
    // would otherwise make the socket IPv6 only. 0.0.0.0 stays IPv4 only.
    if (adresse.isEqual(QHostAddress(QHostAddress::AnyIPv6), QHostAddress::StrictConversion))
        return m_serveur.listen(QHostAddress::Any, port);
    return m_serveur.listen(adresse, port);
}

void Serveur::autoriserLecteurs(Lecteurs lecteurs)
{
    m_lecteurs = std::move(lecteurs);
}

void Serveur::autoriserHotes(const QStringList &noms)
{
    for (const QString &nom : noms)
        m_hotes << nom.toLower();
}

QString Serveur::erreur() const
{
    QString raison;
    switch (m_serveur.serverError()) {
    case QAbstractSocket::AddressInUseError:
        raison = QStringLiteral("port déjà pris par un autre programme");
        break;
    case QAbstractSocket::SocketAccessError:
        raison = QStringLiteral("accès refusé (un port sous 1024 demande des droits)");
        break;
    case QAbstractSocket::SocketAddressNotAvailableError:
        raison = QStringLiteral("cette adresse n'est pas celle de cette machine");
        break;
    default:
        raison = QStringLiteral("erreur du réseau");
        break;
    }
    return QStringLiteral("%1 (%2)").arg(raison, m_serveur.errorString());
}

void Serveur::accepter()
{
    while (m_connexions.size() < maxConnexions) {
        QTcpSocket *socket = m_serveur.nextPendingConnection();
        if (!socket)
            return;
        m_connexions.insert(new Connexion(socket, this));
    }
    // Past the limit, new clients wait in the kernel's backlog.
    m_serveur.pauseAccepting();
}

void Serveur::fin(Connexion *c)
{
    if (!m_connexions.remove(c))
        return;
    c->deleteLater();
    if (m_arret) {
        if (m_connexions.isEmpty())
            Q_EMIT arrete();
        return;
    }
    if (m_connexions.size() < maxConnexions) {
        m_serveur.resumeAccepting();
        accepter();
    }
}

void Serveur::arreter()
{
    if (m_arret)
        return;
    m_arret = true;
    m_serveur.close();
    if (m_connexions.isEmpty()) {
        QTimer::singleShot(0, this, &Serveur::arrete);
        return;
    }
    QTimer::singleShot(2000, this, [this] {
        const auto restantes = m_connexions;
        for (Connexion *c : restantes)
            c->socket()->abort();
        if (!m_connexions.isEmpty()) {
            m_connexions.clear();
            Q_EMIT arrete();
        }
    });
}

void Serveur::traiter(Connexion *c)
{
    const LecteurHttp &l = c->lecteur();
    if (l.etat() == LecteurHttp::Etat::Erreur) {
        std::fprintf(stderr, "requête refusée (%s) : %s\n",
                     qPrintable(c->socket()->peerAddress().toString()), qPrintable(l.raison()));
        c->repondre(l.code(), texteUtf8, (u"Requête refusée : " + l.raison() + u'.').toUtf8());
        return;
    }
    const QByteArray &methode = l.requete().methode;
    if (methode == "POST")
        recevoirRapport(c);
    else if (methode == "GET" || methode == "HEAD")
        servirPage(c);
    else
        c->repondre(405, texteUtf8, "Méthode non prise en charge.", "Allow: GET, HEAD, POST\r\n");
}

void Serveur::recevoirRapport(Connexion *c)
{
    Rapport r;
    r.recu = QDateTime::currentMSecsSinceEpoch();
    const QHostAddress pair = simple(c->socket()->peerAddress());
    r.adresse = pair.toString();
    if (m_comptes && refuserEssais(c, pair))
        return;
    const QString refus = lireRapport(c->lecteur().requete(), r);
    if (refus.isEmpty() && m_comptes && !m_comptes->accepte(r.login, r.pass)) {
        std::fprintf(stderr, "rapport refusé (%s) : login ou mot de passe inconnu pour « %s »\n",
                     qPrintable(r.adresse), qPrintable(r.login));
        m_tentatives.echec(pair, r.recu);
        c->repondre(403, texteUtf8, "Login ou mot de passe refusé.");
        return;
    }
    if (!refus.isEmpty()) {
        std::fprintf(stderr, "rapport refusé (%s) : %s\n", qPrintable(r.adresse),
                     qPrintable(refus));
        c->repondre(400, texteUtf8, (u"Rapport refusé : " + refus + u'.').toUtf8());
        return;
    }
    const Base::Resultat resultat = m_base.enregistrer(r);
    if (resultat == Base::Resultat::Erreur) {
        std::fprintf(stderr, "rapport non enregistré : %s\n", qPrintable(m_base.derniereErreur()));
        c->repondre(503, texteUtf8, "Base indisponible, rapport non enregistré.");
        return;
    }
    const QString ligne = r.ligneCsv();
    if (resultat == Base::Resultat::Nouveau) {
        if (m_csv) {
            // The copy is not the store: a failed write is told once per
            // outage, and the report is answered as stored all the same.
            const QByteArray octets = ligne.toUtf8() + '\n';
            const bool ecrit = m_csv->write(octets) == octets.size() && m_csv->flush();
            if (!ecrit && !m_csvEnPanne) {
                std::fprintf(stderr,
                             "copie CSV %s non écrite : %s ; les rapports restent dans la base\n",
                             qPrintable(m_csv->fileName()), qPrintable(raisonFichier(*m_csv)));
            } else if (ecrit && m_csvEnPanne) {
                std::fprintf(stderr, "copie CSV %s de nouveau écrite\n",
                             qPrintable(m_csv->fileName()));
            }
            m_csvEnPanne = !ecrit;
            m_csv->unsetError();
        }
        std::printf("%s\n", qPrintable(ligne));
    } else {
        std::printf("%s (déjà reçu)\n", qPrintable(ligne));
    }
    std::fflush(stdout);
    // A report sent again is answered as the first time: the sender only
    // needs to know that the base keeps it.
    c->repondre(200, texteUtf8,
                QStringLiteral("Rapport n°%1 reçu : %2")
                    .arg(r.numero)
                    .arg(r.valdec ? QString::number(*r.valdec) : QString())
                    .toUtf8());
}

namespace {

QJsonValue json(std::optional<int> v)
{
    return v ? QJsonValue(*v) : QJsonValue();
}

QByteArray enJson(const QJsonObject &o)
{
    return QJsonDocument(o).toJson(QJsonDocument::Compact);
}

template<typename T> QJsonArray tableau(const QList<T> &valeurs)
{
    QJsonArray a;
    for (const T &v : valeurs)
        a.append(static_cast<double>(v));
    return a;
}

} // namespace

void Serveur::repondrePage(Connexion *c)
{
    const RequeteHttp &req = c->lecteur().requete();
    const QByteArray chemin = req.chemin();
    const QUrlQuery query(QString::fromUtf8(req.requete()));
    const auto texte = [&](const char *nom) {
        return query.queryItemValue(QString::fromLatin1(nom), QUrl::FullyDecoded);
    };
    const auto nombre = [&](const char *nom, qint64 defaut) {
        bool ok = false;
        const qint64 n = texte(nom).toLongLong(&ok);
        return ok ? n : defaut;
    };
    const qint64 maintenant = QDateTime::currentMSecsSinceEpoch();
    const qint64 debut = nombre("debut", maintenant - 3600 * 1000);
    const qint64 finPlage = nombre("fin", maintenant + 60 * 1000);
    const QString login = texte("login");
    const bool plageLue = [&] {
        for (const char *nom : {"debut", "fin"}) {
            bool ok = true;
            if (query.hasQueryItem(QString::fromLatin1(nom)))
                texte(nom).toLongLong(&ok);
            if (!ok)
                return false;
        }
        return debut >= Base::instantMin && finPlage <= Base::instantMax && debut <= finPlage;
    }();

    static const QHash<QByteArray, QPair<QString, QByteArray>> fichiers{
        {"/", {QStringLiteral(":/page/index.html"), "text/html; charset=utf-8"}},
        {"/index.html", {QStringLiteral(":/page/index.html"), "text/html; charset=utf-8"}},
        {"/page.js", {QStringLiteral(":/page/page.js"), "text/javascript; charset=utf-8"}},
        {"/page.css", {QStringLiteral(":/page/page.css"), "text/css; charset=utf-8"}},
        {"/chart.min.js", {QStringLiteral(":/page/chart.min.js"), "text/javascript"}},
    };
    if (const auto it = fichiers.constFind(chemin); it != fichiers.constEnd()) {
        QFile f(it->first);
        f.open(QIODevice::ReadOnly);
        // The page loads nothing from elsewhere, and says so to the browser.
        c->repondre(200, it->second, f.readAll(),
                    "Content-Security-Policy: default-src 'self'; img-src 'self' data:\r\n"
                    "X-Content-Type-Options: nosniff\r\n");
        return;
    }
    const auto indisponible = [&] {
        std::fprintf(stderr, "base indisponible : %s\n", qPrintable(m_base.derniereErreur()));
        c->repondre(503, texteUtf8, "Base indisponible.");
    };
    if (chemin == "/api/etat") {
        const auto lesCartes = m_base.cartes();
        const auto dernier = lesCartes ? m_base.dernierId() : std::nullopt;
        if (!dernier)
            return indisponible();
        QJsonArray cartes;
        for (const Base::Carte &carte : *lesCartes) {
            cartes.append(QJsonObject{{QStringLiteral("login"), carte.login},
                                      {QStringLiteral("id"), carte.id},
                                      {QStringLiteral("valdec"), json(carte.valdec)},
                                      {QStringLiteral("date"), carte.date},
                                      {QStringLiteral("instant"), carte.instant},
                                      {QStringLiteral("recu"), carte.recu},
                                      {QStringLiteral("numero"), carte.numero},
                                      {QStringLiteral("decalage"), decalageLocal(carte.instant)},
                                      {QStringLiteral("decalageRecu"), decalageLocal(carte.recu)}});
        }
        // The page shows every time in the receiver's zone, where DATE is read.
        constexpr qint64 marge = 400LL * 86400 * 1000;
        c->repondre(
            200, "application/json",
            enJson({{QStringLiteral("cartes"), cartes},
                    {QStringLiteral("dernier"), *dernier},
                    {QStringLiteral("maintenant"), maintenant},
                    {QStringLiteral("zone"), zoneLocale(maintenant - marge, maintenant + marge)}}));
        return;
    }
    if (!plageLue &&
        (chemin == "/api/serie" || chemin == "/api/rapports" || chemin == "/export.csv")) {
        c->repondre(400, texteUtf8,
                    "Période refusée : debut et fin sont des instants en ms, de l'an 1 à l'an "
                    "9999, debut avant fin.");
        return;
    }
    if (chemin == "/api/serie") {
        const Base::Serie s =
            m_base.serie(login, debut, finPlage, static_cast<int>(nombre("points", 1500)));
        if (!s.ok)
            return indisponible();
        c->repondre(200, "application/json",
                    enJson({{QStringLiteral("debut"), s.debut},
                            {QStringLiteral("fin"), s.fin},
                            {QStringLiteral("largeur"), s.largeur},
                            {QStringLiteral("rapports"), s.rapports},
                            {QStringLiteral("t"), tableau(s.temps)},
                            {QStringLiteral("min"), tableau(s.min)},
                            {QStringLiteral("max"), tableau(s.max)},
                            {QStringLiteral("on"), tableau(s.allumees)},
                            // Two days around: the page reads typed times near the ends.
                            {QStringLiteral("zone"),
                             zoneLocale(s.debut - 2 * 86400000LL, s.fin + 2 * 86400000LL)}}));
        return;
    }
    if (chemin == "/api/rapports") {
        const auto derniers =
            m_base.derniers(login, debut, finPlage, static_cast<int>(nombre("n", 20)));
        if (!derniers)
            return indisponible();
        QJsonArray lignes;
        for (const Rapport &r : *derniers) {
            lignes.append(QJsonObject{{QStringLiteral("numero"), r.numero},
                                      {QStringLiteral("valdec"), json(r.valdec)},
                                      {QStringLiteral("date"), r.date},
                                      {QStringLiteral("periode"), r.periode},
                                      {QStringLiteral("recu"), r.recu},
                                      {QStringLiteral("adresse"), r.adresse},
                                      {QStringLiteral("instant"), r.instant},
                                      {QStringLiteral("decalage"), decalageLocal(r.instant)},
                                      {QStringLiteral("decalageRecu"), decalageLocal(r.recu)}});
        }
        c->repondre(200, "application/json", enJson({{QStringLiteral("rapports"), lignes}}));
        return;
    }
    if (chemin == "/export.csv")
        return exporter(c, login, debut, finPlage);
    c->repondre(404, texteUtf8, "Page introuvable.");
}

void Serveur::exporter(Connexion *c, const QString &login, qint64 debut, qint64 fin)
{
    const qsizetype enCours =
        std::count_if(m_connexions.cbegin(), m_connexions.cend(),
                      [](const Connexion *autre) { return autre->diffuse(); });
    // A HEAD sends no rows and takes no place. A refusal is not logged: a
    // client that asks again and again would fill the log.
    if (enCours >= maxExports && c->lecteur().requete().methode != "HEAD") {
        c->repondre(429, texteUtf8,
                    QStringLiteral("Trop d'exports en cours (%1 au plus) : réessayez dans un "
                                   "moment.")
                        .arg(maxExports)
                        .toUtf8(),
                    "Retry-After: 5\r\n");
        return;
    }
    // Keyset pieces: each query picks up after the last row sent, so that a
    // reader that takes an hour holds neither the base nor memory meanwhile.
    struct Etat
    {
        Base::Curseur curseur;
        bool fini = false;
    };
    auto etat = std::make_shared<Etat>(Etat{{debut, -1}});
    Connexion::Suite suite = [this, login, fin, etat]() -> std::optional<QByteArray> {
        if (etat->fini)
            return QByteArray();
        const auto lignes = m_base.suite(login, fin, etat->curseur, lignesParMorceau);
        if (!lignes) {
            std::fprintf(stderr, "export interrompu, base indisponible : %s\n",
                         qPrintable(m_base.derniereErreur()));
            return std::nullopt;
        }
        etat->fini = lignes->size() < lignesParMorceau;
        QByteArray csv;
        for (const Rapport &r : *lignes) {
            csv += r.ligneCsv().toUtf8() + ';' +
                   QDateTime::fromMSecsSinceEpoch(r.recu, Qt::UTC)
                       .toString(Qt::ISODateWithMs)
                       .toUtf8() +
                   ';' + r.adresse.toUtf8() + '\n';
        }
        return csv;
    };
    // The first piece before the status: a base that fails at once is
    // answered 503, not an empty 200.
    const std::optional<QByteArray> premier = suite();
    if (!premier) {
        c->repondre(503, texteUtf8, "Base indisponible.");
        return;
    }
    c->diffuser("text/csv; charset=utf-8",
                "Content-Disposition: attachment; filename=\"tessivo.csv\"\r\n",
                "NUMERO;VALDEC;DATE;UPDATE;LOGIN;RECU;ADRESSE\n" + *premier, std::move(suite));
}

// Whether the request's Host is this server's: an address of this machine,
// localhost or a name allowed by --hote. A page of another site that got
// its name to point here (DNS rebinding) carries its own name, and reads
// nothing. A request without Host (HTTP/1.0 by hand) is not a browser's.
bool Serveur::hoteConnu(const Connexion *c) const
{
    const RequeteHttp &req = c->lecteur().requete();
    if (!req.contient("Host"))
        return true;
    QByteArray hote = req.entete("Host").toLower();
    if (hote.startsWith('[')) {
        const qsizetype fin = hote.indexOf(']');
        if (fin < 0 || (fin + 1 < hote.size() && hote.at(fin + 1) != ':'))
            return false;
        hote = hote.mid(1, fin - 1);
    } else if (const qsizetype deuxPoints = hote.indexOf(':'); deuxPoints >= 0) {
        hote.truncate(deuxPoints);
    }
    if (hote.endsWith('.'))
        hote.chop(1);
    if (hote.isEmpty())
        return false;
    if (hote == "localhost" || m_hotes.contains(QString::fromUtf8(hote)))
        return true;
    QHostAddress ip;
    if (!ip.setAddress(QString::fromLatin1(hote)))
        return false;
    const QHostAddress locale = simple(c->socket()->localAddress());
    return simple(ip) == locale || (locale.isLoopback() && simple(ip).isLoopback());
}

bool Serveur::refuserEssais(Connexion *c, const QHostAddress &pair)
{
    if (!m_tentatives.refusee(pair, QDateTime::currentMSecsSinceEpoch()))
        return false;
    c->repondre(429, texteUtf8,
                "Trop de mots de passe faux depuis cette adresse : réessayez dans une minute.",
                "Retry-After: 60\r\n");
    return true;
}

// The history's gate: the right Host, then either a reader's login or,
// without readers, this machine only.
void Serveur::servirPage(Connexion *c)
{
    const RequeteHttp &req = c->lecteur().requete();
    const QHostAddress pair = simple(c->socket()->peerAddress());
    if (!hoteConnu(c)) {
        std::fprintf(stderr, "requête refusée (%s) : hôte « %s » inconnu\n",
                     qPrintable(pair.toString()), req.entete("Host").constData());
        c->repondre(421, texteUtf8,
                    "Nom d'hôte inconnu de ce serveur : pour le servir sous ce nom, ajoutez "
                    "--hote NOM à sa commande.");
        return;
    }
    if (!m_lecteurs) {
        // Behind a proxy every client comes from loopback; the proxy's
        // header tells it apart.
        if (!pair.isLoopback() || req.contient("Forwarded") || req.contient("X-Forwarded-For")) {
            std::fprintf(stderr, "requête refusée (%s) : historique réservé à cette machine\n",
                         qPrintable(pair.toString()));
            c->repondre(403, texteUtf8,
                        "Historique réservé à cette machine. Pour le lire d'ailleurs, créez des "
                        "lecteurs (tessivo-recepteur --nouveau-lecteur NOM >> lecteurs.txt) et "
                        "démarrez le récepteur avec --lecteurs lecteurs.txt.");
            return;
        }
        return repondrePage(c);
    }
    if (refuserEssais(c, pair))
        return;
    const QByteArray autorisation = req.entete("Authorization");
    const auto demander = [c] {
        c->repondre(401, texteUtf8, "Identifiez-vous pour lire l'historique.", demandeIdentite);
    };
    if (autorisation.size() < 6 || qstrnicmp(autorisation.constData(), "Basic ", 6) != 0)
        return demander();
    const auto decodage = QByteArray::fromBase64Encoding(autorisation.mid(6).trimmed(),
                                                         QByteArray::AbortOnBase64DecodingErrors);
    const qsizetype deuxPoints = decodage.decoded.indexOf(':');
    if (!decodage || deuxPoints < 0)
        return demander();
    Verification v;
    v.connexion = c;
    v.pair = pair;
    v.cle =
        QMessageAuthenticationCode::hash(autorisation, m_cleIdentifies, QCryptographicHash::Sha256);
    v.nom = QString::fromUtf8(decodage.decoded.left(deuxPoints));
    v.motDePasse = decodage.decoded.mid(deuxPoints + 1);
    if (m_identifies.contains(v.cle))
        return repondrePage(c);
    m_aVerifier.append(std::move(v));
    verifierSuivante();
}

// One password at a time, off the event loop: reports never wait for a
// slow hash, and a burst of guesses is counted as it goes, each seeing the
// refusals of those before it.
void Serveur::verifierSuivante()
{
    while (!m_enVerification && !m_aVerifier.isEmpty()) {
        Verification v = m_aVerifier.takeFirst();
        if (!v.connexion)
            continue;
        if (m_identifies.contains(v.cle)) {
            repondrePage(v.connexion);
            continue;
        }
        if (refuserEssais(v.connexion, v.pair))
            continue;
        const QString nom = v.nom;
        const QByteArray motDePasse = v.motDePasse;
        m_enVerification = std::move(v);
        m_verificateur.start([this, nom, motDePasse] {
            const bool bon = m_lecteurs->accepte(nom, motDePasse);
            QMetaObject::invokeMethod(
                this,
                [this, bon] {
                    const Verification fait = *std::exchange(m_enVerification, std::nullopt);
                    if (bon) {
                        // Bounded: a full set starts again, costing one hash a reader.
                        if (m_identifies.size() >= 256)
                            m_identifies.clear();
                        m_identifies.insert(fait.cle);
                        if (fait.connexion)
                            repondrePage(fait.connexion);
                    } else {
                        std::fprintf(stderr, "lecteur refusé (%s) : « %s » ou son mot de passe\n",
                                     qPrintable(fait.pair.toString()), qPrintable(fait.nom));
                        m_tentatives.echec(fait.pair, QDateTime::currentMSecsSinceEpoch());
                        if (fait.connexion)
                            fait.connexion->repondre(
                                401, texteUtf8, "Lecteur ou mot de passe refusé.", demandeIdentite);
                    }
                    verifierSuivante();
                },
                Qt::QueuedConnection);
        });
    }
}
