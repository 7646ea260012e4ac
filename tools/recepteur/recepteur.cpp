// tessivo-recepteur: receives Tessivo's reports on a loopback port.
//
//   tessivo-recepteur [--port N] [--csv FICHIER]
//
// Each report is checked (POST, LOGIN, PASS, ACTION=ECRITURE in the query;
// VALDEC, DATE, UPDATE, NUMERO in the body), appended to the CSV file as one
// line, printed, and answered with a short text that Tessivo shows.

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFile>
#include <QHash>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTcpSocket>

#include <cstdio>

namespace {

// "A=1&B=2" -> {A: 1, B: 2}. Reports are not escaped, so no decoding.
QHash<QString, QString> champs(const QString &texte)
{
    // Splits on '&', skipping empty pieces, and keeps a pair only if its '=' is not the first
    // character; a later duplicate key replaces the earlier one. Example: "A=1&&=x&B&C=a=b" gives
    // {A: 1, C: a=b}.
    QHash<QString, QString> resultat;
    for (const QString &paire : texte.split(u'&', Qt::SkipEmptyParts)) {
        const qsizetype egal = paire.indexOf(u'=');
        if (egal > 0)
            resultat.insert(paire.left(egal), paire.mid(egal + 1));
    }
    return resultat;
}

// analyser fills these as raw text; only DATE, UPDATE, NUMERO and a non-empty VALDEC are checked,
// and LOGIN and PASS are taken as they come.
struct Rapport
{
    QString login, pass, valdec, date, update, numero;
};

// Checks one whole request. Returns the reason it is refused, or empty.
QString analyser(const QByteArray &requete, Rapport &r)
{
    // complete() has already found this blank line before analyser is called, so finEnTetes is not
    // negative here.
    const qsizetype finEnTetes = requete.indexOf("\r\n\r\n");
    const QList<QByteArray> lignes = requete.left(finEnTetes).split('\n');
    // Headers are split on '\n' only, so trimmed() is what removes the trailing '\r' from the
    // request line.
    const QList<QByteArray> mots = lignes.value(0).trimmed().split(' ');
    // Only a three-word "POST <target> HTTP/1.0" line passes, so a GET or an HTTP/1.1 request is
    // refused.
    if (mots.size() != 3 || mots[0] != "POST" || mots[2] != "HTTP/1.0")
        return QStringLiteral("ligne de requête inattendue");
    const QString cible = QString::fromUtf8(mots[1]);
    const qsizetype interrogation = cible.indexOf(u'?');
    if (interrogation < 0)
        return QStringLiteral("pas de paramètres dans l'adresse");
    const auto requeteChamps = champs(cible.mid(interrogation + 1));
    // LOGIN and PASS are stored before the ACTION check and are read only from the query, never
    // from the body.
    r.login = requeteChamps.value(QStringLiteral("LOGIN"));
    r.pass = requeteChamps.value(QStringLiteral("PASS"));
    if (requeteChamps.value(QStringLiteral("ACTION")) != u"ECRITURE")
        return QStringLiteral("ACTION n'est pas ECRITURE");

    // The body is everything after the blank line, including any bytes beyond Content-Length.
    const auto corps = champs(QString::fromUtf8(requete.mid(finEnTetes + 4)));
    r.valdec = corps.value(QStringLiteral("VALDEC"));
    r.date = corps.value(QStringLiteral("DATE"));
    r.update = corps.value(QStringLiteral("UPDATE"));
    r.numero = corps.value(QStringLiteral("NUMERO"));
    // Both patterns are static, so they are compiled once; DATE must be exactly "YYYY-MM-DD
    // hh:mm:ss" as digits.
    static const QRegularExpression date(
        QStringLiteral("^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d$"));
    static const QRegularExpression nombre(QStringLiteral("^\\d+$"));
    if (!date.match(r.date).hasMatch())
        return QStringLiteral("DATE illisible");
    if (!nombre.match(r.update).hasMatch() || !nombre.match(r.numero).hasMatch())
        return QStringLiteral("UPDATE ou NUMERO illisible");
    // VALDEC may be absent or empty, but if given it must be all digits.
    if (!r.valdec.isEmpty() && !nombre.match(r.valdec).hasMatch())
        return QStringLiteral("VALDEC illisible");
    return {};
}

// The request is whole once the headers and Content-Length bytes of body are in.
bool complete(const QByteArray &requete)
{
    const qsizetype finEnTetes = requete.indexOf("\r\n\r\n");
    if (finEnTetes < 0)
        return false;
    // Case-insensitive and multiline, so the header is found at the start of any header line.
    static const QRegularExpression longueur(QStringLiteral("(?im)^Content-Length:\\s*(\\d+)"));
    const auto m = longueur.match(QString::fromLatin1(requete.left(finEnTetes)));
    // With no Content-Length header, the request is whole as soon as the headers end.
    const qsizetype attendu = m.hasMatch() ? m.captured(1).toLongLong() : 0;
    // Example: if "\r\n\r\n" starts at 100, the body starts at 104; with Content-Length 20, 124
    // bytes are needed.
    return requete.size() - (finEnTetes + 4) >= attendu;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("tessivo-recepteur"));

