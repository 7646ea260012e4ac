#include "ReportDelivery.h"

#include "ReportClient.h"
#include "ReportRequest.h"
#include <common/Erreur.h>
#include <common/Journal.h>

#include <QRandomGenerator>
#include <QTimer>

#include <algorithm>

namespace {

QString nomRapport(const QueuedReport &r)
{
    return QStringLiteral("Rapport n°%1 du %2").arg(r.numero).arg(r.date);
}

} // namespace

ReportDelivery::ReportDelivery(ReportQueue &file, ReportClient &client, SourceAcces acces,
                               QObject *parent)
    : ReportOutbox(parent)
    , m_file(file)
    , m_client(client)
    , m_acces(std::move(acces))
{
    connect(&m_client, &ReportClient::termine, this, &ReportDelivery::termine);
    connect(&m_client, &ReportClient::echec, this, &ReportDelivery::echec);
    m_retryTimer.setSingleShot(true);
    // Never sooner than asked: a coarse timer may fire a little early.
    m_retryTimer.setTimerType(Qt::PreciseTimer);
    connect(&m_retryTimer, &QTimer::timeout, this, [this] {
        m_enPause = false;
        essayerSuivant();
    });
}

ReportDelivery::~ReportDelivery()
{
    arreter();
}

void ReportDelivery::ajouter(QueuedReport rapport, bool entrePeriodes)
{
    m_arrete = false;
    // Reports the disk refused earlier are older: they go to it first.
    while (!m_enMemoire.isEmpty()) {
        QueuedReport ancien = m_enMemoire.first();
        if (m_enCours && m_enCours->id == 0 && m_enCours->numero == ancien.numero)
            break; // under way: it leaves memory when its attempt ends
        QList<QueuedReport> ecartes;
        if (!m_file.ajouter(ancien, &ecartes))
            break;
        m_enMemoire.removeFirst();
        ecarter(ecartes, QStringLiteral("file pleine"));
    }

    QList<QueuedReport> ecartes;
    if (m_enMemoire.isEmpty() && m_file.ajouter(rapport, &ecartes)) {
        ecarter(ecartes, QStringLiteral("file pleine"));
    } else {
        rapport.id = 0;
        Journal::erreur(nomRapport(rapport) +
                        u" gardé en mémoire seulement : il sera perdu si le programme s'arrête "
                        u"avant de l'envoyer et que le disque le refuse encore");
        m_enMemoire << rapport;
        if (m_enMemoire.size() > m_file.capacite()) {
            const QueuedReport vieux = m_enMemoire.takeFirst();
            Journal::avertissement(nomRapport(vieux) + u" écarté, la file est pleine");
            ecarter({vieux}, QStringLiteral("file pleine"));
        }
    }
    Q_EMIT pendingChanged(enAttente());
    if (entrePeriodes)
        essayerSuivant();
    else
        reprendre();
}

void ReportDelivery::reprendre()
{
    m_arrete = false;
    retirerLivres();
    // The server said when: a period sooner tries nothing.
    if (m_retryTimer.isActive())
        return;
    m_enPause = false;
    essayerSuivant();
}

void ReportDelivery::arreter()
{
    // Stopped once, nothing since (the engine stops its sender at the
    // stop and again as it goes): the log's last lines stay the stop's.
    if (m_arrete && !m_enCours && m_enMemoire.isEmpty())
        return;
    m_arrete = true;
    m_retryTimer.stop();
    if (m_enCours) {
        m_client.abandonner();
        m_enCours.reset();
    }
    retirerLivres();
    // The disk may have room again since they were refused: the last chance
    // to keep them.
    while (!m_enMemoire.isEmpty()) {
        QueuedReport rapport = m_enMemoire.first();
        QList<QueuedReport> ecartes;
        if (!m_file.ajouter(rapport, &ecartes))
            break;
        m_enMemoire.removeFirst();
        ecarter(ecartes, QStringLiteral("file pleine"));
    }
    m_file.direEcartes();
    if (m_enMemoire.isEmpty())
        return;
    const QueuedReport &premier = m_enMemoire.first();
    const QueuedReport &dernier = m_enMemoire.last();
    Journal::erreur(
        m_enMemoire.size() == 1
            ? nomRapport(premier) + u" perdu à l'arrêt : le disque ne l'a pas pris"
            : QStringLiteral("%1 rapports perdus à l'arrêt, du n°%2 du %3 au n°%4 du %5 : le "
                             "disque ne les a pas pris")
                  .arg(m_enMemoire.size())
                  .arg(premier.numero)
                  .arg(premier.date)
                  .arg(dernier.numero)
                  .arg(dernier.date));
    m_enMemoire.clear();
    Q_EMIT pendingChanged(enAttente());
}

void ReportDelivery::retirerLivres()
{
    for (auto it = m_livresNonRetires.begin(); it != m_livresNonRetires.end();) {
        if (!m_file.retirer(*it))
            return; // the disk still refuses: one line a period, not one a report
        it = m_livresNonRetires.erase(it);
    }
}

std::optional<QueuedReport> ReportDelivery::suivant()
{
    // The oldest kept report that was not delivered already.
    for (const QueuedReport &r : m_file.premiers(m_livresNonRetires.size() + 1)) {
        if (!m_livresNonRetires.contains(r.id))
            return r;
    }
    if (!m_enMemoire.isEmpty())
        return m_enMemoire.first();
    return std::nullopt;
}

void ReportDelivery::planifierSuivant()
{
    // From the event loop: the client has just emitted its end, and other
    // receivers of that signal must see it idle.
    if (m_suivantPlanifie)
        return;
    m_suivantPlanifie = true;
    QTimer::singleShot(0, this, [this] {
        m_suivantPlanifie = false;
        essayerSuivant();
    });
}

