#include "ReportSender.h"

#include "ReportRequest.h"

#include <settings/Settings.h>

#include <QDateTime>

#include <limits>

ReportSender::ReportSender(const Settings &parametres, std::function<Lecture()> lecture,
                           QObject *parent)
    : QObject(parent)
    , m_parametres(parametres)
    , m_lecture(std::move(lecture))
{
    // The client also carries the delivery loop's attempts: only a report
    // this object started is its own to end.
    connect(&m_client, &ReportClient::termine, this, [this] {
        if (!m_enCours)
            return;
        m_enCours = false;
        Q_EMIT termine();
    });
    connect(&m_client, &ReportClient::echec, this, [this](const QString &message) {
        if (!m_enCours)
            return;
        m_enCours = false;
        Q_EMIT echec(message);
    });
}

ReportSender::~ReportSender() = default;

void ReportSender::garderDans(ReportQueue &file)
{
    m_livraison = std::make_unique<ReportDelivery>(file, m_client, [this] {
        return Rapport::Acces{m_parametres.adresse, m_parametres.login, m_parametres.pass};
    });
}

IssueEnvoi ReportSender::send()
{
    if (m_enCours)
        return IssueEnvoi::Ignore;
    if (m_parametres.login.isEmpty() || m_parametres.pass.isEmpty()) {
        m_refusOuvert = true;
        Q_EMIT identifiantsManquants();
        m_refusOuvert = false;
        return IssueEnvoi::Refuse;
    }
    if (m_livraison)
        return garder();
    Q_EMIT avantEnvoi();

    const QString adresse = Rapport::adresseRapport(
        Rapport::Acces{m_parametres.adresse, m_parametres.login, m_parametres.pass});
    // The number is used up even when the exchange then fails: the server
    // sees the gap.
    const QueuedReport rapport = nouveauRapport(m_lecture().valeur);

    m_client.post(adresse, rapport.corps());
    m_enCours = true;
    return IssueEnvoi::Lance;
}

IssueEnvoi ReportSender::garder()
{
    const Lecture lecture = m_lecture();
    if (!lecture.valide) {
        // Nothing is made of a board that is not read; the reports kept
        // from before still get their attempt this period.
        m_livraison->reprendre();
        return IssueEnvoi::NonLu;
    }
    m_livraison->ajouter(nouveauRapport(lecture.valeur));
    return IssueEnvoi::Garde;
}

bool ReportSender::garderChangement(quint8 valeur, qint32 changements, const QDateTime &instant)
{
    if (!m_livraison || m_parametres.login.isEmpty() || m_parametres.pass.isEmpty())
        return false;
    QueuedReport rapport = nouveauRapport(valeur);
    rapport.date = Rapport::horodatage(instant.date(), instant.time());
    rapport.changement = changements;
    rapport.instant = Rapport::instant(instant);
    m_livraison->ajouter(std::move(rapport), true);
    return true;
}

QueuedReport ReportSender::nouveauRapport(std::optional<quint8> valeur)
{
    const QString maintenant = horodatageMaintenant();
    return QueuedReport{.date = maintenant,
                        .numero = numeroSuivant(),
                        .valdec = Rapport::valdec(valeur),
                        .periode = m_parametres.periode,
                        .changement = 0,
                        .instant = {}};
}

QString ReportSender::horodatageMaintenant()
{
    // The date is read before the time, so a report built across midnight
    // carries the old day with a time just after it.
    const QDate date = QDate::currentDate();
    const QTime heure = QTime::currentTime();
    return Rapport::horodatage(date, heure);
}

qint32 ReportSender::numeroSuivant()
{
    m_compteur = m_compteur == std::numeric_limits<qint32>::max() ? 1 : m_compteur + 1;
    return m_compteur;
}

void ReportSender::abandonner()
{
    if (m_livraison)
        m_livraison->arreter();
    m_client.abandonner();
    m_enCours = false;
}
