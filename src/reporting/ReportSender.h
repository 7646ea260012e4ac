#pragma once

#include "ReportClient.h"

#include <QObject>
#include <QString>

#include <functional>

struct Settings;

// How a call of ENVOI_HTTP ended, for the schedule that called it.
enum class IssueEnvoi
{
    Refuse, // no login or password: nothing sent
    Lance,  // the request is under way; termine() or echec() follows
    Ignore, // a report is already under way: this one is not started
    Garde,  // kept on disk for the delivery loop, which sends it when it can
    NonLu,  // the board is not being read: no report is made of it
};

class ReportDelivery;

// The report: ENVOI_HTTP, the report counter and the one-report-at-a-time
// rule, over the HTTP client NMHTTP1.
class ReportSender final : public QObject
{
    Q_OBJECT

public:
    // What the board reads at the moment of sending: the value as the
    // window shows it (empty before the first reading), and whether the
    // board is really read.
    struct Lecture
    {
        QString valdec;
        bool valide = false;
    };

    // The settings give the address, login, password and period at the
    // moment of sending; lecture gives the value. Both must outlive the sender.
    ReportSender(const Settings &parametres, std::function<Lecture()> lecture,
                 QObject *parent = nullptr);

    // From now on each report is kept on disk and handed to the delivery
    // loop, which sends it again until a server takes it; a board that is not
    // read gives no report. Null goes back to sending at once.
    void definirLivraison(ReportDelivery *livraison) { m_livraison = livraison; }
    ReportDelivery *livraison() const { return m_livraison; }

    // Builds and starts one report (or keeps it, see definirLivraison). Raises
    // Erreur for an address that cannot be used (the report's number is then
    // used up all the same).
    IssueEnvoi ENVOI_HTTP();

    // Drops the report under way, if any, without a signal.
    void abandonner();

    bool enCours() const { return m_enCours; }
    // Set while listeners of identifiantsManquants() run (a message box).
    bool refusOuvert() const { return m_refusOuvert; }
    // The number of reports that passed the credential check; the last one's NUMERO.
    qint32 CompteurRapports() const { return m_compteur; }

    ReportClient &NMHTTP1() { return m_client; }
    const ReportClient &NMHTTP1() const { return m_client; }

Q_SIGNALS:
    // The login or the password is empty: nothing is sent.
    void identifiantsManquants();
    // The credentials are there and the report is about to be built.
    void avantEnvoi();
    // The reply is in: NMHTTP1() has its body and both addresses.
    void termine();
    void echec(const QString &message);

private:
    const Settings &m_parametres;
    std::function<Lecture()> m_lecture;
    ReportDelivery *m_livraison = nullptr;
    IssueEnvoi garder();
    // "yyyy-MM-dd HH:mm:ss" of now, the report's DATE.
    static QString horodatageMaintenant();
    // The report counter, one more (back to 1 after the largest number).
    qint32 numeroSuivant();

    ReportClient m_client;
    qint32 m_compteur = 0;
    bool m_enCours = false;
    bool m_refusOuvert = false;
};
