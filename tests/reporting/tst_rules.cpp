// The rules of plain values: number conversion, the schedule's count and
// the error box's closing period.

#include <common/Error.h>
#include <common/StrToInt.h>
#include <reporting/GaugeRules.h>

#include <QTest>

// Checks three small rules against tables of cases. Integer text is read by parseInteger, which
// returns an empty optional on failure, and by StrToInt, which throws an Error with a quoted
// message; both must agree on every row. errorBoxText adds a final period only after a letter or
// digit. GaugeRules keeps progress between zero and the maximum, derives a whole percentage from
// them, and reports from each setter whether a redraw is due.
class TstRules final : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void conversion_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<int>("value");
        QTest::newRow("decimal") << "120" << true << 120;
        QTest::newRow("zeros devant") << "007" << true << 7;
        QTest::newRow("plus") << "+5" << true << 5;
        QTest::newRow("moins") << "-5" << true << -5;
        QTest::newRow("dollar") << "$3C" << true << 60;
        QTest::newRow("0x") << "0x3c" << true << 60;
        QTest::newRow("0X") << "0X3C" << true << 60;
        QTest::newRow("x") << "x10" << true << 16;
        QTest::newRow("X") << "X10" << true << 16;
        QTest::newRow("max") << "2147483647" << true << 2147483647;
        // Written as a sum because the literal 2147483648 does not fit an int, so negating it
        // would not give an int.
        QTest::newRow("min") << "-2147483648" << true << int(-2147483647 - 1);
        QTest::newRow("hex max") << "$7FFFFFFF" << true << 2147483647;
        QTest::newRow("vide") << "" << false << 0;
        QTest::newRow("lettres") << "abc" << false << 0;
        QTest::newRow("suffixe") << "60s" << false << 0;
        // No trimming: any leading blank makes the whole text invalid.
        QTest::newRow("blanc devant") << " 60" << false << 0;
        QTest::newRow("signe seul") << "-" << false << 0;
        QTest::newRow("dollar seul") << "$" << false << 0;
        QTest::newRow("0x seul") << "0x" << false << 0;
        // A sign and a hex prefix cannot be combined.
        QTest::newRow("signe et hex") << "-$10" << false << 0;
        QTest::newRow("trop grand") << "2147483648" << false << 0;
        QTest::newRow("trop petit") << "-2147483649" << false << 0;
        // Fits in 32 unsigned bits but is above int's maximum, so it is refused rather than read
        // as negative.
        QTest::newRow("hex trop grand") << "$80000000" << false << 0;
        QTest::newRow("vingt chiffres") << "99999999999999999999" << false << 0;
        QTest::newRow("decimale") << "1.5" << false << 0;
        // A digit outside ASCII is refused even though Unicode counts it as a digit.
        QTest::newRow("chiffre arabe") << QString(QChar(0x0663)) << false << 0;
    }
    void conversion()
    {
        QFETCH(QString, text);
        QFETCH(bool, ok);
        QFETCH(int, value);
        const auto wasRead = parseInteger(text);
        QCOMPARE(wasRead.has_value(), ok);
        if (ok) {
            QCOMPARE(*wasRead, value);
            QCOMPARE(StrToInt(text), value);
        } else {
            try {
                StrToInt(text);
                QFAIL("no error raised");
            } catch (const Error &e) {
                // The message quotes the text exactly as given, empty text included.
                QCOMPARE(e.message(), u"'" + text + u"' n'est pas une valeur entière correcte");
            }
        }
    }

    void errorBox_data()
    {
        QTest::addColumn<QString>("message");
        QTest::addColumn<QString>("shown");
        QTest::newRow("lettre") << "Connexion échoué"
                                << "Connexion échoué.";
        QTest::newRow("apostrophe") << "'X'"
                                    << "'X'";
        QTest::newRow("chiffre") << "Erreur 404"
                                 << "Erreur 404.";
        QTest::newRow("point") << "Fin."
                               << "Fin.";
        QTest::newRow("parenthese") << "(404)"
                                    << "(404)";
        QTest::newRow("vide") << ""
                              << "";
    }
    void errorBox()
    {
        QFETCH(QString, message);
        QFETCH(QString, shown);
        QCOMPARE(errorBoxText(message), shown);
    }

    void bar()
    {
        GaugeRules g;
        QCOMPARE(g.maxValue(), 100);
        QVERIFY(g.setMaxValue(60));
        // The setter's return says whether the value changed, which is what decides a redraw.
        QVERIFY(!g.setMaxValue(60)); // unchanged maximum: no redraw

        // progress written, then what is stored, its percentage and whether it redraws
        struct Case
        {
            qint32 written;
            qint32 stored;
            int percent;
            bool redraws;
        };
        // With maximum 60 the percentage is truncated: 2 gives 200/60 = 3.33, so 3, and 59 gives
        // 98.33, so 98. Writing 61 after 70 stores 60 again, so nothing redraws.
        const Case cases[] = {
            {1, 1, 1, true},     {1, 1, 1, false},     {2, 2, 3, true},    {-4, 0, 0, true},
            {70, 60, 100, true}, {61, 60, 100, false}, {59, 59, 98, true}, {0, 0, 0, true},
        };
        for (const Case &c : cases) {
            QCOMPARE(g.setProgress(c.written), c.redraws);
            QCOMPARE(g.progress(), c.stored);
            QCOMPARE(g.percent(), c.percent);
        }

        // A lower maximum pulls the count down; a higher one keeps it.
        g.setProgress(50);
        g.setMaxValue(30);
        // Progress 50 is clamped to the new maximum of 30, which gives 100 percent.
        QCOMPARE(g.progress(), 30);
        QCOMPARE(g.percent(), 100);
        g.setMaxValue(60);
        g.setProgress(10);
        g.setMaxValue(120);
        QCOMPARE(g.progress(), 10);
        // 10 × 100 / 120 = 8.33, truncated to 8.
        QCOMPARE(g.percent(), 8);
        // Matches 235 × 8 / 100 = 18.8, truncated to 18.
        QCOMPARE(g.bandWidth(235), 18);

        // Above 100 ticks, most ticks do not move the whole percentage.
        g.setMaxValue(1000);
        g.setProgress(0);
        int repaints = 0;
        for (int i = 1; i <= 1000; ++i)
            repaints += g.setProgress(i) ? 1 : 0;
        // Counting 1 to 1000 reaches each whole percentage from 1 to 100 once, giving 100 redraws.
        QCOMPARE(repaints, 100);

        QVERIFY_THROWS_EXCEPTION(Error, g.setMaxValue(-1));
        GaugeRules flat;
        flat.setMaxValue(0);
        // A zero maximum yields 0 percent instead of a division by zero.
        QCOMPARE(flat.percent(), 0);
    }
};

QTEST_GUILESS_MAIN(TstRules)
#include "tst_rules.moc"
