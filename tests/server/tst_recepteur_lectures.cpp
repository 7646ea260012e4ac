// Readers apart from intake: whatever the history's readers do (reads that
// wait on the base, exports read slowly or held half-way, a crowd of
// password guesses), a board's report is answered; reads past their bounds
// and connections past their address's bound are refused at once. The real
// receiver in a process, real TCP on loopback (clients on addresses of
// their own, 127.0.0.x), a real SQLite file and a PostgreSQL server of the
// test's own.

#include "PostgresJetable.h"
#include "Recepteur.h"
#include <server/app/ReportServer.h>
#include <server/storage/Store.h>

#include <QDateTime>
#include <QFile>
#include <QSet>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <memory>
#include <vector>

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

QByteArray rapport(int numero)
{
    return requeteRapport("calme", "x", corpsRapport(5, "2026-12-12 14:03:07", numero));
}

// A client from a loopback address of its own, its request sent; null when
// it could not connect.
std::unique_ptr<QTcpSocket> client(quint16 port, int depuis, const QByteArray &octets,
                                   int tampon = 0)
{
    auto s = std::make_unique<QTcpSocket>();
    if (tampon > 0)
        s->setSocketOption(QAbstractSocket::ReceiveBufferSizeSocketOption, tampon);
    if (!s->bind(QHostAddress(QStringLiteral("127.0.0.%1").arg(depuis)), 0))
        return nullptr;
    s->connectToHost(QHostAddress::LocalHost, port);
    if (!s->waitForConnected(5000))
        return nullptr;
    if (!octets.isEmpty()) {
        s->write(octets);
        s->waitForBytesWritten(5000);
    }
    return s;
}

// Whether the receiver answered yet (or closed), without waiting.
bool repondu(QTcpSocket &s)
{
    s.waitForReadyRead(0);
    return s.bytesAvailable() > 0 || s.state() != QAbstractSocket::ConnectedState;
}

// The whole answer, read until the receiver closes.
QByteArray lireTout(QTcpSocket &s, int delaiMs = 60000)
{
    QByteArray r;
    QElapsedTimer t;
    t.start();
    while (s.state() == QAbstractSocket::ConnectedState && t.elapsed() < delaiMs) {
        s.waitForReadyRead(100);
        r += s.readAll();
    }
    return r + s.readAll();
}

QByteArray envoyerDepuis(quint16 port, int depuis, const QByteArray &octets)
{
    const auto s = client(port, depuis, octets);
    return s ? lireTout(*s, 15000) : QByteArray();
}

// Of requests one too many for the places left, the one refused (its whole
// answer); the others go to gardees, still waiting.
QByteArray refusUnique(std::vector<std::unique_ptr<QTcpSocket>> &liste,
                       std::vector<std::unique_ptr<QTcpSocket>> &gardees)
{
    QElapsedTimer t;
    t.start();
    while (std::none_of(liste.begin(), liste.end(), [](const auto &s) { return repondu(*s); })) {
        if (t.elapsed() > 30000)
            return "aucun refus";
        QThread::msleep(10);
    }
    QByteArray refus;
    for (auto &s : liste) {
        if (repondu(*s)) {
            if (!refus.isEmpty())
                return "deux refus";
            refus = lireTout(*s);
        } else {
            gardees.push_back(std::move(s));
        }
    }
    liste.clear();
    return refus;
}

// A client that never closes: a plain socket from 127.0.0.x, its request
// sent (a Qt socket would close its side as soon as it reads the end). -1
// on failure.
int clientQuiGarde(quint16 port, int depuis, const QByteArray &octets)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(0x7f000000u | static_cast<quint32>(depuis));
    sockaddr_in distant{};
    distant.sin_family = AF_INET;
    distant.sin_port = htons(port);
    distant.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr *>(&local), sizeof local) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr *>(&distant), sizeof distant) != 0 ||
        ::send(fd, octets.constData(), static_cast<size_t>(octets.size()), 0) != octets.size()) {
        if (fd >= 0)
            ::close(fd);
        return -1;
    }
    return fd;
}

