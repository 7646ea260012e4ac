// The report client against hostile and careless servers: trickles and
// endless streams, replies complete on a connection left open, redirects,
// cuts before the announced length, replies in another code page, long
// targets and IPv6 literals. Our own loopback server and one that is not ours.

#include "RequeteHttp.h"

#include <common/Erreur.h>
#include <reporting/ReplyReader.h>
#include <reporting/ReportClient.h>
#include <reporting/ReportRequest.h>

#include <QProcess>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <QTimer>

#ifdef Q_OS_UNIX
#include <sys/socket.h>
#endif

namespace {

// A loopback server of the test's own: reads each request whole, then sends
// its scenario's first bytes at once, then, when it has any, the trickle's
// bytes one at a time for ever; without a trickle it closes the connection,
// keeps it open or resets it.
class ServeurScenario final : public QObject
{
public:
    enum class Fin
    {
        Fermer,
        Garder,
        Reinitialiser
    };
    struct Scenario
    {
        QByteArray debut;
        QByteArray goutte;
        Fin fin = Fin::Fermer;
    };

    explicit ServeurScenario(Scenario scenario,
                             const QHostAddress &adresse = QHostAddress::LocalHost)
        : m_scenario(std::move(scenario))
    {
        m_serveur.listen(adresse);
        connect(&m_serveur, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket *s = m_serveur.nextPendingConnection()) {
                s->setParent(this);
                connect(s, &QTcpSocket::readyRead, this, [this, s] { lire(s); });
                connect(s, &QTcpSocket::disconnected, this, [this, s] {
                    ++m_fermetures;
                    s->deleteLater(); // and its trickle with it
                });
            }
        });
    }

    bool ecoute() const { return m_serveur.isListening(); }
    quint16 port() const { return m_serveur.serverPort(); }
    const QList<QByteArray> &requetes() const { return m_requetes; }
    // Connections the other end closed.
    int fermetures() const { return m_fermetures; }

private:
    void lire(QTcpSocket *s)
    {
        m_recu[s] += s->readAll();
        if (!requeteComplete(m_recu[s]))
            return;
        m_requetes << m_recu.take(s);
        s->write(m_scenario.debut);
        if (!m_scenario.goutte.isEmpty()) {
            auto *minuterie = new QTimer(s);
            connect(minuterie, &QTimer::timeout, s, [this, s, i = qsizetype(0)]() mutable {
                s->write(m_scenario.goutte.mid(i++ % m_scenario.goutte.size(), 1));
            });
            minuterie->start(50);
            return;
        }
        switch (m_scenario.fin) {
        case Fin::Fermer:
            s->disconnectFromHost();
            break;
        case Fin::Garder:
            break;
        case Fin::Reinitialiser:
            s->flush();
            // Once the client has the bytes: a reset, not an orderly close.
            QTimer::singleShot(100, s, [s] {
#ifdef Q_OS_UNIX
                const linger sansAttente{1, 0};
                ::setsockopt(int(s->socketDescriptor()), SOL_SOCKET, SO_LINGER, &sansAttente,
                             sizeof sansAttente);
#endif
                s->abort();
            });
            break;
        }
    }

    Scenario m_scenario;
    QTcpServer m_serveur;
    QHash<QTcpSocket *, QByteArray> m_recu;
    QList<QByteArray> m_requetes;
    int m_fermetures = 0;
};

// Waits for the end of a report: whether it ended once and left the client
// free, and the failure's message (empty after a normal end).
struct Issue
{
    bool finie = false;
    QString message;
};

Issue attendreFin(ReportClient &client, QSignalSpy &termine, QSignalSpy &echec, int ms = 10000)
{
    Issue issue;
    if (!QTest::qWaitFor([&] { return termine.size() + echec.size() > 0; }, ms))
        return issue;
    issue.finie = termine.size() + echec.size() == 1 && !client.occupe();
    if (!echec.isEmpty())
        issue.message = echec.first().first().toString();
    return issue;
}

