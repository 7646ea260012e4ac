// The report client against hostile and careless servers: trickles and
// endless streams, replies complete on a connection left open, redirects,
// cuts before the announced length, replies in another code page, long
// targets and IPv6 literals. Our own loopback server and one that is not ours.

#include "RequeteHttp.h"

#include <common/Error.h>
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
class ScriptedServer final : public QObject
{
public:
    // What the server does after writing the start bytes when the scenario has no trickle; read
    // returns before reaching it whenever a trickle is set, so a trickling connection is never
    // ended by the server.
    enum class End
    {
        // Orderly close through disconnectFromHost once the start bytes are written, so the client
        // sees the end of the stream.
        Close,
        // Leaves the connection open, so only the client's Content-Length handling or one of its
        // own limits can end the report.
        Keep,
        // An abrupt end: a short delay, then on Unix SO_LINGER with a zero timeout so that abort
        // drops the connection instead of closing it in order.
        Reset
    };
    // One behaviour per server. The start bytes are written once for each complete request, the
    // trickle is repeated without end, and end applies only when the trickle is empty.
    struct Scenario
    {
        QByteArray start;
        QByteArray trickle;
        End end = End::Close;
    };

    // listen is given no port, so the system picks a free one and port() reports it. The result of
    // listen is not checked here; tests check listening() instead.
    explicit ScriptedServer(Scenario scenario,
                            const QHostAddress &address = QHostAddress::LocalHost)
        : m_scenario(std::move(scenario))
    {
        m_server.listen(address);
        connect(&m_server, &QTcpServer::newConnection, this, [this] {
            // Drains every pending connection, since one newConnection signal can stand for
            // several sockets.
            while (QTcpSocket *s = m_server.nextPendingConnection()) {
                // Parenting the socket to the server destroys it with the server even if it never
                // disconnects.
                s->setParent(this);
                connect(s, &QTcpSocket::readyRead, this, [this, s] { read(s); });
                connect(s, &QTcpSocket::disconnected, this, [this, s] {
                    // Incremented once per socket when its disconnected signal fires; issue()
                    // expects exactly one after each report.
                    ++m_closures;
                    // Deleting the socket inside its own signal would destroy the sender while it
                    // is still emitting, so the deletion waits for the event loop. The trickle
                    // timer is the socket's child and goes with it.
                    s->deleteLater(); // and its trickle with it
                });
            }
        });
    }

    bool listening() const { return m_server.isListening(); }
    quint16 port() const { return m_server.serverPort(); }
    const QList<QByteArray> &requests() const { return m_requests; }
    // Connections the other end closed.
    int closures() const { return m_closures; }

private:
    // Collects a socket's bytes until isCompleteRequest accepts them. take then moves the request
    // into m_requests and removes the entry, so a later request on the same socket starts from an
    // empty buffer.
    void read(QTcpSocket *s)
    {
        m_received[s] += s->readAll();
        if (!isCompleteRequest(m_received[s]))
            return;
        m_requests << m_received.take(s);
        // Written even when empty. In the silent scenario nothing reaches the client, and only its
        // reply limit can end the report.
        s->write(m_scenario.start);
        if (!m_scenario.trickle.isEmpty()) {
            // The timer is the socket's child and the socket is the connection's context, so the
            // trickle stops when the socket is deleted.
            auto *trickleTimer = new QTimer(s);
            // i counts the ticks, and the modulo cycles through the trickle. For example, "ab" is
            // sent as a, b, a, b and so on, one byte every 50 ms, which is 20 bytes a second for
            // as long as the socket lives.
            connect(trickleTimer, &QTimer::timeout, s, [this, s, i = qsizetype(0)]() mutable {
                s->write(m_scenario.trickle.mid(i++ % m_scenario.trickle.size(), 1));
            });
            trickleTimer->start(50);
            // Skips the end switch, so a trickling scenario never closes its side.
            return;
        }
        switch (m_scenario.end) {
        case End::Close:
            s->disconnectFromHost();
            break;
        case End::Keep:
            break;
        case End::Reset:
            // Pushes the start bytes to the system before the delayed abort, which would otherwise
            // discard anything still buffered.
            s->flush();
            // Once the client has the bytes: a reset, not an orderly close.
            QTimer::singleShot(100, s, [s] {
#ifdef Q_OS_UNIX
                // l_onoff 1 with l_linger 0 makes closing the descriptor send a reset on Unix.
                // Elsewhere only abort runs.
                const linger noLinger{1, 0};
                ::setsockopt(int(s->socketDescriptor()), SOL_SOCKET, SO_LINGER, &noLinger,
                             sizeof noLinger);
#endif
                // Runs 100 ms after the flush, so the client has already received the partial
                // reply when the connection is dropped.
                s->abort();
            });
            break;
        }
    }

