// tessivo-service as a board owner meets it: the real program with no display
// at all, a simulated board or a pseudo-terminal for its port, the real
// receiver as its server, stopped, killed and restarted under it; and, where
// the simulated board must be unplugged, the same service in the test's own
// process. What the delivery loop alone does is proved by
// tst_report_delivery; here the whole program is on trial.
#include "LignesJournal.h"
#include "ServeurFixe.h"
#include "ServiceReel.h"
#include "SocketNotification.h"
#include <Pty.h>
#include <Recepteur.h>
#include <acquisition/SimulatedBoard.h>
#include <reporting/ReportClient.h>
#include <service/Service.h>

#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSaveFile>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <csignal>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// How long a stop may take before the test calls it hung: well under the
// report's own time limits (a stop that waited for a report would fail), well
// over what a sanitizer build on a busy machine needs. How fast a stop really
// is belongs to the benchmarks.
constexpr int DelaiArret = 15'000;

QDateTime dateDe(const RapportRecu &r)
{
    return QDateTime::fromString(r.date, QStringLiteral("yyyy-MM-dd HH:mm:ss"));
}

// The receiver on a port (0: any), storing into the folder's base; its
// standard output goes to a file of the folder, one per start.
bool demarrerRecepteur(Recepteur &r, const QTemporaryDir &dossier, quint16 port = 0)
{
    static int numero = 0;
    const QString journal = dossier.filePath(QStringLiteral("recepteur-%1.txt").arg(++numero));
    // The last --port wins over the helper's own "--port 0".
    return r.demarrer({QStringLiteral("--base"), dossier.filePath(QStringLiteral("recus.sqlite")),
                       QStringLiteral("--port"), QString::number(port)},
                      journal);
}

QString baseDe(const QTemporaryDir &dossier)
{
    return dossier.filePath(QStringLiteral("recus.sqlite"));
}

// Reports the receiver was sent again after storing them, over all its starts.
qsizetype doublons(const QTemporaryDir &dossier)
{
    qsizetype n = 0;
    for (const QString &nom :
         QDir(dossier.path()).entryList({QStringLiteral("recepteur-*.txt")}, QDir::Files)) {
        QFile f(dossier.filePath(nom));
        if (f.open(QIODevice::ReadOnly))
            n += f.readAll().count("(déjà reçu)");
    }
    return n;
}

// A port on loopback where nobody listens (until a receiver is started on it).
quint16 portLibre(const QTemporaryDir &dossier)
{
    Recepteur r;
    if (!demarrerRecepteur(r, dossier))
        return 0;
    const quint16 port = r.port();
    r.arreter();
    return port;
}

QStringList argumentsService(const QString &parametres, const QString &etat)
{
    return {QStringLiteral("--parametres"), parametres, QStringLiteral("--etat"), etat};
}

// serveur_test.py goutte, started and stopped by the test.
class ServeurGoutte final
{
public:
    ~ServeurGoutte()
    {
        m_processus.kill();
        m_processus.waitForFinished();
    }

    bool demarrer(int goutteAGoutte, double secondesParOctet)
    {
        const QString python = QStandardPaths::findExecutable(QStringLiteral("python3"));
        if (python.isEmpty())
            return false;
        m_processus.start(python,
                          {QStringLiteral(TESSIVO_SERVEUR_TEST), QStringLiteral("goutte"),
                           QString::number(goutteAGoutte), QString::number(secondesParOctet)});
        return QTest::qWaitFor([this] { return port() != 0; }, 10'000);
    }

    quint16 port()
    {
        for (const QByteArray &l : lignes())
            if (l.startsWith("PORT "))
                return quint16(l.mid(5).toUInt());
        return 0;
    }
    // The bodies of the requests received, in order.
    QList<QByteArray> recus()
    {
        QList<QByteArray> r;
        for (const QByteArray &l : lignes())
            if (l.startsWith("RECU "))
                r << l.mid(5);
        return r;
    }

private:
    QList<QByteArray> lignes()
    {
        m_sortie += m_processus.readAllStandardOutput();
        return m_sortie.split('\n');
    }

    QProcess m_processus;
    QByteArray m_sortie;
};

// A report's form fields, from the request's body, values decoded.
QMap<QByteArray, QByteArray> champs(const QByteArray &requete)
{
    QMap<QByteArray, QByteArray> m;
    const QByteArray corps = requete.mid(requete.indexOf("\r\n\r\n") + 4);
    for (const QByteArray &champ : corps.split('&')) {
        const qsizetype egal = champ.indexOf('=');
        m.insert(champ.left(egal), QByteArray::fromPercentEncoding(champ.mid(egal + 1)));
    }
    return m;
}

// The change reports among the requests received, in order.
QList<QByteArray> rapportsDeChangement(const ServeurFixe &serveur)
{
    QList<QByteArray> l;
    for (const QByteArray &r : serveur.requetes())
        if (r.contains("&CHANGEMENT="))
            l << r;
    return l;
}

// The scripted board's file, replaced whole so that a cycle never reads it half written.
bool ecrireScript(const QString &chemin, const QByteArray &texte)
{
    QSaveFile f(chemin);
    return f.open(QIODevice::WriteOnly) && f.write(texte) == texte.size() && f.commit();
}

// The settings for change reports on a scripted board, to a fixed server.
QString parametresChangement(const QTemporaryDir &dossier, const ServeurFixe &serveur,
                             const QByteArray &enPlus)
{
    const QString chemin = dossier.filePath(QStringLiteral("Parametrage.ini"));
    QFile f(chemin);
    if (!f.open(QIODevice::WriteOnly))
        return {};
    f.write("[COM]\nCOM=COM3\nCOM3=script:" + dossier.filePath(QStringLiteral("entrees")).toUtf8() +
            "\n[HTTP]\nLOGIN=jean\nPASS=secret\nENVOI=1\nADRESSE=http://127.0.0.1:" +
            QByteArray::number(serveur.port()) + "/r\n" + enPlus);
    return chemin;
}

} // namespace

