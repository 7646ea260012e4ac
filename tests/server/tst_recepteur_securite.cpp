// The report server against hostile or careless clients: exports read
// slowly or not at all, readers' logins, Host names from elsewhere, password
// guessing, and its listening address. The real receiver in a process, real
// TCP on loopback, a real SQLite file.

#include "Recepteur.h"
#include <server/http/FailedLogins.h>
#include <server/storage/Store.h>

#include <QDateTime>
#include <QFile>
#include <QNetworkInterface>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr int rangees = 120000; // about 9 MB of CSV, more than the sockets' buffers hold

QByteArray requete(const QByteArray &chemin, const QByteArray &entetes = {})
{
    return "GET " + chemin + " HTTP/1.0\r\n" + entetes + "\r\n";
}

QByteArray basic(const QByteArray &nom, const QByteArray &motDePasse)
{
    return "Authorization: Basic " + QByteArray(nom + ':' + motDePasse).toBase64() + "\r\n";
}

// A client that asked for an export and reads it slowly: a small receive
// buffer, 2 KB a tenth of a second on a thread of its own, whatever the test
// does meanwhile. The server never sees it silent, so its place is held for
// as long as it stays.
class LecteurLent final
{
public:
    LecteurLent() = default;
    LecteurLent(const LecteurLent &) = delete;
    LecteurLent &operator=(const LecteurLent &) = delete;
    ~LecteurLent() { partir(); }

    // True once the answer has begun with a 200.
    bool demander(quint16 port, const QByteArray &octets)
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (m_fd < 0)
            return false;
        const int taille = 4096;
        ::setsockopt(m_fd, SOL_SOCKET, SO_RCVBUF, &taille, sizeof taille);
        const timeval delai{20, 0};
        ::setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &delai, sizeof delai);
        sockaddr_in adresse{};
        adresse.sin_family = AF_INET;
        adresse.sin_port = htons(port);
        adresse.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(m_fd, reinterpret_cast<const sockaddr *>(&adresse), sizeof adresse) != 0 ||
            ::send(m_fd, octets.constData(), size_t(octets.size()), MSG_NOSIGNAL) != octets.size())
            return false;
        char debut[15];
        size_t lu = 0;
        while (lu < sizeof debut) {
            const ssize_t n = ::recv(m_fd, debut + lu, sizeof debut - lu, 0);
            if (n <= 0)
                return false;
            lu += size_t(n);
        }
        if (QByteArray(debut, sizeof debut) != "HTTP/1.0 200 OK")
            return false;
        m_fil = std::thread([this] {
            char tampon[2048];
            while (!m_arret) {
                if (!m_muet)
                    ::recv(m_fd, tampon, sizeof tampon, MSG_DONTWAIT);
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
        });
        return true;
    }

    // Stays connected and reads nothing more.
    void seTaire() { m_muet = true; }

    // Leaves at once, the rest unread.
    void partir()
    {
        m_arret = true;
        if (m_fil.joinable())
            m_fil.join();
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = -1;
    }

private:
    int m_fd = -1;
    std::atomic_bool m_arret{false};
    std::atomic_bool m_muet{false};
    std::thread m_fil;
};

} // namespace

