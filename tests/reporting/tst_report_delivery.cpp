// The delivery loop against Python's http.server on loopback, told how to
// answer: a report that fails is kept and tried once a period, a refused one
// is set aside without holding the others back, and after an outage every
// kept report reaches the server once, in order, with its own fields.
#include "LignesJournal.h"
#include <reporting/ReportClient.h>
#include <reporting/ReportDelivery.h>
#include <reporting/ReportQueue.h>

#include <QElapsedTimer>
#include <QProcess>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <functional>

#include <cerrno>
#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include "ServeurCommande.h"

namespace {

QueuedReport rapport(qint32 numero)
{
    // Each report its own date, so that a report sent with another's fields
    // shows.
    return {.date = QStringLiteral("2026-03-0%1 08:15:%2")
                        .arg(numero % 9 + 1)
                        .arg(numero % 60, 2, 10, QLatin1Char('0')),
            .numero = numero,
            .valdec = QString::number(numero * 7 % 256),
            .periode = 60,
            .changement = 0,
            .instant = {},
            .compteurs = {}};
}

QByteArray recu(const QString &login, qint32 numero)
{
    return login.toUtf8() + ' ' + rapport(numero).corps();
}

// A loopback port nobody listens on: a server that is down.
quint16 portFerme()
{
    QTcpServer s;
    s.listen(QHostAddress::LocalHost);
    return s.serverPort();
}

// Template, so that the branch for a member the tree lacks is never compiled.
template<typename D> bool fixerDelaiTotal(D &d, int ms)
{
    if constexpr (requires { d.totalMs; }) {
        d.totalMs = ms;
        return true;
    } else {
        return false;
    }
}

// A file system of its own, a few hundred KiB of memory (tmpfs), filled and
// freed at will: a full disk as the queue meets it. Mounting needs root.
class DisqueExigu final
{
public:
    DisqueExigu()
    {
        if (m_point.isValid() && ::mount("tmpfs", QFile::encodeName(m_point.path()).constData(),
                                         "tmpfs", 0, "size=256k") == 0)
            m_monte = true;
    }
    ~DisqueExigu()
    {
        if (m_monte)
            ::umount2(QFile::encodeName(m_point.path()).constData(), MNT_DETACH);
    }
    DisqueExigu(const DisqueExigu &) = delete;
    DisqueExigu &operator=(const DisqueExigu &) = delete;

    bool monte() const { return m_monte; }
    QString chemin() const { return m_point.path(); }

    // Takes every free byte, to the last one.
    bool remplir()
    {
        const QByteArray chemin = QFile::encodeName(m_point.filePath(QStringLiteral("plein")));
        const int fd = ::open(chemin.constData(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        if (fd < 0)
            return false;
        const QByteArray bloc(4096, 'x');
        for (qsizetype taille : {qsizetype(4096), qsizetype(512), qsizetype(1)}) {
            while (::write(fd, bloc.constData(), size_t(taille)) > 0) {
            }
        }
        const bool plein = errno == ENOSPC;
        ::close(fd);
        return plein;
    }
    void liberer() { QFile::remove(m_point.filePath(QStringLiteral("plein"))); }

private:
    QTemporaryDir m_point;
    bool m_monte = false;
};

} // namespace

class TstReportDelivery final : public QObject
{
    Q_OBJECT

    struct Banc
    {
        QTemporaryDir dossier;
        QString dossierFile;
        ReportQueue file{dossierFile};
        ReportClient client;
        QString login = QStringLiteral("pavure");
        QString adresse;
        ReportDelivery livraison{
            file, client, [this] {
                return ReportDelivery::Acces{adresse, login, QStringLiteral("secret")};
            }};
        // Each way a report ended, as a QSignalSpy would hold it: the report,
        // then the message.
        QList<QList<QVariant>> livres, gardes, refuses;

        // The queue in its own temporary folder, or in the one given.
        explicit Banc(int reponseMs = 2'000, const QString &ailleurs = {})
            : dossierFile(ailleurs.isEmpty() ? dossier.path() : ailleurs)
        {
            file.ouvrir();
            client.setDelais({2'000, 2'000, reponseMs});
            QObject::connect(
                &livraison, &ReportOutbox::ended, &livraison,
                [this](const QueuedReport &r, ReportIssue issue, const QString &message) {
                    const QList<QVariant> vue{QVariant::fromValue(r), message};
                    if (issue == ReportIssue::Delivered)
                        livres << vue;
                    else if (issue == ReportIssue::Kept)
                        gardes << vue;
                    else if (issue == ReportIssue::Refused)
                        refuses << vue;
                });
        }
    };

private Q_SLOTS:
    void initTestCase()
    {
        if (QStandardPaths::findExecutable(QStringLiteral("python3")).isEmpty())
            QSKIP("python3 is not installed");
    }

