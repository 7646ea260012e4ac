// The report: ENVOI_HTTP and what the window does at its end.

#include "Envoi.h"
#include "ReportClient.h"
#include "ReportRequest.h"

#include "../acquisition/PortSwitch.h"
#include "../shell/Messages.h"
#include "../shell/TGauge.h"
#include "../shell/TSpinEdit.h"
#include "../shell/UnitTessivo_HTTP.h"

#include <QDateTime>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTimer>

#include <limits>

namespace {
// Program-wide: the number of reports that passed the credential check.
qint32 compteurRapports = 0;
} // namespace

qint32 CompteurRapports()
{
    return compteurRapports;
}

void reinitialiserCompteurRapports()
{
    compteurRapports = 0;
}

IssueEnvoi TForm1::ENVOI_HTTP()
{
    if (m_rapportEnCours)
        return IssueEnvoi::Ignore;
    if (EditLogin->text().isEmpty() || EditPass->text().isEmpty()) {
        // Ticks that fall while this message is open start no attempt of their own.
        m_refusOuvert = true;
        ShowMessage(QStringLiteral("Vous devez indiquer un login et un mot de passe!"));
        m_refusOuvert = false;
        return IssueEnvoi::Refuse;
    }
    activerTimer(false);

    const QString adresse = Rapport::sansSautsDeLigne(EditHTTP->toPlainText());
    const QString requete = Rapport::requete(EditLogin->text(), EditPass->text());
    const QString valdec = EditVALDEC->text();
    // The date is read before the time, so a report built across midnight
    // carries the old day with a time just after it.
    const QDate date = QDate::currentDate();
    const QTime heure = QTime::currentTime();
    const qint32 periode = SpinEdit->Value();
    // The number is used up even when the exchange then fails: the server
    // sees the gap.
    compteurRapports =
        compteurRapports == std::numeric_limits<qint32>::max() ? 1 : compteurRapports + 1;
    const QByteArray corps =
        Rapport::corps(valdec, Rapport::horodatage(date, heure), periode, compteurRapports);

    NMHTTP1->post(Rapport::adresseRequete(adresse, requete), corps);
    m_rapportEnCours = true;
    return IssueEnvoi::Lance;
}

void TForm1::finRapport()
{
    m_rapportEnCours = false;
    EditLocalIP->setText(NMHTTP1->adresseLocale());
    EditRemoteIP->setText(NMHTTP1->adresseDistante());
    const QString reponse = QString::fromUtf8(NMHTTP1->Body());
    if (Memo1->toPlainText() != reponse)
        Memo1->setPlainText(reponse);
    // The timer runs again only while the port is open: a port closed during
    // the report stays quiet.
    if (PortOuvert())
        activerTimer(true);
    if (m_viderApresRapport) {
        m_viderApresRapport = false;
        Gauge->setProgress(0);
    }
    Q_EMIT rapportTermine(true);
}

void TForm1::echecRapport(const QString &message)
{
    // The timer stays off and the bar stays as it is until "Forcer" or a new
    // opening of the port.
    m_rapportEnCours = false;
    m_viderApresRapport = false;
    afficherErreur(message);
    Q_EMIT rapportTermine(false);
}