class TstRecepteurSecurite final : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_dossier;
    QString m_base; // a year's worth of one board, and another board
    int m_fichiers = 0;

    QString fichier(const QByteArray &contenu, QFileDevice::Permissions droits)
    {
        const QString chemin = m_dossier.filePath(QStringLiteral("f%1").arg(++m_fichiers));
        QFile f(chemin);
        f.open(QIODevice::WriteOnly);
        f.write(contenu);
        f.close();
        f.setPermissions(droits);
        return chemin;
    }

    // "alice:secret" as the receiver makes the line.
    QByteArray ligneLecteur(const QByteArray &nom, const QByteArray &motDePasse)
    {
        QProcess p;
        p.start(QStringLiteral(TESSIVO_RECEPTEUR),
                {QStringLiteral("--nouveau-lecteur"), QString::fromUtf8(nom)});
        p.write(motDePasse + '\n');
        p.closeWriteChannel();
        p.waitForFinished(30000);
        return p.readAllStandardOutput();
    }

    QString fichierLecteurs()
    {
        const QByteArray ligne = ligneLecteur("alice", "secret");
        return fichier("# lecteurs\n" + ligne, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(m_dossier.isValid());
        m_base = m_dossier.filePath(QStringLiteral("annee.sqlite"));
        QString erreur;
        const std::unique_ptr<Store> base = Store::ouvrir(m_base, erreur);
        QVERIFY2(base, qPrintable(erreur));
        // Three reports share each instant, so that the export's pieces
        // (not a multiple of three rows) end in the middle of a tie; the
        // other board's rows lie among them and must not show.
        QSqlQuery q(base->base().connexion());
        for (const char *login : {"lent", "autre"}) {
            QVERIFY2(q.exec(QStringLiteral(
                                "INSERT INTO rapports (recu, adresse, login, numero, valdec,"
                                " date_rapport, instant, periode, corps)"
                                " WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n"
                                " WHERE i < %1 - 1)"
                                " SELECT 1700000000000 + i * 1000, '192.0.2.7', '%2', i + 1,"
                                " i % 256, '2026-01-01 00:00:00', 1700000000000 + (i / 3) * 60000,"
                                " 60, 'VALDEC=' || (i % 256) || '&DATE=2026-01-01 00:00:00"
                                "&UPDATE=60&NUMERO=' || (i + 1) FROM n")
                                .arg(QString::fromLatin1(login) == u"lent" ? rangees : 50)
                                .arg(QString::fromLatin1(login))),
                     qPrintable(q.lastError().text()));
        }
    }

    // A slow reader gets the whole export, in order, while reports are
    // still answered; a reader that stops reading holds no more than a
    // piece in the server.
    void exportLent()
    {
        Recepteur r;
        QVERIFY2(r.demarrer({QStringLiteral("--base"), m_base}), r.sortie().constData());

        QTcpSocket s;
        s.setSocketOption(QAbstractSocket::ReceiveBufferSizeSocketOption, 8192);
        s.setReadBufferSize(16 * 1024);
        s.connectToHost(QStringLiteral("127.0.0.1"), r.port());
        QVERIFY(s.waitForConnected(5000));
        s.write(requete("/export.csv?login=lent&debut=0&fin=99999999999999"));
        QByteArray recu;
        bool rapportEnvoye = false;
        QElapsedTimer t;
        t.start();
        while (t.elapsed() < 240000) {
            // A slow link: a little at a time.
            QThread::msleep(10);
            s.waitForReadyRead(200);
            recu += s.read(16 * 1024);
            if (!rapportEnvoye && recu.size() > 1000000) {
                // Midway, a board's report is taken as usual.
                rapportEnvoye = true;
                const QByteArray reponse = r.envoyer(
                    requeteRapport("lent", "x", corpsRapport(7, "2026-12-12 14:03:07", 1)));
                QCOMPARE(statut(reponse), QByteArray("HTTP/1.0 200 OK"));
            }
            if (s.state() != QAbstractSocket::ConnectedState && s.bytesAvailable() == 0)
                break;
        }
        QVERIFY(rapportEnvoye);
        QCOMPARE(statut(recu), QByteArray("HTTP/1.0 200 OK"));
        const QList<QByteArray> lignes = corpsReponse(recu).split('\n');
        QVERIFY(lignes.first().startsWith(
            "NUMERO;VALDEC;DATE;UPDATE;LOGIN;RECU;ADRESSE;CHANGEMENT;INSTANT;IMPULSIONS_D0;"));
        QCOMPARE(lignes.last(), QByteArray()); // ends with a whole line
        // The rows of the period, each once, oldest first: the stored one
        // (dated 2026) comes after the inserted ones (2023).
        QCOMPARE(lignes.size(), rangees + 3);
        for (int i = 0; i < rangees; ++i) {
            const QByteArray attendue =
                QByteArray::number(i + 1) + ';' + QByteArray::number(i % 256) +
                ";2026-01-01 00:00:00;60;lent;" +
                QDateTime::fromMSecsSinceEpoch(1700000000000 + i * 1000LL, Qt::UTC)
                    .toString(Qt::ISODateWithMs)
                    .toUtf8() +
                ";192.0.2.7;;" +     // periodic reports: no change count, no INSTANT
                QByteArray(16, ';'); // and no counters
            if (lignes[i + 1] != attendue)
                QFAIL(qPrintable(
                    QStringLiteral("ligne %1 : %2 au lieu de %3")
                        .arg(i + 1)
                        .arg(QString::fromUtf8(lignes[i + 1]), QString::fromUtf8(attendue))));
        }
        QVERIFY(lignes[rangees + 1].startsWith("1;7;2026-12-12 14:03:07;60;lent;"));
        QVERIFY(r.arreter());
    }

    // Exports read slowly take a bounded number of places; beyond it the
    // answer is 429, reports keep being taken, and a place freed serves the
    // next export.
    void exportsBornes()
    {
        Recepteur r;
        QVERIFY2(r.demarrer({QStringLiteral("--base"), m_base}), r.sortie().constData());
        const QByteArray exportAnnee = requete("/export.csv?login=lent&debut=0&fin=99999999999999");
        std::vector<std::unique_ptr<LecteurLent>> lecteurs;
        for (int i = 0; i < 4; ++i) {
            lecteurs.push_back(nullptr);
            QTRY_VERIFY_WITH_TIMEOUT((lecteurs.back() = std::make_unique<LecteurLent>())
                                         ->demander(r.port(), exportAnnee),
                                     20000);
        }
        const QByteArray refus = r.envoyer(exportAnnee);
        QCOMPARE(statut(refus), QByteArray("HTTP/1.0 429 Too Many Requests"));
        QVERIFY2(corpsReponse(refus).startsWith("Trop d'exports en cours"), refus.constData());
        QVERIFY(refus.contains("\r\nRetry-After: "));
        // A HEAD sends no rows and takes no place.
        QCOMPARE(statut(r.envoyer("HEAD /export.csv?login=lent HTTP/1.0\r\n\r\n")),
                 QByteArray("HTTP/1.0 200 OK"));
        QCOMPARE(statut(r.envoyer(
                     requeteRapport("lent", "x", corpsRapport(9, "2026-12-12 14:03:08", 2)))),
                 QByteArray("HTTP/1.0 200 OK"));
        // A place is free once the receiver has seen its client leave.
        lecteurs.front()->partir();
        std::unique_ptr<LecteurLent> suivant;
        QTRY_VERIFY_WITH_TIMEOUT(
            (suivant = std::make_unique<LecteurLent>())->demander(r.port(), exportAnnee), 20000);
        // So is one whose client stays but reads nothing more: dropped after
        // 10 s of silence.
        lecteurs[1]->seTaire();
        std::unique_ptr<LecteurLent> apres;
        QTRY_VERIFY_WITH_TIMEOUT(
            (apres = std::make_unique<LecteurLent>())->demander(r.port(), exportAnnee), 60000);
        QVERIFY(r.arreter());
    }

    // Which Host names the page's routes answer, with no readers, from
    // loopback; a report is taken whatever its Host.
    void hote_data()
    {
        QTest::addColumn<QByteArray>("entetes");
        QTest::addColumn<QByteArray>("attendu");
        const QByteArray ok = "HTTP/1.0 200 OK";
        const QByteArray ailleurs = "HTTP/1.0 421 Misdirected Request";
        const QByteArray interdit = "HTTP/1.0 403 Forbidden";
        QTest::newRow("no Host (by hand)") << QByteArray() << ok;
        QTest::newRow("the listening address") << QByteArray("Host: 127.0.0.1:PORT\r\n") << ok;
        QTest::newRow("without its port") << QByteArray("Host: 127.0.0.1\r\n") << ok;
        QTest::newRow("localhost") << QByteArray("Host: localhost:PORT\r\n") << ok;
        QTest::newRow("LOCALHOST, final dot") << QByteArray("Host: LOCALHOST.:PORT\r\n") << ok;
        QTest::newRow("IPv6 loopback") << QByteArray("Host: [::1]:PORT\r\n") << ok;
        QTest::newRow("a name allowed by --hote") << QByteArray("Host: Releves.example\r\n") << ok;
        QTest::newRow("a name from elsewhere")
            << QByteArray("Host: attaquant.example:PORT\r\n") << ailleurs;
        QTest::newRow("ours as a prefix")
            << QByteArray("Host: localhost.attaquant.example\r\n") << ailleurs;
        QTest::newRow("another address") << QByteArray("Host: 192.0.2.1\r\n") << ailleurs;
        QTest::newRow("empty") << QByteArray("Host: \r\n") << ailleurs;
        QTest::newRow("through a proxy (X-Forwarded-For)")
            << QByteArray("Host: 127.0.0.1\r\nX-Forwarded-For: 192.0.2.1\r\n") << interdit;
        QTest::newRow("through a proxy (Forwarded)")
            << QByteArray("Host: 127.0.0.1\r\nForwarded: for=192.0.2.1\r\n") << interdit;
        // What nginx is most often told to send, and what caches add.
        QTest::newRow("through a proxy (X-Real-IP)")
            << QByteArray("Host: 127.0.0.1\r\nX-Real-IP: 192.0.2.1\r\n") << interdit;
        QTest::newRow("through a proxy (Via)")
            << QByteArray("Host: 127.0.0.1\r\nVia: 1.1 mandataire\r\n") << interdit;
    }

    void hote()
    {
        QFETCH(QByteArray, entetes);
        QFETCH(QByteArray, attendu);
        Recepteur r;
        QVERIFY2(r.demarrer({QStringLiteral("--base"), m_base, QStringLiteral("--hote"),
                             QStringLiteral("releves.example")}),
                 r.sortie().constData());
        entetes.replace("PORT", QByteArray::number(r.port()));
        for (const char *chemin : {"/", "/api/etat", "/export.csv?login=autre", "/metrics"}) {
            const QByteArray reponse = r.envoyer(requete(chemin, entetes));
            QVERIFY2(statut(reponse) == attendu,
                     QByteArray(chemin + QByteArray(" ") + reponse.left(300)).constData());
            if (attendu.contains("403"))
                QVERIFY2(corpsReponse(reponse).contains("--lecteurs"), reponse.constData());
        }
        QByteArray rapport = requeteRapport("lent", "x", corpsRapport(3, "2026-12-12 14:03:09", 3));
        rapport.replace("Host: 127.0.0.1\r\n", entetes);
        QCOMPARE(statut(r.envoyer(rapport)), QByteArray("HTTP/1.0 200 OK"));
        QVERIFY(r.arreter());
    }

    // A web page open in a browser on this machine can post to loopback,
    // and the browser then says which site sent it: no board does, and
    // such a report is not stored, whatever its login.
    void rapportDUnePage_data()
    {
        QTest::addColumn<QByteArray>("entetes");
        QTest::addColumn<QByteArray>("login");
        QTest::addColumn<QByteArray>("attendu");
        QTest::newRow("a board (no Origin)")
            << QByteArray() << QByteArray("carte") << QByteArray("HTTP/1.0 200 OK");
        QTest::newRow("a site elsewhere")
            << QByteArray("Origin: https://attaquant.example\r\n") << QByteArray("site")
            << QByteArray("HTTP/1.0 403 Forbidden");
        QTest::newRow("a sandboxed page") << QByteArray("Origin: null\r\n") << QByteArray("bac")
                                          << QByteArray("HTTP/1.0 403 Forbidden");
    }

    void rapportDUnePage()
    {
        QFETCH(QByteArray, entetes);
        QFETCH(QByteArray, login);
        QFETCH(QByteArray, attendu);
        Recepteur r;
        QVERIFY2(r.demarrer({QStringLiteral("--base"), m_base}), r.sortie().constData());
        QByteArray rapport = requeteRapport(login, "x", corpsRapport(9, "2026-12-12 14:03:09", 1));
        rapport.replace("Host: 127.0.0.1\r\n", QByteArray("Host: 127.0.0.1\r\n" + entetes));
        const QByteArray reponse = r.envoyer(rapport);
        QVERIFY2(statut(reponse) == attendu, reponse.constData());
        const bool garde = attendu.contains("200");
        QCOMPARE(r.obtenir(QStringLiteral("/api/etat"))
                     .contains(QByteArray("\"login\":\"" + login + '"')),
                 garde);
        if (!garde)
            QVERIFY2(corpsReponse(reponse).contains("page web"), reponse.constData());
        QVERIFY(r.arreter());
    }

    // Without readers, a client from another machine reads nothing of the
    // history; its reports are still taken.
    void horsBoucleSansLecteurs()
    {
        QHostAddress exterieure;
        for (const QHostAddress &a : QNetworkInterface::allAddresses()) {
            if (a.protocol() == QAbstractSocket::IPv4Protocol && !a.isLoopback())
                exterieure = a;
        }
        if (exterieure.isNull())
            QSKIP("no address but loopback on this machine");
        Recepteur r;
        QVERIFY2(r.demarrer({QStringLiteral("--base"), m_base, QStringLiteral("--ecoute"),
                             QStringLiteral("0.0.0.0:0")}),
                 r.sortie().constData());
        const auto envoyer = [&](const QByteArray &octets) {
            QTcpSocket s;
            s.connectToHost(exterieure, r.port());
            if (!s.waitForConnected(5000))
                return QByteArray();
            s.write(octets);
            QByteArray reponse;
            while (s.state() == QAbstractSocket::ConnectedState && s.waitForReadyRead(15000))
                reponse += s.readAll();
            return QByteArray(reponse + s.readAll());
        };
        const QByteArray hote = "Host: " + exterieure.toString().toUtf8() + "\r\n";
        const QByteArray refus = envoyer(requete("/api/etat", hote));
        QCOMPARE(statut(refus), QByteArray("HTTP/1.0 403 Forbidden"));
        QVERIFY2(corpsReponse(refus).contains("--nouveau-lecteur"), refus.constData());
        QCOMPARE(
            statut(envoyer(requeteRapport("lent", "x", corpsRapport(4, "2026-12-12 14:03:10", 4)))),
            QByteArray("HTTP/1.0 200 OK"));
        QVERIFY(r.arreter());
    }

    // With readers, every request of the history asks for a login, from
    // loopback or through a proxy alike.
    void lecteurs_data()
    {
        QTest::addColumn<QByteArray>("entetes");
        QTest::addColumn<QByteArray>("attendu");
        const QByteArray ok = "HTTP/1.0 200 OK";
        const QByteArray refus = "HTTP/1.0 401 Unauthorized";
        QTest::newRow("no login") << QByteArray() << refus;
        QTest::newRow("the reader") << basic("alice", "secret") << ok;
        QTest::newRow("the reader through a proxy")
            << basic("alice", "secret") + "X-Forwarded-For: 192.0.2.1\r\n"
            << ok;
        QTest::newRow("scheme in lower case")
            << QByteArray("Authorization: basic " + QByteArray("alice:secret").toBase64() + "\r\n")
            << ok;
        QTest::newRow("wrong password") << basic("alice", "secreT") << refus;
        QTest::newRow("password with more after a NUL")
            << basic("alice", QByteArray("secret\0x", 8)) << refus;
        QTest::newRow("unknown reader") << basic("bob", "secret") << refus;
        QTest::newRow("no colon") << QByteArray("Authorization: Basic YWxpY2U=\r\n") << refus;
        QTest::newRow("not base64") << QByteArray("Authorization: Basic !!!\r\n") << refus;
        QTest::newRow("another scheme") << QByteArray("Authorization: Bearer abc\r\n") << refus;
    }

    void lecteurs()
    {
        QFETCH(QByteArray, entetes);
        QFETCH(QByteArray, attendu);
        Recepteur r;
        QVERIFY2(r.demarrer({QStringLiteral("--base"), m_base, QStringLiteral("--lecteurs"),
                             fichierLecteurs()}),
                 r.sortie().constData());
        for (const char *chemin : {"/", "/api/etat", "/export.csv?login=autre", "/metrics"}) {
            const QByteArray reponse = r.envoyer(requete(chemin, entetes));
            QVERIFY2(statut(reponse) == attendu,
                     QByteArray(chemin + QByteArray(" ") + reponse.left(300)).constData());
            if (attendu.contains("401"))
                QVERIFY2(reponse.contains("\r\nWWW-Authenticate: Basic realm=\"Historique "
                                          "Tessivo\", charset=\"UTF-8\"\r\n"),
                         reponse.constData());
        }
        QVERIFY(r.arreter());
    }

    // What a stranger sends (a login, a Host, a reader's name) is written
    // in the log on its own line: a line break cannot make a line that
    // looks like the receiver's, nor an escape or a right-to-left override
    // drive the terminal. So is the line a stored report prints.
    void journalSurUneLigne()
    {
        // U+202E, RIGHT-TO-LEFT OVERRIDE, and an escape in an account's login.
        const QByteArray hostile = "\xe2\x80\xae"
                                   "carte\x1b[31m";
        Recepteur r;
        QVERIFY2(r.demarrer({QStringLiteral("--base"), m_base, QStringLiteral("--lecteurs"),
                             fichierLecteurs(), QStringLiteral("--comptes"),
                             fichier("carte:bon\n" + hostile + ":bon\n",
                                     QFileDevice::ReadOwner | QFileDevice::WriteOwner)}),
                 r.sortie().constData());
        QCOMPARE(statut(r.envoyer(requeteRapport("x\x1b[2J\x0brapport", "faux",
                                                 corpsRapport(1, "2026-12-12 14:03:09", 1)))),
                 QByteArray("HTTP/1.0 403 Forbidden"));
        QCOMPARE(statut(r.envoyer(requete("/", "Host: autre\x1b[2J\xe2\x80\xae.example\r\n"))),
                 QByteArray("HTTP/1.0 421 Misdirected Request"));
        QCOMPARE(statut(r.envoyer(requete(
                     "/", "Host: 127.0.0.1\r\n" + basic("bob\nlecteur accept\xc3\xa9", "secret")))),
                 QByteArray("HTTP/1.0 401 Unauthorized"));
        QCOMPARE(statut(r.envoyer(
                     requeteRapport(hostile, "bon", corpsRapport(7, "2026-12-12 14:03:10", 1)))),
                 QByteArray("HTTP/1.0 200 OK"));

        QByteArray erreurs;
        QByteArray sortie;
        QVERIFY2(QTest::qWaitFor(
                     [&] {
                         erreurs += r.erreurs();
                         sortie = r.sortie();
                         return erreurs.contains("inconnu pour") && erreurs.contains("hôte «") &&
                                erreurs.contains("lecteur refusé") && sortie.contains("carte [31m");
                     },
                     15'000),
                 QByteArray(erreurs + sortie).constData());
        for (const QByteArray &ligne : QByteArray(erreurs + sortie).split('\n')) {
            QVERIFY2(!ligne.startsWith("lecteur accepté"), erreurs.constData());
            QVERIFY2(!ligne.contains("\xe2\x80\xae"), ligne.constData());
            for (const char c : ligne)
                QVERIFY2(static_cast<unsigned char>(c) >= 0x20, ligne.constData());
        }
        QVERIFY2(erreurs.contains("« x [2J rapport »"), erreurs.constData());
        QVERIFY(r.arreter());
    }

    // The readers' file is refused at start when others may read it or a
    // line is not a hash; the command that makes a line refuses bad input.
    void lecteursRefuses_data()
    {
        QTest::addColumn<QByteArray>("contenu");
        QTest::addColumn<bool>("prive");
        QTest::addColumn<QByteArray>("message");
        QTest::newRow("readable by others") << QByteArray() << false << QByteArray("chmod 600");
        QTest::newRow("a password in clear")
            << QByteArray("alice:secret\n") << true << QByteArray("ligne 1");
        QTest::newRow("an old DES hash")
            << QByteArray("\nalice:abJnggxhB/yWI\n") << true << QByteArray("ligne 2");
        QTest::newRow("no colon") << QByteArray("alice\n") << true << QByteArray("ligne 1");
    }

    void lecteursRefuses()
    {
        QFETCH(QByteArray, contenu);
        QFETCH(bool, prive);
        QFETCH(QByteArray, message);
        if (contenu.isEmpty())
            contenu = ligneLecteur("alice", "secret");
        const auto droits = prive ? QFileDevice::ReadOwner | QFileDevice::WriteOwner
                                  : QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                        QFileDevice::ReadGroup | QFileDevice::ReadOther;
        QProcess p;
        p.start(QStringLiteral(TESSIVO_RECEPTEUR),
                {QStringLiteral("--port"), QStringLiteral("0"), QStringLiteral("--base"), m_base,
                 QStringLiteral("--lecteurs"), fichier(contenu, droits)});
        QVERIFY(p.waitForFinished(15000));
        QCOMPARE(p.exitCode(), 1);
        const QByteArray erreurs = p.readAllStandardError();
        QVERIFY2(erreurs.contains(message), erreurs.constData());
        QVERIFY(!p.readAllStandardOutput().contains("ecoute sur"));
    }

    void nouveauLecteur_data()
    {
        QTest::addColumn<QString>("nom");
        QTest::addColumn<QByteArray>("entree");
        QTest::addColumn<bool>("accepte");
        QTest::newRow("a name and a password")
            << QStringLiteral("alice") << QByteArray("secret\n") << true;
        QTest::newRow("CRLF after the password")
            << QStringLiteral("zoé") << QByteArray("secret\r\n") << true;
        QTest::newRow("empty password") << QStringLiteral("alice") << QByteArray("\n") << false;
        QTest::newRow("nothing on stdin") << QStringLiteral("alice") << QByteArray() << false;
        QTest::newRow("a colon in the name")
            << QStringLiteral("al:ice") << QByteArray("secret\n") << false;
    }

    void nouveauLecteur()
    {
        QFETCH(QString, nom);
        QFETCH(QByteArray, entree);
        QFETCH(bool, accepte);
        QProcess p;
        p.start(QStringLiteral(TESSIVO_RECEPTEUR), {QStringLiteral("--nouveau-lecteur"), nom});
        p.write(entree);
        p.closeWriteChannel();
        QVERIFY(p.waitForFinished(30000));
        const QByteArray sortie = p.readAllStandardOutput();
        QCOMPARE(p.exitCode(), accepte ? 0 : 1);
        if (!accepte) {
            QVERIFY(sortie.isEmpty());
            QVERIFY(!p.readAllStandardError().isEmpty());
            return;
        }
        // A salted hash: the same password twice gives two lines.
        QVERIFY2(sortie.startsWith(QByteArray(nom.toUtf8() + ":$y$")), sortie.constData());
        QVERIFY(sortie.endsWith('\n') && sortie.count('\n') == 1);
        QVERIFY(!sortie.contains("secret"));
        QVERIFY(sortie != ligneLecteur(nom.toUtf8(), "secret"));
    }

    // Ten wrong passwords in a minute from one address, a board's or a
    // reader's: the eleventh request is refused whatever it holds.
    void essais_data()
    {
        QTest::addColumn<bool>("lecteur");
        QTest::newRow("board") << false;
        QTest::newRow("reader") << true;
    }

    void essais()
    {
        QFETCH(bool, lecteur);
        Recepteur r;
        QVERIFY2(
            r.demarrer({QStringLiteral("--base"), m_base, QStringLiteral("--comptes"),
                        fichier("lent:bon\n", QFileDevice::ReadOwner | QFileDevice::WriteOwner),
                        QStringLiteral("--lecteurs"), fichierLecteurs()}),
            r.sortie().constData());
        const auto demande = [&](const QByteArray &motDePasse, int numero) {
            return lecteur ? requete("/api/etat", basic("alice", motDePasse))
                           : requeteRapport("lent", motDePasse,
                                            corpsRapport(5, "2026-12-12 14:04:00", numero));
        };
        for (int i = 0; i < FailedLogins::maxEchecs; ++i) {
            const QByteArray reponse = r.envoyer(demande("faux", 100 + i));
            QVERIFY2(statut(reponse).contains(lecteur ? "401" : "403"), reponse.constData());
        }
        for (const bool bon : {false, true}) {
            const QByteArray reponse =
                r.envoyer(demande(bon ? (lecteur ? "secret" : "bon") : "faux", 200));
            QCOMPARE(statut(reponse), QByteArray("HTTP/1.0 429 Too Many Requests"));
            QVERIFY(reponse.contains("\r\nRetry-After: 60\r\n"));
            QVERIFY2(corpsReponse(reponse).startsWith("Trop de mots de passe faux"),
                     reponse.constData());
            // Both kinds share the count.
            const QByteArray autre = r.envoyer(
                lecteur ? requeteRapport("lent", "bon", corpsRapport(5, "2026-12-12 14:04:01", 300))
                        : requete("/api/etat", basic("alice", "secret")));
            QCOMPARE(statut(autre), QByteArray("HTTP/1.0 429 Too Many Requests"));
        }
        QVERIFY(r.arreter());
    }

    // The count of wrong passwords: its window, its refusal's end, and its
    // size whatever the number of addresses a client has.
    void tentatives()
    {
        FailedLogins t;
        const QHostAddress a(QStringLiteral("192.0.2.1"));
        const qint64 t0 = 1000000;
        for (int i = 1; i < FailedLogins::maxEchecs; ++i)
            QVERIFY(!t.echec(a, t0 + i));
        QVERIFY(!t.refusee(a, t0 + 100));
        // Failures spread over more than the window never add up.
        QVERIFY(!t.echec(a, t0 + FailedLogins::fenetreMs + 1));
        QVERIFY(!t.refusee(a, t0 + FailedLogins::fenetreMs + 2));
        for (int i = 2; i < FailedLogins::maxEchecs; ++i)
            QVERIFY(!t.echec(a, t0 + FailedLogins::fenetreMs + 2 + i));
        const qint64 t1 = t0 + FailedLogins::fenetreMs + 100;
        QVERIFY(t.echec(a, t1));
        QVERIFY(t.refusee(a, t1 + FailedLogins::refusMs - 1));
        // The same address written as IPv4-mapped IPv6.
        QVERIFY(t.refusee(QHostAddress(QStringLiteral("::ffff:192.0.2.1")), t1 + 1));
        QVERIFY(!t.refusee(QHostAddress(QStringLiteral("192.0.2.2")), t1 + 1));

        // A client with a /64 of its own counts as one.
        FailedLogins v6;
        for (int i = 0; i < FailedLogins::maxEchecs; ++i)
            v6.echec(QHostAddress(QStringLiteral("2001:db8:0:1::%1").arg(i + 1, 0, 16)), t0);
        QVERIFY(v6.refusee(QHostAddress(QStringLiteral("2001:db8:0:1:ffff::")), t0));
        QVERIFY(!v6.refusee(QHostAddress(QStringLiteral("2001:db8:0:2::1")), t0));

        // A flood of addresses, each failing once: the table stays bounded
        // and the address refused before the flood is still refused.
        for (quint32 i = 0; i < 3 * FailedLogins::maxAdresses; ++i)
            t.echec(QHostAddress(0x0a000000 + i), t1 + 2);
        QVERIFY(t.taille() <= FailedLogins::maxAdresses);
        QVERIFY(t.refusee(a, t1 + 3));
        QVERIFY(!t.refusee(a, t1 + FailedLogins::refusMs));
    }

    // "[::]" listens on both IPv4 and IPv6; "0.0.0.0" on IPv4 alone.
    void ecoute_data()
    {
        QTest::addColumn<QString>("ecoute");
        QTest::addColumn<bool>("v4");
        QTest::addColumn<bool>("v6");
        QTest::newRow("[::]") << QStringLiteral("[::]:0") << true << true;
        QTest::newRow("0.0.0.0") << QStringLiteral("0.0.0.0:0") << true << false;
        QTest::newRow("[::1]") << QStringLiteral("[::1]:0") << false << true;
    }

    void ecoute()
    {
        QFETCH(QString, ecoute);
        QFETCH(bool, v4);
        QFETCH(bool, v6);
        Recepteur r;
        QVERIFY2(r.demarrer({QStringLiteral("--base"), m_base, QStringLiteral("--ecoute"), ecoute}),
                 r.sortie().constData());
        int numero = 10;
        for (const auto &[adresse, attendu] :
             {std::pair{QHostAddress(QHostAddress::LocalHost), v4},
              std::pair{QHostAddress(QHostAddress::LocalHostIPv6), v6}}) {
            QTcpSocket s;
            s.connectToHost(adresse, r.port());
            if (!s.waitForConnected(5000)) {
                QVERIFY2(!attendu, qPrintable(adresse.toString()));
                continue;
            }
            QVERIFY2(attendu, qPrintable(adresse.toString()));
            s.write(requeteRapport("lent", "x", corpsRapport(6, "2026-12-12 14:05:00", ++numero)));
            QByteArray reponse;
            while (s.state() == QAbstractSocket::ConnectedState && s.waitForReadyRead(15000))
                reponse += s.readAll();
            QCOMPARE(statut(reponse + s.readAll()), QByteArray("HTTP/1.0 200 OK"));
        }

        // The page's address it prints opens the page, as a browser asks for
        // it: "every address" is no address to browse to, and no Host of its.
        QByteArray sortie = r.sortie();
        while (!sortie.contains("\nbase : ") && r.processus().waitForReadyRead(10000))
            sortie = r.sortie();
        const QByteArray debut = "page d'historique : http://";
        const qsizetype i = sortie.indexOf(debut);
        QVERIFY2(i >= 0, sortie.constData());
        const QByteArray hote =
            sortie.mid(i + debut.size(), sortie.indexOf('/', i + debut.size()) - i - debut.size());
        QByteArray ip = hote.left(hote.lastIndexOf(':'));
        if (ip.startsWith('['))
            ip = ip.mid(1, ip.size() - 2);
        QTcpSocket page;
        page.connectToHost(QHostAddress(QString::fromLatin1(ip)), r.port());
        QVERIFY2(page.waitForConnected(5000), hote.constData());
        page.write(requete("/", "Host: " + hote + "\r\n"));
        QByteArray reponse;
        while (page.state() == QAbstractSocket::ConnectedState && page.waitForReadyRead(15000))
            reponse += page.readAll();
        QVERIFY2(statut(reponse + page.readAll()) == "HTTP/1.0 200 OK",
                 QByteArray(hote + ' ' + reponse.left(300)).constData());
        QVERIFY(r.arreter());
    }
};

QTEST_GUILESS_MAIN(TstRecepteurSecurite)
#include "tst_recepteur_securite.moc"
