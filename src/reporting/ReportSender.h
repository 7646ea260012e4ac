#pragma once

#include "ReportClient.h"
#include "ReportOutbox.h"

#include <QDateTime>
#include <QObject>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

struct Settings;

// How a call of send() ended, for the schedule that called it.
enum class IssueEnvoi
{
    Refuse, // no login or password: nothing sent
    Lance,  // the request is under way; termine() or echec() follows
    Ignore, // a report is already under way: this one is not started
    Garde,  // kept on disk for the delivery loop, which sends it when it can
    NonLu,  // the board is not being read: no report is made of it
};

// The report: send(), the report counter and the one-report-at-a-time
// rule. Every report is built here, from the reading, the settings and the
// counter, and put in the one outbox, which sends it through client(): at
// once (ImmediateDelivery, the default), or kept on disk and sent again until
// a server takes it (ReportDelivery, once garderDans() was called).
class ReportSender final : public QObject
{
    Q_OBJECT

public:
    // What the board reads at the moment of sending: the byte (none before
    // the first reading), and whether the board is really read.
    struct Lecture
    {
        std::optional<quint8> valeur;
        bool valide = false;
    };

    // The settings give the address, login, password and period at the
    // moment of sending; lecture gives the value. Both must outlive the sender.
    ReportSender(const Settings &parametres, std::function<Lecture()> lecture,
                 QObject *parent = nullptr);
    ~ReportSender() override;

    // From now on each report is kept in the queue given (open, and living
    // longer than the sender) and handed to the delivery loop, which sends it
    // again until a server takes it; a board that is not read gives no
    // report. Call while no report is under way.
    void garderDans(ReportQueue &file);
    // Whether reports are kept on disk (garderDans() was called).
    bool garde() const { return m_garde; }
    ReportOutbox &outbox() const { return *m_outbox; }

    // Builds and starts one report (or keeps it, see definirLivraison). Raises
    // Erreur for an address that cannot be used (the report's number is then
    // used up all the same).
    IssueEnvoi send();

    // Keeps a change report for the delivery loop: the byte after the change,
    // how many changes it stands for, and when the (last) one happened, which
    // gives its DATE and INSTANT; it takes the next number. Nothing is made
    // without the queue or without a login and password (the periodic
    // reports say those are missing). True when it was kept.
    bool garderChangement(quint8 valeur, qint32 changements, const QDateTime &instant);

    // What every report made from now on carries after its other fields
    // (Rapport::champsCompteurs()), asked as the report is made; none, or
    // empty fields, for a report as it always was.
    void definirCompteurs(std::function<QByteArray()> champs) { m_compteurs = std::move(champs); }

    // Drops the report under way, if any, without a signal; a kept report
    // under way stays kept.
    void abandonner();

    bool enCours() const { return m_outbox->holdsSchedule(); }
    // Set while listeners of identifiantsManquants() run (a message box).
    bool refusOuvert() const { return m_refusOuvert; }
    // The number of reports that passed the credential check; the last one's NUMERO.
    qint32 CompteurRapports() const { return m_compteur; }

    ReportClient &client() { return m_client; }
    const ReportClient &client() const { return m_client; }

Q_SIGNALS:
    // The login or the password is empty: nothing is sent.
    void identifiantsManquants();
    // The credentials are there and a report to send at once is about to
    // be built.
    void avantEnvoi();
    // A report ended (see ReportIssue). Delivered: client() has the reply's
    // body and both addresses.
    void ended(const QueuedReport &report, ReportIssue issue, const QString &message);

private:
    const Settings &m_parametres;
    std::function<Lecture()> m_lecture;
    std::function<QByteArray()> m_compteurs;
    IssueEnvoi garder();
    // The report of now: its date, the next number, the value read, the period.
    QueuedReport nouveauRapport(std::optional<quint8> valeur);
    // "yyyy-MM-dd HH:mm:ss" of now, the report's DATE.
    static QString horodatageMaintenant();
    // The report counter, one more (back to 1 after the largest number).
    qint32 numeroSuivant();

    void prendre(std::unique_ptr<ReportOutbox> outbox);
    Rapport::Acces acces() const;

    ReportClient m_client;
    // After the client: the outbox drops its attempt before the client goes.
    std::unique_ptr<ReportOutbox> m_outbox;
    qint32 m_compteur = 0;
    bool m_garde = false;
    bool m_refusOuvert = false;
};
