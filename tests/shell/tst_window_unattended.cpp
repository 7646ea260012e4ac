// The window left to run on its own: the real program opens its port at
// start and keeps the settings file it was given; with REPRISE=1 a server
// outage shows no box, stops nothing and loses no report, even across a
// window closed and made again; a state folder that cannot be used says so
// once and leaves the window as it always was; with CHANGEMENT=1 too, each
// change of the inputs is reported through the queue, behind the window's
// boxes.

#include "FixedReplyServer.h"
#include "MessageBoxWatcher.h"
#include "PythonServer.h"
#include "RealProgram.h"
#include "TestMain.h"
#include "TestWindow.h"

#include <acquisition/SimulatedBoard.h>

#include <QFileInfo>
#include <QRegularExpression>
#include <QSaveFile>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTcpServer>
#include <QUrlQuery>

#include <memory>

namespace {

QByteArray settings(quint16 port, const QByteArray &plus = {})
{
    return "[COM]\nCOM=COM2\nCOM2=simulation\n[HTTP]\nLOGIN=jean\nPASS=secret\nPERIODE=1\n"
           "ADRESSE=http://127.0.0.1:" +
           QByteArray::number(port) + "/r\n" + plus;
}

QString field(const QByteArray &body, const QString &name)
{
    return QUrlQuery(QString::fromUtf8(body)).queryItemValue(name);
}

qint32 number(const QByteArray &body)
{
    return field(body, QStringLiteral("NUMERO")).toInt();
}

QString date(const QByteArray &body)
{
    return field(body, QStringLiteral("DATE"));
}

// A loopback port where nothing listens: connections to it are refused.
quint16 closedPort()
{
    QTcpServer s;
    s.listen(QHostAddress::LocalHost);
    return s.serverPort();
}

} // namespace

class TstWindowUnattended final : public QObject
{
    Q_OBJECT

    MessageBoxWatcher *boxes = nullptr;
    TestWindow t;
    std::unique_ptr<QTemporaryDir> state;

    static QByteArray read(const QString &path)
    {
        QFile f(path);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<illisible>");
    }

private Q_SLOTS:
    void initTestCase()
    {
        if (QStandardPaths::findExecutable(QStringLiteral("python3")).isEmpty())
            QSKIP("python3 is not installed");
    }

    void init()
    {
        SimulatedBoard::shared()->setInputs(0);
        boxes = new MessageBoxWatcher(this);
        // The queue's folder is read when the window is made: each test its own.
        state = std::make_unique<QTemporaryDir>();
        qunsetenv("STATE_DIRECTORY");
        qputenv("XDG_STATE_HOME", state->path().toLocal8Bit());
    }
    void cleanup()
    {
        t.close();
        delete boxes;
        state.reset();
    }

