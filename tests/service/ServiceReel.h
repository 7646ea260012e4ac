#pragma once

#include <QByteArray>
#include <QFile>
#include <QProcess>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QTest>
#include <QUuid>

#include <csignal>
#include <sys/types.h>

// The environment of a box with no screen: no display of any kind, and no
// systemd unless the test plays systemd's part itself.
inline QProcessEnvironment environnementSansEcran()
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const char *nom :
         {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "NOTIFY_SOCKET", "WATCHDOG_USEC",
          "WATCHDOG_PID", "STATE_DIRECTORY", "CONFIGURATION_DIRECTORY"})
        env.remove(QString::fromLatin1(nom));
    return env;
}

// The real tessivo-service in a process of its own, killed with its object
// whatever the test did before.
class ServiceReel final
{
public:
    ServiceReel() = default;
    ~ServiceReel() { tuer(); }
    ServiceReel(const ServiceReel &) = delete;
    ServiceReel &operator=(const ServiceReel &) = delete;

    bool demarrer(const QStringList &arguments,
                  const QProcessEnvironment &env = environnementSansEcran())
    {
        m_journal.clear();
        m_processus.setProgram(QStringLiteral(TESSIVO_SERVICE));
        m_processus.setArguments(arguments);
        m_processus.setProcessEnvironment(env);
        m_processus.start();
        return m_processus.waitForStarted(5'000);
    }

    // Everything written on standard error so far.
    const QByteArray &journal()
    {
        m_journal += m_processus.readAllStandardError();
        return m_journal;
    }
    QList<QByteArray> lignes()
    {
        QList<QByteArray> l = journal().split('\n');
        if (!l.isEmpty() && l.last().isEmpty())
            l.removeLast();
        return l;
    }
    qsizetype compter(QByteArrayView texte) { return journal().count(texte); }
    bool attendreLigne(QByteArrayView texte, int ms = 15'000)
    {
        return QTest::qWaitFor([&] { return journal().contains(texte); }, ms);
    }

    // A signal as a service manager sends it; true when the process ended
    // within ms.
    bool signaler(int signal, int ms)
    {
        const qint64 pid = m_processus.processId();
        if (pid <= 0)
            return false;
        ::kill(pid_t(pid), signal);
        const bool fini = m_processus.waitForFinished(ms);
        journal();
        return fini;
    }

    void tuer()
    {
        if (m_processus.state() == QProcess::NotRunning)
            return;
        m_processus.kill();
        m_processus.waitForFinished(10'000);
    }

    qint64 pid() const { return m_processus.processId(); }
    QProcess &processus() { return m_processus; }

private:
    QProcess m_processus;
    QByteArray m_journal;
};

// One report as the receiver stored it.
struct RapportRecu
{
    QString login;
    qint64 numero = 0;
    QVariant valdec;
    QString date;
    qint64 periode = 0;
    qint64 recu = 0; // ms since the epoch
};

// What the receiver stored in its SQLite base, in the order it arrived.
inline QList<RapportRecu> rapportsRecus(const QString &base)
{
    QList<RapportRecu> resultat;
    if (!QFile::exists(base))
        return resultat;
    const QString nom = QUuid::createUuid().toString();
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), nom);
        db.setDatabaseName(base);
        db.setConnectOptions(QStringLiteral("QSQLITE_OPEN_READONLY;QSQLITE_BUSY_TIMEOUT=5000"));
        if (db.open()) {
            QSqlQuery q(db);
            if (q.exec(QStringLiteral("SELECT login, numero, valdec, date_rapport, periode, recu "
                                      "FROM rapports ORDER BY id"))) {
                while (q.next())
                    resultat.append({q.value(0).toString(), q.value(1).toLongLong(), q.value(2),
                                     q.value(3).toString(), q.value(4).toLongLong(),
                                     q.value(5).toLongLong()});
            }
        }
    }
    QSqlDatabase::removeDatabase(nom);
    return resultat;
}

// The settings of a board on COM3, reporting every second; enPlus is
// added to [HTTP].
inline QString ecrireParametres(const QString &dossier, const QString &peripherique,
                                const QString &adresse, const QByteArray &periode = "1",
                                const QByteArray &enPlus = {})
{
    const QString chemin = dossier + QStringLiteral("/Parametrage.ini");
    QFile f(chemin);
    if (!f.open(QIODevice::WriteOnly))
        return {};
    f.write("[COM]\nCOM=COM3\nCOM3=" + peripherique.toUtf8() +
            "\n[HTTP]\nLOGIN=jean\nPASS=secret\nENVOI=1\nPERIODE=" + periode +
            "\nADRESSE=" + adresse.toUtf8() + "\n" + enPlus);
    return chemin;
}
