// The delivery loop against Python's http.server on loopback, told how to
// answer: a report that fails is kept and tried once a period, a refused one
// is set aside without holding the others back, and after an outage every
// kept report reaches the server once, in order, with its own fields.
#include "LogCapture.h"
#include <reporting/ReportClient.h>
#include <reporting/ReportDelivery.h>
#include <reporting/ReportQueue.h>

#include <QElapsedTimer>
#include <QProcess>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <functional>

#include <cerrno>
#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include "PythonServer.h"

namespace {

QueuedReport report(qint32 number)
{
    // Each report its own date, so that a report sent with another's fields
    // shows.
    return {.date = QStringLiteral("2026-03-0%1 08:15:%2")
                        .arg(number % 9 + 1)
                        .arg(number % 60, 2, 10, QLatin1Char('0')),
            .number = number,
            .valdec = QString::number(number * 7 % 256),
            .period = 60,
            .change = 0,
            .instant = {},
            .counters = {}};
}

QByteArray received(const QString &login, qint32 number)
{
    return login.toUtf8() + ' ' + report(number).body();
}

// A loopback port nobody listens on: a server that is down.
quint16 closedPort()
{
    QTcpServer s;
    s.listen(QHostAddress::LocalHost);
    return s.serverPort();
}

// Template, so that the branch for a member the tree lacks is never compiled.
template<typename D> bool setTotalTimeout(D &d, int ms)
{
    if constexpr (requires { d.totalMs; }) {
        d.totalMs = ms;
        return true;
    } else {
        return false;
    }
}

// A file system of its own, a few hundred KiB of memory (tmpfs), filled and
// freed at will: a full disk as the queue meets it. Mounting needs root.
class TinyDisk final
{
public:
    TinyDisk()
    {
        if (m_mountPoint.isValid() &&
            ::mount("tmpfs", QFile::encodeName(m_mountPoint.path()).constData(), "tmpfs", 0,
                    "size=256k") == 0)
            m_mounted = true;
    }
    ~TinyDisk()
    {
        if (m_mounted)
            ::umount2(QFile::encodeName(m_mountPoint.path()).constData(), MNT_DETACH);
    }
    TinyDisk(const TinyDisk &) = delete;
    TinyDisk &operator=(const TinyDisk &) = delete;

    bool mounted() const { return m_mounted; }
    QString path() const { return m_mountPoint.path(); }

    // Takes every free byte, to the last one.
    bool fill()
    {
        const QByteArray path = QFile::encodeName(m_mountPoint.filePath(QStringLiteral("plein")));
        const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        if (fd < 0)
            return false;
        const QByteArray bloc(4096, 'x');
        for (qsizetype size : {qsizetype(4096), qsizetype(512), qsizetype(1)}) {
            while (::write(fd, bloc.constData(), size_t(size)) > 0) {
            }
        }
        const bool full = errno == ENOSPC;
        ::close(fd);
        return full;
    }
    void release() { QFile::remove(m_mountPoint.filePath(QStringLiteral("plein"))); }

private:
    QTemporaryDir m_mountPoint;
    bool m_mounted = false;
};

} // namespace

class TstReportDelivery final : public QObject
{
    Q_OBJECT

    struct Fixture
    {
        QTemporaryDir folder;
        QString queueFolder;
        ReportQueue file{queueFolder};
        ReportClient client;
        QString login = QStringLiteral("pavure");
        QString address;
        ReportDelivery delivery{
            file, client, [this] {
                return ReportDelivery::Access{address, login, QStringLiteral("secret")};
            }};
        // Each way a report ended, as a QSignalSpy would hold it: the report,
        // then the message.
        QList<QList<QVariant>> delivered, kept, refused;