    void openPortAtStart_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<bool>("reports");
        QTest::newRow("--ouvrir") << QStringList{QStringLiteral("--ouvrir")} << true;
        QTest::newRow("sans option") << QStringList{} << false;
        // The old flat-out hand-over, and a slow cadence: the same reports.
        QTest::newRow("--cadence 0")
            << QStringList{QStringLiteral("--ouvrir"), QStringLiteral("--cadence"),
                           QStringLiteral("0")}
            << true;
        QTest::newRow("--cadence 10")
            << QStringList{QStringLiteral("--ouvrir"), QStringLiteral("--cadence"),
                           QStringLiteral("10")}
            << true;
    }
    void openPortAtStart()
    {
        // Seen from outside: reports reach the server with no click at all.
        QFETCH(QStringList, arguments);
        QFETCH(bool, reports);
        FixedReplyServer server;
        RealProgram p;
        QVERIFY(p.start(settings(server.port()), arguments));
        if (reports) {
            QTRY_VERIFY_WITH_TIMEOUT(server.requests().size() >= 2, 15000);
            QVERIFY(server.requests().first().contains("NUMERO=1"));
        } else {
            QTest::qWait(2500);
            QVERIFY(server.requests().isEmpty());
        }
        QVERIFY(p.stop());
    }

    void settingsElsewhere()
    {
        FixedReplyServer server;
        FixedReplyServer neighbour;
        QTemporaryDir elsewhere;
        const QString file = elsewhere.filePath(QStringLiteral("reglages.ini"));
        {
            // No ENVOI: the save at the stop writes it.
            QFile f(file);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write("[COM]\nCOM=COM4\nCOM4=simulation\n[HTTP]\nLOGIN=jean\nPASS=secret\n"
                    "PERIODE=1\nADRESSE=http://127.0.0.1:" +
                    QByteArray::number(server.port()) + "/r\n");
        }
        RealProgram p;
        const QByteArray beside = "[COM]\nCOM=COM2\nCOM2=simulation\n[HTTP]\nLOGIN=paul\n"
                                  "PASS=autre\nENVOI=1\nPERIODE=1\nADRESSE=http://127.0.0.1:" +
                                  QByteArray::number(neighbour.port()) + "/r\n";
        QVERIFY(
            p.start(beside, {QStringLiteral("--ouvrir"), QStringLiteral("--parametres"), file}));
        const QDateTime modifiedBefore = QFileInfo(p.path("Parametrage.ini")).lastModified();

        QTRY_VERIFY_WITH_TIMEOUT(!server.requests().isEmpty(), 15000);
        QVERIFY(server.requests().first().contains("LOGIN=jean&PASS=secret"));
        QVERIFY(p.stop());

        QVERIFY(neighbour.requests().isEmpty());
        const QByteArray recorded = read(file);
        QVERIFY2(recorded.contains("ENVOI=1") && recorded.contains("COM=COM4"),
                 recorded.constData());
        QCOMPARE(read(p.path("Parametrage.ini")), beside);
        QCOMPARE(QFileInfo(p.path("Parametrage.ini")).lastModified(), modifiedBefore);
    }

    void openAtStartPortUnavailable()
    {
        t.writeSettings("[COM]\nCOM=COM3\nCOM3=/dev/tessivo-absent\n[HTTP]\nPERIODE=1\n");
        MainWindow *f = t.create();
        QVERIFY(f);
        f->openPortAtStart();
        QTRY_COMPARE(boxes->texts(), QStringList{QStringLiteral("Impossible d'ouvrir COM3")});
        // As after a click that failed: nothing read, nothing sent.
        QVERIFY(t.c->portSelector->isEnabled());
        QVERIFY(!t.c->forceButton->isEnabled());
        QVERIFY(!f->engine().scheduleRunning());
    }

    // A bare CR in the settings' login or password: the window left to run
    // on its own sends its kept reports without it in the request line.
    void lineBreakOutOfTheRequest()
    {
        FixedReplyServer server;
        SimulatedBoard::shared()->setInputs(9);
        t.writeSettings("[COM]\nCOM=COM2\nCOM2=simulation\n[HTTP]\nLOGIN=je\ran\n"
                        "PASS=se\rcret\nPERIODE=60\nREPRISE=1\nADRESSE=http://127.0.0.1:" +
                        QByteArray::number(server.port()) + "/r\n");
        MainWindow *f = t.create();
        QVERIFY(f);
        QVERIFY(f->engine().keepsReports());
        f->openPortAtStart();
        QTRY_COMPARE(t.c->decimalBox->text(), QStringLiteral("9"));
        QTest::mouseClick(t.c->forceButton, Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(!server.requests().isEmpty(), 10000);
        const QByteArray request = server.requests().first();
        QVERIFY2(request.startsWith("POST /r?&LOGIN=jean&PASS=secret&ACTION=ECRITURE HTTP/1.0\r\n"),
                 request.constData());
        QVERIFY(request.contains("\r\n\r\nVALDEC=9&DATE="));
        QVERIFY(boxes->seen().isEmpty());
    }

    void outageWithoutBoxOrLoss_data()
    {
        QTest::addColumn<bool>("arrete");
        QTest::addColumn<QString>("reason");
        QTest::newRow("connexion refusée") << true << QString();
        QTest::newRow("statut 503")
            << false << QStringLiteral("Le serveur a répondu par le statut 503");
    }
    void outageWithoutBoxOrLoss()
    {
        QFETCH(bool, arrete);
        QFETCH(QString, reason);
        PythonServer server;
        QVERIFY(server.start());
        const quint16 port = server.port();
        if (arrete)
            server.stop();
        else
            QVERIFY(server.command("statut 503"));

        SimulatedBoard::shared()->setInputs(5);
        t.writeSettings(settings(port, "REPRISE=1\n"));
        MainWindow *f = t.create();
        QVERIFY(f);
        const Engine &engine = f->engine();
        QVERIFY(engine.keepsReports());
        QSignalSpy ends(f, &MainWindow::reportEnded);
        f->openPortAtStart();
        QTRY_VERIFY_WITH_TIMEOUT(ends.size() >= 2, 10000);

        // "Forcer" during the outage keeps its report too, at once.
        SimulatedBoard::shared()->setInputs(200);
        const qint64 before = engine.pending();
        QTest::mouseClick(t.c->forceButton, Qt::LeftButton);
        QCOMPARE(engine.pending(), before + 1);
        QTRY_VERIFY_WITH_TIMEOUT(engine.pending() >= 5, 10000);

        // Just after a failed attempt: what the reply box says, the schedule.
        ends.clear();
        QVERIFY(ends.wait(5000));
        QCOMPARE(ends.last().first().toBool(), false);
        const QString shown = t.c->replyBox->toPlainText();
        QVERIFY2(shown.contains(QStringLiteral(" gardé (%1 en attente) : ").arg(engine.pending())),
                 qPrintable(shown));
        QVERIFY2(!shown.section(QStringLiteral(" : "), 1).isEmpty(), qPrintable(shown));
        if (!reason.isEmpty())
            QVERIFY2(shown.endsWith(reason), qPrintable(shown));
        QVERIFY(f->engine().scheduleRunning());
        QCOMPARE(t.c->gauge->value(), 0);
        QVERIFY(boxes->seen().isEmpty());

        // The server comes back.
        const QList<QByteArray> kept = f->engine().keptReports(1000);
        const QString backAt = QDateTime::currentDateTime().toString(u"yyyy-MM-dd HH:mm:ss");
        if (arrete)
            QVERIFY(server.start(port));
        else
            QVERIFY(server.command("statut 200"));
        const qsizetype start = server.body().size();
        // The backlog, then two reports of the schedule that went on.
        QTRY_VERIFY_WITH_TIMEOUT(server.body().size() - start >= kept.size() + 2, 15000);

        const QList<QByteArray> delivered = server.body().mid(start);
        QCOMPARE(number(kept.first()), 1);
        for (qsizetype i = 0; i < delivered.size(); ++i) {
            // Once each, in order, with no gap.
            QCOMPARE(number(delivered[i]), number(kept.first()) + i);
            if (i < kept.size()) {
                // As measured: its own date, value and period.
                QCOMPARE(delivered[i], kept[i]);
                QVERIFY(date(kept[i]) <= backAt);
                QVERIFY(i == 0 || date(kept[i - 1]) <= date(kept[i]));
            }
        }
        QCOMPARE(field(kept.first(), QStringLiteral("VALDEC")), QStringLiteral("5"));
        QCOMPARE(field(kept.last(), QStringLiteral("VALDEC")), QStringLiteral("200"));

        QTRY_COMPARE(engine.pending(), 0);
        QTRY_VERIFY(t.c->replyBox->toPlainText().startsWith(u"statut 200 pour "));
        QVERIFY(f->engine().scheduleRunning());
        QVERIFY(boxes->seen().isEmpty());
    }

    void recreatedWindowSendsKeptReports()
    {
        PythonServer server;
        QVERIFY(server.start());
        const quint16 port = server.port();
        server.stop();

        t.writeSettings(settings(port, "REPRISE=1\n"));
        MainWindow *f = t.create();
        QVERIFY(f);
        f->openPortAtStart();
        QTRY_VERIFY_WITH_TIMEOUT(f->engine().pending() >= 3, 10000);
        f->close();
        const QList<QByteArray> kept = f->engine().keptReports(1000);
        t.close();
        QVERIFY(kept.size() >= 3);

        // Made again over the same state folder, its port left closed: what
        // was kept goes out, once each, and nothing else.
        QVERIFY(server.start(port));
        f = t.create();
        QVERIFY(f);
        QTRY_VERIFY_WITH_TIMEOUT(server.body().size() >= kept.size(), 10000);
        QTRY_COMPARE(f->engine().pending(), 0);
        QTest::qWait(1500);
        QCOMPARE(server.body().size(), kept.size());
        for (qsizetype i = 0; i < kept.size(); ++i)
            QCOMPARE(server.body()[i], kept[i]);
        QVERIFY(boxes->seen().isEmpty());
    }

    // Change reports go out from the window only with REPRISE=1, through
    // the queue: no box, whether the server takes them or is down, and the
    // period's count goes on as it was; the reply box tells the last one's
    // fate as for any report of the queue. Without REPRISE=1, none: one
    // report at a time stays the rule.
    void changesByResume_data()
    {
        QTest::addColumn<QByteArray>("settings");
        QTest::addColumn<bool>("serverPresent");
        QTest::addColumn<int>("changes");
        QTest::newRow("REPRISE=1 CHANGEMENT=1")
            << QByteArray("REPRISE=1\nCHANGEMENT=1\n") << true << 2;
        QTest::newRow("REPRISE=1 CHANGEMENT=1, server down")
            << QByteArray("REPRISE=1\nCHANGEMENT=1\n") << false << 2;
        QTest::newRow("CHANGEMENT=1 alone") << QByteArray("CHANGEMENT=1\n") << true << 0;
    }
    void changesByResume()
    {
        QFETCH(QByteArray, settings);
        QFETCH(bool, serverPresent);
        QFETCH(int, changes);
        FixedReplyServer server;
        const QString script = t.folder.filePath(QStringLiteral("entrees"));
        const auto writeScript = [&script](const QByteArray &text) {
            QSaveFile f(script);
            return f.open(QIODevice::WriteOnly) && f.write(text) == text.size() && f.commit();
        };
        QVERIFY(writeScript("0"));
        const quint16 port = serverPresent ? server.port() : closedPort();
        t.writeSettings("[COM]\nCOM=COM2\nCOM2=script:" + script.toUtf8() +
                        "\n[HTTP]\nLOGIN=jean\nPASS=secret\nENVOI=1\nPERIODE=3600\n"
                        "ADRESSE=http://127.0.0.1:" +
                        QByteArray::number(port) + "/r\n" + settings);
        MainWindow *f = t.create();
        QVERIFY(f);
        f->openPortAtStart();
        QTRY_COMPARE_WITH_TIMEOUT(t.c->decimalBox->text(), QStringLiteral("0"), 10000);

        // A pulse of D1 and D2, each edge seen in the window's boxes.
        for (const char *value : {"6", "0"}) {
            QVERIFY(writeScript(value));
            QTRY_COMPARE_WITH_TIMEOUT(t.c->decimalBox->text(), QString::fromLatin1(value), 10000);
        }
        if (serverPresent) {
            QTRY_COMPARE_WITH_TIMEOUT(server.requests().size(), changes, 15000);
            for (qsizetype i = 0; i < changes; ++i) {
                const QByteArray &r = server.requests()[i];
                const QByteArray start =
                    QByteArray("\r\n\r\nVALDEC=") + (i == 0 ? "6" : "0") + "&DATE=";
                const QByteArray continuation =
                    "&UPDATE=3600&NUMERO=" + QByteArray::number(i + 1) + "&CHANGEMENT=1&INSTANT=";
                QVERIFY2(r.contains(start) && r.contains(continuation), r.constData());
            }
            if (changes > 0)
                QTRY_COMPARE(t.c->replyBox->toPlainText(), QStringLiteral("OK"));
        } else {
            QTRY_COMPARE_WITH_TIMEOUT(f->engine().pending(), changes, 15000);
            QTRY_VERIFY(t.c->replyBox->toPlainText().contains(u" gardé ("));
        }
        QVERIFY(boxes->seen().isEmpty());
        QVERIFY(f->engine().scheduleRunning());
        QCOMPARE(t.c->gauge->maximum(), 3600);
        QVERIFY(t.c->gauge->value() < 3600);
        if (!serverPresent)
            return;

        // "Forcer": its report after the changes', its reply in the box.
        t.c->replyBox->clear();
        QVERIFY(t.force());
        QTRY_COMPARE_WITH_TIMEOUT(server.requests().size(), changes + 1, 10000);
        const QByteArray &force = server.requests().last();
        const QByteArray end = "&UPDATE=3600&NUMERO=" + QByteArray::number(changes + 1);
        QVERIFY2(force.endsWith(end), force.constData());
        // The reply, once the window has it and the report has left the queue.
        QTRY_COMPARE_WITH_TIMEOUT(t.c->replyBox->toPlainText(), QStringLiteral("OK"), 10000);
        QVERIFY(boxes->seen().isEmpty());
    }

    void asBeforeWithoutResume_data()
    {
        QTest::addColumn<QByteArray>("reprise");
        QTest::addColumn<bool>("unusableFolder");
        QTest::newRow("REPRISE=0") << QByteArray("REPRISE=0\n") << false;
        QTest::newRow("REPRISE=1, dossier d'état inutilisable")
            << QByteArray("REPRISE=1\n") << true;
    }
    void asBeforeWithoutResume()
    {
        QFETCH(QByteArray, reprise);
        QFETCH(bool, unusableFolder);
        const QString file = state->filePath(QStringLiteral("fichier"));
        if (unusableFolder) {
            QFile f(file);
            QVERIFY(f.open(QIODevice::WriteOnly));
            qputenv("XDG_STATE_HOME", file.toLocal8Bit());
        }
        t.writeSettings(settings(closedPort(), reprise));
        MainWindow *f = t.create();
        QVERIFY(f);
        QVERIFY(!f->engine().keepsReports());
        if (unusableFolder) {
            QCOMPARE(boxes->texts().size(), 1);
            const QString text = boxes->texts().first();
            QVERIFY2(text.startsWith(u"Les rapports ne peuvent pas être gardés : ") &&
                         text.contains(file + u"/tessivo"),
                     qPrintable(text));
        } else {
            QVERIFY(boxes->seen().isEmpty());
        }
        boxes->forget();

        // A failed report: its box, and the schedule stops with a full count.
        QSignalSpy ends(f, &MainWindow::reportEnded);
        f->openPortAtStart();
        QVERIFY(ends.wait(10000));
        QCOMPARE(ends.first().first().toBool(), false);
        QCOMPARE(boxes->seen().size(), 1);
        QVERIFY(!f->engine().scheduleRunning());
        QCOMPARE(t.c->gauge->value(), t.c->gauge->maximum());
        if (!unusableFolder)
            QVERIFY(!QFileInfo::exists(state->filePath(QStringLiteral("tessivo"))));
    }
};

TESSIVO_TEST_MAIN(TstWindowUnattended)
#include "tst_window_unattended.moc"
