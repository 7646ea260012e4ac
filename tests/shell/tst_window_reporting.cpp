// The report and its schedule through the real window: "Forcer" and the
// port switch clicked, the bar following the count, the reply and both
// addresses shown, the refusal and error boxes, the period field, and the
// real one-second timer.

#include "FixedReplyServer.h"
#include "MessageBoxWatcher.h"
#include "TestMain.h"
#include "TestWindow.h"

#include <acquisition/SimulatedBoard.h>
#include <reporting/LocalAddress.h>
#include <shell/Messages.h>

#include <QHostInfo>
#include <QSignalSpy>

class TstWindowReporting final : public QObject
{
    Q_OBJECT

    MessageBoxWatcher *boxes = nullptr;
    TestWindow t;
    FixedReplyServer *server = nullptr;

    QString address(quint16 port) const
    {
        return QStringLiteral("http://127.0.0.1:%1/r").arg(port);
    }

    // The engine's one-second timer, by its name.
    QTimer &timer()
    {
        return *t.window->engine().findChild<QTimer *>(QStringLiteral("TimerLecture"));
    }

    // A window with its port opened by a click on the simulated board. The
    // engine's one-second timer is slowed so that only the test's own ticks
    // count.
    MainWindow *opened(int period, const QByteArray &login = "jean")
    {
        t.writeSettings("[COM]\nCOM=COM2\nCOM2=simulation\n[HTTP]\nLOGIN=" + login +
                        "\nPERIODE=" + QByteArray::number(period) +
                        "\nADRESSE=" + address(server->port()).toUtf8() + "\n");
        MainWindow *f = t.create();
        f->engine().setTimeLimits({2000, 2000, 500});
        timer().setInterval(3'600'000);
        QTest::mouseClick(t.c->portButton, Qt::LeftButton);
        return f;
    }

    // One tick of the schedule, as the timer gives it.
    void tick() { QMetaObject::invokeMethod(&timer(), "timeout"); }

    void waitReportEnd()
    {
        QTRY_VERIFY(!t.window->engine().reportUnderWay());
        QTest::qWait(10);
    }

private Q_SLOTS:
    void init()
    {
        SimulatedBoard::shared()->setInputs(0);
        boxes = new MessageBoxWatcher(this);
        server = new FixedReplyServer(this);
    }
    void cleanup()
    {
        t.close();
        delete boxes;
        delete server;
    }

    // The bar shows the count and its maximum as the ticks go, and is full
    // during the report.
    void gaugeFollowsTheCount()
    {
        opened(3);
        QCOMPARE(t.c->gauge->maximum(), 3);
        QVERIFY(timer().isActive());
        tick();
        tick();
        QCOMPARE(t.c->gauge->value(), 2);
        QCOMPARE(t.c->gauge->percent(), 66);
        QVERIFY(server->requests().isEmpty());
        QSignalSpy end(t.window.get(), &MainWindow::reportEnded);
        tick();
        QCOMPARE(t.c->gauge->value(), 3);
        QVERIFY(!timer().isActive());
        QVERIFY(end.wait(10000));
        QVERIFY(end.first().first().toBool());
        QCOMPARE(server->requests().size(), 1);
        QCOMPARE(t.c->gauge->value(), 0);
        QCOMPARE(t.c->replyBox->toPlainText(), QStringLiteral("OK"));
        QVERIFY(timer().isActive());
        QVERIFY(boxes->seen().isEmpty());
    }

