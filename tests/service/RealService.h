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
inline QProcessEnvironment headlessEnvironment()
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const char *name :
         {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "NOTIFY_SOCKET", "WATCHDOG_USEC",
          "WATCHDOG_PID", "STATE_DIRECTORY", "CONFIGURATION_DIRECTORY"})
        env.remove(QString::fromLatin1(name));
    return env;
}

// The real tessivo-service in a process of its own, killed with its object
// whatever the test did before.
class RealService final
{
public:
    RealService() = default;
    ~RealService() { kill(); }
    RealService(const RealService &) = delete;
    RealService &operator=(const RealService &) = delete;

    bool start(const QStringList &arguments, const QProcessEnvironment &env = headlessEnvironment())
    {
        m_journal.clear();
        m_process.setProgram(QStringLiteral(TESSIVO_SERVICE));
        m_process.setArguments(arguments);
        m_process.setProcessEnvironment(env);
        m_process.start();
        return m_process.waitForStarted(5'000);
    }

    // Everything written on standard error so far.
    const QByteArray &journal()
    {
        m_journal += m_process.readAllStandardError();
        return m_journal;
    }
    QList<QByteArray> lines()
    {
        QList<QByteArray> l = journal().split('\n');
        if (!l.isEmpty() && l.last().isEmpty())
            l.removeLast();
        return l;
    }
    qsizetype countQuery(QByteArrayView text) { return journal().count(text); }
    bool waitForLine(QByteArrayView text, int ms = 15'000)
    {
        return QTest::qWaitFor([&] { return journal().contains(text); }, ms);
    }

    // A signal as a service manager sends it; true when the process ended
    // within ms.
    bool sendSignal(int signal, int ms)
    {
        const qint64 pid = m_process.processId();
        if (pid <= 0)
            return false;
        ::kill(pid_t(pid), signal);
        const bool finished = m_process.waitForFinished(ms);
        journal();
        return finished;
    }

    void kill()
    {
        if (m_process.state() == QProcess::NotRunning)
            return;
        m_process.kill();
        m_process.waitForFinished(10'000);
    }

    qint64 pid() const { return m_process.processId(); }
    QProcess &process() { return m_process; }

private:
    QProcess m_process;
    QByteArray m_journal;
};

// One report as the receiver stored it.
struct StoredReport
{
    QString login;
    qint64 number = 0;
    QVariant valdec;
    QString date;
    qint64 period = 0;
    qint64 received = 0; // ms since the epoch
};

// What the receiver stored in its SQLite base, in the order it arrived.
inline QList<StoredReport> storedReports(const QString &base)
{
    QList<StoredReport> result;
    if (!QFile::exists(base))
        return result;
    const QString name = QUuid::createUuid().toString();
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
        db.setDatabaseName(base);
        db.setConnectOptions(QStringLiteral("QSQLITE_OPEN_READONLY;QSQLITE_BUSY_TIMEOUT=5000"));
        if (db.open()) {
            QSqlQuery q(db);
            if (q.exec(QStringLiteral("SELECT login, numero, valdec, date_rapport, periode, recu "
                                      "FROM rapports ORDER BY id"))) {
                while (q.next())
                    result.append({q.value(0).toString(), q.value(1).toLongLong(), q.value(2),
                                   q.value(3).toString(), q.value(4).toLongLong(),
                                   q.value(5).toLongLong()});
            }
        }
    }
    QSqlDatabase::removeDatabase(name);
    return result;
}

// The settings of a board on COM3, reporting every second; extra is
// added to [HTTP].
inline QString writeSettings(const QString &folder, const QString &device, const QString &address,
                             const QByteArray &period = "1", const QByteArray &extra = {})
{
    const QString path = folder + QStringLiteral("/Parametrage.ini");
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly))
        return {};
    f.write("[COM]\nCOM=COM3\nCOM3=" + device.toUtf8() +
            "\n[HTTP]\nLOGIN=jean\nPASS=secret\nENVOI=1\nPERIODE=" + period +
            "\nADRESSE=" + address.toUtf8() + "\n" + extra);
    return path;
}
