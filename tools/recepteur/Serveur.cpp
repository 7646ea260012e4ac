/*
 * Serves HTTP/1.0 on one QTcpServer. Each accepted socket gets a Connexion, which feeds its bytes
 * to a LecteurHttp until the request is complete or wrong; Serveur::traiter() then routes it. A
 * POST becomes a report: lireRapport() checks it, the optional accounts vet it, and Base stores
 * it; when the report is new, it also goes to the optional CSV copy and stdout. GET and HEAD serve
 * embedded page files or JSON and CSV read from Base. Every answer goes through
 * Connexion::repondre(). Open connections are capped by pausing accept, and arreter() waits for
 * them before emitting arrete().
 */
#include "Serveur.h"

#include "Fichiers.h"
#include "LecteurHttp.h"

#include <QDateTime>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>
#include <QTcpSocket>
#include <QTimer>
#include <QUrlQuery>

#include <cstdio>
#include <sys/socket.h>

namespace {

// A code missing here keeps its number but gets the reason phrase "Error".
QByteArray texteStatut(int code)
{
    switch (code) {
    case 200:
        return "OK";
    case 400:
        return "Bad Request";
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

} // namespace

// One client: its request being read, a deadline, and the answer's way out.
class Connexion final : public QObject
{
public:
    // The Connexion is a child of the server and the socket a child of the Connexion, so deleting
    // the Connexion frees its socket. The deadline starts at once: the whole request must arrive
    // within Serveur::delaiRequeteMs.
    Connexion(QTcpSocket *socket, Serveur *serveur)
        : QObject(serveur)
        , m_socket(socket)
    {
        socket->setParent(this);
        m_delai.setSingleShot(true);
        m_delai.start(Serveur::delaiRequeteMs);
        // Before an answer, expiry sends 408. After one, this timer is the 2 s grace set by
        // repondre(), and expiry just aborts the socket.
        connect(&m_delai, &QTimer::timeout, this, [this, serveur] {
            if (m_repondu) {
                m_socket->abort();
                return;
            }
            repondre(408, texteUtf8, QStringLiteral("Requête trop lente.").toUtf8());
            std::fprintf(stderr, "requête refusée (%s) : trop lente\n",
                         qPrintable(m_socket->peerAddress().toString()));
            Q_UNUSED(serveur);
        });
        // Bytes are read even after the answer, so the buffer keeps draining. Any state other than
        // Incomplet, a whole request or an error, goes to traiter(), which always answers;
        // m_repondu then stops further parsing.
        connect(socket, &QTcpSocket::readyRead, this, [this, serveur] {
            const QByteArray donnees = m_socket->readAll();
            if (m_repondu)
                return; // drained while the answer leaves, see repondre()
            if (m_lecteur.ajouter(donnees) != LecteurHttp::Etat::Incomplet)
                serveur->traiter(this);
        });
        connect(socket, &QTcpSocket::bytesWritten, this, [this] {
            // bytesToWrite() at 0 means the whole answer is with the kernel; m_ecritureFermee
            // keeps the shutdown to one call.
            if (m_repondu && m_socket->bytesToWrite() == 0 && !m_ecritureFermee) {
                // Half-close rather than close: a client still sending (a body
                // refused by its length) then reads our answer instead of a
                // reset. Its remaining bytes are read and dropped until it
                // closes or the deadline passes.
                m_ecritureFermee = true;
                ::shutdown(static_cast<int>(m_socket->socketDescriptor()), SHUT_WR);
            }
        });
        // Both disconnected and errorOccurred can call fin() for one client; fin() returns early
        // for a connection already removed.
        connect(socket, &QTcpSocket::disconnected, this, [this, serveur] { serveur->fin(this); });
        connect(socket, &QTcpSocket::errorOccurred, this, [this, serveur] {
            if (m_socket->state() != QAbstractSocket::ConnectedState)
                serveur->fin(this);
        });
    }

    // Only the first call per connection answers. entetes must end each header with \r\n, since
    // the blank line follows directly.
    void repondre(int code, const QByteArray &type, const QByteArray &corps,
                  const QByteArray &entetes = {})
    {
        if (m_repondu)
            return;
        m_repondu = true;
        m_code = code;
        QByteArray r = "HTTP/1.0 " + QByteArray::number(code) + ' ' + texteStatut(code) +
                       "\r\nContent-Type: " + type +
                       "\r\nContent-Length: " + QByteArray::number(corps.size()) +
                       "\r\nConnection: close\r\nCache-Control: no-store\r\n" + entetes + "\r\n";
        // HEAD gets the headers only, with the Content-Length of the body it would have had.
        if (m_lecteur.requete().methode != "HEAD")
            r += corps;
        m_socket->write(r);
        // Out now rather than at the next turn of the loop: a client that
        // half-closed after its request would first be seen as gone, and Qt
        // drops what it had not written yet when it sees the end.
        m_socket->flush();
        // The deadline restarts as a 2 s grace, covering the answer's departure and the client's
        // leftover bytes.
        m_delai.start(2000);
    }

    QTcpSocket *socket() const { return m_socket; }
    const LecteurHttp &lecteur() const { return m_lecteur; }
    int code() const { return m_code; }

private:
    QTcpSocket *m_socket;
    LecteurHttp m_lecteur;
    QTimer m_delai;
    bool m_repondu = false;
    bool m_ecritureFermee = false;
    int m_code = 0;
};

Serveur::Serveur(Base &base, std::optional<Comptes> comptes, QFile *csv, QObject *parent)
    : QObject(parent)
    , m_base(base)
    , m_comptes(std::move(comptes))
    , m_csv(csv)
{
    // Qt's own queue of accepted sockets is capped at the same number as open connections.
    m_serveur.setMaxPendingConnections(maxConnexions);
    connect(&m_serveur, &QTcpServer::newConnection, this, &Serveur::accepter);
}

bool Serveur::ecouter(const QHostAddress &adresse, quint16 port)
{
    // With port 0 the system picks the port.
    return m_serveur.listen(adresse, port);
}

QString Serveur::erreur() const
{
    QString raison;
    // Common failures get a French reason; Qt's own text follows in brackets.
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
    // Takes queued clients until the cap. When the queue runs dry first, it returns with accepting
    // still on.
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
    // remove() is false for a connection already ended, which makes a second signal harmless to
    // handle. deleteLater() keeps the object alive until the event loop, since this is called from
    // its own signals.
    if (!m_connexions.remove(c))
        return;
    c->deleteLater();
    // While stopping, accepting is never resumed, and arrete() is emitted when the last connection
    // leaves.
    if (m_arret) {
        if (m_connexions.isEmpty())
            Q_EMIT arrete();
        return;
    }
    // Back under the cap, accepting resumes and clients queued meanwhile are taken at once.
    if (m_connexions.size() < maxConnexions) {
        m_serveur.resumeAccepting();
        accepter();
    }
}

void Serveur::arreter()
{
    // A second call does nothing; close() stops new clients at once.
    if (m_arret)
        return;
    m_arret = true;
    m_serveur.close();
    if (m_connexions.isEmpty()) {
        // Deferred to the next loop turn, so arrete() arrives after arreter() returns.
        QTimer::singleShot(0, this, &Serveur::arrete);
        return;
    }
    QTimer::singleShot(2000, this, [this] {
        // Works on a copy: abort() can emit disconnected, whose fin() removes entries from
        // m_connexions during the loop. If the aborts emptied the set, fin() has already emitted
        // arrete(); otherwise the rest are dropped and arrete() is emitted here.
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
    // The reader's own code (e.g. 413 or 431) and reason are sent back.
    if (l.etat() == LecteurHttp::Etat::Erreur) {
        std::fprintf(stderr, "requête refusée (%s) : %s\n",
                     qPrintable(c->socket()->peerAddress().toString()), qPrintable(l.raison()));
        c->repondre(l.code(), texteUtf8, (u"Requête refusée : " + l.raison() + u'.').toUtf8());
        return;
    }
    const QByteArray &methode = l.requete().methode;
    // Any method other than POST, GET or HEAD gets 405, with the Allow header listing those three.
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
    QHostAddress pair = c->socket()->peerAddress();
    if (const QHostAddress v4(pair.toIPv4Address());
        pair.protocol() == QHostAddress::IPv6Protocol && !v4.isNull() && v4.toIPv4Address() != 0)
        pair = v4;
    r.adresse = pair.toString();
    const QString refus = lireRapport(c->lecteur().requete(), r);
    // Accounts are checked only on a well-formed report, so a malformed one gets 400 whatever its
    // login. Without an accounts file, any login is accepted.
    if (refus.isEmpty() && m_comptes && !m_comptes->accepte(r.login, r.pass)) {
        std::fprintf(stderr, "rapport refusé (%s) : login ou mot de passe inconnu pour « %s »\n",
                     qPrintable(r.adresse), qPrintable(r.login));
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
    // Any result other than Erreur or Nouveau is treated as a report already stored.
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
            // Counts as written only when every byte went out and the flush succeeded.
            const bool ecrit = m_csv->write(octets) == octets.size() && m_csv->flush();
            if (!ecrit && !m_csvEnPanne) {
                std::fprintf(stderr,
                             "copie CSV %s non écrite : %s ; les rapports restent dans la base\n",
                             qPrintable(m_csv->fileName()), qPrintable(raisonFichier(*m_csv)));
            } else if (ecrit && m_csvEnPanne) {
                std::fprintf(stderr, "copie CSV %s de nouveau écrite\n",
                             qPrintable(m_csv->fileName()));
            }
            // m_csvEnPanne holds the last outcome, so messages come only when it changes.
            // unsetError() runs after raisonFichier() has read the error, so the next write is
            // judged afresh.
            m_csvEnPanne = !ecrit;
            m_csv->unsetError();
        }
        std::printf("%s\n", qPrintable(ligne));
    } else {
        std::printf("%s (déjà reçu)\n", qPrintable(ligne));
    }
    // Flushed at once, so a pipe or journal reader sees each line as it comes.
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
    // A missing value becomes JSON null.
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

void Serveur::servirPage(Connexion *c)
{
    const RequeteHttp &req = c->lecteur().requete();
    const QByteArray chemin = req.chemin();
    // Unlike reports, page queries are percent-decoded through QUrlQuery.
    const QUrlQuery query(QString::fromUtf8(req.requete()));
    const auto texte = [&](const char *nom) {
        return query.queryItemValue(QString::fromLatin1(nom), QUrl::FullyDecoded);
    };
    // A missing or unparsable value gives the default.
    const auto nombre = [&](const char *nom, qint64 defaut) {
        bool ok = false;
        const qint64 n = texte(nom).toLongLong(&ok);
        return ok ? n : defaut;
    };
    const qint64 maintenant = QDateTime::currentMSecsSinceEpoch();
    // Defaults: from one hour ago to one minute ahead.
    const qint64 debut = nombre("debut", maintenant - 3600 * 1000);
    const qint64 finPlage = nombre("fin", maintenant + 60 * 1000);
    const QString login = texte("login");
    // A debut or fin that is present but unparsable makes the range unread, rather than falling
    // back to the default; an absent one stays acceptable. The range must also fit Base's bounds
    // and not be reversed: debut=abc or debut above fin gives 400 below.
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

    // "/" and "/index.html" serve the same embedded file; paths are matched exactly, without the
    // query.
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
    // Logs Base's last error and answers 503; routes use it as "return indisponible();".
    const auto indisponible = [&] {
        std::fprintf(stderr, "base indisponible : %s\n", qPrintable(m_base.derniereErreur()));
        c->repondre(503, texteUtf8, "Base indisponible.");
    };
    if (chemin == "/api/etat") {
        const auto lesCartes = m_base.cartes();
        // dernierId() is asked only when cartes() succeeded, so either failure gives 503.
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
    // Only these three routes use the range; /api/etat and the files ignore it.
    if (!plageLue &&
        (chemin == "/api/serie" || chemin == "/api/rapports" || chemin == "/export.csv")) {
        c->repondre(400, texteUtf8,
                    "Période refusée : debut et fin sont des instants en ms, de l'an 1 à l'an "
                    "9999, debut avant fin.");
        return;
    }
    if (chemin == "/api/serie") {
        // "points" defaults to 1500 and "n" below to 20, both narrowed to int.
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
    if (chemin == "/export.csv") {
        // ligneCsv()'s five columns, followed by the reception time and the sender's address.
        QByteArray csv = "NUMERO;VALDEC;DATE;UPDATE;LOGIN;RECU;ADRESSE\n";
        // Each report read is appended through this lambda; the whole file is built in memory
        // before the answer, and the reception time is written in UTC, ISO form with milliseconds.
        const bool ok = m_base.parcourir(login, debut, finPlage, [&](const Rapport &r) {
            csv += r.ligneCsv().toUtf8() + ';' +
                   QDateTime::fromMSecsSinceEpoch(r.recu, Qt::UTC)
                       .toString(Qt::ISODateWithMs)
                       .toUtf8() +
                   ';' + r.adresse.toUtf8() + '\n';
        });
        if (!ok)
            return indisponible();
        c->repondre(200, "text/csv; charset=utf-8", csv,
                    "Content-Disposition: attachment; filename=\"tessivo.csv\"\r\n");
        return;
    }
    // Any other path, /api/… ones included, gets 404.
    c->repondre(404, texteUtf8, "Page introuvable.");
}