        // The queue in its own temporary folder, or in the one given.
        explicit Fixture(int replyMs = 2'000, const QString &elsewhere = {})
            : queueFolder(elsewhere.isEmpty() ? folder.path() : elsewhere)
        {
            file.open();
            client.setTimeouts({2'000, 2'000, replyMs});
            QObject::connect(
                &delivery, &ReportOutbox::ended, &delivery,
                [this](const QueuedReport &r, ReportIssue issue, const QString &message) {
                    const QList<QVariant> entry{QVariant::fromValue(r), message};
                    if (issue == ReportIssue::Delivered)
                        delivered << entry;
                    else if (issue == ReportIssue::Kept)
                        kept << entry;
                    else if (issue == ReportIssue::Refused)
                        refused << entry;
                });
        }
    };

private Q_SLOTS:
    void initTestCase()
    {
        if (QStandardPaths::findExecutable(QStringLiteral("python3")).isEmpty())
            QSKIP("python3 is not installed");
    }

    void serverDown()
    {
        PythonServer server;
        QVERIFY(server.start());
        Fixture b;
        QVERIFY(b.file.isOpen());
        b.address = server.address();
        LogCapture journal;

        b.delivery.add(report(1));
        QTRY_COMPARE(b.delivered.size(), 1);

        // Down: each period costs one attempt, on the oldest report.
        const quint16 port = server.port();
        server.stop();
        for (qint32 n = 2; n <= 5; ++n) {
            b.delivery.add(report(n));
            QTRY_COMPARE(b.kept.size(), n - 1);
            QCOMPARE(b.kept.last().at(0).value<QueuedReport>().number, 2);
            QCOMPARE(b.delivery.pending(), n - 1);
            QVERIFY(b.delivery.isPaused());
        }
        b.delivery.retry(); // a period with no new report
        QTRY_COMPARE(b.kept.size(), 5);
        QTest::qWait(300);
        QCOMPARE(b.kept.size(), 5);
        QVERIFY(b.kept.last().at(1).toString().contains(u"Connexion échoué"));

        // Back, with a new login meanwhile: the backlog goes out at once, in
        // order, each report with its own fields and the login of today.
        b.login = QStringLiteral("nouveau");
        QVERIFY(server.start(port));
        b.delivery.add(report(6));
        // The backlog is out once the catch-up is told: the queue is empty a
        // moment before the loop finds nothing left, and a report added in
        // that moment still belongs to the catch-up.
        const auto caughtUp = [&] {
            const QList<QByteArray> lines = journal.lines();
            return std::any_of(lines.cbegin(), lines.cend(),
                               [](const QByteArray &l) { return l.contains("Retard rattrapé"); });
        };
        QTRY_VERIFY(caughtUp());
        QCOMPARE(b.delivery.pending(), 0);
        b.delivery.add(report(7));
        QTRY_COMPARE(b.delivered.size(), 7);

        QList<QByteArray> expectations{received(QStringLiteral("pavure"), 1)};
        for (qint32 n = 2; n <= 7; ++n)
            expectations << received(QStringLiteral("nouveau"), n);
        // The server prints what it received before it answers, but its
        // output may reach the test after the reply: wait for it.
        QTRY_COMPARE(server.arrivals(), expectations);
        QCOMPARE(b.file.size(), 0);
        QCOMPARE(b.refused.size(), 0);

        // One warning for the outage, quieter lines for its other attempts,
        // a notice when the server is back and one when the backlog is out.
        QList<QByteArray> prefixes;
        for (const QByteArray &l : journal.lines())
            prefixes << l.left(3);
        QCOMPARE(prefixes, (QList<QByteArray>{"<4>", "<6>", "<6>", "<6>", "<6>", "<5>", "<5>"}));
        QVERIFY(journal.lines()[0].contains("Rapport n°2 du 2026-03-03 08:15:02 gardé"));
        QVERIFY(journal.lines()[5].contains("répond de nouveau"));
        QVERIFY2(journal.lines()[6].contains("5 rapports livrés"), journal.lines()[6].constData());
    }

    // Reports made between periods (change reports) while the server is
    // down: kept, and no attempt until the next period.
    void betweenPeriodsDuringOutage()
    {
        Fixture b;
        b.address = QStringLiteral("http://127.0.0.1:%1/r").arg(closedPort());
        b.delivery.add(report(1));
        QTRY_COMPARE(b.kept.size(), 1);
        QVERIFY(b.delivery.isPaused());
        for (qint32 n = 2; n <= 20; ++n) {
            b.delivery.add(report(n), true);
            QVERIFY(!b.delivery.isBusy());
        }
        QCOMPARE(b.delivery.pending(), 20);
        b.delivery.retry();
        QVERIFY(b.delivery.isBusy());
        QTRY_COMPARE(b.kept.size(), 2);
        QCOMPARE(b.kept.last().at(0).value<QueuedReport>().number, 1);
    }

