#pragma once

#include <server/alerts/AlertRules.h>
#include <server/storage/Store.h>

#include <QHash>
#include <QNetworkAccessManager>
#include <QObject>
#include <QTimer>
#include <array>
#include <optional>

class QNetworkReply;
class QProcess;

// Watches the boards' deadlines and sends the outbox's notifications, on
// the event loop but never in a report's way: a hook's POST and sendmail
// run asynchronously, each with its own time limit, a few at once; the
// intake only writes rows to the outbox.
//
// Each notification is taken from the base for its time limit and a margin
// (its next try moved past them): after a crash it waits that long, then
// is tried again. At least once, then.
class Notifier final : public QObject
{
    Q_OBJECT

public:
    struct Options
    {
        qint64 marge = 30 * 1000; // a board's deadline: 2 x UPDATE + marge
        QString sendmail = QStringLiteral("/usr/sbin/sendmail");
        qint64 delai = 10 * 1000;          // one try's time limit
        qint64 abandon = 24 * 3600 * 1000; // to the dead letters after that, since first due
        int enParallele = 8;
    };

    // Without rules, boards are still watched and events kept; nothing is sent.
    Notifier(Store &base, std::optional<AlertRules> regles, Options options,
             QObject *parent = nullptr);
    ~Notifier() override;

    // Something may be due: looked at as soon as the event loop is free.
    void reveiller();
    // Since start: notifications delivered, tries that failed, and
    // notifications abandoned to the dead letters.
    std::array<qint64, 3> bilan() const { return {m_livrees, m_echecs, m_abandonnees}; }
    // Stops sending: tries under way are dropped (taken, they are tried
    // again after their time limit).
    void arreter();

private:
    void tour();
    void notifier();
    void envoyer();
    void envoyerWebhook(const Notification &n);
    void envoyerCourriel(const Notification &n);
    void terminer(const Notification &n, const QString &erreur);

    Store &m_base;
    std::optional<AlertRules> m_regles;
    Options m_options;
    qint64 m_demarrage = 0;
    QTimer m_tour;
    bool m_reveil = false;
    bool m_arret = false;
    QNetworkAccessManager m_reseau;
    qint64 m_livrees = 0;
    qint64 m_echecs = 0;
    qint64 m_abandonnees = 0;
    // The tries under way, by the notification's id.
    QHash<qint64, QObject *> m_enCours;
};