    // What the user typed and what the board reads reach the wire.
    void fieldsReachTheServer()
    {
        SimulatedBoard::shared()->setInputs(90);
        opened(60);
        QTRY_COMPARE(t.c->decimalBox->text(), QStringLiteral("90"));
        t.c->loginBox->setText(QStringLiteral("josé"));
        t.c->passwordBox->setText(QStringLiteral("secret"));
        t.c->addressBox->setPlainText(
            QStringLiteral("http://127.0.0.1:%1/r.php?site=4").arg(server->port()));
        t.c->periodBox->setText(QStringLiteral("abc")); // counts as 1
        QVERIFY(t.force());
        QCOMPARE(server->requests().size(), 1);
        const QByteArray request = server->requests().first();
        QVERIFY2(request.startsWith("POST /r.php?site=4?&LOGIN=jos\xc3\xa9&PASS=secret"
                                    "&ACTION=ECRITURE HTTP/1.0\r\n"),
                 request.constData());
        QVERIFY2(QRegularExpression(QStringLiteral("\r\n\r\nVALDEC=90&DATE=[^&]{19}&UPDATE=1&"
                                                   "NUMERO=1$"))
                     .match(QString::fromUtf8(request))
                     .hasMatch(),
                 request.constData());
    }

    // The reply's body whatever the status, and both addresses; a
    // redirection is not followed.
    void replyShown_data()
    {
        QTest::addColumn<QByteArray>("reply");
        QTest::addColumn<QString>("memo");
        QTest::newRow("200") << QByteArray("HTTP/1.0 200 OK\r\n\r\nEnregistré") << "Enregistré";
        QTest::newRow("404") << QByteArray("HTTP/1.0 404 Not Found\r\n\r\nabsent") << "absent";
        QTest::newRow("latin-1") << QByteArray("HTTP/1.0 200 OK\r\nContent-Type: text/plain; "
                                               "charset=ISO-8859-1\r\n\r\nRe\xe7u \xe0 No\xebl")
                                 << "Reçu à Noël";
        QTest::newRow("corps vide") << QByteArray("HTTP/1.0 200 OK\r\n\r\n") << "";
    }
    void replyShown()
    {
        QFETCH(QByteArray, reply);
        server->reply(reply);
        opened(60);
        QCOMPARE(t.c->remoteAddressBox->text(), QStringLiteral("inconnue"));
        QVERIFY(t.force());
        QTEST(t.c->replyBox->toPlainText(), "memo");
        QCOMPARE(t.c->remoteAddressBox->text(), QStringLiteral("127.0.0.1"));
        // This machine's address by its name, not the connection's (see
        // tst_window_faults).
        QTRY_COMPARE(t.c->localAddressBox->text(),
                     chooseLocalAddress(QHostInfo::fromName(QHostInfo::localHostName()).addresses(),
                                        interfaceAddresses()));
        QVERIFY(boxes->seen().isEmpty());
        QCOMPARE(server->requests().size(), 1);

        // Editing the address says the server is no longer known.
        QTest::keyClick(t.c->addressBox, Qt::Key_A);
        QCOMPARE(t.c->remoteAddressBox->text(), QStringLiteral("inconnue"));
    }

    // No login or no password: the plain message, nothing sent, the timer on,
    // and no number used.
    void refusedWithoutLogin_data()
    {
        QTest::addColumn<QString>("login");
        QTest::addColumn<QString>("pass");
        QTest::newRow("sans login") << ""
                                    << "x";
        QTest::newRow("sans mot de passe") << "x"
                                           << "";
    }
    void refusedWithoutLogin()
    {
        QFETCH(QString, login);
        QFETCH(QString, pass);
        opened(60);
        t.c->loginBox->setText(login);
        t.c->passwordBox->setText(pass);
        QTest::mouseClick(t.c->forceButton, Qt::LeftButton);
        QCOMPARE(boxes->texts(),
                 QStringList{QStringLiteral("Vous devez indiquer un login et un mot de passe!")});
        QCOMPARE(boxes->seen().first().icon, QMessageBox::NoIcon);
        QCOMPARE(boxes->seen().first().title, QStringLiteral("Tessivo"));
        QVERIFY(timer().isActive());
        QTest::qWait(50);
        QVERIFY(server->requests().isEmpty());

        QTest::keyClicks(t.c->loginBox, QStringLiteral("j"));
        QTest::keyClicks(t.c->passwordBox, QStringLiteral("s"));
        QVERIFY(t.force());
        QVERIFY(server->requests().first().endsWith("&NUMERO=1"));
    }

