#include "SendSchedule.h"

#include "ReportSender.h"

#include <common/Erreur.h>
#include <settings/Settings.h>

SendSchedule::SendSchedule(ReportSender &envoi, const Settings &parametres,
                           std::function<bool()> portOuvert, QObject *parent)
    : QObject(parent)
    , m_envoi(envoi)
    , m_parametres(parametres)
    , m_portOuvert(std::move(portOuvert))
{
    // A child, found by its name by whoever drives the schedule from outside
    // the engine that owns it (a suite giving its own ticks).
    m_timer.setParent(this);
    m_timer.setObjectName(QStringLiteral("TimerLecture"));
    m_timer.setInterval(1000);
    connect(&m_timer, &QTimer::timeout, this, [this] {
        try {
            TimerLectureTimer();
        } catch (const Erreur &e) {
            Q_EMIT erreur(e.message());
        }
    });
    connect(&m_envoi, &ReportSender::avantEnvoi, this, [this] { activerTimer(false); });
    connect(&m_envoi, &ReportSender::ended, this,
            [this](const QueuedReport &, ReportIssue issue, const QString &) {
                if (issue == ReportIssue::Delivered)
                    finRapport();
                else if (issue == ReportIssue::Failed)
                    echecRapport();
            });
}

void SendSchedule::TimerLectureTimer()
{
    // While the refusal message of an earlier tick is open, ticks start no
    // attempt: the count is emptied when the message closes.
    if (m_envoi.refusOuvert())
        return;
    if (!m_parametres.envoi)
        return;
    fixerCompte(Progress() + 1);
    if (Progress() != MaxValue())
        return;

    const IssueEnvoi issue = m_envoi.send();
    // A refused report, and one kept for the delivery loop (whose sending
    // never holds the schedule back), start the next period at once.
    if (issue == IssueEnvoi::Refuse || issue == IssueEnvoi::Garde || issue == IssueEnvoi::NonLu)
        fixerCompte(0);
    else if (issue == IssueEnvoi::Lance)
        m_viderApresRapport = true; // emptied at the report's normal end
}

void SendSchedule::ButtonForcerClick()
{
    // One report at a time: a press during a report does nothing.
    if (m_envoi.enCours())
        return;
    fixerCompte(0);
    m_viderApresRapport = false;
    m_envoi.send();
}

void SendSchedule::definirPeriode(qint32 periode)
{
    const qint32 maxAvant = MaxValue();
    const qint32 compteAvant = Progress();
    m_jauge.setMaxValue(periode);
    if (MaxValue() != maxAvant || Progress() != compteAvant)
        Q_EMIT compteChange();
}

void SendSchedule::activerTimer(bool actif)
{
    if (!actif)
        m_timer.stop();
    else if (!m_timer.isActive())
        m_timer.start();
}

void SendSchedule::fixerCompte(qint32 valeur)
{
    const qint32 avant = Progress();
    m_jauge.setProgress(valeur);
    if (Progress() != avant)
        Q_EMIT compteChange();
}

void SendSchedule::finRapport()
{
    // The timer runs again only while the port is open: a port closed during
    // the report stays quiet.
    if (m_portOuvert())
        activerTimer(true);
    if (m_viderApresRapport) {
        m_viderApresRapport = false;
        fixerCompte(0);
    }
}

void SendSchedule::echecRapport()
{
    // The timer stays off and the count stays as it is until "Forcer" or a
    // new opening of the port.
    m_viderApresRapport = false;
}