    void panneDuServeur()
    {
        ServeurPython serveur;
        QVERIFY(serveur.demarrer());
        Banc b;
        QVERIFY(b.file.estOuverte());
        b.adresse = serveur.adresse();
        LignesJournal journal;

        b.livraison.ajouter(rapport(1));
        QTRY_COMPARE(b.livres.size(), 1);

        // Down: each period costs one attempt, on the oldest report.
        const quint16 port = serveur.port();
        serveur.arreter();
        for (qint32 n = 2; n <= 5; ++n) {
            b.livraison.ajouter(rapport(n));
            QTRY_COMPARE(b.gardes.size(), n - 1);
            QCOMPARE(b.gardes.last().at(0).value<QueuedReport>().numero, 2);
            QCOMPARE(b.livraison.enAttente(), n - 1);
            QVERIFY(b.livraison.enPause());
        }
        b.livraison.reprendre(); // a period with no new report
        QTRY_COMPARE(b.gardes.size(), 5);
        QTest::qWait(300);
        QCOMPARE(b.gardes.size(), 5);
        QVERIFY(b.gardes.last().at(1).toString().contains(u"Connexion échoué"));

        // Back, with a new login meanwhile: the backlog goes out at once, in
        // order, each report with its own fields and the login of today.
        b.login = QStringLiteral("nouveau");
        QVERIFY(serveur.demarrer(port));
        b.livraison.ajouter(rapport(6));
        // The backlog is out once the catch-up is told: the queue is empty a
        // moment before the loop finds nothing left, and a report added in
        // that moment still belongs to the catch-up.
        const auto rattrape = [&] {
            const QList<QByteArray> lignes = journal.lignes();
            return std::any_of(lignes.cbegin(), lignes.cend(),
                               [](const QByteArray &l) { return l.contains("Retard rattrapé"); });
        };
        QTRY_VERIFY(rattrape());
        QCOMPARE(b.livraison.enAttente(), 0);
        b.livraison.ajouter(rapport(7));
        QTRY_COMPARE(b.livres.size(), 7);

        QList<QByteArray> attendus{recu(QStringLiteral("pavure"), 1)};
        for (qint32 n = 2; n <= 7; ++n)
            attendus << recu(QStringLiteral("nouveau"), n);
        // The server prints what it received before it answers, but its
        // output may reach the test after the reply: wait for it.
        QTRY_COMPARE(serveur.recus(), attendus);
        QCOMPARE(b.file.taille(), 0);
        QCOMPARE(b.refuses.size(), 0);

        // One warning for the outage, quieter lines for its other attempts,
        // a notice when the server is back and one when the backlog is out.
        QList<QByteArray> prefixes;
        for (const QByteArray &l : journal.lignes())
            prefixes << l.left(3);
        QCOMPARE(prefixes, (QList<QByteArray>{"<4>", "<6>", "<6>", "<6>", "<6>", "<5>", "<5>"}));
        QVERIFY(journal.lignes()[0].contains("Rapport n°2 du 2026-03-03 08:15:02 gardé"));
        QVERIFY(journal.lignes()[5].contains("répond de nouveau"));
        QVERIFY2(journal.lignes()[6].contains("5 rapports livrés"),
                 journal.lignes()[6].constData());
    }

    // Reports made between periods (change reports) while the server is
    // down: kept, and no attempt until the next period.
    void entrePeriodesPendantLaPanne()
    {
        Banc b;
        b.adresse = QStringLiteral("http://127.0.0.1:%1/r").arg(portFerme());
        b.livraison.ajouter(rapport(1));
        QTRY_COMPARE(b.gardes.size(), 1);
        QVERIFY(b.livraison.enPause());
        for (qint32 n = 2; n <= 20; ++n) {
            b.livraison.ajouter(rapport(n), true);
            QVERIFY(!b.livraison.occupe());
        }
        QCOMPARE(b.livraison.enAttente(), 20);
        b.livraison.reprendre();
        QVERIFY(b.livraison.occupe());
        QTRY_COMPARE(b.gardes.size(), 2);
        QCOMPARE(b.gardes.last().at(0).value<QueuedReport>().numero, 1);
    }