void ReportDelivery::essayerSuivant()
{
    if (m_enCours || m_enPause)
        return;
    std::optional<QueuedReport> rapport = suivant();
    if (!rapport) {
        if (m_rattrapage && m_livresDepuisReprise > 1)
            Journal::notice(
                QStringLiteral("Retard rattrapé : %1 rapports livrés depuis le retour du serveur")
                    .arg(m_livresDepuisReprise));
        m_rattrapage = false;
        m_livresDepuisReprise = 0;
        return;
    }

    const Acces acces = m_acces ? m_acces() : Acces();
    if (acces.login.isEmpty() || acces.motDePasse.isEmpty()) {
        garder(*rapport, QStringLiteral("Vous devez indiquer un login et un mot de passe!"));
        return;
    }
    try {
        post(m_client, acces, *rapport);
    } catch (const Erreur &e) {
        // An address that cannot be used is no fault of the report.
        garder(*rapport, e.message());
        return;
    }
    m_enCours = rapport;
}

void ReportDelivery::retirer(const QueuedReport &rapport)
{
    if (rapport.id == 0) {
        for (qsizetype i = 0; i < m_enMemoire.size(); ++i) {
            if (m_enMemoire[i].numero == rapport.numero && m_enMemoire[i].date == rapport.date) {
                m_enMemoire.removeAt(i);
                break;
            }
        }
    } else if (!m_file.retirer(rapport.id)) {
        m_livresNonRetires.insert(rapport.id);
    }
}

void ReportDelivery::termine()
{
    if (!m_enCours)
        return;
    const QueuedReport rapport = *m_enCours;
    m_enCours.reset();
    const int statut = m_client.statut();

    if (statut >= 200 && statut < 300) {
        retirer(rapport);
        if (m_echecsConsecutifs > 0) {
            Journal::notice(QStringLiteral("Le serveur répond de nouveau, après %1 tentative(s) "
                                           "échouée(s) ; %2 rapport(s) en attente")
                                .arg(m_echecsConsecutifs)
                                .arg(enAttente()));
            m_echecsConsecutifs = 0;
            m_rattrapage = true;
        }
        if (m_rattrapage)
            ++m_livresDepuisReprise;
        Q_EMIT ended(rapport, ReportIssue::Delivered, nomRapport(rapport) + u" livré");
        Q_EMIT pendingChanged(enAttente());
        planifierSuivant();
        return;
    }
    // 408 and 429 say "not now" (a request too slow, too many wrong
    // passwords from this address, perhaps another machine's behind the
    // same one): set aside, the report and the whole backlog behind it
    // would be lost to a stranger's guesses.
    const bool plusTard = statut == 408 || statut == 429;
    if (statut >= 400 && statut < 500 && !plusTard) {
        // Written aside here, taken off below: a removal the disk refuses
        // must not have it refused and written aside again at once.
        QueuedReport ecrit = rapport;
        ecrit.id = 0;
        if (!m_file.mettreDeCote(ecrit, statut, m_client.Body())) {
            // It cannot be set aside: it stays kept rather than vanish.
            garder(rapport, m_file.erreur());
            return;
        }
        retirer(rapport);
        Q_EMIT ended(rapport, ReportIssue::Refused,
                     nomRapport(rapport) +
                         QStringLiteral(" refusé par le serveur (statut %1)").arg(statut));
        Q_EMIT pendingChanged(enAttente());
        planifierSuivant();
        return;
    }
    // A server that says when to come back is asked again then, not sooner.
    const qint64 retryAfter =
        statut == 503 || statut == 429 ? std::min(m_client.retryAfter(), MaxRetryAfterS) : -1;
    QString message = statut == 0
                          ? QStringLiteral("Réponse du serveur sans statut")
                          : QStringLiteral("Le serveur a répondu par le statut %1").arg(statut);
    if (retryAfter > 0)
        message += QStringLiteral(", nouvel essai dans %1 s comme il le demande").arg(retryAfter);
    // The wait first: whoever hears of the kept report sees it.
    if (retryAfter > 0)
        waitAsAsked(retryAfter);
    garder(rapport, message);
}

void ReportDelivery::waitAsAsked(qint64 retryAfterS)
{
    // Plus a random share: the senders a full server answered together come
    // back spread over that share instead of in the same second.
    const double share = QRandomGenerator::global()->generateDouble() * JitterShare;
    m_lastRetryWaitMs = static_cast<qint64>(static_cast<double>(retryAfterS * 1000) * (1 + share));
    m_retryTimer.start(static_cast<int>(m_lastRetryWaitMs));
}

void ReportDelivery::echec(const QString &message)
{
    if (!m_enCours)
        return;
    const QueuedReport rapport = *m_enCours;
    m_enCours.reset();
    garder(rapport, message);
}

void ReportDelivery::garder(const QueuedReport &rapport, const QString &message)
{
    m_enPause = true;
    ++m_echecsConsecutifs;
    m_rattrapage = false;
    m_livresDepuisReprise = 0;
    const QString texte = nomRapport(rapport) +
                          QStringLiteral(" gardé (%1 en attente) : ").arg(enAttente()) + message;
    // The first failure of an outage is a warning; the same outage's next
    // attempts are kept in the log at a lower priority.
    Journal::ecrire(
        m_echecsConsecutifs == 1 ? Journal::Niveau::Avertissement : Journal::Niveau::Info, texte);
    Q_EMIT ended(rapport, ReportIssue::Kept, texte);
    Q_EMIT pendingChanged(enAttente());
}

void ReportDelivery::ecarter(const QList<QueuedReport> &rapports, const QString &raison)
{
    for (const QueuedReport &r : rapports)
        Q_EMIT ecarte(r, nomRapport(r) + u" écarté : " + raison);
}