class TstService final : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        // The in-process service must not talk to a systemd of the machine.
        qunsetenv("NOTIFY_SOCKET");
        qunsetenv("WATCHDOG_USEC");
    }

    // A settings file may hold a bare CR in the login or the password: the
    // real program's reports keep it out of the request line, on the wire.
    void sautDeLigneHorsDeLaRequete()
    {
        ServeurFixe serveur;
        QTemporaryDir dossier;
        const QString parametres = dossier.filePath(QStringLiteral("Parametrage.ini"));
        QFile f(parametres);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("[COM]\nCOM=COM3\nCOM3=simulation\n[HTTP]\nLOGIN=je\ran\nPASS=se\rcret\n"
                "ENVOI=1\nPERIODE=1\nADRESSE=http://127.0.0.1:" +
                QByteArray::number(serveur.port()) + "/r\n");
        f.close();
        ServiceReel service;
        QVERIFY(service.demarrer(
            argumentsService(parametres, dossier.filePath(QStringLiteral("etat")))));
        QTRY_VERIFY2_WITH_TIMEOUT(!serveur.requetes().isEmpty(), service.journal().constData(),
                                  15'000);
        const QByteArray requete = serveur.requetes().first();
        QVERIFY2(requete.startsWith("POST /r?&LOGIN=jean&PASS=secret&ACTION=ECRITURE HTTP/1.0\r\n"),
                 requete.constData());
        QVERIFY(service.signaler(SIGTERM, DelaiArret));
    }

    void rapportsALaPeriode()
    {
        QTemporaryDir dossier;
        Recepteur recepteur;
        QVERIFY2(demarrerRecepteur(recepteur, dossier), recepteur.sortie().constData());
        const QString parametres = ecrireParametres(dossier.path(), QStringLiteral("simulation"),
                                                    recepteur.url(QStringLiteral("/tessivo.php")));
        ServiceReel service;
        QVERIFY(service.demarrer(
            argumentsService(parametres, dossier.filePath(QStringLiteral("etat")))));
        QVERIFY2(service.attendreLigne("La carte répond sur COM3"), service.journal().constData());

        QList<RapportRecu> recus;
        QVERIFY2(QTest::qWaitFor(
                     [&] {
                         recus = rapportsRecus(baseDe(dossier));
                         return recus.size() >= 5;
                     },
                     15'000),
                 service.journal().constData());
        recus = recus.first(5);
        for (qsizetype i = 0; i < recus.size(); ++i) {
            const RapportRecu &r = recus[i];
            QCOMPARE(r.login, QStringLiteral("jean"));
            QCOMPARE(r.numero, i + 1);
            QCOMPARE(r.periode, 1);
            QVERIFY(r.valdec.isValid() && !r.valdec.isNull());
        }
        // The simulated board counts up once a second: each report has
        // the value read when it was made, one more than the last.
        const int ecart = recus.last().valdec.toInt() - recus.first().valdec.toInt();
        QVERIFY2(ecart >= 3 && ecart <= 5, qPrintable(QString::number(ecart)));
        // One a second: four intervals, read on the receiver's clock.
        const qint64 duree = recus.last().recu - recus.first().recu;
        QVERIFY2(duree >= 3'000 && duree <= 6'000, qPrintable(QString::number(duree)));
        const qint64 ecartDates = dateDe(recus.first()).secsTo(dateDe(recus.last()));
        QVERIFY2(ecartDates >= 3 && ecartDates <= 6, qPrintable(QString::number(ecartDates)));

        // Stopped as systemd stops it.
        QVERIFY2(service.signaler(SIGTERM, DelaiArret), service.journal().constData());
        QCOMPARE(service.processus().exitStatus(), QProcess::NormalExit);
        QCOMPARE(service.processus().exitCode(), 0);
        QVERIFY2(service.lignes().last().startsWith("<5>Arrêt ; "), service.journal().constData());
        QCOMPARE(doublons(dossier), 0);
    }

    // A pulse far shorter than the period reaches the server as two change
    // reports, in order, each with the instant of its edge.
    void impulsionCourte()
    {
        ServeurFixe serveur;
        QTemporaryDir dossier;
        const QString script = dossier.filePath(QStringLiteral("entrees"));
        QVERIFY(ecrireScript(script, "0"));
        ServiceReel service;
        QVERIFY(service.demarrer(
            argumentsService(parametresChangement(dossier, serveur, "PERIODE=3600\nCHANGEMENT=1\n"),
                             dossier.filePath(QStringLiteral("etat")))));
        QVERIFY2(service.attendreLigne("La carte répond sur COM3"), service.journal().constData());

        const QDateTime avantMontee = QDateTime::currentDateTime();
        QVERIFY(ecrireScript(script, "4"));
        QTRY_VERIFY2_WITH_TIMEOUT(rapportsDeChangement(serveur).size() >= 1,
                                  service.journal().constData(), 15'000);
        const QDateTime avantDescente = QDateTime::currentDateTime();
        QVERIFY(ecrireScript(script, "0"));
        QTRY_VERIFY2_WITH_TIMEOUT(rapportsDeChangement(serveur).size() >= 2,
                                  service.journal().constData(), 15'000);
        const QDateTime apres = QDateTime::currentDateTime();

        const QList<QByteArray> recus = rapportsDeChangement(serveur);
        QCOMPARE(recus.size(), 2);
        const QDateTime bornes[] = {avantMontee, avantDescente, apres};
        for (int i = 0; i < 2; ++i) {
            const auto c = champs(recus[i]);
            QCOMPARE(c.keys(), (QList<QByteArray>{"CHANGEMENT", "DATE", "INSTANT", "NUMERO",
                                                  "UPDATE", "VALDEC"}));
            QCOMPARE(c["VALDEC"], i == 0 ? QByteArray("4") : QByteArray("0"));
            QCOMPARE(c["CHANGEMENT"], QByteArray("1"));
            QCOMPARE(c["NUMERO"].toInt(), i + 1);
            // The four fields first, in their order, then the two.
            QVERIFY2(recus[i].contains(QByteArray("&UPDATE=3600&NUMERO=" + c["NUMERO"] +
                                                  "&CHANGEMENT=1&INSTANT=")),
                     recus[i].constData());
            // "+" never travels raw: a form reader would take it for a space.
            QVERIFY(!c["INSTANT"].contains('+') || recus[i].contains("%2B"));
            const QDateTime instant =
                QDateTime::fromString(QString::fromLatin1(c["INSTANT"]), Qt::ISODateWithMs);
            QVERIFY2(instant.isValid(), c["INSTANT"].constData());
            QVERIFY2(instant >= bornes[i].addMSecs(-20) && instant <= bornes[i + 1],
                     c["INSTANT"].constData());
            QCOMPARE(c["DATE"], instant.toString(u"yyyy-MM-dd HH:mm:ss").toLatin1());
        }
        QVERIFY2(service.signaler(SIGTERM, DelaiArret), service.journal().constData());
    }

    // An input chattering at every reading: the reports a second are
    // capped, and their counts add up to every change the board made.
    void batterieBornee()
    {
        ServeurFixe serveur;
        QTemporaryDir dossier;
        const QString script = dossier.filePath(QStringLiteral("entrees"));
        QVERIFY(ecrireScript(script, "0"));
        ServiceReel service;
        QVERIFY(service.demarrer(
            argumentsService(parametresChangement(dossier, serveur,
                                                  "PERIODE=3600\nCHANGEMENT=1\nMAXCHANGEMENTS=4\n"),
                             dossier.filePath(QStringLiteral("etat")))));
        QVERIFY2(service.attendreLigne("La carte répond sur COM3"), service.journal().constData());
        // 300 changes, one a reading: three seconds at the service's rate.
        QVERIFY(ecrireScript(script, "alterne 0 1 300"));
        const auto somme = [&] {
            int n = 0;
            for (const QByteArray &r : rapportsDeChangement(serveur))
                n += champs(r)["CHANGEMENT"].toInt();
            return n;
        };
        QTRY_VERIFY2_WITH_TIMEOUT(somme() >= 300, service.journal().constData(), 30'000);

        const QList<QByteArray> recus = rapportsDeChangement(serveur);
        QCOMPARE(somme(), 300);
        // An even number of changes: the byte is back to 0.
        QCOMPARE(champs(recus.last())["VALDEC"], QByteArray("0"));
        QDateTime precedent;
        for (qsizetype i = 0; i < recus.size(); ++i) {
            const auto c = champs(recus[i]);
            QCOMPARE(c["NUMERO"].toInt(), i + 1);
            const QDateTime instant =
                QDateTime::fromString(QString::fromLatin1(c["INSTANT"]), Qt::ISODateWithMs);
            QVERIFY(instant.isValid() && (!precedent.isValid() || instant >= precedent));
            precedent = instant;
        }
        // At most four reports in any second the changes spanned.
        const qint64 duree =
            QDateTime::fromString(QString::fromLatin1(champs(recus.first())["INSTANT"]),
                                  Qt::ISODateWithMs)
                .msecsTo(precedent);
        QVERIFY2(recus.size() <= 4 * (duree / 1000 + 2),
                 qPrintable(QStringLiteral("%1 rapports en %2 ms").arg(recus.size()).arg(duree)));
        QVERIFY2(recus.size() < 300, qPrintable(QString::number(recus.size())));
        QVERIFY2(service.signaler(SIGTERM, DelaiArret), service.journal().constData());
    }

    // Changes the cap holds back when the program is stopped are kept as one
    // last report, which the next start delivers: their count is not lost.
    void changementsRetenusALArret()
    {
        ServeurFixe serveur;
        QTemporaryDir dossier;
        const QString script = dossier.filePath(QStringLiteral("entrees"));
        QVERIFY(ecrireScript(script, "0"));
        const QStringList arguments =
            argumentsService(parametresChangement(dossier, serveur,
                                                  "PERIODE=3600\nCHANGEMENT=1\nMAXCHANGEMENTS=1\n"),
                             dossier.filePath(QStringLiteral("etat")));
        const auto somme = [&] {
            int n = 0;
            for (const QByteArray &r : rapportsDeChangement(serveur))
                n += champs(r)["CHANGEMENT"].toInt();
            return n;
        };
        {
            ServiceReel service;
            QVERIFY(service.demarrer(arguments));
            QVERIFY2(service.attendreLigne("La carte répond sur COM3"),
                     service.journal().constData());
            // Two pulses of 40 ms, four changes: the first goes out at once,
            // the three others wait a second for the cap, and the stop comes
            // once they are over (a stop later than the second only lets them
            // out the usual way).
            const qint64 debut = QDateTime::currentMSecsSinceEpoch() + 100;
            QVERIFY(ecrireScript(
                script, QStringLiteral("impulsions %1 2 40 40 0 1").arg(debut).toLatin1()));
            QTRY_VERIFY2_WITH_TIMEOUT(somme() >= 1, service.journal().constData(), 15'000);
            QTRY_VERIFY(QDateTime::currentMSecsSinceEpoch() > debut + 250);
            QVERIFY2(service.signaler(SIGTERM, DelaiArret), service.journal().constData());
        }
        ServiceReel service;
        QVERIFY(service.demarrer(arguments));
        QVERIFY2(service.attendreLigne("La carte répond sur COM3"), service.journal().constData());
        QTRY_VERIFY2_WITH_TIMEOUT(somme() >= 4, service.journal().constData(), 15'000);
        QCOMPARE(champs(rapportsDeChangement(serveur).last())["VALDEC"], QByteArray("0"));
        QVERIFY2(service.signaler(SIGTERM, DelaiArret), service.journal().constData());
        QCOMPARE(somme(), 4);
    }

    // Without CHANGEMENT, a board that changes at every reading gives the
    // periodic reports alone, byte for byte as always.
    void sansChangementOctetsInchanges()
    {
        ServeurFixe serveur;
        QTemporaryDir dossier;
        const QString script = dossier.filePath(QStringLiteral("entrees"));
        QVERIFY(ecrireScript(script, "alterne 0 1 1000000000"));
        ServiceReel service;
        QVERIFY(service.demarrer(
            argumentsService(parametresChangement(dossier, serveur, "PERIODE=1\nANTIREBOND=0\n"),
                             dossier.filePath(QStringLiteral("etat")))));
        QTRY_VERIFY2_WITH_TIMEOUT(serveur.requetes().size() >= 2, service.journal().constData(),
                                  15'000);
        QVERIFY2(service.signaler(SIGTERM, DelaiArret), service.journal().constData());
        const QRegularExpression exacte(QStringLiteral(
            "\\APOST /r\\?&LOGIN=jean&PASS=secret&ACTION=ECRITURE HTTP/1.0\r\n"
            "Host: 127.0.0.1\r\n"
            "Accept: www/source, text/html, video/mpeg, image/jpeg, image/x-tiff\r\n"
            "Accept: image/x-rgb, image/x-xbm, image/gif, \\*/\\*, application/postscript\r\n"
            "Content-type: application/x-www-form-urlencoded\r\n"
            "Content-Length: (\\d+)\r\n\r\n"
            "(VALDEC=[01]&DATE=\\d{4}-\\d\\d-\\d\\d "
            "\\d\\d:\\d\\d:\\d\\d&UPDATE=1&NUMERO=(\\d+))\\z"));
        for (qsizetype i = 0; i < serveur.requetes().size(); ++i) {
            const QString requete = QString::fromLatin1(serveur.requetes()[i]);
            const QRegularExpressionMatch m = exacte.match(requete);
            QVERIFY2(m.hasMatch(), qPrintable(requete));
            QCOMPARE(m.captured(1).toInt(), m.captured(2).size());
            QCOMPARE(m.captured(3).toInt(), i + 1);
        }
    }

    void panneDuRecepteur()
    {
        // Down 30 s, back on the same port: the backlog arrives at once and
        // whole, then the schedule goes on as before.
        QTemporaryDir dossier;
        Recepteur avant;
        QVERIFY(demarrerRecepteur(avant, dossier));
        const quint16 port = avant.port();
        const QString parametres = ecrireParametres(dossier.path(), QStringLiteral("simulation"),
                                                    avant.url(QStringLiteral("/tessivo.php")));
        ServiceReel service;
        QVERIFY(service.demarrer(
            argumentsService(parametres, dossier.filePath(QStringLiteral("etat")))));
        QVERIFY(
            QTest::qWaitFor([&] { return rapportsRecus(baseDe(dossier)).size() >= 2; }, 15'000));

        QVERIFY(avant.arreter());
        const QDateTime panne = QDateTime::currentDateTime();
        const qsizetype livresAvant = rapportsRecus(baseDe(dossier)).size();
        QTest::qWait(30'000);
        QVERIFY2(service.journal().contains("gardé"), service.journal().constData());

        Recepteur apres;
        // It may take a report before it says it listens.
        const QDateTime retour = QDateTime::currentDateTime();
        QVERIFY(demarrerRecepteur(apres, dossier, port));
        // Every report made before the return, then two made after it.
        QList<RapportRecu> recus;
        QVERIFY2(QTest::qWaitFor(
                     [&] {
                         recus = rapportsRecus(baseDe(dossier));
                         return !recus.isEmpty() && dateDe(recus.last()) >= retour.addSecs(2);
                     },
                     20'000),
                 service.journal().constData());

        qsizetype dePanne = 0;
        for (qsizetype i = 0; i < recus.size(); ++i) {
            const RapportRecu &r = recus[i];
            // Every number once, in the order made.
            QCOMPARE(r.numero, i + 1);
            QCOMPARE(r.login, QStringLiteral("jean"));
            QCOMPARE(r.periode, 1);
            if (i < livresAvant)
                continue;
            const QDateTime date = dateDe(r);
            if (date < retour.addSecs(-1)) {
                // Made during the outage: it carries the time it was
                // measured, not the time it went out, and it went out
                // within 10 s of the receiver's return.
                ++dePanne;
                QVERIFY2(date >= panne.addSecs(-1), qPrintable(r.date));
                QVERIFY2(r.recu <= retour.toMSecsSinceEpoch() + 10'000,
                         qPrintable(QStringLiteral("n°%1 reçu %2 ms après le retour")
                                        .arg(r.numero)
                                        .arg(r.recu - retour.toMSecsSinceEpoch())));
                QVERIFY(r.recu >= retour.toMSecsSinceEpoch());
            }
            if (i > 0)
                QVERIFY2(dateDe(recus[i - 1]) <= date, qPrintable(r.date));
        }
        QVERIFY2(dePanne >= 27, qPrintable(QString::number(dePanne)));
        QCOMPARE(doublons(dossier), 0);
        QVERIFY(service.journal().contains("Le serveur répond de nouveau"));
        QVERIFY(service.signaler(SIGTERM, DelaiArret));
        QCOMPARE(service.processus().exitCode(), 0);
    }

    void tueEnPanne()
    {
        // kill -9 while the receiver is down: what the first run kept is
        // delivered by the next one, started on the same state folder.
        QTemporaryDir dossier;
        const quint16 port = portLibre(dossier);
        QVERIFY(port != 0);
        const QString adresse = QStringLiteral("http://127.0.0.1:%1/tessivo.php").arg(port);
        const QString parametres =
            ecrireParametres(dossier.path(), QStringLiteral("simulation"), adresse);
        const QStringList arguments =
            argumentsService(parametres, dossier.filePath(QStringLiteral("etat")));

        ServiceReel premier;
        QVERIFY(premier.demarrer(arguments));
        QVERIFY2(premier.attendreLigne("(4 en attente)"), premier.journal().constData());
        QVERIFY(premier.signaler(SIGKILL, 5'000));
        QCOMPARE(premier.processus().exitStatus(), QProcess::CrashExit);
        // The next run's reports fall in later seconds than the first's.
        QTest::qWait(1'100);

        Recepteur recepteur;
        QVERIFY(demarrerRecepteur(recepteur, dossier, port));
        const QDateTime relance = QDateTime::currentDateTime();
        ServiceReel second;
        QVERIFY(second.demarrer(arguments));
        QVERIFY2(second.attendreLigne("rapport(s) en attente dans"), second.journal().constData());
        QRegularExpressionMatch m =
            QRegularExpression(QStringLiteral("(\\d+) rapport\\(s\\) en attente dans"))
                .match(QString::fromUtf8(second.journal()));
        QVERIFY(m.hasMatch());
        const int gardes = m.captured(1).toInt();
        QVERIFY2(gardes >= 4, second.journal().constData());

        // The kept ones first, numbered 1..gardes by the first run, then the
        // second run's own, numbered from 1 again.
        QList<RapportRecu> recus;
        QVERIFY2(QTest::qWaitFor(
                     [&] {
                         recus = rapportsRecus(baseDe(dossier));
                         return recus.size() >= gardes + 2;
                     },
                     15'000),
                 second.journal().constData());
        for (qsizetype i = 0; i < gardes; ++i) {
            QCOMPARE(recus[i].numero, i + 1);
            QVERIFY2(dateDe(recus[i]) < relance, qPrintable(recus[i].date));
        }
        QCOMPARE(recus[gardes].numero, 1);
        QVERIFY(dateDe(recus[gardes]) >= relance.addSecs(-1));
        QCOMPARE(doublons(dossier), 0);
        QVERIFY(second.signaler(SIGTERM, DelaiArret));
    }

    // Counts made between two reports are kept through a kill -9: the next
    // run goes on from them. A counter is set to a meter's reading only
    // while no service counts in the folder, and the line says what it was.
    void compteursApresKill9()
    {
        ServeurFixe serveur;
        QTemporaryDir dossier;
        const QString script = dossier.filePath(QStringLiteral("entrees"));
        QVERIFY(ecrireScript(script, "0"));
        const QString etat = dossier.filePath(QStringLiteral("etat"));
        const QStringList arguments = argumentsService(
            parametresChangement(dossier, serveur,
                                 "PERIODE=3600\n[COMPTEURS]\nD3=impulsions\nD5=marche\n"),
            etat);
        ServiceReel premier;
        QVERIFY(premier.demarrer(arguments));
        QVERIFY2(premier.attendreLigne("La carte répond sur COM3"), premier.journal().constData());
        QVERIFY2(
            premier.journal().contains("Compteurs : IMPULSIONS_D3=0, MARCHE_D5=0, gardés dans"),
            premier.journal().constData());
        // 100 pulses on D3, and no report made of them.
        QVERIFY(ecrireScript(script, "alterne 0 8 200"));
        const auto vif = [&] {
            QFile f(QDir(etat).filePath(QStringLiteral("compteurs.vif")));
            return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
        };
        QVERIFY2(QTest::qWaitFor([&] { return vif().contains("\"IMPULSIONS_D3\":100,"); }, 20'000),
                 vif().constData());
        QVERIFY(premier.signaler(SIGKILL, 5'000));
        QVERIFY(serveur.requetes().isEmpty());
        // The board still from now on: a new run would play the train again.
        QVERIFY(ecrireScript(script, "0"));

        ServiceReel second;
        QVERIFY(second.demarrer(arguments));
        QVERIFY2(second.attendreLigne("Compteurs : IMPULSIONS_D3=100, MARCHE_D5="),
                 second.journal().constData());

        // Another program in the folder: refused, nothing changed.
        QProcess reglage;
        reglage.setProcessEnvironment(environnementSansEcran());
        const auto regler = [&](const QString &valeur) {
            reglage.start(QStringLiteral(TESSIVO_SERVICE),
                          arguments + QStringList{QStringLiteral("--compteur"), valeur});
            return reglage.waitForFinished(15'000) ? reglage.exitCode() : -1;
        };
        QCOMPARE(regler(QStringLiteral("D3=5000")), 1);
        QVERIFY2(reglage.readAllStandardError().contains("sont tenus par un autre programme"),
                 "refus attendu");
        QVERIFY(second.signaler(SIGTERM, DelaiArret));

        QCOMPARE(regler(QStringLiteral("D3=5000")), 0);
        const QByteArray ditReglage = reglage.readAllStandardError();
        QVERIFY2(ditReglage.contains("Compteurs : IMPULSIONS_D3 mis à 5000 (il valait 100)"),
                 ditReglage.constData());
        QCOMPARE(regler(QStringLiteral("D4=1")), 1);
        QVERIFY(reglage.readAllStandardError().contains("D4 n'a pas de ligne dans [COMPTEURS]"));
        QCOMPARE(regler(QStringLiteral("D3=-1")), 2);

        ServiceReel troisieme;
        QVERIFY(troisieme.demarrer(arguments));
        QVERIFY2(troisieme.attendreLigne("Compteurs : IMPULSIONS_D3=5000, MARCHE_D5="),
                 troisieme.journal().constData());
        QVERIFY(troisieme.signaler(SIGTERM, DelaiArret));
    }

    // The reading thread asks for a real-time priority. Refused (no
    // CAP_SYS_NICE and no RLIMIT_RTPRIO, as a user's service without
    // LimitRTPRIO=), it says so once and reads on at the normal priority:
    // every pulse of a train one reading long is counted all the same.
    // Allowed by the limit alone, without any capability (the unit's
    // LimitRTPRIO=), it says nothing. The stop line gives the late cycles.
    void prioriteTempsReel_data()
    {
        QTest::addColumn<int>("limite");
        QTest::addColumn<bool>("refusee");
        QTest::newRow("RLIMIT_RTPRIO 0") << 0 << true;
        QTest::newRow("RLIMIT_RTPRIO 10") << 10 << false;
    }
    void prioriteTempsReel()
    {
        QFETCH(int, limite);
        QFETCH(bool, refusee);
        // Raising the limit takes CAP_SYS_RESOURCE (a container's root may
        // not have it): tried in a child first.
        if (!refusee) {
            const pid_t essai = ::fork();
            if (essai == 0) {
                const rlimit r{rlim_t(limite), rlim_t(limite)};
                ::_exit(::setrlimit(RLIMIT_RTPRIO, &r) == 0 ? 0 : 1);
            }
            int etat = 1;
            ::waitpid(essai, &etat, 0);
            if (!WIFEXITED(etat) || WEXITSTATUS(etat) != 0)
                QSKIP("RLIMIT_RTPRIO cannot be raised here");
        }
        ServeurFixe serveur;
        QTemporaryDir dossier;
        const QString script = dossier.filePath(QStringLiteral("entrees"));
        QVERIFY(ecrireScript(script, "0"));
        const QString etat = dossier.filePath(QStringLiteral("etat"));
        QStringList arguments = argumentsService(
            parametresChangement(dossier, serveur, "PERIODE=3600\n[COMPTEURS]\nD3=impulsions\n"),
            etat);
        arguments << QStringLiteral("--cadence") << QStringLiteral("1000");
        ServiceReel service;
        service.processus().setChildProcessModifier([limite] {
            // In the child, before the program starts: no async-signal-unsafe call.
            const rlimit r{rlim_t(limite), rlim_t(limite)};
            ::setrlimit(RLIMIT_RTPRIO, &r);
            if (::geteuid() == 0)
                ::prctl(PR_CAPBSET_DROP, 23 /* CAP_SYS_NICE */, 0, 0, 0);
        });
        QVERIFY(service.demarrer(arguments));
        QVERIFY2(service.attendreLigne("La carte répond sur COM3"), service.journal().constData());
        QVERIFY(ecrireScript(script, "alterne 0 8 400"));
        const auto vif = [&] {
            QFile f(QDir(etat).filePath(QStringLiteral("compteurs.vif")));
            return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
        };
        QVERIFY2(QTest::qWaitFor([&] { return vif().contains("\"IMPULSIONS_D3\":200}"); }, 20'000),
                 vif().constData());
        QVERIFY2(service.signaler(SIGTERM, DelaiArret), service.journal().constData());
        QCOMPARE(service.compter("Priorité temps réel refusée au fil de lecture de la carte"),
                 refusee ? 1 : 0);
        QVERIFY2(vif().contains("\"IMPULSIONS_D3\":200}"), vif().constData());
        const QByteArray arret = service.lignes().last();
        QVERIFY2(QRegularExpression(QStringLiteral("^<5>Arrêt ; 0 rapport\\(s\\) en attente ; "
                                                   "\\d+ lecture\\(s\\) en retard sur [1-9]\\d*$"))
                     .match(QString::fromUtf8(arret))
                     .hasMatch(),
                 arret.constData());
    }

    void filePleine()
    {
        // Three reports at most: the oldest give way, the first at once in
        // the log and the next ones counted (told in one line at the stop,
        // within the minute), and only the newest reach the receiver when
        // it comes.
        QTemporaryDir dossier;
        const quint16 port = portLibre(dossier);
        QVERIFY(port != 0);
        const QString parametres =
            ecrireParametres(dossier.path(), QStringLiteral("simulation"),
                             QStringLiteral("http://127.0.0.1:%1/tessivo.php").arg(port));
        ServiceReel service;
        QVERIFY(service.demarrer(
            argumentsService(parametres, dossier.filePath(QStringLiteral("etat"))) +
            QStringList{QStringLiteral("--capacite"), QStringLiteral("3")}));
        QVERIFY2(QTest::qWaitFor([&] { return service.compter("File des rapports pleine") >= 1; },
                                 15'000),
                 service.journal().constData());

        Recepteur recepteur;
        QVERIFY(demarrerRecepteur(recepteur, dossier, port));
        // The three kept, once they are all in.
        QVERIFY2(
            QTest::qWaitFor([&] { return rapportsRecus(baseDe(dossier)).size() >= 3; }, 10'000),
            service.journal().constData());
        QVERIFY(service.signaler(SIGTERM, DelaiArret));

        // The reports dropped, as the log names them: one, or a run of them.
        QList<qint64> ecartes;
        const QRegularExpression un(QStringLiteral(
            "^<4>File des rapports pleine \\(3 rapports\\) : rapport n°(\\d+) du .* écarté"));
        const QRegularExpression plusieurs(
            QStringLiteral("^<4>File des rapports pleine \\(3 rapports\\) : (\\d+) rapports "
                           "écartés, les plus anciens, du rapport n°(\\d+) du .* au rapport "
                           "n°(\\d+) du "));
        for (const QByteArray &l : service.lignes()) {
            const QString ligne = QString::fromUtf8(l);
            if (const QRegularExpressionMatch m = un.match(ligne); m.hasMatch()) {
                ecartes << m.captured(1).toLongLong();
            } else if (const QRegularExpressionMatch p = plusieurs.match(ligne); p.hasMatch()) {
                const qint64 premier = p.captured(2).toLongLong();
                const qint64 dernier = p.captured(3).toLongLong();
                QCOMPARE(p.captured(1).toLongLong(), dernier - premier + 1);
                for (qint64 n = premier; n <= dernier; ++n)
                    ecartes << n;
            }
        }
        QVERIFY2(!ecartes.isEmpty(), service.journal().constData());
        const QList<RapportRecu> recus = rapportsRecus(baseDe(dossier));
        QVERIFY(recus.size() >= 3);
        // Oldest first: 1, 2, ... dropped in turn, none of them received; the
        // three kept then arrive in order.
        for (qsizetype i = 0; i < ecartes.size(); ++i)
            QCOMPARE(ecartes[i], i + 1);
        for (qsizetype i = 0; i < recus.size(); ++i)
            QCOMPARE(recus[i].numero, ecartes.size() + 1 + i);
        QCOMPARE(doublons(dossier), 0);
    }

    void serveurGoutteAGoutte()
    {
        // The first reply trickles a byte every 2 s, which no silence limit
        // catches: the total limit ends that attempt, and the schedule goes
        // on with the same report first.
        ServeurGoutte serveur;
        if (!serveur.demarrer(1, 2.0))
            QSKIP("python3 is not installed");
        QTemporaryDir dossier;
        const QString parametres =
            ecrireParametres(dossier.path(), QStringLiteral("simulation"),
                             QStringLiteral("http://127.0.0.1:%1/tessivo.php").arg(serveur.port()));
        ServiceReel service;
        QVERIFY(service.demarrer(
            argumentsService(parametres, dossier.filePath(QStringLiteral("etat"))) +
            QStringList{QStringLiteral("--delai-total"), QStringLiteral("3000")}));
        QVERIFY(QTest::qWaitFor([&] { return !serveur.recus().isEmpty(); }, 15'000));
        QElapsedTimer depuis;
        depuis.start();
        const QByteArray message = ReportClient::messageDelaiTotal(3'000).toUtf8();
        QVERIFY2(service.attendreLigne(message, 10'000), service.journal().constData());
        // Three seconds of trickle, not the 60 s that the silence limit allows
        // (with room for a busy machine).
        QVERIFY2(depuis.elapsed() < 30'000, qPrintable(QString::number(depuis.elapsed())));
        QVERIFY2(service.journal().contains("<4>Rapport n°1 du "), service.journal().constData());

        QVERIFY2(service.attendreLigne("Le serveur répond de nouveau"),
                 service.journal().constData());
        QVERIFY(QTest::qWaitFor([&] { return serveur.recus().size() >= 5; }, 10'000));
        const QList<QByteArray> recus = serveur.recus();
        // The trickled report again first, then the ones made meanwhile.
        QCOMPARE(recus[1], recus[0]);
        for (qsizetype i = 1; i < recus.size(); ++i)
            QVERIFY2(recus[i].endsWith(QByteArray("&NUMERO=" + QByteArray::number(i))),
                     recus[i].constData());
        QCOMPARE(service.compter(message), 1);
        QVERIFY(service.signaler(SIGTERM, DelaiArret));
        QCOMPARE(service.processus().exitCode(), 0);
    }

    void carteDebranchee()
    {
        // The simulated board is pulled out and put back under the service,
        // which runs here so that the test can reach the board.
        QTemporaryDir dossier;
        Recepteur recepteur;
        QVERIFY(demarrerRecepteur(recepteur, dossier));
        const auto carte = SimulatedBoard::partagee();
        carte->fixerEntrees(0xA5);
        const auto remettre = qScopeGuard([carte] {
            carte->brancher(true);
            carte->compterChaqueSeconde();
        });
        LignesJournal journal;
        const auto compter = [&journal](QByteArrayView texte) {
            qsizetype n = 0;
            for (const QByteArray &l : journal.lignes())
                n += l.contains(texte) ? 1 : 0;
            return n;
        };
        Service::Options options;
        options.settingsPath = ecrireParametres(dossier.path(), QStringLiteral("simulation"),
                                                recepteur.url(QStringLiteral("/tessivo.php")));
        options.stateDirectory = dossier.filePath(QStringLiteral("etat"));
        options.portRetryMs = 500;
        Service service(options);
        const auto arreter = qScopeGuard([&service] { service.stop(); });
        QVERIFY(service.start());
        QTRY_COMPARE(compter("La carte répond sur COM3"), 1);
        QTRY_VERIFY_WITH_TIMEOUT(rapportsRecus(baseDe(dossier)).size() >= 2, 10'000);

        carte->brancher(false);
        const QDateTime debranchee = QDateTime::currentDateTime();
        QTRY_COMPARE_WITH_TIMEOUT(compter("<4>La carte ne répond plus sur COM3"), 1, 15'000);
        QTest::qWait(3'500);
        carte->brancher(true);
        const QDateTime rebranchee = QDateTime::currentDateTime();
        QTRY_COMPARE_WITH_TIMEOUT(compter("La carte répond sur COM3"), 2, 15'000);
        QTRY_VERIFY_WITH_TIMEOUT(
            dateDe(rapportsRecus(baseDe(dossier)).last()) >= rebranchee.addSecs(2), 10'000);
        QCOMPARE(compter("La carte ne répond plus"), 1);

        // Every report carries the value read off the board; none was made
        // while it could not be read (it would read all off: VALDEC=0).
        const QList<RapportRecu> recus = rapportsRecus(baseDe(dossier));
        for (const RapportRecu &r : recus) {
            QCOMPARE(r.valdec.toInt(), 0xA5);
            const QDateTime date = dateDe(r);
            QVERIFY2(date < debranchee.addSecs(1) || date >= rebranchee.addSecs(-1),
                     qPrintable(r.date));
        }
        QCOMPARE(doublons(dossier), 0);
    }

    // A board whose status reads hang, as behind a driver stuck in an ioctl:
    // no cycle ends and no read fails. Said once, and systemd's watchdog goes
    // unfed, so that systemd restarts the service; the reads released, the
    // board is said to answer again and the pings come back.
    void carteBloquee()
    {
        if (!Systemd::disponible())
            QSKIP("built without libsystemd");
        QTemporaryDir dossier;
        const QString socketChemin = dossier.filePath(QStringLiteral("notify"));
        SocketNotification socket(socketChemin);
        QVERIFY(socket.valide());
        qputenv("NOTIFY_SOCKET", socketChemin.toLocal8Bit());
        qputenv("WATCHDOG_USEC", "400000");
        const auto environnement = qScopeGuard([] {
            qunsetenv("NOTIFY_SOCKET");
            qunsetenv("WATCHDOG_USEC");
        });
        const auto carte = SimulatedBoard::partagee();
        carte->fixerEntrees(0x3C);
        const auto remettre = qScopeGuard([carte] {
            carte->releaseReads();
            carte->compterChaqueSeconde();
        });
        LignesJournal journal;
        const auto compter = [&journal](QByteArrayView texte) {
            qsizetype n = 0;
            for (const QByteArray &l : journal.lignes())
                n += l.contains(texte) ? 1 : 0;
            return n;
        };
        // Read as systemd reads it, at once: a full socket would hold the
        // service's thread in its next notification.
        QList<QByteArray> messages;
        QTimer lecteur;
        connect(&lecteur, &QTimer::timeout, this, [&] { messages << socket.vider(); });
        lecteur.start(20);
        // The pings of the next 600 ms.
        const auto pings = [&messages] {
            const qsizetype debut = messages.size();
            QTest::qWait(600);
            return messages.mid(debut).count("WATCHDOG=1");
        };
        Service::Options options;
        options.settingsPath = ecrireParametres(dossier.path(), QStringLiteral("simulation"),
                                                QStringLiteral("http://127.0.0.1:9/tessivo.php"));
        options.stateDirectory = dossier.filePath(QStringLiteral("etat"));
        Service service(options);
        // Released before the stop: the release waits for the cycle under way.
        const auto arreter = qScopeGuard([&service, carte] {
            carte->releaseReads();
            service.stop();
        });
        QSignalSpy bloquee(&service.engine(), &Engine::readingStalled);
        QVERIFY(service.start());
        QTRY_COMPARE_WITH_TIMEOUT(compter("La carte répond sur COM3"), 1, 10'000);
        QVERIFY(service.feedsWatchdog());
        QVERIFY(pings() >= 1);

        carte->holdReads();
        QTRY_COMPARE_WITH_TIMEOUT(bloquee.size(), 1, 15'000);
        QVERIFY2(bloquee.first().first().toString().startsWith(u"La carte ne répond plus depuis "),
                 qPrintable(bloquee.first().first().toString()));
        QTRY_COMPARE(compter("<3>La carte ne répond plus depuis "), 1);
        QVERIFY(!service.feedsWatchdog());
        // Whatever was sent before the stall was said is read first.
        messages << socket.vider();
        QCOMPARE(pings(), 0);

        carte->releaseReads();
        QTRY_COMPARE_WITH_TIMEOUT(compter("La carte répond de nouveau sur COM3"), 1, 10'000);
        QVERIFY(service.feedsWatchdog());
        QVERIFY(pings() >= 1);
        QCOMPARE(bloquee.size(), 1);
        QCOMPARE(compter("La carte ne répond plus sur"), 0);
    }

    // A pseudo-terminal takes the break but refuses every modem-status read:
    // no board can be read behind it. Said once, no report (it would carry
    // VALDEC=0, as a board with every input off), and the port is opened
    // again and again as for a board gone away.
    void carteIllisible()
    {
        QTemporaryDir dossier;
        Recepteur recepteur;
        QVERIFY(demarrerRecepteur(recepteur, dossier));
        Pty terminal;
        QVERIFY(terminal.valide());
        LignesJournal journal;
        const auto compter = [&journal](QByteArrayView texte) {
            qsizetype n = 0;
            for (const QByteArray &l : journal.lignes())
                n += l.contains(texte) ? 1 : 0;
            return n;
        };
        Service::Options options;
        options.settingsPath = ecrireParametres(dossier.path(), terminal.esclave(),
                                                recepteur.url(QStringLiteral("/tessivo.php")));
        options.stateDirectory = dossier.filePath(QStringLiteral("etat"));
        options.portRetryMs = 300;
        Service service(options);
        const auto arreter = qScopeGuard([&service] { service.stop(); });
        QSignalSpy etats(&service.engine(), &Engine::portStateChanged);
        QVERIFY(service.start());
        // Opened again and again, over more than two periods of one second.
        QTRY_VERIFY_WITH_TIMEOUT(std::count_if(etats.cbegin(), etats.cend(),
                                               [](const QList<QVariant> &a) {
                                                   return a.at(0).value<Engine::PortState>() ==
                                                          Engine::PortState::Open;
                                               }) >= 10,
                                 20'000);
        const QByteArray illisible = "<4>La carte ne peut pas être lue sur COM3 (" +
                                     terminal.esclave().toUtf8() +
                                     ") : ses lignes d'état ne répondent pas";
        QCOMPARE(compter(illisible), 1);
        QCOMPARE(compter("La carte répond"), 0);
        QCOMPARE(compter("La carte ne répond plus"), 0);
        QCOMPARE(service.engine().pending(), 0);
        QCOMPARE(rapportsRecus(baseDe(dossier)).size(), 0);
    }

    // A board behind a real serial device: the service reads a
    // pseudo-terminal through QSerialPort, whose modem lines a board of the
    // test's own drives (a pseudo-terminal has none: see carte_pty.cpp).
    // A pulse there reaches the real receiver as two change reports, each
    // an event with its exact instant.
    void impulsionSurTerminal()
    {
        QTemporaryDir dossier;
        Recepteur recepteur;
        QVERIFY(demarrerRecepteur(recepteur, dossier));
        Pty terminal;
        QVERIFY(terminal.valide());
        const QString octet = dossier.filePath(QStringLiteral("octet"));
        QVERIFY(ecrireScript(octet, "0"));
        const QString parametres = ecrireParametres(dossier.path(), terminal.esclave(),
                                                    recepteur.url(QStringLiteral("/tessivo.php")),
                                                    "3600", "CHANGEMENT=1\n");
        QProcessEnvironment env = environnementSansEcran();
        env.insert(QStringLiteral("LD_PRELOAD"), QStringLiteral(TESSIVO_CARTE_PTY));
        env.insert(QStringLiteral("TESSIVO_CARTE_PTY"), terminal.esclave());
        env.insert(QStringLiteral("TESSIVO_CARTE_OCTET"), octet);
        // A sanitized service wants its runtime first among the libraries.
        env.insert(QStringLiteral("ASAN_OPTIONS"), env.value(QStringLiteral("ASAN_OPTIONS")) +
                                                       QStringLiteral(":verify_asan_link_order=0"));
        ServiceReel service;
        QVERIFY(service.demarrer(
            argumentsService(parametres, dossier.filePath(QStringLiteral("etat"))), env));
        QVERIFY2(service.attendreLigne("La carte répond sur COM3"), service.journal().constData());

        const auto evenements = [&recepteur] {
            return QJsonDocument::fromJson(
                       recepteur.obtenir(
                           QStringLiteral("/api/evenements?login=jean&debut=0&fin=99999999999999")))
                .object()
                .value(QStringLiteral("evenements"))
                .toArray();
        };
        // D2 then D2 off: each edge waited for at the receiver.
        QList<qint64> bornes{QDateTime::currentMSecsSinceEpoch()};
        for (const QByteArray valeur : {"4", "0"}) {
            QVERIFY(ecrireScript(octet, valeur));
            const qsizetype attendus = bornes.size();
            QTRY_VERIFY2_WITH_TIMEOUT(evenements().size() >= attendus,
                                      service.journal().constData(), 15'000);
            bornes << QDateTime::currentMSecsSinceEpoch();
        }
        const QJsonArray liste = evenements(); // newest first
        QCOMPARE(liste.size(), 2);
        for (int i = 0; i < 2; ++i) {
            const QJsonObject e = liste.at(1 - i).toObject();
            QCOMPARE(e.value(QStringLiteral("valdec")).toInt(), i == 0 ? 4 : 0);
            QCOMPARE(e.value(QStringLiteral("changement")).toInt(), 1);
            QCOMPARE(e.value(QStringLiteral("numero")).toInt(), i + 1);
            const qint64 instant = e.value(QStringLiteral("instant")).toInteger();
            QVERIFY2(instant >= bornes[i] - 20 && instant <= bornes[i + 1],
                     qPrintable(QStringLiteral("%1 hors de [%2, %3]")
                                    .arg(instant)
                                    .arg(bornes[i])
                                    .arg(bornes[i + 1])));
        }
        QCOMPARE(liste.at(0).toObject().value(QStringLiteral("avant")).toInt(), 4);
        QVERIFY2(service.signaler(SIGTERM, DelaiArret), service.journal().constData());
        QCOMPARE(service.compter("La carte ne peut pas être lue"), 0);
    }

    void terminalDebranche()
    {
        // The real program on a pseudo-terminal (no board can be read behind
        // it) whose other end goes away, as a USB adapter pulled out.
        QTemporaryDir dossier;
        Recepteur recepteur;
        QVERIFY(demarrerRecepteur(recepteur, dossier));
        Pty terminal;
        QVERIFY(terminal.valide());
        // The child must not inherit the other end: closing it would then
        // not hang the line up.
        QCOMPARE(::fcntl(terminal.maitre(), F_SETFD, FD_CLOEXEC), 0);
        const QString parametres = ecrireParametres(dossier.path(), terminal.esclave(),
                                                    recepteur.url(QStringLiteral("/tessivo.php")));
        ServiceReel service;
        QVERIFY(service.demarrer(
            argumentsService(parametres, dossier.filePath(QStringLiteral("etat")))));
        QVERIFY2(service.attendreLigne("<4>La carte ne peut pas être lue sur COM3"),
                 service.journal().constData());

        // Hung up: the next attempt, 5 s later, cannot even open the port.
        terminal.fermerMaitre();
        QVERIFY2(service.attendreLigne("<4>Impossible d'ouvrir COM3", 20'000),
                 service.journal().constData());
        QVERIFY(service.signaler(SIGTERM, DelaiArret));
        QCOMPARE(service.processus().exitCode(), 0);
        QCOMPARE(service.compter("La carte ne peut pas être lue"), 1);
        QCOMPARE(service.compter("La carte répond"), 0);
        QCOMPARE(rapportsRecus(baseDe(dossier)).size(), 0);
    }

    void notificationsSystemd_data()
    {
        QTest::addColumn<QByteArray>("watchdogUsec");
        // "": unset; "soi": the service's own pid; else that pid.
        QTest::addColumn<QByteArray>("watchdogPid");
        QTest::addColumn<bool>("pings");
        QTest::newRow("watchdog") << QByteArray("400000") << QByteArray() << true;
        QTest::newRow("watchdog for this pid") << QByteArray("400000") << QByteArray("soi") << true;
        // Inherited from a parent that systemd watched: not this process's.
        QTest::newRow("watchdog for another pid")
            << QByteArray("400000") << QByteArray("1") << false;
        QTest::newRow("no watchdog") << QByteArray() << QByteArray() << false;
    }

    void notificationsSystemd()
    {
        QFETCH(QByteArray, watchdogUsec);
        QFETCH(QByteArray, watchdogPid);
        QFETCH(bool, pings);
        if (!Systemd::disponible())
            QSKIP("built without libsystemd");
        QTemporaryDir dossier;
        const QString chemin = dossier.filePath(QStringLiteral("notify"));
        SocketNotification socket(chemin);
        QVERIFY(socket.valide());
        const quint16 port = portLibre(dossier);
        const QString parametres =
            ecrireParametres(dossier.path(), QStringLiteral("simulation"),
                             QStringLiteral("http://127.0.0.1:%1/tessivo.php").arg(port));

        QProcessEnvironment env = environnementSansEcran();
        env.insert(QStringLiteral("NOTIFY_SOCKET"), chemin);
        if (!watchdogUsec.isEmpty())
            env.insert(QStringLiteral("WATCHDOG_USEC"), QString::fromLatin1(watchdogUsec));
        if (!watchdogPid.isEmpty() && watchdogPid != "soi")
            env.insert(QStringLiteral("WATCHDOG_PID"), QString::fromLatin1(watchdogPid));
        QStringList arguments =
            argumentsService(parametres, dossier.filePath(QStringLiteral("etat")));
        ServiceReel service;
        if (watchdogPid == "soi") {
            // The shell's pid is the service's: it execs into it.
            const QString sh = QStandardPaths::findExecutable(QStringLiteral("sh"));
            QVERIFY(!sh.isEmpty());
            QProcessEnvironment envSh = env;
            envSh.insert(QStringLiteral("TESSIVO_SERVICE"), QStringLiteral(TESSIVO_SERVICE));
            service.processus().setProgram(sh);
            arguments = QStringList{QStringLiteral("-c"),
                                    QStringLiteral("WATCHDOG_PID=$$ exec \"$TESSIVO_SERVICE\" "
                                                   "\"$@\""),
                                    QStringLiteral("sh")} +
                        arguments;
            service.processus().setArguments(arguments);
            service.processus().setProcessEnvironment(envSh);
            service.processus().start();
            QVERIFY(service.processus().waitForStarted());
        } else {
            QVERIFY(service.demarrer(arguments, env));
        }

        // Everything said over a second and a half of running.
        QList<QByteArray> messages;
        QElapsedTimer t;
        t.start();
        while (t.elapsed() < 1'500 || !messages.contains("READY=1")) {
            const QByteArray m = socket.recevoir(100);
            if (!m.isEmpty())
                messages << m.split('\n');
            if (t.elapsed() > 15'000)
                break;
        }
        QVERIFY2(messages.contains("READY=1"), messages.join(' ').constData());
        QCOMPARE(messages.count("READY=1"), 1);
        QVERIFY2(std::any_of(messages.cbegin(), messages.cend(),
                             [](const QByteArray &m) {
                                 return m.startsWith("STATUS=carte lue sur COM3") &&
                                        m.contains("rapport(s) en attente");
                             }),
                 messages.join(' ').constData());
        const qsizetype nPings = messages.count("WATCHDOG=1");
        if (pings)
            QVERIFY2(nPings >= 4, qPrintable(QString::number(nPings)));
        else
            QCOMPARE(nPings, 0);

        QVERIFY(service.signaler(SIGTERM, DelaiArret));
        QCOMPARE(service.processus().exitCode(), 0);
        QList<QByteArray> fin;
        for (QByteArray m; !(m = socket.recevoir(200)).isEmpty();)
            fin << m.split('\n');
        QVERIFY2(fin.contains("STOPPING=1"), fin.join(' ').constData());
    }

    void mauvaiseEntree_data()
    {
        QTest::addColumn<QByteArray>("ini"); // null: no settings file at all
        QTest::addColumn<QStringList>("options");
        QTest::addColumn<int>("code");
        QTest::addColumn<QByteArray>("message");

        const QByteArray bon = "[COM]\nCOM=COM3\nCOM3=simulation\n[HTTP]\nLOGIN=jean\nPASS=x\n"
                               "PERIODE=1\nADRESSE=http://127.0.0.1:9/tessivo.php\n";
        QByteArray periode = bon;
        periode.replace("PERIODE=1", "PERIODE=une minute");
        QTest::newRow("PERIODE not a number")
            << periode << QStringList() << 1 << QByteArray("Paramètres illisibles dans ");
        QTest::newRow("no settings file")
            << QByteArray() << QStringList() << 1 << QByteArray("Paramètres introuvables : ");
        // Without its own ADRESSE the service would send the login and
        // password to the built-in default address, a third party's.
        const QByteArray sansAdresse = "Paramètres incomplets dans ";
        const auto incomplet = [&](const char *nom, const QByteArray &contenu) {
            QTest::newRow(nom) << contenu << QStringList() << 1 << sansAdresse;
        };
        incomplet("empty settings file", QByteArray(""));
        incomplet("no [HTTP] section", "[COM]\nCOM=COM3\nCOM3=simulation\n");
        incomplet("random bytes", QByteArray("\x8f\x00\xff[\x01]=\xc3(\n\x7f\xfe", 12));
        incomplet("misspelt section", "[COM]\nCOM=COM3\nCOM3=simulation\n[HTPP]\nLOGIN=jean\n"
                                      "PASS=x\nADRESSE=http://127.0.0.1:9/tessivo.php\n");
        incomplet("ADRESSE in [COM]",
                  "[COM]\nCOM=COM3\nCOM3=simulation\n"
                  "ADRESSE=http://127.0.0.1:9/tessivo.php\n[HTTP]\nLOGIN=jean\n");
        QByteArray adresseVide = bon;
        adresseVide.replace("ADRESSE=http://127.0.0.1:9/tessivo.php", "ADRESSE=");
        incomplet("empty ADRESSE", adresseVide);
        // A selector that names no port can never open.
        const auto port = [&](const char *nom, const QByteArray &com) {
            QByteArray ini = bon;
            ini.replace("COM=COM3", QByteArray("COM=" + com));
            QTest::newRow(nom) << ini << QStringList() << 1
                               << QByteArray("Port inutilisable : COM=" + com +
                                             " dans [COM] ne désigne aucun port");
        };
        port("COM=COMX", "COMX");
        port("COM=COM", "COM");
        port("COM=COM0", "COM0");
        port("COM=ttyUSB0", "ttyUSB0");
        QTest::newRow("state folder is a file")
            << bon << QStringList{QStringLiteral("--etat"), QStringLiteral("@/Parametrage.ini")}
            << 1 << QByteArray("Impossible d'ouvrir la file des rapports ");
        const QByteArray mauvaiseOption = "Valeur d'option incorrecte : ";
        const auto option = [&](const char *nom, const char *valeur) {
            QTest::addRow("%s %s", nom, valeur)
                << bon << QStringList{QString::fromLatin1(nom), QString::fromLatin1(valeur)} << 2
                << mauvaiseOption;
        };
        option("--cadence", "0");
        option("--cadence", "1001");
        option("--capacite", "beaucoup");
        option("--delai-total", "-5");
        option("--delai-reponse", "99999999999");
        QTest::newRow("unknown option") << bon << QStringList{QStringLiteral("--bogus")} << 2
                                        << QByteArray("Option inconnue : bogus (voir --help)");
        QTest::newRow("missing value") << bon << QStringList{QStringLiteral("--cadence")} << 2
                                       << QByteArray("Valeur manquante après --cadence");
        QTest::newRow("stray argument")
            << bon << QStringList{QStringLiteral("Parametrage.ini")} << 2
            << QByteArray("Argument inattendu : Parametrage.ini (voir --help)");
        QTest::newRow("--help") << bon << QStringList{QStringLiteral("--help")} << 0
                                << QByteArray("--parametres <fichier>");
        QTest::newRow("--version") << bon << QStringList{QStringLiteral("--version")} << 0
                                   << QByteArray("tessivo-service " TESSIVO_VERSION);
    }

    void mauvaiseEntree()
    {
        QFETCH(QByteArray, ini);
        QFETCH(QStringList, options);
        QFETCH(int, code);
        QFETCH(QByteArray, message);
        QTemporaryDir dossier;
        const QString parametres = dossier.filePath(QStringLiteral("Parametrage.ini"));
        if (!ini.isNull()) {
            QFile f(parametres);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(ini);
        }
        options.replaceInStrings(QStringLiteral("@"), dossier.path());

        ServiceReel service;
        QVERIFY(service.demarrer(
            argumentsService(parametres, dossier.filePath(QStringLiteral("etat"))) + options));
        QVERIFY2(service.processus().waitForFinished(15'000), service.journal().constData());
        const QByteArray sortie = service.processus().readAllStandardOutput() + service.journal();
        QCOMPARE(service.processus().exitStatus(), QProcess::NormalExit);
        QCOMPARE(service.processus().exitCode(), code);
        QVERIFY2(sortie.contains(message), sortie.constData());
        if (!ini.isNull())
            QCOMPARE(QFile(parametres).size(), ini.size()); // read, never written
    }

    // A second copy on a queue already in use is refused at once, with one
    // error line: running on, it would send the same reports twice.
    void deuxServicesUneFile()
    {
        QTemporaryDir dossier;
        const QByteArray ini = "[COM]\nCOM=COM3\nCOM3=simulation\n[HTTP]\nLOGIN=jean\nPASS=x\n"
                               "PERIODE=60\nADRESSE=http://127.0.0.1:9/tessivo.php\n";
        const QString parametres = dossier.filePath(QStringLiteral("Parametrage.ini"));
        QFile f(parametres);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(ini);
        f.close();
        const QStringList arguments =
            argumentsService(parametres, dossier.filePath(QStringLiteral("etat")));
        ServiceReel premier;
        QVERIFY(premier.demarrer(arguments));
        QVERIFY(premier.attendreLigne("Port ouvert"));

        ServiceReel second;
        QVERIFY(second.demarrer(arguments));
        QVERIFY2(second.processus().waitForFinished(DelaiArret), second.journal().constData());
        QCOMPARE(second.processus().exitCode(), 1);
        QCOMPARE(second.compter("<3>"), 1);
        QVERIFY(second.journal().contains("elle est déjà ouverte par un autre programme"));
        QVERIFY(premier.processus().state() == QProcess::Running);
    }
};

QTEST_GUILESS_MAIN(TstService)
#include "tst_service.moc"