    void gardeJusquALaPeriodeSuivante_data()
    {
        QTest::addColumn<QByteArray>("commande");
        QTest::addColumn<bool>("serveurArrete");
        QTest::addColumn<QString>("login");
        QTest::addColumn<QString>("message");

        const QString login = QStringLiteral("pavure");
        QTest::newRow("500") << QByteArray("statut 500") << false << login
                             << QStringLiteral("statut 500");
        QTest::newRow("503") << QByteArray("statut 503") << false << login
                             << QStringLiteral("statut 503");
        QTest::newRow("301") << QByteArray("statut 301") << false << login
                             << QStringLiteral("statut 301");
        // "Later" rather than "never": a server that limits guesses or
        // found the request slow takes the same report once asked again.
        QTest::newRow("429") << QByteArray("statut 429") << false << login
                             << QStringLiteral("statut 429");
        QTest::newRow("408") << QByteArray("statut 408") << false << login
                             << QStringLiteral("statut 408");
        QTest::newRow("reply cut short")
            << QByteArray("couper") << false << login << ReportClient::MessageReponseIncomplete;
        QTest::newRow("silent server")
            << QByteArray("silence") << false << login << ReportClient::MessageDelaiReponse;
        QTest::newRow("connection refused")
            << QByteArray() << true << login << QStringLiteral("Connexion échoué");
        QTest::newRow("no login") << QByteArray() << false << QString()
                                  << QStringLiteral("login et un mot de passe");
    }

    void gardeJusquALaPeriodeSuivante()
    {
        QFETCH(QByteArray, commande);
        QFETCH(bool, serveurArrete);
        QFETCH(QString, login);
        QFETCH(QString, message);

        ServeurPython serveur;
        QVERIFY(serveur.demarrer());
        if (!commande.isEmpty())
            QVERIFY(serveur.commande(commande));
        const quint16 port = serveur.port();
        if (serveurArrete)
            serveur.arreter();
        Banc b(500);
        b.adresse = serveur.adresse();
        b.login = login;
        LignesJournal journal;
        const qsizetype parTentative = serveurArrete || login.isEmpty() ? 0 : 1;

        b.livraison.ajouter(rapport(1));
        QTRY_COMPARE(b.gardes.size(), 1);
        QVERIFY2(b.gardes[0].at(1).toString().contains(message),
                 qPrintable(b.gardes[0].at(1).toString()));
        QCOMPARE(b.gardes[0].at(0).value<QueuedReport>().numero, 1);
        QVERIFY(!journal.lignes().isEmpty());
        QVERIFY(journal.lignes()[0].startsWith("<4>Rapport n°1 "));

        // Nothing more until the next period, which tries the kept report
        // once again before the new one.
        QTest::qWait(700);
        QCOMPARE(b.gardes.size(), 1);
        QTRY_COMPARE(serveur.recus().size(), parTentative);
        b.livraison.ajouter(rapport(2));
        QTRY_COMPARE(b.gardes.size(), 2);
        QCOMPARE(b.gardes[1].at(0).value<QueuedReport>().numero, 1);
        QTRY_COMPARE(serveur.recus().size(), 2 * parTentative);
        QCOMPARE(b.livraison.enAttente(), 2);

        // Mended: both go out, the kept one first.
        if (serveurArrete)
            QVERIFY(serveur.demarrer(port));
        else
            QVERIFY(serveur.commande("statut 200"));
        b.login = QStringLiteral("pavure");
        b.livraison.reprendre();
        QTRY_COMPARE(b.livres.size(), 2);
        QCOMPARE(b.livraison.enAttente(), 0);
        QTRY_COMPARE(serveur.recus().size(), 2 * parTentative + 2);
        QCOMPARE(serveur.recus().mid(serveur.recus().size() - 2),
                 (QList<QByteArray>{recu(login.isEmpty() ? QStringLiteral("pavure") : login, 1),
                                    recu(QStringLiteral("pavure"), 2)}));
    }

