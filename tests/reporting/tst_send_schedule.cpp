// The send schedule without a window: counting, "Forcer", the period,
// refused and failed reports, the timer on and off, one report at a time.
// The schedule's parts are joined here as the engine joins them, the port
// open on the simulated board; the test gives the ticks itself.

#include "EndedReports.h"
#include "FixedReplyServer.h"

#include "ReportParts.h"

#include <acquisition/SimulatedBoard.h>
#include <common/Error.h>

#include <QSignalSpy>
#include <QTest>

#include <memory>

class TstSendSchedule final : public QObject
{
    Q_OBJECT

    std::unique_ptr<FixedReplyServer> server;
    std::unique_ptr<ReportParts> engine;

    SendSchedule &schedule() { return engine->schedule; }
    ReportSender &sending() { return engine->sending; }

    // Changes the engine's settings as its faces do: through the one verb.
    template<typename Modifier> void changeSettings(Modifier modifier)
    {
        Settings s = engine->settings();
        modifier(s);
        engine->applySettings(s);
    }
    QTimer &timer() { return schedule().tickTimer(); }

    QString address(quint16 port) const
    {
        return QStringLiteral("http://127.0.0.1:%1/r").arg(port);
    }

    // An engine whose port is open on the simulated board. Its one-second
    // timer runs but is slowed, so that only the test's own ticks count.
    ReportParts &opened(qint32 period, const QString &login = QStringLiteral("jean"))
    {
        engine = std::make_unique<ReportParts>();
        changeSettings([&](Settings &s) {
            s.login = login;
            s.period = period;
            s.address = address(server->port());
            s.devices = {{2, QStringLiteral("simulation")}};
        });
        schedule().setPeriod(period);
        timer().setInterval(3'600'000);
        pressSwitch(true);
        return *engine;
    }

    void pressSwitch(bool opened)
    {
        QCOMPARE(engine->switcher.press(engine->settings().com), opened);
    }

    void tick() { schedule().tick(); }

    // Waits for the report under way to end, and for what follows its end.
    void waitReportEnd()
    {
        QTRY_VERIFY(!sending().inProgress());
        QTest::qWait(10);
    }

private Q_SLOTS:
    void init()
    {
        SimulatedBoard::shared()->setInputs(0);
        server = std::make_unique<FixedReplyServer>();
    }
    void cleanup()
    {
        engine.reset();
        server.reset();
    }

    void countAndReport()
    {
        opened(3);
        QCOMPARE(schedule().MaxValue(), 3);
        QVERIFY(timer().isActive());
        QSignalSpy counts(&schedule(), &SendSchedule::countChanged);
        tick();
        tick();
        QCOMPARE(schedule().Progress(), 2);
        QCOMPARE(counts.size(), 2);
        QVERIFY(server->requests().isEmpty());
        tick();
        // During the report the count is full and the timer stopped.
        QCOMPARE(schedule().Progress(), 3);
        QVERIFY(sending().inProgress());
        QVERIFY(!timer().isActive());
        waitReportEnd();
        QCOMPARE(server->requests().size(), 1);
        QVERIFY(server->requests().first().endsWith("&UPDATE=3&NUMERO=1"));
        QCOMPARE(schedule().Progress(), 0);
        QVERIFY(timer().isActive());
    }

    void periodOneSendsEachTick()
    {
        opened(1);
        for (int i = 1; i <= 3; ++i) {
            tick();
            waitReportEnd();
            QCOMPARE(server->requests().size(), i);
        }
        QCOMPARE(sending().reportCount(), 3);
    }

    void periodicSendingOff()
    {
        opened(2);
        tick();
        changeSettings([&](Settings &s) { s.sending = false; });
        for (int i = 0; i < 5; ++i)
            tick();
        QCOMPARE(schedule().Progress(), 1);
        QVERIFY(server->requests().isEmpty());
        // "Forcer" sends all the same, and empties the count first.
        schedule().sendNow();
        QCOMPARE(schedule().Progress(), 0);
        QVERIFY(sending().inProgress());
        waitReportEnd();
        QCOMPARE(server->requests().size(), 1);
        QVERIFY(timer().isActive());
    }

