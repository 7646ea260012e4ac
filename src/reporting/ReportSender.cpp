#include "ReportSender.h"

#include "ImmediateDelivery.h"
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
    prendre(std::make_unique<ImmediateDelivery>(m_client, [this] { return acces(); }));
}

ReportSender::~ReportSender() = default;

Rapport::Acces ReportSender::acces() const
{
    return Rapport::Acces{m_parametres.adresse, m_parametres.login, m_parametres.pass};
}

void ReportSender::prendre(std::unique_ptr<ReportOutbox> outbox)
{
    m_outbox = std::move(outbox);
    connect(m_outbox.get(), &ReportOutbox::ended, this, &ReportSender::ended);
}

void ReportSender::garderDans(ReportQueue &file)
{
    prendre(std::make_unique<ReportDelivery>(file, m_client, [this] { return acces(); }));
    m_garde = true;
}

IssueEnvoi ReportSender::send()
{
    if (enCours())
        return IssueEnvoi::Ignore;
    if (m_parametres.login.isEmpty() || m_parametres.pass.isEmpty()) {
        m_refusOuvert = true;
        Q_EMIT identifiantsManquants();
        m_refusOuvert = false;
        return IssueEnvoi::Refuse;
    }
    if (m_garde)
        return garder();
    Q_EMIT avantEnvoi();
    // The number is used up even when the exchange then fails: the server
    // sees the gap.
    m_outbox->put(nouveauRapport(m_lecture().valeur), false);
    return IssueEnvoi::Lance;
}

IssueEnvoi ReportSender::garder()
{
    const Lecture lecture = m_lecture();
    if (!lecture.valide) {
        // Nothing is made of a board that is not read; the reports kept
        // from before still get their attempt this period.
        m_outbox->resume();
        return IssueEnvoi::NonLu;
    }
    m_outbox->put(nouveauRapport(lecture.valeur), false);
    return IssueEnvoi::Garde;
}

bool ReportSender::garderChangement(quint8 valeur, qint32 changements, const QDateTime &instant)
{
    if (!m_garde || m_parametres.login.isEmpty() || m_parametres.pass.isEmpty())
        return false;
    QueuedReport rapport = nouveauRapport(valeur);
    rapport.date = Rapport::horodatage(instant.date(), instant.time());
    rapport.changement = changements;
    rapport.instant = Rapport::instant(instant);
    m_outbox->put(std::move(rapport), true);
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
                        .instant = {},
                        .compteurs = m_compteurs ? m_compteurs() : QByteArray()};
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
    m_outbox->stop();
    m_client.abandonner();
}