// Its answer, read up to the receiver's end; the socket stays open.
QByteArray lireJusquaFin(int fd)
{
    timeval delai{30, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &delai, sizeof delai);
    QByteArray reponse;
    char tampon[4096];
    for (ssize_t n; (n = ::recv(fd, tampon, sizeof tampon, 0)) > 0;)
        reponse.append(tampon, n);
    return reponse;
}

// The connections the receiver (listening on port) still holds open from
// 127.0.0.x, by their client's port, as its kernel lists them: those it
// closed are gone or have no inode left (the kernel finishing them alone).
QSet<quint16> connexionsTenues(quint16 port, int depuis)
{
    const QByteArray portHex = QByteArray::number(port, 16).toUpper().rightJustified(4, '0');
    // /proc/net gives an IPv4 address as the number its bytes, in network
    // order, make on this machine.
    const quint32 adresse = htonl(0x7f000000u | static_cast<quint32>(depuis));
    const QByteArray distant = QByteArray::number(adresse, 16).toUpper().rightJustified(8, '0');
    const QByteArray local = ':' + portHex;
    const QByteArray pair = distant + ':';
    QSet<quint16> tenues;
    for (const char *table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        QFile f(QString::fromLatin1(table));
        if (!f.open(QIODevice::ReadOnly))
            continue;
        for (const QByteArray &ligne : f.readAll().split('\n')) {
            const QList<QByteArray> champs = ligne.simplified().split(' ');
            // sl local remote st tx:rx tr:when retrnsmt uid timeout inode
            if (champs.size() < 10 || !champs[1].endsWith(local) || !champs[2].contains(pair) ||
                champs[9] == "0")
                continue;
            tenues.insert(static_cast<quint16>(
                champs[2].mid(champs[2].indexOf(':') + 1).toUInt(nullptr, 16)));
        }
    }
    return tenues;
}

quint16 portLocal(int fd)
{
    sockaddr_in a{};
    socklen_t taille = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr *>(&a), &taille);
    return ntohs(a.sin_port);
}

} // namespace