    void waitsAsRetryAfterSays_data()
    {
        QTest::addColumn<int>("status");
        QTest::newRow("503") << 503;
        QTest::newRow("429") << 429;
    }

    // A full server answers "not now" with Retry-After: the report is kept,
    // periods in between try nothing, and the next attempt comes once that
    // wait and a random share of it have passed, a share drawn anew at each
    // answer. Then the backlog goes out, in order, each report once.
    void waitsAsRetryAfterSays()
    {
        QFETCH(int, status);
        ServeurPython serveur;
        QVERIFY(serveur.demarrer());
        QVERIFY(serveur.commande("statut " + QByteArray::number(status) + " 1"));
        Banc b;
        b.adresse = serveur.adresse();
        // When each answer came, and the wait it drew.
        QList<qint64> keptAt, waits;
        QElapsedTimer clock;
        clock.start();
        QObject::connect(&b.livraison, &ReportOutbox::ended, &b.livraison,
                         [&](const QueuedReport &, ReportIssue issue, const QString &) {
                             if (issue != ReportIssue::Kept)
                                 return;
                             keptAt << clock.elapsed();
                             waits << b.livraison.lastRetryWaitMs();
                         });

        b.livraison.ajouter(rapport(1));
        QTRY_COMPARE(b.gardes.size(), 1);
        QVERIFY2(b.gardes[0].at(1).toString().contains(
                     QStringLiteral("statut %1, nouvel essai dans 1 s").arg(status)),
                 qPrintable(b.gardes[0].at(1).toString()));
        QVERIFY(b.livraison.waitingAsAsked());
        // Periods meanwhile keep their reports and try nothing.
        for (qint32 n = 2; n <= 4; ++n) {
            b.livraison.ajouter(rapport(n));
            QVERIFY(!b.livraison.occupe());
        }
        b.livraison.reprendre();
        QVERIFY(!b.livraison.occupe());

        // Asked again and again (each attempt on the oldest report), each
        // time after the wait drawn for it.
        QTRY_VERIFY_WITH_TIMEOUT(b.gardes.size() >= 4, 20'000);
        for (qsizetype i = 0; i + 1 < keptAt.size(); ++i)
            QVERIFY2(keptAt[i + 1] - keptAt[i] >= waits[i],
                     qPrintable(QStringLiteral("answer %1 ms after the one before, %2 ms asked")
                                    .arg(keptAt[i + 1] - keptAt[i])
                                    .arg(waits[i])));
        for (const qint64 wait : waits)
            QVERIFY2(wait >= 1000 && wait <= 1000 * (1 + ReportDelivery::JitterShare),
                     qPrintable(QString::number(wait)));
        QVERIFY2(std::adjacent_find(waits.cbegin(), waits.cend(), std::not_equal_to<>()) !=
                     waits.cend(),
                 "the same jitter at every answer");

        // The server takes them again: nothing lost, nothing twice, in order.
        QVERIFY(serveur.commande("statut 200"));
        QTRY_COMPARE_WITH_TIMEOUT(b.livres.size(), 4, 10'000);
        QCOMPARE(b.livraison.enAttente(), 0);
        QCOMPARE(b.file.taille(), 0);
        // Report 1 once an attempt, then the others once each.
        QTRY_VERIFY(serveur.recus().size() >= b.gardes.size() + 4);
        const QList<QByteArray> recus = serveur.recus();
        QList<QByteArray> attendus(recus.size() - 3, recu(b.login, 1));
        for (qint32 n = 2; n <= 4; ++n)
            attendus << recu(b.login, n);
        QCOMPARE(recus, attendus);
        QCOMPARE(recus.size(), b.gardes.size() + 4);
    }

    void refuseSansBloquer_data()
    {
        QTest::addColumn<int>("statut");
        QTest::newRow("403") << 403;
        QTest::newRow("404") << 404;
    }

    void refuseSansBloquer()
    {
        QFETCH(int, statut);
        ServeurPython serveur;
        QVERIFY(serveur.demarrer());
        QVERIFY(serveur.commande("refuser 2 " + QByteArray::number(statut)));
        Banc b;
        b.adresse = serveur.adresse();
        LignesJournal journal;

        for (qint32 n = 1; n <= 3; ++n)
            b.livraison.ajouter(rapport(n));
        QTRY_COMPARE(b.livres.size() + b.refuses.size(), 3);
        QCOMPARE(b.refuses.size(), 1);
        QCOMPARE(b.refuses[0].at(0).value<QueuedReport>().numero, 2);
        QCOMPARE(b.gardes.size(), 0);
        QCOMPARE(b.livraison.enAttente(), 0);
        const QString login = QStringLiteral("pavure");
        QTRY_COMPARE(serveur.recus(),
                     (QList<QByteArray>{recu(login, 1), recu(login, 2), recu(login, 3)}));

        QFile refuses(b.file.cheminRefuses());
        QVERIFY(refuses.open(QIODevice::ReadOnly));
        const QByteArray ligne = refuses.readAll();
        QCOMPARE(ligne.count('\n'), 1);
        const QByteArray champs = '\t' + QByteArray::number(statut) + '\t' + rapport(2).corps() +
                                  '\t' + "statut " + QByteArray::number(statut) + " pour 2\n";
        QVERIFY2(ligne.contains(champs), ligne.constData());
        QCOMPARE(journal.lignes().size(), 1);
        QVERIFY(journal.lignes()[0].startsWith("<4>Rapport n°2 "));
    }

    // The disk fills while the server is down: the reports made then are
    // held in memory, and the delivered ones cannot leave the queue. When the
    // server is back, each report goes out once, the count says so, and the
    // queue lets them go once the disk has room again.
    void disquePlein()
    {
        DisqueExigu disque;
        if (!disque.monte())
            QSKIP("a tmpfs cannot be mounted here (not root?)");
        ServeurPython serveur;
        QVERIFY(serveur.demarrer());
        QVERIFY(serveur.commande("statut 503"));
        Banc b(2'000, disque.chemin());
        QVERIFY(b.file.estOuverte());
        b.adresse = serveur.adresse();
        LignesJournal journal;

        for (qint32 n = 1; n <= 3; ++n) {
            b.livraison.ajouter(rapport(n));
            QTRY_COMPARE(b.gardes.size(), n);
        }
        QVERIFY(disque.remplir());
        for (qint32 n = 4; n <= 5; ++n) {
            b.livraison.ajouter(rapport(n));
            QTRY_COMPARE(b.gardes.size(), n);
        }
        QCOMPARE(b.file.taille(), 3);
        QCOMPARE(b.livraison.enAttente(), 5);

        QVERIFY(serveur.commande("statut 200"));
        const qsizetype tentatives = serveur.recus().size();
        journal.vider();
        b.livraison.reprendre();
        const auto rattrape = [&journal] {
            for (const QByteArray &l : journal.lignes())
                if (l.contains("Retard rattrapé"))
                    return l;
            return QByteArray();
        };
        QTRY_VERIFY2_WITH_TIMEOUT(!rattrape().isEmpty(), journal.lignes().join('\n').constData(),
                                  10'000);
        QVERIFY2(rattrape().contains("Retard rattrapé : 5 rapports livrés"),
                 rattrape().constData());
        QCOMPARE(b.livres.size(), 5);
        QCOMPARE(b.livraison.enAttente(), 0);
        QList<QByteArray> attendus;
        for (qint32 n = 1; n <= 5; ++n)
            attendus << recu(QStringLiteral("pavure"), n);
        QTRY_COMPARE(serveur.recus().mid(tentatives), attendus);
        // The disk would not let the delivered reports go.
        QCOMPARE(b.file.taille(), 3);

        // The next period, still full: nothing goes out again.
        b.livraison.reprendre();
        b.livraison.ajouter(rapport(6));
        QTRY_COMPARE(b.livres.size(), 6);
        QTRY_COMPARE(serveur.recus().mid(tentatives),
                     attendus + QList<QByteArray>{recu(QStringLiteral("pavure"), 6)});

        // Room again: the next period takes them off.
        disque.liberer();
        b.livraison.reprendre();
        QCOMPARE(b.file.taille(), 0);
        QCOMPARE(b.livraison.enAttente(), 0);
        QCOMPARE(serveur.recus().size(), tentatives + 6);
    }

    // Reports held in memory at the stop go to the disk if it has room by
    // then; if it has not, the log says they are lost and the count leaves
    // them out.
    void disquePleinALArret_data()
    {
        QTest::addColumn<bool>("libere");
        QTest::newRow("disk freed before the stop") << true;
        QTest::newRow("disk still full at the stop") << false;
    }

    void disquePleinALArret()
    {
        QFETCH(bool, libere);
        DisqueExigu disque;
        if (!disque.monte())
            QSKIP("a tmpfs cannot be mounted here (not root?)");
        ServeurPython serveur;
        QVERIFY(serveur.demarrer());
        QVERIFY(serveur.commande("statut 503"));
        LignesJournal journal;
        {
            Banc b(2'000, disque.chemin());
            b.adresse = serveur.adresse();
            b.livraison.ajouter(rapport(1));
            QTRY_COMPARE(b.gardes.size(), 1);
            QVERIFY(disque.remplir());
            for (qint32 n = 2; n <= 4; ++n) {
                b.livraison.ajouter(rapport(n));
                QTRY_COMPARE(b.gardes.size(), n);
            }
            QCOMPARE(b.livraison.enAttente(), 4);
            if (libere)
                disque.liberer();
            journal.vider();
            b.livraison.arreter();
            QCOMPARE(b.livraison.enAttente(), libere ? 4 : 1);
            if (libere) {
                QCOMPARE(journal.lignes(), QList<QByteArray>());
            } else {
                // The queue's own error line, then the loss.
                QCOMPARE(journal.lignes().size(), 2);
                QVERIFY(journal.lignes()[0].startsWith("<3>Impossible de garder le rapport n°2"));
                const QByteArray &l = journal.lignes()[1];
                QVERIFY2(l.startsWith("<3>3 rapports perdus à l'arrêt, du n°2 du 2026-03-03 "
                                      "08:15:02 au n°4 du 2026-03-05 08:15:04"),
                         l.constData());
            }
        }
        disque.liberer();
        ReportQueue file(disque.chemin());
        QVERIFY(file.ouvrir());
        QList<qint32> gardes;
        for (const QueuedReport &r : file.premiers(10))
            gardes << r.numero;
        QCOMPARE(gardes, libere ? (QList<qint32>{1, 2, 3, 4}) : (QList<qint32>{1}));
    }

    // The stop's lines are the last: a delivered report the full disk still
    // holds is tried once at the stop, not again at a second stop or as the
    // delivery goes.
    void disquePleinRienApresLArret()
    {
        DisqueExigu disque;
        if (!disque.monte())
            QSKIP("a tmpfs cannot be mounted here (not root?)");
        ServeurPython serveur;
        QVERIFY(serveur.demarrer());
        QVERIFY(serveur.commande("statut 503"));
        LignesJournal journal;
        {
            Banc b(2'000, disque.chemin());
            b.adresse = serveur.adresse();
            b.livraison.ajouter(rapport(1));
            QTRY_COMPARE(b.gardes.size(), 1);
            QVERIFY(disque.remplir());
            QVERIFY(serveur.commande("statut 200"));
            b.livraison.reprendre();
            QTRY_COMPARE(b.livres.size(), 1);
            QCOMPARE(b.file.taille(), 1);
            journal.vider();
            b.livraison.arreter();
            QCOMPARE(journal.lignes().size(), 1);
            QVERIFY2(journal.lignes()[0].startsWith("<3>Impossible de retirer un rapport"),
                     journal.lignes()[0].constData());
            journal.vider();
            // As the engine does: once at the stop, once as it goes.
            b.livraison.arreter();
        }
        QCOMPARE(journal.lignes(), QList<QByteArray>());
    }

    void serveurGoutteAGoutte()
    {
        // A server that trickles its reply costs one attempt, then the
        // report waits for the next period like any other failure.
        Banc b(1'000);
        ReportClient::Delais d = b.client.delais();
        if (!fixerDelaiTotal(d, 1'500))
            QSKIP("the report client has no total time limit in this tree yet");
        b.client.setDelais(d);
        ServeurPython serveur;
        QVERIFY(serveur.demarrer());
        QVERIFY(serveur.commande("goutte"));
        b.adresse = serveur.adresse();

        b.livraison.ajouter(rapport(1));
        QTRY_COMPARE_WITH_TIMEOUT(b.gardes.size(), 1, 10'000);
        QTRY_COMPARE(serveur.recus().size(), 1);
        QCOMPARE(b.livraison.enAttente(), 1);
        QVERIFY(b.livraison.enPause());
        QVERIFY(!b.client.occupe());
    }
};

QTEST_GUILESS_MAIN(TstReportDelivery)
#include "tst_report_delivery.moc"
