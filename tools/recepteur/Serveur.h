#pragma once

#include "Base.h"
#include "Comptes.h"

#include <QFile>
#include <QHostAddress>
#include <QObject>
#include <QSet>
#include <QTcpServer>
#include <optional>

class Connexion;

// The receiver's HTTP side: a POST to any path is a report; GET serves the
// history page, its data and the CSV export. Every answer closes the
// connection, as HTTP/1.0 does.
class Serveur final : public QObject
{
    Q_OBJECT

public:
    static constexpr int maxConnexions = 200;
    static constexpr int delaiRequeteMs = 10000;

    Serveur(Base &base, std::optional<Comptes> comptes, QFile *csv, QObject *parent = nullptr);

    bool ecouter(const QHostAddress &adresse, quint16 port);
    // Why listening failed, in French (Qt's English text after it).
    QString erreur() const;
    quint16 port() const { return m_serveur.serverPort(); }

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
    void fin(Connexion *c);

    Base &m_base;
    std::optional<Comptes> m_comptes;
    QFile *m_csv;
    QTcpServer m_serveur;
    QSet<Connexion *> m_connexions;
    bool m_arret = false;
    bool m_csvEnPanne = false;
};