class TstRecepteurLectures final : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_dossier;
    QString m_base; // a long history of one board
    PostgresJetable m_postgres;
    QString m_sansPostgres;

    QString fichierLecteurs()
    {
        QProcess p;
        p.start(QStringLiteral(TESSIVO_RECEPTEUR),
                {QStringLiteral("--nouveau-lecteur"), QStringLiteral("alice")});
        p.write("secret\n");
        p.closeWriteChannel();
        p.waitForFinished(30000);
        const QString chemin = m_dossier.filePath(QStringLiteral("lecteurs"));
        QFile f(chemin);
        f.open(QIODevice::WriteOnly);
        f.write(p.readAllStandardOutput());
        f.close();
        f.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
        return chemin;
    }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(m_dossier.isValid());
        m_base = m_dossier.filePath(QStringLiteral("longue.sqlite"));
        QString erreur;
        const std::unique_ptr<Store> base = Store::ouvrir(m_base, erreur);
        QVERIFY2(base, qPrintable(erreur));
        QSqlQuery q(base->base().connexion());
        QVERIFY2(
            q.exec(QStringLiteral("INSERT INTO rapports (recu, adresse, login, numero, valdec,"
                                  " date_rapport, instant, periode, corps)"
                                  " WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n"
                                  " WHERE i < %1 - 1)"
                                  " SELECT 1700000000000 + i * 1000, '192.0.2.7', 'longue', i + 1,"
                                  " i % 256, '2026-01-01 00:00:00', 1700000000000 + i * 60000, 60,"
                                  " 'VALDEC=' || (i % 256) || '&DATE=2026-01-01 00:00:00"
                                  "&UPDATE=60&NUMERO=' || (i + 1) FROM n")
                       .arg(rangees)),
            qPrintable(q.lastError().text()));
        m_sansPostgres = m_postgres.demarrer();
        if (!m_sansPostgres.isEmpty())
            qWarning("PostgreSQL : %s", qPrintable(m_sansPostgres));
    }

    void cleanupTestCase() { m_postgres.arreter(); }

    // The only worker waits on the base (a table the page reads is locked
    // by another session): reports are answered meanwhile, the reads wait
    // their turn, and past their bounds (per address, then as a whole) a
    // read is refused at once, while the worker is still held. Once the
    // base lets go, every read held is answered.
    void travailleurOccupe()
    {
        if (!m_sansPostgres.isEmpty())
            QSKIP(qPrintable(m_sansPostgres));
        const QString adresse = m_postgres.nouvelleBase();
        Recepteur r;
        QVERIFY2(r.demarrer({QStringLiteral("--base"), adresse, QStringLiteral("--fils-lecture"),
                             QStringLiteral("1")}),
                 r.sortie().constData());
        QCOMPARE(statut(r.envoyer(rapport(1))), QByteArray("HTTP/1.0 200 OK"));

        QString erreur;
        const std::unique_ptr<Store> verrou = Store::ouvrir(adresse, erreur);
        QVERIFY2(verrou, qPrintable(erreur));
        QVERIFY(verrou->base().connexion().transaction());
        QSqlQuery q(verrou->base().connexion());
        QVERIFY2(q.exec(QStringLiteral("LOCK TABLE notifications IN ACCESS EXCLUSIVE MODE")),
                 qPrintable(q.lastError().text()));
        std::vector<std::unique_ptr<QTcpSocket>> tenues;
        tenues.push_back(client(r.port(), 1, requete("/api/alertes")));
        QVERIFY(tenues.back());
        // Until the worker waits on the lock.
        QSqlQuery attente(verrou->base().connexion());
        QTRY_VERIFY_WITH_TIMEOUT(
            attente.exec(QStringLiteral("SELECT 1 FROM pg_locks WHERE NOT granted")) &&
                attente.next(),
            30000);

        for (int i = 2; i <= 4; ++i)
            QCOMPARE(statut(r.envoyer(rapport(i))), QByteArray("HTTP/1.0 200 OK"));

        // One address fills its places; of one request too many, the one
        // refused is refused while the worker is still held.
        std::vector<std::unique_ptr<QTcpSocket>> essais;
        for (int i = 0; i < ReportServer::maxLecturesParAdresse; ++i) {
            essais.push_back(client(r.port(), 1, requete("/api/etat")));
            QVERIFY(essais.back());
        }
        QByteArray refus = refusUnique(essais, tenues);
        QCOMPARE(statut(refus), QByteArray("HTTP/1.0 429 Too Many Requests"));
        QVERIFY2(refus.contains("\r\nRetry-After: "), refus.constData());
        QCOMPARE(QString::fromUtf8(corpsReponse(refus)),
                 QStringLiteral("Trop de lectures en cours depuis cette adresse (%1 au plus) : "
                                "réessayez dans un moment.")
                     .arg(ReportServer::maxLecturesParAdresse));

        // Other addresses fill the rest; one request too many.
        essais.clear();
        const int reste = ReportServer::maxLectures - ReportServer::maxLecturesParAdresse;
        for (int i = 0; i <= reste; ++i) {
            essais.push_back(client(r.port(), 2 + i / ReportServer::maxLecturesParAdresse,
                                    requete("/api/etat")));
            QVERIFY(essais.back());
        }
        refus = refusUnique(essais, tenues);
        QCOMPARE(statut(refus), QByteArray("HTTP/1.0 429 Too Many Requests"));
        QCOMPARE(QString::fromUtf8(corpsReponse(refus)),
                 QStringLiteral("Trop de lectures en cours (%1 au plus) : réessayez dans un "
                                "moment.")
                     .arg(ReportServer::maxLectures));
        QCOMPARE(int(tenues.size()), ReportServer::maxLectures);
        QCOMPARE(statut(r.envoyer(rapport(5))), QByteArray("HTTP/1.0 200 OK"));
        for (auto &s : tenues)
            QVERIFY(!repondu(*s));

        QVERIFY(verrou->base().connexion().rollback());
        for (auto &s : tenues) {
            const QByteArray reponse = lireTout(*s);
            QVERIFY2(statut(reponse) == "HTTP/1.0 200 OK", reponse.left(300).constData());
        }
        QVERIFY(r.arreter());
    }

    // Exports whose clients read nothing, and one held half-way by a client
    // that read fast until then, hold no worker: with a single one, the
    // page's data and reports are answered meanwhile, and the export held
    // goes on to its end once read again.
    void exportsRetenus()
    {
        Recepteur r;
        QVERIFY2(r.demarrer({QStringLiteral("--base"), m_base, QStringLiteral("--fils-lecture"),
                             QStringLiteral("1")}),
                 r.sortie().constData());
        const QByteArray exportTout =
            requete("/export.csv?login=longue&debut=0&fin=99999999999999");
        std::vector<std::unique_ptr<QTcpSocket>> muets;
        for (int i = 0; i < 3; ++i) {
            muets.push_back(client(r.port(), 2 + i, exportTout, 4096));
            QVERIFY(muets.back());
        }
        const auto rapide = client(r.port(), 5, exportTout);
        QVERIFY(rapide);
        QByteArray recu;
        while (recu.size() < 1000000 && rapide->state() == QAbstractSocket::ConnectedState) {
            rapide->waitForReadyRead(1000);
            recu += rapide->readAll();
        }
        QVERIFY2(recu.size() >= 1000000, recu.left(300).constData());
        // Held half-way: it reads nothing more for now.
        for (int i = 0; i < 3; ++i) {
            const QByteArray etat = envoyerDepuis(r.port(), 6, requete("/api/etat"));
            QVERIFY2(statut(etat) == "HTTP/1.0 200 OK", etat.left(300).constData());
            QCOMPARE(statut(r.envoyer(rapport(10 + i))), QByteArray("HTTP/1.0 200 OK"));
        }
        recu += lireTout(*rapide);
        QCOMPARE(statut(recu), QByteArray("HTTP/1.0 200 OK"));
        const QList<QByteArray> lignes = corpsReponse(recu).split('\n');
        QCOMPARE(lignes.size(), rangees + 2); // the header, then each row, then the last '\n'
        QVERIFY(lignes[rangees].startsWith(QByteArray(QByteArray::number(rangees) + ";")));
        QVERIFY(r.arreter());
    }

    // Readers' passwords are checked on the workers: while the only worker
    // has many guesses from many addresses to hash, a report is answered,
    // and so is a reader already let in. Guesses past their own bound are
    // refused at once.
    void motsDePasse()
    {
        Recepteur r;
        QVERIFY2(
            r.demarrer({QStringLiteral("--base"), m_base, QStringLiteral("--lecteurs"),
                        fichierLecteurs(), QStringLiteral("--fils-lecture"), QStringLiteral("1")}),
            r.sortie().constData());
        const QByteArray alice = requete("/api/etat", basic("alice", "secret"));
        QCOMPARE(statut(envoyerDepuis(r.port(), 1, alice)), QByteArray("HTTP/1.0 200 OK"));
        constexpr int adresses = 60;
        std::vector<std::unique_ptr<QTcpSocket>> essais;
        for (int i = 0; i < adresses; ++i) {
            essais.push_back(client(r.port(), 2 + i, requete("/api/etat", basic("alice", "faux"))));
            QVERIFY(essais.back());
        }
        const auto enAttente = [&essais] {
            return std::any_of(essais.begin(), essais.end(), [](auto &s) { return !repondu(*s); });
        };
        QCOMPARE(statut(r.envoyer(rapport(20))), QByteArray("HTTP/1.0 200 OK"));
        QVERIFY(enAttente());
        QCOMPARE(statut(envoyerDepuis(r.port(), 1, alice)), QByteArray("HTTP/1.0 200 OK"));
        QVERIFY(enAttente());
        int refusees = 0;
        for (auto &s : essais) {
            const QByteArray reponse = lireTout(*s);
            if (statut(reponse) == "HTTP/1.0 401 Unauthorized") {
                ++refusees;
                continue;
            }
            QCOMPARE(statut(reponse), QByteArray("HTTP/1.0 429 Too Many Requests"));
            QVERIFY2(reponse.contains("\r\nRetry-After: "), reponse.constData());
            QCOMPARE(QString::fromUtf8(corpsReponse(reponse)),
                     QStringLiteral("Trop de mots de passe à vérifier (%1 au plus) : réessayez "
                                    "dans un moment.")
                         .arg(ReportServer::maxVerifications));
        }
        QVERIFY2(refusees >= ReportServer::maxVerifications,
                 QByteArray::number(refusees).constData());
        QVERIFY(r.arreter());
    }

    // One address's idle connections take its share of places, not the
    // door: past it, its next connection is refused at once; another
    // address is served, and the first again once its connections end.
    void connexionsParAdresse()
    {
        Recepteur r;
        QVERIFY2(r.demarrer({QStringLiteral("--base"),
                             m_dossier.filePath(QStringLiteral("connexions.sqlite"))}),
                 r.sortie().constData());
        std::vector<std::unique_ptr<QTcpSocket>> inactives;
        for (int i = 0; i < ReportServer::maxConnexionsParAdresse; ++i) {
            inactives.push_back(client(r.port(), 2, {}));
            QVERIFY(inactives.back());
        }
        const auto deTrop = client(r.port(), 2, {});
        QVERIFY(deTrop);
        const QByteArray refus = lireTout(*deTrop, 15000);
        QCOMPARE(statut(refus), QByteArray("HTTP/1.0 429 Too Many Requests"));
        QVERIFY2(refus.contains("\r\nRetry-After: "), refus.constData());
        QCOMPARE(QString::fromUtf8(corpsReponse(refus)),
                 QStringLiteral("Trop de connexions ouvertes depuis cette adresse (%1 au plus) : "
                                "réessayez dans un moment.")
                     .arg(ReportServer::maxConnexionsParAdresse));
        QCOMPARE(statut(envoyerDepuis(r.port(), 3, rapport(1))), QByteArray("HTTP/1.0 200 OK"));
        inactives.clear();
        QTRY_COMPARE_WITH_TIMEOUT(statut(envoyerDepuis(r.port(), 2, rapport(2))),
                                  QByteArray("HTTP/1.0 200 OK"), 20000);
        QVERIFY(r.arreter());
    }

    // Clients of one address that read their answers whole but never close
    // (one asking again and again): once its share of connections is left
    // draining, the receiver closes the next ones as soon as their client
    // holds the answer instead of holding each for seconds, so that they
    // cannot fill the door; those within its share are left to drain.
    void vidangesParAdresse()
    {
        Recepteur r;
        QVERIFY2(r.demarrer({QStringLiteral("--base"),
                             m_dossier.filePath(QStringLiteral("vidanges.sqlite"))}),
                 r.sortie().constData());
        // Its share, asked at once (answered within moments of each other),
        // then one more.
        std::vector<int> ouvertes;
        for (int i = 0; i < ReportServer::maxVidangesParAdresse; ++i) {
            ouvertes.push_back(clientQuiGarde(r.port(), 5, "???\r\n\r\n"));
            QVERIFY(ouvertes.back() >= 0);
        }
        for (const int fd : ouvertes)
            QCOMPARE(statut(lireJusquaFin(fd)), QByteArray("HTTP/1.0 400 Bad Request"));
        ouvertes.push_back(clientQuiGarde(r.port(), 5, "???\r\n\r\n"));
        QVERIFY(ouvertes.back() >= 0);
        QCOMPARE(statut(lireJusquaFin(ouvertes.back())), QByteArray("HTTP/1.0 400 Bad Request"));
        // The one past the share goes as soon as its client holds the
        // answer; the share stays until the clients close or its deadline
        // (seconds later) passes.
        const quint16 deTrop = portLocal(ouvertes.back());
        QTRY_VERIFY_WITH_TIMEOUT(!connexionsTenues(r.port(), 5).contains(deTrop), 20000);
        QCOMPARE(connexionsTenues(r.port(), 5).size(), ReportServer::maxVidangesParAdresse);
        for (const int fd : ouvertes)
            ::close(fd);
        QTRY_VERIFY_WITH_TIMEOUT(connexionsTenues(r.port(), 5).isEmpty(), 20000);
        QCOMPARE(statut(envoyerDepuis(r.port(), 5, rapport(1))), QByteArray("HTTP/1.0 200 OK"));
        QVERIFY(r.arreter());
    }
};

QTEST_GUILESS_MAIN(TstRecepteurLectures)
#include "tst_recepteur_lectures.moc"