    // A failure, told at once or once the exchange failed: the error box with
    // its period, the fields keep what they showed, the timer stays off, and
    // the next report has the next number.
    void failures_data()
    {
        QTest::addColumn<QString>("typedText"); // %1: a port nobody listens on
        QTest::addColumn<QString>("message");
        QTest::newRow("refusee") << "http://127.0.0.1:%1/r"
                                 << "Connexion échoué.";
        QTest::newRow("port faux") << "http://127.0.0.1:8o8o/r"
                                   << "'8o8o' n'est pas une valeur entière correcte.";
        QTest::newRow("adresse vide") << ""
                                      << "Adresse distante nulle.";
    }
    void failures()
    {
        QFETCH(QString, typedText);
        quint16 probe = 0;
        {
            QTcpServer s;
            s.listen(QHostAddress::LocalHost);
            probe = s.serverPort();
        }
        opened(60);
        t.c->addressBox->setPlainText(
            QString(typedText).replace(QStringLiteral("%1"), QString::number(probe)));
        t.c->replyBox->setPlainText(QStringLiteral("réponse d'avant"));
        t.c->localAddressBox->setText(QStringLiteral("10.1.2.3"));
        t.c->remoteAddressBox->setText(QStringLiteral("10.4.5.6"));

        QTest::mouseClick(t.c->forceButton, Qt::LeftButton);
        QTRY_COMPARE_WITH_TIMEOUT(boxes->seen().size(), 1, 10000);
        QTEST(boxes->seen().first().text, "message");
        QCOMPARE(boxes->seen().first().icon, QMessageBox::Critical);
        QCOMPARE(boxes->seen().first().title, QStringLiteral("Tessivo"));

        waitReportEnd();
        QVERIFY(!timer().isActive());
        QCOMPARE(t.c->replyBox->toPlainText(), QStringLiteral("réponse d'avant"));
        QCOMPARE(t.c->localAddressBox->text(), QStringLiteral("10.1.2.3"));
        QCOMPARE(t.c->remoteAddressBox->text(), QStringLiteral("10.4.5.6"));

        t.c->addressBox->setPlainText(address(server->port()));
        QVERIFY(t.force());
        QVERIFY(server->requests().first().endsWith("&NUMERO=2"));
        QVERIFY(timer().isActive());
    }

    // "Forcer" during a report does nothing; closing the window during a
    // report drops it without a message.
    void forceThenCloseDuringAReport()
    {
        server->mode(FixedReplyServer::Mode::Silence);
        MainWindow *f = opened(60);
        f->engine().setTimeLimits({2000, 2000, 60000});
        QTest::mouseClick(t.c->forceButton, Qt::LeftButton);
        QTRY_COMPARE(server->requests().size(), 1);
        QTest::mouseClick(t.c->forceButton, Qt::LeftButton);
        QTest::qWait(50);
        QCOMPARE(server->requests().size(), 1);
        QCOMPARE(f->engine().reportCount(), 1);
        QVERIFY(f->close());
        t.close();
        QTest::qWait(50);
        QVERIFY(boxes->seen().isEmpty());
    }

    void periodicSendingUnchecked()
    {
        opened(2);
        tick();
        QTest::mouseClick(t.c->periodicCheck, Qt::LeftButton);
        QVERIFY(!t.c->periodicCheck->isChecked());
        for (int i = 0; i < 5; ++i)
            tick();
        QCOMPARE(t.c->gauge->value(), 1);
        QVERIFY(server->requests().isEmpty());
        // "Forcer" sends all the same, and empties the bar first.
        QSignalSpy end(t.window.get(), &MainWindow::reportEnded);
        QTest::mouseClick(t.c->forceButton, Qt::LeftButton);
        QCOMPARE(t.c->gauge->value(), 0);
        QVERIFY(end.wait(10000));
        QCOMPARE(server->requests().size(), 1);
        QVERIFY(timer().isActive());
    }

