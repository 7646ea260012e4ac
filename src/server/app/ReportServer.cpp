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

const QByteArray texteUtf8 = HttpConnection::texteUtf8;
const QByteArray demandeIdentite =
    "WWW-Authenticate: Basic realm=\"Historique Tessivo\", charset=\"UTF-8\"\r\n";

} // namespace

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

ReportServer::ReportServer(Store &base, WorkerPool::Ouverture ouvrirLecture, int fils,
                           std::optional<Accounts> comptes, QFile *csv, QObject *parent)
    : QObject(parent)
    , m_base(base)
    , m_comptes(std::move(comptes))
    , m_csv(csv)
    , m_travail(std::make_unique<WorkerPool>(std::move(ouvrirLecture), fils))
    , m_page(*m_travail)
{
    // Password checks leave a worker to the page's reads.
    m_travail->limiter(WorkerPool::Voie::MotsDePasse, fils - 1);
    // A report may be posted to any path; the history's paths and any
    // other a reader asks for pass the gate first.
    m_router.ajouter("POST", Router::toutChemin, [this](HttpConnection *c) { recevoirRapport(c); });
    const auto garde = [this](Router::Handler handler) -> Router::Handler {
        return [this, handler](HttpConnection *c) { servirPage(c, handler); };
    };
    m_page.ajouterA(m_router, garde);
    // Every reason from the start, at 0: a series that appears only once
    // it counts its first refusal makes increase() miss that one.
    for (const char *raison : {"base", "essais", "format", "identifiants", "page_web"})
        m_refus.insert(raison, 0);
    m_page.releverAvec([this] {
        ServerTallies t;
        t.refus = m_refus;
        t.shedReports = m_shed;
        if (m_notifications) {
            const std::array<qint64, 3> n = m_notifications();
            t.notificationsLivrees = n[0];
            t.notificationsEchouees = n[1];
            t.notificationsAbandonnees = n[2];
        }
        return t;
    });
    m_router.siIntrouvable(
        garde([](HttpConnection *c) { c->repondre(404, texteUtf8, "Page introuvable."); }));
    m_serveur.setMaxPendingConnections(maxConnexions);
    // Qt's 50 would have the kernel drop new connections while a lot is
    // written, their clients trying again a second later: they are better
    // taken, and answered 503 at once when the receiver is full.
    m_serveur.setListenBacklogSize(maxConnexions);
    m_clock.start();
    connect(&m_serveur, &QTcpServer::newConnection, this, &ReportServer::accepter);
    m_fenetre.setSingleShot(true);
    m_fenetre.setTimerType(Qt::PreciseTimer);
    m_fenetre.setInterval(fenetreLot);
    connect(&m_fenetre, &QTimer::timeout, this, &ReportServer::ecrireLot);
    quint32 cle[8];
    QRandomGenerator::system()->fillRange(cle);
    m_cleIdentifies = QByteArray(reinterpret_cast<const char *>(cle), sizeof cle);
}

ReportServer::~ReportServer()
{
    // The work under way ends before what it reads (the readers' hashes).
    m_travail.reset();
}

bool ReportServer::ecouter(const QHostAddress &adresse, quint16 port)
{
    // "::" is every address, IPv4 ones included, as the user means it; Qt
    // would otherwise make the socket IPv6 only. 0.0.0.0 stays IPv4 only.
    if (adresse.isEqual(QHostAddress(QHostAddress::AnyIPv6), QHostAddress::StrictConversion))
        return m_serveur.listen(QHostAddress::Any, port);
    return m_serveur.listen(adresse, port);
}

void ReportServer::autoriserLecteurs(Readers lecteurs)
{
    m_lecteurs = std::move(lecteurs);
}

void ReportServer::autoriserHotes(const QStringList &noms)
{
    for (const QString &nom : noms)
        m_hotes << nom.toLower();
}

QString ReportServer::erreur() const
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

namespace {

// Past its address's bound of connections whose request is not read yet,
// a connection is told so at once and closed, without a place: an address
// that opens hundreds of idle connections holds no more than its share of
// the door. Connections whose request came (a burst of reports from boards
// behind one address, a proxy) do not count: they are answered and gone.
void refuserConnexion(QTcpSocket *socket)
{
    const QByteArray corps =
        QStringLiteral("Trop de connexions ouvertes depuis cette adresse (%1 au plus) : "
                       "réessayez dans un moment.")
            .arg(ReportServer::maxConnexionsParAdresse)
            .toUtf8();
    socket->write("HTTP/1.0 429 Too Many Requests\r\nContent-Type: " + texteUtf8 +
                  "\r\nContent-Length: " + QByteArray::number(corps.size()) +
                  "\r\nConnection: close\r\nRetry-After: 5\r\n\r\n" + corps);
    QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
    socket->disconnectFromHost();
    if (socket->state() == QAbstractSocket::UnconnectedState)
        socket->deleteLater();
}

} // namespace