    QCommandLineParser options;
    options.setApplicationDescription(QStringLiteral("Reçoit les rapports de Tessivo."));
    options.addHelpOption();
    const QCommandLineOption port(QStringLiteral("port"),
                                  QStringLiteral("Port d'écoute sur 127.0.0.1 (0 : au choix)."),
                                  QStringLiteral("N"), QStringLiteral("8080"));
    const QCommandLineOption csv(QStringLiteral("csv"), QStringLiteral("Fichier CSV des rapports."),
                                 QStringLiteral("FICHIER"), QStringLiteral("rapports.csv"));
    options.addOption(port);
    options.addOption(csv);
    options.process(app);

    QFile fichier(options.value(csv));
    // The file is opened in append mode, and the header row is written only when it is empty, so a
    // restart does not repeat it.
    if (!fichier.open(QIODevice::Append | QIODevice::Text)) {
        std::fprintf(stderr, "Impossible d'ouvrir %s\n", qPrintable(fichier.fileName()));
        return 1;
    }
    if (fichier.size() == 0)
        fichier.write("NUMERO;VALDEC;DATE;UPDATE;LOGIN\n");
    fichier.flush();

    QTcpServer serveur;
    if (!serveur.listen(QHostAddress::LocalHost,
                        static_cast<quint16>(options.value(port).toUInt()))) {
        std::fprintf(stderr, "Impossible d'écouter : %s\n", qPrintable(serveur.errorString()));
        return 1;
    }
    std::printf("ecoute sur 127.0.0.1:%u\n", serveur.serverPort());
    // Flushing at once lets a program reading stdout learn the port before any report arrives.
    std::fflush(stdout);

    QObject::connect(&serveur, &QTcpServer::newConnection, &serveur, [&] {
        // A single signal can cover several waiting clients, so the loop drains them all.
        while (QTcpSocket *client = serveur.nextPendingConnection()) {
            // The per-client buffer is freed by the destroyed handler, which runs after
            // deleteLater follows a disconnect.
            auto *recu = new QByteArray;
            QObject::connect(client, &QTcpSocket::disconnected, client, &QObject::deleteLater);
            QObject::connect(client, &QObject::destroyed, [recu] { delete recu; });
            // Capturing fichier by reference holds because it lives in main until app.exec()
            // returns.
            QObject::connect(client, &QTcpSocket::readyRead, client, [&, client, recu] {
                *recu += client->readAll();
                // A request over 1 MiB is dropped with no answer.
                if (recu->size() > 1024 * 1024) {
                    client->abort();
                    return;
                }
                // The request is still partial, so this waits for the next readyRead.
                if (!complete(*recu))
                    return;
                Rapport r;
                const QString refus = analyser(*recu, r);
                QByteArray reponse;
                if (refus.isEmpty()) {
                    const QString ligne =
                        QStringList{r.numero, r.valdec, r.date, r.update, r.login}.join(u';');
                    fichier.write(ligne.toUtf8() + '\n');
                    // Each line is flushed before the answer is sent, so an acknowledged report is
                    // already in the file.
                    fichier.flush();
                    std::printf("%s\n", qPrintable(ligne));
                    std::fflush(stdout);
                    reponse =
                        "HTTP/1.0 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n" +
                        QStringLiteral("Rapport n°%1 reçu : %2").arg(r.numero, r.valdec).toUtf8();
                } else {
                    std::fprintf(stderr, "rapport refusé : %s\n", qPrintable(refus));
                    reponse = "HTTP/1.0 400 Bad Request\r\nContent-Type: text/plain; "
                              "charset=utf-8\r\n\r\n" +
                              (u"Rapport refusé : " + refus).toUtf8();
                }
                client->write(reponse);
                // The connection closes after the pending reply is written, and the disconnected
                // signal then schedules the socket's deletion.
                client->disconnectFromHost();
            });
        }
    });
    return app.exec();
}