    // Copied in once and read for every connection; each socket gets the same scenario.
    Scenario m_scenario;
    QTcpServer m_server;
    // Partial requests, keyed by the socket they arrive on, until each one is complete.
    QHash<QTcpSocket *, QByteArray> m_received;
    // Complete requests in order of arrival, across all connections.
    QList<QByteArray> m_requests;
    int m_closures = 0;
};

// Waits for the end of a report: whether it ended once and left the client
// free, and the failure's message (empty after a normal end).
struct Issue
{
    // True only when exactly one of finished or failure has been emitted and the client no longer
    // reports itself busy.
    bool endedOnce = false;
    // The first argument of the first failure signal; it stays empty after a normal end.
    QString message;
};

// qWaitFor runs the event loop until either spy records a signal or ms elapses. On timeout the
// default Issue, with endedOnce false, makes the caller's check fail. Signals are counted at the
// moment the wait returns; a second one arriving later is not waited for.
Issue waitForEnd(ReportClient &client, QSignalSpy &finished, QSignalSpy &failure, int ms = 10000)
{
    Issue issue;
    if (!QTest::qWaitFor([&] { return finished.size() + failure.size() > 0; }, ms))
        return issue;
    issue.endedOnce = finished.size() + failure.size() == 1 && !client.isBusy();
    if (!failure.isEmpty())
        issue.message = failure.first().first().toString();
    return issue;
}

// The four values are brace-initialised in the field order of ReportClient::Timeouts. All of them
// are below waitForEnd's default of 10000 ms, so the client's own limits end a stalled report
// before the wait gives up.
const ReportClient::Timeouts ShortTimeouts{2000, 2000, 1000, 2500};

// A server that is not ours; skips when Python is missing.
class PythonServer
{
public:
    // Runs python3 on the script named by TESSIVO_SERVEUR_TEST in mode "fautes" with the given
    // address family. The port is taken from the script's first output line. The function returns
    // false when python3 is absent, when nothing arrives within 10 s, or when the line does not
    // parse, since toUShort yields 0 on failure.
    bool start(const QString &family)
    {
        const QString python = QStandardPaths::findExecutable(QStringLiteral("python3"));
        if (python.isEmpty())
            return false;
        m_process.start(python,
                        {QStringLiteral(TESSIVO_SERVEUR_TEST), QStringLiteral("fautes"), family});
        if (!m_process.waitForReadyRead(10000))
            return false;
        m_port = m_process.readLine().trimmed().toUShort();
        return m_port != 0;
    }
    quint16 port() const { return m_port; }
    // Kill, then wait, so the child never outlives the test. The server lives on the stack, so
    // this also runs after a QSKIP or a failed check.
    ~PythonServer()
    {
        m_process.kill();
        m_process.waitForFinished();
    }

private:
    QProcess m_process;
    quint16 m_port = 0;
};

} // namespace

