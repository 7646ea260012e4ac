// The report without a window: its bytes on the wire, the reply, every
// failure and its message, a real server that is not ours, and TLS.

#include "FinsEnvoi.h"
#include "PiecesRapport.h"
#include "ServeurFixe.h"

#include <common/Erreur.h>
#include <common/StrToInt.h>
#include <reporting/HostLookup.h>
#include <reporting/LocalAddress.h>
#include <reporting/ReplyReader.h>
#include <reporting/ReportClient.h>
#include <reporting/ReportRequest.h>
#include <reporting/ReportSender.h>
#include <settings/Settings.h>

#include <acquisition/SimulatedBoard.h>

#include <QDateTime>
#include <QLocale>
#include <QProcess>
#include <QSignalSpy>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QTimeZone>
#include <QUdpSocket>

#ifdef Q_OS_UNIX
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <memory>

namespace {

const QRegularExpression kDate(QStringLiteral("DATE=\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d&"));

QByteArray sansDate(QByteArray requete)
{
    return QString::fromUtf8(requete).replace(kDate, QStringLiteral("DATE=<date>&")).toUtf8();
}

QByteArray attendue(const QByteArray &cible, const QByteArray &hote, const QByteArray &corps)
{
    const QByteArray corpsDate = QByteArray(corps).replace("<d>", "<date>");
    // Content-Length counts the real date, 19 characters where "<date>" stands.
    const qsizetype longueur = corpsDate.size() - 6 + 19;
    return "POST " + cible + " HTTP/1.0\r\nHost: " + hote +
           "\r\nAccept: www/source, text/html, video/mpeg, image/jpeg, image/x-tiff\r\n"
           "Accept: image/x-rgb, image/x-xbm, image/gif, */*, application/postscript\r\n"
           "Content-type: application/x-www-form-urlencoded\r\nContent-Length: " +
           QByteArray::number(longueur) + "\r\n\r\n" + corpsDate;
}

// A port on loopback that nobody listens on.
quint16 portLibre()
{
    QTcpServer s;
    s.listen(QHostAddress::LocalHost);
    return s.serverPort();
}

// The report with the settings of its own and a value as the board would give it.
struct Envoi
{
    Settings parametres;
    std::optional<quint8> valeur = 90;
    ReportSender envoi{parametres, [this] { return ReportSender::Lecture{valeur, true}; }};

    explicit Envoi(const QString &adresse, const QString &login = QStringLiteral("jean"),
                   const QString &pass = QStringLiteral("secret"))
    {
        parametres.adresse = adresse;
        parametres.login = login;
        parametres.pass = pass;
        envoi.client().setDelais({2000, 2000, 500});
    }

    // Runs one report to its end; true when it completed normally. An error
    // raised at once comes out as the handler's would.
    bool envoyer()
    {
        FinsEnvoi fin(envoi, ReportIssue::Delivered);
        FinsEnvoi echec(envoi, ReportIssue::Failed);
        if (envoi.send() != IssueEnvoi::Lance)
            return false;
        if (!QTest::qWaitFor([&] { return !fin.isEmpty() || !echec.isEmpty(); }, 10000))
            return false;
        return !fin.isEmpty();
    }

    QString reponse() const { return QString::fromUtf8(envoi.client().Body()); }
};

} // namespace

