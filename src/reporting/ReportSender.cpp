#include "ReportSender.h"

#include "ReportDelivery.h"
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
    connect(&m_client, &ReportClient::termine, this, [this] {
        m_enCours = false;
        Q_EMIT termine();
    });
    connect(&m_client, &ReportClient::echec, this, [this](const QString &message) {
        m_enCours = false;
        Q_EMIT echec(message);
    });
}

IssueEnvoi ReportSender::ENVOI_HTTP()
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

    const QString adresse = Rapport::sansSautsDeLigne(m_parametres.adresse);
    // A line break in the credentials would split the request line; the
    // window keeps them out, and a settings file cannot hold one either.
    const QString requete = Rapport::requete(Rapport::sansSautsDeLigne(m_parametres.login),
                                             Rapport::sansSautsDeLigne(m_parametres.pass));
    const QString valdec = m_lecture().valdec;
    const QString maintenant = horodatageMaintenant();
    // The number is used up even when the exchange then fails: the server
    // sees the gap.
    const QByteArray corps =
        Rapport::corps(valdec, maintenant, m_parametres.periode, numeroSuivant());

    m_client.post(Rapport::adresseRequete(adresse, requete), corps);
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
    const QString maintenant = horodatageMaintenant();
    m_livraison->ajouter(
        QueuedReport{0, maintenant, numeroSuivant(), lecture.valdec, m_parametres.periode});
    return IssueEnvoi::Garde;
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
    m_client.abandonner();
    m_enCours = false;
}
