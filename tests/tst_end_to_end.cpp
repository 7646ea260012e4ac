// The whole chain: the simulated board read through the window, reports sent
// every second to the report receiver, the reply shown.

#include "TestMain.h"
#include "TestWindow.h"

#include <acquisition/SimulatedBoard.h>

#include <QProcess>

class TstEndToEnd final : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void reportsToTheReceiver()
    {
        QTemporaryDir folder;
        const QString csv = folder.filePath(QStringLiteral("rapports.csv"));
        // Port 0 makes the receiver pick a free port, which it reports on its first output line.
        QProcess receiver;
        receiver.start(QStringLiteral(TESSIVO_RECEPTEUR),
                       {QStringLiteral("--port"), QStringLiteral("0"), QStringLiteral("--csv"), csv,
                        QStringLiteral("--base"),
                        folder.filePath(QStringLiteral("rapports.sqlite"))});
        // Only the first line is read, so the test expects "ecoute sur" to be the first thing
        // printed.
        QVERIFY(receiver.waitForReadyRead(10000));
        const QByteArray listening = receiver.readLine().trimmed();
        QVERIFY2(listening.startsWith("ecoute sur 127.0.0.1:"), listening.constData());
        const QByteArray port = listening.mid(listening.lastIndexOf(':') + 1);

        // 0xA5 is 165, the value that the reply text and every CSV line must show.
        SimulatedBoard::shared()->setInputs(0xA5);
        TestWindow t;
        // The settings point the window at the receiver's port, taken from its first line.
        // PERIODE=1 is the value the UPDATE column must hold later.
        t.writeSettings("[COM]\nCOM=COM2\nCOM2=simulation\n[HTTP]\nLOGIN=essai\nPASS=mdp\n"
                        "ENVOI=1\nPERIODE=1\nADRESSE=http://127.0.0.1:" +
                        port + "/tessivo.php\n");
        QVERIFY(t.create());
        // The first click starts sending; the second click, further down, stops it before the
        // receiver is terminated.
        QTest::mouseClick(t.c->portButton, Qt::LeftButton);
        // Waits up to 15 s until the third report has been answered.
        QTRY_COMPARE_WITH_TIMEOUT(t.c->replyBox->toPlainText(),
                                  QStringLiteral("Rapport n°3 reçu : 165"), 15000);
        QTest::mouseClick(t.c->portButton, Qt::LeftButton);
        receiver.terminate();
        receiver.waitForFinished();

        QFile file(csv);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QList<QByteArray> lines = file.readAll().split('\n');
        QCOMPARE(lines.value(0), QByteArray("NUMERO;VALDEC;DATE;UPDATE;LOGIN"));
        // Rows 1 to 3 must carry numbers 1, 2, 3 in order, VALDEC 165, UPDATE 1 and login essai.
        // The DATE field is not checked.
        for (int n = 1; n <= 3; ++n) {
            const QList<QByteArray> fields = lines.value(n).split(';');
            QCOMPARE(fields.size(), 5);
            QCOMPARE(fields[0], QByteArray::number(n));
            QCOMPARE(fields[1], QByteArray("165"));
            QCOMPARE(fields[3], QByteArray("1"));
            QCOMPARE(fields[4], QByteArray("essai"));
        }
    }
};

TESSIVO_TEST_MAIN(TstEndToEnd)
#include "tst_end_to_end.moc"
