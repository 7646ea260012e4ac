// The whole chain: the simulated board read through the window, reports sent
// every second to the report receiver, the reply shown.

#include "Fenetre.h"
#include "TestMain.h"

#include <acquisition/SimulatedBoard.h>

#include <QProcess>

class TstEndToEnd final : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void rapportsAuRecepteur()
    {
        QTemporaryDir dossier;
        const QString csv = dossier.filePath(QStringLiteral("rapports.csv"));
        QProcess recepteur;
        recepteur.start(QStringLiteral(TESSIVO_RECEPTEUR),
                        {QStringLiteral("--port"), QStringLiteral("0"), QStringLiteral("--csv"),
                         csv, QStringLiteral("--base"),
                         dossier.filePath(QStringLiteral("rapports.sqlite"))});
        QVERIFY(recepteur.waitForReadyRead(10000));
        const QByteArray ecoute = recepteur.readLine().trimmed();
        QVERIFY2(ecoute.startsWith("ecoute sur 127.0.0.1:"), ecoute.constData());
        const QByteArray port = ecoute.mid(ecoute.lastIndexOf(':') + 1);

        SimulatedBoard::partagee()->fixerEntrees(0xA5);
        FenetreDeTest t;
        t.ecrireParametres("[COM]\nCOM=COM2\nCOM2=simulation\n[HTTP]\nLOGIN=essai\nPASS=mdp\n"
                           "ENVOI=1\nPERIODE=1\nADRESSE=http://127.0.0.1:" +
                           port + "/tessivo.php\n");
        QVERIFY(t.creer());
        QTest::mouseClick(t.c->portButton, Qt::LeftButton);
        QTRY_COMPARE_WITH_TIMEOUT(t.c->replyBox->toPlainText(),
                                  QStringLiteral("Rapport n°3 reçu : 165"), 15000);
        QTest::mouseClick(t.c->portButton, Qt::LeftButton);
        recepteur.terminate();
        recepteur.waitForFinished();

        QFile fichier(csv);
        QVERIFY(fichier.open(QIODevice::ReadOnly));
        const QList<QByteArray> lignes = fichier.readAll().split('\n');
        QCOMPARE(lignes.value(0), QByteArray("NUMERO;VALDEC;DATE;UPDATE;LOGIN"));
        for (int n = 1; n <= 3; ++n) {
            const QList<QByteArray> champs = lignes.value(n).split(';');
            QCOMPARE(champs.size(), 5);
            QCOMPARE(champs[0], QByteArray::number(n));
            QCOMPARE(champs[1], QByteArray("165"));
            QCOMPARE(champs[3], QByteArray("1"));
            QCOMPARE(champs[4], QByteArray("essai"));
        }
    }
};

TESSIVO_TEST_MAIN(TstEndToEnd)
#include "tst_end_to_end.moc"
