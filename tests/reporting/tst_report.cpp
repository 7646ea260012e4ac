// The report without a window: its bytes on the wire, the reply, every
// failure and its message, a real server that is not ours, and TLS.

#include "EndedReports.h"
#include "FixedReplyServer.h"
#include "ReportParts.h"

#include <common/Error.h>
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

// Matches the date field as the report writes it, 19 characters of "yyyy-MM-dd hh:mm:ss" followed
// by "&", so requests can be compared without depending on the clock.
const QRegularExpression kDate(QStringLiteral("DATE=\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d&"));

QByteArray withoutDate(QByteArray request)
{
    // Each match becomes "DATE=<date>&"; going through QString decodes and re-encodes the bytes as
    // UTF-8, which leaves the tables' UTF-8 rows unchanged.
    return QString::fromUtf8(request).replace(kDate, QStringLiteral("DATE=<date>&")).toUtf8();
}

QByteArray expected(const QByteArray &target, const QByteArray &host, const QByteArray &body)
{
    // The tables write "<d>" for short; it is widened to the "<date>" that withoutDate leaves, so
    // both sides carry the same placeholder.
    const QByteArray bodyWithDate = QByteArray(body).replace("<d>", "<date>");
    // Content-Length counts the real date, 19 characters where "<date>" stands.
    const qsizetype length = bodyWithDate.size() - 6 + 19;
    // For "VALDEC=90&DATE=<d>&UPDATE=60&NUMERO=1" the placeholder body is 40 bytes, so
    // Content-Length is 40 - 6 + 19 = 53. The request is HTTP/1.0 with a Host header and two
    // Accept lines.
    return "POST " + target + " HTTP/1.0\r\nHost: " + host +
           "\r\nAccept: www/source, text/html, video/mpeg, image/jpeg, image/x-tiff\r\n"
           "Accept: image/x-rgb, image/x-xbm, image/gif, */*, application/postscript\r\n"
           "Content-type: application/x-www-form-urlencoded\r\nContent-Length: " +
           QByteArray::number(length) + "\r\n\r\n" + bodyWithDate;
}

// A port on loopback that nobody listens on.
quint16 freePort()
{
    // The server is destroyed when the function returns, so the port it was given is left with no
    // listener.
    QTcpServer s;
    s.listen(QHostAddress::LocalHost);
    return s.serverPort();
}

// The report with the settings of its own and a value as the board would give it.
struct Dispatch
{
    // Declared before sending, which is built holding a reference to it; members are constructed
    // in declaration order.
    Settings settings;
    // Empty means no byte was read; exactRequest sets it per row.
    std::optional<quint8> value = 90;
    // The lambda reads value each time it is called, so a change to value after construction shows
    // in the next report; the reading is always marked valid.
    ReportSender sending{settings, [this] { return ReportSender::CurrentReading{value, true}; }};

    explicit Dispatch(const QString &address, const QString &login = QStringLiteral("jean"),
                      const QString &pass = QStringLiteral("secret"))
    {
        settings.address = address;
        settings.login = login;
        settings.pass = pass;
        // The order is lookup, connect, reply in milliseconds, as connectTimeout and
        // delaiRecherche shorten the second and the first; the 500 ms reply limit keeps a silent
        // server's failure quick.
        sending.client().setTimeouts({2000, 2000, 500});
    }

    // Runs one report to its end; true when it completed normally. An error
    // raised at once comes out as the handler's would.
    bool send()
    {
        // Both trackers are connected before send, so a report that ends during the call is still
        // counted.
        EndedReports end(sending, ReportIssue::Delivered);
        EndedReports failure(sending, ReportIssue::Failed);
        // Refuse or Ignore means no exchange took place, which counts as not completed.
        if (sending.send() != SendOutcome::Started)
            return false;
        // The wait is bounded at 10 s: a report that ends neither way by then counts as failed.
        if (!QTest::qWaitFor([&] { return !end.isEmpty() || !failure.isEmpty(); }, 10000))
            return false;
        return !end.isEmpty();
    }

    // The body the server sent back, read as UTF-8.
    QString reply() const { return QString::fromUtf8(sending.client().Body()); }
};

} // namespace