class TstReport final : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // What the server receives, byte for byte, for a table of addresses and
    // fields. The period is given as the period field's text.
    void requeteExacte_data()
    {
        QTest::addColumn<QString>("adresse"); // %1 is the fixture's port
        QTest::addColumn<QString>("login");
        QTest::addColumn<QString>("valdec");
        QTest::addColumn<QString>("periode");
        QTest::addColumn<QByteArray>("requete");
        const QByteArray q = "?&LOGIN=jean&PASS=secret&ACTION=ECRITURE";
        QTest::newRow("chemin du defaut")
            << "http://127.0.0.1:%1/~corvane/mesures/Tessivo.php"
            << "jean"
            << "90"
            << "60"
            << attendue("/~corvane/mesures/Tessivo.php" + q, "127.0.0.1",
                        "VALDEC=90&DATE=<d>&UPDATE=60&NUMERO=1");
        QTest::newRow("adresse avec requete")
            << "http://127.0.0.1:%1/r.php?site=4"
            << "jean"
            << "7"
            << "120"
            << attendue("/r.php?site=4" + q, "127.0.0.1", "VALDEC=7&DATE=<d>&UPDATE=120&NUMERO=1");
        QTest::newRow("login d'espaces")
            << "http://127.0.0.1:%1/r"
            << "   "
            << "255"
            << "1"
            << attendue("/r?&LOGIN=   &PASS=secret&ACTION=ECRITURE", "127.0.0.1",
                        "VALDEC=255&DATE=<d>&UPDATE=1&NUMERO=1");
        QTest::newRow("VALDEC vide")
            << "http://127.0.0.1:%1/r"
            << "jean"
            << ""
            << "60" << attendue("/r" + q, "127.0.0.1", "VALDEC=&DATE=<d>&UPDATE=60&NUMERO=1");
        QTest::newRow("periode pas un nombre")
            << "http://127.0.0.1:%1/r"
            << "jean"
            << "0"
            << "abc" << attendue("/r" + q, "127.0.0.1", "VALDEC=0&DATE=<d>&UPDATE=1&NUMERO=1");
        QTest::newRow("saut de ligne dans l'adresse")
            << "http://127.0.0.1:%1/r\r\nX-Injecte: 1"
            << "jean"
            << "0"
            << "60"
            << attendue("/rX-Injecte: 1" + q, "127.0.0.1", "VALDEC=0&DATE=<d>&UPDATE=60&NUMERO=1");
        QTest::newRow("non ascii")
            << "http://127.0.0.1:%1/é"
            << "josé"
            << "1"
            << "60"
            << attendue("/\xc3\xa9?&LOGIN=jos\xc3\xa9&PASS=secret&ACTION=ECRITURE", "127.0.0.1",
                        "VALDEC=1&DATE=<d>&UPDATE=60&NUMERO=1");
        const QByteArray longue = "/" + QByteArray(300, 'c');
        QTest::newRow("cible de 300 caracteres")
            << QStringLiteral("http://127.0.0.1:%1") + QString::fromLatin1(longue) << "jean"
            << "3"
            << "60" << attendue(longue + q, "127.0.0.1", "VALDEC=3&DATE=<d>&UPDATE=60&NUMERO=1");
    }
    // A change report's two fields: the instant to the millisecond with its
    // offset, which tells apart the two 02:30 of the night the clocks go
    // back, and "+" encoded so that a form reader does not take it for a space.
    void champsChangement_data()
    {
        QTest::addColumn<QDateTime>("moment");
        QTest::addColumn<int>("changements");
        QTest::addColumn<QByteArray>("champs");
        const QTimeZone paris("Europe/Paris");
        QTest::newRow("hiver") << QDateTime(QDate(2026, 12, 12), QTime(14, 3, 7, 120), paris) << 1
                               << QByteArray(
                                      "&CHANGEMENT=1&INSTANT=2026-12-12T14:03:07.120%2B01:00");
        const QDateTime ete = QDateTime(QDate(2026, 10, 25), QTime(0, 30), QTimeZone::utc());
        QTest::newRow("02:30 d'ete")
            << ete.toTimeZone(paris) << 1
            << QByteArray("&CHANGEMENT=1&INSTANT=2026-10-25T02:30:00.000%2B02:00");
        QTest::newRow("02:30 d'hiver")
            << ete.addSecs(3600).toTimeZone(paris) << 1
            << QByteArray("&CHANGEMENT=1&INSTANT=2026-10-25T02:30:00.000%2B01:00");
        QTest::newRow("UTC fusionnes")
            << QDateTime(QDate(2027, 1, 1), QTime(0, 0, 0, 7), QTimeZone::utc()) << 37
            << QByteArray("&CHANGEMENT=37&INSTANT=2027-01-01T00:00:00.007%2B00:00");
        QTest::newRow("decalage negatif")
            << QDateTime(QDate(2026, 6, 1), QTime(23, 59, 59, 999),
                         QTimeZone(-(3 * 3600 + 30 * 60)))
            << 2 << QByteArray("&CHANGEMENT=2&INSTANT=2026-06-01T23:59:59.999-03:30");
    }
    void champsChangement()
    {
        QFETCH(QDateTime, moment);
        QFETCH(int, changements);
        QTEST(Rapport::champsChangement(changements, Rapport::instant(moment)), "champs");
    }

    void requeteExacte()
    {
        QFETCH(QString, adresse);
        QFETCH(QString, login);
        QFETCH(QString, valdec);
        QFETCH(QString, periode);
        ServeurFixe serveur;
        Envoi e(adresse.arg(serveur.port()), login);
        // The byte the text stands for; none for an empty text.
        e.valeur = valdec.isEmpty() ? std::nullopt
                                    : std::optional<quint8>(static_cast<quint8>(valdec.toUInt()));
        e.parametres.periode = lireEntier(periode).value_or(Settings::PeriodeMin);
        QVERIFY(e.envoyer());
        QCOMPARE(serveur.requetes().size(), 1);
        QTEST(sansDate(serveur.requetes().first()), "requete");
    }

    void lectureReponse_data()
    {
        QTest::addColumn<QByteArray>("reponse");
        QTest::addColumn<int>("statut");
        QTest::addColumn<QByteArray>("corps");
        QTest::addColumn<bool>("complet");
        QTest::newRow("CRLF") << QByteArray("HTTP/1.0 200 OK\r\nA: b\r\n\r\nbonjour\r\n") << 200
                              << QByteArray("bonjour\r\n") << true;
        QTest::newRow("LF") << QByteArray("HTTP/1.1 200 OK\nA: b\n\nbonjour") << 200
                            << QByteArray("bonjour") << true;
        QTest::newRow("sans en-tetes")
            << QByteArray("HTTP/1.0 204\r\n\r\n") << 204 << QByteArray() << true;
        QTest::newRow("404") << QByteArray("HTTP/1.0 404 Not Found\r\n\r\nabsent") << 404
                             << QByteArray("absent") << true;
        QTest::newRow("500") << QByteArray("HTTP/1.0 500 Oups\r\n\r\npanne") << 500
                             << QByteArray("panne") << true;
        QTest::newRow("statut illisible")
            << QByteArray("BONJOUR\r\n\r\nx") << 0 << QByteArray("x") << true;
        QTest::newRow("binaire") << QByteArray("HTTP/1.0 200\r\n\r\n\x00\xff\n\r\n", 21) << 200
                                 << QByteArray("\x00\xff\n\r\n", 5) << true;
        QTest::newRow("coupee") << QByteArray("HTTP/1.0 200 OK\r\nContent-Ty") << 200
                                << QByteArray() << false;
    }
    void lectureReponse()
    {
        QFETCH(QByteArray, reponse);
        // Byte by byte and whole must read the same.
        for (const bool parOctet : {false, true}) {
            ReplyReader r;
            if (parOctet) {
                for (char c : reponse)
                    QVERIFY(r.lire(QByteArrayView(&c, 1)));
            } else {
                QVERIFY(r.lire(reponse));
            }
            QTEST(r.statut(), "statut");
            QTEST(r.corps(), "corps");
            QTEST(r.enTetesLus(), "complet");
        }
    }

    void corpsBorne()
    {
        ReplyReader r(10);
        QVERIFY(r.lire("HTTP/1.0 200\r\n\r\n0123456789ABCDEF"));
        QVERIFY(r.lire("GHIJ"));
        QCOMPARE(r.corps(), QByteArray("0123456789"));
        QCOMPARE(r.tailleCorps(), 20);
        QVERIFY(r.tronque());
        ReplyReader enTetesSansFin;
        QVERIFY(!enTetesSansFin.lire(QByteArray(ReplyReader::LimiteEnTetes + 1, 'a')));
    }

    // Retry-After in seconds or as a date; what is neither asks for no wait
    // (the report is then tried at the next period, as without it).
    void retryAfter_data()
    {
        QTest::addColumn<QByteArray>("value");
        QTest::addColumn<qint64>("low");
        QTest::addColumn<qint64>("high");
        const QByteArray inAMinute = QLocale::c()
                                         .toString(QDateTime::currentDateTimeUtc().addSecs(60),
                                                   QStringLiteral("ddd, dd MMM yyyy hh:mm:ss"))
                                         .toLatin1() +
                                     " GMT";
        QTest::newRow("seconds") << QByteArray("120") << 120LL << 120LL;
        QTest::newRow("zero") << QByteArray("0") << 0LL << 0LL;
        QTest::newRow("a date a minute ahead") << inAMinute << 55LL << 60LL;
        QTest::newRow("a date past") << QByteArray("Sun, 06 Nov 1994 08:49:37 GMT") << 0LL << 0LL;
        QTest::newRow("negative") << QByteArray("-5") << -1LL << -1LL;
        QTest::newRow("signed") << QByteArray("+5") << -1LL << -1LL;
        QTest::newRow("not a number") << QByteArray("bientôt") << -1LL << -1LL;
        QTest::newRow("absent") << QByteArray() << -1LL << -1LL;
        QTest::newRow("the first of two") << QByteArray("3\r\nRetry-After: 9") << 3LL << 3LL;
    }
    void retryAfter()
    {
        QFETCH(QByteArray, value);
        QFETCH(qint64, low);
        QFETCH(qint64, high);
        ReplyReader r;
        const QByteArray reponse =
            "HTTP/1.0 503 Service Unavailable\r\n" +
            (value.isNull() ? QByteArray() : "Retry-After: " + value + "\r\n") + QByteArray("\r\n");
        QVERIFY(r.lire(reponse));
        QVERIFY2(r.retryAfter() >= low && r.retryAfter() <= high,
                 qPrintable(QString::number(r.retryAfter())));
    }

    // Whatever the status, the reply's body and both ends of the connection
    // are what the report ends with; a redirection is not followed.
    void reponseRecue_data()
    {
        QTest::addColumn<QByteArray>("reponse");
        QTest::addColumn<QString>("corps");
        QTest::newRow("200") << QByteArray("HTTP/1.0 200 OK\r\n\r\nEnregistré") << "Enregistré";
        QTest::newRow("404") << QByteArray("HTTP/1.0 404 Not Found\r\n\r\nabsent") << "absent";
        QTest::newRow("500") << QByteArray("HTTP/1.0 500 Oups\r\n\r\npanne") << "panne";
        QTest::newRow("corps vide") << QByteArray("HTTP/1.0 200 OK\r\n\r\n") << "";
    }
    void reponseRecue()
    {
        QFETCH(QByteArray, reponse);
        ServeurFixe serveur;
        serveur.repondre(reponse);
        Envoi e(QStringLiteral("http://127.0.0.1:%1/r").arg(serveur.port()));
        FinsEnvoi echec(e.envoi, ReportIssue::Failed);
        QVERIFY(e.envoyer());
        QTEST(e.reponse(), "corps");
        QCOMPARE(e.envoi.client().adresseDistante(), QStringLiteral("127.0.0.1"));
        QCOMPARE(e.envoi.client().adresseLocale(), QStringLiteral("127.0.0.1"));
        QVERIFY(!e.envoi.enCours());
        QVERIFY(echec.isEmpty());
        QCOMPARE(serveur.requetes().size(), 1);
    }

    // An empty login or password sends nothing, leaves the timer running and
    // uses no number: the next report is number 1.
    void refusSansLogin()
    {
        ServeurFixe serveur;
        for (const auto &[login, pass] : {std::pair{QString(), QStringLiteral("x")},
                                          std::pair{QStringLiteral("x"), QString()}}) {
            PiecesRapport moteur;
            Settings s = moteur.settings();
            s.adresse = QStringLiteral("http://127.0.0.1:%1/r").arg(serveur.port());
            s.login = login;
            s.pass = pass;
            moteur.applySettings(s);
            moteur.sendSchedule().activerTimer(true);
            QSignalSpy refus(&moteur.reportSender(), &ReportSender::identifiantsManquants);
            QSignalSpy avant(&moteur.reportSender(), &ReportSender::avantEnvoi);
            QCOMPARE(moteur.reportSender().send(), IssueEnvoi::Refuse);
            QCOMPARE(refus.size(), 1);
            QVERIFY(avant.isEmpty());
            QVERIFY(moteur.sendSchedule().TimerLecture().isActive());
            QVERIFY(!moteur.reportSender().enCours());
            QCOMPARE(moteur.reportSender().CompteurRapports(), 0);
            moteur.stop();
        }
        QTest::qWait(50);
        QVERIFY(serveur.requetes().isEmpty());
        Envoi e(QStringLiteral("http://127.0.0.1:%1/r").arg(serveur.port()));
        QVERIFY(e.envoyer());
        QVERIFY(serveur.requetes().first().endsWith("&NUMERO=1"));
    }

    // Every failure: its message (raised at once, or told when the exchange
    // fails), the period the error box adds, and the state it leaves.
    void echecs_data()
    {
        QTest::addColumn<QString>("adresse"); // %1: a port nobody listens on, %2: the fixture's
        QTest::addColumn<int>("mode");
        QTest::addColumn<bool>("aussitot"); // raised by send itself
        QTest::addColumn<QString>("message");
        QTest::addColumn<QString>("boite");
        QTest::newRow("refusee") << "http://127.0.0.1:%1/r" << 0 << false << "Connexion échoué"
                                 << "Connexion échoué.";
        QTest::newRow("hote inconnu")
            << "http://hote-inexistant.invalid/r" << 0 << false << "Adresse distante nulle"
            << "Adresse distante nulle.";
        QTest::newRow("sans chemin")
            << "http://127.0.0.1:%2" << 0 << true << "Adresse distante nulle"
            << "Adresse distante nulle.";
        QTest::newRow("adresse vide") << "" << 0 << true << "Adresse distante nulle"
                                      << "Adresse distante nulle.";
        QTest::newRow("port faux") << "http://127.0.0.1:8o8o/r" << 0 << true
                                   << "'8o8o' n'est pas une valeur entière correcte"
                                   << "'8o8o' n'est pas une valeur entière correcte.";
        QTest::newRow("serveur muet")
            << "http://127.0.0.1:%2/r" << int(ServeurFixe::Mode::Silence) << false
            << ReportClient::MessageDelaiReponse << ReportClient::MessageDelaiReponse + u'.';
        QTest::newRow("coupe en pleine ligne")
            << "http://127.0.0.1:%2/r" << int(ServeurFixe::Mode::CouperEnPleineLigne) << false
            << ReportClient::MessageReponseIncomplete
            << ReportClient::MessageReponseIncomplete + u'.';
    }
    void echecs()
    {
        QFETCH(QString, adresse);
        QFETCH(int, mode);
        QFETCH(bool, aussitot);
        QFETCH(QString, message);
        ServeurFixe serveur;
        serveur.mode(static_cast<ServeurFixe::Mode>(mode));
        PiecesRapport moteur;
        Settings s = moteur.settings();
        s.login = QStringLiteral("jean");
        s.adresse = QString(adresse)
                        .replace(QStringLiteral("%1"), QString::number(portLibre()))
                        .replace(QStringLiteral("%2"), QString::number(serveur.port()));
        moteur.applySettings(s);
        ReportSender &envoi = moteur.reportSender();
        envoi.client().setDelais({2000, 2000, 500});
        moteur.sendSchedule().activerTimer(true);
        FinsEnvoi fin(envoi, ReportIssue::Delivered);
        FinsEnvoi echec(envoi, ReportIssue::Failed);

        QString vu;
        try {
            QCOMPARE(envoi.send(), IssueEnvoi::Lance);
            QVERIFY2(!aussitot, "no error raised");
            QVERIFY(echec.wait(10000));
            QCOMPARE(echec.size(), 1);
            vu = echec.first().first().toString();
        } catch (const Erreur &e) {
            QVERIFY2(aussitot, qPrintable(e.message()));
            vu = e.message();
        }
        QCOMPARE(vu, message);
        QTEST(texteBoiteErreur(vu), "boite");

        // The timer stays off, nothing else comes, the number is used up.
        QTest::qWait(20);
        QVERIFY(fin.isEmpty());
        QCOMPARE(echec.size(), aussitot ? 0 : 1);
        QVERIFY(!envoi.enCours());
        QVERIFY(!moteur.sendSchedule().TimerLecture().isActive());
        QCOMPARE(envoi.CompteurRapports(), 1);

        ServeurFixe suivant;
        s.adresse = QStringLiteral("http://127.0.0.1:%1/r").arg(suivant.port());
        moteur.applySettings(s);
        QCOMPARE(envoi.send(), IssueEnvoi::Lance);
        QVERIFY(fin.wait(10000));
        QVERIFY(suivant.requetes().first().endsWith("&NUMERO=2"));
    }

    // A connection that never completes: a listener whose one-place queue is
    // already taken drops every further handshake, so the attempt just waits.
    void delaiConnexion()
    {
#ifdef Q_OS_UNIX
        const int ecoute = ::socket(AF_INET, SOCK_STREAM, 0);
        QVERIFY(ecoute >= 0);
        sockaddr_in adresse{};
        adresse.sin_family = AF_INET;
        adresse.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t taille = sizeof adresse;
        QCOMPARE(::bind(ecoute, reinterpret_cast<sockaddr *>(&adresse), taille), 0);
        QCOMPARE(::listen(ecoute, 0), 0);
        QCOMPARE(::getsockname(ecoute, reinterpret_cast<sockaddr *>(&adresse), &taille), 0);
        const quint16 port = ntohs(adresse.sin_port);
        QTcpSocket occupant;
        occupant.connectToHost(QHostAddress::LocalHost, port);
        QVERIFY(occupant.waitForConnected(2000));

        ReportClient client;
        client.setDelais({2000, 300, 2000});
        QSignalSpy echec(&client, &ReportClient::echec);
        client.post(QStringLiteral("http://127.0.0.1:%1/r").arg(port), "VALDEC=1");
        QVERIFY(echec.wait(5000));
        ::close(ecoute);
        QCOMPARE(echec.first().first().toString(), ReportClient::MessageDelaiConnexion);
        QVERIFY(!client.occupe());
#else
        QSKIP("needs a POSIX listener");
#endif
    }

    // A name server that never answers. The test runs itself again in a mount
    // namespace of its own whose resolv.conf names a silent loopback server,
    // so the real name lookup hangs and the machine's resolver is untouched.
    void delaiRecherche()
    {
        const QHostAddress muet(QStringLiteral("127.0.0.77"));
        if (qEnvironmentVariableIsSet("TESSIVO_RESOLVEUR_MUET")) {
            QUdpSocket serveurDeNoms;
            QVERIFY(serveurDeNoms.bind(muet, 53));
            ReportClient client;
            client.setDelais({300, 2000, 2000});
            QSignalSpy echec(&client, &ReportClient::echec);
            client.post(QStringLiteral("http://hote-muet.invalid/r"), "VALDEC=1");
            QVERIFY(echec.wait(5000));
            if (!serveurDeNoms.hasPendingDatagrams())
                QSKIP("the name service here does not ask the servers of resolv.conf");
            QCOMPARE(echec.first().first().toString(), ReportClient::MessageDelaiRecherche);
            return;
        }
        const QString unshare = QStandardPaths::findExecutable(QStringLiteral("unshare"));
        if (unshare.isEmpty())
            QSKIP("unshare is not installed");
        QTemporaryDir dossier;
        QFile resolv(dossier.filePath(QStringLiteral("resolv.conf")));
        QVERIFY(resolv.open(QIODevice::WriteOnly));
        resolv.write("nameserver 127.0.0.77\noptions timeout:1 attempts:1\n");
        resolv.close();

        QProcess enfant;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("TESSIVO_RESOLVEUR_MUET"), QStringLiteral("1"));
        enfant.setProcessEnvironment(env);
        enfant.setProcessChannelMode(QProcess::MergedChannels);
        enfant.start(unshare,
                     {QStringLiteral("--mount"), QStringLiteral("sh"), QStringLiteral("-c"),
                      QStringLiteral("mount --bind \"$1\" /etc/resolv.conf || exit 77; "
                                     "exec \"$2\" delaiRecherche"),
                      QStringLiteral("sh"), resolv.fileName(),
                      QCoreApplication::applicationFilePath()});
        QVERIFY(enfant.waitForFinished(30000));
        const QByteArray sortie = enfant.readAll();
        if (enfant.exitCode() != 0 && !sortie.contains("TstReport::delaiRecherche"))
            QSKIP(qPrintable(u"no mount namespace here: " + QString::fromUtf8(sortie).trimmed()));
        QVERIFY2(enfant.exitCode() == 0, sortie.constData());
        if (sortie.contains("SKIP   : TstReport::delaiRecherche"))
            QSKIP(sortie.mid(sortie.indexOf("SKIP   : ")).constData());
        QVERIFY2(sortie.contains("PASS   : TstReport::delaiRecherche"), sortie.constData());
    }

    // One report at a time; stopping the engine drops the one under way
    // without a word.
    void unRapportALaFois()
    {
        ServeurFixe serveur;
        serveur.mode(ServeurFixe::Mode::Silence);
        auto moteur = std::make_unique<PiecesRapport>();
        Settings s = moteur->settings();
        s.adresse = QStringLiteral("http://127.0.0.1:%1/r").arg(serveur.port());
        moteur->applySettings(s);
        ReportSender &envoi = moteur->reportSender();
        envoi.client().setDelais({2000, 2000, 60000});
        FinsEnvoi fin(envoi, ReportIssue::Delivered);
        FinsEnvoi echec(envoi, ReportIssue::Failed);
        QCOMPARE(envoi.send(), IssueEnvoi::Lance);
        QCOMPARE(envoi.send(), IssueEnvoi::Ignore);
        QCOMPARE(envoi.CompteurRapports(), 1);
        QTRY_COMPARE(serveur.requetes().size(), 1);
        moteur->stop();
        QVERIFY(!envoi.enCours());
        QVERIFY(!envoi.client().occupe());
        QTest::qWait(50);
        moteur.reset();
        QTest::qWait(50);
        QVERIFY(fin.isEmpty());
        QVERIFY(echec.isEmpty());
    }

    void adresseLocale()
    {
        const QHostAddress bouclage(QStringLiteral("127.0.1.1"));
        const QHostAddress reseau(QStringLiteral("192.0.2.7"));
        const QHostAddress v6(QStringLiteral("2001:db8::1"));
        QCOMPARE(choisirAdresseLocale({reseau}, {}), QStringLiteral("192.0.2.7"));
        QCOMPARE(choisirAdresseLocale({v6, reseau}, {}), QStringLiteral("192.0.2.7"));
        QCOMPARE(choisirAdresseLocale({bouclage}, {reseau}), QStringLiteral("192.0.2.7"));
        QCOMPARE(choisirAdresseLocale({}, {reseau}), QStringLiteral("192.0.2.7"));
        QCOMPARE(choisirAdresseLocale({bouclage}, {}), QStringLiteral("127.0.1.1"));
        QCOMPARE(choisirAdresseLocale({}, {}), QString());
    }

    // A name lookup abandoned while still under way (the program stopped
    // while the name service is slow, a report dropped mid-lookup) delivers
    // nothing and leaves nothing behind: under LeakSanitizer the suite's exit
    // fails if a lookup kept anything of ours.
    void rechercheAbandonnee()
    {
        int recues = 0;
        {
            QObject contexte;
            demanderAdresseLocale(&contexte, [&](const QString &) { ++recues; });
            demanderAdresseLocale(&contexte, [&](const QString &) { ++recues; });
        }
        {
            ReportClient client;
            client.post(QStringLiteral("http://nom-qui-ne-repond-pas.invalid/p?"), "VALDEC=1");
            QVERIFY(client.occupe());
        }
        {
            HostLookup recherche;
            QSignalSpy trouve(&recherche, &HostLookup::found);
            recherche.lookUp(QStringLiteral("nom-abandonne.invalid"));
            recherche.abort();
            QVERIFY(!recherche.isRunning());
            // Restarted: only the last name's answer comes.
            recherche.lookUp(QStringLiteral("autre-nom.invalid"));
            recherche.lookUp(QStringLiteral("localhost"));
            QVERIFY(trouve.wait(30000));
            QCOMPARE(trouve.size(), 1);
            QCOMPARE(trouve.at(0).at(0).value<QHostInfo>().hostName(), QStringLiteral("localhost"));
            QVERIFY(!recherche.isRunning());
        }
        QCoreApplication::processEvents();
        QCOMPARE(recues, 0);

        // A program that ends before its lookups' answers are delivered.
        QProcess aide;
        aide.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        aide.start(QStringLiteral(TESSIVO_AIDE_RECHERCHE), QStringList());
        QVERIFY(aide.waitForFinished(60000));
        QCOMPARE(aide.exitStatus(), QProcess::NormalExit);
        QCOMPARE(aide.exitCode(), 0);
    }

    // A server that is not ours (Python's http.server) sees every field; the
    // value is the one the engine read from the board.
    void serveurPython()
    {
        const QString python = QStandardPaths::findExecutable(QStringLiteral("python3"));
        if (python.isEmpty())
            QSKIP("python3 is not installed");
        QProcess serveur;
        serveur.setProcessChannelMode(QProcess::SeparateChannels);
        serveur.start(python, {QStringLiteral(TESSIVO_SERVEUR_TEST), QStringLiteral("champs")});
        QVERIFY(serveur.waitForReadyRead(10000));
        const QByteArray port = serveur.readLine().trimmed();
        QVERIFY(!port.isEmpty());

        SimulatedBoard::partagee()->fixerEntrees(90);
        PiecesRapport moteur;
        Settings s = moteur.settings();
        s.login = QStringLiteral("jean");
        s.pass = QStringLiteral("secret");
        s.periode = 120;
        s.adresse = u"http://127.0.0.1:" + QString::fromLatin1(port) + u"/tessivo.php";
        s.peripheriques = {{2, QStringLiteral("simulation")}};
        moteur.applySettings(s);
        QSignalSpy lues(&moteur.portSwitch(), &PortSwitch::entreesLues);
        QVERIFY(moteur.portSwitch().press(QStringLiteral("COM2")));
        QTRY_COMPARE(moteur.value(), std::optional<quint8>(90));

        FinsEnvoi fin(moteur.reportSender(), ReportIssue::Delivered);
        QCOMPARE(moteur.reportSender().send(), IssueEnvoi::Lance);
        const bool recu = fin.wait(10000);
        const QString vu = QString::fromUtf8(moteur.reportSender().client().Body());
        moteur.stop();
        serveur.kill();
        serveur.waitForFinished();
        QVERIFY(recu);
        QVERIFY2(vu.contains(u"chemin=/tessivo.php"), qPrintable(vu));
        QVERIFY2(vu.contains(u"LOGIN=jean PASS=secret ACTION=ECRITURE"), qPrintable(vu));
        QVERIFY2(vu.contains(u"VALDEC=90 UPDATE=120 NUMERO=1"), qPrintable(vu));
        QVERIFY2(
            QRegularExpression(QStringLiteral("DATE=\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d"))
                .match(vu)
                .hasMatch(),
            qPrintable(vu));
        QVERIFY2(vu.contains(u"type=application/x-www-form-urlencoded"), qPrintable(vu));
    }

    void tls()
    {
        if (!QSslSocket::supportsSsl())
            QSKIP("no TLS backend");
        const QString python = QStandardPaths::findExecutable(QStringLiteral("python3"));
        const QString openssl = QStandardPaths::findExecutable(QStringLiteral("openssl"));
        if (python.isEmpty() || openssl.isEmpty())
            QSKIP("python3 or openssl is not installed");
        QTemporaryDir dossier;
        const QString cert = dossier.filePath(QStringLiteral("cert.pem"));
        const QString cle = dossier.filePath(QStringLiteral("cle.pem"));
        QProcess gen;
        gen.start(openssl,
                  {QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-newkey"),
                   QStringLiteral("rsa:2048"), QStringLiteral("-nodes"), QStringLiteral("-days"),
                   QStringLiteral("2"), QStringLiteral("-subj"), QStringLiteral("/CN=localhost"),
                   QStringLiteral("-addext"), QStringLiteral("subjectAltName=DNS:localhost"),
                   QStringLiteral("-keyout"), cle, QStringLiteral("-out"), cert});
        QVERIFY(gen.waitForFinished(60000));
        QCOMPARE(gen.exitCode(), 0);

        QProcess serveur;
        serveur.start(python,
                      {QStringLiteral(TESSIVO_SERVEUR_TEST), QStringLiteral("champs"), cert, cle});
        QVERIFY(serveur.waitForReadyRead(10000));
        const QString port = QString::fromLatin1(serveur.readLine().trimmed());
        const QString adresse = u"https://localhost:" + port + u"/r.php";

        // A self-signed certificate is refused, and the password never leaves.
        {
            Envoi e(adresse);
            FinsEnvoi echec(e.envoi, ReportIssue::Failed);
            QVERIFY(!e.envoyer());
            QCOMPARE(echec.size(), 1);
            const QString message = echec.first().first().toString();
            QVERIFY2(message.startsWith(u"Échec de la connexion sécurisée : "),
                     qPrintable(message));
        }

        // Trusted, the same certificate passes, host name checked.
        const QSslConfiguration avant = QSslConfiguration::defaultConfiguration();
        QSslConfiguration confiance = avant;
        confiance.addCaCertificates(cert);
        QSslConfiguration::setDefaultConfiguration(confiance);
        Envoi e(adresse);
        const bool reussi = e.envoyer();
        QSslConfiguration::setDefaultConfiguration(avant);
        serveur.kill();
        serveur.waitForFinished();
        QVERIFY(reussi);
        QVERIFY2(e.reponse().contains(u"NUMERO=1"), qPrintable(e.reponse()));
    }
};

QTEST_GUILESS_MAIN(TstReport)
#include "tst_report.moc"
