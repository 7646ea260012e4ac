// The boards' counters on the receiver: stored with their reports on SQLite
// and on a real PostgreSQL server, exported, read back per hour and day, a
// base of the previous schema brought forward, shown by the page in headless
// Chromium; and /metrics read by Prometheus' own checker (promtool) and by a
// real Prometheus, which also runs the Grafana dashboard's queries.

#include "PostgresJetable.h"
#include "Recepteur.h"
#include <server/storage/CounterIncreases.h>
#include <server/storage/Migrations.h>
#include <server/storage/Records.h>
#include <server/storage/Store.h>

#include <QDateTime>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSqlQuery>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>

#include <algorithm>

namespace {

// 2026-03-01 at hh:mm, the receiver's zone (the test's own).
qint64 heureDuJour(int h, int m)
{
    return QDateTime(QDate(2026, 3, 1), QTime(h, m)).toMSecsSinceEpoch();
}

QByteArray date(int h, int m)
{
    return QDateTime::fromMSecsSinceEpoch(heureDuJour(h, m))
        .toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"))
        .toUtf8();
}

QJsonObject json(const QByteArray &octets)
{
    return QJsonDocument::fromJson(octets).object();
}

QJsonObject carte(const Recepteur &r, const QString &login)
{
    for (const QJsonValue &c : json(r.obtenir(QStringLiteral("/api/etat")))[u"cartes"].toArray()) {
        if (c[u"login"].toString() == login)
            return c.toObject();
    }
    return {};
}

// One input's increases, bucket by bucket, from /api/compteurs.
QList<qint64> colonne(const QJsonObject &reponse, const char *genre, int entree)
{
    QList<qint64> valeurs;
    for (const QJsonValue &seau : reponse[QLatin1String(genre)].toArray())
        valeurs << static_cast<qint64>(seau.toArray()[entree].toDouble());
    return valeurs;
}

CounterIncreases::Valeurs une(int entree, std::optional<qint64> v)
{
    CounterIncreases::Valeurs valeurs;
    valeurs[entree] = v;
    return valeurs;
}

// A GET to a loopback port, read until the server closes; the body.
QByteArray obtenir(quint16 port, const QByteArray &chemin)
{
    QTcpSocket s;
    s.connectToHost(QStringLiteral("127.0.0.1"), port);
    if (!s.waitForConnected(5000))
        return {};
    s.write("GET " + chemin + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n");
    QByteArray reponse;
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < 15000 && s.state() == QAbstractSocket::ConnectedState) {
        s.waitForReadyRead(100);
        reponse += s.readAll();
    }
    reponse += s.readAll();
    return reponse.mid(reponse.indexOf("\r\n\r\n") + 4);
}

quint16 portLibre()
{
    QTcpServer s;
    s.listen(QHostAddress::LocalHost);
    return s.serverPort();
}

} // namespace