// Data-driven Qt tests. Each slot ending in _data adds rows that QTest feeds one at a time to the
// slot of the same name without the suffix.
class TstReportFaults final : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // How a report ends against each behaviour of a server. An empty message
    // means a normal end with the given body.
    void issue_data()
    {
        using End = ScriptedServer::End;
        QTest::addColumn<QByteArray>("start");
        QTest::addColumn<QByteArray>("trickle");
        // Kept as an int column and cast back to ScriptedServer::End in issue().
        QTest::addColumn<int>("end");
        QTest::addColumn<QString>("message");
        QTest::addColumn<QByteArray>("body");
        // The expected text is built from the same totalMs the client is given, so changing the
        // limit changes both sides together.
        const QString total = ReportClient::totalTimeoutMessage(ShortTimeouts.totalMs);
        const QString incomplete = ReportClient::IncompleteReplyMessage;

        // The total limit ends a report that keeps making progress.
        QTest::newRow("goutte dans les en-tetes")
            << QByteArray("HTTP/1.0 200 OK\r\nX-Lent: ") << QByteArray("a") << int(End::Keep)
            << total << QByteArray();
        // With no length and the connection kept open, the body never ends; each new byte shows
        // progress, so only the total limit applies.
        QTest::newRow("goutte dans le corps")
            << QByteArray("HTTP/1.0 200 OK\r\n\r\n") << QByteArray("x") << int(End::Keep) << total
            << QByteArray();
        // 100000 announced bytes at 20 bytes a second would take about 5000 s, far beyond the
        // total limit.
        QTest::newRow("goutte dans un corps annonce")
            << QByteArray("HTTP/1.0 200 OK\r\nContent-Length: 100000\r\n\r\n") << QByteArray("x")
            << int(End::Keep) << total << QByteArray();
        // The per-stage limit still ends a silent server first.
        QTest::newRow("muet") << QByteArray() << QByteArray() << int(End::Keep)
                              << ReportClient::ReplyTimeoutMessage << QByteArray();

        // Content-Length ends the reply, whatever the server does next.
        QTest::newRow("longueur atteinte, connexion gardee")
            << QByteArray("HTTP/1.0 200 OK\r\nContent-Length: 6\r\n\r\nHELLO!") << QByteArray()
            << int(End::Keep) << QString() << QByteArray("HELLO!");
        // A lowercase header name with spaces around the value. Only the two announced bytes are
        // kept, and the "xyz" that follows is not part of the body.
        QTest::newRow("longueur atteinte, octets en trop")
            << QByteArray("HTTP/1.1 200 OK\r\ncontent-length:  2 \r\n\r\nOKxyz") << QByteArray()
            << int(End::Keep) << QString() << QByteArray("OK");
        // Bare LF line ends and a zero length: the reply is complete as soon as the headers end,
        // even though the server keeps the connection.
        QTest::newRow("longueur nulle")
            << QByteArray("HTTP/1.0 200 OK\nContent-Length: 0\n\n") << QByteArray()
            << int(End::Keep) << QString() << QByteArray();
        // With no length, the body is everything up to the server's close.
        QTest::newRow("sans longueur, jusqu'a la fermeture")
            << QByteArray("HTTP/1.0 200 OK\r\n\r\nabc") << QByteArray() << int(End::Close)
            << QString() << QByteArray("abc");
        // Three bytes of the ten announced, then an orderly close: the short body is reported as
        // incomplete rather than as a normal end.
        QTest::newRow("fermee avant la longueur")
            << QByteArray("HTTP/1.0 200 OK\r\nContent-Length: 10\r\n\r\nabc") << QByteArray()
            << int(End::Close) << incomplete << QByteArray();
        // The same cut, ended by a reset instead of a close.
        QTest::newRow("reinitialisee avant la longueur")
            << QByteArray("HTTP/1.0 200 OK\r\nContent-Length: 10\r\n\r\nabc") << QByteArray()
            << int(End::Reset) << incomplete << QByteArray();

        // A redirect is a failure that names the new address.
        QTest::newRow("redirection, connexion gardee")
            << QByteArray("HTTP/1.0 302 Found\r\nLocation: http://127.0.0.1/ailleurs.php\r\n\r\n")
            << QByteArray() << int(End::Keep)
            << "Le serveur redirige vers http://127.0.0.1/ailleurs.php" << QByteArray();
        // The Location value is trimmed in the message. The body, five bytes long, is never
        // checked because the message is not empty.
        QTest::newRow("redirection avec corps")
            << QByteArray("HTTP/1.1 301 Moved Permanently\r\nlocation:  /nouveau \r\n"
                          "Content-Length: 5\r\n\r\nvoila")
            << QByteArray() << int(End::Close) << "Le serveur redirige vers /nouveau"
            << QByteArray();
        // Without a Location header, the message names the status code instead.
        QTest::newRow("redirection sans Location")
            << QByteArray("HTTP/1.0 303 See Other\r\n\r\n") << QByteArray() << int(End::Close)
            << "Le serveur redirige (statut 303) sans indiquer la nouvelle adresse" << QByteArray();
    }
    void issue()
    {
        QFETCH(QByteArray, start);
        QFETCH(QByteArray, trickle);
        QFETCH(int, end);
        QFETCH(QString, message);
        // The int column is cast back to the enum, and the server listens on IPv4 loopback by
        // default.
        ScriptedServer server({start, trickle, static_cast<ScriptedServer::End>(end)});
        QVERIFY(server.listening());
        ReportClient client;
        client.setTimeouts(ShortTimeouts);
        QSignalSpy finished(&client, &ReportClient::finished);
        QSignalSpy failure(&client, &ReportClient::failure);
        // The server ignores the path and query; only the scenario decides the reply.
        client.post(QStringLiteral("http://127.0.0.1:%1/r?&LOGIN=a").arg(server.port()), "V=1");

        const Issue issue = waitForEnd(client, finished, failure);
        QVERIFY(issue.endedOnce);
        QCOMPARE(issue.message, message);
        // A body is compared only after a normal end; after a failure it is not looked at.
        if (message.isEmpty())
            QTEST(client.Body(), "body");
        // The client closes its side itself, even where the server would not.
        QTRY_COMPARE(server.closures(), 1);
    }

    // The same against Python's http.server: HTTP/1.1 keeps the connection
    // open after a reply with a length, and a handler may stream, trickle,
    // redirect or reset.
    void pythonServer_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("message");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("text");
        const QString total = ReportClient::totalTimeoutMessage(ShortTimeouts.totalMs);
        // Each path selects one behaviour of the Python script. The rows give the outcome expected
        // from the client for each.
        QTest::newRow("reponse complete, connexion gardee")
            << "/garde" << QString() << QByteArray("HELLO!") << "HELLO!";
        // The raw bytes and the decoded text are checked separately, so both the kept body and the
        // charset decoding are covered.
        QTest::newRow("ISO-8859-1")
            << "/latin1" << QString() << QByteArray("Re\xe7u: \xe9t\xe9 \xe0 No\xebl")
            << "Reçu: été à Noël";
        QTest::newRow("redirection")
            << "/redirige"
            << "Le serveur redirige vers /ailleurs.php" << QByteArray() << "";
        QTest::newRow("flot sans fin") << "/flot" << total << QByteArray() << "";
        QTest::newRow("goutte a goutte") << "/goutte" << total << QByteArray() << "";
        QTest::newRow("reinitialisee avant la longueur")
            << "/coupe" << ReportClient::IncompleteReplyMessage << QByteArray() << "";
    }
    void pythonServer()
    {
        QFETCH(QString, path);
        QFETCH(QString, message);
        PythonServer server;
        // Family "4" makes the script listen on IPv4; the test is skipped when no server comes up.
        if (!server.start(QStringLiteral("4")))
            QSKIP("python3 is not installed or its server did not start");
        ReportClient client;
        client.setTimeouts(ShortTimeouts);
        QSignalSpy finished(&client, &ReportClient::finished);
        QSignalSpy failure(&client, &ReportClient::failure);
        client.post(u"http://127.0.0.1:" + QString::number(server.port()) + path +
                        u"?&LOGIN=a&PASS=b&ACTION=ECRITURE",
                    "VALDEC=1");
        const Issue issue = waitForEnd(client, finished, failure);
        QVERIFY(issue.endedOnce);
        QCOMPARE(issue.message, message);
        // Body and text are checked only on a normal end, like the body in issue().
        if (message.isEmpty()) {
            QTEST(client.Body(), "body");
            QTEST(client.bodyText(), "text");
        }
    }

    // The body shown: by the reply's charset, else UTF-8 when valid, else
    // Windows-1252. The reply goes through the reader as it comes.
    void bodyText_data()
    {
        // A whole reply, status line and headers included, fed to a ReplyReader with no network
        // involved.
        QTest::addColumn<QByteArray>("reply");
        QTest::addColumn<int>("limit"); // of the body kept; 0 for the usual one
        QTest::addColumn<QString>("text");
        const QByteArray ok = "HTTP/1.0 200 OK\r\n";
        QTest::newRow("charset ISO-8859-1")
            << ok + "Content-Type: text/plain; charset=ISO-8859-1\r\n\r\nRe\xe7u: \xe9t\xe9 \xe0 "
                    "No\xebl"
            << 0 << "Reçu: été à Noël";
        // The charset is quoted and has no space after the semicolon.
        QTest::newRow("charset windows-1252 entre guillemets")
            << ok + "Content-Type: text/html;charset=\"windows-1252\"\r\n\r\n\x80 \x93ok\x94" << 0
            << "€ “ok”";
        // Lowercase header name, capitalised parameter name and bare LF line ends.
        QTest::newRow("charset UTF-8")
            << ok + "content-type: text/plain; Charset=UTF-8\n\nNo\xc3\xabl" << 0 << "Noël";
        // The explicit size of 4 keeps the NUL bytes; the one-argument constructor would stop at
        // the first of them.
        QTest::newRow("charset UTF-16LE")
            << ok + "Content-Type: text/plain; charset=utf-16le\r\n\r\n" + QByteArray("N\0o\0", 4)
            << 0 << "No";
        // No charset parameter, and the body is valid UTF-8, so UTF-8 is used.
        QTest::newRow("sans charset, UTF-8 valide")
            << ok + "Content-Type: text/plain\r\n\r\n\xc3\xa9t\xc3\xa9" << 0 << "été";
        // No Content-Type at all, and the bytes are not valid UTF-8, so the fallback applies.
        QTest::newRow("sans charset, Windows-1252") << ok + "\r\n\xe9t\xe9 \x80" << 0 << "été €";
        // A charset name the reader cannot use falls back the same way as having no charset.
        QTest::newRow("charset inconnu")
            << ok + "Content-Type: text/plain; charset=x-inconnu\r\n\r\n\xe9" << 0 << "é";
        // A limit of 5 keeps five of the six bytes: two whole two-byte characters and a lone lead
        // byte. The expected text holds only the two whole characters.
        QTest::newRow("UTF-8 coupe a la limite")
            << ok + "\r\n\xc3\xa9\xc3\xa9\xc3\xa9" << 5 << "éé";
    }
    void bodyText()
    {
        QFETCH(QByteArray, reply);
        QFETCH(int, limit);
        // A limit of 0 in the row means the reader's default, BodyLimit.
        ReplyReader reader(limit > 0 ? limit : ReplyReader::BodyLimit);
        // Feeding one byte per read puts every header, line end and multibyte boundary between two
        // reads; each read must return true.
        for (char c : reply)
            QVERIFY(reader.read(QByteArrayView(&c, 1)));
        QTEST(reader.bodyText(), "text");
    }

    // The request target goes whole, however long: no server can use
    // credentials cut short.
    void wholeTarget()
    {
        // Replies once and closes, so a normal end is expected.
        ScriptedServer server({"HTTP/1.0 200 OK\r\n\r\nOK", {}, ScriptedServer::End::Close});
        // 217 characters of path before the query that ReportRequest::request appends.
        const QString path = u'/' + QString(216, u'c');
        const QString target = path + ReportRequest::request(QStringLiteral("jean"),
                                                             QStringLiteral("secret_password"));
        ReportClient client;
        QSignalSpy finished(&client, &ReportClient::finished);
        QSignalSpy failure(&client, &ReportClient::failure);
        client.post(u"http://127.0.0.1:" + QString::number(server.port()) + target, "VALDEC=1");
        QVERIFY(waitForEnd(client, finished, failure).endedOnce);
        QCOMPARE(finished.size(), 1);
        QCOMPARE(server.requests().size(), 1);
        const QByteArray request = server.requests().first();
        // The request line must match exactly, so any shortening of the target fails here.
        QCOMPARE(request.left(request.indexOf("\r\n")), "POST " + target.toUtf8() + " HTTP/1.0");
    }

    // The report address split into host, port and target, and the Host
    // line each address gets: the default address, ports, https, bracketed
    // IPv6 literals with or without a port, long targets; and each address
    // that cannot be used, with its message.
    void bucketLayout_data()
    {
        // Either host, port, target and Host line are expected, or only an error message; the
        // unused columns stay empty.
        QTest::addColumn<QString>("address");
        QTest::addColumn<QString>("host");
        QTest::addColumn<int>("port");
        QTest::addColumn<QString>("target");
        QTest::addColumn<QByteArray>("ligneHote");
        QTest::addColumn<QString>("error");
        const QString nullAddressMessage = ReportRequest::NullAddressMessage;
        QTest::newRow("defaut") << "http://www.corvane.fr/~corvane/mesures/Tessivo.php?&A=1"
                                << "www.corvane.fr" << 80 << "/~corvane/mesures/Tessivo.php?&A=1"
                                << QByteArray("Host: www.corvane.fr") << "";
        QTest::newRow("port") << "http://h:8080/p?"
                              << "h" << 8080 << "/p?" << QByteArray("Host: h") << "";
        QTest::newRow("https") << "https://h/p?"
                               << "h" << 443 << "/p?" << QByteArray("Host: h") << "";
        QTest::newRow("https et port") << "HTTPS://h:8443/p?"
                                       << "h" << 8443 << "/p?" << QByteArray("Host: h") << "";
        // With neither scheme nor //, the port defaults to 80.
        QTest::newRow("sans //") << "h/p?"
                                 << "h" << 80 << "/p?" << QByteArray("Host: h") << "";
        QTest::newRow("cible longue") << u"http://h/" + QString(300, u'a') << "h" << 80
                                      << u"/" + QString(300, u'a') << QByteArray("Host: h") << "";
        // A query with no path leaves no usable address, and the null address message is raised.
        QTest::newRow("sans chemin") << "http://h?&LOGIN=x"
                                     << "" << 0 << "" << QByteArray() << "Adresse distante nulle";
        QTest::newRow("vide") << "?&LOGIN=x"
                              << "" << 0 << "" << QByteArray() << "Adresse distante nulle";
        QTest::newRow("commence par /")
            << "/p?"
            << "" << 0 << "" << QByteArray() << "Adresse distante nulle";
        QTest::newRow("hote vide") << "http:///p?"
                                   << "" << 0 << "" << QByteArray() << "Adresse distante nulle";
        // The message quotes the port text exactly as it was written, and an empty port gives ''.
        QTest::newRow("port faux")
            << "http://h:8o8o/p?"
            << "" << 0 << "" << QByteArray() << "'8o8o' n'est pas une valeur entière correcte";
        QTest::newRow("port vide")
            << "http://h:/p?"
            << "" << 0 << "" << QByteArray() << "'' n'est pas une valeur entière correcte";
        // The host is stored without brackets and the Host line puts them back. Neither the port
        // here nor the 8080 in "port" appears on the Host line.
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
        // Malformed brackets all raise the same null address message.
        QTest::newRow("IPv6 sans crochet fermant")
            << "http://[::1/x"
            << "" << 0 << "" << QByteArray() << nullAddressMessage;
        QTest::newRow("IPv6 suivi d'autre chose")
            << "http://[::1]x/p"
            << "" << 0 << "" << QByteArray() << nullAddressMessage;
        QTest::newRow("crochets vides") << "http://[]/p"
                                        << "" << 0 << "" << QByteArray() << nullAddressMessage;
        QTest::newRow("IPv4 entre crochets") << "http://[127.0.0.1]/p"
                                             << "" << 0 << "" << QByteArray() << nullAddressMessage;
        QTest::newRow("IPv6 sans chemin") << "http://[::1]?&LOGIN=x"
                                          << "" << 0 << "" << QByteArray() << nullAddressMessage;
    }
    void bucketLayout()
    {
        QFETCH(QString, address);
        QFETCH(QString, error);
        try {
            // parseAddress throws Error on an unusable address, so rows with an error end in the
            // catch.
            const ReportRequest::Address a = ReportRequest::parseAddress(address);
            // Reaching this line on a row that expects an error fails the row.
            QVERIFY2(error.isEmpty(), "no error raised");
            QTEST(a.host, "host");
            QTEST(int(a.port), "port");
            QTEST(a.target, "target");
            const QList<QByteArray> lines = ReportRequest::httpRequest(a, "V=1").split('\n');
            QTEST(lines.value(1).chopped(1), "ligneHote");
        } catch (const Error &e) {
            QCOMPARE(e.message(), error);
        }
    }

    // A report to an IPv6 literal reaches our server and Python's on ::1,
    // with the Host line and both addresses readable.
    void ipv6()
    {
        // A throwaway server probes for ::1; it is destroyed at once and its port is not reused.
        if (!QTcpServer().listen(QHostAddress::LocalHostIPv6))
            QSKIP("no IPv6 loopback here");
        ScriptedServer ours({"HTTP/1.0 200 OK\r\n\r\nOK", {}, ScriptedServer::End::Close},
                            QHostAddress::LocalHostIPv6);
        ReportClient client;
        QSignalSpy finished(&client, &ReportClient::finished);
        QSignalSpy failure(&client, &ReportClient::failure);
        // A bracketed literal must be accepted by post without throwing.
        QVERIFY_THROWS_NO_EXCEPTION(
            client.post(QStringLiteral("http://[::1]:%1/x.php?&LOGIN=a").arg(ours.port()), "V=1"));
        const Issue issue = waitForEnd(client, finished, failure);
        QVERIFY(issue.endedOnce);
        QCOMPARE(issue.message, QString());
        QCOMPARE(ours.requests().size(), 1);
        // The full request is printed when the prefix does not match.
        QVERIFY2(ours.requests().first().startsWith(
                     "POST /x.php?&LOGIN=a HTTP/1.0\r\nHost: [::1]\r\nAccept: "),
                 ours.requests().first().constData());
        QCOMPARE(client.remoteAddress(), QStringLiteral("::1"));
        QCOMPARE(client.localAddress(), QStringLiteral("::1"));

        PythonServer python;
        if (!python.start(QStringLiteral("6")))
            QSKIP("python3 is not installed or its server did not start on ::1");
        // failure is already empty because the first report ended normally, so only finished needs
        // clearing.
        finished.clear();
        QVERIFY_THROWS_NO_EXCEPTION(
            client.post(QStringLiteral("http://[::1]:%1/echo?&LOGIN=a").arg(python.port()), "V=1"));
        QVERIFY(waitForEnd(client, finished, failure).endedOnce);
        QCOMPARE(finished.size(), 1);
        // The echo body shows the request line and the bracketed Host line as the other server
        // received them.
        QCOMPARE(client.bodyText(), QStringLiteral("POST /echo?&LOGIN=a HTTP/1.0\nHost: [::1]\n"));
    }

    // IPv4-mapped addresses are shown as plain IPv4, IPv6 in compressed lowercase form, and a null
    // address as empty text.
    void addressText_data()
    {
        QTest::addColumn<QString>("address");
        QTest::addColumn<QString>("text");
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
    void addressText()
    {
        QFETCH(QString, address);
        // The leading :: calls the free function, not this slot of the same name.
        QTEST(::addressText(QHostAddress(address)), "text");
    }
};

// Runs with a QCoreApplication and no GUI. The moc include is needed because the Q_OBJECT class is
// declared in this .cpp.
QTEST_GUILESS_MAIN(TstReportFaults)
#include "tst_report_faults.moc"
