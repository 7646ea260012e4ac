// The report server as its users meet it: the real receiver in a process,
// reports sent with the sender's exact bytes (by a socket of ours and by
// curl), stored in a real SQLite file and on a real PostgreSQL server, bad
// input, a flood, and the history page in headless Chromium.

#include "PostgresJetable.h"
#include "Recepteur.h"
#include <server/app/ReportServer.h>
#include <server/http/RequestReader.h>
#include <server/storage/Accounts.h>
#include <server/storage/Migrations.h>
#include <server/storage/ShareSummaries.h>
#include <server/storage/Store.h>
#include <server/storage/TimeShares.h>

#include <QDateTime>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMap>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QSqlError>
#include <QSqlQuery>
#include <QStandardPaths>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QTimeZone>
#include <QUrl>

#include <algorithm>
#include <csignal>
#include <limits>
#include <memory>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

// A change report's body with the given CHANGEMENT and INSTANT, as sent.
QByteArray changement(const QByteArray &n, const QByteArray &instant, int valdec = 8,
                      const QByteArray &date = "2026-12-12 14:03:07", int numero = 1)
{
    return "VALDEC=" + QByteArray::number(valdec) + "&DATE=" + date +
           "&UPDATE=60&NUMERO=" + QByteArray::number(numero) + "&CHANGEMENT=" + n +
           "&INSTANT=" + instant;
}

QByteArray dateIlYA(int minutes)
{
    return QDateTime::currentDateTime()
        .addSecs(-60LL * minutes)
        .toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"))
        .toUtf8();
}

// Every stored report of a login, from the receiver's own CSV export.
QList<QByteArray> exporter(const Recepteur &r, const QByteArray &login)
{
    QList<QByteArray> lignes =
        r.obtenir(QStringLiteral("/export.csv?login=%1&debut=0&fin=99999999999999")
                      .arg(QString::fromUtf8(QUrl::toPercentEncoding(QString::fromUtf8(login)))))
            .split('\n');
    lignes.removeFirst(); // header
    lignes.removeAll(QByteArray());
    // The columns up to INSTANT: the counters after them are the counters'
    // suite's.
    for (QByteArray &ligne : lignes) {
        for (int i = 0; i < 16; ++i)
            ligne.truncate(ligne.lastIndexOf(';'));
    }
    return lignes;
}

// Reports sent at once, each on its own connection: the answers, in order,
// once all have come (empty for one that did not).
QList<QByteArray> envoyerEnsemble(const Recepteur &r,
                                  const QList<QPair<QByteArray, QByteArray>> &rapports)
{
    QList<QByteArray> reponses(rapports.size());
    int finies = 0;
    std::vector<std::unique_ptr<QTcpSocket>> sockets;
    for (qsizetype i = 0; i < rapports.size(); ++i) {
        sockets.push_back(std::make_unique<QTcpSocket>());
        QTcpSocket *s = sockets.back().get();
        QObject::connect(s, &QTcpSocket::readyRead, s,
                         [s, &reponses, i] { reponses[i] += s->readAll(); });
        QObject::connect(s, &QTcpSocket::disconnected, s, [&finies] { ++finies; });
        s->connectToHost(QStringLiteral("127.0.0.1"), r.port());
        s->write(requeteRapport(rapports[i].first, "x", rapports[i].second));
    }
    QElapsedTimer attente;
    attente.start();
    while (finies < rapports.size() && attente.elapsed() < 120000)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 100);
    return reponses;
}

// The chart's answer computed from the stored reports themselves, on the
// buckets the answer chose: what the summaries must give.
Serie serieAttendue(Store &base, const QString &login, const Serie &s)
{
    QMap<qint64, QList<int>> seaux; // bucket -> min, max, inputs seen, count
    base.historique().parcourir(login, s.debut, s.fin, [&](const ReceivedReport &r) {
        if (!r.valdec)
            return;
        const qint64 k = (r.instant - s.origine) / s.largeur;
        auto it = seaux.find(k);
        if (it == seaux.end()) {
            seaux.insert(k, {*r.valdec, *r.valdec, *r.valdec, 1});
            return;
        }
        (*it)[0] = qMin((*it)[0], *r.valdec);
        (*it)[1] = qMax((*it)[1], *r.valdec);
        (*it)[2] |= *r.valdec;
        ++(*it)[3];
    });
    Serie attendue = s;
    attendue.temps.clear();
    attendue.min.clear();
    attendue.max.clear();
    attendue.allumees.clear();
    attendue.rapports = 0;
    for (auto it = seaux.cbegin(); it != seaux.cend(); ++it) {
        attendue.temps << s.origine + it.key() * s.largeur;
        attendue.min << it.value()[0];
        attendue.max << it.value()[1];
        attendue.allumees << it.value()[2];
        attendue.rapports += it.value()[3];
    }
    return attendue;
}

} // namespace

// A report of a fixture: its time in seconds from the fixture's start, its
// value, its UPDATE, and whether it is a change report.
struct Releve
{
    qint64 seconde = 0;
    int valdec = 0;
    qint64 periode = 60;
    bool changement = false;
};
using Releves = QList<Releve>;
// Per day of the period, the shares of time ON of D0 and D1.
using PartsParJour = QMap<int, QList<double>>;