void ReportServer::accepter()
{
    // What waited in the kernel came while the lots since the last accept
    // were written: at worst, from their start.
    const qint64 inKernelMs = m_writingSinceAcceptMs;
    while (m_connexions.size() < maxConnexions) {
        QTcpSocket *socket = m_serveur.nextPendingConnection();
        if (!socket) {
            m_writingSinceAcceptMs = 0;
            return;
        }
        const QHostAddress pair = simple(socket->peerAddress());
        if (m_places.prendre(pair) != AddressQuota::Refus::Aucun) {
            refuserConnexion(socket);
            continue;
        }
        auto *c = new HttpConnection(socket, this);
        connect(c, &HttpConnection::requeteLue, this, [this, c] { traiter(c); });
        connect(c, &HttpConnection::ecrite, this, [this, c] { ecrite(c); });
        connect(c, &HttpConnection::terminee, this, [this, c] { fin(c); });
        m_connexions.insert(c, pair);
        m_inKernelMs.insert(c, inKernelMs);
        m_attendent.insert(c);
    }
    // Past the limit, new clients wait in the kernel's backlog.
    m_serveur.pauseAccepting();
}

void ReportServer::fin(HttpConnection *c)
{
    const auto it = m_connexions.constFind(c);
    if (it == m_connexions.cend())
        return;
    if (m_attendent.remove(c))
        m_places.rendre(*it);
    if (m_lisent.remove(c))
        m_lectures.rendre(*it);
    if (m_vident.remove(c))
        m_vidanges.rendre(*it);
    m_connexions.erase(it);
    m_inKernelMs.remove(c);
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

void ReportServer::ecrite(HttpConnection *c)
{
    const auto it = m_connexions.constFind(c);
    if (it == m_connexions.cend())
        return;
    if (m_vidanges.prendre(*it) == AddressQuota::Refus::Aucun)
        m_vident.insert(c);
    else
        c->fermerDesQueRecue();
}

void ReportServer::arreter()
{
    if (m_arret)
        return;
    m_arret = true;
    m_serveur.close();
    if (m_connexions.isEmpty()) {
        QTimer::singleShot(0, this, &ReportServer::arrete);
        return;
    }
    QTimer::singleShot(2000, this, [this] {
        const QList<HttpConnection *> restantes = m_connexions.keys();
        for (HttpConnection *c : restantes)
            c->socket()->abort();
        if (!m_connexions.isEmpty()) {
            m_connexions.clear();
            Q_EMIT arrete();
        }
    });
}

void ReportServer::traiter(HttpConnection *c)
{
    if (m_attendent.remove(c))
        m_places.rendre(m_connexions.value(c));
    const RequestReader &l = c->lecteur();
    if (l.etat() == RequestReader::Etat::Erreur) {
        Journal::notice(QStringLiteral("requête refusée (%1) : %2")
                            .arg(c->socket()->peerAddress().toString(), l.raison()));
        c->repondre(l.code(), texteUtf8, (u"Requête refusée : " + l.raison() + u'.').toUtf8());
        return;
    }
    m_router.router(c);
}

void ReportServer::recevoirRapport(HttpConnection *c)
{
    if (shedReport(c))
        return;
    ReceivedReport r;
    r.recu = QDateTime::currentMSecsSinceEpoch();
    const QHostAddress pair = simple(c->socket()->peerAddress());
    r.adresse = pair.toString();
    // A page of any site open in a browser here can post to loopback; the
    // browser then names that site in Origin. No board sends it: such a
    // report would be a stranger's values in the history.
    if (c->lecteur().requete().contient("Origin")) {
        Journal::avertissement(
            QStringLiteral("rapport refusé (%1) : envoyé par une page web").arg(r.adresse));
        c->repondre(403, texteUtf8, "Rapport refusé : envoyé par une page web.");
        ++m_refus["page_web"];
        return;
    }
    if (m_comptes && refuserEssais(c, pair)) {
        ++m_refus["essais"];
        return;
    }
    const QString refus = lireRapport(c->lecteur().requete(), r);
    if (refus.isEmpty() && m_comptes && !m_comptes->accepte(r.login, r.pass)) {
        Journal::avertissement(
            QStringLiteral("rapport refusé (%1) : login ou mot de passe inconnu pour « %2 »")
                .arg(r.adresse, r.login));
        m_tentatives.echec(pair, r.recu);
        // Kept among the events (and told if a rule asks): a board with a
        // wrong password is a board whose reports are lost.
        EvenementServeur e;
        e.login = r.login;
        e.genre = QStringLiteral("refus");
        e.instant = e.enregistre = e.dernierRecu = r.recu;
        e.valeur = r.valdec;
        e.periode = r.periode;
        e.adresse = r.adresse;
        if (!m_base.evenements().noter(e))
            Journal::erreur(u"refus non enregistré : " + m_base.base().derniereErreur());
        c->repondre(403, texteUtf8, "Login ou mot de passe refusé.");
        ++m_refus["identifiants"];
        return;
    }
    if (!refus.isEmpty()) {
        Journal::avertissement(QStringLiteral("rapport refusé (%1) : %2").arg(r.adresse, refus));
        c->repondre(400, texteUtf8, (u"Rapport refusé : " + refus + u'.').toUtf8());
        ++m_refus["format"];
        return;
    }
    mettreEnLot(c, std::move(r));
}

void ReportServer::regrouper(int taille, int fenetreMs)
{
    m_tailleLot = qMax(1, taille);
    m_fenetre.setInterval(qMax(0, fenetreMs));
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
    const bool behindLots = static_cast<double>(m_lastLotEndMs) > static_cast<double>(now) - waitMs;
    if (!m_lot.isEmpty() && m_commitRate > 0)
        waitMs += 1000.0 * static_cast<double>(m_lot.size()) / m_commitRate;
    if (waitMs <= static_cast<double>(MaxReportWaitMs) || (!behindLots && m_lot.isEmpty())) {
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
    c->repondre(503, texteUtf8,
                QStringLiteral("Récepteur plein : rapport non enregistré, réessayez dans %1 s.")
                    .arg(retryAfter)
                    .toUtf8(),
                "Retry-After: " + QByteArray::number(retryAfter) + "\r\n");
    return true;
}

// Reports that arrive together are stored in one transaction, each
// answered once it committed: the base's flush is paid once per lot, not
// once per report.
void ReportServer::mettreEnLot(HttpConnection *c, ReceivedReport r)
{
    m_lot.append({c, std::move(r)});
    if (m_lot.size() >= m_tailleLot) {
        ecrireLot();
        return;
    }
    c->attendreReponse();
    if (!m_fenetre.isActive())
        m_fenetre.start();
}

void ReportServer::ecrireLot()
{
    m_fenetre.stop();
    const QList<EnLot> lot = std::exchange(m_lot, {});
    if (lot.isEmpty())
        return;
    QList<ReceivedReport> rapports;
    rapports.reserve(lot.size());
    for (const EnLot &e : lot)
        rapports << e.rapport;
    const qint64 startMs = m_clock.elapsed();
    const QList<ReportWriter::Resultat> resultats = m_base.rapports().enregistrer(rapports);
    const qint64 tookMs = m_clock.elapsed() - startMs;
    m_writingSinceAcceptMs += tookMs;
    m_lastLotEndMs = m_clock.elapsed();
    // Over the last lots, so that a base that slows down (a vacuum, a
    // checkpoint) is seen within a few lots, and one that mends as soon.
    const double rate =
        1000.0 * static_cast<double>(lot.size()) / static_cast<double>(std::max<qint64>(1, tookMs));
    m_commitRate = m_commitRate > 0 ? 0.7 * m_commitRate + 0.3 * rate : rate;
    // A lot that failed left nothing in the base: every report in it is
    // answered 503, and its sender sends it again.
    if (resultats.constFirst() == ReportWriter::Resultat::Erreur) {
        Journal::erreur(QStringLiteral("%1 rapport(s) non enregistré(s) : %2")
                            .arg(lot.size())
                            .arg(m_base.base().derniereErreur()));
    }
    for (qsizetype i = 0; i < lot.size(); ++i)
        repondreRapport(lot[i].connexion, lot[i].rapport, resultats[i]);
    std::fflush(stdout);
}

void ReportServer::repondreRapport(HttpConnection *c, const ReceivedReport &r,
                                   ReportWriter::Resultat resultat)
{
    if (resultat == ReportWriter::Resultat::Erreur) {
        ++m_refus["base"];
        if (c)
            c->repondre(503, texteUtf8, "Base indisponible, rapport non enregistré.");
        return;
    }
    const QString ligne = r.ligneCsv();
    if (resultat == ReportWriter::Resultat::Nouveau) {
        copierCsv(ligne);
        std::printf("%s\n", qPrintable(Journal::surUneLigne(ligne)));
    } else {
        std::printf("%s (déjà reçu)\n", qPrintable(Journal::surUneLigne(ligne)));
    }
    // A report sent again is answered as the first time: the sender only
    // needs to know that the base keeps it. One whose sender left is stored
    // all the same.
    if (c) {
        c->repondre(200, texteUtf8,
                    QStringLiteral("Rapport n°%1 reçu : %2")
                        .arg(r.numero)
                        .arg(r.valdec ? QString::number(*r.valdec) : QString())
                        .toUtf8());
    }
}

void ReportServer::copierCsv(const QString &ligne)
{
    if (!m_csv)
        return;
    // The copy is not the store: a failed write is told once per outage,
    // and the report is answered as stored all the same.
    const QByteArray octets = ligne.toUtf8() + '\n';
    const bool ecrit = m_csv->write(octets) == octets.size() && m_csv->flush();
    if (!ecrit && !m_csvEnPanne) {
        Journal::erreur(QStringLiteral("copie CSV %1 non écrite : %2 ; les rapports restent dans "
                                       "la base")
                            .arg(m_csv->fileName(), raisonFichier(*m_csv)));
    } else if (ecrit && m_csvEnPanne) {
        Journal::notice(QStringLiteral("copie CSV %1 de nouveau écrite").arg(m_csv->fileName()));
    }
    m_csvEnPanne = !ecrit;
    m_csv->unsetError();
}

// Whether the request's Host is this server's: an address of this machine,
// localhost or a name allowed by --hote. A page of another site that got
// its name to point here (DNS rebinding) carries its own name, and reads
// nothing. A request without Host (HTTP/1.0 by hand) is not a browser's.
bool ReportServer::hoteConnu(const HttpConnection *c) const
{
    const HttpRequest &req = c->lecteur().requete();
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

bool ReportServer::refuserEssais(HttpConnection *c, const QHostAddress &pair)
{
    if (!m_tentatives.refusee(pair, QDateTime::currentMSecsSinceEpoch()))
        return false;
    c->repondre(429, texteUtf8,
                "Trop de mots de passe faux depuis cette adresse : réessayez dans une minute.",
                "Retry-After: 60\r\n");
    return true;
}

// A read's place, held until its connection ends; refused at once, with
// when to come back, past the bounds.
bool ReportServer::admettre(HttpConnection *c, const QHostAddress &pair)
{
    const AddressQuota::Refus refus = m_lectures.prendre(pair);
    if (refus == AddressQuota::Refus::Aucun) {
        m_lisent.insert(c);
        return true;
    }
    // Not logged: a client that asks again and again would fill the log.
    c->repondre(429, texteUtf8,
                (refus == AddressQuota::Refus::Adresse
                     ? QStringLiteral("Trop de lectures en cours depuis cette adresse (%1 au plus) "
                                      ": réessayez dans un moment.")
                           .arg(maxLecturesParAdresse)
                     : QStringLiteral("Trop de lectures en cours (%1 au plus) : réessayez dans un "
                                      "moment.")
                           .arg(maxLectures))
                    .toUtf8(),
                "Retry-After: 2\r\n");
    return false;
}

// The history's gate: the right Host, then either a reader's login or,
// without readers, this machine only; then a read's place.
void ReportServer::servirPage(HttpConnection *c, const Router::Handler &page)
{
    const HttpRequest &req = c->lecteur().requete();
    const QHostAddress pair = simple(c->socket()->peerAddress());
    if (!hoteConnu(c)) {
        Journal::notice(QStringLiteral("requête refusée (%1) : hôte « %2 » inconnu")
                            .arg(pair.toString(), QString::fromUtf8(req.entete("Host"))));
        c->repondre(421, texteUtf8,
                    "Nom d'hôte inconnu de ce serveur : pour le servir sous ce nom, ajoutez "
                    "--hote NOM à sa commande.");
        return;
    }
    if (!m_lecteurs) {
        // Behind a proxy every client comes from loopback; the proxy's
        // header tells it apart: the standard one, the two nginx is most
        // often told to send, and the one caches add.
        const bool parMandataire = req.contient("Forwarded") || req.contient("X-Forwarded-For") ||
                                   req.contient("X-Real-IP") || req.contient("Via");
        if (!pair.isLoopback() || parMandataire) {
            Journal::notice(QStringLiteral("requête refusée (%1) : historique réservé à cette "
                                           "machine")
                                .arg(pair.toString()));
            c->repondre(403, texteUtf8,
                        "Historique réservé à cette machine. Pour le lire d'ailleurs, créez des "
                        "lecteurs (tessivo-recepteur --nouveau-lecteur NOM >> lecteurs.txt) et "
                        "démarrez le récepteur avec --lecteurs lecteurs.txt.");
            return;
        }
        if (admettre(c, pair))
            page(c);
        return;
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
    v.page = page;
    v.pair = pair;
    v.cle =
        QMessageAuthenticationCode::hash(autorisation, m_cleIdentifies, QCryptographicHash::Sha256);
    v.nom = QString::fromUtf8(decodage.decoded.left(deuxPoints));
    v.motDePasse = decodage.decoded.mid(deuxPoints + 1);
    // A reader already let in reads at once: guesses from elsewhere, whose
    // checks have bounds of their own, take none of its places.
    if (m_identifies.contains(v.cle)) {
        if (admettre(c, pair))
            page(c);
        return;
    }
    const AddressQuota::Refus refus = m_verifications.prendre(pair);
    if (refus != AddressQuota::Refus::Aucun) {
        c->repondre(429, texteUtf8,
                    (refus == AddressQuota::Refus::Adresse
                         ? QStringLiteral("Trop de mots de passe à vérifier depuis cette adresse "
                                          "(%1 au plus) : réessayez dans un moment.")
                               .arg(maxVerificationsParAdresse)
                         : QStringLiteral("Trop de mots de passe à vérifier (%1 au plus) : "
                                          "réessayez dans un moment.")
                               .arg(maxVerifications))
                        .toUtf8(),
                    "Retry-After: 2\r\n");
        return;
    }
    const QByteArray adresse = FailedLogins::cle(pair);
    QList<Verification> &file = m_aVerifier[adresse];
    file.append(std::move(v));
    if (file.size() == 1)
        verifierSuivante(adresse);
}

// The first login waiting at that address, its place given back.
ReportServer::Verification ReportServer::retirer(QList<Verification> &file)
{
    Verification v = file.takeFirst();
    m_verifications.rendre(v.pair);
    return v;
}

// The next password of that address, on a worker: reports never wait for
// a slow hash.
void ReportServer::verifierSuivante(const QByteArray &adresse)
{
    const auto it = m_aVerifier.find(adresse);
    if (it == m_aVerifier.end())
        return;
    QList<Verification> &file = *it;
    while (!file.isEmpty()) {
        Verification &v = file.first();
        if (!v.connexion) {
            retirer(file);
            continue;
        }
        if (m_identifies.contains(v.cle)) {
            const Verification fait = retirer(file);
            if (admettre(fait.connexion, fait.pair))
                fait.page(fait.connexion);
            continue;
        }
        if (refuserEssais(v.connexion, v.pair)) {
            retirer(file);
            continue;
        }
        const Readers *lecteurs = &*m_lecteurs;
        m_travail->lancer<bool>(
            WorkerPool::Voie::MotsDePasse, v.connexion->partie(),
            [lecteurs, nom = v.nom, motDePasse = v.motDePasse](WorkerPool::Poste &) {
                return lecteurs->accepte(nom, motDePasse);
            },
            [this, adresse](bool bon) { verifiee(adresse, bon); },
            [this, adresse] { verifiee(adresse, std::nullopt); });
        return;
    }
    m_aVerifier.erase(it);
}

// A password checked, or not (its client left before): the next one of
// that address may go.
void ReportServer::verifiee(const QByteArray &adresse, std::optional<bool> bon)
{
    const auto it = m_aVerifier.find(adresse);
    if (it == m_aVerifier.end() || it->isEmpty())
        return;
    const Verification fait = retirer(*it);
    if (bon == true) {
        // Bounded: a full set starts again, costing one hash a reader.
        if (m_identifies.size() >= 256)
            m_identifies.clear();
        m_identifies.insert(fait.cle);
        if (fait.connexion && admettre(fait.connexion, fait.pair))
            fait.page(fait.connexion);
    } else if (bon == false) {
        Journal::avertissement(QStringLiteral("lecteur refusé (%1) : « %2 » ou son mot de passe")
                                   .arg(fait.pair.toString(), fait.nom));
        m_tentatives.echec(fait.pair, QDateTime::currentMSecsSinceEpoch());
        if (fait.connexion)
            fait.connexion->repondre(401, texteUtf8, "Lecteur ou mot de passe refusé.",
                                     demandeIdentite);
    }
    verifierSuivante(adresse);
}
