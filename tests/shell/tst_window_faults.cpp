// Faults that users met in the window: a long reply, line breaks pasted into
// the credentials, the Delete key in the period field, a session manager's
// save request, the local address after a report, and stop signals that
// must end the real program whatever box is open and whatever the save does.

#include "FixedReplyServer.h"
#include "MessageBoxWatcher.h"
#include "RealProgram.h"
#include "TestMain.h"
#include "TestWindow.h"

#include <acquisition/SimulatedBoard.h>
#include <reporting/LocalAddress.h>

#include <QClipboard>
#include <QHostInfo>
#include <QProcess>
#include <QSignalSpy>

#include <csignal>

class TstWindowFaults final : public QObject
{
    Q_OBJECT

    MessageBoxWatcher *boxes = nullptr;
    TestWindow t;
    FixedReplyServer *server = nullptr;

    MainWindow *opened(const QByteArray &login = "jean")
    {
        t.writeSettings("[COM]\nCOM=COM2\nCOM2=simulation\n[HTTP]\nLOGIN=" + login +
                        "\nPASS=secret\nPERIODE=60\nADRESSE=http://127.0.0.1:" +
                        QByteArray::number(server->port()) + "/r\n");
        MainWindow *f = t.create();
        QTest::mouseClick(t.c->portButton, Qt::LeftButton);
        return f;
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

    void longReplyCutOnDisplay_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::newRow("une lettre") << QByteArray(1024 * 1024, 'a');
        QTest::newRow("chiffres hexadécimaux") << QByteArray(512 * 1024, 'f').toHex();
    }
    void longReplyCutOnDisplay()
    {
        QFETCH(QByteArray, body);
        server->reply("HTTP/1.0 200 OK\r\n\r\n" + body);
        opened();
        QVERIFY(t.force());
        const QString shown = t.c->replyBox->toPlainText();
        QVERIFY(shown.startsWith(QString::fromLatin1(body.left(MainWindow::ShownReplyLength))));
        QVERIFY2(shown.endsWith(QStringLiteral("[… réponse coupée : %1 octets reçus, les %2 "
                                               "premiers caractères sont affichés]")
                                    .arg(body.size())
                                    .arg(MainWindow::ShownReplyLength)),
                 qPrintable(shown.right(120)));

        // A reply that fits is shown whole, with no note.
        server->reply("HTTP/1.0 200 OK\r\n\r\nOK 1");
        QVERIFY(t.force());
        QCOMPARE(t.c->replyBox->toPlainText(), QStringLiteral("OK 1"));
    }

    void lineBreaksPastedInTheCredentials()
    {
        MainWindow *f = opened();
        for (QLineEdit *field : {t.c->loginBox, t.c->passwordBox}) {
            field->clear();
            field->setFocus();
            QGuiApplication::clipboard()->setText(QStringLiteral("abc\r\nX-Injected: 1"));
            QTest::keyClick(field, Qt::Key_V, Qt::ControlModifier);
            QCOMPARE(field->text(), QStringLiteral("abcX-Injected: 1"));
        }
        QCOMPARE(f->engine().settings().login, QStringLiteral("abcX-Injected: 1"));
        QVERIFY(t.force());
        const QByteArray request = server->requests().last();
        QVERIFY(request.startsWith("POST /r?&LOGIN=abcX-Injected: 1&PASS=abcX-Injected: 1"
                                   "&ACTION=ECRITURE HTTP/1.0\r\nHost: 127.0.0.1\r\n"));
        QCOMPARE(request.count("X-Injected"), 2);
    }

    void deleteKeyInThePeriod()
    {
        t.create();
        SpinBox *field = t.c->periodBox;
        field->setFocus();
        field->setText(QStringLiteral("120"));
        field->setCursorPosition(0);
        // As X11 and Wayland deliver it: the key, and the character 0x7F.
        QKeyEvent keyPress(QEvent::KeyPress, Qt::Key_Delete, Qt::NoModifier, QString(QChar(0x7F)));
        QApplication::sendEvent(field, &keyPress);
        QCOMPARE(field->text(), QStringLiteral("20"));
        QCOMPARE(t.window->engine().maxValue(), 20);
    }