class TstRecepteur final : public QObject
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

    // A fresh store of the row's kind; skips the PostgreSQL row where no
    // server could be started.
    QString nouvelleBase(const QString &genre)
    {
        if (genre == u"sqlite")
            return m_dossier.filePath(QStringLiteral("base%1.sqlite").arg(++m_bases));
        return m_postgres.nouvelleBase();
    }

    QString fichierComptes(const QByteArray &contenu, QFileDevice::Permissions droits)
    {
        const QString chemin = m_dossier.filePath(QStringLiteral("comptes%1").arg(++m_bases));
        QFile f(chemin);
        f.open(QIODevice::WriteOnly);
        f.write(contenu);
        f.close();
        f.setPermissions(droits);
        return chemin;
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

    // The request reader alone: what it accepts and how it refuses.
    void lecteur_data()
    {
        QTest::addColumn<QByteArray>("octets");
        QTest::addColumn<int>("code");
        const QByteArray rapport = requeteRapport(
            "pavure", "pavure", "VALDEC=165&DATE=2026-12-12 14:03:07&UPDATE=60&NUMERO=1");
        QTest::newRow("the sender's request") << rapport << 0;
        QTest::newRow("a page") << QByteArray("GET /api/etat HTTP/1.1\r\nHost: x\r\n\r\n") << 0;
        QTest::newRow("headers without an end")
            << "POST / HTTP/1.0\r\n" + QByteArray(20000, 'a') << 431;
        QTest::newRow("10 MB announced")
            << QByteArray("POST / HTTP/1.0\r\nContent-Length: 10485760\r\n\r\n") << 413;
        QTest::newRow("POST without a length") << QByteArray("POST / HTTP/1.0\r\n\r\n") << 411;
        QTest::newRow("chunked") << QByteArray(
                                        "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n")
                                 << 501;
        QTest::newRow("length not a number")
            << QByteArray("POST / HTTP/1.0\r\nContent-Length: 1x\r\n\r\n") << 400;
        QTest::newRow("negative length")
            << QByteArray("POST / HTTP/1.0\r\nContent-Length: -1\r\n\r\n") << 400;
        QTest::newRow("raw space in the target")
            << QByteArray("POST /a b HTTP/1.0\r\nContent-Length: 0\r\n\r\n") << 400;
        QTest::newRow("not HTTP") << QByteArray("HELLO\r\n\r\n") << 400;
        QTest::newRow("two different lengths")
            << QByteArray("POST / HTTP/1.0\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab")
            << 400;
        QTest::newRow("one length twice")
            << QByteArray("POST / HTTP/1.0\r\nContent-Length: 2\r\ncontent-length: 2\r\n\r\nab")
            << 0;
        QTest::newRow("bare LF") << QByteArray("GET / HTTP/1.0\n\n") << 0;
        QTest::newRow("bare LF, a body")
            << QByteArray("POST / HTTP/1.0\nHost: x\nContent-Length: 2\n\nab") << 0;
        QTest::newRow("CRLF then a bare LF") << QByteArray("GET / HTTP/1.0\r\nHost: x\n\r\n") << 0;
        QTest::newRow("bare CR in a header")
            << QByteArray("GET / HTTP/1.0\r\nHost: x\ry\r\n\r\n") << 400;
        QTest::newRow("header without a colon")
            << QByteArray("GET / HTTP/1.0\r\nbad header\r\n\r\n") << 400;
        // Which one names the site is in doubt: a proxy in front may check
        // one while the Host check here reads the other.
        QTest::newRow("two Host")
            << QByteArray("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nHost: attaquant.example\r\n\r\n")
            << 400;
        QTest::newRow("one Host twice")
            << QByteArray("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nhost: 127.0.0.1\r\n\r\n") << 400;
    }

    void lecteur()
    {
        QFETCH(QByteArray, octets);
        QFETCH(int, code);
        // Byte by byte, as the slowest network would deliver it.
        RequestReader l;
        for (qsizetype i = 0; i < octets.size() && l.etat() == RequestReader::Etat::Incomplet; ++i)
            l.ajouter(octets.sliced(i, 1));
        if (code == 0) {
            QCOMPARE(l.etat(), RequestReader::Etat::Complet);
        } else {
            QCOMPARE(l.etat(), RequestReader::Etat::Erreur);
            QCOMPARE(l.code(), code);
        }
        // And in one piece.
        RequestReader entier;
        entier.ajouter(octets);
        QCOMPARE(entier.etat(), l.etat());
    }

    void stockage_data() { donneesBases(); }

    // Sender's bytes and curl land in the store, a duplicate once, a wrong
    // password nowhere; a restart keeps everything.
    void stockage()
    {
        QFETCH(QString, base);
        if (base == u"postgresql" && !m_sansPostgres.isEmpty())
            QSKIP(qPrintable(m_sansPostgres));
        const QString adresse = nouvelleBase(base);
        const QString csv = m_dossier.filePath(QStringLiteral("export%1.csv").arg(++m_bases));
        // SQL metacharacters in a login and a password: text, never run.
        const QByteArray mechant = "a'b\";DROP/**/TABLE/**/rapports;--";
        const QString comptes = fichierComptes("# essai\npavure:pavure\n" + mechant + ":p'%;\n",
                                               QFileDevice::ReadOwner | QFileDevice::WriteOwner);
        const QStringList arguments{QStringLiteral("--base"),    adresse,
                                    QStringLiteral("--csv"),     csv,
                                    QStringLiteral("--comptes"), comptes};
        {
            Recepteur r;
            QVERIFY2(r.demarrer(arguments), r.sortie().constData());
            const QByteArray rapport = requeteRapport(
                "pavure", "pavure", "VALDEC=165&DATE=2026-12-12 14:03:07&UPDATE=60&NUMERO=1");
            for (int fois = 0; fois < 2; ++fois) {
                const QByteArray reponse = r.envoyer(rapport);
                QCOMPARE(statut(reponse), QByteArray("HTTP/1.0 200 OK"));
                QCOMPARE(QString::fromUtf8(corpsReponse(reponse)),
                         QStringLiteral("Rapport n°1 reçu : 165"));
            }
            const QByteArray refuse = r.envoyer(requeteRapport(
                "pavure", "faux", "VALDEC=7&DATE=2026-12-12 14:04:07&UPDATE=60&NUMERO=2"));
            QCOMPARE(statut(refuse), QByteArray("HTTP/1.0 403 Forbidden"));
            QCOMPARE(QString::fromUtf8(corpsReponse(refuse)),
                     QStringLiteral("Login ou mot de passe refusé."));
            QCOMPARE(
                statut(r.envoyer(requeteRapport(
                    "inconnu", "pavure", "VALDEC=7&DATE=2026-12-12 14:04:07&UPDATE=60&NUMERO=2"))),
                QByteArray("HTTP/1.0 403 Forbidden"));

            // curl, with the sender's headers, an empty VALDEC (the window
            // before its first reading) and the sly login.
            QProcess curl;
            curl.start(QStringLiteral("curl"),
                       {QStringLiteral("-s"), QStringLiteral("--http1.0"), QStringLiteral("-H"),
                        QStringLiteral("Host: 127.0.0.1"), QStringLiteral("-H"),
                        QStringLiteral("User-Agent:"), QStringLiteral("-H"),
                        QStringLiteral("Accept: www/source, text/html, video/mpeg, image/jpeg, "
                                       "image/x-tiff"),
                        QStringLiteral("-H"),
                        QStringLiteral("Content-type: application/x-www-form-urlencoded"),
                        QStringLiteral("--data-binary"),
                        QStringLiteral("VALDEC=&DATE=2026-12-12 14:05:07&UPDATE=60&NUMERO=3"),
                        QStringLiteral("--path-as-is"), QStringLiteral("--globoff"),
                        r.url(QStringLiteral("/x/y.php?&LOGIN=%1&PASS=p'%;&ACTION=ECRITURE")
                                  .arg(QString::fromUtf8(mechant)))});
            if (!curl.waitForStarted())
                QSKIP("curl est absent (paquet curl)");
            QVERIFY(curl.waitForFinished(15000));
            QVERIFY2(curl.exitCode() == 0, curl.readAllStandardError().constData());
            QCOMPARE(QString::fromUtf8(curl.readAll()), QStringLiteral("Rapport n°3 reçu : "));
            QVERIFY(r.arreter());
        }
        {
            Recepteur r;
            QVERIFY2(r.demarrer(arguments), r.sortie().constData());
            QCOMPARE(exporter(r, "pavure").size(), 1);
            QVERIFY(
                exporter(r, "pavure").first().startsWith("1;165;2026-12-12 14:03:07;60;pavure;"));
            const QList<QByteArray> sly = exporter(r, mechant);
            QCOMPARE(sly.size(), 1);
            QVERIFY2(sly.first().startsWith(
                         "3;;2026-12-12 14:05:07;60;\"a'b\"\";DROP/**/TABLE/**/rapports;--\";"),
                     sly.first().constData());
            const QJsonArray cartes =
                QJsonDocument::fromJson(r.obtenir(QStringLiteral("/api/etat")))
                    .object()
                    .value(QStringLiteral("cartes"))
                    .toArray();
            QCOMPARE(cartes.size(), 2);
            QVERIFY(r.arreter());
        }
        QFile f(csv);
        QVERIFY(f.open(QIODevice::ReadOnly));
        QCOMPARE(f.readAll(), QByteArray("NUMERO;VALDEC;DATE;UPDATE;LOGIN\n"
                                         "1;165;2026-12-12 14:03:07;60;pavure\n"
                                         "3;;2026-12-12 14:05:07;60;\"" +
                                         QByteArray(mechant).replace("\"", "\"\"") + "\"\n"));
    }

    void mauvaisesEntrees_data() { donneesBases(); }

    // Nothing badly formed is stored, each gets its 4xx, and the receiver
    // goes on answering.
    void mauvaisesEntrees()
    {
        QFETCH(QString, base);
        if (base == u"postgresql" && !m_sansPostgres.isEmpty())
            QSKIP(qPrintable(m_sansPostgres));
        Recepteur r;
        QVERIFY2(r.demarrer({QStringLiteral("--base"), nouvelleBase(base)}),
                 r.sortie().constData());

        const QList<QPair<QByteArray, QByteArray>> corps{
            {"DATE=2026-12-12 14:03:07&UPDATE=60&NUMERO=1", "VALDEC manquant"},
            {"VALDEC=abc&DATE=2026-12-12 14:03:07&UPDATE=60&NUMERO=1", "VALDEC"},
            {"VALDEC=256&DATE=2026-12-12 14:03:07&UPDATE=60&NUMERO=1", "VALDEC"},
            {"VALDEC=1;DROP TABLE rapports&DATE=2026-12-12 14:03:07&UPDATE=60&NUMERO=1", "VALDEC"},
            {"VALDEC=1&DATE=2026-13-45 99:03:07&UPDATE=60&NUMERO=1", "DATE"},
            {"VALDEC=1&DATE=');DELETE FROM rapports;--&UPDATE=60&NUMERO=1", "DATE"},
            {"VALDEC=1&DATE=2026-12-12 14:03:07&UPDATE=soixante&NUMERO=1", "UPDATE"},
            {"VALDEC=1&DATE=2026-12-12 14:03:07&UPDATE=60&NUMERO=1 OR 1=1", "NUMERO"},
            {"VALDEC=1&DATE=2026-12-12 14:03:07&UPDATE=60&NUMERO=99999999999999999999",
             "NUMERO trop grand (au plus 9007199254740991)"},
            {"VALDEC=1&DATE=2026-12-12 14:03:07&UPDATE=60&NUMERO=9007199254740992",
             "NUMERO trop grand"},
            {"VALDEC=1&DATE=2026-12-12 14:03:07&UPDATE=99999999999999999&NUMERO=1",
             "UPDATE trop grand"},
            {"VALDEC=1&DATE=2026-12-12 14:03:07&UPDATE=60&NUMERO=-1", "NUMERO n'est pas un nombre"},
            {"VALDEC=1&DATE=2026-02-29 14:03:07&UPDATE=60&NUMERO=1", "DATE illisible"},
            {"VALDEC=1&DATE=0000-01-01 00:00:00&UPDATE=60&NUMERO=1", "DATE illisible"},
            {"VALDEC=1&DATE=2026-12-12 14:03:07\n&UPDATE=60&NUMERO=1", "DATE illisible"},
            // A change report's two fields.
            {changement("0", "2026-12-12T14%3A03%3A07.120%2B01%3A00"),
             "CHANGEMENT n'est pas un nombre entier positif"},
            {changement("-1", "2026-12-12T14%3A03%3A07.120%2B01%3A00"), "CHANGEMENT n'est pas"},
            {changement("", "2026-12-12T14%3A03%3A07.120%2B01%3A00"), "CHANGEMENT n'est pas"},
            {changement("99999999999999999999", "2026-12-12T14%3A03%3A07.120%2B01%3A00"),
             "CHANGEMENT trop grand"},
            {changement("1", "2026-12-12T14%3A03%3A07.120"), "INSTANT illisible"},
            {changement("1", "2026-12-12 14%3A03%3A07.120%2B01%3A00"), "INSTANT illisible"},
            {changement("1", "2026-02-30T14%3A03%3A07.120%2B01%3A00"), "INSTANT illisible"},
            {changement("1", "2026-12-12T24%3A03%3A07.120%2B01%3A00"), "INSTANT illisible"},
            {changement("1", "2026-12-12T14%3A03%3A07.120%2B15%3A00"), "INSTANT illisible"},
            {changement("1", "0000-12-12T14%3A03%3A07.120Z"), "INSTANT illisible"},
            {changement("1", ""), "INSTANT illisible"},
            {"VALDEC=1&DATE=2026-12-12 14:03:07&UPDATE=60&NUMERO=1&CHANGEMENT=1",
             "CHANGEMENT sans INSTANT"},
            {"VALDEC=1&DATE=2026-12-12 "
             "14:03:07&UPDATE=60&NUMERO=1&INSTANT=2026-12-12T14%3A03%3A07Z",
             "INSTANT sans CHANGEMENT"},
        };
        for (const auto &[texte, raison] : corps) {
            const QByteArray reponse = r.envoyer(requeteRapport("pavure", "x", texte));
            QVERIFY2(statut(reponse) == "HTTP/1.0 400 Bad Request", texte.constData());
            QVERIFY2(corpsReponse(reponse).contains(raison), corpsReponse(reponse).constData());
        }
        // A login is a name: 255 bytes at most, counted in UTF-8 (a board
        // that sends kilobytes would have them kept with each report).
        {
            const QByteArray accentue = QString(128, QChar(0xE9)).toUtf8(); // 256 bytes
            const QByteArray reponse =
                r.envoyer(requeteRapport(accentue, "x", corpsRapport(3, "2026-12-12 14:03:07", 1)));
            QCOMPARE(statut(reponse), QByteArray("HTTP/1.0 400 Bad Request"));
            QCOMPARE(QString::fromUtf8(corpsReponse(reponse)),
                     QStringLiteral("Rapport refusé : LOGIN trop long (255 octets au plus)."));
            QVERIFY(exporter(r, accentue).isEmpty());
            const QByteArray juste(255, 'l');
            QCOMPARE(statut(r.envoyer(
                         requeteRapport(juste, "x", corpsRapport(3, "2026-12-12 14:03:07", 1)))),
                     QByteArray("HTTP/1.0 200 OK"));
            QCOMPARE(exporter(r, juste).size(), 1);
        }
        // A NUL in a login cannot be stored by PostgreSQL: it is refused
        // alone, before it reaches a lot of other boards' reports.
        {
            const QByteArray nul("a\0b", 3);
            const QByteArray reponse =
                r.envoyer(requeteRapport(nul, "x", corpsRapport(3, "2026-12-12 14:03:07", 1)));
            QCOMPARE(statut(reponse), QByteArray("HTTP/1.0 400 Bad Request"));
            QVERIFY(exporter(r, nul).isEmpty());
        }
        QCOMPARE(statut(r.envoyer("POST /t.php?&LOGIN=x&ACTION=LECTURE HTTP/1.0\r\n"
                                  "Content-Length: 0\r\n\r\n")),
                 QByteArray("HTTP/1.0 400 Bad Request"));
        QCOMPARE(statut(r.envoyer("DELETE / HTTP/1.0\r\n\r\n")),
                 QByteArray("HTTP/1.0 405 Method Not Allowed"));
        QCOMPARE(statut(r.envoyer("GET /nulle-part HTTP/1.0\r\n\r\n")),
                 QByteArray("HTTP/1.0 404 Not Found"));

        // 10 MB of body: refused from its length, the connection closed
        // long before the 10 MB could have been read.
        {
            QTcpSocket s;
            s.connectToHost(QStringLiteral("127.0.0.1"), r.port());
            QVERIFY(s.waitForConnected(5000));
            s.write("POST /tessivo.php?&LOGIN=a&PASS=b&ACTION=ECRITURE HTTP/1.0\r\n"
                    "Content-Length: 10485760\r\n\r\n");
            const QByteArray morceau(64 * 1024, 'V');
            qint64 envoye = 0;
            QByteArray reponse;
            while (envoye < 10485760 && s.state() == QAbstractSocket::ConnectedState) {
                envoye += s.write(morceau);
                s.waitForBytesWritten(1000);
                reponse += s.readAll();
                if (reponse.contains("\r\n\r\n"))
                    break;
            }
            while (s.state() == QAbstractSocket::ConnectedState && s.waitForReadyRead(3000))
                reponse += s.readAll();
            reponse += s.readAll();
            QCOMPARE(statut(reponse), QByteArray("HTTP/1.0 413 Payload Too Large"));
            QVERIFY2(envoye < 10485760, QByteArray::number(envoye).constData());
        }
        // A header that never ends: cut at its size bound, or at the deadline.
        QCOMPARE(statut(r.envoyer("POST / HTTP/1.0\r\nX-Long: " + QByteArray(40000, 'x'))),
                 QByteArray("HTTP/1.0 431 Request Header Fields Too Large"));
        QCOMPARE(statut(r.envoyer("POST / HTTP/1.0\r\nHost: 127.0.0.1\r\n", 20000)),
                 QByteArray("HTTP/1.0 408 Request Timeout"));

        const QByteArray bon = requeteRapport("pavure", "x", corpsRapport(12, dateIlYA(1), 5));
        QCOMPARE(QString::fromUtf8(corpsReponse(r.envoyer(bon))),
                 QStringLiteral("Rapport n°5 reçu : 12"));
        // The largest number the page shows exactly is still a number.
        QCOMPARE(QString::fromUtf8(corpsReponse(r.envoyer(requeteRapport(
                     "pavure", "x",
                     "VALDEC=1&DATE=" + dateIlYA(1) + "&UPDATE=60&NUMERO=9007199254740991")))),
                 QStringLiteral("Rapport n°9007199254740991 reçu : 1"));
        QCOMPARE(exporter(r, "pavure").size(), 2);
        QVERIFY(r.arreter());
    }

    void deluge_data() { donneesBases(); }

    // 1,000 reports from 20 connections at once, a tenth of them sent twice:
    // each stored exactly once.
    void deluge()
    {
        QFETCH(QString, base);
        if (base == u"postgresql" && !m_sansPostgres.isEmpty())
            QSKIP(qPrintable(m_sansPostgres));
        Recepteur r;
        QVERIFY2(r.demarrer({QStringLiteral("--base"), nouvelleBase(base)}),
                 r.sortie().constData());

        constexpr int clients = 20;
        constexpr int parClient = 55; // 50 reports and 5 sent again
        int repondus = 0;
        int bons = 0;
        QList<QTcpSocket *> sockets;
        // A report sent again carries the same date as the first time.
        QList<QByteArray> dates;
        for (int numero = 0; numero <= clients * 50; ++numero) {
            dates << QDateTime::currentDateTime()
                         .addSecs(-numero)
                         .toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"))
                         .toUtf8();
        }
        std::function<void(int, int)> envoyer = [&](int client, int n) {
            if (n == parClient)
                return;
            auto *s = new QTcpSocket;
            sockets << s;
            auto *recu = new QByteArray;
            QObject::connect(s, &QTcpSocket::readyRead, s, [s, recu] { *recu += s->readAll(); });
            QObject::connect(s, &QTcpSocket::disconnected, s, [&, s, recu, client, n] {
                *recu += s->readAll();
                // "Not now" from a receiver held up (a loaded machine):
                // sent again, as a board does.
                if (statut(*recu) == "HTTP/1.0 503 Service Unavailable" &&
                    recu->contains("\r\nRetry-After: ")) {
                    delete recu;
                    envoyer(client, n);
                    return;
                }
                ++repondus;
                const int numero = client * 50 + (n < 50 ? n : n - 50) + 1;
                if (corpsReponse(*recu) ==
                    QStringLiteral("Rapport n°%1 reçu : %2").arg(numero).arg(numero % 256).toUtf8())
                    ++bons;
                delete recu;
                envoyer(client, n + 1);
            });
            s->connectToHost(QStringLiteral("127.0.0.1"), r.port());
            const int numero = client * 50 + (n < 50 ? n : n - 50) + 1;
            s->write(
                requeteRapport("deluge", "x", corpsRapport(numero % 256, dates[numero], numero)));
        };
        for (int c = 0; c < clients; ++c)
            envoyer(c, 0);
        QTRY_COMPARE_WITH_TIMEOUT(repondus, clients * parClient, 120000);
        QCOMPARE(bons, clients * parClient);
        qDeleteAll(sockets);

        const QList<QByteArray> lignes = exporter(r, "deluge");
        QSet<QByteArray> numeros;
        for (const QByteArray &l : lignes)
            numeros.insert(l.left(l.indexOf(';')));
        QCOMPARE(lignes.size(), clients * 50);
        QCOMPARE(numeros.size(), clients * 50);
        QCOMPARE(QString::fromUtf8(corpsReponse(
                     r.envoyer(requeteRapport("deluge", "x", corpsRapport(1, dateIlYA(0), 9999))))),
                 QStringLiteral("Rapport n°9999 reçu : 1"));
        QVERIFY(r.arreter());
    }

    void resumes_data() { donneesBases(); }

    // Long periods are read from the interval summaries: the same answer as
    // the reports give, a pulse within an hour still shows, a duplicate is
    // counted once, and a base of the previous schema gets its summaries.
    void resumes()
    {
        QFETCH(QString, base);
        if (base == u"postgresql" && !m_sansPostgres.isEmpty())
            QSKIP(qPrintable(m_sansPostgres));
        const QString adresse = nouvelleBase(base);
        QString erreur;
        std::unique_ptr<Store> b = Store::ouvrir(adresse, erreur);
        QVERIFY2(b, qPrintable(erreur));

        // Two days, a report every two minutes from 7 past the hour; inputs
        // D0-D5 vary, D6 is on in one report only, a few have no value, and
        // one in ten comes again, the same, and must count once.
        const qint64 t0 = QDateTime(QDate(2026, 3, 1), QTime(0, 7), Qt::UTC).toMSecsSinceEpoch();
        const qint64 heure = 3600000;
        constexpr int impulsion = 700;
        const auto rapport = [&](const QString &login, qint64 instant, std::optional<int> v,
                                 qint64 numero) {
            ReceivedReport r;
            r.login = login;
            r.valdec = v;
            r.instant = instant;
            r.recu = instant;
            r.numero = numero;
            r.periode = 120;
            r.adresse = QStringLiteral("127.0.0.1");
            r.date = QDateTime::fromMSecsSinceEpoch(instant, Qt::UTC)
                         .toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
            return r;
        };
        const auto envoyer = [&](Store &cible, int debut, int fin) {
            for (int i = debut; i < fin; ++i) {
                const std::optional<int> v =
                    i % 97 == 5 ? std::nullopt
                                : std::optional<int>((i * 37) % 64 | (i == impulsion ? 64 : 0));
                ReceivedReport r = rapport(QStringLiteral("atelier"), t0 + i * 120000LL, v, i + 1);
                QCOMPARE(cible.rapports().enregistrer(r), ReportWriter::Resultat::Nouveau);
                if (i % 10 == 0)
                    QCOMPARE(cible.rapports().enregistrer(r), ReportWriter::Resultat::Doublon);
                if (i % 15 == 0) {
                    QCOMPARE(cible.rapports().enregistrer(
                                 rapport(QStringLiteral("voisine"), t0 + i * 120000LL, 255, i + 1)),
                             ReportWriter::Resultat::Nouveau);
                }
            }
        };
        envoyer(*b, 0, 1440);
        if (QTest::currentTestFailed())
            return;

        struct Plage
        {
            const char *nom;
            qint64 debut, fin;
            int points;
            qint64 pas;
        };
        const QList<Plage> plages{
            {"two days, hourly cells", t0 - heure, t0 + 49 * heure, 40, heure},
            {"six hours off the hour, ten-minute cells", t0 + 20 * heure + 13 * 60000,
             t0 + 26 * heure + 13 * 60000, 30, 600000},
            {"ends mid-hour before later reports", t0 + 3 * heure, t0 + 30 * heure + 25 * 60000, 20,
             heure},
            {"two hours, from the reports", t0 + 5 * heure, t0 + 7 * heure, 100, 0},
            {"nothing stored there", t0 + 100 * heure, t0 + 300 * heure, 50, heure},
        };
        const auto verifier = [&](Store &lue) {
            for (const Plage &p : plages) {
                const Serie s =
                    lue.historique().serie(QStringLiteral("atelier"), p.debut, p.fin, p.points);
                QVERIFY2(s.pas == p.pas, p.nom);
                QVERIFY2(s.debut == p.debut && s.fin == p.fin, p.nom);
                QVERIFY2(s.origine <= p.debut && s.origine > p.debut - qMax<qint64>(s.pas, 1),
                         p.nom);
                // The count is the period's, as its export has them.
                qint64 exportes = 0;
                lue.historique().parcourir(
                    QStringLiteral("atelier"), p.debut, p.fin,
                    [&](const ReceivedReport &r) { exportes += r.valdec.has_value(); });
                QVERIFY2(s.rapports == exportes, p.nom);
                QVERIFY2(s.temps.size() <= p.points + 1, p.nom);
                const Serie attendue = serieAttendue(lue, QStringLiteral("atelier"), s);
                QVERIFY2(s.temps == attendue.temps, p.nom);
                QVERIFY2(s.min == attendue.min, p.nom);
                QVERIFY2(s.max == attendue.max, p.nom);
                QVERIFY2(s.allumees == attendue.allumees, p.nom);
                QVERIFY2(s.rapports == attendue.rapports, p.nom);
            }
            // Two days in ten buckets of five hours: the one report with D6
            // on still lights it in exactly one bucket; D7 was never on.
            const Serie s =
                lue.historique().serie(QStringLiteral("atelier"), t0, t0 + 48 * heure, 10);
            QCOMPARE(s.pas, heure);
            QCOMPARE(
                std::count_if(s.allumees.cbegin(), s.allumees.cend(), [](int a) { return a & 64; }),
                1);
            QVERIFY(std::none_of(s.allumees.cbegin(), s.allumees.cend(),
                                 [](int a) { return a & 128; }));
            QCOMPARE(s.rapports, 1440 - 15);
        };
        verifier(*b);
        if (QTest::currentTestFailed())
            return;

        // The base as the previous receiver left it: no summaries, schema 1.
        // Opening it builds them from the reports and keeps every report.
        QSqlQuery ancien(b->base().connexion());
        QVERIFY(ancien.exec(QStringLiteral("DROP TABLE resumes")));
        // Schema 1's table (one table, not months), with its key of
        // (login, date, number).
        for (const char *sql :
             {"CREATE TABLE r1 (id %1, recu BIGINT NOT NULL,"
              " adresse TEXT NOT NULL, login TEXT NOT NULL, numero BIGINT NOT NULL,"
              " valdec INTEGER, date_rapport TEXT NOT NULL, instant BIGINT NOT NULL,"
              " periode BIGINT NOT NULL, UNIQUE (login, date_rapport, numero))",
              "INSERT INTO r1 SELECT id, recu, adresse, login, numero, valdec, date_rapport,"
              " instant, periode FROM rapports",
              "DROP TABLE rapports", "DROP TABLE parts", "ALTER TABLE r1 RENAME TO rapports",
              "CREATE INDEX rapports_historique ON rapports (login, instant, valdec)"})
            QVERIFY2(ancien.exec(QString::fromLatin1(sql).arg(
                         QLatin1String(base == u"sqlite" ? "INTEGER PRIMARY KEY AUTOINCREMENT"
                                                         : "BIGINT GENERATED BY DEFAULT AS"
                                                           " IDENTITY PRIMARY KEY"))),
                     sql);
        QVERIFY(ancien.exec(QStringLiteral("UPDATE tessivo_schema SET version = 1")));
        ancien.finish();
        b.reset();
        b = Store::ouvrir(adresse, erreur);
        QVERIFY2(b, qPrintable(erreur));
        QSqlQuery q(b->base().connexion());
        QVERIFY(q.exec(QStringLiteral("SELECT version FROM tessivo_schema")) && q.next());
        QCOMPARE(q.value(0).toInt(), Migrations::versionSchema);
        QVERIFY(q.exec(QStringLiteral("SELECT COUNT(*) FROM rapports")) && q.next());
        QCOMPARE(q.value(0).toLongLong(), 1440 + 96);
        q.finish();
        verifier(*b);
        if (QTest::currentTestFailed())
            return;
        // A report stored before the migration, sent again, is still known.
        QCOMPARE(b->rapports().enregistrer(rapport(QStringLiteral("atelier"), t0, 0, 1)),
                 ReportWriter::Resultat::Doublon);

        // Reports stored after the migration add to its cells.
        envoyer(*b, 1440, 1500);
        if (QTest::currentTestFailed())
            return;
        const Serie s = b->historique().serie(QStringLiteral("atelier"), t0, t0 + 51 * heure, 17);
        QCOMPARE(s.pas, heure);
        const Serie attendue = serieAttendue(*b, QStringLiteral("atelier"), s);
        QCOMPARE(s.min, attendue.min);
        QCOMPARE(s.max, attendue.max);
        QCOMPARE(s.allumees, attendue.allumees);
        QCOMPARE(s.rapports, attendue.rapports);
    }

    void serieExtreme_data()
    {
        QTest::addColumn<qint64>("debut");
        QTest::addColumn<qint64>("fin");
        QTest::addColumn<int>("points");
        constexpr qint64 max = std::numeric_limits<qint64>::max();
        constexpr qint64 min = std::numeric_limits<qint64>::min();
        QTest::newRow("from 0 to the largest") << qint64(0) << max << 1500;
        QTest::newRow("smallest to largest") << min << max << 1500;
        QTest::newRow("reversed extremes") << max << min << 1500;
        QTest::newRow("a million points asked") << qint64(0) << qint64(1e13) << 1000000;
        QTest::newRow("largest, empty") << max << max << 10;
    }

    // Periods at the ends of the 64-bit range: no overflow, a bounded number
    // of buckets, each at its own time.
    void serieExtreme()
    {
        QFETCH(qint64, debut);
        QFETCH(qint64, fin);
        QFETCH(int, points);
        QString erreur;
        std::unique_ptr<Store> b = Store::ouvrir(nouvelleBase(QStringLiteral("sqlite")), erreur);
        QVERIFY2(b, qPrintable(erreur));
        ReceivedReport r;
        r.login = QStringLiteral("x");
        r.adresse = QStringLiteral("127.0.0.1");
        r.date = QStringLiteral("2026-01-01 00:00:00");
        for (int i = 0; i < 50; ++i) {
            r.valdec = i;
            r.numero = i;
            r.instant = r.recu = 1767225600000 + i * 60000LL;
            QCOMPARE(b->rapports().enregistrer(r), ReportWriter::Resultat::Nouveau);
        }
        const Serie s = b->historique().serie(QStringLiteral("x"), debut, fin, points);
        QVERIFY(s.temps.size() <= qMin(points, 2000) + 1);
        QVERIFY(std::adjacent_find(s.temps.cbegin(), s.temps.cend(),
                                   [](qint64 a, qint64 c) { return a >= c; }) == s.temps.cend());
    }

    // A hostile client against one receiver: each answer as documented.
    void attaques()
    {
        const QString csv = m_dossier.filePath(QStringLiteral("attaques.csv"));
        const QString base = nouvelleBase(QStringLiteral("sqlite"));
        Recepteur r;
        QVERIFY2(r.demarrer({QStringLiteral("--base"), base, QStringLiteral("--csv"), csv}),
                 r.sortie().constData());
        const QByteArray premiere = dateIlYA(1);
        QVERIFY(r.envoyer(requeteRapport("atelier", "x", corpsRapport(3, premiere, 1)))
                    .contains("200 OK"));
        // The same login, date and number with another value: a restarted
        // sender after a clock step back, stored as a report of its own.
        QCOMPARE(QString::fromUtf8(corpsReponse(
                     r.envoyer(requeteRapport("atelier", "x", corpsRapport(9, premiere, 1))))),
                 QStringLiteral("Rapport n°1 reçu : 9"));

        // Periods out of range or reversed: refused at once, as a bad request.
        for (const char *plage : {"debut=0&fin=9223372036854775807",
                                  "debut=-9223372036854775808&fin=9223372036854775807",
                                  "debut=2000&fin=1000", "debut=abc"}) {
            for (const char *chemin :
                 {"/api/serie", "/api/rapports", "/api/parts", "/export.csv"}) {
                const QByteArray reponse = r.envoyer(
                    QByteArray("GET ") + chemin + "?login=atelier&" + plage + " HTTP/1.0\r\n\r\n");
                QVERIFY2(statut(reponse) == "HTTP/1.0 400 Bad Request", plage);
            }
        }
        const QJsonObject serie =
            QJsonDocument::fromJson(
                r.obtenir(QStringLiteral("/api/serie?login=atelier&debut=0&fin=99999999999999")))
                .object();
        QCOMPARE(serie.value(QStringLiteral("rapports")).toInt(), 2);

        // A client that half-closes right after its request still gets the answer.
        {
            QTcpSocket s;
            s.connectToHost(QStringLiteral("127.0.0.1"), r.port());
            QVERIFY(s.waitForConnected(5000));
            s.write(requeteRapport("atelier", "x", corpsRapport(4, dateIlYA(0), 2)));
            QVERIFY(s.waitForBytesWritten(5000));
            ::shutdown(static_cast<int>(s.socketDescriptor()), SHUT_WR);
            QByteArray reponse;
            while (s.state() == QAbstractSocket::ConnectedState && s.waitForReadyRead(5000))
                reponse += s.readAll();
            reponse += s.readAll();
            QCOMPARE(QString::fromUtf8(corpsReponse(reponse)),
                     QStringLiteral("Rapport n°2 reçu : 4"));
        }

        // A sender whose clock is far ahead does not hold its card for ever:
        // the card shows the report received last.
        QVERIFY(r.envoyer(requeteRapport("atelier", "x", corpsRapport(5, "9999-12-31 23:59:59", 3)))
                    .contains("200 OK"));
        QVERIFY(r.envoyer(requeteRapport("atelier", "x", corpsRapport(6, dateIlYA(0), 4)))
                    .contains("200 OK"));
        const QJsonArray cartes = QJsonDocument::fromJson(r.obtenir(QStringLiteral("/api/etat")))
                                      .object()
                                      .value(QStringLiteral("cartes"))
                                      .toArray();
        QCOMPARE(cartes.size(), 1);
        QCOMPARE(cartes.first().toObject().value(QStringLiteral("numero")).toInt(), 4);

        // Logins a spreadsheet would run as formulas, or that would split a
        // line: neutralised and quoted, in the export and in the --csv copy.
        const QList<QPair<QByteArray, QByteArray>> logins{
            {"=1+2", "'=1+2"}, {"+1", "'+1"}, {"-1", "'-1"}, {"@x", "'@x"}, {"a\rb", "\"a\rb\""},
        };
        QByteArray copie;
        for (const auto &[login, ecrit] : logins) {
            QVERIFY(
                r.envoyer(requeteRapport(login, "x",
                                         "VALDEC=1&DATE=2026-12-12 14:03:07&UPDATE=60&NUMERO=1"))
                    .contains("200 OK"));
            const QByteArray csvExport = r.obtenir(
                QStringLiteral("/export.csv?login=%1&debut=0&fin=99999999999999")
                    .arg(QString::fromLatin1(QUrl::toPercentEncoding(QString::fromUtf8(login)))));
            QVERIFY2(csvExport.contains(QByteArray("\n1;1;2026-12-12 14:03:07;60;" + ecrit + ';')),
                     csvExport.constData());
            copie += "1;1;2026-12-12 14:03:07;60;" + ecrit + '\n';
        }

        // A base that fails while the server runs: the page's data is
        // answered 503, never an empty 200.
        {
            QSqlDatabase db =
                QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("casse"));
            db.setDatabaseName(base);
            QVERIFY(db.open());
            QVERIFY(QSqlQuery(db).exec(QStringLiteral("DROP TABLE cartes")));
            QVERIFY(QSqlQuery(db).exec(QStringLiteral("DROP TABLE rapports")));
            QVERIFY(QSqlQuery(db).exec(QStringLiteral("DROP TABLE resumes")));
            db.close();
        }
        QSqlDatabase::removeDatabase(QStringLiteral("casse"));
        for (const char *chemin : {"/api/etat", "/api/serie?login=atelier",
                                   "/api/rapports?login=atelier", "/export.csv?login=atelier"}) {
            QVERIFY2(statut(r.envoyer(QByteArray("GET ") + chemin + " HTTP/1.0\r\n\r\n")) ==
                         "HTTP/1.0 503 Service Unavailable",
                     chemin);
        }
        QVERIFY(r.arreter());
        QFile f(csv);
        QVERIFY(f.open(QIODevice::ReadOnly));
        QVERIFY2(f.readAll().endsWith(copie), copie.constData());

        // A --csv copy that cannot be written: one French warning, the
        // reports still stored and answered.
        if (QFile::exists(QStringLiteral("/dev/full"))) {
            Recepteur plein;
            QVERIFY2(
                plein.demarrer({QStringLiteral("--base"), nouvelleBase(QStringLiteral("sqlite")),
                                QStringLiteral("--csv"), QStringLiteral("/dev/full")}),
                plein.sortie().constData());
            for (int i = 1; i <= 3; ++i) {
                QVERIFY(
                    plein.envoyer(requeteRapport("atelier", "x", corpsRapport(i, dateIlYA(i), i)))
                        .contains("200 OK"));
            }
            QVERIFY(plein.arreter());
            const QString erreurs = QString::fromUtf8(plein.erreurs());
            QCOMPARE(erreurs.count(QStringLiteral("copie CSV /dev/full non écrite")), 1);
        }
    }

    void comptes_data()
    {
        QTest::addColumn<QByteArray>("contenu");
        QTest::addColumn<QString>("login");
        QTest::addColumn<QString>("pass");
        QTest::addColumn<bool>("accepte");
        QTest::addColumn<QString>("avertissement");
        QTest::newRow("blanks around both") << QByteArray("  pavure :\tsecret \r\n") << "pavure"
                                            << "secret" << true << QString();
        QTest::newRow("indented comment")
            << QByteArray("   # pavure:secret\nautre:x\n") << "# pavure"
            << "secret" << false << QString();
        QTest::newRow("login twice: the first kept")
            << QByteArray("pavure:secret\npavure:autre\n") << "pavure"
            << "autre" << false << "ligne 2 : le login « pavure » est déjà à la ligne 1";
        QTest::newRow("no account") << QByteArray("# rien\n\n") << "pavure"
                                    << "secret" << false << "aucun compte";
    }

    // The accounts file as people write it by hand.
    void comptes()
    {
        QFETCH(QByteArray, contenu);
        QFETCH(QString, login);
        QFETCH(QString, pass);
        QFETCH(bool, accepte);
        QFETCH(QString, avertissement);
        QString erreur;
        const std::optional<Accounts> c = Accounts::lire(
            fichierComptes(contenu, QFileDevice::ReadOwner | QFileDevice::WriteOwner), erreur);
        QVERIFY2(c, qPrintable(erreur));
        QCOMPARE(c->accepte(login, pass), accepte);
        if (avertissement.isEmpty())
            QVERIFY2(c->avertissements().isEmpty(), qPrintable(c->avertissements().join(u'\n')));
        else
            QVERIFY2(c->avertissements().join(u'\n').contains(avertissement),
                     qPrintable(c->avertissements().join(u'\n')));
    }

    void dates_data()
    {
        QTest::addColumn<QByteArray>("date");
        QTest::addColumn<QDateTime>("utc");
        const auto utc = [](int a, int m, int j, int h, int mn) {
            return QDateTime(QDate(a, m, j), QTime(h, mn), Qt::UTC);
        };
        QTest::newRow("winter") << QByteArray("2026-01-15 12:00:00") << utc(2026, 1, 15, 11, 0);
        QTest::newRow("summer") << QByteArray("2026-07-01 12:00:00") << utc(2026, 7, 1, 10, 0);
        // 02:00 became 03:00: 02:30 is read with the winter offset, so 03:30.
        QTest::newRow("skipped in spring")
            << QByteArray("2026-03-29 02:30:00") << utc(2026, 3, 29, 1, 30);
        QTest::newRow("just after the jump")
            << QByteArray("2026-03-29 03:00:00") << utc(2026, 3, 29, 1, 0);
        // 03:00 went back to 02:00: 02:30 happened twice, the first is taken.
        QTest::newRow("twice in autumn")
            << QByteArray("2026-10-25 02:30:00") << utc(2026, 10, 25, 0, 30);
        QTest::newRow("after the autumn change")
            << QByteArray("2026-10-25 03:30:00") << utc(2026, 10, 25, 2, 30);
    }

    // Every well-formed DATE is stored as sent and read in the receiver's
    // zone, also in the hours the clock skips or shows twice.
    void dates()
    {
        QFETCH(QByteArray, date);
        QFETCH(QDateTime, utc);
        Recepteur r;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("TZ"), QStringLiteral("Europe/Paris"));
        r.processus().setProcessEnvironment(env);
        QVERIFY2(r.demarrer({QStringLiteral("--base"), nouvelleBase(QStringLiteral("sqlite"))}),
                 r.sortie().constData());
        const QByteArray reponse =
            r.envoyer(requeteRapport("atelier", "x", corpsRapport(7, date, 1)));
        QVERIFY2(statut(reponse) == "HTTP/1.0 200 OK", reponse.constData());
        const QJsonObject rapport =
            QJsonDocument::fromJson(
                r.obtenir(QStringLiteral("/api/rapports?login=atelier&debut=0&fin=99999999999999")))
                .object()
                .value(QStringLiteral("rapports"))
                .toArray()
                .first()
                .toObject();
        QCOMPARE(rapport.value(QStringLiteral("date")).toString().toUtf8(), date);
        QCOMPARE(qint64(rapport.value(QStringLiteral("instant")).toDouble()),
                 utc.toMSecsSinceEpoch());
        QCOMPARE(rapport.value(QStringLiteral("decalage")).toInt(),
                 QDateTime::fromMSecsSinceEpoch(utc.toMSecsSinceEpoch(), QTimeZone("Europe/Paris"))
                     .offsetFromUtc());
        QVERIFY(
            exporter(r, "atelier").first().startsWith(QByteArray("1;7;" + date + ";60;atelier;")));
        QVERIFY(r.arreter());
    }

    void doublons_data() { donneesBases(); }

    // A report is dropped as sent twice only when its whole body matches a
    // stored one: the same login, date and number with another value or
    // period is a report of its own (a sender restarted after its clock
    // went back), and a base of the previous schema keeps its reports.
    void doublons()
    {
        QFETCH(QString, base);
        if (base == u"postgresql" && !m_sansPostgres.isEmpty())
            QSKIP(qPrintable(m_sansPostgres));
        const QString adresse = nouvelleBase(base);
        {
            // The previous schema, one report in it.
            QString erreur;
            std::unique_ptr<Store> b = Store::ouvrir(adresse, erreur);
            QVERIFY2(b, qPrintable(erreur));
            QSqlQuery q(b->base().connexion());
            QVERIFY(q.exec(QStringLiteral("DELETE FROM tessivo_schema")));
            QVERIFY(q.exec(QStringLiteral("INSERT INTO tessivo_schema VALUES (2)")));
            QVERIFY(q.exec(QStringLiteral("DROP TABLE rapports")));
            QVERIFY(q.exec(
                QStringLiteral(
                    "CREATE TABLE rapports (id %1, recu BIGINT NOT NULL, adresse TEXT NOT NULL,"
                    " login TEXT NOT NULL, numero BIGINT NOT NULL, valdec INTEGER,"
                    " date_rapport TEXT NOT NULL, instant BIGINT NOT NULL, periode BIGINT NOT NULL,"
                    " UNIQUE (login, date_rapport, numero))")
                    .arg(QLatin1String(base == u"sqlite" ? "INTEGER PRIMARY KEY AUTOINCREMENT"
                                                         : "BIGINT GENERATED BY DEFAULT AS IDENTITY"
                                                           " PRIMARY KEY"))));
            QVERIFY(q.exec(QStringLiteral("CREATE INDEX rapports_historique ON rapports"
                                          " (login, instant, valdec)")));
            QVERIFY(q.exec(QStringLiteral(
                "INSERT INTO rapports (recu, adresse, login, numero, valdec, date_rapport,"
                " instant, periode) VALUES (1, '127.0.0.1', 'atelier', 1, 5,"
                " '2026-10-25 02:30:00', 1792888200000, 60)")));
            QVERIFY(q.exec(QStringLiteral(
                "INSERT INTO cartes (login, dernier, instant) VALUES ('atelier', 1, 1)")));
        }
        Recepteur r;
        QVERIFY2(r.demarrer({QStringLiteral("--base"), adresse}), r.sortie().constData());
        const QByteArray date = "2026-10-25 02:30:00";
        const QList<QPair<QByteArray, QByteArray>> envois{
            {corpsRapport(5, date, 1), "Rapport n°1 reçu : 5"},     // stored before the upgrade
            {corpsRapport(6, date, 1), "Rapport n°1 reçu : 6"},     // another value
            {corpsRapport(6, date, 1), "Rapport n°1 reçu : 6"},     // that one again
            {corpsRapport(6, date, 1, 30), "Rapport n°1 reçu : 6"}, // another period
            // A change report, which the migrated base has room for.
            {changement("1", "2026-10-25T02%3A30%3A00.500%2B02%3A00", 6, date, 1),
             "Rapport n°1 reçu : 6"},
            {changement("1", "2026-10-25T02%3A30%3A00.500%2B02%3A00", 6, date, 1),
             "Rapport n°1 reçu : 6"},
            {"VALDEC=&DATE=" + date + "&UPDATE=60&NUMERO=1", "Rapport n°1 reçu : "},
            {"VALDEC=&DATE=" + date + "&UPDATE=60&NUMERO=1", "Rapport n°1 reçu : "},
        };
        for (const auto &[corps, attendu] : envois) {
            QCOMPARE(
                QString::fromUtf8(corpsReponse(r.envoyer(requeteRapport("atelier", "x", corps)))),
                QString::fromUtf8(attendu));
        }
        QList<QByteArray> lignes = exporter(r, "atelier");
        QCOMPARE(lignes.size(), 5);
        // Where the change report falls among the others depends on the
        // receiver's zone, which reads their DATE.
        QCOMPARE(lignes.removeIf([](const QByteArray &l) {
            return l.startsWith("1;6;2026-10-25 02:30:00;60;atelier;") &&
                   l.endsWith(";1;2026-10-25T02:30:00.500+02:00");
        }),
                 1);
        QVERIFY(lignes[0].startsWith("1;5;2026-10-25 02:30:00;60;atelier;"));
        QVERIFY(lignes[1].startsWith("1;6;2026-10-25 02:30:00;60;atelier;"));
        QVERIFY(lignes[2].startsWith("1;6;2026-10-25 02:30:00;30;atelier;"));
        QVERIFY(lignes[3].startsWith("1;;2026-10-25 02:30:00;60;atelier;"));
        // The card shows the last one.
        const QJsonObject carte = QJsonDocument::fromJson(r.obtenir(QStringLiteral("/api/etat")))
                                      .object()
                                      .value(QStringLiteral("cartes"))
                                      .toArray()
                                      .first()
                                      .toObject();
        QVERIFY(carte.value(QStringLiteral("valdec")).isNull());
        QVERIFY(r.arreter());
    }

    // Reports that arrive together are stored in one transaction, each
    // answered once it committed. A transaction that fails (here a trigger
    // in the base refuses one report of five) answers every report in it
    // 503 and stores none of them; the same report twice in one lot is
    // stored once and both are answered as stored.
    void lots()
    {
        const QString adresse = nouvelleBase(QStringLiteral("sqlite"));
        {
            QString erreur;
            std::unique_ptr<Store> b = Store::ouvrir(adresse, erreur);
            QVERIFY2(b, qPrintable(erreur));
            QVERIFY2(b->base().executer(QStringLiteral(
                         "CREATE TRIGGER panne BEFORE INSERT ON rapports WHEN NEW.login = 'panne'"
                         " BEGIN SELECT RAISE(ABORT, 'disque en panne'); END")),
                     qPrintable(b->base().derniereErreur()));
        }
        // A lot is written when it holds five reports: the window is far
        // longer than the test needs to send them.
        Recepteur r;
        QVERIFY2(r.demarrer({QStringLiteral("--base"), adresse, QStringLiteral("--lot"),
                             QStringLiteral("5"), QStringLiteral("--fenetre-lot"),
                             QStringLiteral("60000")}),
                 r.sortie().constData());

        QList<QPair<QByteArray, QByteArray>> lot;
        for (int i = 1; i <= 4; ++i)
            lot.append({"atelier", corpsRapport(i, dateIlYA(10 - i), i)});
        lot.append({"panne", corpsRapport(9, dateIlYA(0), 1)});
        for (const QByteArray &reponse : envoyerEnsemble(r, lot)) {
            QCOMPARE(statut(reponse), QByteArray("HTTP/1.0 503 Service Unavailable"));
            QCOMPARE(QString::fromUtf8(corpsReponse(reponse)),
                     QStringLiteral("Base indisponible, rapport non enregistré."));
        }
        QVERIFY(exporter(r, "atelier").isEmpty());
        QVERIFY(exporter(r, "panne").isEmpty());

        // Sent again without the faulty one, and one of them twice.
        lot[4] = lot[0];
        const QList<QByteArray> reponses = envoyerEnsemble(r, lot);
        for (int i = 0; i < 5; ++i) {
            const int numero = i < 4 ? i + 1 : 1;
            QCOMPARE(QString::fromUtf8(corpsReponse(reponses[i])),
                     QStringLiteral("Rapport n°%1 reçu : %1").arg(numero));
        }
        const QList<QByteArray> lignes = exporter(r, "atelier");
        QCOMPARE(lignes.size(), 4);
        for (int i = 0; i < 4; ++i)
            QVERIFY2(lignes[i].startsWith(QByteArray(QByteArray::number(i + 1) + ';' +
                                                     QByteArray::number(i + 1) + ';')),
                     lignes[i].constData());
        QVERIFY(r.arreter());
    }

    // A receiver whose base is slow (a trigger holds one report's lot 1.5 s,
    // as a long vacuum or a checkpoint would) is full: a report that came
    // meanwhile would wait longer than the bound for its commit, and is
    // answered 503 with Retry-After as soon as it is read, nothing of it
    // done on the base. The report already taken is finished; the one
    // refused, sent again once the base is quick, is stored, once.
    void fullReceiverSheds()
    {
        if (!m_sansPostgres.isEmpty())
            QSKIP(qPrintable(m_sansPostgres));
        const QString adresse = nouvelleBase(QStringLiteral("postgresql"));
        QString erreur;
        std::unique_ptr<Store> base = Store::ouvrir(adresse, erreur);
        QVERIFY2(base, qPrintable(erreur));
        QVERIFY2(base->base().executer(QStringLiteral(
                     "CREATE FUNCTION lent() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN"
                     " IF NEW.login = 'lent' THEN PERFORM pg_sleep(1.5); END IF; RETURN NEW;"
                     " END $$")),
                 qPrintable(base->base().derniereErreur()));
        QVERIFY2(base->base().executer(
                     QStringLiteral("CREATE TRIGGER lent BEFORE INSERT ON rapports FOR EACH ROW"
                                    " EXECUTE FUNCTION lent()")),
                 qPrintable(base->base().derniereErreur()));
        Recepteur r;
        QVERIFY2(r.demarrer({QStringLiteral("--base"), adresse}), r.sortie().constData());

        const auto envoyer = [&r](QTcpSocket &s, const QByteArray &login, int numero) {
            s.connectToHost(QStringLiteral("127.0.0.1"), r.port());
            s.write(requeteRapport(login, "x", corpsRapport(numero, dateIlYA(0), numero)));
            return s.waitForConnected(10000) && s.waitForBytesWritten(10000);
        };
        QTcpSocket pris;
        QVERIFY(envoyer(pris, "lent", 1));
        // Its lot is being written: the receiver's loop is held.
        const auto dort = [&] {
            std::optional<QSqlQuery> q = base->base().requete(QStringLiteral(
                "SELECT count(*) FROM pg_stat_activity WHERE wait_event = 'PgSleep'"));
            return q && q->next() && q->value(0).toInt() > 0;
        };
        QTRY_VERIFY_WITH_TIMEOUT(dort(), 30000);
        QTcpSocket refuse;
        QVERIFY(envoyer(refuse, "atelier", 2));

        QByteArray reponsePris, reponseRefuse;
        const auto repondus = [&] {
            reponsePris += pris.readAll();
            reponseRefuse += refuse.readAll();
            return pris.state() == QAbstractSocket::UnconnectedState &&
                   refuse.state() == QAbstractSocket::UnconnectedState;
        };
        QTRY_VERIFY_WITH_TIMEOUT(repondus(), 30000);
        QCOMPARE(statut(reponsePris), QByteArray("HTTP/1.0 200 OK"));
        QCOMPARE(statut(reponseRefuse), QByteArray("HTTP/1.0 503 Service Unavailable"));
        const qsizetype debut = reponseRefuse.indexOf("\r\nRetry-After: ");
        QVERIFY2(debut > 0, reponseRefuse.constData());
        const int attente =
            reponseRefuse.mid(debut + 15, reponseRefuse.indexOf('\r', debut + 2) - debut - 15)
                .toInt();
        QVERIFY2(attente >= ReportServer::MinRetryAfter && attente <= ReportServer::MaxRetryAfter,
                 reponseRefuse.constData());
        QCOMPARE(QString::fromUtf8(corpsReponse(reponseRefuse)),
                 QStringLiteral("Récepteur plein : rapport non enregistré, réessayez dans %1 s.")
                     .arg(attente));
        QVERIFY(exporter(r, "atelier").isEmpty());

        // Sent again: the base is quick, the receiver no longer full.
        QCOMPARE(statut(r.envoyer(requeteRapport("atelier", "x", corpsRapport(2, dateIlYA(0), 2)))),
                 QByteArray("HTTP/1.0 200 OK"));
        QCOMPARE(exporter(r, "atelier").size(), 1);
        QCOMPARE(exporter(r, "lent").size(), 1);
        const QByteArray metriques =
            corpsReponse(r.envoyer("GET /metrics HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n"));
        QVERIFY2(metriques.contains("\ntessivo_rapports_differes_total 1\n"),
                 metriques.constData());
        QVERIFY(r.arreter());
    }

    void changements_data() { donneesBases(); }

    // Change reports keep how many changes they stand for and their exact
    // time, to the ms and with the offset they were sent with; a periodic
    // report beside them is stored as before, and the same change sent
    // twice is stored once.
    void changements()
    {
        QFETCH(QString, base);
        if (base == u"postgresql" && !m_sansPostgres.isEmpty())
            QSKIP(qPrintable(m_sansPostgres));
        Recepteur r;
        QVERIFY2(r.demarrer({QStringLiteral("--base"), nouvelleBase(base)}),
                 r.sortie().constData());
        const QByteArray date = "2026-12-12 14:03:07";
        const QList<QPair<QByteArray, QByteArray>> envois{
            {corpsRapport(0, "2026-12-11 14:03:07", 1), "Rapport n°1 reçu : 0"},
            {changement("1", "2026-12-12T14%3A03%3A07.120%2B01%3A00", 8, date, 2),
             "Rapport n°2 reçu : 8"},
            // Sent again by a sender that retries: a duplicate.
            {changement("1", "2026-12-12T14%3A03%3A07.120%2B01%3A00", 8, date, 2),
             "Rapport n°2 reçu : 8"},
            // A '+' left unencoded is still an offset; 9 digits are kept to the ms.
            {changement("37", "2026-12-12T13:03:07.950999999+00:00", 0, date, 3),
             "Rapport n°3 reçu : 0"},
            {changement("1", "2026-12-12T08%3A33%3A08Z", 4, "2026-12-12 14:03:08", 4),
             "Rapport n°4 reçu : 4"},
            {changement("1", "2026-12-12T14%3A03%3A08-05%3A30", 4, "2026-12-12 14:03:08", 5),
             "Rapport n°5 reçu : 4"},
        };
        for (const auto &[corps, attendu] : envois) {
            const QByteArray reponse = r.envoyer(requeteRapport("atelier", "x", corps));
            QCOMPARE(statut(reponse), QByteArray("HTTP/1.0 200 OK"));
            QCOMPARE(QString::fromUtf8(corpsReponse(reponse)), QString::fromUtf8(attendu));
        }
        // Oldest first by their exact times; the new columns last.
        const QList<QByteArray> lignes = exporter(r, "atelier");
        QCOMPARE(lignes.size(), 5);
        const QList<QPair<QByteArray, QByteArray>> attendues{
            {"1;0;2026-12-11 14:03:07;60;atelier;", ";;"},
            {"4;4;2026-12-12 14:03:08;60;atelier;", ";1;2026-12-12T08:33:08.000Z"},
            {"2;8;2026-12-12 14:03:07;60;atelier;", ";1;2026-12-12T14:03:07.120+01:00"},
            {"3;0;2026-12-12 14:03:07;60;atelier;", ";37;2026-12-12T13:03:07.950Z"},
            {"5;4;2026-12-12 14:03:08;60;atelier;", ";1;2026-12-12T14:03:08.000-05:30"},
        };
        for (int i = 0; i < attendues.size(); ++i) {
            QVERIFY2(lignes[i].startsWith(attendues[i].first) &&
                         lignes[i].endsWith(attendues[i].second),
                     lignes[i].constData());
        }
        QVERIFY(
            r.obtenir(QStringLiteral("/export.csv?login=atelier"))
                .startsWith("NUMERO;VALDEC;DATE;UPDATE;LOGIN;RECU;ADRESSE;CHANGEMENT;INSTANT;"));
        const QJsonArray rapports =
            QJsonDocument::fromJson(
                r.obtenir(QStringLiteral("/api/rapports?login=atelier&debut=0&fin=99999999999999")))
                .object()
                .value(QStringLiteral("rapports"))
                .toArray();
        QCOMPARE(rapports.size(), 5);
        const QJsonObject dernier = rapports.first().toObject();
        QCOMPARE(dernier.value(QStringLiteral("instant")).toDouble(),
                 QDateTime(QDate(2026, 12, 12), QTime(19, 33, 8), Qt::UTC).toMSecsSinceEpoch());
        QCOMPARE(dernier.value(QStringLiteral("changement")).toInt(), 1);
        QCOMPARE(dernier.value(QStringLiteral("decalageInstant")).toInt(), -5 * 3600 - 30 * 60);
        QVERIFY(!rapports.last().toObject().contains(QStringLiteral("changement")));

        // The events, newest first, each with the value just before it.
        const QJsonArray evenements =
            QJsonDocument::fromJson(
                r.obtenir(
                    QStringLiteral("/api/evenements?login=atelier&debut=0&fin=99999999999999")))
                .object()
                .value(QStringLiteral("evenements"))
                .toArray();
        QList<QList<int>> lus; // numero, avant, valdec, changement
        for (const QJsonValue &e : evenements) {
            const QJsonObject o = e.toObject();
            lus.append({o.value(QStringLiteral("numero")).toInt(),
                        o.value(QStringLiteral("avant")).toInt(),
                        o.value(QStringLiteral("valdec")).toInt(),
                        o.value(QStringLiteral("changement")).toInt()});
        }
        QCOMPARE(lus, (QList<QList<int>>{{5, 0, 4, 1}, {3, 8, 0, 37}, {2, 4, 8, 1}, {4, 0, 4, 1}}));
        QCOMPARE(evenements[1].toObject().value(QStringLiteral("instant")).toDouble(),
                 QDateTime(QDate(2026, 12, 12), QTime(13, 3, 7, 950), Qt::UTC).toMSecsSinceEpoch());

        // The chart's period gets every report's exact time and value, the
        // one in force at its start first.
        const qint64 minuit =
            QDateTime(QDate(2026, 12, 12), QTime(0, 0), Qt::UTC).toMSecsSinceEpoch();
        const QJsonArray etats =
            QJsonDocument::fromJson(
                r.obtenir(QStringLiteral("/api/serie?login=atelier&debut=%1&fin=%2")
                              .arg(minuit)
                              .arg(minuit + 86400000)))
                .object()
                .value(QStringLiteral("etats"))
                .toArray();
        QCOMPARE(etats.size(), 5);
        QCOMPARE(etats[0].toArray()[1].toInt(), 0);
        QCOMPARE(etats[2].toArray(),
                 (QJsonArray{static_cast<double>(
                                 QDateTime(QDate(2026, 12, 12), QTime(13, 3, 7, 120), Qt::UTC)
                                     .toMSecsSinceEpoch()),
                             8, 60}));
        QVERIFY(r.arreter());
    }

    void partsDuTemps_data() { donneesBases(); }

    // Over buckets of minutes, each input is shaded by the share of time it
    // was ON: periodic reports stand for their period, a change report
    // until the next report. "ON at least once" would show D1 all through
    // its last bucket and D2 all through its 5 minutes for a 30 s pulse.
    void partsDuTemps()
    {
        QFETCH(QString, base);
        if (base == u"postgresql" && !m_sansPostgres.isEmpty())
            QSKIP(qPrintable(m_sansPostgres));
        QString erreur;
        std::unique_ptr<Store> b = Store::ouvrir(nouvelleBase(base), erreur);
        QVERIFY2(b, qPrintable(erreur));
        const qint64 t0 = QDateTime(QDate(2026, 12, 12), QTime(10, 0), Qt::UTC).toMSecsSinceEpoch();
        qint64 numero = 0;
        const auto stocker = [&](qint64 instant, int valdec, bool changement) {
            ReceivedReport r;
            r.login = QStringLiteral("pompe");
            r.valdec = valdec;
            r.instant = instant;
            r.recu = instant;
            r.numero = ++numero;
            r.periode = 60;
            r.adresse = QStringLiteral("127.0.0.1");
            r.date = QDateTime::fromMSecsSinceEpoch(instant, Qt::UTC)
                         .toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
            if (changement) {
                r.changement = 1;
                r.decalageInstant = 0;
                r.instantEnvoye = QString::number(instant);
            }
            QCOMPARE(b->rapports().enregistrer(r), ReportWriter::Resultat::Nouveau);
        };
        // Every minute: D0 ON one minute in four, D1 ON from minute 10 to 15.
        for (int minute = 0; minute < 60; ++minute) {
            stocker(t0 + minute * 60000LL,
                    (minute % 4 == 0 ? 1 : 0) | (minute >= 10 && minute <= 15 ? 2 : 0), false);
        }
        // D2 ON for 30 s, told by two change reports.
        stocker(t0 + 30 * 60000LL + 500, 4, true);
        stocker(t0 + 30 * 60000LL + 30500, 0, true);
        if (QTest::currentTestFailed())
            return;

        const Serie s = b->historique().serie(QStringLiteral("pompe"), t0, t0 + 3600000, 12);
        QVERIFY(s.ok);
        QCOMPARE(s.largeur, 300000);
        QCOMPARE(s.parts.size(), 12);
        const QList<QPair<int, std::array<double, 8>>> attendus{
            {0, {0.4, 0, 0, 0, 0, 0, 0, 0}},   // minutes 0 and 4
            {2, {0.2, 1, 0, 0, 0, 0, 0, 0}},   // minute 12; D1 all through
            {3, {0.2, 0.2, 0, 0, 0, 0, 0, 0}}, // minute 15 alone
            {6, {0.2, 0, 0.1, 0, 0, 0, 0, 0}}, // minute 32; D2 30 s of 300
        };
        for (const auto &[seau, parts] : attendus) {
            for (int bit = 0; bit < 8; ++bit) {
                QVERIFY2(qAbs(s.parts[seau][bit] - parts[bit]) < 1e-9,
                         qPrintable(QStringLiteral("intervalle %1, D%2 : %3 au lieu de %4")
                                        .arg(seau)
                                        .arg(bit)
                                        .arg(s.parts[seau][bit])
                                        .arg(parts[bit])));
            }
        }
        // The "at least once" view is still there, for the narrow buckets.
        QCOMPARE(s.allumees[3], 3);
        // Buckets under a minute keep the exact states instead.
        QVERIFY(
            b->historique().serie(QStringLiteral("pompe"), t0, t0 + 3600000, 1000).parts.isEmpty());
    }

    void partsResumees_data() { donneesBases(); }

    // The shares kept per hour and per day as reports arrive give, bucket
    // for bucket, what a reading of every report gives: reports late or
    // out of order, at the same instant, without a value, with a period
    // past the week a report stands at most, a board silent for a while;
    // periods cut anywhere, read by hours and by days.
    void partsResumees()
    {
        QFETCH(QString, base);
        if (base == u"postgresql" && !m_sansPostgres.isEmpty())
            QSKIP(qPrintable(m_sansPostgres));
        QString erreur;
        std::unique_ptr<Store> b = Store::ouvrir(nouvelleBase(base), erreur);
        QVERIFY2(b, qPrintable(erreur));
        const qint64 t0 = QDateTime(QDate(2026, 10, 20), QTime(7, 13), Qt::UTC).toMSecsSinceEpoch();
        QRandomGenerator hasard(26);
        struct Mesure
        {
            qint64 instant;
            std::optional<int> valdec;
            qint64 periode;
        };
        QList<Mesure> releves;
        qint64 t = t0;
        for (int i = 0; i < 1500; ++i) {
            // Mostly a few minutes apart, sometimes a day's silence.
            t += i % 400 == 399 ? 26 * 3600000LL : hasard.bounded(1, 900) * 1000LL;
            const int genre = hasard.bounded(20);
            releves.append({genre == 0 && i > 0 ? releves.last().instant : t,
                            genre == 1 ? std::nullopt : std::optional<int>(hasard.bounded(256)),
                            genre == 2 ? 30LL * 86400 : hasard.bounded(30, 3600)});
        }
        // A tenth of them arrive late, after the ones that follow them.
        for (int i = 0; i + 5 < releves.size(); i += 10)
            std::swap(releves[i], releves[i + 5]);
        qint64 numero = 0;
        for (const Mesure &releve : std::as_const(releves)) {
            ReceivedReport r;
            r.login = QStringLiteral("pompe");
            r.valdec = releve.valdec;
            r.instant = r.recu = releve.instant;
            r.numero = ++numero;
            r.periode = releve.periode;
            r.adresse = QStringLiteral("127.0.0.1");
            r.date = QDateTime::fromMSecsSinceEpoch(r.instant, Qt::UTC)
                         .toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
            QCOMPARE(b->rapports().enregistrer(r), ReportWriter::Resultat::Nouveau);
        }
        const qint64 fin = t + 3600000;
        const QList<std::array<qint64, 3>> periodes{
            {t0, fin, 40},                             // by hours
            {t0 - 86400000, fin + 86400000, 8},        // by days, wider than the reports
            {t0 + 1234567, fin - 7654321, 25},         // cut anywhere
            {t0 + 3 * 86400000, t0 + 4 * 86400000, 4}, // a single day's hours
        };
        for (const auto &[debut, jusqua, points] : periodes) {
            const Serie decoupe = History::decoupage(debut, jusqua, static_cast<int>(points));
            QVERIFY2(decoupe.pas >= 3600000, qPrintable(QString::number(decoupe.pas)));
            qint64 rapports = 0;
            const auto lues =
                b->historique().partsResumees(QStringLiteral("pompe"), decoupe, rapports);
            QVERIFY2(lues, qPrintable(b->historique().derniereErreur()));
            TimeShares reference(decoupe.debut, decoupe.fin, decoupe.origine, decoupe.largeur);
            const auto avant = b->historique().derniers(QStringLiteral("pompe"),
                                                        History::instantMin, decoupe.debut, 1);
            QVERIFY(avant);
            for (const ReceivedReport &r : *avant)
                reference.ajouter(r.instant, r.valdec, r.periode);
            qint64 compte = 0; // those with a value, as the summaries count them
            QVERIFY(b->historique().parcourir(QStringLiteral("pompe"), decoupe.debut, decoupe.fin,
                                              [&](const ReceivedReport &r) {
                                                  reference.ajouter(r.instant, r.valdec, r.periode);
                                                  compte += r.valdec.has_value();
                                              }));
            reference.terminer();
            const QList<TimeShares::Intervalle> attendues = reference.intervalles();
            QCOMPARE(rapports, compte);
            QCOMPARE(lues->size(), attendues.size());
            for (qsizetype i = 0; i < attendues.size(); ++i) {
                QCOMPARE(lues->at(i).debut, attendues[i].debut);
                for (int bit = 0; bit < 8; ++bit)
                    QVERIFY2(qAbs(lues->at(i).parts[bit] - attendues[i].parts[bit]) < 1e-9,
                             qPrintable(QStringLiteral("%1 points, intervalle %2, D%3 : %4 au "
                                                       "lieu de %5")
                                            .arg(points)
                                            .arg(i)
                                            .arg(bit)
                                            .arg(lues->at(i).parts[bit])
                                            .arg(attendues[i].parts[bit])));
            }
        }
    }

    // On PostgreSQL the reports are in months: the month under way and the
    // next two are there from the start, a report dated far off gets its
    // own, and whole months go only with --conserver, which SQLite refuses.
    void moisPostgresql()
    {
        if (!m_sansPostgres.isEmpty())
            QSKIP(qPrintable(m_sansPostgres));
        const QString adresse = m_postgres.nouvelleBase();
        const auto mois = [&adresse] {
            QStringList noms;
            {
                QSqlDatabase db =
                    QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), QStringLiteral("mois"));
                const QUrl url(adresse);
                db.setHostName(url.host());
                db.setPort(url.port());
                db.setUserName(url.userName());
                db.setDatabaseName(url.path().mid(1));
                if (db.open()) {
                    QSqlQuery q(db);
                    q.exec(QStringLiteral("SELECT c.relname FROM pg_inherits i JOIN pg_class c"
                                          " ON c.oid = i.inhrelid WHERE i.inhparent ="
                                          " 'rapports'::regclass"));
                    while (q.next())
                        noms << q.value(0).toString();
                }
            }
            QSqlDatabase::removeDatabase(QStringLiteral("mois"));
            return noms;
        };
        const auto nom = [](const QDateTime &t) {
            return t.toUTC().toString(QStringLiteral("'rapports_'yyyy_MM"));
        };
        const QDateTime maintenant = QDateTime::currentDateTimeUtc();
        const QDateTime vieux = maintenant.addMonths(-30);
        const QDateTime recent = maintenant.addMonths(-12);
        {
            Recepteur r;
            QVERIFY2(r.demarrer({QStringLiteral("--base"), adresse}), r.sortie().constData());
            for (int k = 0; k <= 2; ++k)
                QVERIFY2(mois().contains(nom(maintenant.addMonths(k))),
                         qPrintable(mois().join(u' ')));
            QVERIFY(!mois().contains(nom(vieux)));
            int numero = 0;
            for (const QDateTime &quand : {vieux, recent, maintenant}) {
                const QByteArray date =
                    quand.toLocalTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")).toUtf8();
                const QByteArray reponse =
                    r.envoyer(requeteRapport("cave", "x", corpsRapport(1, date, ++numero)));
                QVERIFY2(reponse.contains("200 OK"), reponse.constData());
            }
            QVERIFY(mois().contains(nom(vieux)) && mois().contains(nom(recent)));
            QVERIFY(r.arreter());
        }
        // Without --conserver nothing goes; with it, the months before the
        // last 24 whole ones, with their reports.
        for (const bool retention : {false, true}) {
            Recepteur r;
            QStringList arguments{QStringLiteral("--base"), adresse};
            if (retention)
                arguments << QStringLiteral("--conserver") << QStringLiteral("24");
            QVERIFY2(r.demarrer(arguments), r.sortie().constData());
            QCOMPARE(exporter(r, "cave").size(), retention ? 2 : 3);
            QCOMPARE(mois().contains(nom(vieux)), !retention);
            QVERIFY(mois().contains(nom(recent)));
            if (retention)
                QVERIFY2(r.sortie().contains(QByteArray("mois supprimés (--conserver 24) : " +
                                                        nom(vieux).toUtf8())),
                         r.sortie().constData());
            QVERIFY(r.arreter());
        }
        Recepteur sqlite;
        QVERIFY(!sqlite.demarrer({QStringLiteral("--base"), nouvelleBase(QStringLiteral("sqlite")),
                                  QStringLiteral("--conserver"), QStringLiteral("24")}));
        QVERIFY2(sqlite.sortie().contains("--conserver : seulement avec une base PostgreSQL"),
                 sqlite.sortie().constData());
    }

    // The server's JIT compiles statements it deems costly, and on the
    // table of months a statement that reads one row was compiled for
    // seconds: the receiver's sessions run without it.
    void sansJit()
    {
        if (!m_sansPostgres.isEmpty())
            QSKIP(qPrintable(m_sansPostgres));
        QString erreur;
        const std::unique_ptr<Store> b = Store::ouvrir(m_postgres.nouvelleBase(), erreur);
        QVERIFY2(b, qPrintable(erreur));
        QSqlQuery q(b->base().connexion());
        QVERIFY(q.exec(QStringLiteral("SHOW jit")) && q.next());
        QCOMPARE(q.value(0).toString(), u"off");
    }

    // On PostgreSQL a report is first compared with the months around its
    // date only: what they hold must be what the whole table would give.
    // Two receivers 26 h apart (the widest gap of the world's zones) read
    // one body into two months, and the second sees the first's row; each
    // sees the month the other made after it listed its own; a
    // report late by months sees its board's later report and moves
    // nothing; a report after a silence longer than a day finds the one
    // before it in an older month.
    void moisAutourDuRapport()
    {
        if (!m_sansPostgres.isEmpty())
            QSKIP(qPrintable(m_sansPostgres));
        const QString adresse = m_postgres.nouvelleBase();
        Recepteur est;
        Recepteur ouest;
        for (const auto &[r, zone] :
             {std::pair{&est, "Pacific/Kiritimati"}, std::pair{&ouest, "Etc/GMT+12"}}) {
            QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
            env.insert(QStringLiteral("TZ"), QString::fromLatin1(zone));
            r->processus().setProcessEnvironment(env);
            QVERIFY2(r->demarrer({QStringLiteral("--base"), adresse}), r->sortie().constData());
        }
        const auto envoyer = [](Recepteur &r, const char *login, int valdec, const char *date,
                                int numero) {
            return QString::fromUtf8(corpsReponse(
                r.envoyer(requeteRapport(login, "x", corpsRapport(valdec, date, numero)))));
        };
        // 05:00 on 1 June is 31 May 15:00 UTC in the east, 1 June 17:00 UTC
        // in the west: sent again to the west, where the report before it
        // (04:00, 16:00 UTC) is in June, it is found in May.
        QCOMPARE(envoyer(est, "zones", 3, "2026-06-01 03:00:00", 1), u"Rapport n°1 reçu : 3");
        QCOMPARE(envoyer(ouest, "zones", 4, "2026-06-01 04:00:00", 2), u"Rapport n°2 reçu : 4");
        QCOMPARE(envoyer(est, "zones", 5, "2026-06-01 05:00:00", 3), u"Rapport n°3 reçu : 5");
        QCOMPARE(envoyer(ouest, "zones", 5, "2026-06-01 05:00:00", 3), u"Rapport n°3 reçu : 5");
        QCOMPARE(exporter(ouest, "zones").size(), 3);

        QCOMPARE(envoyer(est, "retard", 1, "2026-05-05 12:00:00", 1), u"Rapport n°1 reçu : 1");
        QCOMPARE(envoyer(est, "retard", 2, "2026-08-10 12:00:00", 2), u"Rapport n°2 reçu : 2");
        QCOMPARE(envoyer(est, "retard", 3, "2026-05-20 12:00:00", 3), u"Rapport n°3 reçu : 3");

        QCOMPARE(envoyer(est, "silence", 1, "2026-06-28 12:00:00", 1), u"Rapport n°1 reçu : 1");
        QCOMPARE(envoyer(est, "silence", 2, "2026-07-03 12:00:00", 2), u"Rapport n°2 reçu : 2");

        // Per board, its card's value and the changes it was told of (before,
        // after): a late report is no change.
        QMap<QString, int> cartes;
        for (const QJsonValue &c : QJsonDocument::fromJson(est.obtenir(QStringLiteral("/api/etat")))
                                       .object()
                                       .value(QStringLiteral("cartes"))
                                       .toArray()) {
            cartes.insert(c.toObject().value(QStringLiteral("login")).toString(),
                          c.toObject().value(QStringLiteral("valdec")).toInt());
        }
        QCOMPARE(cartes, (QMap<QString, int>{{QStringLiteral("retard"), 2},
                                             {QStringLiteral("silence"), 2},
                                             {QStringLiteral("zones"), 4}}));
        const auto changements = [&est](const char *login) {
            QList<QPair<int, int>> lus;
            for (const QJsonValue &e :
                 QJsonDocument::fromJson(
                     est.obtenir(QStringLiteral("/api/alertes?login=%1&genre=changement")
                                     .arg(QLatin1String(login))))
                     .object()
                     .value(QStringLiteral("evenements"))
                     .toArray()) {
                const QJsonObject o = e.toObject();
                lus.append({o.value(QStringLiteral("avant")).toInt(),
                            o.value(QStringLiteral("valeur")).toInt()});
            }
            return lus;
        };
        QCOMPARE(changements("retard"), (QList<QPair<int, int>>{{1, 2}}));
        QCOMPARE(changements("silence"), (QList<QPair<int, int>>{{1, 2}}));
        QVERIFY(est.arreter());
        QVERIFY(ouest.arreter());
    }

    // A receiver that listed the months goes on when another one drops
    // some (--conserver): a report whose months around it held a dropped
    // one fails its lot's first try, and the second, on months listed
    // anew, stores it.
    void moisSupprimesParUnAutre()
    {
        if (!m_sansPostgres.isEmpty())
            QSKIP(qPrintable(m_sansPostgres));
        const QString adresse = m_postgres.nouvelleBase();
        const QDateTime debutMois = [] {
            const QDate jour = QDateTime::currentDateTimeUtc().date();
            return QDateTime(QDate(jour.year(), jour.month(), 1), QTime(0, 0), Qt::UTC);
        }();
        const auto date = [](const QDateTime &t) {
            return t.toLocalTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")).toUtf8();
        };
        Recepteur premier;
        QVERIFY2(premier.demarrer({QStringLiteral("--base"), adresse}),
                 premier.sortie().constData());
        // The month before last, listed by the first receiver.
        QVERIFY(premier
                    .envoyer(requeteRapport(
                        "cave", "x", corpsRapport(1, date(debutMois.addMonths(-2).addDays(14)), 1)))
                    .contains("200 OK"));
        Recepteur autre;
        QVERIFY2(autre.demarrer({QStringLiteral("--base"), adresse, QStringLiteral("--conserver"),
                                 QStringLiteral("1")}),
                 autre.sortie().constData());
        QVERIFY2(autre.sortie().contains("mois supprimés"), autre.sortie().constData());
        // An hour into last month: the day before it is in the dropped one.
        const QByteArray rapport = requeteRapport(
            "cave", "x", corpsRapport(2, date(debutMois.addMonths(-1).addSecs(3600)), 2));
        const QByteArray reponse = premier.envoyer(rapport);
        QVERIFY2(reponse.contains("200 OK"), reponse.constData());
        QCOMPARE(exporter(premier, "cave").size(), 1);
        QVERIFY(premier.arreter());
        QVERIFY(autre.arreter());
    }

    void dernierSurLaCarte_data() { donneesBases(); }

    // What a report is compared with comes from the board's card when the
    // report is its newest (a first report, one after months of silence)
    // and from the reports themselves otherwise (one sent late): the
    // changes seen and the shares kept are those of every report read in
    // time order, and a base of the previous schema gets its cards filled
    // from its reports and gives the same.
    void dernierSurLaCarte()
    {
        QFETCH(QString, base);
        if (base == u"postgresql" && !m_sansPostgres.isEmpty())
            QSKIP(qPrintable(m_sansPostgres));
        const QString adresse = nouvelleBase(base);
        QString erreur;
        std::unique_ptr<Store> b = Store::ouvrir(adresse, erreur);
        QVERIFY2(b, qPrintable(erreur));
        const qint64 jour = 86400000;
        const qint64 t0 = QDateTime(QDate(2025, 1, 10), QTime(9, 0), Qt::UTC).toMSecsSinceEpoch();
        qint64 numero = 0;
        // A number already sent sends that report again.
        const auto envoyer = [&b, &numero](qint64 instant, qint64 recu, int valdec,
                                           qint64 deNouveau = 0) {
            ReceivedReport r;
            r.login = QStringLiteral("retour");
            r.valdec = valdec;
            r.instant = instant;
            r.recu = recu;
            r.numero = deNouveau ? deNouveau : ++numero;
            r.periode = 60;
            r.adresse = QStringLiteral("127.0.0.1");
            r.date = QDateTime::fromMSecsSinceEpoch(instant, Qt::UTC)
                         .toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
            return b->rapports().enregistrer(r);
        };
        // The changes seen (before, after), in order.
        const auto changements = [&b] {
            QList<QPair<int, int>> lus;
            QSqlQuery q(b->base().connexion());
            if (!q.exec(QStringLiteral("SELECT avant, valeur FROM evenements"
                                       " WHERE genre = 'changement' ORDER BY id")))
                return lus;
            while (q.next())
                lus.append({q.value(0).toInt(), q.value(1).toInt()});
            return lus;
        };
        // The card's columns, and the same read from the reports.
        const auto carte = [&b](bool deLaCarte) {
            QSqlQuery q(b->base().connexion());
            QStringList lu;
            const QString sql =
                deLaCarte
                    ? QStringLiteral("SELECT latest_instant, latest_value, latest_period,"
                                     " reference_instant, reference_value FROM cartes")
                    : QStringLiteral(
                          "SELECT (SELECT instant FROM rapports WHERE login = 'retour'"
                          " ORDER BY instant DESC, id DESC LIMIT 1), (SELECT valdec FROM rapports"
                          " WHERE login = 'retour' ORDER BY instant DESC, id DESC LIMIT 1),"
                          " 60, (SELECT instant FROM rapports WHERE login = 'retour'"
                          " AND instant <= recu + 86400000 ORDER BY instant DESC, id DESC"
                          " LIMIT 1), (SELECT valdec FROM rapports WHERE login = 'retour'"
                          " AND instant <= recu + 86400000 ORDER BY instant DESC, id DESC"
                          " LIMIT 1)");
            if (q.exec(sql) && q.next()) {
                for (int i = 0; i < 5; ++i)
                    lu << q.value(i).toString();
            }
            return lu;
        };
        const auto parts = [&b] {
            QSqlQuery q(b->base().connexion());
            QStringList lu;
            q.exec(QStringLiteral("SELECT pas, cellule, couvert, d0, d1, d2, d3 FROM parts"
                                  " ORDER BY pas, cellule"));
            while (q.next()) {
                QStringList ligne;
                for (int i = 0; i < 7; ++i)
                    ligne << q.value(i).toString();
                lu << ligne.join(u' ');
            }
            return lu;
        };

        using R = ReportWriter::Resultat;
        // The first report; another after five months of silence.
        QCOMPARE(envoyer(t0, t0, 1), R::Nouveau);
        QCOMPARE(envoyer(t0 + 150 * jour, t0 + 150 * jour, 2), R::Nouveau);
        // A clock three days ahead: compared, but no reference after it.
        QCOMPARE(envoyer(t0 + 154 * jour, t0 + 151 * jour, 7), R::Nouveau);
        // Before that one in time: compared with the one of day 150.
        QCOMPARE(envoyer(t0 + 152 * jour, t0 + 152 * jour, 3), R::Nouveau);
        // Late, from a queue catching up: older than the reference, no
        // change, and its shares fall between the reports of days 0 and 150.
        QCOMPARE(envoyer(t0 + 100 * jour, t0 + 153 * jour, 5), R::Nouveau);
        QCOMPARE(envoyer(t0 + 100 * jour, t0 + 153 * jour, 5, numero), R::Doublon);
        // Late too, in the month of the latest reports: the report just
        // before it in time is months back, not the card's.
        QCOMPARE(envoyer(t0 + 149 * jour, t0 + 153 * jour, 6), R::Nouveau);
        // Months of silence again: compared with the report of day 152,
        // its shares after the one of day 154.
        QCOMPARE(envoyer(t0 + 300 * jour, t0 + 300 * jour, 4), R::Nouveau);
        const QList<QPair<int, int>> attendus{{1, 2}, {2, 7}, {2, 3}, {3, 4}};
        QCOMPARE(changements(), attendus);
        QCOMPARE(carte(true), carte(false));
        QCOMPARE(carte(true).value(0),
                 QString::number(t0 + 300 * jour)); // the report of day 300 is the latest
        // The shares kept as reports came are those of every report read
        // in time order.
        const QStringList gardees = parts();
        QVERIFY(!gardees.isEmpty());
        {
            QSqlQuery q(b->base().connexion());
            QVERIFY(q.exec(QStringLiteral("DELETE FROM parts")));
            QSqlError e;
            QVERIFY2(ShareSummaries::construire(b->base().connexion(), e), qPrintable(e.text()));
            QCOMPARE(parts(), gardees);
        }

        // The previous schema's base: cards without those columns.
        const QStringList avant = carte(true);
        {
            QSqlQuery q(b->base().connexion());
            for (const char *colonne : {"latest_instant", "latest_value", "latest_period",
                                        "reference_instant", "reference_value"}) {
                QVERIFY2(q.exec(u"ALTER TABLE cartes DROP COLUMN " + QLatin1String(colonne)),
                         qPrintable(q.lastError().text()));
            }
            QVERIFY(q.exec(QStringLiteral("UPDATE tessivo_schema SET version = 8")));
        }
        b.reset();
        b = Store::ouvrir(adresse, erreur);
        QVERIFY2(b, qPrintable(erreur));
        QCOMPARE(carte(true), avant);
        // Migrating again changes nothing (a second receiver starting).
        {
            QSqlQuery q(b->base().connexion());
            QVERIFY(q.exec(QStringLiteral("UPDATE tessivo_schema SET version = 8")));
        }
        b.reset();
        b = Store::ouvrir(adresse, erreur);
        QVERIFY2(b, qPrintable(erreur));
        QCOMPARE(carte(true), avant);
        // A report after another silence is compared with the card filled.
        QCOMPARE(envoyer(t0 + 400 * jour, t0 + 400 * jour, 9), R::Nouveau);
        QCOMPARE(changements(), (attendus + QList<QPair<int, int>>{{4, 9}}));
        QCOMPARE(carte(true), carte(false));
    }

    void comptesRefuses_data()
    {
        QTest::addColumn<QByteArray>("contenu");
        QTest::addColumn<QString>("raison");
        QTest::newRow("no colon") << QByteArray("pavure:x\npavure\n")
                                  << "ligne 2 : « login:mot de passe » attendu";
        QTest::newRow("empty password") << QByteArray("# essai\nvide:\n")
                                        << "ligne 2 : le login « vide » n'a pas de mot de passe";
        QTest::newRow("blank password")
            << QByteArray("pavure:x\n\nvide: \t\r\n") << "ligne 3 : le login « vide » n'a pas";
    }

    // An accounts file that would let someone in by mistake stops the
    // receiver at start, naming the line.
    void comptesRefuses()
    {
        QFETCH(QByteArray, contenu);
        QFETCH(QString, raison);
        const QString fichier =
            fichierComptes(contenu, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
        Recepteur r;
        QVERIFY(!r.demarrer({QStringLiteral("--comptes"), fichier, QStringLiteral("--base"),
                             nouvelleBase(QStringLiteral("sqlite"))}));
        QCOMPARE(r.processus().exitCode(), 1);
        QVERIFY2(QString::fromUtf8(r.sortie()).contains(fichier + u", " + raison),
                 r.sortie().constData());
    }

    // A login in Windows-1252 (a sender set up on Windows) is read as such,
    // in the report and in the accounts file, never as U+FFFD.
    void loginWindows1252()
    {
        const QString comptes = fichierComptes("caf\xe9:s\xe9same\nth\xc3\xa9:x\n",
                                               QFileDevice::ReadOwner | QFileDevice::WriteOwner);
        Recepteur r;
        QVERIFY2(r.demarrer({QStringLiteral("--comptes"), comptes, QStringLiteral("--base"),
                             nouvelleBase(QStringLiteral("sqlite"))}),
                 r.sortie().constData());
        QCOMPARE(statut(r.envoyer(
                     requeteRapport("caf\xe9", "s\xe9same", corpsRapport(1, dateIlYA(2), 1)))),
                 QByteArray("HTTP/1.0 200 OK"));
        QCOMPARE(
            statut(r.envoyer(requeteRapport("th\xc3\xa9", "x", corpsRapport(2, dateIlYA(1), 1)))),
            QByteArray("HTTP/1.0 200 OK"));
        QCOMPARE(statut(r.envoyer(
                     requeteRapport("caf\xc3\xa9", "s\xe9same", corpsRapport(3, dateIlYA(0), 2)))),
                 QByteArray("HTTP/1.0 200 OK")); // the same login, in UTF-8
        QStringList logins;
        for (const QJsonValue &c : QJsonDocument::fromJson(r.obtenir(QStringLiteral("/api/etat")))
                                       .object()
                                       .value(QStringLiteral("cartes"))
                                       .toArray())
            logins << c.toObject().value(QStringLiteral("login")).toString();
        QCOMPARE(logins, (QStringList{QStringLiteral("café"), QStringLiteral("thé")}));
        QVERIFY(r.arreter());
    }

    void motDePassePostgresql_data()
    {
        QTest::addColumn<QString>("dansAdresse");
        QTest::addColumn<QString>("environnement");
        QTest::addColumn<QString>("fichier");
        QTest::addColumn<bool>("demarre");
        QTest::newRow("in the address") << "Lumi3re" << QString() << QString() << true;
        QTest::newRow("wrong in the address") << "Faux-mdp" << QString() << QString() << false;
        QTest::newRow("PGPASSWORD") << QString() << "Lumi3re" << QString() << true;
        QTest::newRow("~/.pgpass") << QString() << QString() << "Lumi3re" << true;
        QTest::newRow("none") << QString() << QString() << QString() << false;
        QTest::newRow("wrong in PGPASSWORD") << QString() << "Faux-mdp" << QString() << false;
    }

    // The PostgreSQL password may stay off the command line (libpq's
    // PGPASSWORD and ~/.pgpass), and is never printed.
    void motDePassePostgresql()
    {
        QFETCH(QString, dansAdresse);
        QFETCH(QString, environnement);
        QFETCH(QString, fichier);
        QFETCH(bool, demarre);
        if (!m_sansPostgres.isEmpty())
            QSKIP(qPrintable(m_sansPostgres));
        const QUrl url(m_postgres.nouvelleBaseProtegee(QStringLiteral("Lumi3re")));
        QUrl adresse = url;
        if (!dansAdresse.isEmpty())
            adresse.setPassword(dansAdresse);
        QTemporaryDir maison;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.remove(QStringLiteral("PGPASSWORD"));
        env.remove(QStringLiteral("PGPASSFILE"));
        env.insert(QStringLiteral("HOME"), maison.path());
        if (!environnement.isEmpty())
            env.insert(QStringLiteral("PGPASSWORD"), environnement);
        if (!fichier.isEmpty()) {
            QFile f(maison.filePath(QStringLiteral(".pgpass")));
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(QStringLiteral("127.0.0.1:%1:%2:%3:%4\n")
                        .arg(url.port())
                        .arg(url.path().mid(1), url.userName(), fichier)
                        .toUtf8());
            f.close();
            QVERIFY(f.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner));
        }
        Recepteur r;
        r.processus().setProcessEnvironment(env);
        QCOMPARE(r.demarrer({QStringLiteral("--base"), adresse.toString()}), demarre);
        r.arreter();
        const QByteArray sortie = r.sortie() + r.erreurs();
        QVERIFY2(!sortie.contains("Lumi3re") && !sortie.contains("Faux-mdp"), sortie.constData());
        if (!demarre)
            QVERIFY2(sortie.contains("connexion à PostgreSQL refusée (login ou mot de passe"),
                     sortie.constData());
    }

    // An accounts file others may read is refused with the reason; a base
    // from a newer receiver too.
    void refusAuDemarrage()
    {
        const QString lisible =
            fichierComptes("pavure:pavure\n", QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                                  QFileDevice::ReadGroup | QFileDevice::ReadOther);
        Recepteur r;
        QVERIFY(!r.demarrer({QStringLiteral("--comptes"), lisible, QStringLiteral("--base"),
                             nouvelleBase(QStringLiteral("sqlite"))}));
        QVERIFY2(r.sortie().contains("chmod 600"), r.sortie().constData());
        QCOMPARE(r.processus().exitCode(), 1);

        const QString base = nouvelleBase(QStringLiteral("sqlite"));
        {
            Recepteur premier;
            QVERIFY(premier.demarrer({QStringLiteral("--base"), base}));
            QVERIFY(premier.arreter());
        }
        {
            QSqlDatabase db =
                QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("futur"));
            db.setDatabaseName(base);
            QVERIFY(db.open());
            QVERIFY(QSqlQuery(db).exec(QStringLiteral("UPDATE tessivo_schema SET version = 99")));
            db.close();
        }
        QSqlDatabase::removeDatabase(QStringLiteral("futur"));
        Recepteur futur;
        QVERIFY(!futur.demarrer({QStringLiteral("--base"), base}));
        QVERIFY2(futur.sortie().contains("schéma 99"), futur.sortie().constData());

        // A damaged page in a table, and a base it may not write: refused
        // at start, not found out by every report.
        QTemporaryDir dossier;
        QVERIFY(QFile::setPermissions(dossier.path(), QFile::permissions(dossier.path()) |
                                                          QFileDevice::ExeOther |
                                                          QFileDevice::ReadOther));
        const QString saine = dossier.filePath(QStringLiteral("saine.sqlite"));
        {
            QString erreur;
            QVERIFY2(Store::ouvrir(saine, erreur), qPrintable(erreur));
        }
        const QString abimee = dossier.filePath(QStringLiteral("abimee.sqlite"));
        QVERIFY(QFile::copy(saine, abimee));
        {
            QFile f(abimee);
            QVERIFY(f.open(QIODevice::ReadWrite));
            f.seek(4 * 4096);
            f.write(QByteArray(4096, '\xff'));
        }
        Recepteur casse;
        QVERIFY(!casse.demarrer({QStringLiteral("--base"), abimee}));
        QCOMPARE(casse.processus().exitCode(), 1);
        QVERIFY2(casse.sortie().contains("base abîmée"), casse.sortie().constData());

        const QString lecture = dossier.filePath(QStringLiteral("lecture.sqlite"));
        QVERIFY(QFile::copy(saine, lecture));
        QVERIFY(QFile::setPermissions(lecture, QFileDevice::ReadOwner | QFileDevice::ReadGroup |
                                                   QFileDevice::ReadOther));
        QProcess seule;
        // root writes any file: the receiver then runs as nobody.
        if (::geteuid() == 0)
            seule.start(QStringLiteral("runuser"),
                        {QStringLiteral("-u"), QStringLiteral("nobody"), QStringLiteral("--"),
                         QStringLiteral(TESSIVO_RECEPTEUR), QStringLiteral("--port"),
                         QStringLiteral("0"), QStringLiteral("--base"), lecture});
        else
            seule.start(
                QStringLiteral(TESSIVO_RECEPTEUR),
                {QStringLiteral("--port"), QStringLiteral("0"), QStringLiteral("--base"), lecture});
        if (!seule.waitForFinished(5000)) {
            seule.terminate();
            seule.waitForFinished();
            QFAIL("a read-only base was accepted");
        }
        QCOMPARE(seule.exitCode(), 1);
        QVERIFY(seule.readAllStandardError().contains("base en lecture seule"));

        // Other reasons not to start, said in French with what was asked.
        Recepteur premier;
        QVERIFY(
            premier.demarrer({QStringLiteral("--base"), nouvelleBase(QStringLiteral("sqlite"))}));
        Recepteur second;
        QVERIFY(!second.demarrer({QStringLiteral("--base"), nouvelleBase(QStringLiteral("sqlite")),
                                  QStringLiteral("--port"), QString::number(premier.port())}));
        QVERIFY2(second.sortie().contains(
                     QStringLiteral("127.0.0.1:%1 : port déjà pris").arg(premier.port()).toUtf8()),
                 second.sortie().constData());
        Recepteur sansComptes;
        QVERIFY(!sansComptes.demarrer(
            {QStringLiteral("--comptes"), dossier.filePath(QStringLiteral("absent"))}));
        QVERIFY2(sansComptes.sortie().contains("fichier introuvable"),
                 sansComptes.sortie().constData());
    }

    // The command line's refusals are said in French and end with code 2,
    // as the other programs' do; nothing is started.
    void ligneDeCommande_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QByteArray>("message");
        QTest::newRow("unknown option") << QStringList{QStringLiteral("--bogus")}
                                        << QByteArray("Option inconnue : bogus (voir --help)");
        QTest::newRow("missing value") << QStringList{QStringLiteral("--base")}
                                       << QByteArray("Valeur manquante après --base (voir --help)");
        // A stray word would otherwise start the receiver on the default
        // base instead of the one the user thought he named.
        QTest::newRow("stray argument")
            << QStringList{QStringLiteral("rapports.sqlite"), QStringLiteral("--port"),
                           QStringLiteral("0")}
            << QByteArray("Argument inattendu : rapports.sqlite (voir --help)");
        QTest::newRow("port not a number")
            << QStringList{QStringLiteral("--port"), QStringLiteral("abc")}
            << QByteArray("--port abc : nombre de 0 à 65535 attendu (voir --help)");
        QTest::newRow("port too large")
            << QStringList{QStringLiteral("--port"), QStringLiteral("65536")}
            << QByteArray("--port 65536 : nombre de 0 à 65535 attendu");
        // Past a day, the try's timer would wrap round to a second or so.
        QTest::newRow("alerts' time limit too long")
            << QStringList{QStringLiteral("--delai-alertes"), QStringLiteral("4294968")}
            << QByteArray("--delai-alertes 4294968 : au plus 86400 secondes (un jour)");
        QTest::newRow("listening address")
            << QStringList{QStringLiteral("--ecoute"), QStringLiteral("127.0.0.1")}
            << QByteArray("--ecoute 127.0.0.1 : ADRESSE:PORT attendu");
    }

    void ligneDeCommande()
    {
        QFETCH(QStringList, arguments);
        QFETCH(QByteArray, message);
        QProcess p;
        p.start(QStringLiteral(TESSIVO_RECEPTEUR), arguments);
        QVERIFY(p.waitForFinished(10000));
        QCOMPARE(p.exitStatus(), QProcess::NormalExit);
        const QByteArray erreurs = p.readAllStandardError();
        QVERIFY2(erreurs.contains(message), erreurs.constData());
        QCOMPARE(p.exitCode(), 2);
        QVERIFY(p.readAllStandardOutput().isEmpty());
    }

    // Told to stop by a service manager, Ctrl+C or its terminal closing, the
    // receiver ends cleanly, with code 0.
    void arretSurSignal_data()
    {
        QTest::addColumn<int>("signal");
        QTest::newRow("SIGTERM") << SIGTERM;
        QTest::newRow("SIGINT") << SIGINT;
        QTest::newRow("SIGHUP") << SIGHUP;
    }

    void arretSurSignal()
    {
        QFETCH(int, signal);
        Recepteur r;
        QVERIFY(r.demarrer({QStringLiteral("--base"), nouvelleBase(QStringLiteral("sqlite"))}));
        QCOMPARE(::kill(static_cast<pid_t>(r.processus().processId()), signal), 0);
        QVERIFY(r.processus().waitForFinished(10000));
        QCOMPARE(r.processus().exitStatus(), QProcess::NormalExit);
        QCOMPARE(r.processus().exitCode(), 0);
        QVERIFY2(r.sortie().contains("arrêté"), r.sortie().constData());
    }

    // The page in headless Chromium after a few dozen reports: the DOM, a
    // screenshot with the chart's line in its plot area, and a report that
    // shows up without a reload.
    void partsLonguePeriode_data()
    {
        QTest::addColumn<Releves>("releves");
        QTest::addColumn<PartsParJour>("attendues");
        constexpr qint64 h = 3600;
        QTest::newRow("periodic reports weighted by their period")
            << Releves{{0, 1, 6 * h}, {6 * h, 0, 18 * h}} << PartsParJour{{0, {0.25, 0}}};
        // Hourly reports, the input ON from 10:30 to 12:54 told by two change
        // reports: 2.4 hours of 24, where "ON at least once" would say 1.
        Releves horaires;
        for (qint64 heure = 0; heure < 24; ++heure)
            horaires.append({heure * h, heure == 11 || heure == 12 ? 3 : 2, h});
        horaires.append({10 * h + 1800, 3, h, true});
        horaires.append({12 * h + 54 * 60, 2, h, true});
        std::sort(horaires.begin(), horaires.end(),
                  [](const Releve &a, const Releve &b) { return a.seconde < b.seconde; });
        QTest::newRow("change reports between periodic ones")
            << horaires << PartsParJour{{0, {0.1, 1}}};
        QTest::newRow("a silent board counts for nothing")
            << Releves{{0, 1, h}, {12 * h, 0, h}} << PartsParJour{{0, {0.5, 0}}};
        QTest::newRow("the report in force at the start counts from there")
            << Releves{{-1800, 1, h}, {1800, 0, 1800}} << PartsParJour{{0, {0.5, 0}}};
        QTest::newRow("a report across intervals")
            << Releves{{12 * h, 1, 24 * h}, {36 * h, 2, 24 * h}}
            << PartsParJour{{0, {1, 0}}, {1, {0.5, 0.5}}, {2, {0, 1}}};
        QTest::newRow("a report after the period counts nothing")
            << Releves{{19 * 24 * h, 1, 6 * h}, {20 * 24 * h, 0, 6 * h}}
            << PartsParJour{{19, {1, 0}}};
        // Several pieces of reports: one a minute for 5,000 minutes, D0 ON
        // one minute in four.
        Releves minutes;
        for (qint64 minute = 0; minute < 5000; ++minute)
            minutes.append({minute * 60, minute % 4 == 0 ? 1 : 0, 60});
        QTest::newRow("reports read in several pieces")
            << minutes
            << PartsParJour{{0, {0.25, 0}}, {1, {0.25, 0}}, {2, {0.25, 0}}, {3, {0.25, 0}}};
    }

    // Over a period long enough to be read from the summaries (20 days
    // here, a day per interval), the receiver still gives each input's share
    // of the time ON per interval, from the reports read in pieces.
    void partsLonguePeriode()
    {
        QFETCH(Releves, releves);
        QFETCH(PartsParJour, attendues);
        const QString adresse = nouvelleBase(QStringLiteral("sqlite"));
        const qint64 t0 = QDateTime(QDate(2026, 11, 1), QTime(0, 0), Qt::UTC).toMSecsSinceEpoch();
        {
            QString erreur;
            std::unique_ptr<Store> b = Store::ouvrir(adresse, erreur);
            QVERIFY2(b, qPrintable(erreur));
            qint64 numero = 0;
            for (const Releve &releve : std::as_const(releves)) {
                ReceivedReport r;
                r.login = QStringLiteral("pompe");
                r.valdec = releve.valdec;
                r.instant = t0 + releve.seconde * 1000;
                r.recu = r.instant;
                r.numero = ++numero;
                r.periode = releve.periode;
                r.adresse = QStringLiteral("127.0.0.1");
                r.date = QDateTime::fromMSecsSinceEpoch(r.instant, Qt::UTC)
                             .toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
                if (releve.changement) {
                    r.changement = 1;
                    r.decalageInstant = 0;
                    r.instantEnvoye = QString::number(r.instant);
                }
                QCOMPARE(b->rapports().enregistrer(r), ReportWriter::Resultat::Nouveau);
            }
        }
        Recepteur r;
        QVERIFY2(r.demarrer({QStringLiteral("--base"), adresse}), r.sortie().constData());
        const qint64 jour = 86400000;
        const QJsonObject reponse =
            QJsonDocument::fromJson(r.obtenir(QStringLiteral("/api/parts?login=pompe&debut=%1"
                                                             "&fin=%2&points=20")
                                                  .arg(t0)
                                                  .arg(t0 + 20 * jour)))
                .object();
        QCOMPARE(reponse.value(QStringLiteral("largeur")).toInteger(), jour);
        QCOMPARE(reponse.value(QStringLiteral("origine")).toInteger(), t0);
        const QJsonArray temps = reponse.value(QStringLiteral("t")).toArray();
        const QJsonArray parts = reponse.value(QStringLiteral("part")).toArray();
        QCOMPARE(parts.size(), temps.size());
        PartsParJour vues;
        for (qsizetype i = 0; i < temps.size(); ++i) {
            const QJsonArray p = parts.at(i).toArray();
            QCOMPARE(p.size(), 8);
            vues.insert(int((temps.at(i).toInteger() - t0) / jour),
                        {p.at(0).toDouble(), p.at(1).toDouble()});
        }
        QCOMPARE(vues, attendues);
        QVERIFY(r.arreter());
    }

    // The number of reports /api/parts gives is the same whether the
    // period is read from the reports (short buckets) or from the kept
    // shares (whole hours or days): the reports with a value, a valueless
    // one (VALDEC= empty) counting in neither.
    void partsMemeNombreDeRapports()
    {
        const QString adresse = nouvelleBase(QStringLiteral("sqlite"));
        const qint64 t0 = QDateTime(QDate(2026, 11, 1), QTime(0, 0), Qt::UTC).toMSecsSinceEpoch();
        const qint64 minute = 60000;
        // Two days, one report every 30 minutes, one in seven without a
        // value; the period starts and ends inside a day and an hour.
        const qint64 debut = t0 + 95 * minute;
        const qint64 fin = t0 + 2 * 24 * 60 * minute - 25 * minute;
        qint64 avecValeur = 0;
        {
            QString erreur;
            std::unique_ptr<Store> b = Store::ouvrir(adresse, erreur);
            QVERIFY2(b, qPrintable(erreur));
            for (int i = 0; i < 96; ++i) {
                ReceivedReport r;
                r.login = QStringLiteral("pompe");
                if (i % 7 != 3)
                    r.valdec = i % 2;
                r.instant = r.recu = t0 + i * 30 * minute;
                r.numero = i + 1;
                r.periode = 1800;
                r.adresse = QStringLiteral("127.0.0.1");
                r.date = QDateTime::fromMSecsSinceEpoch(r.instant, Qt::UTC)
                             .toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
                QCOMPARE(b->rapports().enregistrer(r), ReportWriter::Resultat::Nouveau);
                avecValeur += r.valdec && r.instant >= debut && r.instant < fin;
            }
        }
        Recepteur r;
        QVERIFY2(r.demarrer({QStringLiteral("--base"), adresse}), r.sortie().constData());
        // 1,000 points: buckets of minutes, read from the reports; 2 points:
        // buckets of a day, read from the kept shares.
        for (const int points : {1000, 2}) {
            const QJsonObject reponse =
                QJsonDocument::fromJson(r.obtenir(QStringLiteral("/api/parts?login=pompe&debut=%1"
                                                                 "&fin=%2&points=%3")
                                                      .arg(debut)
                                                      .arg(fin)
                                                      .arg(points)))
                    .object();
            QVERIFY2(!reponse.isEmpty(), qPrintable(QString::number(points)));
            QCOMPARE(reponse.value(QStringLiteral("rapports")).toInteger(), avecValeur);
        }
        QVERIFY(r.arreter());
    }

    void page()
    {
        const QString chromium = QStandardPaths::findExecutable(QStringLiteral("chromium"));
        if (chromium.isEmpty())
            QSKIP("Chromium est absent (paquet chromium)");
        Recepteur r;
        QVERIFY2(r.demarrer({QStringLiteral("--base"), nouvelleBase(QStringLiteral("sqlite"))}),
                 r.sortie().constData());
        for (int i = 0; i < 40; ++i) {
            const int valeur = (i * 37) % 256;
            QVERIFY(r.envoyer(requeteRapport(
                                  "atelier", "x",
                                  corpsRapport(i == 39 ? 165 : valeur, dateIlYA(39 - i), i + 1)))
                        .contains("200 OK"));
        }
        QVERIFY(r.envoyer(requeteRapport("chaufferie", "x", corpsRapport(1, dateIlYA(3), 1)))
                    .contains("200 OK"));

        QTemporaryDir profil;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.remove(QStringLiteral("LD_PRELOAD")); // the sanitizers are for our code only
        const QStringList communs{QStringLiteral("--headless"),
                                  QStringLiteral("--no-sandbox"),
                                  QStringLiteral("--disable-gpu"),
                                  QStringLiteral("--disable-quic"),
                                  QStringLiteral("--no-first-run"),
                                  QStringLiteral("--disable-background-networking"),
                                  QStringLiteral("--disable-component-update"),
                                  QStringLiteral("--disable-sync"),
                                  QStringLiteral("--lang=fr"),
                                  QStringLiteral("--window-size=1280,1100"),
                                  QStringLiteral("--virtual-time-budget=5000")};
        const auto lancer = [&](const QStringList &options, const QString &adresse) {
            QProcess p;
            p.setProcessEnvironment(env);
            p.start(chromium, communs + options +
                                  QStringList{QStringLiteral("--user-data-dir=") +
                                                  profil.filePath(QStringLiteral("p")),
                                              adresse});
            if (!p.waitForFinished(90000)) {
                p.kill();
                p.waitForFinished();
            }
            return p.readAllStandardOutput();
        };

        const QString dom = QString::fromUtf8(lancer({QStringLiteral("--dump-dom")}, r.url()));
        QVERIFY2(dom.contains(u"data-pret=\"1\""), qPrintable(dom.left(2000)));
        QVERIFY(dom.contains(u"<h2>atelier</h2>"));
        QVERIFY(dom.contains(u"<h2>chaufferie</h2>"));
        QVERIFY(dom.contains(u"Déc 165"));
        QVERIFY(dom.contains(u"Hex A5"));
        QVERIFY(dom.contains(u"Bin 10100101"));
        // 165 = D7 D5 D2 D0 on, and 1 = D0 on: five red lamps, eleven silver.
        QCOMPARE(dom.count(u"<b class=\"on\">ON</b>"), 5);
        QCOMPARE(dom.count(u"<b class=\"off\">OFF</b>"), 11);
        const qsizetype tableau = dom.indexOf(u"<tbody>");
        QCOMPARE(dom.mid(tableau, dom.indexOf(u"</tbody>") - tableau).count(u"<tr>"), 20);
        QVERIFY(dom.contains(u"<td class=\"dec\">165</td>"));

        // A malformed board name in the address: ignored, the first board shown.
        const QString mauvaisHash =
            QString::fromUtf8(lancer({QStringLiteral("--dump-dom")}, r.url() + u"#%E0"));
        QVERIFY2(mauvaisHash.contains(u"data-pret=\"1\""), qPrintable(mauvaisHash.left(2000)));
        QVERIFY(mauvaisHash.contains(u"<td class=\"dec\">165</td>"));

        const QRegularExpression zone(QStringLiteral("data-zone=\"(\\d+),(\\d+),(\\d+),(\\d+)\""));
        const auto m = zone.match(dom);
        QVERIFY2(m.hasMatch(), "the chart never drew");

        const QString capture = profil.filePath(QStringLiteral("page.png"));
        lancer({QStringLiteral("--screenshot=") + capture}, r.url());
        QImage image(capture);
        QVERIFY2(!image.isNull(), "no screenshot");
        const QRect plot(QPoint(m.captured(1).toInt(), m.captured(2).toInt()),
                         QPoint(m.captured(3).toInt(), m.captured(4).toInt()));
        QVERIFY(image.rect().contains(plot));
        int trait = 0;
        int rouges = 0;
        for (int y = 0; y < image.height(); ++y) {
            for (int x = 0; x < image.width(); ++x) {
                const QColor c = image.pixelColor(x, y);
                const bool bleu = qAbs(c.red() - 0x1F) < 24 && qAbs(c.green() - 0x5F) < 24 &&
                                  qAbs(c.blue() - 0xBF) < 24;
                if (bleu && plot.contains(x, y))
                    ++trait;
                if (c == QColor(0xFF, 0, 0))
                    ++rouges;
            }
        }
        if (qEnvironmentVariableIsSet("TESSIVO_CAPTURE_PAGE"))
            image.save(qEnvironmentVariable("TESSIVO_CAPTURE_PAGE"));
        QVERIFY2(trait > 1000, QByteArray::number(trait).constData());
        QVERIFY2(rouges > 1000, QByteArray::number(rouges).constData()); // lamps, timeline

        // A new report while the page is open: it must appear without a reload.
        QProcess suivi;
        suivi.setProcessEnvironment(env);
        suivi.setProcessChannelMode(QProcess::MergedChannels);
        suivi.start(QStringLiteral("python3"),
                    {QStringLiteral(TESSIVO_SUIVI_PAGE), chromium, r.url(),
                     profil.filePath(QStringLiteral("suivi")),
                     QString::fromUtf8(corpsRapport(42, dateIlYA(0), 41))});
        QVERIFY(suivi.waitForFinished(90000));
        const QByteArray sortie = suivi.readAll();
        QVERIFY2(suivi.exitCode() == 0, sortie.constData());
        QVERIFY2(sortie.contains("Déc 42"), sortie.constData());
        QVERIFY(r.arreter());
    }

    // A month of reports every 10 minutes, D0 ON one report in six and D1
    // all the time: over the month, the page shades D0 by its share of
    // time ON, where "ON at least once" would turn its row solid red.
    void pageLonguePeriode()
    {
        const QString chromium = QStandardPaths::findExecutable(QStringLiteral("chromium"));
        if (chromium.isEmpty())
            QSKIP("Chromium est absent (paquet chromium)");
        const QString adresse = nouvelleBase(QStringLiteral("sqlite"));
        const QDateTime debut(QDate(2026, 10, 1), QTime(0, 0), Qt::UTC);
        {
            QString erreur;
            std::unique_ptr<Store> b = Store::ouvrir(adresse, erreur);
            QVERIFY2(b, qPrintable(erreur));
            for (int i = 0; i < 30 * 144; ++i) {
                ReceivedReport r;
                r.login = QStringLiteral("pompe");
                r.valdec = 2 | (i % 6 == 0 ? 1 : 0);
                r.instant = debut.toMSecsSinceEpoch() + i * 600000LL;
                r.recu = r.instant;
                r.numero = i + 1;
                r.periode = 600;
                r.adresse = QStringLiteral("127.0.0.1");
                r.date = QDateTime::fromMSecsSinceEpoch(r.instant, Qt::UTC)
                             .toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
                QCOMPARE(b->rapports().enregistrer(r), ReportWriter::Resultat::Nouveau);
            }
        }
        Recepteur r;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.remove(QStringLiteral("LD_PRELOAD")); // the sanitizers are for our code only
        env.insert(QStringLiteral("TZ"), QStringLiteral("UTC"));
        r.processus().setProcessEnvironment(env);
        QVERIFY2(r.demarrer({QStringLiteral("--base"), adresse}), r.sortie().constData());

        QTemporaryDir profil;
        QProcess controle;
        controle.setProcessEnvironment(env);
        controle.start(QStringLiteral("python3"),
                       {QStringLiteral(TESSIVO_SUIVI_PAGE), QStringLiteral("--longue"), chromium,
                        r.url() + u"#pompe", profil.filePath(QStringLiteral("p")),
                        QStringLiteral("01/10/2026 00:00:00"),
                        QStringLiteral("31/10/2026 00:00:00")});
        QVERIFY(controle.waitForFinished(120000));
        const QByteArray erreurs = controle.readAllStandardError();
        const QByteArray sortie = controle.readAllStandardOutput();
        QVERIFY2(controle.exitCode() == 0, QByteArray(sortie + erreurs).right(800).constData());
        const QJsonObject pixels = QJsonDocument::fromJson(sortie.trimmed()).object();
        const auto compte = [&pixels](const char *entree, int i) {
            return pixels.value(QLatin1String(entree)).toArray().at(i).toInt();
        };
        // D0 shaded all along (a share of 1/6: pale, well above plain red's
        // green of 0); D1 red all along; D2 never on.
        QVERIFY2(compte("D0", 0) > 300 && compte("D0", 1) > 100, sortie.constData());
        QVERIFY2(compte("D1", 0) > 300 && compte("D1", 1) < 40, sortie.constData());
        QCOMPARE(compte("D2", 0), 0);
        QVERIFY(r.arreter());
    }

    // The page with the receiver in Paris and the browser in New York:
    // every time in the receiver's zone, named, in French 24-hour form; a
    // period that moves with no report, a lone report drawn, period errors
    // that stay and say what is wrong, a base outage told as such, and a
    // phone-wide screen (suivi_page.py --controles).
    void pageZone()
    {
        const QString chromium = QStandardPaths::findExecutable(QStringLiteral("chromium"));
        if (chromium.isEmpty())
            QSKIP("Chromium est absent (paquet chromium)");
        const QString base = nouvelleBase(QStringLiteral("sqlite"));
        Recepteur r;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.remove(QStringLiteral("LD_PRELOAD")); // the sanitizers are for our code only
        QProcessEnvironment envRecepteur = env;
        envRecepteur.insert(QStringLiteral("TZ"), QStringLiteral("Europe/Paris"));
        r.processus().setProcessEnvironment(envRecepteur);
        QVERIFY2(r.demarrer({QStringLiteral("--base"), base}), r.sortie().constData());
        const auto aParis = [](qint64 minutes) {
            return QDateTime::currentDateTime()
                .toTimeZone(QTimeZone("Europe/Paris"))
                .addSecs(-60 * minutes)
                .toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"))
                .toUtf8();
        };
        for (int i = 0; i < 20; ++i) {
            QVERIFY(r.envoyer(requeteRapport("atelier", "x",
                                             corpsRapport((i * 37) % 256, aParis(20 - i), i + 1)))
                        .contains("200 OK"));
        }
        QVERIFY(r.envoyer(requeteRapport("chaufferie", "x", corpsRapport(9, aParis(30), 1)))
                    .contains("200 OK"));
        QVERIFY(r.envoyer(requeteRapport("garage", "x", corpsRapport(3, aParis(25 * 60), 1)))
                    .contains("200 OK"));

        QTemporaryDir profil;
        QProcess controle;
        env.insert(QStringLiteral("TZ"), QStringLiteral("America/New_York"));
        controle.setProcessEnvironment(env);
        controle.setProcessChannelMode(QProcess::MergedChannels);
        controle.start(QStringLiteral("python3"),
                       {QStringLiteral(TESSIVO_SUIVI_PAGE), QStringLiteral("--controles"), chromium,
                        r.url(), profil.filePath(QStringLiteral("p")), base});
        QVERIFY(controle.waitForFinished(180000));
        const QByteArray sortie = controle.readAll();
        if (controle.exitCode() != 0)
            qInfo().noquote() << sortie; // whole: QVERIFY2 cuts its message short
        QVERIFY2(controle.exitCode() == 0, sortie.right(800).constData());
        QVERIFY(r.arreter());
    }
};

QTEST_GUILESS_MAIN(TstRecepteur)
#include "tst_recepteur.moc"
