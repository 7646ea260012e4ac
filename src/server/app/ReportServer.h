#pragma once

#include "Base.h"
#include "Comptes.h"
#include "Lecteurs.h"
#include "Tentatives.h"

#include <QFile>
#include <QHostAddress>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QStringList>
#include <QTcpServer>
#include <QThreadPool>
#include <optional>

class Connexion;

// The receiver's HTTP side: a POST to any path is a report; GET serves the
// history page, its data and the CSV export. Every answer closes the
// connection, as HTTP/1.0 does.
//
// Reports come first: nothing a reader of the history does may hold one up.
// Exports leave in pieces as their client reads them, a few at once;
// readers' passwords are checked one at a time on a thread of their own.
class Serveur final : public QObject
{
    Q_OBJECT

public:
    static constexpr int maxConnexions = 200;
    static constexpr int delaiRequeteMs = 10000;
    // An answer whose client reads nothing for that long is dropped.
    static constexpr int delaiEcritureMs = 10000;
    static constexpr int maxExports = 4;
    // An export reads that many rows per query, and the next query waits
    // until less than seuilEcriture bytes are left to send: its memory
    // stays the same whatever the period.
    static constexpr int lignesParMorceau = 500;
    static constexpr qint64 seuilEcriture = 64 * 1024;

    Serveur(Base &base, std::optional<Comptes> comptes, QFile *csv, QObject *parent = nullptr);

    bool ecouter(const QHostAddress &adresse, quint16 port);
    // Why listening failed, in French (Qt's English text after it).
    QString erreur() const;
    quint16 port() const { return m_serveur.serverPort(); }

    // People who may read the history (page, data, export) from anywhere,
    // logging in. Without them, only this machine may, not through a proxy.
    void autoriserLecteurs(Lecteurs lecteurs);
    // Names that a page request's Host may carry besides an address of this
    // machine and localhost (the name behind which a proxy serves it).
    void autoriserHotes(const QStringList &noms);

    // Stops accepting, lets the requests under way finish (2 s at most),
    // then emits arrete().
    void arreter();

Q_SIGNALS:
    void arrete();

private:
    friend class Connexion;
    void accepter();
    void traiter(Connexion *c);
    void recevoirRapport(Connexion *c);
    void servirPage(Connexion *c);
    void repondrePage(Connexion *c);
    void exporter(Connexion *c, const QString &login, qint64 debut, qint64 fin);
    bool hoteConnu(const Connexion *c) const;
    bool refuserEssais(Connexion *c, const QHostAddress &pair);
    void verifierSuivante();
    void fin(Connexion *c);

    // A reader's login waiting for its password to be checked.
    struct Verification
    {
        QPointer<Connexion> connexion;
        QHostAddress pair;
        QByteArray cle;
        QString nom;
        QByteArray motDePasse;
    };

    Base &m_base;
    std::optional<Comptes> m_comptes;
    QFile *m_csv;
    QTcpServer m_serveur;
    QSet<Connexion *> m_connexions;
    bool m_arret = false;
    bool m_csvEnPanne = false;
    std::optional<Lecteurs> m_lecteurs;
    QStringList m_hotes;
    Tentatives m_tentatives;
    // Logins already checked, by a keyed hash of their Authorization header,
    // so that a page's every request does not cost a slow hash.
    QSet<QByteArray> m_identifies;
    QByteArray m_cleIdentifies;
    QList<Verification> m_aVerifier;
    std::optional<Verification> m_enVerification;
    // Last: it is destroyed first, waiting for a check under way that
    // still reads m_lecteurs.
    QThreadPool m_verificateur;
};