    // "Forcer" during a report does nothing: the count stays and no second
    // report starts.
    void forceDuringReport()
    {
        server->mode(FixedReplyServer::Mode::Silence);
        opened(2);
        sending().client().setTimeouts({2000, 2000, 300});
        tick();
        tick();
        QVERIFY(sending().inProgress());
        schedule().sendNow();
        QCOMPARE(schedule().Progress(), 2);
        QCOMPARE(sending().reportCount(), 1);
        EndedReports failure(sending(), ReportIssue::Failed);
        QVERIFY(failure.wait(5000));
        QCOMPARE(server->requests().size(), 1);
    }

    // A report started by a tick fails once it is under way: the count stays
    // full and the timer off until "Forcer".
    void failureOnTickThenForce()
    {
        opened(2);
        server.reset(); // nobody listens any more: the connection is refused
        EndedReports failure(sending(), ReportIssue::Failed);
        QSignalSpy error(&schedule(), &SendSchedule::error);
        tick();
        tick();
        QVERIFY(failure.wait(5000));
        QCOMPARE(failure.first().first().toString(), QStringLiteral("Connexion échoué"));
        QVERIFY(error.isEmpty()); // the failure is the report's, told once
        waitReportEnd();
        QCOMPARE(schedule().Progress(), 2);
        QVERIFY(!timer().isActive());

        server = std::make_unique<FixedReplyServer>();
        changeSettings([&](Settings &s) { s.address = address(server->port()); });
        schedule().sendNow();
        QCOMPARE(schedule().Progress(), 0);
        waitReportEnd();
        QCOMPARE(server->requests().size(), 1);
        QVERIFY(timer().isActive());
    }

    // A report that cannot be built raises at the tick; closing and opening
    // the port switches the timer on again, and the full count sends at the
    // first tick.
    void failureThenReopen()
    {
        opened(2);
        changeSettings([&](Settings &s) { s.address = QStringLiteral("http://127.0.0.1:8o8o/r"); });
        tick();
        try {
            tick();
            QFAIL("no error raised");
        } catch (const Error &e) {
            QCOMPARE(e.message(), QStringLiteral("'8o8o' n'est pas une valeur entière correcte"));
        }
        QCOMPARE(schedule().Progress(), 2);
        QVERIFY(!timer().isActive());
        QVERIFY(!sending().inProgress());

        changeSettings([&](Settings &s) { s.address = address(server->port()); });
        pressSwitch(false);
        QVERIFY(!timer().isActive());
        pressSwitch(true);
        QVERIFY(timer().isActive());
        tick();
        waitReportEnd();
        QCOMPARE(server->requests().size(), 1);
        QVERIFY(server->requests().first().endsWith("&NUMERO=2"));
        QCOMPARE(schedule().Progress(), 0);
    }

    // What a tick of the timer itself raises is told as error(), once, and
    // the timer stays off.
    void timerError()
    {
        opened(1);
        changeSettings([&](Settings &s) { s.address = QString(); });
        QSignalSpy error(&schedule(), &SendSchedule::error);
        timer().setInterval(5);
        schedule().setTimerActive(false);
        schedule().setTimerActive(true);
        QVERIFY(error.wait(5000));
        QTest::qWait(50);
        QCOMPARE(error.size(), 1);
        QCOMPARE(error.first().first().toString(), QStringLiteral("Adresse distante nulle"));
        QVERIFY(!timer().isActive());
        QCOMPARE(schedule().Progress(), 1);
    }