    void sessionManagerRequest()
    {
        server->mode(FixedReplyServer::Mode::Silence);
        MainWindow *f = opened();
        QTest::mouseClick(t.c->forceButton, Qt::LeftButton);
        QVERIFY(f->engine().reportUnderWay());
        t.c->loginBox->setText(QStringLiteral("paul"));

        f->saveForSession();
        QVERIFY(t.readSettings().contains("LOGIN=paul"));
        // Nothing else: the port, the report, the timer and the display go on.
        QCOMPARE(t.c->portButton->text(), QStringLiteral("Fermer"));
        QVERIFY(f->engine().reportUnderWay());
        QVERIFY(SimulatedBoard::shared()->rts());
        QTRY_COMPARE(t.c->decimalBox->text(), QStringLiteral("0"));
        SimulatedBoard::shared()->setInputs(7);
        QTRY_COMPARE(t.c->decimalBox->text(), QStringLiteral("7"));
        QVERIFY(boxes->seen().isEmpty());
    }

    void localAddressAfterAReport()
    {
        // This machine's address by its name, as at start: not the loopback
        // address the report went out from.
        const QHostInfo info = QHostInfo::fromName(QHostInfo::localHostName());
        const QString expected = chooseLocalAddress(info.addresses(), interfaceAddresses());
        opened();
        QTRY_COMPARE(t.c->localAddressBox->text(), expected);
        t.c->localAddressBox->clear();
        QVERIFY(t.force());
        QCOMPARE(t.c->localAddressBox->text(), expected);
        QCOMPARE(t.c->remoteAddressBox->text(), QStringLiteral("127.0.0.1"));
    }

    void signalStopWithBoxOpen()
    {
        // A bad period opens the error box while the window is being made.
        RealProgram p;
        QVERIFY(p.start("[HTTP]\nLOGIN=marc\nPERIODE=abc\n"));
        QTRY_VERIFY_WITH_TIMEOUT(p.handlesSignals(), 30000);
        // The box opens right after; the signal must end the program whether
        // it is open yet or not, so this pause only makes the open box the
        // likely case.
        QTest::qWait(1500);
        QVERIFY(p.process.state() == QProcess::Running);
        ::kill(static_cast<pid_t>(p.process.processId()), SIGTERM);
        QVERIFY(p.process.waitForFinished(30000));
        QCOMPARE(p.process.exitStatus(), QProcess::NormalExit);
        QFile f(p.path("Parametrage.ini"));
        QVERIFY(f.open(QIODevice::ReadOnly));
        QVERIFY(f.readAll().contains("LOGIN=marc"));
    }

    void signalStopUnableToSave()
    {
        // The settings "file" is a folder: the save fails. Each stop signal
        // ends the program all the same, saying why on standard error.
        for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
            RealProgram p;
            QVERIFY(p.start({}));
            QFile::remove(p.path("Parametrage.ini"));
            QVERIFY(QDir(p.folder.path()).mkdir(QStringLiteral("Parametrage.ini")));
            QTRY_VERIFY_WITH_TIMEOUT(p.handlesSignals(), 30000);
            ::kill(static_cast<pid_t>(p.process.processId()), signal);
            QVERIFY(p.process.waitForFinished(30000));
            const QString error = QString::fromUtf8(p.process.readAllStandardError());
            QVERIFY2(error.contains(u"Impossible d'écrire dans " +
                                    QDir::toNativeSeparators(p.path("Parametrage.ini")) + u'.'),
                     qPrintable(error));
        }
    }
};

TESSIVO_TEST_MAIN(TstWindowFaults)
#include "tst_window_faults.moc"
