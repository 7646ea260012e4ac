/*
 * demarrer finds a PostgreSQL install, builds a cluster in m_dossier and starts it on a free
 * loopback port. It returns a reason instead when something is missing. After a successful start,
 * nouvelleBase and nouvelleBaseProtegee each create a database through a short-lived admin
 * connection and return a connection URL. Every external command goes through lancer, which runs
 * it as the "postgres" account when m_utilisateur is set. arreter, also called by the destructor,
 * stops the server only if demarrer got all the way through.
 */
#pragma once

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTemporaryDir>

#include <pwd.h>
#include <unistd.h>

// A PostgreSQL server of the test's own: initdb into a temporary folder,
// listening on loopback only, stopped and removed at the end. PostgreSQL
// refuses to run as root, so as root it runs as the "postgres" account.
class PostgresJetable final
{
public:
    ~PostgresJetable() { arreter(); }

    // Empty when it runs; otherwise why it cannot (for QSKIP).
    QString demarrer()
    {
        // Reversed name order: with folders 15 and 16, 16 is tried first. The first folder holding
        // pg_ctl supplies m_bin, which keeps its trailing slash so tool names can be appended.
        const QStringList dossiers =
            QDir(QStringLiteral("/usr/lib/postgresql"))
                .entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name | QDir::Reversed);
        for (const QString &v : dossiers) {
            if (QFile::exists(QStringLiteral("/usr/lib/postgresql/%1/bin/pg_ctl").arg(v))) {
                m_bin = QStringLiteral("/usr/lib/postgresql/%1/bin/").arg(v);
                break;
            }
        }
        if (m_bin.isEmpty())
            return QStringLiteral("PostgreSQL n'est pas installé (paquet postgresql)");
        if (!QSqlDatabase::isDriverAvailable(QStringLiteral("QPSQL")))
            return QStringLiteral("pilote QPSQL absent (paquet libqt6sql6-psql)");
        // As root, every tool is run as "postgres", so that account must own the temporary folder.
        // initdb writes the data there, and the server puts its socket and journal there.
        if (::geteuid() == 0) {
            const passwd *pw = ::getpwnam("postgres");
            if (!pw)
                return QStringLiteral("en root, il faut le compte « postgres » pour lancer le "
                                      "serveur");
            m_utilisateur = QStringLiteral("postgres");
            if (::chown(qPrintable(m_dossier.path()), pw->pw_uid, pw->pw_gid) != 0)
                return QStringLiteral("chown du dossier temporaire impossible");
        }
        {
            // The system assigns a free port to this listener. The scope closes it, so the port is
            // free again before pg_ctl binds it.
            QTcpServer libre;
            libre.listen(QHostAddress::LocalHost);
            m_port = libre.serverPort();
        }
        const QString donnees = m_dossier.filePath(QStringLiteral("donnees"));
        QString sortie;
        // Superuser "postgres", trust authentication by default, UTF8 encoding. --no-sync skips
        // the flushes to disk, since the cluster is thrown away.
        if (!lancer({m_bin + QStringLiteral("initdb"), QStringLiteral("-D"), donnees,
                     QStringLiteral("-U"), QStringLiteral("postgres"),
                     QStringLiteral("--auth=trust"), QStringLiteral("-E"), QStringLiteral("UTF8"),
                     QStringLiteral("--no-sync")},
                    sortie))
            return QStringLiteral("initdb a échoué : ") + sortie;
        {
            // Everyone is trusted, but the members of "proteges" must give
            // their password (nouvelleBaseProtegee).
            QFile hba(donnees + QStringLiteral("/pg_hba.conf"));
            if (!hba.open(QIODevice::ReadWrite))
                return QStringLiteral("pg_hba.conf illisible");
            const QByteArray regles = hba.readAll();
            hba.resize(0);
            hba.write("host all +proteges 127.0.0.1/32 scram-sha-256\n" + regles);
        }
        // -k puts the Unix socket in the temporary folder. With fsync off, writes are not flushed.
        const QString options = QStringLiteral("-c listen_addresses=127.0.0.1 -p %1 -k %2 "
                                               "-c fsync=off")
                                    .arg(m_port)
                                    .arg(m_dossier.path());
        // -w makes pg_ctl return only once the server is up or has failed. -l sends the server's
        // log to "journal".
        if (!lancer({m_bin + QStringLiteral("pg_ctl"), QStringLiteral("-D"), donnees,
                     QStringLiteral("-o"), options, QStringLiteral("-l"),
                     m_dossier.filePath(QStringLiteral("journal")), QStringLiteral("-w"),
                     QStringLiteral("start")},
                    sortie))
            return QStringLiteral("pg_ctl start a échoué : ") + sortie;
        // Set only here, so after a failed start arreter has nothing to stop.
        m_demarre = true;
        return {};
    }

    void arreter()
    {
        if (!m_demarre)
            return;
        // Cleared before stopping, so a second call does nothing, for example the destructor after
        // an explicit arreter.
        m_demarre = false;
        QString sortie;
        lancer({m_bin + QStringLiteral("pg_ctl"), QStringLiteral("-D"),
                m_dossier.filePath(QStringLiteral("donnees")), QStringLiteral("-m"),
                QStringLiteral("fast"), QStringLiteral("-w"), QStringLiteral("stop")},
               sortie);
    }

    // A new empty database, and the receiver's --base for it.
    QString nouvelleBase()
    {
        // m_bases is shared with nouvelleBaseProtegee, so names run essai1, essai2… and never
        // repeat on one server.
        const QString nom = QStringLiteral("essai%1").arg(++m_bases);
        {
            // The inner scope destroys db before removeDatabase, so no copy of the connection is
            // still in use when it is removed.
            QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"),
                                                        QStringLiteral("administration"));
            db.setHostName(QStringLiteral("127.0.0.1"));
            db.setPort(m_port);
            db.setUserName(QStringLiteral("postgres"));
            db.setDatabaseName(QStringLiteral("postgres"));
            // If open or CREATE DATABASE fails, the same URL is still returned; the failure only
            // shows when the receiver connects.
            if (db.open())
                QSqlQuery(db).exec(QStringLiteral("CREATE DATABASE ") + nom);
            db.close();
        }
        QSqlDatabase::removeDatabase(QStringLiteral("administration"));
        return QStringLiteral("postgresql://postgres@127.0.0.1:%1/%2").arg(m_port).arg(nom);
    }

    // A new empty database owned by a login that must give this password,
    // and the receiver's --base for it, without the password.
    QString nouvelleBaseProtegee(const QString &motDePasse)
    {
        const QString nom = QStringLiteral("essai%1").arg(++m_bases);
        const QString login = QStringLiteral("protege%1").arg(m_bases);
        {
            QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"),
                                                        QStringLiteral("administration"));
            db.setHostName(QStringLiteral("127.0.0.1"));
            db.setPort(m_port);
            db.setUserName(QStringLiteral("postgres"));
            db.setDatabaseName(QStringLiteral("postgres"));
            if (db.open()) {
                QSqlQuery q(db);
                // This succeeds only on the first call; later calls fail because the role exists.
                // Errors are ignored, so the login and database below are still created.
                q.exec(QStringLiteral("CREATE ROLE proteges NOLOGIN"));
                q.exec(QStringLiteral("CREATE ROLE %1 LOGIN PASSWORD '%2' IN ROLE proteges")
                           .arg(login, motDePasse));
                q.exec(QStringLiteral("CREATE DATABASE %1 OWNER %2").arg(nom, login));
            }
            db.close();
        }
        QSqlDatabase::removeDatabase(QStringLiteral("administration"));
        return QStringLiteral("postgresql://%1@127.0.0.1:%2/%3").arg(login).arg(m_port).arg(nom);
    }

private:
    bool lancer(QStringList commande, QString &sortie)
    {
        // For example, {pg_ctl, …} becomes {runuser, -u, postgres, --, pg_ctl, …}.
        if (!m_utilisateur.isEmpty())
            commande = QStringList{QStringLiteral("runuser"), QStringLiteral("-u"), m_utilisateur,
                                   QStringLiteral("--")} +
                       commande;
        QProcess p;
        // Merged channels, so sortie carries the error messages the callers put in their skip
        // reasons.
        p.setProcessChannelMode(QProcess::MergedChannels);
        p.setWorkingDirectory(m_dossier.path());
        // The first element is the program and the rest are its arguments, which is why commande
        // is taken by value.
        p.start(commande.takeFirst(), commande);
        // Waits up to 60 s. The output is read even after a timeout, and a timeout counts as
        // failure.
        const bool fini = p.waitForFinished(60000);
        sortie = QString::fromLocal8Bit(p.readAll());
        return fini && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
    }

    QTemporaryDir m_dossier;
    QString m_bin;
    QString m_utilisateur;
    quint16 m_port = 0;
    int m_bases = 0;
    bool m_demarre = false;
};
