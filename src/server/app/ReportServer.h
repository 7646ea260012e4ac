#pragma once

#include <server/http/FailedLogins.h>
#include <server/http/Router.h>
#include <server/page/HistoryPage.h>
#include <server/storage/Accounts.h>
#include <server/storage/Readers.h>
#include <server/storage/Store.h>

#include <QFile>
#include <QHostAddress>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QStringList>
#include <QTcpServer>
#include <QThreadPool>
#include <QTimer>
#include <optional>

class HttpConnection;

// The receiver's HTTP side: a POST to any path is a report; GET serves the
// history page, its data and the CSV export. Every answer closes the
// connection, as HTTP/1.0 does.
//
// Reports come first: nothing a reader of the history does may hold one up.
// Exports leave in pieces as their client reads them, a few at once;
// readers' passwords are checked one at a time on a thread of their own.
class ReportServer final : public QObject
{
    Q_OBJECT

public:
    static constexpr int maxConnexions = 200;
    // Reports that arrive together are written in one transaction: once
    // the lot holds tailleLot of them, or fenetreLot ms after its first.
    // With no window, the lot is what was read by the next turn of the
    // event loop: a lone sender waits for nobody, and the reports that
    // come while a lot is written make the next one.
    static constexpr int tailleLot = 64;
    static constexpr int fenetreLot = 0;

    ReportServer(Store &base, std::optional<Accounts> comptes, QFile *csv,
                 QObject *parent = nullptr);

    bool ecouter(const QHostAddress &adresse, quint16 port);
    // Why listening failed, in French (Qt's English text after it).
    QString erreur() const;
    quint16 port() const { return m_serveur.serverPort(); }

    // People who may read the history (page, data, export) from anywhere,
    // logging in. Without them, only this machine may, not through a proxy.
    void autoriserLecteurs(Readers lecteurs);
    // Names that a page request's Host may carry besides an address of this
    // machine and localhost (the name behind which a proxy serves it).
    void autoriserHotes(const QStringList &noms);

    // Lots of another size or window, in ms.
    void regrouper(int taille, int fenetreMs);

    // Stops accepting, lets the requests under way finish (2 s at most),
    // then emits arrete().
    void arreter();

Q_SIGNALS:
    void arrete();

private:
    void accepter();
    void traiter(HttpConnection *c);
    void recevoirRapport(HttpConnection *c);
    void mettreEnLot(HttpConnection *c, ReceivedReport r);
    void ecrireLot();
    void repondreRapport(HttpConnection *c, const ReceivedReport &r,
                         ReportWriter::Resultat resultat);
    void copierCsv(const QString &ligne);
    // The history's gate: page() answers once the client may read.
    void servirPage(HttpConnection *c, const Router::Handler &page);
    bool hoteConnu(const HttpConnection *c) const;
    bool refuserEssais(HttpConnection *c, const QHostAddress &pair);
    void verifierSuivante();
    void fin(HttpConnection *c);

    // A reader's login waiting for its password to be checked.
    struct Verification
    {
        QPointer<HttpConnection> connexion;
        Router::Handler page;
        QHostAddress pair;
        QByteArray cle;
        QString nom;
        QByteArray motDePasse;
    };

    Store &m_base;
    std::optional<Accounts> m_comptes;
    QFile *m_csv;
    QTcpServer m_serveur;
    HistoryPage m_page;
    Router m_router;
    QSet<HttpConnection *> m_connexions;
    bool m_arret = false;
    bool m_csvEnPanne = false;
    std::optional<Readers> m_lecteurs;
    QStringList m_hotes;
    FailedLogins m_tentatives;
    // Logins already checked, by a keyed hash of their Authorization header,
    // so that a page's every request does not cost a slow hash.
    QSet<QByteArray> m_identifies;
    QByteArray m_cleIdentifies;
    QList<Verification> m_aVerifier;
    std::optional<Verification> m_enVerification;
    // The reports waiting for their lot's transaction.
    struct EnLot
    {
        QPointer<HttpConnection> connexion;
        ReceivedReport rapport;
    };
    QList<EnLot> m_lot;
    int m_tailleLot = tailleLot;
    QTimer m_fenetre;
    // Last: it is destroyed first, waiting for a check under way that
    // still reads m_lecteurs.
    QThreadPool m_verificateur;
};