    // An empty login: the count empties, nothing is sent, the timer goes on.
    // While the refusal is being told (its message open), further ticks
    // neither count nor tell it again.
    void refusalWithoutPileUp()
    {
        opened(2, QString());
        QSignalSpy refusal(&sending(), &ReportSender::missingCredentials);
        int ticksDuringRefusal = 0;
        const auto onMissingCredentials =
            connect(&sending(), &ReportSender::missingCredentials, this, [&] {
                QVERIFY(sending().refusalOpen());
                for (int i = 0; i < 12; ++i, ++ticksDuringRefusal)
                    tick();
                QCOMPARE(schedule().Progress(), 2);
            });
        tick();
        tick();
        QCOMPARE(refusal.size(), 1);
        QCOMPARE(ticksDuringRefusal, 12);
        QVERIFY(!sending().refusalOpen());
        QCOMPARE(schedule().Progress(), 0);
        QVERIFY(timer().isActive());
        QCOMPARE(sending().reportCount(), 0);
        QTest::qWait(20);
        QVERIFY(server->requests().isEmpty());

        // "Forcer" is refused the same way, and leaves the timer on.
        disconnect(onMissingCredentials);
        schedule().sendNow();
        QCOMPARE(refusal.size(), 2);
        QVERIFY(timer().isActive());
    }

    // A new period brings the count down into it; a longer one keeps it.
    void periodChanged()
    {
        opened(60);
        for (int i = 0; i < 50; ++i)
            tick();
        QSignalSpy counts(&schedule(), &SendSchedule::countChanged);
        schedule().setPeriod(30);
        QCOMPARE(counts.size(), 1);
        QCOMPARE(schedule().MaxValue(), 30);
        QCOMPARE(schedule().Progress(), 30);
        // The period on the wire is the setting's.
        changeSettings([&](Settings &s) { s.period = 30; });
        tick();
        waitReportEnd();
        QCOMPARE(server->requests().size(), 1);
        QVERIFY(server->requests().first().endsWith("&UPDATE=30&NUMERO=1"));
        QCOMPARE(schedule().Progress(), 0);

        schedule().setPeriod(60);
        for (int i = 0; i < 10; ++i)
            tick();
        schedule().setPeriod(120);
        QCOMPARE(schedule().Progress(), 10);
        QCOMPARE(schedule().MaxValue(), 120);
        counts.clear();
        schedule().setPeriod(120);
        QVERIFY(counts.isEmpty()); // nothing changed, nothing told
    }

    // Closing and opening the port keeps the count.
    void countKeptByPort()
    {
        opened(60);
        for (int i = 0; i < 40; ++i)
            tick();
        pressSwitch(false);
        QVERIFY(!timer().isActive());
        pressSwitch(true);
        QVERIFY(timer().isActive());
        QCOMPARE(schedule().Progress(), 40);
        for (int i = 0; i < 19; ++i)
            tick();
        QVERIFY(server->requests().isEmpty());
        tick();
        waitReportEnd();
        QCOMPARE(server->requests().size(), 1);
    }

    // A port closed during a report stays quiet: the report's end does not
    // switch the timer on again.
    void portClosedDuringReport()
    {
        opened(1);
        tick();
        QVERIFY(sending().inProgress());
        pressSwitch(false);
        waitReportEnd();
        QCOMPARE(server->requests().size(), 1);
        QCOMPARE(schedule().Progress(), 0);
        QVERIFY(!timer().isActive());
    }

    // Stopping the engine during a report: the timer stops, the report is
    // dropped without a word, the line is released.
    void stopDuringReport()
    {
        server->mode(FixedReplyServer::Mode::Silence);
        opened(1);
        EndedReports end(sending(), ReportIssue::Delivered);
        EndedReports failure(sending(), ReportIssue::Failed);
        tick();
        QTRY_COMPARE(server->requests().size(), 1);
        engine->stop();
        QVERIFY(!timer().isActive());
        QVERIFY(!sending().inProgress());
        QVERIFY(!SimulatedBoard::shared()->rts());
        QVERIFY(!SimulatedBoard::shared()->dtr());
        QTest::qWait(50);
        QVERIFY(end.isEmpty());
        QVERIFY(failure.isEmpty());
    }
};

QTEST_GUILESS_MAIN(TstSendSchedule)
#include "tst_send_schedule.moc"