class TstCompteurs final : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_dossier;
    PostgresJetable m_postgres;
    QString m_sansPostgres;
    int m_bases = 0;

    void donneesBases()
    {
        QTest::addColumn<QString>("base");
        QTest::newRow("sqlite") << QStringLiteral("sqlite");
        QTest::newRow("postgresql") << QStringLiteral("postgresql");
    }

    QString nouvelleBase(const QString &genre)
    {
        if (genre == u"sqlite")
            return m_dossier.filePath(QStringLiteral("base%1.sqlite").arg(++m_bases));
        return m_postgres.nouvelleBase();
    }

    // The base as a receiver of schema 6 left it: no counters, no count of
    // reports per board.
    static void versSchema6(const QString &adresse)
    {
        QString erreur;
        std::unique_ptr<Store> b = Store::ouvrir(adresse, erreur);
        QVERIFY2(b, qPrintable(erreur));
        QSqlQuery q(b->base().connexion());
        QStringList sql;
        for (const QString &c : Records::colonnesCompteurs.split(QStringLiteral(", ")))
            sql << u"ALTER TABLE rapports DROP COLUMN " + c;
        sql << QStringLiteral("ALTER TABLE cartes DROP COLUMN rapports")
            << QStringLiteral("UPDATE tessivo_schema SET version = 6");
        for (const QString &s : std::as_const(sql))
            QVERIFY2(q.exec(s), qPrintable(s + u' ' + q.lastError().text()));
    }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(m_dossier.isValid());
        m_sansPostgres = m_postgres.demarrer();
        if (!m_sansPostgres.isEmpty())
            qWarning("PostgreSQL : %s", qPrintable(m_sansPostgres));
    }

    void cleanupTestCase() { m_postgres.arreter(); }

    // The increase per bucket of one counter (D2's IMPULSIONS), hourly
    // buckets from 08:00 to 11:00; readings as (hh, mm, count or none).
    void accroissements_data()
    {
        QTest::addColumn<QList<QList<int>>>("releves");
        QTest::addColumn<QList<qint64>>("attendu");
        QTest::newRow("grows") << QList<QList<int>>{{8, 10, 5}, {8, 50, 9}, {9, 5, 20}}
                               << QList<qint64>{4, 11, 0};
        // Replaced at 09:30: counts from the new value, as increase() does.
        QTest::newRow("a drop is a reset")
            << QList<QList<int>>{{8, 10, 100}, {9, 10, 150}, {9, 30, 7}, {10, 0, 9}}
            << QList<qint64>{0, 57, 2};
        QTest::newRow("a report without it leaves it")
            << QList<QList<int>>{{8, 10, 10}, {9, 0, -1}, {10, 20, 15}} << QList<qint64>{0, 0, 5};
        QTest::newRow("from the count in force before the period")
            << QList<QList<int>>{{7, 30, 40}, {8, 30, 45}} << QList<qint64>{5, 0, 0};
        // Given in the order they arrived: the clock went back an hour after
        // 09:40; each increase goes to the hour of its report's date.
        QTest::newRow("dates out of the order counts were made in")
            << QList<QList<int>>{{9, 10, 100}, {9, 40, 150}, {8, 50, 160}, {9, 20, 170}}
            << QList<qint64>{10, 60, 0};
        QTest::newRow("the first count has nothing to grow from")
            << QList<QList<int>>{{10, 59, 1000}} << QList<qint64>{0, 0, 0};
    }

    void accroissements()
    {
        QFETCH(QList<QList<int>>, releves);
        QFETCH(QList<qint64>, attendu);
        std::optional<CounterIncreases> c = CounterIncreases::couper(
            heureDuJour(8, 20), heureDuJour(10, 40), CounterIncreases::Pas::Heure);
        QVERIFY(c);
        QCOMPARE(c->debuts(),
                 (QList<qint64>{heureDuJour(8, 0), heureDuJour(9, 0), heureDuJour(10, 0)}));
        for (const QList<int> &r : std::as_const(releves)) {
            c->ajouter(heureDuJour(r[0], r[1]),
                       une(2, r[2] < 0 ? std::nullopt : std::optional<qint64>(r[2])), {});
        }
        QList<qint64> obtenu;
        for (const auto &seau : c->accroissements())
            obtenu << seau[2];
        QCOMPARE(obtenu, attendu);
        QVERIFY(c->presents()[2]);
        QVERIFY(!c->presents()[3] && !c->presents()[8 + 2]);
        // Hours over years are refused; months over them are not.
        QVERIFY(!CounterIncreases::couper(heureDuJour(0, 0),
                                          heureDuJour(0, 0) + 3LL * 365 * 86400000,
                                          CounterIncreases::Pas::Heure));
        const auto mois =
            CounterIncreases::couper(heureDuJour(0, 0), heureDuJour(0, 0) + 3LL * 365 * 86400000,
                                     CounterIncreases::Pas::Mois);
        QVERIFY(mois);
        QCOMPARE(mois->debuts().size(), 36);
        QCOMPARE(QDateTime::fromMSecsSinceEpoch(mois->debuts()[10]).date(), QDate(2027, 1, 1));
    }

    void stockes_data() { donneesBases(); }

    // Counters sent by a board: stored, refused when not whole numbers,
    // on its card, in the export, per hour and day, a late report and a
    // duplicate counted right; then the base taken back to schema 6 and
    // opened again keeps its reports and counts them.
    void stockes()
    {
        QFETCH(QString, base);
        if (base == u"postgresql" && !m_sansPostgres.isEmpty())
            QSKIP(qPrintable(m_sansPostgres));
        const QString adresse = nouvelleBase(base);
        Recepteur r;
        QVERIFY2(r.demarrer({QStringLiteral("--base"), adresse}), r.sortie().constData());
        const auto envoyer = [&r](const QByteArray &corps) {
            return r.envoyer(requeteRapport("pompe", "x", corps));
        };
        const QByteArray ok = "HTTP/1.0 200 OK";
        const QList<QByteArray> corps{
            "VALDEC=8&DATE=" + date(9, 10) + "&UPDATE=60&NUMERO=1&IMPULSIONS_D3=100&MARCHE_D3=1000",
            "VALDEC=8&DATE=" + date(9, 40) + "&UPDATE=60&NUMERO=2&IMPULSIONS_D3=150&MARCHE_D3=1600",
            // As today, without counters.
            corpsRapport(0, date(10, 5), 3),
            // The meter was replaced.
            "VALDEC=9&DATE=" + date(10, 30) +
                "&UPDATE=60&NUMERO=4&IMPULSIONS_D3=20&MARCHE_D3=1700&IMPULSIONS_D0=0",
        };
        for (const QByteArray &c : corps)
            QCOMPARE(statut(envoyer(c)), ok);
        // Sent again: stored once. Late (dated before the others: the
        // sender's clock went back, its count went on): stored, card unmoved.
        QCOMPARE(statut(envoyer(corps[1])), ok);
        QCOMPARE(statut(envoyer("VALDEC=8&DATE=" + date(8, 10) +
                                "&UPDATE=60&NUMERO=9&IMPULSIONS_D3=25")),
                 ok);
        // Bad counts lose nothing else and say why.
        for (const auto &[mauvais, raison] :
             {std::pair{QByteArray("IMPULSIONS_D3=-1"),
                        QByteArray("IMPULSIONS_D3 n'est pas un nombre")},
              std::pair{QByteArray("MARCHE_D7=9007199254740992"),
                        QByteArray("MARCHE_D7 trop grand (au plus 9007199254740991)")},
              std::pair{QByteArray("MARCHE_D0="), QByteArray("MARCHE_D0 n'est pas un nombre")}}) {
            const QByteArray reponse = envoyer(corpsRapport(1, date(11, 0), 10) + '&' + mauvais);
            QCOMPARE(statut(reponse), QByteArray("HTTP/1.0 400 Bad Request"));
            QVERIFY2(corpsReponse(reponse).contains(raison), reponse.constData());
        }

        QJsonObject c = carte(r, QStringLiteral("pompe"));
        QCOMPARE(c[u"rapports"].toInteger(), 5);
        QCOMPARE(c[u"impulsions"].toArray(),
                 (QJsonArray{0, QJsonValue(), QJsonValue(), 20, QJsonValue(), QJsonValue(),
                             QJsonValue(), QJsonValue()}));
        QCOMPARE(c[u"marche"].toArray()[3].toInteger(), 1700);

        const QList<QByteArray> lignes =
            r.obtenir(QStringLiteral("/export.csv?login=pompe&debut=0&fin=99999999999999"))
                .split('\n');
        QCOMPARE(lignes[0], QByteArray("NUMERO;VALDEC;DATE;UPDATE;LOGIN;RECU;ADRESSE;CHANGEMENT;"
                                       "INSTANT;IMPULSIONS_D0;IMPULSIONS_D1;IMPULSIONS_D2;"
                                       "IMPULSIONS_D3;IMPULSIONS_D4;IMPULSIONS_D5;IMPULSIONS_D6;"
                                       "IMPULSIONS_D7;MARCHE_D0;MARCHE_D1;MARCHE_D2;MARCHE_D3;"
                                       "MARCHE_D4;MARCHE_D5;MARCHE_D6;MARCHE_D7"));
        QCOMPARE(lignes.size(), 7); // header, five reports, the last line's end
        const auto colonnes = [&lignes](int i) { return lignes[i].split(';').mid(9); };
        QCOMPARE(colonnes(1),
                 QByteArray(";;;25;;;;;;;;;;;;").split(';')); // the late one, first in time
        QCOMPARE(colonnes(4), QByteArray(";;;;;;;;;;;;;;;").split(';'));
        QCOMPARE(colonnes(5), QByteArray("0;;;20;;;;;;;;1700;;;;").split(';'));

        // 08:00 to 11:00 by the hour, counts in the order they arrived, each
        // increase in its report's hour: 100 -> 150 (09:40), a reset to 20
        // (10:30), then 25, dated 08:10. Taken in date order, 25 -> 100
        // would count 75 at 09:10 and 20 as a drop after 150.
        const QString periode = QStringLiteral("/api/compteurs?login=pompe&debut=%1&fin=%2&pas=%3");
        QJsonObject a =
            json(r.obtenir(periode.arg(heureDuJour(8, 30)).arg(heureDuJour(10, 59)).arg(u"heure")));
        QCOMPARE(a[u"t"].toArray().size(), 3);
        QCOMPARE(a[u"t"].toArray()[0].toInteger(), heureDuJour(8, 0));
        QCOMPARE(colonne(a, "impulsions", 3), (QList<qint64>{5, 50, 20}));
        QCOMPARE(colonne(a, "marche", 3), (QList<qint64>{0, 600, 100}));
        QCOMPARE(a[u"entrees"].toObject()[u"impulsions"].toArray(), (QJsonArray{0, 3}));
        QCOMPARE(a[u"entrees"].toObject()[u"marche"].toArray(), (QJsonArray{3}));
        // From 10:00, the counts in force come from the last report dated
        // before it to arrive (the late one, 25), past the one without
        // counters: 20 is a reset.
        a = json(r.obtenir(periode.arg(heureDuJour(10, 0)).arg(heureDuJour(11, 0)).arg(u"heure")));
        QCOMPARE(colonne(a, "impulsions", 3), (QList<qint64>{20}));
        a = json(r.obtenir(periode.arg(heureDuJour(0, 0)).arg(heureDuJour(23, 0)).arg(u"jour")));
        QCOMPARE(colonne(a, "impulsions", 3), (QList<qint64>{75}));
        QCOMPARE(colonne(a, "marche", 3), (QList<qint64>{700}));
        for (const auto &[demande, code] :
             {std::pair{periode.arg(0).arg(99999999999999LL).arg(u"heure"), "400"},
              std::pair{periode.arg(0).arg(1).arg(u"semaine"), "400"},
              std::pair{periode.arg(0).arg(99999999999999LL).arg(u"mois"), "400"},
              std::pair{periode.arg(heureDuJour(0, 0))
                            .arg(heureDuJour(0, 0) + 100LL * 365 * 86400000)
                            .arg(u"mois"),
                        "200"}})
            QCOMPARE(statut(r.envoyer("GET " + demande.toUtf8() + " HTTP/1.0\r\n\r\n")).mid(9, 3),
                     QByteArray(code));
        QVERIFY(r.arreter());

        // A base of schema 6 gains the columns and counts its reports.
        versSchema6(adresse);
        if (QTest::currentTestFailed())
            return;
        Recepteur apres;
        QVERIFY2(apres.demarrer({QStringLiteral("--base"), adresse}), apres.sortie().constData());
        c = carte(apres, QStringLiteral("pompe"));
        QCOMPARE(c[u"rapports"].toInteger(), 5);
        QVERIFY(!c.contains(u"impulsions"));
        QCOMPARE(statut(apres.envoyer(requeteRapport("pompe", "x",
                                                     "VALDEC=1&DATE=" + date(12, 0) +
                                                         "&UPDATE=60&NUMERO=11&MARCHE_D1=5"))),
                 ok);
        c = carte(apres, QStringLiteral("pompe"));
        QCOMPARE(c[u"rapports"].toInteger(), 6);
        QCOMPARE(c[u"marche"].toArray()[1].toInteger(), 5);
        QVERIFY(apres.arreter());
        QString erreur;
        std::unique_ptr<Store> b = Store::ouvrir(adresse, erreur);
        QVERIFY2(b, qPrintable(erreur));
        QSqlQuery q(b->base().connexion());
        QVERIFY(q.exec(QStringLiteral("SELECT version FROM tessivo_schema")) && q.next());
        QCOMPARE(q.value(0).toInt(), Migrations::versionSchema);
    }

    void metriques_data() { donneesBases(); }

    // /metrics as Prometheus reads it: promtool finds nothing to say, a
    // login's quote, backslash and line break are escaped, refusals are
    // counted by reason, and a page of another site reads nothing.
    void metriques()
    {
        QFETCH(QString, base);
        if (base == u"postgresql" && !m_sansPostgres.isEmpty())
            QSKIP(qPrintable(m_sansPostgres));
        const QString promtool = QStandardPaths::findExecutable(QStringLiteral("promtool"));
        if (promtool.isEmpty())
            QFAIL("promtool manque (paquet prometheus, scripts/dependances.sh)");
        const QString adresse = nouvelleBase(base);
        const qint64 maintenant = QDateTime::currentMSecsSinceEpoch();
        {
            QString erreur;
            std::unique_ptr<Store> b = Store::ouvrir(adresse, erreur);
            QVERIFY2(b, qPrintable(erreur));
            // Logins no sender can post (a line break), but a base may hold.
            const QStringList logins{QStringLiteral("guillemet\"x"), QStringLiteral("barre\\n"),
                                     QStringLiteral("ligne\nbrisée"), QStringLiteral("atelier")};
            for (qsizetype i = 0; i < logins.size(); ++i) {
                ReceivedReport rr;
                rr.login = logins[i];
                rr.valdec = 5;
                rr.recu = rr.instant = maintenant;
                rr.date = QDateTime::fromMSecsSinceEpoch(maintenant)
                              .toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
                rr.periode = 3600;
                rr.numero = 1;
                rr.adresse = QStringLiteral("127.0.0.1");
                if (i == 3) {
                    rr.impulsions[1] = 42;
                    rr.marche[1] = 86400;
                }
                QCOMPARE(b->rapports().enregistrer(rr), ReportWriter::Resultat::Nouveau);
            }
        }
        Recepteur r;
        QVERIFY2(r.demarrer({QStringLiteral("--base"), adresse}), r.sortie().constData());
        QCOMPARE(statut(r.envoyer(requeteRapport("atelier", "x", "VALDEC=x"))),
                 QByteArray("HTTP/1.0 400 Bad Request"));
        const QByteArray reponse = r.envoyer("GET /metrics HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n");
        QCOMPARE(statut(reponse), QByteArray("HTTP/1.0 200 OK"));
        QVERIFY(reponse.contains("\r\nContent-Type: text/plain; version=0.0.4; charset=utf-8\r\n"));
        const QByteArray metriques = corpsReponse(reponse);

        QProcess verif;
        verif.start(promtool, {QStringLiteral("check"), QStringLiteral("metrics")});
        verif.write(metriques);
        verif.closeWriteChannel();
        QVERIFY(verif.waitForFinished(60000));
        const QByteArray dit = verif.readAll() + verif.readAllStandardError();
        QVERIFY2(verif.exitCode() == 0 && dit.trimmed().isEmpty(), dit.constData());

        const QList<QByteArray> lignes = metriques.split('\n');
        for (const char *attendue :
             {"tessivo_rapports_total{carte=\"guillemet\\\"x\"} 1",
              "tessivo_rapports_total{carte=\"barre\\\\n\"} 1",
              "tessivo_rapports_total{carte=\"ligne\\nbrisée\"} 1",
              "tessivo_impulsions_total{carte=\"atelier\",entree=\"D1\"} 42",
              "tessivo_marche_secondes_total{carte=\"atelier\",entree=\"D1\"} 86400",
              "tessivo_entree{carte=\"atelier\",entree=\"D0\"} 1",
              "tessivo_entree{carte=\"atelier\",entree=\"D1\"} 0",
              "tessivo_entree{carte=\"atelier\",entree=\"D2\"} 1",
              "tessivo_valeur{carte=\"atelier\"} 5", "tessivo_muette{carte=\"atelier\"} 0",
              "tessivo_rapports_refuses_total{raison=\"format\"} 1",
              "tessivo_rapports_refuses_total{raison=\"identifiants\"} 0",
              "tessivo_notifications_livrees_total 0"})
            QVERIFY2(lignes.contains(attendue), attendue);
        const auto commencent = [&lignes](const char *debut) {
            return std::count_if(lignes.cbegin(), lignes.cend(),
                                 [debut](const QByteArray &l) { return l.startsWith(debut); });
        };
        QCOMPARE(commencent("tessivo_impulsions_total{"), 1);
        QCOMPARE(commencent("tessivo_entree{"), 4 * 8);
        const QByteArray dernier = "tessivo_dernier_rapport_secondes{carte=\"atelier\"} ";
        const auto ligne = std::find_if(lignes.cbegin(), lignes.cend(),
                                        [&](const QByteArray &l) { return l.startsWith(dernier); });
        QVERIFY(ligne != lignes.cend());
        QCOMPARE(qRound64(ligne->mid(dernier.size()).toDouble() * 1000), maintenant);

        // Guarded as the history is: a page of another site, by its name.
        QCOMPARE(statut(r.envoyer("GET /metrics HTTP/1.0\r\nHost: attaquant.example\r\n\r\n")),
                 QByteArray("HTTP/1.0 421 Misdirected Request"));
        QVERIFY(r.arreter());
    }

    // The page in headless Chromium: a board's counters on its card, and
    // for the chosen board the block of bars, drawn.
    void page()
    {
        const QString chromium = QStandardPaths::findExecutable(QStringLiteral("chromium"));
        if (chromium.isEmpty())
            QSKIP("Chromium est absent (paquet chromium)");
        Recepteur r;
        QVERIFY2(r.demarrer({QStringLiteral("--base"), nouvelleBase(QStringLiteral("sqlite"))}),
                 r.sortie().constData());
        const QDateTime maintenant = QDateTime::currentDateTime();
        const QList<std::pair<int, QByteArray>> releves{
            {50, "IMPULSIONS_D0=10&MARCHE_D0=100"},
            {30, "IMPULSIONS_D0=15&MARCHE_D0=1900"},
            {5, "IMPULSIONS_D0=1234&MARCHE_D0=3700&IMPULSIONS_D6=2"}};
        int numero = 0;
        for (const auto &[minutes, compteurs] : releves) {
            const QByteArray date = maintenant.addSecs(-60 * minutes)
                                        .toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"))
                                        .toUtf8();
            QCOMPARE(statut(r.envoyer(requeteRapport(
                         "pompe", "x", corpsRapport(1, date, ++numero) + '&' + compteurs))),
                     QByteArray("HTTP/1.0 200 OK"));
        }
        QTemporaryDir profil;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.remove(QStringLiteral("LD_PRELOAD")); // the sanitizers are for our code only
        QProcess p;
        p.setProcessEnvironment(env);
        p.start(chromium,
                {QStringLiteral("--headless"), QStringLiteral("--no-sandbox"),
                 QStringLiteral("--disable-gpu"), QStringLiteral("--no-first-run"),
                 QStringLiteral("--disable-background-networking"),
                 QStringLiteral("--disable-component-update"),
                 QStringLiteral("--window-size=1280,1600"),
                 QStringLiteral("--virtual-time-budget=8000"), u"--user-data-dir=" + profil.path(),
                 QStringLiteral("--dump-dom"), r.url(QStringLiteral("/#pompe"))});
        if (!p.waitForFinished(120000)) {
            p.kill();
            p.waitForFinished();
        }
        const QString dom = QString::fromUtf8(p.readAllStandardOutput());
        QVERIFY2(
            dom.contains(
                QStringLiteral("<b>D0</b> 1\u202f234 impulsions · 01 h 01 min en marche")) ||
                dom.contains(QStringLiteral("<b>D0</b> 1 234 impulsions · 01 h 01 min en marche")),
            qPrintable(dom.right(4000)));
        QVERIFY(dom.contains(QStringLiteral("<b>D6</b> 2 impulsions</li>")));
        const qsizetype bloc = dom.indexOf(QStringLiteral("<figure id=\"compteurs\""));
        QVERIFY2(bloc >= 0, qPrintable(dom.right(4000)));
        const QString figure = dom.mid(bloc, dom.indexOf(QStringLiteral("</figure>"), bloc) - bloc);
        // Shown, its bars too, and no message in their place.
        QVERIFY2(figure.startsWith(
                     QStringLiteral("<figure id=\"compteurs\" class=\"graphe compteurs\">")),
                 qPrintable(figure));
        QVERIFY2(figure.contains(QStringLiteral("<div class=\"toile compteurs-toile\">")),
                 qPrintable(figure));
        QVERIFY2(figure.contains(QStringLiteral(
                     "<p id=\"compteurs-message\" class=\"discret\" hidden=\"\"></p>")),
                 qPrintable(figure));
        QVERIFY(figure.contains(QStringLiteral("par heure")));
        QVERIFY(figure.contains(QStringLiteral("<canvas id=\"compteurs-barres\"")));
        QVERIFY(r.arreter());
    }

    // A real Prometheus scrapes the receiver: it reads a login with a line
    // break and a quote back as it is, takes the example configuration,
    // and runs every query of the Grafana dashboard.
    void prometheus()
    {
        const QString binaire = QStandardPaths::findExecutable(QStringLiteral("prometheus"));
        const QString promtool = QStandardPaths::findExecutable(QStringLiteral("promtool"));
        if (binaire.isEmpty() || promtool.isEmpty())
            QFAIL("prometheus manque (paquet prometheus, scripts/dependances.sh)");
        const QString docs = QStringLiteral(TESSIVO_TESTS "/../docs/grafana/");
        QProcess verif;
        verif.start(promtool, {QStringLiteral("check"), QStringLiteral("config"),
                               docs + QStringLiteral("prometheus.yml")});
        QVERIFY(verif.waitForFinished(60000));
        QVERIFY2(verif.exitCode() == 0,
                 QByteArray(verif.readAll() + verif.readAllStandardError()).constData());

        const QString adresse = nouvelleBase(QStringLiteral("sqlite"));
        {
            QString erreur;
            std::unique_ptr<Store> b = Store::ouvrir(adresse, erreur);
            QVERIFY2(b, qPrintable(erreur));
            ReceivedReport rr;
            rr.login = QStringLiteral("ligne \"2\"\nbis");
            rr.valdec = 3;
            rr.recu = rr.instant = QDateTime::currentMSecsSinceEpoch();
            rr.date = QStringLiteral("2026-03-01 10:00:00");
            rr.periode = 3600;
            rr.numero = 1;
            rr.adresse = QStringLiteral("127.0.0.1");
            rr.impulsions[4] = 17;
            QCOMPARE(b->rapports().enregistrer(rr), ReportWriter::Resultat::Nouveau);
        }
        Recepteur r;
        QVERIFY2(r.demarrer({QStringLiteral("--base"), adresse}), r.sortie().constData());

        const quint16 port = portLibre();
        const QString configuration = m_dossier.filePath(QStringLiteral("prometheus.yml"));
        QFile f(configuration);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("global:\n  scrape_interval: 1s\nscrape_configs:\n  - job_name: tessivo\n"
                "    static_configs:\n      - targets: ['127.0.0.1:" +
                QByteArray::number(r.port()) + "']\n");
        f.close();
        QProcess p;
        p.setProcessChannelMode(QProcess::MergedChannels);
        p.start(binaire, {u"--config.file=" + configuration,
                          u"--storage.tsdb.path=" + m_dossier.filePath(QStringLiteral("tsdb")),
                          QStringLiteral("--web.listen-address=127.0.0.1:%1").arg(port)});
        QVERIFY(p.waitForStarted());
        const auto requete = [port](const QString &promql) {
            return json(obtenir(port, "/api/v1/query?query=" + QUrl::toPercentEncoding(promql)));
        };
        const QString login =
            QStringLiteral("tessivo_impulsions_total{carte=\"ligne \\\"2\\\"\\nbis\"}");
        QJsonArray resultat;
        QVERIFY2(QTest::qWaitFor(
                     [&] {
                         resultat = requete(login)[u"data"].toObject()[u"result"].toArray();
                         return !resultat.isEmpty();
                     },
                     60000),
                 p.readAll().right(2000).constData());
        const QJsonObject serie = resultat.first().toObject();
        QCOMPARE(serie[u"metric"].toObject()[u"entree"].toString(), QStringLiteral("D4"));
        QCOMPARE(serie[u"value"].toArray().last().toString(), QStringLiteral("17"));
        QCOMPARE(serie[u"metric"].toObject()[u"carte"].toString(),
                 QStringLiteral("ligne \"2\"\nbis"));

        QFile tableau(docs + QStringLiteral("tessivo.json"));
        QVERIFY(tableau.open(QIODevice::ReadOnly));
        const QJsonObject t = QJsonDocument::fromJson(tableau.readAll()).object();
        int requetes = 0;
        for (const QJsonValue &panneau : t[u"panels"].toArray()) {
            for (const QJsonValue &cible : panneau.toObject()[u"targets"].toArray()) {
                const QString expr = cible.toObject()[u"expr"].toString().replace(
                    QStringLiteral("$carte"), QStringLiteral(".*"));
                const QJsonObject reponse = requete(expr);
                QVERIFY2(reponse[u"status"].toString() == u"success",
                         qPrintable(expr + u" : " + reponse[u"error"].toString()));
                ++requetes;
            }
        }
        QVERIFY(requetes > 0);
        p.terminate();
        QVERIFY(p.waitForFinished(30000));
        QVERIFY(r.arreter());
    }
};

QTEST_GUILESS_MAIN(TstCompteurs)
#include "tst_compteurs.moc"