    // A report a tick started fails: its box, the bar stays full; "Forcer"
    // empties it and sends.
    void failureOnTickThenForce()
    {
        opened(2);
        delete server; // nobody listens any more: the connection is refused
        server = nullptr;
        tick();
        tick();
        QTRY_COMPARE(boxes->texts(), QStringList{QStringLiteral("Connexion échoué.")});
        waitReportEnd();
        QCOMPARE(t.c->gauge->value(), 2);
        QVERIFY(!timer().isActive());

        server = new FixedReplyServer(this);
        t.c->addressBox->setPlainText(address(server->port()));
        QSignalSpy end(t.window.get(), &MainWindow::reportEnded);
        QTest::mouseClick(t.c->forceButton, Qt::LeftButton);
        QCOMPARE(t.c->gauge->value(), 0);
        QVERIFY(end.wait(10000));
        QCOMPARE(server->requests().size(), 1);
        QVERIFY(timer().isActive());
    }

    // An error raised by the timer's own tick reaches the error box; closing
    // and opening the port starts the timer again and the full bar sends at
    // its first tick.
    void timerErrorThenReopening()
    {
        opened(2);
        t.c->addressBox->setPlainText(QStringLiteral("http://127.0.0.1:8o8o/r"));
        timer().setInterval(20);
        timer().start();
        QTRY_COMPARE(boxes->seen().size(), 1);
        QCOMPARE(boxes->seen().first().text,
                 QStringLiteral("'8o8o' n'est pas une valeur entière correcte."));
        QCOMPARE(boxes->seen().first().icon, QMessageBox::Critical);
        QCOMPARE(t.c->gauge->value(), 2);
        QVERIFY(!timer().isActive());
        QTest::qWait(100);
        QCOMPARE(boxes->seen().size(), 1);

        t.c->addressBox->setPlainText(address(server->port()));
        timer().setInterval(3'600'000);
        QTest::mouseClick(t.c->portButton, Qt::LeftButton);
        QVERIFY(!timer().isActive());
        QTest::mouseClick(t.c->portButton, Qt::LeftButton);
        QVERIFY(timer().isActive());
        tick();
        waitReportEnd();
        QCOMPARE(server->requests().size(), 1);
        QCOMPARE(t.c->gauge->value(), 0);
    }

    // Ticks falling while the refusal is open neither count nor stack messages.
    void refusalsWithoutStackingMessages()
    {
        opened(2, "");
        timer().setInterval(20);
        timer().start();
        boxes->keepOpenFor(300); // a dozen ticks fall while it is open
        QTRY_COMPARE_WITH_TIMEOUT(boxes->seen().size(), 1, 5000);
        QTRY_COMPARE(t.c->gauge->value(), 0);
        QCOMPARE(boxes->seen().size(), 1);
        QCOMPARE(boxes->texts().first(),
                 QStringLiteral("Vous devez indiquer un login et un mot de passe!"));
        QVERIFY(timer().isActive());
        QVERIFY(server->requests().isEmpty());
        timer().stop();
    }

