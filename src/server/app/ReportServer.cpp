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

ReportServer::ReportServer(Store &base, std::optional<Accounts> comptes, QFile *csv,
                           QObject *parent)
    : QObject(parent)
    , m_base(base)
    , m_comptes(std::move(comptes))
    , m_csv(csv)
    , m_page(base.historique(), [this] {
        return std::count_if(m_connexions.cbegin(), m_connexions.cend(),
                             [](const HttpConnection *c) { return c->diffuse(); });
    })
{
    // A report may be posted to any path; the history's paths and any
    // other a reader asks for pass the gate first.
    m_router.ajouter("POST", Router::toutChemin, [this](HttpConnection *c) { recevoirRapport(c); });
    const auto garde = [this](Router::Handler handler) -> Router::Handler {
        return [this, handler](HttpConnection *c) { servirPage(c, handler); };
    };
    m_page.ajouterA(m_router, garde);
    m_router.siIntrouvable(
        garde([](HttpConnection *c) { c->repondre(404, texteUtf8, "Page introuvable."); }));
    m_serveur.setMaxPendingConnections(maxConnexions);
    connect(&m_serveur, &QTcpServer::newConnection, this, &ReportServer::accepter);
    m_fenetre.setSingleShot(true);
    m_fenetre.setTimerType(Qt::PreciseTimer);
    m_fenetre.setInterval(fenetreLot);
    connect(&m_fenetre, &QTimer::timeout, this, &ReportServer::ecrireLot);
    m_verificateur.setMaxThreadCount(1);
    quint32 cle[8];
    QRandomGenerator::system()->fillRange(cle);
    m_cleIdentifies = QByteArray(reinterpret_cast<const char *>(cle), sizeof cle);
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

void ReportServer::accepter()
{
    while (m_connexions.size() < maxConnexions) {
        QTcpSocket *socket = m_serveur.nextPendingConnection();
        if (!socket)
            return;
        auto *c = new HttpConnection(socket, this);
        connect(c, &HttpConnection::requeteLue, this, [this, c] { traiter(c); });
        connect(c, &HttpConnection::terminee, this, [this, c] { fin(c); });
        m_connexions.insert(c);
    }
    // Past the limit, new clients wait in the kernel's backlog.
    m_serveur.pauseAccepting();
}

void ReportServer::fin(HttpConnection *c)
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
        const auto restantes = m_connexions;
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
        return;
    }
    if (m_comptes && refuserEssais(c, pair))
        return;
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
        return;
    }
    if (!refus.isEmpty()) {
        Journal::avertissement(QStringLiteral("rapport refusé (%1) : %2").arg(r.adresse, refus));
        c->repondre(400, texteUtf8, (u"Rapport refusé : " + refus + u'.').toUtf8());
        return;
    }
    mettreEnLot(c, std::move(r));
}

void ReportServer::regrouper(int taille, int fenetreMs)
{
    m_tailleLot = qMax(1, taille);
    m_fenetre.setInterval(qMax(0, fenetreMs));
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
    const QList<ReportWriter::Resultat> resultats = m_base.rapports().enregistrer(rapports);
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

// The history's gate: the right Host, then either a reader's login or,
// without readers, this machine only.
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
        return page(c);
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
    if (m_identifies.contains(v.cle))
        return page(c);
    m_aVerifier.append(std::move(v));
    verifierSuivante();
}

// One password at a time, off the event loop: reports never wait for a
// slow hash, and a burst of guesses is counted as it goes, each seeing the
// refusals of those before it.
void ReportServer::verifierSuivante()
{
    while (!m_enVerification && !m_aVerifier.isEmpty()) {
        Verification v = m_aVerifier.takeFirst();
        if (!v.connexion)
            continue;
        if (m_identifies.contains(v.cle)) {
            v.page(v.connexion);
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
                            fait.page(fait.connexion);
                    } else {
                        Journal::avertissement(
                            QStringLiteral("lecteur refusé (%1) : « %2 » ou son mot de passe")
                                .arg(fait.pair.toString(), fait.nom));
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
