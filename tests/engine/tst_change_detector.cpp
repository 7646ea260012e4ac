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
QString forEachReport(ChangeDetector &d, const QString &lectures)
{
    QStringList reports;
    for (const QString &l : lectures.split(u' ', Qt::SkipEmptyParts)) {
        if (l == u"reset") {
            d.reset();
            continue;
        }
        if (l == u"stop") {
            if (const auto r = d.flush())
                reports << QStringLiteral("%1/%2@%3[stop]")
                               .arg(r->value)
                               .arg(r->changes)
                               .arg(r->instant);
            continue;
        }
        const QStringList p = l.split(u'@');
        const qint64 ms = p[1].toLongLong();
        if (const auto r = d.reading(static_cast<quint8>(p[0].toUInt()), ms))
            reports << QStringLiteral("%1/%2@%3[%4]")
                           .arg(r->value)
                           .arg(r->changes)
                           .arg(r->instant)
                           .arg(ms);
    }
    return reports.join(u' ');
}

// A byte toggling between 0 and 1 at each reading, every pas ms, n readings.
QString toggling(qint64 start, qint64 step, int n)
{
    QStringList l;
    for (int i = 0; i < n; ++i)
        l << QStringLiteral("%1@%2").arg(i % 2).arg(start + i * step);
    return l.join(u' ');
}

} // namespace

class TstChangeDetector final : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void changes_data()
    {
        QTest::addColumn<int>("antirebond");
        QTest::addColumn<int>("max");
        QTest::addColumn<QString>("lectures");
        QTest::addColumn<QString>("reports");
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
            << 0 << 3 << toggling(0, 100, 12)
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
    void changes()
    {
        QFETCH(int, antirebond);
        QFETCH(int, max);
        QFETCH(QString, lectures);
        ChangeDetector d;
        d.configure(antirebond, max);
        QTEST(forEachReport(d, lectures), "reports");
        QTEST(int(d.changesSeen()), "vus");
    }

    // An input chattering at 500 Hz for a minute, read at 1,000 readings a
    // second: never more reports in a second than the cap, and their counts
    // add up to every change the readings saw.
    void chatteringInput()
    {
        ChangeDetector d;
        d.configure(0, 10);
        QList<qint64> deliveries;
        qint64 sum = 0;
        quint8 value = 0;
        for (qint64 ms = 0; ms < 60'000; ++ms) {
            if (const auto r = d.reading(value, ms)) {
                deliveries << ms;
                sum += r->changes;
            }
            value ^= 1;
        }
        QCOMPARE(d.changesSeen(), 59'999);
        QCOMPARE(sum + d.pending(), d.changesSeen());
        for (qsizetype i = 10; i < deliveries.size(); ++i)
            QVERIFY2(deliveries[i] - deliveries[i - 10] >= 1000,
                     qPrintable(QString::number(deliveries[i])));
        QVERIFY(deliveries.size() >= 590);
    }
};

QTEST_APPLESS_MAIN(TstChangeDetector)
#include "tst_change_detector.moc"
