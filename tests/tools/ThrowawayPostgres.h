/*
 * Runs a private PostgreSQL server for tests. start() finds the server binaries, checks the Qt
 * QPSQL driver, takes a free loopback port, runs initdb into the temporary folder, puts a password
 * rule at the top of pg_hba.conf, and launches pg_ctl. stop(), also called by the destructor,
 * shuts it down fast. newDatabase() and newProtectedDatabase() connect as the postgres superuser
 * through a short-lived named Qt connection and create numbered databases, returning the URLs the
 * receiver takes as --base. Every external command goes through run(), which wraps it in runuser
 * when the test runs as root; start() must succeed before the database helpers are used.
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
class ThrowawayPostgres final
{
public:
    // Stops the server in the body, before m_folder is destroyed and removes the data folder the
    // server is still using.
    ~ThrowawayPostgres() { stop(); }

    // Empty when it runs; otherwise why it cannot (for QSKIP).
    QString start()
    {
        // Version folders come in reverse name order, so "16" is tried before "15". The first one
        // holding pg_ctl sets m_bin, with a trailing slash that the tool names below are appended
        // to.
        const QStringList versions =
            QDir(QStringLiteral("/usr/lib/postgresql"))
                .entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name | QDir::Reversed);
        for (const QString &v : versions) {
            if (QFile::exists(QStringLiteral("/usr/lib/postgresql/%1/bin/pg_ctl").arg(v))) {
                m_bin = QStringLiteral("/usr/lib/postgresql/%1/bin/").arg(v);
                break;
            }
        }
        // Empty when the folder is missing or no version in it has pg_ctl.
        if (m_bin.isEmpty())
            return QStringLiteral("PostgreSQL n'est pas installé (paquet postgresql)");
        if (!QSqlDatabase::isDriverAvailable(QStringLiteral("QPSQL")))
            return QStringLiteral("pilote QPSQL absent (paquet libqt6sql6-psql)");
        // As root, m_user makes run() start every tool as postgres. The temporary folder is handed
        // to that account so initdb, the log and the socket can be written there.
        if (::geteuid() == 0) {
            const passwd *pw = ::getpwnam("postgres");
            if (!pw)
                return QStringLiteral("en root, il faut le compte « postgres » pour lancer le "
                                      "serveur");
            m_user = QStringLiteral("postgres");
            if (::chown(qPrintable(m_folder.path()), pw->pw_uid, pw->pw_gid) != 0)
                return QStringLiteral("chown du dossier temporaire impossible");
        }
        {
            // Port 0 lets the kernel pick a free loopback port. The probe is closed at the end of
            // this scope, freeing that port for the server.
            QTcpServer probe;
            probe.listen(QHostAddress::LocalHost);
            m_port = probe.serverPort();
        }
        // The same "donnees" name is rebuilt by stop() to find the cluster.
        const QString data = m_folder.filePath(QStringLiteral("donnees"));
        QString output;
        // The superuser is postgres with trust authentication, which is why the helpers below
        // connect without a password. --no-sync only makes initdb faster.
        if (!run({m_bin + QStringLiteral("initdb"), QStringLiteral("-D"), data,
                  QStringLiteral("-U"), QStringLiteral("postgres"), QStringLiteral("--auth=trust"),
                  QStringLiteral("-E"), QStringLiteral("UTF8"), QStringLiteral("--no-sync")},
                 output))
            return QStringLiteral("initdb a échoué : ") + output;
        {
            // Everyone is trusted, but the members of "proteges" must give
            // their password (newProtectedDatabase).
            QFile hba(data + QStringLiteral("/pg_hba.conf"));
            // ReadWrite because the existing rules are read and then rewritten in the same file.
            if (!hba.open(QIODevice::ReadWrite))
                return QStringLiteral("pg_hba.conf illisible");
            const QByteArray rules = hba.readAll();
            // The file is emptied and the new rule written ahead of the old ones. pg_hba.conf is
            // matched top to bottom, so the rule for members of proteges must come before the
            // trust lines to take effect.
            hba.resize(0);
            hba.write("host all +proteges 127.0.0.1/32 scram-sha-256\n" + rules);
        }
        const QString options = QStringLiteral("-c listen_addresses=127.0.0.1 -p %1 -k %2 "
                                               "-c fsync=off")
                                    .arg(m_port)
                                    .arg(m_folder.path());
        // -w makes pg_ctl wait until the server accepts connections, so start() returns only when
        // it is usable. -l sends the server log to "journal" in the folder.
        if (!run({m_bin + QStringLiteral("pg_ctl"), QStringLiteral("-D"), data,
                  QStringLiteral("-o"), options, QStringLiteral("-l"),
                  m_folder.filePath(QStringLiteral("journal")), QStringLiteral("-w"),
                  QStringLiteral("start")},
                 output))
            return QStringLiteral("pg_ctl start a échoué : ") + output;
        // Set only on success, so stop() and the destructor do nothing after a failed start.
        m_started = true;
        return {};
    }

    void stop()
    {
        if (!m_started)
            return;
        // Cleared first, so the destructor's call after an explicit stop() returns early. The
        // command's output and result are not used.
        m_started = false;
        QString output;
        run({m_bin + QStringLiteral("pg_ctl"), QStringLiteral("-D"),
             m_folder.filePath(QStringLiteral("donnees")), QStringLiteral("-m"),
             QStringLiteral("fast"), QStringLiteral("-w"), QStringLiteral("stop")},
            output);
    }

    // A new empty database, and the receiver's --base for it.
    QString newDatabase()
    {
        // The counter is shared with newProtectedDatabase(), so names run essai1, essai2, … across
        // both helpers and never repeat within one server.
        const QString name = QStringLiteral("essai%1").arg(++m_databaseCount);
        {
            // A named connection keeps clear of the default one. The inner scope destroys db
            // before removeDatabase(), which Qt expects for a connection no longer in use.
            QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"),
                                                        QStringLiteral("administration"));
            db.setHostName(QStringLiteral("127.0.0.1"));
            db.setPort(m_port);
            db.setUserName(QStringLiteral("postgres"));
            db.setDatabaseName(QStringLiteral("postgres"));
            // When the connection fails, nothing is created, but the URL below is still returned.
            if (db.open())
                QSqlQuery(db).exec(QStringLiteral("CREATE DATABASE ") + name);
            db.close();
        }
        QSqlDatabase::removeDatabase(QStringLiteral("administration"));
        // No password in the URL: postgres is trusted on loopback.
        return QStringLiteral("postgresql://postgres@127.0.0.1:%1/%2").arg(m_port).arg(name);
    }

    // A new empty database owned by a login that must give this password,
    // and the receiver's --base for it, without the password.
    QString newProtectedDatabase(const QString &password)
    {
        const QString name = QStringLiteral("essai%1").arg(++m_databaseCount);
        // The login takes the same number as the database, e.g. protege2 owns essai2.
        const QString login = QStringLiteral("protege%1").arg(m_databaseCount);
        {
            QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"),
                                                        QStringLiteral("administration"));
            db.setHostName(QStringLiteral("127.0.0.1"));
            db.setPort(m_port);
            db.setUserName(QStringLiteral("postgres"));
            db.setDatabaseName(QStringLiteral("postgres"));
            if (db.open()) {
                QSqlQuery q(db);
                // proteges is the group that the pg_hba rule names as +proteges; membership is
                // what makes the password rule apply to the login. On a later call the role
                // already exists, this statement fails, and the following ones still run.
                q.exec(QStringLiteral("CREATE ROLE proteges NOLOGIN"));
                q.exec(QStringLiteral("CREATE ROLE %1 LOGIN PASSWORD '%2' IN ROLE proteges")
                           .arg(login, password));
                q.exec(QStringLiteral("CREATE DATABASE %1 OWNER %2").arg(name, login));
            }
            db.close();
        }
        QSqlDatabase::removeDatabase(QStringLiteral("administration"));
        // The URL holds the login but no password; the password has to reach the receiver some
        // other way.
        return QStringLiteral("postgresql://%1@127.0.0.1:%2/%3").arg(login).arg(m_port).arg(name);
    }

private:
    // Returns true only when the command finished within 60 s, exited normally and returned 0. Its
    // stdout and stderr, merged, come back in output either way.
    bool run(QStringList command, QString &output)
    {
        // As root, runuser -u postgres -- goes in front, so the program name below becomes
        // runuser.
        if (!m_user.isEmpty())
            command = QStringList{QStringLiteral("runuser"), QStringLiteral("-u"), m_user,
                                  QStringLiteral("--")} +
                      command;
        QProcess p;
        p.setProcessChannelMode(QProcess::MergedChannels);
        p.setWorkingDirectory(m_folder.path());
        // takeFirst() removes the program from the list, leaving only its arguments.
        p.start(command.takeFirst(), command);
        const bool finished = p.waitForFinished(60000);
        output = QString::fromLocal8Bit(p.readAll());
        return finished && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
    }

    // Holds the cluster, the server log and the Unix socket; it is created with the object and
    // deleted with it.
    QTemporaryDir m_folder;
    QString m_bin;
    QString m_user;
    quint16 m_port = 0;
    int m_databaseCount = 0;
    bool m_started = false;
};