// Each slot builds its own server and sender, so a failure in one leaves nothing running for the
// next.
class TstReport final : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // What the server receives, byte for byte, for a table of addresses and
    // fields. The period is given as the period field's text.
    void exactRequest_data()
    {
        // Filled with QString::arg, so %1 takes the port of the server made in exactRequest.
        QTest::addColumn<QString>("address"); // %1 is the fixture's port
        QTest::addColumn<QString>("login");
        QTest::addColumn<QString>("valdec");
        QTest::addColumn<QString>("period");
        QTest::addColumn<QByteArray>("request");
        const QByteArray q = "?&LOGIN=jean&PASS=secret&ACTION=ECRITURE";
        // The default path, sent unchanged as the target.
        QTest::newRow("chemin du defaut")
            << "http://127.0.0.1:%1/~corvane/mesures/Tessivo.php"
            << "jean"
            << "90"
            << "60"
            << expected("/~corvane/mesures/Tessivo.php" + q, "127.0.0.1",
                        "VALDEC=90&DATE=<d>&UPDATE=60&NUMERO=1");
        QTest::newRow("adresse avec requete")
            << "http://127.0.0.1:%1/r.php?site=4"
            << "jean"
            << "7"
            << "120"
            << expected("/r.php?site=4" + q, "127.0.0.1", "VALDEC=7&DATE=<d>&UPDATE=120&NUMERO=1");
        // A login made only of spaces is sent as it stands, neither trimmed nor encoded, and is
        // not refused as empty.
        QTest::newRow("login d'espaces")
            << "http://127.0.0.1:%1/r"
            << "   "
            << "255"
            << "1"
            << expected("/r?&LOGIN=   &PASS=secret&ACTION=ECRITURE", "127.0.0.1",
                        "VALDEC=255&DATE=<d>&UPDATE=1&NUMERO=1");
        // An empty text gives no byte, and the field then goes out with an empty value.
        QTest::newRow("VALDEC vide")
            << "http://127.0.0.1:%1/r"
            << "jean"
            << ""
            << "60" << expected("/r" + q, "127.0.0.1", "VALDEC=&DATE=<d>&UPDATE=60&NUMERO=1");
        // "abc" does not parse, so the period falls back to Settings::MinPeriod, which goes out as
        // UPDATE=1.
        QTest::newRow("periode pas un nombre")
            << "http://127.0.0.1:%1/r"
            << "jean"
            << "0"
            << "abc" << expected("/r" + q, "127.0.0.1", "VALDEC=0&DATE=<d>&UPDATE=1&NUMERO=1");
        // CR and LF disappear from the target, so "X-Injecte: 1" stays part of the path and never
        // becomes a header line.
        QTest::newRow("saut de ligne dans l'adresse")
            << "http://127.0.0.1:%1/r\r\nX-Injecte: 1"
            << "jean"
            << "0"
            << "60"
            << expected("/rX-Injecte: 1" + q, "127.0.0.1", "VALDEC=0&DATE=<d>&UPDATE=60&NUMERO=1");
        // Non-ASCII characters in the path and the login go out as their raw UTF-8 bytes, not
        // percent-encoded.
        QTest::newRow("non ascii")
            << "http://127.0.0.1:%1/é"
            << "josé"
            << "1"
            << "60"
            << expected("/\xc3\xa9?&LOGIN=jos\xc3\xa9&PASS=secret&ACTION=ECRITURE", "127.0.0.1",
                        "VALDEC=1&DATE=<d>&UPDATE=60&NUMERO=1");
        // A 300-character path must be sent whole, without being cut.
        const QByteArray longPath = "/" + QByteArray(300, 'c');
        QTest::newRow("cible de 300 caracteres")
            << QStringLiteral("http://127.0.0.1:%1") + QString::fromLatin1(longPath) << "jean"
            << "3"
            << "60" << expected(longPath + q, "127.0.0.1", "VALDEC=3&DATE=<d>&UPDATE=60&NUMERO=1");
    }
    // A change report's two fields: the instant to the millisecond with its
    // offset, which tells apart the two 02:30 of the night the clocks go
    // back, and "+" encoded so that a form reader does not take it for a space.
    void changeFields_data()
    {
        QTest::addColumn<QDateTime>("moment");
        QTest::addColumn<int>("changes");
        QTest::addColumn<QByteArray>("fields");
        // 2026-10-25 is the night Paris clocks go back, as the two 02:30 rows show.
        const QTimeZone paris("Europe/Paris");
        // In winter Paris is at +01:00; the 120 ms stay as ".120", and "+" goes out as %2B.
        QTest::newRow("hiver") << QDateTime(QDate(2026, 12, 12), QTime(14, 3, 7, 120), paris) << 1
                               << QByteArray(
                                      "&CHANGEMENT=1&INSTANT=2026-12-12T14:03:07.120%2B01:00");
        // 00:30 UTC that night is 02:30 in Paris at +02:00, before the change.
        const QDateTime summer = QDateTime(QDate(2026, 10, 25), QTime(0, 30), QTimeZone::utc());
        QTest::newRow("02:30 d'ete")
            << summer.toTimeZone(paris) << 1
            << QByteArray("&CHANGEMENT=1&INSTANT=2026-10-25T02:30:00.000%2B02:00");
        // One hour later, 01:30 UTC is 02:30 again in Paris, now at +01:00: the same wall time is
        // told apart only by its offset.
        QTest::newRow("02:30 d'hiver")
            << summer.addSecs(3600).toTimeZone(paris) << 1
            << QByteArray("&CHANGEMENT=1&INSTANT=2026-10-25T02:30:00.000%2B01:00");
        // UTC is written "+00:00" (encoded %2B00:00), not "Z"; a count of 37 goes out as it is,
        // and 7 ms as ".007".
        QTest::newRow("UTC fusionnes")
            << QDateTime(QDate(2027, 1, 1), QTime(0, 0, 0, 7), QTimeZone::utc()) << 37
            << QByteArray("&CHANGEMENT=37&INSTANT=2027-01-01T00:00:00.007%2B00:00");
        // A negative offset keeps its "-" sign unencoded and its half hour: -3.5 hours gives
        // -03:30.
        QTest::newRow("decalage negatif")
            << QDateTime(QDate(2026, 6, 1), QTime(23, 59, 59, 999),
                         QTimeZone(-(3 * 3600 + 30 * 60)))
            << 2 << QByteArray("&CHANGEMENT=2&INSTANT=2026-06-01T23:59:59.999-03:30");
    }
    void changeFields()
    {
        QFETCH(QDateTime, moment);
        QFETCH(int, changes);
        // instant formats the moment, then changeFields prefixes CHANGEMENT with the count; the
        // result must equal the row's bytes.
        QTEST(ReportRequest::changeFields(changes, ReportRequest::instant(moment)), "fields");
    }

    void exactRequest()
    {
        QFETCH(QString, address);
        QFETCH(QString, login);
        QFETCH(QString, valdec);
        QFETCH(QString, period);
        FixedReplyServer server;
        // The row's address gets this server's port; the password keeps Dispatch's default.
        Dispatch e(address.arg(server.port()), login);
        // The byte the text stands for; none for an empty text.
        e.value = valdec.isEmpty() ? std::nullopt
                                   : std::optional<quint8>(static_cast<quint8>(valdec.toUInt()));
        // A period text that is not an integer falls back to Settings::MinPeriod.
        e.settings.period = parseInteger(period).value_or(Settings::MinPeriod);
        QVERIFY(e.send());
        QCOMPARE(server.requests().size(), 1);
        // The date is masked on the received side, since expected already carries the placeholder.
        QTEST(withoutDate(server.requests().first()), "request");
    }

    void replyReading_data()
    {
        QTest::addColumn<QByteArray>("reply");
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<bool>("isComplete");
        // The body is everything after the blank line, so its trailing CRLF is kept.
        QTest::newRow("CRLF") << QByteArray("HTTP/1.0 200 OK\r\nA: b\r\n\r\nbonjour\r\n") << 200
                              << QByteArray("bonjour\r\n") << true;
        // Bare LF line ends are accepted as well, and so is HTTP/1.1.
        QTest::newRow("LF") << QByteArray("HTTP/1.1 200 OK\nA: b\n\nbonjour") << 200
                            << QByteArray("bonjour") << true;
        // A status line with no reason phrase and no header lines still gives the code, with an
        // empty body.
        QTest::newRow("sans en-tetes")
            << QByteArray("HTTP/1.0 204\r\n\r\n") << 204 << QByteArray() << true;
        QTest::newRow("404") << QByteArray("HTTP/1.0 404 Not Found\r\n\r\nabsent") << 404
                             << QByteArray("absent") << true;
        QTest::newRow("500") << QByteArray("HTTP/1.0 500 Oups\r\n\r\npanne") << 500
                             << QByteArray("panne") << true;
        // An unreadable status line gives 0, but the body after the blank line is still read.
        QTest::newRow("statut illisible")
            << QByteArray("BONJOUR\r\n\r\nx") << 0 << QByteArray("x") << true;
        // The lengths are passed explicitly so the NUL byte does not end the literal; the body is
        // 5 bytes, including the NUL and 0xFF.
        QTest::newRow("binaire") << QByteArray("HTTP/1.0 200\r\n\r\n\x00\xff\n\r\n", 21) << 200
                                 << QByteArray("\x00\xff\n\r\n", 5) << true;
        // Cut inside the headers: the status is already known from the first line, but headersRead
        // stays false and the body is empty.
        QTest::newRow("coupee") << QByteArray("HTTP/1.0 200 OK\r\nContent-Ty") << 200
                                << QByteArray() << false;
    }
    void replyReading()
    {
        QFETCH(QByteArray, reply);
        // Byte by byte and whole must read the same.
        for (const bool byteByByte : {false, true}) {
            // A fresh reader for each pass, so the two feeding modes are compared from the same
            // start.
            ReplyReader r;
            if (byteByByte) {
                // Every single-byte read must succeed; a split in the middle of the status line or
                // of the CRLF must not change the result.
                for (char c : reply)
                    QVERIFY(r.read(QByteArrayView(&c, 1)));
            } else {
                QVERIFY(r.read(reply));
            }
            QTEST(r.status(), "status");
            QTEST(r.body(), "body");
            QTEST(r.headersRead(), "isComplete");
        }
    }

    void boundedBody()
    {
        // The reader keeps at most 10 body bytes.
        ReplyReader r(10);
        QVERIFY(r.read("HTTP/1.0 200\r\n\r\n0123456789ABCDEF"));
        QVERIFY(r.read("GHIJ"));
        // 16 body bytes arrive in the first read and 4 in the second: 10 are kept, bodySize counts
        // all 20, and truncated reports the loss.
        QCOMPARE(r.body(), QByteArray("0123456789"));
        QCOMPARE(r.bodySize(), 20);
        QVERIFY(r.truncated());
        ReplyReader endlessHeaders;
        // Headers one byte longer than HeaderLimit without a blank line make read return false.
        QVERIFY(!endlessHeaders.read(QByteArray(ReplyReader::HeaderLimit + 1, 'a')));
    }

    // Retry-After in seconds or as a date; what is neither asks for no wait
    // (the report is then tried at the next period, as without it).
    void retryAfter_data()
    {
        QTest::addColumn<QByteArray>("value");
        QTest::addColumn<qint64>("low");
        QTest::addColumn<qint64>("high");
        // An HTTP date one minute ahead, written with the C locale so that day and month names are
        // English whatever the machine's language.
        const QByteArray inAMinute = QLocale::c()
                                         .toString(QDateTime::currentDateTimeUtc().addSecs(60),
                                                   QStringLiteral("ddd, dd MMM yyyy hh:mm:ss"))
                                         .toLatin1() +
                                     " GMT";
        QTest::newRow("seconds") << QByteArray("120") << 120LL << 120LL;
        QTest::newRow("zero") << QByteArray("0") << 0LL << 0LL;
        // The lower bound of 55 leaves room for the seconds that pass, and the fraction dropped,
        // between building the date and reading it.
        QTest::newRow("a date a minute ahead") << inAMinute << 55LL << 60LL;
        // A date already past means no wait: 0, not negative.
        QTest::newRow("a date past") << QByteArray("Sun, 06 Nov 1994 08:49:37 GMT") << 0LL << 0LL;
        // -1 is the "no wait asked" result shared by every value that is neither a plain number of
        // seconds nor a date.
        QTest::newRow("negative") << QByteArray("-5") << -1LL << -1LL;
        QTest::newRow("signed") << QByteArray("+5") << -1LL << -1LL;
        QTest::newRow("not a number") << QByteArray("bientôt") << -1LL << -1LL;
        // A null QByteArray leaves out the Retry-After line altogether.
        QTest::newRow("absent") << QByteArray() << -1LL << -1LL;
        // The value carries a second Retry-After line; only the first header counts.
        QTest::newRow("the first of two") << QByteArray("3\r\nRetry-After: 9") << 3LL << 3LL;
    }
    void retryAfter()
    {
        QFETCH(QByteArray, value);
        QFETCH(qint64, low);
        QFETCH(qint64, high);
        ReplyReader r;
        // A 503 reply, with a Retry-After line only when the row gives a value.
        const QByteArray reply =
            "HTTP/1.0 503 Service Unavailable\r\n" +
            (value.isNull() ? QByteArray() : "Retry-After: " + value + "\r\n") + QByteArray("\r\n");
        QVERIFY(r.read(reply));
        // The actual value is printed when it falls outside the range.
        QVERIFY2(r.retryAfter() >= low && r.retryAfter() <= high,
                 qPrintable(QString::number(r.retryAfter())));
    }

    // Whatever the status, the reply's body and both ends of the connection
    // are what the report ends with; a redirection is not followed.
    void replyReceived_data()
    {
        QTest::addColumn<QByteArray>("reply");
        QTest::addColumn<QString>("body");
        // The body is read as UTF-8, so the accented reply comes back as the same text.
        QTest::newRow("200") << QByteArray("HTTP/1.0 200 OK\r\n\r\nEnregistré") << "Enregistré";
        QTest::newRow("404") << QByteArray("HTTP/1.0 404 Not Found\r\n\r\nabsent") << "absent";
        QTest::newRow("500") << QByteArray("HTTP/1.0 500 Oups\r\n\r\npanne") << "panne";
        // An empty body gives an empty string, still a normal end.
        QTest::newRow("corps vide") << QByteArray("HTTP/1.0 200 OK\r\n\r\n") << "";
    }
    void replyReceived()
    {
        QFETCH(QByteArray, reply);
        FixedReplyServer server;
        // The server answers every request with this row's bytes.
        server.reply(reply);
        Dispatch e(QStringLiteral("http://127.0.0.1:%1/r").arg(server.port()));
        // Any status, even 404 or 500, must end the report as delivered, never failed.
        EndedReports failure(e.sending, ReportIssue::Failed);
        QVERIFY(e.send());
        QTEST(e.reply(), "body");
        // Both ends of the finished connection are kept, here loopback on both sides.
        QCOMPARE(e.sending.client().remoteAddress(), QStringLiteral("127.0.0.1"));
        QCOMPARE(e.sending.client().localAddress(), QStringLiteral("127.0.0.1"));
        QVERIFY(!e.sending.inProgress());
        QVERIFY(failure.isEmpty());
        QCOMPARE(server.requests().size(), 1);
    }

    // An empty login or password sends nothing, leaves the timer running and
    // uses no number: the next report is number 1.
    void refusedWithoutLogin()
    {
        // One server for both refusal passes and the final report, so an unwanted request from
        // either pass would show in its list.
        FixedReplyServer server;
        // First an empty login, then an empty password.
        for (const auto &[login, pass] : {std::pair{QString(), QStringLiteral("x")},
                                          std::pair{QStringLiteral("x"), QString()}}) {
            // A fresh engine for each pass, so each starts with a report count of zero.
            ReportParts engine;
            Settings s = engine.settings();
            s.address = QStringLiteral("http://127.0.0.1:%1/r").arg(server.port());
            s.login = login;
            s.pass = pass;
            engine.applySettings(s);
            // The timer is started by hand so that the test can check the refusal leaves it
            // running.
            engine.sendSchedule().setTimerActive(true);
            QSignalSpy refusal(&engine.reportSender(), &ReportSender::missingCredentials);
            // aboutToSend must not fire: the refusal comes before anything is prepared.
            QSignalSpy before(&engine.reportSender(), &ReportSender::aboutToSend);
            // The refusal is a return value, not an exception, and missingCredentials fires
            // exactly once.
            QCOMPARE(engine.reportSender().send(), SendOutcome::Refuse);
            QCOMPARE(refusal.size(), 1);
            QVERIFY(before.isEmpty());
            QVERIFY(engine.sendSchedule().tickTimer().isActive());
            QVERIFY(!engine.reportSender().inProgress());
            // A refused report uses no number.
            QCOMPARE(engine.reportSender().reportCount(), 0);
            // Stops the timer and releases the line before the engine is destroyed at the end of
            // the pass.
            engine.stop();
        }
        // Leaves time for any stray request to reach the server before checking that none came.
        QTest::qWait(50);
        QVERIFY(server.requests().isEmpty());
        // A separate sender with full credentials reaches the same server, its first report
        // numbered 1.
        Dispatch e(QStringLiteral("http://127.0.0.1:%1/r").arg(server.port()));
        QVERIFY(e.send());
        QVERIFY(server.requests().first().endsWith("&NUMERO=1"));
    }

    // Every failure: its message (raised at once, or told when the exchange
    // fails), the period the error box adds, and the state it leaves.
    void failures_data()
    {
        // %1 is replaced with freePort() and %2 with the fixture's port; an address with neither
        // is left as it is.
        QTest::addColumn<QString>("address"); // %1: a port nobody listens on, %2: the fixture's
        QTest::addColumn<int>("mode");
        QTest::addColumn<bool>("immediate"); // raised by send itself
        QTest::addColumn<QString>("message");
        // The message with the period that errorBoxText adds.
        QTest::addColumn<QString>("boite");
        // Nothing listens on the port, so the connection is refused and the failure comes later
        // through the ended signal.
        QTest::newRow("refusee") << "http://127.0.0.1:%1/r" << 0 << false << "Connexion échoué"
                                 << "Connexion échoué.";
        // A .invalid name never resolves; it gives the same message as an empty address.
        QTest::newRow("hote inconnu")
            << "http://hote-inexistant.invalid/r" << 0 << false << "Adresse distante nulle"
            << "Adresse distante nulle.";
        // An address without a path is rejected by send itself.
        QTest::newRow("sans chemin")
            << "http://127.0.0.1:%2" << 0 << true << "Adresse distante nulle"
            << "Adresse distante nulle.";
        QTest::newRow("adresse vide") << "" << 0 << true << "Adresse distante nulle"
                                      << "Adresse distante nulle.";
        // The port text "8o8o" is not an integer, and the parse error becomes the message.
        QTest::newRow("port faux") << "http://127.0.0.1:8o8o/r" << 0 << true
                                   << "'8o8o' n'est pas une valeur entière correcte"
                                   << "'8o8o' n'est pas une valeur entière correcte.";
        // The fixture accepts and then sends nothing, so the 500 ms reply limit set in failures
        // ends the report.
        QTest::newRow("serveur muet")
            << "http://127.0.0.1:%2/r" << int(FixedReplyServer::Mode::Silence) << false
            << ReportClient::ReplyTimeoutMessage << ReportClient::ReplyTimeoutMessage + u'.';
        // The reply stops in the middle of a header line, leaving it incomplete.
        QTest::newRow("coupe en pleine ligne")
            << "http://127.0.0.1:%2/r" << int(FixedReplyServer::Mode::CutMidLine) << false
            << ReportClient::IncompleteReplyMessage << ReportClient::IncompleteReplyMessage + u'.';
    }
    void failures()
    {
        QFETCH(QString, address);
        QFETCH(int, mode);
        QFETCH(bool, immediate);
        QFETCH(QString, message);
        FixedReplyServer server;
        // The mode column is an int in the table and is cast back to the fixture's enum.
        server.mode(static_cast<FixedReplyServer::Mode>(mode));
        ReportParts engine;
        Settings s = engine.settings();
        s.login = QStringLiteral("jean");
        // Both placeholders are replaced in turn; freePort is called whatever the row holds.
        s.address = QString(address)
                        .replace(QStringLiteral("%1"), QString::number(freePort()))
                        .replace(QStringLiteral("%2"), QString::number(server.port()));
        engine.applySettings(s);
        ReportSender &sending = engine.reportSender();
        // The reply limit of 500 ms keeps the silent-server row short.
        sending.client().setTimeouts({2000, 2000, 500});
        // The timer is turned on so that the failure can be seen turning it off.
        engine.sendSchedule().setTimerActive(true);
        EndedReports end(sending, ReportIssue::Delivered);
        EndedReports failure(sending, ReportIssue::Failed);

        QString seen;
        // A row either fails later through the ended signal or throws Error from send; the flags
        // below check that the row went the way it announced.
        try {
            QCOMPARE(sending.send(), SendOutcome::Started);
            // Reached only when send returned normally, which an immediate row must not do.
            QVERIFY2(!immediate, "no error raised");
            QVERIFY(failure.wait(10000));
            QCOMPARE(failure.size(), 1);
            // The first argument of the only failed report, which is its message.
            seen = failure.first().first().toString();
        } catch (const Error &e) {
            QVERIFY2(immediate, qPrintable(e.message()));
            seen = e.message();
        }
        QCOMPARE(seen, message);
        QTEST(errorBoxText(seen), "boite");

        // The timer stays off, nothing else comes, the number is used up.
        QTest::qWait(20);
        QVERIFY(end.isEmpty());
        // An error raised at once emits no ended signal.
        QCOMPARE(failure.size(), immediate ? 0 : 1);
        QVERIFY(!sending.inProgress());
        QVERIFY(!engine.sendSchedule().tickTimer().isActive());
        // A number is used even by a report that failed, whether it threw or failed later.
        QCOMPARE(sending.reportCount(), 1);

        FixedReplyServer next;
        s.address = QStringLiteral("http://127.0.0.1:%1/r").arg(next.port());
        // Only the address changes; the same sender keeps its count.
        engine.applySettings(s);
        QCOMPARE(sending.send(), SendOutcome::Started);
        QVERIFY(end.wait(10000));
        // The report after a failure carries the next number, 2.
        QVERIFY(next.requests().first().endsWith("&NUMERO=2"));
    }

    // A connection that never completes: a listener whose one-place queue is
    // already taken drops every further handshake, so the attempt just waits.
    void connectTimeout()
    {
#ifdef Q_OS_UNIX
        // A raw POSIX socket is used because the test needs a listen backlog of 0.
        const int listening = ::socket(AF_INET, SOCK_STREAM, 0);
        QVERIFY(listening >= 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        // The address was zeroed, so the port is 0 and the system picks a free one.
        QCOMPARE(::bind(listening, reinterpret_cast<sockaddr *>(&address), size), 0);
        QCOMPARE(::listen(listening, 0), 0);
        // getsockname gives back the port that was picked.
        QCOMPARE(::getsockname(listening, reinterpret_cast<sockaddr *>(&address), &size), 0);
        const quint16 port = ntohs(address.sin_port);
        // This connection fills the listener's queue, which is never drained by an accept, so the
        // next attempt is left hanging.
        QTcpSocket occupant;
        occupant.connectToHost(QHostAddress::LocalHost, port);
        QVERIFY(occupant.waitForConnected(2000));

        ReportClient client;
        // Only the connection limit is short, 300 ms, so it is the one that must fire.
        client.setTimeouts({2000, 300, 2000});
        QSignalSpy failure(&client, &ReportClient::failure);
        client.post(QStringLiteral("http://127.0.0.1:%1/r").arg(port), "VALDEC=1");
        QVERIFY(failure.wait(5000));
        ::close(listening);
        // The failure must name the connection limit, not the lookup or the reply.
        QCOMPARE(failure.first().first().toString(), ReportClient::ConnectTimeoutMessage);
        // After the failure the client is free for another post.
        QVERIFY(!client.isBusy());
#else
        QSKIP("needs a POSIX listener");
#endif
    }

    // A name server that never answers. The test runs itself again in a mount
    // namespace of its own whose resolv.conf names a silent loopback server,
    // so the real name lookup hangs and the machine's resolver is untouched.
    void delaiRecherche()
    {
        // A loopback address on which the child's silent name server binds.
        const QHostAddress silent(QStringLiteral("127.0.0.77"));
        // True only in the child started below with this variable set.
        if (qEnvironmentVariableIsSet("TESSIVO_RESOLVEUR_MUET")) {
            QUdpSocket nameServer;
            // Binds port 53 but never answers, so a query sent to it goes unanswered.
            QVERIFY(nameServer.bind(silent, 53));
            ReportClient client;
            // Only the lookup limit is short, 300 ms.
            client.setTimeouts({300, 2000, 2000});
            QSignalSpy failure(&client, &ReportClient::failure);
            client.post(QStringLiteral("http://hote-muet.invalid/r"), "VALDEC=1");
            QVERIFY(failure.wait(5000));
            // If no query reached the silent server, the hang came from something else, and the
            // test is skipped rather than passed.
            if (!nameServer.hasPendingDatagrams())
                QSKIP("the name service here does not ask the servers of resolv.conf");
            QCOMPARE(failure.first().first().toString(), ReportClient::LookupTimeoutMessage);
            return;
        }
        const QString unshare = QStandardPaths::findExecutable(QStringLiteral("unshare"));
        if (unshare.isEmpty())
            QSKIP("unshare is not installed");
        QTemporaryDir folder;
        QFile resolv(folder.filePath(QStringLiteral("resolv.conf")));
        QVERIFY(resolv.open(QIODevice::WriteOnly));
        // One attempt with a 1 s timeout, so the child's resolver gives up quickly once the lookup
        // limit has already fired.
        resolv.write("nameserver 127.0.0.77\noptions timeout:1 attempts:1\n");
        resolv.close();

        QProcess child;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("TESSIVO_RESOLVEUR_MUET"), QStringLiteral("1"));
        child.setProcessEnvironment(env);
        child.setProcessChannelMode(QProcess::MergedChannels);
        // In a new mount namespace, sh bind-mounts the file given as $1 over /etc/resolv.conf,
        // exits with 77 if that fails, then execs this test binary ($2) running only
        // delaiRecherche; the first "sh" is $0.
        child.start(unshare, {QStringLiteral("--mount"), QStringLiteral("sh"), QStringLiteral("-c"),
                              QStringLiteral("mount --bind \"$1\" /etc/resolv.conf || exit 77; "
                                             "exec \"$2\" delaiRecherche"),
                              QStringLiteral("sh"), resolv.fileName(),
                              QCoreApplication::applicationFilePath()});
        // Up to 30 s for the child to finish.
        QVERIFY(child.waitForFinished(30000));
        const QByteArray output = child.readAll();
        // A failing child that never named the test did not get to run it, most likely because the
        // mount was refused; that is a skip, not a failure.
        if (child.exitCode() != 0 && !output.contains("TstReport::delaiRecherche"))
            QSKIP(qPrintable(u"no mount namespace here: " + QString::fromUtf8(output).trimmed()));
        QVERIFY2(child.exitCode() == 0, output.constData());
        // A skip inside the child is passed on here with its reason.
        if (output.contains("SKIP   : TstReport::delaiRecherche"))
            QSKIP(output.mid(output.indexOf("SKIP   : ")).constData());
        // The child must report the test as passed.
        QVERIFY2(output.contains("PASS   : TstReport::delaiRecherche"), output.constData());
    }

    // One report at a time; stopping the engine drops the one under way
    // without a word.
    void oneReportAtATime()
    {
        FixedReplyServer server;
        // The server stays silent, so the report stays in progress while the test goes on.
        server.mode(FixedReplyServer::Mode::Silence);
        // Held by pointer so that it can be destroyed in the middle of the test.
        auto engine = std::make_unique<ReportParts>();
        Settings s = engine->settings();
        s.address = QStringLiteral("http://127.0.0.1:%1/r").arg(server.port());
        engine->applySettings(s);
        ReportSender &sending = engine->reportSender();
        // The 60 s reply limit ensures the report cannot end on its own during the test.
        sending.client().setTimeouts({2000, 2000, 60000});
        EndedReports end(sending, ReportIssue::Delivered);
        EndedReports failure(sending, ReportIssue::Failed);
        QCOMPARE(sending.send(), SendOutcome::Started);
        // A second send while one runs is ignored and uses no number.
        QCOMPARE(sending.send(), SendOutcome::Ignore);
        QCOMPARE(sending.reportCount(), 1);
        // Waits until the request has really reached the server, so the stop comes mid-exchange.
        QTRY_COMPARE(server.requests().size(), 1);
        // Stopping drops the report under way, and the client is no longer busy.
        engine->stop();
        QVERIFY(!sending.inProgress());
        QVERIFY(!sending.client().isBusy());
        // The waits around the destruction let any queued signal arrive; neither the stop nor the
        // destruction may end the report either way.
        QTest::qWait(50);
        engine.reset();
        QTest::qWait(50);
        QVERIFY(end.isEmpty());
        QVERIFY(failure.isEmpty());
    }

    void localAddress()
    {
        const QHostAddress loopback(QStringLiteral("127.0.1.1"));
        const QHostAddress network(QStringLiteral("192.0.2.7"));
        const QHostAddress v6(QStringLiteral("2001:db8::1"));
        // An IPv4 network address in the first list is chosen.
        QCOMPARE(chooseLocalAddress({network}, {}), QStringLiteral("192.0.2.7"));
        // An IPv6 address is passed over in favour of IPv4.
        QCOMPARE(chooseLocalAddress({v6, network}, {}), QStringLiteral("192.0.2.7"));
        // A loopback address in the first list gives way to a network address in the second.
        QCOMPARE(chooseLocalAddress({loopback}, {network}), QStringLiteral("192.0.2.7"));
        // With an empty first list, the second list is used.
        QCOMPARE(chooseLocalAddress({}, {network}), QStringLiteral("192.0.2.7"));
        // A loopback address is used when there is nothing else.
        QCOMPARE(chooseLocalAddress({loopback}, {}), QStringLiteral("127.0.1.1"));
        // With both lists empty the result is an empty string.
        QCOMPARE(chooseLocalAddress({}, {}), QString());
    }

    // A name lookup abandoned while still under way (the program stopped
    // while the name service is slow, a report dropped mid-lookup) delivers
    // nothing and leaves nothing behind: under LeakSanitizer the suite's exit
    // fails if a lookup kept anything of ours.
    void lookupAbandoned()
    {
        int callbacks = 0;
        {
            // The context is destroyed at the end of the block while both lookups are still under
            // way.
            QObject context;
            lookUpLocalAddress(&context, [&](const QString &) { ++callbacks; });
            lookUpLocalAddress(&context, [&](const QString &) { ++callbacks; });
        }
        {
            ReportClient client;
            // The client is destroyed while its lookup of a name that never answers is still
            // running.
            client.post(QStringLiteral("http://nom-qui-ne-repond-pas.invalid/p?"), "VALDEC=1");
            QVERIFY(client.isBusy());
        }
        {
            HostLookup lookup;
            QSignalSpy foundCount(&lookup, &HostLookup::found);
            lookup.lookUp(QStringLiteral("nom-abandonne.invalid"));
            // After abort the lookup is idle at once, before any answer.
            lookup.abort();
            QVERIFY(!lookup.isRunning());
            // Restarted: only the last name's answer comes.
            lookup.lookUp(QStringLiteral("autre-nom.invalid"));
            lookup.lookUp(QStringLiteral("localhost"));
            // Up to 30 s for the localhost answer, and exactly one found signal.
            QVERIFY(foundCount.wait(30000));
            QCOMPARE(foundCount.size(), 1);
            QCOMPARE(foundCount.at(0).at(0).value<QHostInfo>().hostName(),
                     QStringLiteral("localhost"));
            QVERIFY(!lookup.isRunning());
        }
        // Delivers anything still queued; neither callback may have been called after its context
        // was gone.
        QCoreApplication::processEvents();
        QCOMPARE(callbacks, 0);

        // A program that ends before its lookups' answers are delivered.
        QProcess help;
        // The child's error output goes to this test's own, so a sanitizer report shows in the
        // log.
        help.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        // The path of the child program, built from aide_recherche.cpp.
        help.start(QStringLiteral(TESSIVO_AIDE_RECHERCHE), QStringList());
        QVERIFY(help.waitForFinished(60000));
        QCOMPARE(help.exitStatus(), QProcess::NormalExit);
        // The child returns 0 only when its client was still busy as it ended, that is, when its
        // lookup really was abandoned.
        QCOMPARE(help.exitCode(), 0);
    }

    // A server that is not ours (Python's http.server) sees every field; the
    // value is the one the engine read from the board.
    void pythonServer()
    {
        const QString python = QStandardPaths::findExecutable(QStringLiteral("python3"));
        if (python.isEmpty())
            QSKIP("python3 is not installed");
        QProcess server;
        server.setProcessChannelMode(QProcess::SeparateChannels);
        // The script is told to echo the fields it receives; it prints its port as the first line
        // of its output.
        server.start(python, {QStringLiteral(TESSIVO_SERVEUR_TEST), QStringLiteral("champs")});
        QVERIFY(server.waitForReadyRead(10000));
        const QByteArray port = server.readLine().trimmed();
        QVERIFY(!port.isEmpty());

        // The board's value is set before the port opens, so the report carries what the engine
        // read.
        SimulatedBoard::shared()->setInputs(90);
        ReportParts engine;
        Settings s = engine.settings();
        s.login = QStringLiteral("jean");
        s.pass = QStringLiteral("secret");
        s.period = 120;
        s.address = u"http://127.0.0.1:" + QString::fromLatin1(port) + u"/tessivo.php";
        // Port 2 is mapped to the simulated board, so pressing COM2 opens it.
        s.devices = {{2, QStringLiteral("simulation")}};
        engine.applySettings(s);
        QSignalSpy fetched(&engine.portSwitch(), &PortSwitch::inputsRead);
        QVERIFY(engine.portSwitch().press(QStringLiteral("COM2")));
        // Retries until the engine has read 90 from the board.
        QTRY_COMPARE(engine.value(), std::optional<quint8>(90));

        EndedReports end(engine.reportSender(), ReportIssue::Delivered);
        QCOMPARE(engine.reportSender().send(), SendOutcome::Started);
        // The body is read before the stop, and the server is killed before any check, so a
        // failing check leaves no process running.
        const bool received = end.wait(10000);
        const QString seen = QString::fromUtf8(engine.reportSender().client().Body());
        engine.stop();
        server.kill();
        server.waitForFinished();
        QVERIFY(received);
        // The server writes back the path and the fields of query and body, separated by spaces.
        QVERIFY2(seen.contains(u"chemin=/tessivo.php"), qPrintable(seen));
        QVERIFY2(seen.contains(u"LOGIN=jean PASS=secret ACTION=ECRITURE"), qPrintable(seen));
        QVERIFY2(seen.contains(u"VALDEC=90 UPDATE=120 NUMERO=1"), qPrintable(seen));
        QVERIFY2(
            QRegularExpression(QStringLiteral("DATE=\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d"))
                .match(seen)
                .hasMatch(),
            qPrintable(seen));
        // The content type as the server received it.
        QVERIFY2(seen.contains(u"type=application/x-www-form-urlencoded"), qPrintable(seen));
    }

    void tls()
    {
        if (!QSslSocket::supportsSsl())
            QSKIP("no TLS backend");
        const QString python = QStandardPaths::findExecutable(QStringLiteral("python3"));
        const QString openssl = QStandardPaths::findExecutable(QStringLiteral("openssl"));
        if (python.isEmpty() || openssl.isEmpty())
            QSKIP("python3 or openssl is not installed");
        QTemporaryDir folder;
        const QString cert = folder.filePath(QStringLiteral("cert.pem"));
        const QString key = folder.filePath(QStringLiteral("cle.pem"));
        QProcess gen;
        // A self-signed certificate for localhost, with the name also in subjectAltName, valid for
        // 2 days, and its key left unencrypted by -nodes so the server can load it without a
        // passphrase.
        gen.start(openssl,
                  {QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-newkey"),
                   QStringLiteral("rsa:2048"), QStringLiteral("-nodes"), QStringLiteral("-days"),
                   QStringLiteral("2"), QStringLiteral("-subj"), QStringLiteral("/CN=localhost"),
                   QStringLiteral("-addext"), QStringLiteral("subjectAltName=DNS:localhost"),
                   QStringLiteral("-keyout"), key, QStringLiteral("-out"), cert});
        QVERIFY(gen.waitForFinished(60000));
        QCOMPARE(gen.exitCode(), 0);

        QProcess server;
        // Given a certificate and a key, the script serves over TLS.
        server.start(python,
                     {QStringLiteral(TESSIVO_SERVEUR_TEST), QStringLiteral("champs"), cert, key});
        QVERIFY(server.waitForReadyRead(10000));
        const QString port = QString::fromLatin1(server.readLine().trimmed());
        // The name localhost matches the certificate, so only trust is missing in the first
        // attempt.
        const QString address = u"https://localhost:" + port + u"/r.php";

        // A self-signed certificate is refused, and the password never leaves.
        {
            // With the default configuration the certificate is not trusted, so the report fails.
            Dispatch e(address);
            EndedReports failure(e.sending, ReportIssue::Failed);
            QVERIFY(!e.send());
            QCOMPARE(failure.size(), 1);
            const QString message = failure.first().first().toString();
            // The message begins with the fixed prefix, followed by the TLS error.
            QVERIFY2(message.startsWith(u"Échec de la connexion sécurisée : "),
                     qPrintable(message));
        }

        // Trusted, the same certificate passes, host name checked.
        const QSslConfiguration before = QSslConfiguration::defaultConfiguration();
        QSslConfiguration trusted = before;
        // The certificate itself is added as a trusted authority.
        trusted.addCaCertificates(cert);
        // The process-wide default changes; it is put back right after the send so later tests see
        // the original.
        QSslConfiguration::setDefaultConfiguration(trusted);
        Dispatch e(address);
        const bool succeeded = e.send();
        // Restored before any check, so a failing check cannot leave the certificate trusted.
        QSslConfiguration::setDefaultConfiguration(before);
        server.kill();
        server.waitForFinished();
        QVERIFY(succeeded);
        // The server echoes the fields it received, so NUMERO=1 shows the report went through
        // whole.
        QVERIFY2(e.reply().contains(u"NUMERO=1"), qPrintable(e.reply()));
    }
};

// Runs under QCoreApplication, with no window.
QTEST_GUILESS_MAIN(TstReport)
#include "tst_report.moc"