    void keptUntilNextPeriod_data()
    {
        QTest::addColumn<QByteArray>("command");
        QTest::addColumn<bool>("serverStopped");
        QTest::addColumn<QString>("login");
        QTest::addColumn<QString>("message");

        const QString login = QStringLiteral("pavure");
        QTest::newRow("500") << QByteArray("statut 500") << false << login
                             << QStringLiteral("statut 500");
        QTest::newRow("503") << QByteArray("statut 503") << false << login
                             << QStringLiteral("statut 503");
        QTest::newRow("301") << QByteArray("statut 301") << false << login
                             << QStringLiteral("statut 301");
        // "Later" rather than "never": a server that limits guesses or
        // found the request slow takes the same report once asked again.
        QTest::newRow("429") << QByteArray("statut 429") << false << login
                             << QStringLiteral("statut 429");
        QTest::newRow("408") << QByteArray("statut 408") << false << login
                             << QStringLiteral("statut 408");
        QTest::newRow("reply cut short")
            << QByteArray("couper") << false << login << ReportClient::IncompleteReplyMessage;
        QTest::newRow("silent server")
            << QByteArray("silence") << false << login << ReportClient::ReplyTimeoutMessage;
        QTest::newRow("connection refused")
            << QByteArray() << true << login << QStringLiteral("Connexion échoué");
        QTest::newRow("no login") << QByteArray() << false << QString()
                                  << QStringLiteral("login et un mot de passe");
    }

    void keptUntilNextPeriod()
    {
        QFETCH(QByteArray, command);
        QFETCH(bool, serverStopped);
        QFETCH(QString, login);
        QFETCH(QString, message);

        PythonServer server;
        QVERIFY(server.start());
        if (!command.isEmpty())
            QVERIFY(server.command(command));
        const quint16 port = server.port();
        if (serverStopped)
            server.stop();
        Fixture b(500);
        b.address = server.address();
        b.login = login;
        LogCapture journal;
        const qsizetype perAttempt = serverStopped || login.isEmpty() ? 0 : 1;

        b.delivery.add(report(1));
        QTRY_COMPARE(b.kept.size(), 1);
        QVERIFY2(b.kept[0].at(1).toString().contains(message),
                 qPrintable(b.kept[0].at(1).toString()));
        QCOMPARE(b.kept[0].at(0).value<QueuedReport>().number, 1);
        QVERIFY(!journal.lines().isEmpty());
        QVERIFY(journal.lines()[0].startsWith("<4>Rapport n°1 "));

        // Nothing more until the next period, which tries the kept report
        // once again before the new one.
        QTest::qWait(700);
        QCOMPARE(b.kept.size(), 1);
        QTRY_COMPARE(server.arrivals().size(), perAttempt);
        b.delivery.add(report(2));
        QTRY_COMPARE(b.kept.size(), 2);
        QCOMPARE(b.kept[1].at(0).value<QueuedReport>().number, 1);
        QTRY_COMPARE(server.arrivals().size(), 2 * perAttempt);
        QCOMPARE(b.delivery.pending(), 2);

        // Mended: both go out, the kept one first.
        if (serverStopped)
            QVERIFY(server.start(port));
        else
            QVERIFY(server.command("statut 200"));
        b.login = QStringLiteral("pavure");
        b.delivery.retry();
        QTRY_COMPARE(b.delivered.size(), 2);
        QCOMPARE(b.delivery.pending(), 0);
        QTRY_COMPARE(server.arrivals().size(), 2 * perAttempt + 2);
        QCOMPARE(server.arrivals().mid(server.arrivals().size() - 2),
                 (QList<QByteArray>{received(login.isEmpty() ? QStringLiteral("pavure") : login, 1),
                                    received(QStringLiteral("pavure"), 2)}));
    }