    // The period field: the bar's maximum follows what is typed, pasted or
    // stepped, and the count is brought down into it.
    void periodChanged()
    {
        opened(60);
        for (int i = 0; i < 50; ++i)
            tick();
        QCOMPARE(t.c->gauge->value(), 50);
        t.c->periodBox->selectAll();
        t.c->periodBox->insert(QStringLiteral("30")); // pasted in one step
        QCOMPARE(t.c->gauge->maximum(), 30);
        QCOMPARE(t.c->gauge->value(), 30);
        tick();
        waitReportEnd();
        QCOMPARE(server->requests().size(), 1);
        QVERIFY(server->requests().first().contains("&UPDATE=30&"));
        QCOMPARE(t.c->gauge->value(), 0);

        t.c->periodBox->setText(QStringLiteral("60"));
        for (int i = 0; i < 10; ++i)
            tick();
        t.c->periodBox->setText(QStringLiteral("120"));
        QCOMPARE(t.c->gauge->value(), 10);
        QCOMPARE(t.c->gauge->percent(), 8);

        // Stepping down with the Down key ends the same way as pasting.
        t.c->periodBox->setText(QStringLiteral("60"));
        for (int i = 0; i < 21; ++i)
            tick();
        t.c->periodBox->setText(QStringLiteral("31"));
        QCOMPARE(t.c->gauge->value(), 31);
        t.c->periodBox->setFocus();
        QTest::keyClick(t.c->periodBox, Qt::Key_Down);
        QCOMPARE(t.c->periodBox->text(), QStringLiteral("30"));
        QCOMPARE(t.c->gauge->value(), 30);

        // Cleared: the period is 1 at once; typing 120 goes 1, 12, 120.
        t.c->periodBox->clear();
        QCOMPARE(t.c->gauge->maximum(), 1);
        QCOMPARE(t.c->gauge->value(), 1);
        QTest::keyClicks(t.c->periodBox, QStringLiteral("120"));
        QCOMPARE(t.c->gauge->maximum(), 120);

        for (const char *text : {"0", "-5"}) {
            t.c->periodBox->setText(QString::fromLatin1(text));
            QCOMPARE(t.c->periodBox->text(), QStringLiteral("1"));
            QCOMPARE(t.c->gauge->maximum(), 1);
        }

        // Letters are refused when typed; pasted, they count as 1 and stay.
        t.c->periodBox->setText(QStringLiteral("60"));
        QTest::keyClicks(t.c->periodBox, QStringLiteral("a x"));
        QCOMPARE(t.c->periodBox->text(), QStringLiteral("60"));
        t.c->periodBox->setText(QStringLiteral("abc"));
        QCOMPARE(t.c->gauge->maximum(), 1);

        // Above the maximum: kept while typed, brought down when the focus leaves.
        t.c->periodBox->setText(QStringLiteral("100000005"));
        QCOMPARE(t.c->gauge->maximum(), 100000005);
        t.c->loginBox->setFocus();
        QCOMPARE(t.c->periodBox->text(), QStringLiteral("100000000"));
        QCOMPARE(t.c->gauge->maximum(), 100000000);
        QCOMPARE(t.window->engine().maxValue(), 100000000);
    }

    // Closing and opening the port keeps the bar where it was.
    void countKeptByPort()
    {
        opened(60);
        for (int i = 0; i < 40; ++i)
            tick();
        QTest::mouseClick(t.c->portButton, Qt::LeftButton);
        QVERIFY(!timer().isActive());
        QTest::mouseClick(t.c->portButton, Qt::LeftButton);
        QVERIFY(timer().isActive());
        QCOMPARE(t.c->gauge->value(), 40);
    }

    // The real one-second timer, switched on by opening the port.
    void realOneSecondTimer()
    {
        t.writeSettings("[COM]\nCOM=COM2\nCOM2=simulation\n[HTTP]\nPERIODE=1\nADRESSE=" +
                        address(server->port()).toUtf8() + "\n");
        t.create();
        QVERIFY(!timer().isActive());
        QTest::mouseClick(t.c->portButton, Qt::LeftButton);
        QVERIFY(timer().isActive());
        QCOMPARE(timer().interval(), 1000);
        QTRY_COMPARE_WITH_TIMEOUT(server->requests().size(), 2, 5000);
        QVERIFY(boxes->seen().isEmpty());
    }
};

TESSIVO_TEST_MAIN(TstWindowReporting)
#include "tst_window_reporting.moc"
