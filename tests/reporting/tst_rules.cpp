// The rules of plain values: number conversion, the schedule's count and
// the error box's closing period.

#include <common/Erreur.h>
#include <common/StrToInt.h>
#include <reporting/GaugeRules.h>

#include <QTest>

class TstRules final : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void conversion_data()
    {
        QTest::addColumn<QString>("texte");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<int>("valeur");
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
        QTest::newRow("min") << "-2147483648" << true << int(-2147483647 - 1);
        QTest::newRow("hex max") << "$7FFFFFFF" << true << 2147483647;
        QTest::newRow("vide") << "" << false << 0;
        QTest::newRow("lettres") << "abc" << false << 0;
        QTest::newRow("suffixe") << "60s" << false << 0;
        QTest::newRow("blanc devant") << " 60" << false << 0;
        QTest::newRow("signe seul") << "-" << false << 0;
        QTest::newRow("dollar seul") << "$" << false << 0;
        QTest::newRow("0x seul") << "0x" << false << 0;
        QTest::newRow("signe et hex") << "-$10" << false << 0;
        QTest::newRow("trop grand") << "2147483648" << false << 0;
        QTest::newRow("trop petit") << "-2147483649" << false << 0;
        QTest::newRow("hex trop grand") << "$80000000" << false << 0;
        QTest::newRow("vingt chiffres") << "99999999999999999999" << false << 0;
        QTest::newRow("decimale") << "1.5" << false << 0;
        QTest::newRow("chiffre arabe") << QString(QChar(0x0663)) << false << 0;
    }
    void conversion()
    {
        QFETCH(QString, texte);
        QFETCH(bool, ok);
        QFETCH(int, valeur);
        const auto lu = lireEntier(texte);
        QCOMPARE(lu.has_value(), ok);
        if (ok) {
            QCOMPARE(*lu, valeur);
            QCOMPARE(StrToInt(texte), valeur);
        } else {
            try {
                StrToInt(texte);
                QFAIL("no error raised");
            } catch (const Erreur &e) {
                QCOMPARE(e.message(), u"'" + texte + u"' n'est pas une valeur entière correcte");
            }
        }
    }

    void boiteErreur_data()
    {
        QTest::addColumn<QString>("message");
        QTest::addColumn<QString>("affiche");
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
    void boiteErreur()
    {
        QFETCH(QString, message);
        QFETCH(QString, affiche);
        QCOMPARE(texteBoiteErreur(message), affiche);
    }

    void barre()
    {
        GaugeRules g;
        QCOMPARE(g.maxValue(), 100);
        QVERIFY(g.setMaxValue(60));
        QVERIFY(!g.setMaxValue(60)); // unchanged maximum: no redraw

        // progress written, then what is stored, its percentage and whether it redraws
        struct Cas
        {
            qint32 ecrit;
            qint32 stocke;
            int pourcent;
            bool redessine;
        };
        const Cas cas[] = {
            {1, 1, 1, true},     {1, 1, 1, false},     {2, 2, 3, true},    {-4, 0, 0, true},
            {70, 60, 100, true}, {61, 60, 100, false}, {59, 59, 98, true}, {0, 0, 0, true},
        };
        for (const Cas &c : cas) {
            QCOMPARE(g.setProgress(c.ecrit), c.redessine);
            QCOMPARE(g.progress(), c.stocke);
            QCOMPARE(g.percent(), c.pourcent);
        }

        // A lower maximum pulls the count down; a higher one keeps it.
        g.setProgress(50);
        g.setMaxValue(30);
        QCOMPARE(g.progress(), 30);
        QCOMPARE(g.percent(), 100);
        g.setMaxValue(60);
        g.setProgress(10);
        g.setMaxValue(120);
        QCOMPARE(g.progress(), 10);
        QCOMPARE(g.percent(), 8);
        QCOMPARE(g.bandWidth(235), 18);

        // Above 100 ticks, most ticks do not move the whole percentage.
        g.setMaxValue(1000);
        g.setProgress(0);
        int dessins = 0;
        for (int i = 1; i <= 1000; ++i)
            dessins += g.setProgress(i) ? 1 : 0;
        QCOMPARE(dessins, 100);

        QVERIFY_THROWS_EXCEPTION(Erreur, g.setMaxValue(-1));
        GaugeRules plat;
        plat.setMaxValue(0);
        QCOMPARE(plat.percent(), 0);
    }
};

QTEST_GUILESS_MAIN(TstRules)
#include "tst_rules.moc"