const ReportClient::Delais kDelaisCourts{2000, 2000, 1000, 2500};

// A server that is not ours; skips when Python is missing.
class ServeurPython
{
public:
    bool demarrer(const QString &famille)
    {
        const QString python = QStandardPaths::findExecutable(QStringLiteral("python3"));
        if (python.isEmpty())
            return false;
        m_processus.start(
            python, {QStringLiteral(TESSIVO_SERVEUR_TEST), QStringLiteral("fautes"), famille});
        if (!m_processus.waitForReadyRead(10000))
            return false;
        m_port = m_processus.readLine().trimmed().toUShort();
        return m_port != 0;
    }
    quint16 port() const { return m_port; }
    ~ServeurPython()
    {
        m_processus.kill();
        m_processus.waitForFinished();
    }

private:
    QProcess m_processus;
    quint16 m_port = 0;
};

} // namespace

class TstReportFaults final : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // How a report ends against each behaviour of a server. An empty message
    // means a normal end with the given body.
    void issue_data()
    {
        using Fin = ServeurScenario::Fin;
        QTest::addColumn<QByteArray>("debut");
        QTest::addColumn<QByteArray>("goutte");
        QTest::addColumn<int>("fin");
        QTest::addColumn<QString>("message");
        QTest::addColumn<QByteArray>("corps");
        const QString total = ReportClient::messageDelaiTotal(kDelaisCourts.totalMs);
        const QString incomplete = ReportClient::MessageReponseIncomplete;

        // The total limit ends a report that keeps making progress.
        QTest::newRow("goutte dans les en-tetes")
            << QByteArray("HTTP/1.0 200 OK\r\nX-Lent: ") << QByteArray("a") << int(Fin::Garder)
            << total << QByteArray();
        QTest::newRow("goutte dans le corps")
            << QByteArray("HTTP/1.0 200 OK\r\n\r\n") << QByteArray("x") << int(Fin::Garder) << total
            << QByteArray();
        QTest::newRow("goutte dans un corps annonce")
            << QByteArray("HTTP/1.0 200 OK\r\nContent-Length: 100000\r\n\r\n") << QByteArray("x")
            << int(Fin::Garder) << total << QByteArray();
        // The per-stage limit still ends a silent server first.
        QTest::newRow("muet") << QByteArray() << QByteArray() << int(Fin::Garder)
                              << ReportClient::MessageDelaiReponse << QByteArray();

        // Content-Length ends the reply, whatever the server does next.
        QTest::newRow("longueur atteinte, connexion gardee")
            << QByteArray("HTTP/1.0 200 OK\r\nContent-Length: 6\r\n\r\nHELLO!") << QByteArray()
            << int(Fin::Garder) << QString() << QByteArray("HELLO!");
        QTest::newRow("longueur atteinte, octets en trop")
            << QByteArray("HTTP/1.1 200 OK\r\ncontent-length:  2 \r\n\r\nOKxyz") << QByteArray()
            << int(Fin::Garder) << QString() << QByteArray("OK");
        QTest::newRow("longueur nulle")
            << QByteArray("HTTP/1.0 200 OK\nContent-Length: 0\n\n") << QByteArray()
            << int(Fin::Garder) << QString() << QByteArray();
        QTest::newRow("sans longueur, jusqu'a la fermeture")
            << QByteArray("HTTP/1.0 200 OK\r\n\r\nabc") << QByteArray() << int(Fin::Fermer)
            << QString() << QByteArray("abc");
        QTest::newRow("fermee avant la longueur")
            << QByteArray("HTTP/1.0 200 OK\r\nContent-Length: 10\r\n\r\nabc") << QByteArray()
            << int(Fin::Fermer) << incomplete << QByteArray();
        QTest::newRow("reinitialisee avant la longueur")
            << QByteArray("HTTP/1.0 200 OK\r\nContent-Length: 10\r\n\r\nabc") << QByteArray()
            << int(Fin::Reinitialiser) << incomplete << QByteArray();

        // A redirect is a failure that names the new address.
        QTest::newRow("redirection, connexion gardee")
            << QByteArray("HTTP/1.0 302 Found\r\nLocation: http://127.0.0.1/ailleurs.php\r\n\r\n")
            << QByteArray() << int(Fin::Garder)
            << "Le serveur redirige vers http://127.0.0.1/ailleurs.php" << QByteArray();
        QTest::newRow("redirection avec corps")
            << QByteArray("HTTP/1.1 301 Moved Permanently\r\nlocation:  /nouveau \r\n"
                          "Content-Length: 5\r\n\r\nvoila")
            << QByteArray() << int(Fin::Fermer) << "Le serveur redirige vers /nouveau"
            << QByteArray();
        QTest::newRow("redirection sans Location")
            << QByteArray("HTTP/1.0 303 See Other\r\n\r\n") << QByteArray() << int(Fin::Fermer)
            << "Le serveur redirige (statut 303) sans indiquer la nouvelle adresse" << QByteArray();
    }
    void issue()
    {
        QFETCH(QByteArray, debut);
        QFETCH(QByteArray, goutte);
        QFETCH(int, fin);
        QFETCH(QString, message);
        ServeurScenario serveur({debut, goutte, static_cast<ServeurScenario::Fin>(fin)});
        QVERIFY(serveur.ecoute());
        ReportClient client;
        client.setDelais(kDelaisCourts);
        QSignalSpy termine(&client, &ReportClient::termine);
        QSignalSpy echec(&client, &ReportClient::echec);
        client.post(QStringLiteral("http://127.0.0.1:%1/r?&LOGIN=a").arg(serveur.port()), "V=1");

        const Issue issue = attendreFin(client, termine, echec);
        QVERIFY(issue.finie);
        QCOMPARE(issue.message, message);
        if (message.isEmpty())
            QTEST(client.Body(), "corps");
        // The client closes its side itself, even where the server would not.
        QTRY_COMPARE(serveur.fermetures(), 1);
    }

    // The same against Python's http.server: HTTP/1.1 keeps the connection
    // open after a reply with a length, and a handler may stream, trickle,
    // redirect or reset.
    void serveurPython_data()
    {
        QTest::addColumn<QString>("chemin");
        QTest::addColumn<QString>("message");
        QTest::addColumn<QByteArray>("corps");
        QTest::addColumn<QString>("texte");
        const QString total = ReportClient::messageDelaiTotal(kDelaisCourts.totalMs);
        QTest::newRow("reponse complete, connexion gardee")
            << "/garde" << QString() << QByteArray("HELLO!") << "HELLO!";
        QTest::newRow("ISO-8859-1")
            << "/latin1" << QString() << QByteArray("Re\xe7u: \xe9t\xe9 \xe0 No\xebl")
            << "Reçu: été à Noël";
        QTest::newRow("redirection")
            << "/redirige"
            << "Le serveur redirige vers /ailleurs.php" << QByteArray() << "";
        QTest::newRow("flot sans fin") << "/flot" << total << QByteArray() << "";
        QTest::newRow("goutte a goutte") << "/goutte" << total << QByteArray() << "";
        QTest::newRow("reinitialisee avant la longueur")
            << "/coupe" << ReportClient::MessageReponseIncomplete << QByteArray() << "";
    }
    void serveurPython()
    {
        QFETCH(QString, chemin);
        QFETCH(QString, message);
        ServeurPython serveur;
        if (!serveur.demarrer(QStringLiteral("4")))
            QSKIP("python3 is not installed or its server did not start");
        ReportClient client;
        client.setDelais(kDelaisCourts);
        QSignalSpy termine(&client, &ReportClient::termine);
        QSignalSpy echec(&client, &ReportClient::echec);
        client.post(u"http://127.0.0.1:" + QString::number(serveur.port()) + chemin +
                        u"?&LOGIN=a&PASS=b&ACTION=ECRITURE",
                    "VALDEC=1");
        const Issue issue = attendreFin(client, termine, echec);
        QVERIFY(issue.finie);
        QCOMPARE(issue.message, message);
        if (message.isEmpty()) {
            QTEST(client.Body(), "corps");
            QTEST(client.texteCorps(), "texte");
        }
    }

    // The body shown: by the reply's charset, else UTF-8 when valid, else
    // Windows-1252. The reply goes through the reader as it comes.
    void texteCorps_data()
    {
        QTest::addColumn<QByteArray>("reponse");
        QTest::addColumn<int>("limite"); // of the body kept; 0 for the usual one
        QTest::addColumn<QString>("texte");
        const QByteArray ok = "HTTP/1.0 200 OK\r\n";
        QTest::newRow("charset ISO-8859-1")
            << ok + "Content-Type: text/plain; charset=ISO-8859-1\r\n\r\nRe\xe7u: \xe9t\xe9 \xe0 "
                    "No\xebl"
            << 0 << "Reçu: été à Noël";
        QTest::newRow("charset windows-1252 entre guillemets")
            << ok + "Content-Type: text/html;charset=\"windows-1252\"\r\n\r\n\x80 \x93ok\x94" << 0
            << "€ “ok”";
        QTest::newRow("charset UTF-8")
            << ok + "content-type: text/plain; Charset=UTF-8\n\nNo\xc3\xabl" << 0 << "Noël";
        QTest::newRow("charset UTF-16LE")
            << ok + "Content-Type: text/plain; charset=utf-16le\r\n\r\n" + QByteArray("N\0o\0", 4)
            << 0 << "No";
        QTest::newRow("sans charset, UTF-8 valide")
            << ok + "Content-Type: text/plain\r\n\r\n\xc3\xa9t\xc3\xa9" << 0 << "été";
        QTest::newRow("sans charset, Windows-1252") << ok + "\r\n\xe9t\xe9 \x80" << 0 << "été €";
        QTest::newRow("charset inconnu")
            << ok + "Content-Type: text/plain; charset=x-inconnu\r\n\r\n\xe9" << 0 << "é";
        QTest::newRow("UTF-8 coupe a la limite")
            << ok + "\r\n\xc3\xa9\xc3\xa9\xc3\xa9" << 5 << "éé";
    }
    void texteCorps()
    {
        QFETCH(QByteArray, reponse);
        QFETCH(int, limite);
        ReplyReader lecteur(limite > 0 ? limite : ReplyReader::LimiteCorps);
        for (char c : reponse)
            QVERIFY(lecteur.lire(QByteArrayView(&c, 1)));
        QTEST(lecteur.texteCorps(), "texte");
    }

    // The request target goes whole, however long: no server can use
    // credentials cut short.
    void cibleEntiere()
    {
        ServeurScenario serveur({"HTTP/1.0 200 OK\r\n\r\nOK", {}, ServeurScenario::Fin::Fermer});
        const QString chemin = u'/' + QString(216, u'c');
        const QString cible =
            chemin + Rapport::requete(QStringLiteral("jean"), QStringLiteral("secret_password"));
        ReportClient client;
        QSignalSpy termine(&client, &ReportClient::termine);
        QSignalSpy echec(&client, &ReportClient::echec);
        client.post(u"http://127.0.0.1:" + QString::number(serveur.port()) + cible, "VALDEC=1");
        QVERIFY(attendreFin(client, termine, echec).finie);
        QCOMPARE(termine.size(), 1);
        QCOMPARE(serveur.requetes().size(), 1);
        const QByteArray requete = serveur.requetes().first();
        QCOMPARE(requete.left(requete.indexOf("\r\n")), "POST " + cible.toUtf8() + " HTTP/1.0");
    }

    // The report address split into host, port and target, and the Host
    // line each address gets: the default address, ports, https, bracketed
    // IPv6 literals with or without a port, long targets; and each address
    // that cannot be used, with its message.
    void decoupage_data()
    {
        QTest::addColumn<QString>("adresse");
        QTest::addColumn<QString>("hote");
        QTest::addColumn<int>("port");
        QTest::addColumn<QString>("cible");
        QTest::addColumn<QByteArray>("ligneHote");
        QTest::addColumn<QString>("erreur");
        const QString nulle = Rapport::MessageAdresseNulle;
        QTest::newRow("defaut") << "http://www.corvane.fr/~corvane/mesures/Tessivo.php?&A=1"
                                << "www.corvane.fr" << 80 << "/~corvane/mesures/Tessivo.php?&A=1"
                                << QByteArray("Host: www.corvane.fr") << "";
        QTest::newRow("port") << "http://h:8080/p?"
                              << "h" << 8080 << "/p?" << QByteArray("Host: h") << "";
        QTest::newRow("https") << "https://h/p?"
                               << "h" << 443 << "/p?" << QByteArray("Host: h") << "";
        QTest::newRow("https et port") << "HTTPS://h:8443/p?"
                                       << "h" << 8443 << "/p?" << QByteArray("Host: h") << "";
        QTest::newRow("sans //") << "h/p?"
                                 << "h" << 80 << "/p?" << QByteArray("Host: h") << "";
        QTest::newRow("cible longue") << u"http://h/" + QString(300, u'a') << "h" << 80
                                      << u"/" + QString(300, u'a') << QByteArray("Host: h") << "";
        QTest::newRow("sans chemin") << "http://h?&LOGIN=x"
                                     << "" << 0 << "" << QByteArray() << "Adresse distante nulle";
        QTest::newRow("vide") << "?&LOGIN=x"
                              << "" << 0 << "" << QByteArray() << "Adresse distante nulle";
        QTest::newRow("commence par /")
            << "/p?"
            << "" << 0 << "" << QByteArray() << "Adresse distante nulle";
        QTest::newRow("hote vide") << "http:///p?"
                                   << "" << 0 << "" << QByteArray() << "Adresse distante nulle";
        QTest::newRow("port faux")
            << "http://h:8o8o/p?"
            << "" << 0 << "" << QByteArray() << "'8o8o' n'est pas une valeur entière correcte";
        QTest::newRow("port vide")
            << "http://h:/p?"
            << "" << 0 << "" << QByteArray() << "'' n'est pas une valeur entière correcte";
        QTest::newRow("IPv6 et port")
            << "http://[::1]:41300/x.php?"
            << "::1" << 41300 << "/x.php?" << QByteArray("Host: [::1]") << "";
        QTest::newRow("IPv6 sans port")
            << "http://[::1]/x.php"
            << "::1" << 80 << "/x.php" << QByteArray("Host: [::1]") << "";
        QTest::newRow("IPv6 en https")
            << "https://[2001:DB8::5]/x"
            << "2001:DB8::5" << 443 << "/x" << QByteArray("Host: [2001:DB8::5]") << "";
        QTest::newRow("nom et port") << "http://h:8080/p"
                                     << "h" << 8080 << "/p" << QByteArray("Host: h") << "";
        QTest::newRow("IPv4 et port")
            << "http://127.0.0.1:8080/p"
            << "127.0.0.1" << 8080 << "/p" << QByteArray("Host: 127.0.0.1") << "";
        QTest::newRow("cible de 300 caracteres")
            << u"http://h/" + QString(299, u'a') << "h" << 80 << u"/" + QString(299, u'a')
            << QByteArray("Host: h") << "";
        QTest::newRow("IPv6, port vide")
            << "http://[::1]:/x"
            << "" << 0 << "" << QByteArray() << "'' n'est pas une valeur entière correcte";
        QTest::newRow("IPv6, port faux")
            << "http://[::1]:8o/x"
            << "" << 0 << "" << QByteArray() << "'8o' n'est pas une valeur entière correcte";
        QTest::newRow("IPv6 sans crochet fermant") << "http://[::1/x"
                                                   << "" << 0 << "" << QByteArray() << nulle;
        QTest::newRow("IPv6 suivi d'autre chose") << "http://[::1]x/p"
                                                  << "" << 0 << "" << QByteArray() << nulle;
        QTest::newRow("crochets vides") << "http://[]/p"
                                        << "" << 0 << "" << QByteArray() << nulle;
        QTest::newRow("IPv4 entre crochets") << "http://[127.0.0.1]/p"
                                             << "" << 0 << "" << QByteArray() << nulle;
        QTest::newRow("IPv6 sans chemin") << "http://[::1]?&LOGIN=x"
                                          << "" << 0 << "" << QByteArray() << nulle;
    }
    void decoupage()
    {
        QFETCH(QString, adresse);
        QFETCH(QString, erreur);
        try {
            const Rapport::Adresse a = Rapport::decouper(adresse);
            QVERIFY2(erreur.isEmpty(), "no error raised");
            QTEST(a.hote, "hote");
            QTEST(int(a.port), "port");
            QTEST(a.cible, "cible");
            const QList<QByteArray> lignes = Rapport::requeteHttp(a, "V=1").split('\n');
            QTEST(lignes.value(1).chopped(1), "ligneHote");
        } catch (const Erreur &e) {
            QCOMPARE(e.message(), erreur);
        }
    }

    // A report to an IPv6 literal reaches our server and Python's on ::1,
    // with the Host line and both addresses readable.
    void ipv6()
    {
        if (!QTcpServer().listen(QHostAddress::LocalHostIPv6))
            QSKIP("no IPv6 loopback here");
        ServeurScenario notre({"HTTP/1.0 200 OK\r\n\r\nOK", {}, ServeurScenario::Fin::Fermer},
                              QHostAddress::LocalHostIPv6);
        ReportClient client;
        QSignalSpy termine(&client, &ReportClient::termine);
        QSignalSpy echec(&client, &ReportClient::echec);
        QVERIFY_THROWS_NO_EXCEPTION(
            client.post(QStringLiteral("http://[::1]:%1/x.php?&LOGIN=a").arg(notre.port()), "V=1"));
        const Issue issue = attendreFin(client, termine, echec);
        QVERIFY(issue.finie);
        QCOMPARE(issue.message, QString());
        QCOMPARE(notre.requetes().size(), 1);
        QVERIFY2(notre.requetes().first().startsWith(
                     "POST /x.php?&LOGIN=a HTTP/1.0\r\nHost: [::1]\r\nAccept: "),
                 notre.requetes().first().constData());
        QCOMPARE(client.adresseDistante(), QStringLiteral("::1"));
        QCOMPARE(client.adresseLocale(), QStringLiteral("::1"));

        ServeurPython python;
        if (!python.demarrer(QStringLiteral("6")))
            QSKIP("python3 is not installed or its server did not start on ::1");
        termine.clear();
        QVERIFY_THROWS_NO_EXCEPTION(
            client.post(QStringLiteral("http://[::1]:%1/echo?&LOGIN=a").arg(python.port()), "V=1"));
        QVERIFY(attendreFin(client, termine, echec).finie);
        QCOMPARE(termine.size(), 1);
        QCOMPARE(client.texteCorps(),
                 QStringLiteral("POST /echo?&LOGIN=a HTTP/1.0\nHost: [::1]\n"));
    }

    void texteAdresse_data()
    {
        QTest::addColumn<QString>("adresse");
        QTest::addColumn<QString>("texte");
        QTest::newRow("IPv4") << "127.0.0.1"
                              << "127.0.0.1";
        QTest::newRow("IPv4 dans IPv6") << "::ffff:192.0.2.7"
                                        << "192.0.2.7";
        QTest::newRow("IPv6 bouclage") << "::1"
                                       << "::1";
        QTest::newRow("IPv6") << "2001:0db8:0:0:0:0:0:1"
                              << "2001:db8::1";
        QTest::newRow("aucune") << ""
                                << "";
    }
    void texteAdresse()
    {
        QFETCH(QString, adresse);
        QTEST(::texteAdresse(QHostAddress(adresse)), "texte");
    }
};

QTEST_GUILESS_MAIN(TstReportFaults)
#include "tst_report_faults.moc"
