// The change detector alone, on readings at chosen times: what is a change,
// what the debounce hides, how the reports a second are capped and what the
// merged report says.
#include <engine/ChangeDetector.h>

#include <QStringList>
#include <QTest>

namespace {

// Readings written "value@ms value@ms ...", "reset" forgetting the board,
// "stop" the program stopping. The reports written "value/changes@instant
// ...", each followed by the ms of the reading that let it out in brackets
// (or "stop").
QString parcourir(ChangeDetector &d, const QString &lectures)
{
    QStringList rapports;
    for (const QString &l : lectures.split(u' ', Qt::SkipEmptyParts)) {
        if (l == u"reset") {
            d.reinitialiser();
            continue;
        }
        if (l == u"stop") {
            if (const auto r = d.vider())
                rapports << QStringLiteral("%1/%2@%3[stop]")
                                .arg(r->valeur)
                                .arg(r->changements)
                                .arg(r->instant);
            continue;
        }
        const QStringList p = l.split(u'@');
        const qint64 ms = p[1].toLongLong();
        if (const auto r = d.lecture(static_cast<quint8>(p[0].toUInt()), ms))
            rapports << QStringLiteral("%1/%2@%3[%4]")
                            .arg(r->valeur)
                            .arg(r->changements)
                            .arg(r->instant)
                            .arg(ms);
    }
    return rapports.join(u' ');
}

// A byte toggling between 0 and 1 at each reading, every pas ms, n readings.
QString bascule(qint64 debut, qint64 pas, int n)
{
    QStringList l;
    for (int i = 0; i < n; ++i)
        l << QStringLiteral("%1@%2").arg(i % 2).arg(debut + i * pas);
    return l.join(u' ');
}

} // namespace

class TstChangeDetector final : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void changements_data()
    {
        QTest::addColumn<int>("antirebond");
        QTest::addColumn<int>("max");
        QTest::addColumn<QString>("lectures");
        QTest::addColumn<QString>("rapports");
        QTest::addColumn<int>("vus");

        QTest::newRow("la premiere lecture n'est pas un changement") << 0 << 10 << "5@0 5@10"
                                                                     << "" << 0;
        QTest::newRow("chaque lecture qui differe") << 0 << 10 << "0@0 1@10 1@20 0@30 4@40"
                                                    << "1/1@10[10] 0/1@30[30] 4/1@40[40]" << 3;
        QTest::newRow("impulsion d'une lecture") << 0 << 10 << "0@0 8@10 0@20"
                                                 << "8/1@10[10] 0/1@20[20]" << 2;
        // The change is dated from the reading where the byte first appeared.
        QTest::newRow("antirebond tenu") << 20 << 10 << "0@0 1@10 1@20 1@30 1@40"
                                         << "1/1@10[30]" << 1;
        QTest::newRow("antirebond : rebond cache") << 20 << 10 << "0@0 1@10 0@20 1@30 0@40 0@100"
                                                   << "" << 0;
        QTest::newRow("antirebond : un autre octet repart") << 20 << 10 << "0@0 1@10 2@15 2@30 2@35"
                                                            << "2/1@15[35]" << 1;
        // Three reports in the second; the changes beyond wait until the
        // first of them is a second old, and go out as one.
        QTest::newRow("plafond fusionne")
            << 0 << 3 << bascule(0, 100, 12)
            << "1/1@100[100] 0/1@200[200] 1/1@300[300] 1/8@1100[1100]" << 11;
        // An even number merged: the byte is back where it was, the report
        // still goes out and counts them.
        QTest::newRow("plafond, retour a la valeur") << 0 << 1 << "0@0 1@10 0@20 1@30 0@40 0@1010"
                                                     << "1/1@10[10] 0/3@40[1010]" << 4;
        // A line lost reads nothing: the next reading starts afresh.
        QTest::newRow("reinitialise") << 0 << 10 << "0@0 1@10 reset 0@20 0@30 1@40"
                                      << "1/1@10[10] 1/1@40[40]" << 2;
        // At the stop, the changes the cap held back leave as one report,
        // once; with none held back, nothing leaves.
        QTest::newRow("arret : les changements retenus partent")
            << 0 << 1 << "0@0 1@10 0@20 1@30 stop stop"
            << "1/1@10[10] 1/2@30[stop]" << 3;
        QTest::newRow("arret sans rien en attente") << 0 << 10 << "0@0 1@10 stop"
                                                    << "1/1@10[10]" << 1;
    }
    void changements()
    {
        QFETCH(int, antirebond);
        QFETCH(int, max);
        QFETCH(QString, lectures);
        ChangeDetector d;
        d.configurer(antirebond, max);
        QTEST(parcourir(d, lectures), "rapports");
        QTEST(int(d.changementsVus()), "vus");
    }

    // An input chattering at 500 Hz for a minute, read at 1,000 readings a
    // second: never more reports in a second than the cap, and their counts
    // add up to every change the readings saw.
    void batterie()
    {
        ChangeDetector d;
        d.configurer(0, 10);
        QList<qint64> envois;
        qint64 somme = 0;
        quint8 valeur = 0;
        for (qint64 ms = 0; ms < 60'000; ++ms) {
            if (const auto r = d.lecture(valeur, ms)) {
                envois << ms;
                somme += r->changements;
            }
            valeur ^= 1;
        }
        QCOMPARE(d.changementsVus(), 59'999);
        QCOMPARE(somme + d.enAttente(), d.changementsVus());
        for (qsizetype i = 10; i < envois.size(); ++i)
            QVERIFY2(envois[i] - envois[i - 10] >= 1000, qPrintable(QString::number(envois[i])));
        QVERIFY(envois.size() >= 590);
    }
};

QTEST_APPLESS_MAIN(TstChangeDetector)
#include "tst_change_detector.moc"
