// The window's own rules, without a window: the period field's text, the
// bar's scale and the texts of the value the inputs form.

#include <shell/Gauge.h>
#include <shell/SpinRules.h>
#include <shell/ValueTexts.h>

#include <QTest>

// Checks the window's pure rules with no window: the period field's parsing, stepping and tidying,
// the bar's percentage and band width, and the texts shown for an input byte. Each data function
// feeds rows through QFETCH into static functions of SpinRules, Gauge and valueTexts. Only
// gaugeRange builds an object, a Gauge whose setters it calls in a set order. No test shares state
// with another.
class TstWindowRules final : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Columns: the typed text, the number it stands for, the text after one step up and one step
    // down, and the text once the focus leaves.
    void periodField_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("value");
        QTest::addColumn<QString>("haut");
        QTest::addColumn<QString>("bas");
        QTest::addColumn<QString>("output");
        QTest::newRow("60") << "60" << 60 << "61"
                            << "59"
                            << "60";
        // Text that reads as no number ("", "abc", and "12345678901", which does not fit in an
        // int) counts as 1 and is left as it was on leaving.
        QTest::newRow("vide") << "" << 1 << "2"
                              << "1"
                              << "";
        QTest::newRow("lettres") << "abc" << 1 << "2"
                                 << "1"
                                 << "abc";
        // Zero and negatives keep their value when read, but stepping or leaving gives 1, so 1 is
        // the floor.
        QTest::newRow("zero") << "0" << 0 << "1"
                              << "1"
                              << "1";
        QTest::newRow("negatif") << "-5" << -5 << "1"
                                 << "1"
                                 << "1";
        QTest::newRow("maximum") << "100000000" << 100000000 << "100000000"
                                 << "99999999"
                                 << "100000000";
        // Anything above 100000000, even int's maximum, is brought down to 100000000 by a step
        // either way and on leaving.
        QTest::newRow("au-dela") << "100000001" << 100000001 << "100000000"
                                 << "100000000"
                                 << "100000000";
        QTest::newRow("int max") << "2147483647" << 2147483647 << "100000000"
                                 << "100000000"
                                 << "100000000";
        QTest::newRow("onze chiffres") << "12345678901" << 1 << "2"
                                       << "1"
                                       << "12345678901";
        // "$3C" reads as hexadecimal 60 and steps to "61" and "59", yet leaving keeps it as typed.
        QTest::newRow("hex") << "$3C" << 60 << "61"
                             << "59"
                             << "$3C";
    }
    void periodField()
    {
        QFETCH(QString, text);
        QFETCH(int, value);
        QFETCH(QString, haut);
        QFETCH(QString, bas);
        QFETCH(QString, output);
        QCOMPARE(SpinRules::value(text), value);
        QCOMPARE(SpinRules::afterStep(text, +1), haut);
        QCOMPARE(SpinRules::afterStep(text, -1), bas);
        QCOMPARE(SpinRules::onLeaving(text), output);
    }

    void periodFieldKeys()
    {
        // The separator is passed in, so the comma is accepted and the period is not. The control
        // characters let backspace, the editing shortcuts and the 0x7F that Delete brings through.
        const QChar virgule = u',';
        for (QChar c : QStringView(u"0123456789+-,\b\x16\x03\x18\x7f"))
            QVERIFY2(SpinRules::keyAccepted(c, virgule), qPrintable(QString(c)));
        for (QChar c : QStringView(u"a.e \r$x"))
            QVERIFY2(!SpinRules::keyAccepted(c, virgule), qPrintable(QString(c)));
    }

    // What the bar shows of the count: its whole percentage and the band.
    void gaugeScale_data()
    {
        QTest::addColumn<int>("value");
        QTest::addColumn<int>("maximum");
        QTest::addColumn<int>("percent");
        QTest::addColumn<int>("band"); // in an interior 235 pixels wide
        QTest::newRow("empty") << 0 << 60 << 0 << 0;
        QTest::newRow("one tick") << 1 << 60 << 1 << 2;
        QTest::newRow("truncated") << 2 << 60 << 3 << 7;
        QTest::newRow("nearly full") << 59 << 60 << 98 << 230;
        QTest::newRow("full") << 60 << 60 << 100 << 235;
        QTest::newRow("long period") << 10 << 120 << 8 << 18;
        QTest::newRow("largest period") << 99999999 << 100000000 << 99 << 232;
        QTest::newRow("empty range") << 0 << 0 << 0 << 0;
    }
    // The percentage is truncated: 2 of 60 is 3.33, so 3. The band is 235 × percent / 100, also
    // truncated: 3 gives 7.05, so 7, and 98 gives 230.3, so 230. A range of 0 gives 0. 99999999 of
    // 100000000 gives 99, although 99999999 × 100 does not fit in an int.
    void gaugeScale()
    {
        QFETCH(int, value);
        QFETCH(int, maximum);
        QFETCH(int, percent);
        QFETCH(int, band);
        QCOMPARE(Gauge::percentOf(value, maximum), percent);
        QCOMPARE(Gauge::bandWidth(235, percent), band);
    }

    // The bar keeps the count within its range, as the schedule gives it.
    void gaugeRange()
    {
        // A new Gauge's maximum is 100, and setValue clamps to the range 0 to maximum: 70 becomes
        // 60 and -4 becomes 0.
        Gauge g;
        QCOMPARE(g.maximum(), 100);
        g.setMaximum(60);
        g.setValue(70);
        QCOMPARE(g.value(), 60);
        g.setValue(-4);
        QCOMPARE(g.value(), 0);
        // A lower maximum pulls the count down; a higher one keeps it.
        g.setValue(50);
        // Lowering the maximum below the count pulls the count down to 30, a full 100%. Raising it
        // to 120 leaves 30, which is 25%.
        g.setMaximum(30);
        QCOMPARE(g.value(), 30);
        QCOMPARE(g.percent(), 100);
        g.setMaximum(120);
        QCOMPARE(g.value(), 30);
        QCOMPARE(g.percent(), 25);
    }

    void valueTexts_data()
    {
        // The percentage is the byte × 100 / 255, truncated: 3 gives 1.17, so 1, and 254 gives
        // 99.6, so 99. Binary is always eight digits and hex two upper-case digits, both
        // zero-padded.
        QTest::addColumn<int>("value");
        QTest::addColumn<QString>("dec");
        QTest::addColumn<QString>("bin");
        QTest::addColumn<QString>("pourcent");
        QTest::addColumn<QString>("hex");
        QTest::newRow("0") << 0 << "0"
                           << "00000000"
                           << "0"
                           << "00";
        QTest::newRow("2") << 2 << "2"
                           << "00000010"
                           << "0"
                           << "02";
        QTest::newRow("3") << 3 << "3"
                           << "00000011"
                           << "1"
                           << "03";
        QTest::newRow("16") << 16 << "16"
                            << "00010000"
                            << "6"
                            << "10";
        QTest::newRow("32") << 32 << "32"
                            << "00100000"
                            << "12"
                            << "20";
        QTest::newRow("0x5A") << 0x5A << "90"
                              << "01011010"
                              << "35"
                              << "5A";
        QTest::newRow("127") << 127 << "127"
                             << "01111111"
                             << "49"
                             << "7F";
        QTest::newRow("128") << 128 << "128"
                             << "10000000"
                             << "50"
                             << "80";
        QTest::newRow("254") << 254 << "254"
                             << "11111110"
                             << "99"
                             << "FE";
        QTest::newRow("255") << 255 << "255"
                             << "11111111"
                             << "100"
                             << "FF";
    }
    void valueTexts()
    {
        QFETCH(int, value);
        // The row's int is narrowed to quint8, so every row stays within 0 to 255.
        const ValueTexts t = ::valueTexts(static_cast<quint8>(value));
        QTEST(t.decimal, "dec");
        QTEST(t.binary, "bin");
        QTEST(t.percent, "pourcent");
        QTEST(t.hex, "hex");
    }
};

QTEST_MAIN(TstWindowRules)
#include "tst_window_rules.moc"