    void waitsAsRetryAfterSays_data()
    {
        QTest::addColumn<int>("status");
        QTest::newRow("503") << 503;
        QTest::newRow("429") << 429;
    }

    // A full server answers "not now" with Retry-After: the report is kept,
    // periods in between try nothing, and the next attempt comes once that
    // wait and a random share of it have passed, a share drawn anew at each
    // answer. Then the backlog goes out, in order, each report once.
    void waitsAsRetryAfterSays()
    {
        QFETCH(int, status);
        PythonServer server;
        QVERIFY(server.start());
        QVERIFY(server.command("statut " + QByteArray::number(status) + " 1"));
        Fixture b;
        b.address = server.address();
        // When each answer came, and the wait it drew.
        QList<qint64> keptAt, waits;
        QElapsedTimer clock;
        clock.start();
        QObject::connect(&b.delivery, &ReportOutbox::ended, &b.delivery,
                         [&](const QueuedReport &, ReportIssue issue, const QString &) {
                             if (issue != ReportIssue::Kept)
                                 return;
                             keptAt << clock.elapsed();
                             waits << b.delivery.lastRetryWaitMs();
                         });

        b.delivery.add(report(1));
        QTRY_COMPARE(b.kept.size(), 1);
        QVERIFY2(b.kept[0].at(1).toString().contains(
                     QStringLiteral("statut %1, nouvel essai dans 1 s").arg(status)),
                 qPrintable(b.kept[0].at(1).toString()));
        QVERIFY(b.delivery.waitingAsAsked());
        // Periods meanwhile keep their reports and try nothing.
        for (qint32 n = 2; n <= 4; ++n) {
            b.delivery.add(report(n));
            QVERIFY(!b.delivery.isBusy());
        }
        b.delivery.retry();
        QVERIFY(!b.delivery.isBusy());

        // Asked again and again (each attempt on the oldest report), each
        // time after the wait drawn for it.
        QTRY_VERIFY_WITH_TIMEOUT(b.kept.size() >= 4, 20'000);
        for (qsizetype i = 0; i + 1 < keptAt.size(); ++i)
            QVERIFY2(keptAt[i + 1] - keptAt[i] >= waits[i],
                     qPrintable(QStringLiteral("answer %1 ms after the one before, %2 ms asked")
                                    .arg(keptAt[i + 1] - keptAt[i])
                                    .arg(waits[i])));
        for (const qint64 wait : waits)
            QVERIFY2(wait >= 1000 && wait <= 1000 * (1 + ReportDelivery::JitterShare),
                     qPrintable(QString::number(wait)));
        QVERIFY2(std::adjacent_find(waits.cbegin(), waits.cend(), std::not_equal_to<>()) !=
                     waits.cend(),
                 "the same jitter at every answer");

        // The server takes them again: nothing lost, nothing twice, in order.
        QVERIFY(server.command("statut 200"));
        QTRY_COMPARE_WITH_TIMEOUT(b.delivered.size(), 4, 10'000);
        QCOMPARE(b.delivery.pending(), 0);
        QCOMPARE(b.file.size(), 0);
        // Report 1 once an attempt, then the others once each.
        QTRY_VERIFY(server.arrivals().size() >= b.kept.size() + 4);
        const QList<QByteArray> arrivals = server.arrivals();
        QList<QByteArray> expectations(arrivals.size() - 3, received(b.login, 1));
        for (qint32 n = 2; n <= 4; ++n)
            expectations << received(b.login, n);
        QCOMPARE(arrivals, expectations);
        QCOMPARE(arrivals.size(), b.kept.size() + 4);
    }

    void refusedWithoutBlocking_data()
    {
        QTest::addColumn<int>("status");
        QTest::newRow("403") << 403;
        QTest::newRow("404") << 404;
    }

    void refusedWithoutBlocking()
    {
        QFETCH(int, status);
        PythonServer server;
        QVERIFY(server.start());
        QVERIFY(server.command("refuser 2 " + QByteArray::number(status)));
        Fixture b;
        b.address = server.address();
        LogCapture journal;

        for (qint32 n = 1; n <= 3; ++n)
            b.delivery.add(report(n));
        QTRY_COMPARE(b.delivered.size() + b.refused.size(), 3);
        QCOMPARE(b.refused.size(), 1);
        QCOMPARE(b.refused[0].at(0).value<QueuedReport>().number, 2);
        QCOMPARE(b.kept.size(), 0);
        QCOMPARE(b.delivery.pending(), 0);
        const QString login = QStringLiteral("pavure");
        QTRY_COMPARE(server.arrivals(), (QList<QByteArray>{received(login, 1), received(login, 2),
                                                           received(login, 3)}));

        QFile refused(b.file.refusedPath());
        QVERIFY(refused.open(QIODevice::ReadOnly));
        const QByteArray line = refused.readAll();
        QCOMPARE(line.count('\n'), 1);
        const QByteArray fields = '\t' + QByteArray::number(status) + '\t' + report(2).body() +
                                  '\t' + "statut " + QByteArray::number(status) + " pour 2\n";
        QVERIFY2(line.contains(fields), line.constData());
        QCOMPARE(journal.lines().size(), 1);
        QVERIFY(journal.lines()[0].startsWith("<4>Rapport n°2 "));
    }

    // The disk fills while the server is down: the reports made then are
    // held in memory, and the delivered ones cannot leave the queue. When the
    // server is back, each report goes out once, the count says so, and the
    // queue lets them go once the disk has room again.
    void diskFull()
    {
        TinyDisk disk;
        if (!disk.mounted())
            QSKIP("a tmpfs cannot be mounted here (not root?)");
        PythonServer server;
        QVERIFY(server.start());
        QVERIFY(server.command("statut 503"));
        Fixture b(2'000, disk.path());
        QVERIFY(b.file.isOpen());
        b.address = server.address();
        LogCapture journal;

        for (qint32 n = 1; n <= 3; ++n) {
            b.delivery.add(report(n));
            QTRY_COMPARE(b.kept.size(), n);
        }
        QVERIFY(disk.fill());
        for (qint32 n = 4; n <= 5; ++n) {
            b.delivery.add(report(n));
            QTRY_COMPARE(b.kept.size(), n);
        }
        QCOMPARE(b.file.size(), 3);
        QCOMPARE(b.delivery.pending(), 5);

        QVERIFY(server.command("statut 200"));
        const qsizetype earlierAttempts = server.arrivals().size();
        journal.clear();
        b.delivery.retry();
        const auto caughtUp = [&journal] {
            for (const QByteArray &l : journal.lines())
                if (l.contains("Retard rattrapé"))
                    return l;
            return QByteArray();
        };
        QTRY_VERIFY2_WITH_TIMEOUT(!caughtUp().isEmpty(), journal.lines().join('\n').constData(),
                                  10'000);
        QVERIFY2(caughtUp().contains("Retard rattrapé : 5 rapports livrés"),
                 caughtUp().constData());
        QCOMPARE(b.delivered.size(), 5);
        QCOMPARE(b.delivery.pending(), 0);
        QList<QByteArray> expectations;
        for (qint32 n = 1; n <= 5; ++n)
            expectations << received(QStringLiteral("pavure"), n);
        QTRY_COMPARE(server.arrivals().mid(earlierAttempts), expectations);
        // The disk would not let the delivered reports go.
        QCOMPARE(b.file.size(), 3);

        // The next period, still full: nothing goes out again.
        b.delivery.retry();
        b.delivery.add(report(6));
        QTRY_COMPARE(b.delivered.size(), 6);
        QTRY_COMPARE(server.arrivals().mid(earlierAttempts),
                     expectations + QList<QByteArray>{received(QStringLiteral("pavure"), 6)});

        // Room again: the next period takes them off.
        disk.release();
        b.delivery.retry();
        QCOMPARE(b.file.size(), 0);
        QCOMPARE(b.delivery.pending(), 0);
        QCOMPARE(server.arrivals().size(), earlierAttempts + 6);
    }

    // Reports held in memory at the stop go to the disk if it has room by
    // then; if it has not, the log says they are lost and the count leaves
    // them out.
    void diskFullAtStop_data()
    {
        QTest::addColumn<bool>("freed");
        QTest::newRow("disk freed before the stop") << true;
        QTest::newRow("disk still full at the stop") << false;
    }

    void diskFullAtStop()
    {
        QFETCH(bool, freed);
        TinyDisk disk;
        if (!disk.mounted())
            QSKIP("a tmpfs cannot be mounted here (not root?)");
        PythonServer server;
        QVERIFY(server.start());
        QVERIFY(server.command("statut 503"));
        LogCapture journal;
        {
            Fixture b(2'000, disk.path());
            b.address = server.address();
            b.delivery.add(report(1));
            QTRY_COMPARE(b.kept.size(), 1);
            QVERIFY(disk.fill());
            for (qint32 n = 2; n <= 4; ++n) {
                b.delivery.add(report(n));
                QTRY_COMPARE(b.kept.size(), n);
            }
            QCOMPARE(b.delivery.pending(), 4);
            if (freed)
                disk.release();
            journal.clear();
            b.delivery.stop();
            QCOMPARE(b.delivery.pending(), freed ? 4 : 1);
            if (freed) {
                QCOMPARE(journal.lines(), QList<QByteArray>());
            } else {
                // The queue's own error line, then the loss.
                QCOMPARE(journal.lines().size(), 2);
                QVERIFY(journal.lines()[0].startsWith("<3>Impossible de garder le rapport n°2"));
                const QByteArray &l = journal.lines()[1];
                QVERIFY2(l.startsWith("<3>3 rapports perdus à l'arrêt, du n°2 du 2026-03-03 "
                                      "08:15:02 au n°4 du 2026-03-05 08:15:04"),
                         l.constData());
            }
        }
        disk.release();
        ReportQueue file(disk.path());
        QVERIFY(file.open());
        QList<qint32> kept;
        for (const QueuedReport &r : file.head(10))
            kept << r.number;
        QCOMPARE(kept, freed ? (QList<qint32>{1, 2, 3, 4}) : (QList<qint32>{1}));
    }

    // The stop's lines are the last: a delivered report the full disk still
    // holds is tried once at the stop, not again at a second stop or as the
    // delivery goes.
    void diskFullNothingAfterStop()
    {
        TinyDisk disk;
        if (!disk.mounted())
            QSKIP("a tmpfs cannot be mounted here (not root?)");
        PythonServer server;
        QVERIFY(server.start());
        QVERIFY(server.command("statut 503"));
        LogCapture journal;
        {
            Fixture b(2'000, disk.path());
            b.address = server.address();
            b.delivery.add(report(1));
            QTRY_COMPARE(b.kept.size(), 1);
            QVERIFY(disk.fill());
            QVERIFY(server.command("statut 200"));
            b.delivery.retry();
            QTRY_COMPARE(b.delivered.size(), 1);
            QCOMPARE(b.file.size(), 1);
            journal.clear();
            b.delivery.stop();
            QCOMPARE(journal.lines().size(), 1);
            QVERIFY2(journal.lines()[0].startsWith("<3>Impossible de retirer un rapport"),
                     journal.lines()[0].constData());
            journal.clear();
            // As the engine does: once at the stop, once as it goes.
            b.delivery.stop();
        }
        QCOMPARE(journal.lines(), QList<QByteArray>());
    }

    void tricklingServer()
    {
        // A server that trickles its reply costs one attempt, then the
        // report waits for the next period like any other failure.
        Fixture b(1'000);
        ReportClient::Timeouts d = b.client.timeouts();
        if (!setTotalTimeout(d, 1'500))
            QSKIP("the report client has no total time limit in this tree yet");
        b.client.setTimeouts(d);
        PythonServer server;
        QVERIFY(server.start());
        QVERIFY(server.command("goutte"));
        b.address = server.address();

        b.delivery.add(report(1));
        QTRY_COMPARE_WITH_TIMEOUT(b.kept.size(), 1, 10'000);
        QTRY_COMPARE(server.arrivals().size(), 1);
        QCOMPARE(b.delivery.pending(), 1);
        QVERIFY(b.delivery.isPaused());
        QVERIFY(!b.client.isBusy());
    }
};

QTEST_GUILESS_MAIN(TstReportDelivery)
#include "tst_report_delivery.moc"
