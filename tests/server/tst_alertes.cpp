// What the report server tells: the real receiver in a process, a web hook
// of the test's own on loopback, the real mail chain (Debian's msmtp as
// sendmail, delivering to an aiosmtpd server on loopback), SQLite and a
// PostgreSQL server of the test's own, and the page in headless Chromium.

#include "PostgresJetable.h"
#include "Recepteur.h"
#include <server/alerts/AlertRules.h>
#include <server/storage/Migrations.h>
#include <server/storage/ReceivedReport.h>
#include <server/storage/Store.h>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QScopeGuard>
#include <QSqlQuery>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QTimeZone>
#include <QUrl>

#include <ctime>
#include <memory>

namespace {

// A web hook on loopback: records each POST (path, body) and answers 200,
// 503, never, or with the test's own bytes (then a filler, the connection
// left open); "/ailleurs" always gets 200, for a redirection to follow.
class Crochet final : public QObject
{
public:
    enum class Mode
    {
        Repond,
        EnPanne,
        Muet,
        Brut
    };

    struct Appel
    {
        QByteArray chemin;
        QByteArray corps;
    };

    explicit Crochet(Mode mode = Mode::Repond)
        : m_mode(mode)
    {
        m_serveur.listen(QHostAddress::LocalHost);
        connect(&m_serveur, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket *s = m_serveur.nextPendingConnection()) {
                m_ouvertes.append(s);
                connect(s, &QTcpSocket::readyRead, this, [this, s] { lire(s); });
                connect(s, &QTcpSocket::disconnected, this, [this, s] {
                    m_ouvertes.removeAll(s);
                    s->deleteLater();
                });
            }
        });
    }

    // Its connections still open go without telling a half-destroyed hook.
    ~Crochet() override
    {
        for (QTcpSocket *s : m_serveur.findChildren<QTcpSocket *>())
            s->disconnect(this);
    }

    QString url(const QString &chemin = QStringLiteral("/alerte")) const
    {
        return QStringLiteral("http://127.0.0.1:%1%2").arg(m_serveur.serverPort()).arg(chemin);
    }
    void changer(Mode mode) { m_mode = mode; }
    void brut(const QByteArray &reponse, qint64 remplissage)
    {
        m_mode = Mode::Brut;
        m_brut = reponse;
        m_remplissage = remplissage;
    }
    const QList<Appel> &appels() const { return m_appels; }
    // Requests read and left unanswered, their connection still open.
    qsizetype enSuspens() const { return m_ouvertes.size(); }
    // The bodies whose JSON "evenement" is genre, for a board.
    QList<QJsonObject> evenements(const QString &genre, const QString &carte) const
    {
        QList<QJsonObject> resultat;
        for (const Appel &a : m_appels) {
            const QJsonObject o = QJsonDocument::fromJson(a.corps).object();
            if (o.value(QStringLiteral("evenement")).toString() == genre &&
                o.value(QStringLiteral("carte")).toString() == carte)
                resultat << o;
        }
        return resultat;
    }

private:
    void lire(QTcpSocket *s)
    {
        QByteArray &tampon = m_tampons[s];
        tampon += s->readAll();
        const qsizetype fin = tampon.indexOf("\r\n\r\n");
        if (fin < 0)
            return;
        qsizetype longueur = 0;
        for (const QByteArray &ligne : tampon.left(fin).split('\n')) {
            if (ligne.toLower().startsWith("content-length:"))
                longueur = ligne.mid(15).trimmed().toLongLong();
        }
        if (tampon.size() < fin + 4 + longueur)
            return;
        const QList<QByteArray> premiere = tampon.left(tampon.indexOf("\r\n")).split(' ');
        m_appels.append({premiere.value(1), tampon.mid(fin + 4, longueur)});
        m_tampons.remove(s);
        if (m_mode == Mode::Muet)
            return;
        if (m_mode == Mode::Brut && premiere.value(1) != "/ailleurs") {
            s->write(m_brut);
            const QByteArray bloc(64 * 1024, 'x');
            for (qint64 reste = m_remplissage; reste > 0; reste -= bloc.size())
                s->write(bloc.left(std::min<qint64>(reste, bloc.size())));
            return;
        }
        s->write(
            m_mode != Mode::EnPanne
                ? QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok")
                : QByteArray("HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\n"
                             "Connection: close\r\n\r\n"));
        s->disconnectFromHost();
    }

    Mode m_mode;
    QByteArray m_brut;
    qint64 m_remplissage = 0;
    QTcpServer m_serveur;
    QList<Appel> m_appels;
    QList<QTcpSocket *> m_ouvertes;
    QHash<QTcpSocket *, QByteArray> m_tampons;
};

// The real mail chain: an aiosmtpd server on a free loopback port and a
// sendmail that is msmtp pointed at it.
class Courrier final
{
public:
    ~Courrier()
    {
        m_smtp.kill();
        m_smtp.waitForFinished();
    }

    // Empty when it runs; otherwise why not (for QSKIP).
    QString demarrer()
    {
        if (QStandardPaths::findExecutable(QStringLiteral("msmtp")).isEmpty())
            return QStringLiteral("msmtp est absent (paquet msmtp)");
        // Debian's own Python, where its python3-aiosmtpd is, whatever
        // python3 comes first on the PATH.
        m_python = QFile::exists(QStringLiteral("/usr/bin/python3"))
                       ? QStringLiteral("/usr/bin/python3")
                       : QStringLiteral("python3");
        QProcess essai;
        essai.start(m_python, {QStringLiteral("-c"), QStringLiteral("import aiosmtpd")});
        if (!essai.waitForFinished(30000) || essai.exitCode() != 0)
            return QStringLiteral("aiosmtpd est absent (paquet python3-aiosmtpd)");
        QDir().mkpath(boite());
        m_smtp.start(m_python, {QStringLiteral(TESSIVO_SMTP_BOUCLE), boite()});
        if (!m_smtp.waitForReadyRead(30000))
            return QStringLiteral("le serveur SMTP ne démarre pas : ") +
                   QString::fromUtf8(m_smtp.readAllStandardError());
        const int port = m_smtp.readLine().trimmed().toInt();
        QFile conf(m_dossier.filePath(QStringLiteral("msmtprc")));
        conf.open(QIODevice::WriteOnly);
        conf.write(QStringLiteral("account default\nhost 127.0.0.1\nport %1\n"
                                  "from tessivo@localhost\nauth off\ntls off\n")
                       .arg(port)
                       .toUtf8());
        conf.close();
        conf.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
        QFile script(sendmail());
        script.open(QIODevice::WriteOnly);
        script.write("#!/bin/sh\nexec msmtp -C '" + conf.fileName().toUtf8() + "' \"$@\"\n");
        script.close();
        script.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                              QFileDevice::ExeOwner);
        return {};
    }

    QString sendmail() const { return m_dossier.filePath(QStringLiteral("sendmail")); }
    QString boite() const { return m_dossier.filePath(QStringLiteral("boite")); }
    // Each message received: its recipients, a blank line, the message.
    QList<QByteArray> messages() const
    {
        QList<QByteArray> resultat;
        const QDir d(boite());
        for (const QString &nom : d.entryList({QStringLiteral("*.eml")}, QDir::Files, QDir::Name)) {
            QFile f(d.filePath(nom));
            f.open(QIODevice::ReadOnly);
            resultat << f.readAll();
        }
        return resultat;
    }

private:
    QTemporaryDir m_dossier;
    QProcess m_smtp;
    QString m_python;
};

QJsonObject api(const Recepteur &r, const QString &chemin)
{
    return QJsonDocument::fromJson(r.obtenir(chemin)).object();
}

// The notifications of the server's events, as the page reads them.
QList<QJsonObject> notifications(const Recepteur &r, const QString &genre = {})
{
    QList<QJsonObject> resultat;
    const QJsonArray evenements =
        api(r, QStringLiteral("/api/alertes?n=500")).value(QStringLiteral("evenements")).toArray();
    for (const QJsonValue &e : evenements) {
        if (!genre.isEmpty() && e[QStringLiteral("genre")].toString() != genre)
            continue;
        for (const QJsonValue &n : e[QStringLiteral("notifications")].toArray()) {
            QJsonObject o = n.toObject();
            o.insert(QStringLiteral("genre"), e[QStringLiteral("genre")]);
            o.insert(QStringLiteral("enregistre"), e[QStringLiteral("enregistre")]);
            resultat << o;
        }
    }
    return resultat;
}

qsizetype dansEtat(const QList<QJsonObject> &liste, const QString &etat)
{
    return std::count_if(liste.cbegin(), liste.cend(), [&](const QJsonObject &o) {
        return o.value(QStringLiteral("etat")).toString() == etat;
    });
}

QByteArray maintenant()
{
    return QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")).toUtf8();
}

bool poster(const Recepteur &r, const QByteArray &login, int valdec, int numero, int periode)
{
    return r
        .envoyer(requeteRapport(login, "x", corpsRapport(valdec, maintenant(), numero, periode)))
        .contains("200 OK");
}

// Headless Chromium's arguments to print the page once its scripts ran.
QStringList argumentsPage(const Recepteur &r, const QString &profil)
{
    return {QStringLiteral("--headless"),
            QStringLiteral("--no-sandbox"),
            QStringLiteral("--disable-gpu"),
            QStringLiteral("--no-first-run"),
            QStringLiteral("--disable-background-networking"),
            QStringLiteral("--disable-component-update"),
            QStringLiteral("--disable-sync"),
            QStringLiteral("--lang=fr"),
            QStringLiteral("--window-size=1280,1100"),
            QStringLiteral("--virtual-time-budget=5000"),
            QStringLiteral("--user-data-dir=") + profil,
            QStringLiteral("--dump-dom"),
            r.url()};
}

// The page as headless Chromium leaves it, once its scripts ran.
QString pageRendue(const QString &chromium, const Recepteur &r)
{
    QTemporaryDir profil;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove(QStringLiteral("LD_PRELOAD"));
    QProcess p;
    p.setProcessEnvironment(env);
    p.start(chromium, argumentsPage(r, profil.filePath(QStringLiteral("p"))));
    if (!p.waitForFinished(90000)) {
        p.kill();
        p.waitForFinished();
    }
    return QString::fromUtf8(p.readAllStandardOutput());
}

} // namespace

class TstAlertes final : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_dossier;
    PostgresJetable m_postgres;
    QString m_sansPostgres;
    int m_fichiers = 0;

    QString fichier(const QByteArray &contenu)
    {
        const QString chemin =
            m_dossier.filePath(QStringLiteral("alertes%1.ini").arg(++m_fichiers));
        QFile f(chemin);
        f.open(QIODevice::WriteOnly);
        f.write(contenu);
        return chemin;
    }

    QString nouvelleBase(const QString &genre)
    {
        if (genre == u"sqlite")
            return m_dossier.filePath(QStringLiteral("base%1.sqlite").arg(++m_fichiers));
        return m_postgres.nouvelleBase();
    }

    void donneesBases()
    {
        QTest::addColumn<QString>("base");
        QTest::newRow("sqlite") << QStringLiteral("sqlite");
        QTest::newRow("postgresql") << QStringLiteral("postgresql");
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

    // The rules file: what it accepts, and each mistake told with its line.
    void regles_data()
    {
        QTest::addColumn<QByteArray>("texte");
        QTest::addColumn<QString>("erreur"); // empty: accepted
        const QByteArray hook = "webhook = http://127.0.0.1:9/a\n";
        QTest::newRow("complet") << QByteArray("# les alertes\n\n[porte]\ncartes = atelier, "
                                               "chaufferie\nevenements = changement\n"
                                               "entrees = D3 ON, D5 OFF, D1\n"
                                               "; un commentaire\n") +
                                        hook + "format = texte\ncourriel = a@b.fr, c@d.fr\n"
                                 << QString();
        QTest::newRow("duree") << QByteArray("[a]\nevenements = changement\nentrees = D3 ON, "
                                             "D5 OFF\nduree = 5 min\n") +
                                      hook
                               << QString();
        QTest::newRow("crlf et bom")
            << QByteArray("\xEF\xBB\xBF[tout]\r\ncourriel = a@b.fr\r\n") << QString();
        QTest::newRow("vide") << QByteArray("# rien\n") << QString();
        QTest::newRow("cle inconnue")
            << QByteArray("[a]\n") + hook + "couleur = rouge\n"
            << QStringLiteral("a.ini, ligne 3 : clé « couleur » inconnue");
        QTest::newRow("avant toute regle")
            << hook << QStringLiteral("a.ini, ligne 1 : « webhook » avant toute règle");
        QTest::newRow("ni section ni cle")
            << QByteArray("[a]\n") + hook + "\n\nbonjour\n"
            << QStringLiteral("a.ini, ligne 5 : « bonjour » n'est ni");
        QTest::newRow("crochet ouvert")
            << QByteArray("[a\n") << QStringLiteral("a.ini, ligne 1 : « [a » : un nom");
        QTest::newRow("evenement inconnu")
            << QByteArray("[a]\n") + hook + "evenements = muette, panne\n"
            << QStringLiteral("a.ini, ligne 3 : événement « panne » inconnu");
        QTest::newRow("entree hors plage") << QByteArray("[a]\n") + hook + "entrees = D8 ON\n"
                                           << QStringLiteral("a.ini, ligne 3 : entrée « D8 ON »");
        QTest::newRow("etat inconnu") << QByteArray("[a]\n") + hook + "entrees = D3 OUVERT\n"
                                      << QStringLiteral("a.ini, ligne 3 : entrée « D3 OUVERT »");
        QTest::newRow("duree illisible") << QByteArray("[a]\n") + hook + "duree = bientôt\n"
                                         << QStringLiteral("a.ini, ligne 3 : durée « bientôt »");
        QTest::newRow("adresse ftp") << QByteArray("[a]\nwebhook = ftp://x/y\n")
                                     << QStringLiteral("a.ini, ligne 2 : adresse « ftp://x/y »");
        QTest::newRow("format inconnu") << QByteArray("[a]\n") + hook + "format = xml\n"
                                        << QStringLiteral("a.ini, ligne 3 : format « xml »");
        QTest::newRow("courriel faux")
            << QByteArray("[a]\ncourriel = personne\n")
            << QStringLiteral("a.ini, ligne 2 : adresse électronique « personne »");
        // An address that sendmail would read as an option.
        QTest::newRow("courriel option") << QByteArray("[a]\ncourriel = -oQ/tmp@x\n")
                                         << QStringLiteral("a.ini, ligne 2 : adresse électronique");
        QTest::newRow("sans destination")
            << QByteArray("[a]\ncartes = x\n[b]\n") + hook
            << QStringLiteral("a.ini, ligne 1 : la règle [a] n'a pas de destination");
        QTest::newRow("derniere sans destination")
            << QByteArray("[a]\n") + hook + "[b]\n"
            << QStringLiteral("a.ini, ligne 3 : la règle [b] n'a pas de destination");
        QTest::newRow("regle en double")
            << QByteArray("[a]\n") + hook + "[a]\n" + hook
            << QStringLiteral("a.ini, ligne 3 : la règle [a] existe déjà");
        QTest::newRow("duree sans etat")
            << QByteArray("[a]\n") + hook + "evenements = changement\nentrees = D3\nduree = 5 s\n"
            << QStringLiteral("a.ini, ligne 1 : la règle [a] a une durée : l'entrée D3 doit dire");
        QTest::newRow("duree pour silence")
            << QByteArray("[a]\n") + hook + "duree = 5 s\n"
            << QStringLiteral("a.ini, ligne 1 : la règle [a] a une durée : elle ne vaut que");
        QTest::newRow("heures calmes")
            << QByteArray("[a]\n") + hook + "heures_calmes = 22:00-7:00\n"
            << QString();
        QTest::newRow("heures calmes fausses")
            << QByteArray("[a]\n") + hook + "heures_calmes = 22:00-24:00\n"
            << QStringLiteral("a.ini, ligne 3 : heures calmes « 22:00-24:00 » : HH:MM-HH:MM");
        QTest::newRow("heures calmes vides")
            << QByteArray("[a]\n") + hook + "heures_calmes = 8:00-08:00\n"
            << QStringLiteral("a.ini, ligne 3 : heures calmes « 8:00-08:00 »");
        QTest::newRow("valeur vide") << QByteArray("[a]\n") + hook + "cartes =\n"
                                     << QStringLiteral("a.ini, ligne 3 : « cartes » sans valeur");
        QTest::newRow("utf-16") << QByteArray("\xFF\xFE[\0a\0]\0\n\0", 10)
                                << QStringLiteral("a.ini : octets nuls");
        // A key that holds one value, written twice: never silently replaced.
        for (const char *cle : {"cartes = x", "evenements = muette", "entrees = D3 ON",
                                "duree = 5 s", "format = texte", "heures_calmes = 22:00-07:00"}) {
            const QByteArray ligne(cle);
            QTest::newRow(QByteArray("deux fois " + ligne.left(ligne.indexOf(' '))).constData())
                << QByteArray("[a]\n") + hook + ligne + "\n# entre\n" + ligne + "\n"
                << QStringLiteral("a.ini, ligne 5 : « %1 » est déjà à la ligne 3 dans la règle [a]")
                       .arg(QString::fromLatin1(ligne.left(ligne.indexOf(' '))));
        }
        QTest::newRow("deux fois webhook")
            << QByteArray("[a]\n") + hook + hook
            << QStringLiteral(
                   "a.ini, ligne 3 : « webhook » est déjà à la ligne 2 dans la règle [a]");
        QTest::newRow("deux courriels")
            << QByteArray("[a]\ncourriel = a@b.fr\ncourriel = c@d.fr\n") << QString();
        QTest::newRow("meme cle dans deux regles")
            << QByteArray("[a]\n") + hook +
                   "duree = 5 s\nevenements = changement\nentrees = D1 ON\n[b]\n" + hook +
                   "duree = 5 s\nevenements = changement\nentrees = D1 ON\n"
            << QString();
    }

    void regles()
    {
        QFETCH(QByteArray, texte);
        QFETCH(QString, erreur);
        QString lue;
        const auto regles = AlertRules::lireTexte(QStringLiteral("a.ini"), texte, lue);
        if (erreur.isEmpty()) {
            QVERIFY2(regles, qPrintable(lue));
        } else {
            QVERIFY(!regles);
            QVERIFY2(lue.startsWith(erreur), qPrintable(lue));
        }
    }

    // Which events a rule sends, and how many notifications: the board,
    // the input and its direction, one per held input.
    void envois_data()
    {
        QTest::addColumn<QByteArray>("regle");
        QTest::addColumn<QString>("genre");
        QTest::addColumn<QString>("login");
        QTest::addColumn<int>("avant");
        QTest::addColumn<int>("apres");
        QTest::addColumn<QList<int>>("bits"); // -1: one for the event, no hold
        const QByteArray hook = "[r]\nwebhook = http://127.0.0.1:9/a\n";
        const QList<int> une{-1};
        const QList<int> aucune;
        QTest::newRow("tout") << hook << "muette"
                              << "atelier" << 0 << 0 << une;
        QTest::newRow("autre carte") << hook + "cartes = chaufferie\n"
                                     << "muette"
                                     << "atelier" << 0 << 0 << aucune;
        QTest::newRow("carte nommee") << hook + "cartes = chaufferie atelier\n"
                                      << "retour"
                                      << "atelier" << 0 << 0 << une;
        QTest::newRow("autre evenement") << hook + "evenements = muette\n"
                                         << "refus"
                                         << "atelier" << 0 << 0 << aucune;
        QTest::newRow("D3 ON monte") << hook + "entrees = D3 ON\n"
                                     << "changement"
                                     << "atelier" << 0 << 8 << une;
        QTest::newRow("D3 ON descend") << hook + "entrees = D3 ON\n"
                                       << "changement"
                                       << "atelier" << 8 << 0 << aucune;
        QTest::newRow("D3 OFF descend") << hook + "entrees = D3 OFF\n"
                                        << "changement"
                                        << "atelier" << 9 << 1 << une;
        QTest::newRow("D3 autre entree") << hook + "entrees = D3\n"
                                         << "changement"
                                         << "atelier" << 0 << 4 << aucune;
        QTest::newRow("D3 tout sens") << hook + "entrees = D3\n"
                                      << "changement"
                                      << "atelier" << 8 << 0 << une;
        // A rules file saved by a Windows editor.
        QTest::newRow("carte en Windows-1252") << hook + "cartes = ch\xE2teau\n"
                                               << "muette"
                                               << "château" << 0 << 0 << une;
        QTest::newRow("deux tenues") << hook + "evenements = changement\nentrees = D3 ON, D5 ON, "
                                               "D0 OFF\nduree = 1 min\n"
                                     << "changement"
                                     << "atelier" << 1 << 40 << QList<int>{5, 3, 0};
    }

    void envois()
    {
        QFETCH(QByteArray, regle);
        QFETCH(QString, genre);
        QFETCH(QString, login);
        QFETCH(int, avant);
        QFETCH(int, apres);
        QFETCH(QList<int>, bits);
        QString erreur;
        const auto regles = AlertRules::lireTexte(QStringLiteral("a.ini"), regle, erreur);
        QVERIFY2(regles, qPrintable(erreur));
        EvenementServeur e;
        e.login = login;
        e.genre = genre;
        e.valeur = apres;
        e.avant = avant;
        const QList<Envoi> envois = regles->envois(e);
        QCOMPARE(envois.size(), bits.size());
        for (qsizetype i = 0; i < envois.size(); ++i) {
            QCOMPARE(envois[i].bit, bits[i]);
            QCOMPARE(envois[i].attente, bits[i] >= 0 ? 60000 : 0);
        }
    }

    // Quiet hours: within them, the time they end (across midnight too);
    // outside, nothing.
    void heuresCalmes_data()
    {
        QTest::addColumn<QByteArray>("heures");
        QTest::addColumn<QTime>("maintenant");
        QTest::addColumn<int>("jours"); // the end's day, from today; -1: not quiet
        QTest::addColumn<QTime>("fin");
        QTest::newRow("la nuit, avant minuit")
            << QByteArray("22:00-07:00") << QTime(23, 30) << 1 << QTime(7, 0);
        QTest::newRow("la nuit, après minuit")
            << QByteArray("22:00-07:00") << QTime(6, 59) << 0 << QTime(7, 0);
        QTest::newRow("la nuit, à sa fin")
            << QByteArray("22:00-07:00") << QTime(7, 0) << -1 << QTime();
        QTest::newRow("la nuit, le jour")
            << QByteArray("22:00-07:00") << QTime(12, 0) << -1 << QTime();
        QTest::newRow("midi, dedans")
            << QByteArray("12:00-14:00") << QTime(12, 0) << 0 << QTime(14, 0);
        QTest::newRow("midi, avant") << QByteArray("12:00-14:00") << QTime(11, 59) << -1 << QTime();
    }

    void heuresCalmes()
    {
        QFETCH(QByteArray, heures);
        QFETCH(QTime, maintenant);
        QFETCH(int, jours);
        QFETCH(QTime, fin);
        QString erreur;
        const auto regles = AlertRules::lireTexte(
            QStringLiteral("a.ini"),
            "[nuit]\nwebhook = http://127.0.0.1:9/\nheures_calmes = " + heures + "\n", erreur);
        QVERIFY2(regles, qPrintable(erreur));
        // A day without a clock change here.
        const QDate jour(2026, 6, 10);
        const std::optional<qint64> bout = regles->finCalme(
            QStringLiteral("nuit"), QDateTime(jour, maintenant).toMSecsSinceEpoch());
        if (jours < 0) {
            QVERIFY(!bout);
            return;
        }
        QVERIFY(bout);
        QCOMPARE(QDateTime::fromMSecsSinceEpoch(*bout), QDateTime(jour.addDays(jours), fin));
        QVERIFY(!regles->finCalme(QStringLiteral("autre"),
                                  QDateTime(jour, maintenant).toMSecsSinceEpoch()));
    }

    // Quiet hours on the nights the clock changes in Europe/Paris (in spring
    // 02:00 does not exist, the clock goes to 03:00; in autumn 02:00 to
    // 02:59 shows twice). What falls due at each minute of the night is
    // sent once, when the clock first reads the end: the notifier sends at
    // the due time unless finCalme puts it off, then again asks finCalme
    // at the time it was put off to. Each row: the quiet spans, in UTC,
    // and what falls due in them goes at their end.
    void heuresCalmesChangementHeure_data()
    {
        QTest::addColumn<QByteArray>("heures");
        QTest::addColumn<QString>("nuit"); // UTC, 22:00 the evening before
        QTest::addColumn<QStringList>("calmes");
        const auto utc = [](const char *debut, const char *fin) {
            return QStringLiteral("%1/%2").arg(QLatin1String(debut), QLatin1String(fin));
        };
        // 01:00 CET is 00:00 UTC, 03:30 CEST 01:30 UTC.
        QTest::newRow("printemps")
            << QByteArray("01:00-03:30") << QStringLiteral("2027-03-27T22:00:00Z")
            << QStringList{utc("2027-03-28T00:00:00Z", "2027-03-28T01:30:00Z")};
        // 01:00 CEST is 23:00 UTC, 03:30 CET 02:30 UTC.
        QTest::newRow("automne") << QByteArray("01:00-03:30")
                                 << QStringLiteral("2026-10-24T22:00:00Z")
                                 << QStringList{
                                        utc("2026-10-24T23:00:00Z", "2026-10-25T02:30:00Z")};
        // An end the spring clock skips: quiet hours end when it jumps
        // past them, at 03:00 CEST.
        QTest::newRow("printemps, fin sautée")
            << QByteArray("01:00-02:30") << QStringLiteral("2027-03-27T22:00:00Z")
            << QStringList{utc("2027-03-28T00:00:00Z", "2027-03-28T01:00:00Z")};
        // An end the autumn clock shows twice: quiet until it first reads
        // 02:30 (CEST), loud till it goes back to 02:00, quiet again until
        // 02:30 CET.
        QTest::newRow("automne, fin répétée")
            << QByteArray("01:00-02:30") << QStringLiteral("2026-10-24T22:00:00Z")
            << QStringList{utc("2026-10-24T23:00:00Z", "2026-10-25T00:30:00Z"),
                           utc("2026-10-25T01:00:00Z", "2026-10-25T01:30:00Z")};
        QTest::newRow("automne, à cheval sur minuit")
            << QByteArray("23:00-02:15") << QStringLiteral("2026-10-24T20:00:00Z")
            << QStringList{utc("2026-10-24T21:00:00Z", "2026-10-25T00:15:00Z"),
                           utc("2026-10-25T01:00:00Z", "2026-10-25T01:15:00Z")};
    }

    void heuresCalmesChangementHeure()
    {
        QFETCH(QByteArray, heures);
        QFETCH(QString, nuit);
        QFETCH(QStringList, calmes);
        const QByteArray zoneAvant = qgetenv("TZ");
        const bool avaitZone = qEnvironmentVariableIsSet("TZ");
        qputenv("TZ", "Europe/Paris");
        ::tzset();
        const auto remettre = qScopeGuard([&] {
            if (avaitZone)
                qputenv("TZ", zoneAvant);
            else
                qunsetenv("TZ");
            ::tzset();
        });
        QCOMPARE(QDateTime::fromString(QStringLiteral("2027-03-28T01:00:00Z"), Qt::ISODate)
                     .toLocalTime()
                     .time(),
                 QTime(3, 0));
        QString erreur;
        const auto regles = AlertRules::lireTexte(
            QStringLiteral("a.ini"),
            "[nuit]\nwebhook = http://127.0.0.1:9/\nheures_calmes = " + heures + "\n", erreur);
        QVERIFY2(regles, qPrintable(erreur));
        const auto instant = [](const QString &iso) {
            return QDateTime::fromString(iso, Qt::ISODate).toMSecsSinceEpoch();
        };
        const auto texte = [](qint64 ms) {
            return QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC).toString(Qt::ISODate);
        };
        const qint64 debut = instant(nuit);
        // Every minute and a half, for seven hours: every instant of the
        // night, on and off the minute.
        for (qint64 du = debut; du < debut + 7 * 3600000; du += 90000 + 7) {
            qint64 attendu = du;
            for (const QString &calme : calmes) {
                const qint64 a = instant(calme.section(u'/', 0, 0));
                const qint64 b = instant(calme.section(u'/', 1, 1));
                if (du >= a - a % 60000 && du < b)
                    attendu = b;
            }
            const std::optional<qint64> reporte = regles->finCalme(QStringLiteral("nuit"), du);
            const qint64 envoi = reporte.value_or(du);
            QVERIFY2(envoi == attendu,
                     qPrintable(QStringLiteral("dû à %1 : envoyé à %2, attendu à %3")
                                    .arg(texte(du), texte(envoi), texte(attendu))));
            // Once: at the end it goes, and is not put off again.
            QVERIFY2(
                !regles->finCalme(QStringLiteral("nuit"), envoi),
                qPrintable(
                    QStringLiteral("dû à %1 : encore reporté à %2").arg(texte(du), texte(envoi))));
        }
    }

    // In the receiver: what falls due in quiet hours waits, untried, for
    // their end.
    void heuresCalmesRecepteur()
    {
        Crochet crochet;
        const QTime t = QTime::currentTime();
        const QByteArray heures = t.addSecs(-3600).toString(QStringLiteral("HH:mm")).toUtf8() +
                                  "-" + t.addSecs(3600).toString(QStringLiteral("HH:mm")).toUtf8();
        Recepteur r;
        QVERIFY2(r.demarrer({QStringLiteral("--base"), nouvelleBase(QStringLiteral("sqlite")),
                             QStringLiteral("--alertes"),
                             fichier("[nuit]\nwebhook = " + crochet.url().toUtf8() +
                                     "\nheures_calmes = " + heures + "\n")}),
                 r.sortie().constData());
        QVERIFY(poster(r, "atelier", 0, 1, 600));
        QVERIFY(poster(r, "atelier", 2, 2, 600));
        const qint64 envoi = QDateTime::currentMSecsSinceEpoch();
        // Put off past now to about an hour from now.
        QTRY_VERIFY_WITH_TIMEOUT(
            notifications(r).value(0).value(QStringLiteral("prochain")).toInteger() >
                envoi + 3000000,
            30000);
        const QJsonObject n = notifications(r).first();
        QCOMPARE(n.value(QStringLiteral("etat")).toString(), QStringLiteral("attente"));
        QCOMPARE(n.value(QStringLiteral("essais")).toInt(), 0);
        QVERIFY(n.value(QStringLiteral("prochain")).toInteger() <= envoi + 3660000);
        QCOMPARE(crochet.appels().size(), 0);
        // The page says until when.
        const QString chromium = QStandardPaths::findExecutable(QStringLiteral("chromium"));
        if (!chromium.isEmpty()) {
            const QString dom = pageRendue(chromium, r);
            QVERIFY2(dom.contains(u"data-pret=\"1\""), qPrintable(dom.left(2000)));
            QVERIFY2(dom.contains(u"en attente jusqu'à"), qPrintable(dom.left(6000)));
        }
        QVERIFY(r.arreter());
    }

    // A file far too big for rules (a wrong path: a log, a device) is
    // refused, not read whole.
    void fichierTropGrand()
    {
        const QString chemin = fichier(QByteArray(2 * 1024 * 1024, '#'));
        QString erreur;
        QVERIFY(!AlertRules::lire(chemin, erreur));
        QVERIFY2(erreur.contains(QStringLiteral("trop grand (plus de 1 Mio)")), qPrintable(erreur));
    }

    // A bad rules file stops the server before it listens, with the line.
    void fichierRefuse()
    {
        Recepteur r;
        QVERIFY(!r.demarrer({QStringLiteral("--base"), nouvelleBase(QStringLiteral("sqlite")),
                             QStringLiteral("--alertes"),
                             fichier("[porte]\nwebhook = http://127.0.0.1:9/\nentrees = D9\n")}));
        const QString sortie = QString::fromUtf8(r.sortie());
        QVERIFY2(sortie.contains(QStringLiteral("ligne 3 : entrée « D9 »")), qPrintable(sortie));
        QCOMPARE(r.processus().exitCode(), 1);
    }

    // A board that stops reporting is told once by hook and by mail, not
    // before its deadline; its return is told once; the page's card says
    // it, and the events list the silence and the return.
    void silence()
    {
        Courrier courrier;
        const QString sansCourrier = courrier.demarrer();
        if (!sansCourrier.isEmpty())
            QSKIP(qPrintable(sansCourrier));
        Crochet crochet;
        Recepteur r;
        QVERIFY2(
            r.demarrer({QStringLiteral("--base"), nouvelleBase(QStringLiteral("sqlite")),
                        QStringLiteral("--marge-silence"), QStringLiteral("1"),
                        QStringLiteral("--sendmail"), courrier.sendmail(),
                        QStringLiteral("--alertes"),
                        fichier("# silences\n[silence]\nevenements = muette, retour\n"
                                "webhook = " +
                                crochet.url().toUtf8() + "\ncourriel = gardien@exemple.fr\n")}),
            r.sortie().constData());
        const qint64 envoi = QDateTime::currentMSecsSinceEpoch();
        QVERIFY(poster(r, "atelier", 5, 1, 1));
        QTRY_COMPARE_WITH_TIMEOUT(
            crochet.evenements(QStringLiteral("muette"), QStringLiteral("atelier")).size(), 1,
            30000);
        // Its deadline: twice its 1 s period and the 1 s margin.
        const QJsonObject muette =
            crochet.evenements(QStringLiteral("muette"), QStringLiteral("atelier")).first();
        QVERIFY(QDateTime::fromString(muette.value(QStringLiteral("enregistre")).toString(),
                                      Qt::ISODateWithMs)
                    .toMSecsSinceEpoch() >= envoi + 3000);
        QTRY_COMPARE_WITH_TIMEOUT(courrier.messages().size(), 1, 30000);
        const QByteArray message = courrier.messages().first();
        QVERIFY2(message.startsWith("gardien@exemple.fr\n\n"), message.constData());
        const QByteArray sujet =
            "Subject: =?UTF-8?B?" +
            QStringLiteral("Tessivo : la carte atelier est muette").toUtf8().toBase64() + "?=";
        QVERIFY2(message.contains(sujet), message.constData());
        QVERIFY(message.contains("La carte « atelier » est muette : aucun rapport depuis le"));
        const QJsonObject carte = api(r, QStringLiteral("/api/etat"))
                                      .value(QStringLiteral("cartes"))
                                      .toArray()
                                      .first()
                                      .toObject();
        QVERIFY(!carte.value(QStringLiteral("muette")).isNull());

        // Another board that falls silent later: the checks went on while
        // the first stayed silent, and told it no second time.
        QVERIFY(poster(r, "temoin", 1, 1, 1));
        QTRY_COMPARE_WITH_TIMEOUT(
            crochet.evenements(QStringLiteral("muette"), QStringLiteral("temoin")).size(), 1,
            30000);
        QCOMPARE(crochet.evenements(QStringLiteral("muette"), QStringLiteral("atelier")).size(), 1);

        // It answers again: told once, even as it goes on reporting.
        QVERIFY(poster(r, "atelier", 5, 2, 600));
        QTRY_COMPARE_WITH_TIMEOUT(
            crochet.evenements(QStringLiteral("retour"), QStringLiteral("atelier")).size(), 1,
            30000);
        QVERIFY(poster(r, "atelier", 5, 3, 600));
        QVERIFY(poster(r, "temoin", 1, 2, 600));
        QTRY_COMPARE_WITH_TIMEOUT(
            crochet.evenements(QStringLiteral("retour"), QStringLiteral("temoin")).size(), 1,
            30000);
        QCOMPARE(crochet.evenements(QStringLiteral("retour"), QStringLiteral("atelier")).size(), 1);
        QTRY_COMPARE_WITH_TIMEOUT(courrier.messages().size(), 4, 30000);
        QVERIFY(api(r, QStringLiteral("/api/etat"))
                    .value(QStringLiteral("cartes"))
                    .toArray()
                    .first()[QStringLiteral("muette")]
                    .isNull());
        const QList<QJsonObject> toutes = notifications(r);
        QCOMPARE(toutes.size(), 8);
        QTRY_COMPARE_WITH_TIMEOUT(dansEtat(notifications(r), QStringLiteral("livree")), 8, 30000);
        QVERIFY(r.arreter());
    }

    // "D3 ON for more than 3 s": an ON that ends sooner is not told; one
    // that stays is, once the hold is over.
    void duree()
    {
        Crochet crochet;
        Recepteur r;
        QVERIFY2(r.demarrer({QStringLiteral("--base"), nouvelleBase(QStringLiteral("sqlite")),
                             QStringLiteral("--alertes"),
                             fichier("[porte]\nevenements = changement\nentrees = D3 ON\n"
                                     "duree = 3 s\nformat = texte\nwebhook = " +
                                     crochet.url().toUtf8() + "\n")}),
                 r.sortie().constData());
        QVERIFY(poster(r, "atelier", 0, 1, 600));
        QVERIFY(poster(r, "atelier", 8, 2, 600)); // D3 ON...
        QVERIFY(poster(r, "atelier", 0, 3, 600)); // ...OFF at once
        QVERIFY(poster(r, "atelier", 9, 4, 600)); // D3 ON, and it stays
        QTRY_COMPARE_WITH_TIMEOUT(crochet.appels().size(), 1, 30000);
        QVERIFY2(crochet.appels().first().corps.startsWith(
                     QStringLiteral("Carte « atelier » : D3 ON depuis plus de 3 s").toUtf8()),
                 crochet.appels().first().corps.constData());
        QTRY_COMPARE_WITH_TIMEOUT(dansEtat(notifications(r), QStringLiteral("livree")), 1, 30000);
        const QList<QJsonObject> liste = notifications(r);
        QCOMPARE(liste.size(), 2);
        QCOMPARE(dansEtat(liste, QStringLiteral("annulee")), 1);
        for (const QJsonObject &n : liste) {
            if (n.value(QStringLiteral("etat")).toString() == u"livree")
                QVERIFY(n.value(QStringLiteral("fin")).toInteger() -
                            n.value(QStringLiteral("enregistre")).toInteger() >=
                        3000);
        }
        QCOMPARE(crochet.appels().size(), 1);
        QVERIFY(r.arreter());
    }

    void killNeuf_data() { donneesBases(); }

    // A notification that could not go out yet stays in the base through a
    // kill -9 and goes once the receiver is back and the hook answers.
    void killNeuf()
    {
        QFETCH(QString, base);
        if (base == u"postgresql" && !m_sansPostgres.isEmpty())
            QSKIP(qPrintable(m_sansPostgres));
        const QString adresse = nouvelleBase(base);
        Crochet crochet(Crochet::Mode::EnPanne);
        const QString regles =
            fichier("[tout]\nevenements = changement\nwebhook = " + crochet.url().toUtf8() + "\n");
        const QStringList arguments{QStringLiteral("--base"),          adresse,
                                    QStringLiteral("--alertes"),       regles,
                                    QStringLiteral("--delai-alertes"), QStringLiteral("2")};
        {
            Recepteur r;
            QVERIFY2(r.demarrer(arguments), r.sortie().constData());
            QVERIFY(poster(r, "atelier", 0, 1, 600));
            QVERIFY(poster(r, "atelier", 4, 2, 600));
            QTRY_VERIFY_WITH_TIMEOUT(crochet.appels().size() >= 1, 30000);
            QTRY_VERIFY_WITH_TIMEOUT(
                notifications(r).value(0).value(QStringLiteral("essais")).toInt() >= 1, 30000);
            r.processus().kill();
            QVERIFY(r.processus().waitForFinished(10000));
            QCOMPARE(r.processus().exitStatus(), QProcess::CrashExit);
        }
        const qsizetype avant = crochet.appels().size();
        crochet.changer(Crochet::Mode::Repond);
        Recepteur r;
        QVERIFY2(r.demarrer(arguments), r.sortie().constData());
        QTRY_COMPARE_WITH_TIMEOUT(dansEtat(notifications(r), QStringLiteral("livree")), 1, 60000);
        QVERIFY(crochet.appels().size() > avant);
        const QJsonObject recu = QJsonDocument::fromJson(crochet.appels().last().corps).object();
        QCOMPARE(recu.value(QStringLiteral("carte")).toString(), QStringLiteral("atelier"));
        QCOMPARE(recu.value(QStringLiteral("valeur")).toInt(), 4);
        QCOMPARE(recu.value(QStringLiteral("avant")).toInt(), 0);
        QCOMPARE(notifications(r).size(), 1);
        QVERIFY(r.arreter());
    }

    // Two receivers behind a proxy on one PostgreSQL base: a board whose
    // report reached both (its first try timed out, its retry went to the
    // other) has it stored once, with its change event and notification
    // once; a silence is marked and told once, whichever receiver checks
    // first; each notification is taken from the outbox by one of them.
    void deuxRecepteurs()
    {
        if (!m_sansPostgres.isEmpty())
            QSKIP(qPrintable(m_sansPostgres));
        Crochet crochet;
        const QString adresse = nouvelleBase(QStringLiteral("postgresql"));
        const QStringList arguments{
            QStringLiteral("--base"),
            adresse,
            QStringLiteral("--marge-silence"),
            QStringLiteral("1"),
            QStringLiteral("--alertes"),
            fichier("[tout]\nevenements = changement, muette, retour\nwebhook = " +
                    crochet.url().toUtf8() + "\n")};
        Recepteur a, b;
        QVERIFY2(a.demarrer(arguments), a.sortie().constData());
        QVERIFY2(b.demarrer(arguments), b.sortie().constData());

        // The same bytes to both at once, ten times; the value changes
        // each time.
        for (int numero = 1; numero <= 10; ++numero) {
            const QByteArray requete = requeteRapport(
                "navette", "x", corpsRapport(numero % 2 ? 1 : 3, maintenant(), numero, 600));
            QTcpSocket versA, versB;
            versA.connectToHost(QHostAddress::LocalHost, a.port());
            versB.connectToHost(QHostAddress::LocalHost, b.port());
            QVERIFY(versA.waitForConnected(5000) && versB.waitForConnected(5000));
            versA.write(requete);
            versB.write(requete);
            QByteArray deA, deB;
            QTRY_VERIFY_WITH_TIMEOUT((deA += versA.readAll(), deB += versB.readAll(),
                                      versA.state() == QAbstractSocket::UnconnectedState &&
                                          versB.state() == QAbstractSocket::UnconnectedState),
                                     15000);
            deA += versA.readAll();
            deB += versB.readAll();
            QVERIFY2(deA.startsWith("HTTP/1.1 200 OK") || deA.startsWith("HTTP/1.0 200 OK"),
                     deA.constData());
            QVERIFY2(deB.startsWith("HTTP/1.1 200 OK") || deB.startsWith("HTTP/1.0 200 OK"),
                     deB.constData());
        }
        // A duplicate is answered as the first time, and said so in the log.
        QTRY_VERIFY_WITH_TIMEOUT(QByteArray(a.sortie() + b.sortie()).count("(déjà reçu)") == 10,
                                 30000);
        QTRY_COMPARE_WITH_TIMEOUT(
            crochet.evenements(QStringLiteral("changement"), QStringLiteral("navette")).size(), 9,
            30000);
        {
            QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"),
                                                        QStringLiteral("deuxRecepteurs"));
            const QUrl url(adresse);
            db.setHostName(url.host());
            db.setPort(url.port());
            db.setUserName(url.userName());
            db.setDatabaseName(url.path().mid(1));
            QVERIFY(db.open());
            QSqlQuery q(db);
            QVERIFY(q.exec(QStringLiteral("SELECT COUNT(*), COUNT(DISTINCT numero) FROM rapports"
                                          " WHERE login = 'navette'")) &&
                    q.next());
            QCOMPARE(q.value(0).toInt(), 10);
            QCOMPARE(q.value(1).toInt(), 10);
            QVERIFY(q.exec(QStringLiteral("SELECT COUNT(*) FROM evenements WHERE login = 'navette'"
                                          " AND genre = 'changement'")) &&
                    q.next());
            QCOMPARE(q.value(0).toInt(), 9);
            q.finish();
            db.close();
        }
        QSqlDatabase::removeDatabase(QStringLiteral("deuxRecepteurs"));

        // A board that falls silent: both receivers check every second.
        // Witnesses fall silent after it, one at a time, until each
        // receiver has marked one of them: both checked after the first's
        // deadline, and it was still told once.
        QVERIFY(poster(a, "muet", 7, 1, 1));
        QTRY_COMPARE_WITH_TIMEOUT(
            crochet.evenements(QStringLiteral("muette"), QStringLiteral("muet")).size(), 1, 30000);
        QByteArray journalA, journalB;
        for (int k = 0; k < 40; ++k) {
            const QByteArray temoin = "temoin" + QByteArray::number(k);
            QVERIFY(poster(k % 2 ? a : b, temoin, 1, 1, 1));
            QTRY_COMPARE_WITH_TIMEOUT(
                crochet.evenements(QStringLiteral("muette"), QString::fromUtf8(temoin)).size(), 1,
                30000);
            QTRY_VERIFY_WITH_TIMEOUT(
                (journalA += a.erreurs(), journalB += b.erreurs(),
                 QByteArray(journalA + journalB).contains(QByteArray("« " + temoin + " » muette"))),
                30000);
            if (journalA.contains("« temoin") && journalB.contains("« temoin"))
                break;
        }
        QVERIFY2(journalA.contains("« temoin") && journalB.contains("« temoin"),
                 QByteArray(journalA + journalB).constData());
        QCOMPARE(QByteArray(journalA + journalB).count("« muet » muette"), 1);
        QCOMPARE(crochet.evenements(QStringLiteral("muette"), QStringLiteral("muet")).size(), 1);
        // Its return, posted to the other: told once too.
        QVERIFY(poster(b, "muet", 7, 2, 600));
        QTRY_COMPARE_WITH_TIMEOUT(
            crochet.evenements(QStringLiteral("retour"), QStringLiteral("muet")).size(), 1, 30000);

        // The outbox: every notification delivered, each once.
        QTRY_VERIFY_WITH_TIMEOUT(
            [&] {
                const QList<QJsonObject> toutes = notifications(a);
                return !toutes.isEmpty() &&
                       dansEtat(toutes, QStringLiteral("livree")) == toutes.size();
            }(),
            30000);
        QCOMPARE(crochet.appels().size(), notifications(b).size());
        QCOMPARE(crochet.evenements(QStringLiteral("changement"), QStringLiteral("navette")).size(),
                 9);
        QVERIFY(a.arreter());
        QVERIFY(b.arreter());
    }

    // A hook that never answers: every report is answered while its
    // requests hang, and its notifications end in the dead letters.
    void crochetMort()
    {
        Crochet crochet(Crochet::Mode::Muet);
        Recepteur r;
        QVERIFY2(r.demarrer({QStringLiteral("--base"), nouvelleBase(QStringLiteral("sqlite")),
                             QStringLiteral("--delai-alertes"), QStringLiteral("1"),
                             QStringLiteral("--abandon-alertes"), QStringLiteral("2"),
                             QStringLiteral("--alertes"),
                             fichier("[tout]\nwebhook = " + crochet.url().toUtf8() + "\n")}),
                 r.sortie().constData());
        QVERIFY(poster(r, "atelier", 0, 1, 600));
        QVERIFY(poster(r, "atelier", 1, 2, 600));
        // The hook has the first one and keeps it.
        QTRY_VERIFY_WITH_TIMEOUT(crochet.enSuspens() >= 1, 30000);
        constexpr int rapports = 20;
        for (int i = 0; i < rapports; ++i)
            QVERIFY(poster(r, "atelier", i % 2, 3 + i, 600));
        QTRY_COMPARE_WITH_TIMEOUT(
            api(r, QStringLiteral("/api/alertes")).value(QStringLiteral("mortes")).toArray().size(),
            rapports + 1, 90000);
        const QJsonObject morte = api(r, QStringLiteral("/api/alertes"))
                                      .value(QStringLiteral("mortes"))
                                      .toArray()
                                      .first()
                                      .toObject();
        QCOMPARE(morte.value(QStringLiteral("erreur")).toString(),
                 QStringLiteral("pas de réponse en 1 s"));
        QVERIFY(morte.value(QStringLiteral("essais")).toInt() >= 1);
        QCOMPARE(dansEtat(notifications(r), QStringLiteral("attente")), 0);
        QVERIFY(r.arreter());
    }

    // The hook's status line decides, whatever its body does after: a 2xx
    // is delivered even if the body never ends; anything else fails at
    // once, with the start of the body; a redirection is never followed.
    void reponsesCrochet_data()
    {
        QTest::addColumn<QByteArray>("reponse");
        QTest::addColumn<qint64>("remplissage"); // bytes of body sent after, never ended
        QTest::addColumn<QString>("erreur");     // empty: delivered
        QTest::newRow("200, corps sans fin")
            << QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 100000000\r\n\r\nok") << qint64(10)
            << QString();
        QTest::newRow("204, puis rien")
            << QByteArray("HTTP/1.1 204 No Content\r\n\r\n") << qint64(0) << QString();
        QTest::newRow("500 bavard")
            << QByteArray("HTTP/1.1 500 Oups\r\nContent-Length: 100000000\r\n\r\npanne du "
                          "service")
            << qint64(32 * 1024 * 1024) << QStringLiteral("réponse HTTP 500 : panne du servicexxx");
        QTest::newRow("302")
            << QByteArray("HTTP/1.1 302 Found\r\nLocation: /ailleurs\r\nContent-Length: 0\r\n\r\n")
            << qint64(0)
            << QStringLiteral("réponse HTTP 302 vers « /ailleurs » : les redirections");
        QTest::newRow("307") << QByteArray(
                                    "HTTP/1.1 307 Temporary Redirect\r\nLocation: /ailleurs\r\n"
                                    "Content-Length: 0\r\n\r\n")
                             << qint64(0) << QStringLiteral("réponse HTTP 307 vers « /ailleurs »");
    }

    void reponsesCrochet()
    {
        QFETCH(QByteArray, reponse);
        QFETCH(qint64, remplissage);
        QFETCH(QString, erreur);
        Crochet crochet;
        crochet.brut(reponse, remplissage);
        Recepteur r;
        // A time limit far longer than the test waits: the status alone
        // must decide.
        QVERIFY2(r.demarrer({QStringLiteral("--base"), nouvelleBase(QStringLiteral("sqlite")),
                             QStringLiteral("--delai-alertes"), QStringLiteral("600"),
                             QStringLiteral("--alertes"),
                             fichier("[tout]\nevenements = changement\nwebhook = " +
                                     crochet.url().toUtf8() + "\n")}),
                 r.sortie().constData());
        QVERIFY(poster(r, "atelier", 0, 1, 600));
        QVERIFY(poster(r, "atelier", 4, 2, 600));
        QTRY_VERIFY_WITH_TIMEOUT(
            notifications(r).value(0).value(QStringLiteral("essais")).toInt() >= 1, 60000);
        const QJsonObject n = notifications(r).first();
        if (erreur.isEmpty()) {
            QCOMPARE(n.value(QStringLiteral("etat")).toString(), QStringLiteral("livree"));
        } else {
            QCOMPARE(n.value(QStringLiteral("etat")).toString(), QStringLiteral("attente"));
            QVERIFY2(n.value(QStringLiteral("erreur")).toString().startsWith(erreur),
                     qPrintable(n.value(QStringLiteral("erreur")).toString()));
            QVERIFY(n.value(QStringLiteral("erreur")).toString().size() <= 330);
        }
        // Only POSTs to the hook's own address.
        for (const auto &appel : crochet.appels())
            QCOMPARE(appel.chemin, QByteArray("/alerte"));
        QVERIFY(r.arreter());
    }

    // A hook's address with a password: the hook gets it, the page and the
    // log never show it, delivered or failed.
    void motDePasseCache()
    {
        Crochet crochet(Crochet::Mode::EnPanne);
        const QByteArray adresse =
            crochet.url().toUtf8().replace("http://", "http://jean:motdepasse@");
        Recepteur r;
        QVERIFY2(
            r.demarrer({QStringLiteral("--base"), nouvelleBase(QStringLiteral("sqlite")),
                        QStringLiteral("--alertes"),
                        fichier("[tout]\nevenements = changement\nwebhook = " + adresse + "\n")}),
            r.sortie().constData());
        QVERIFY(poster(r, "atelier", 0, 1, 600));
        QVERIFY(poster(r, "atelier", 4, 2, 600));
        QByteArray journal; // its standard error
        QTRY_VERIFY_WITH_TIMEOUT((journal += r.erreurs()).contains("non livrée"), 30000);
        crochet.changer(Crochet::Mode::Repond);
        QTRY_COMPARE_WITH_TIMEOUT(dansEtat(notifications(r), QStringLiteral("livree")), 1, 30000);
        QTRY_VERIFY_WITH_TIMEOUT((journal += r.erreurs()).contains(" livrée ("), 30000);
        const QString cible = notifications(r).first().value(QStringLiteral("cible")).toString();
        QVERIFY2(cible.startsWith(QStringLiteral("http://jean@127.0.0.1:")), qPrintable(cible));
        QVERIFY2(!journal.contains("motdepasse"), journal.constData());
        QVERIFY(!r.obtenir(QStringLiteral("/api/alertes")).contains("motdepasse"));
        QVERIFY(r.arreter());
    }

    // A sendmail that prints megabytes before failing: its start is told,
    // the rest dropped as it comes, not kept in the receiver's memory.
    void sendmailBavard()
    {
        QTemporaryDir dossier;
        const QString sendmail = dossier.filePath(QStringLiteral("sendmail"));
        QFile script(sendmail);
        QVERIFY(script.open(QIODevice::WriteOnly));
        script.write("#!/bin/sh\ncat >/dev/null\necho 'refus du relais'\n"
                     "head -c 400000000 /dev/zero | tr '\\0' 'z'\nexit 75\n");
        script.close();
        script.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                              QFileDevice::ExeOwner);
        // In the sanitizer build, the receiver keeps freed blocks in a
        // quarantine of up to 256 MB, which would blur the figure below: a
        // small one for this receiver (the variable means nothing to the
        // normal build).
        const QByteArray optionsAsan = qgetenv("ASAN_OPTIONS");
        qputenv("ASAN_OPTIONS", optionsAsan + ":quarantine_size_mb=16");
        const auto remettre = qScopeGuard([&] { qputenv("ASAN_OPTIONS", optionsAsan); });
        Recepteur r;
        QVERIFY2(r.demarrer({QStringLiteral("--base"), nouvelleBase(QStringLiteral("sqlite")),
                             QStringLiteral("--delai-alertes"), QStringLiteral("600"),
                             QStringLiteral("--sendmail"), sendmail, QStringLiteral("--alertes"),
                             fichier("[tout]\nevenements = changement\ncourriel = a@b.fr\n")}),
                 r.sortie().constData());
        QVERIFY(poster(r, "atelier", 0, 1, 600));
        QVERIFY(poster(r, "atelier", 4, 2, 600));
        QTRY_VERIFY_WITH_TIMEOUT(
            notifications(r).value(0).value(QStringLiteral("essais")).toInt() >= 1, 120000);
        const QString erreur = notifications(r).first().value(QStringLiteral("erreur")).toString();
        QVERIFY2(
            erreur.startsWith(sendmail + QStringLiteral(" a échoué (code 75) : refus du relais")),
            qPrintable(erreur));
        // Its peak memory: below what it printed, which it would hold at
        // least once if kept.
        QFile statut(QStringLiteral("/proc/%1/status").arg(r.processus().processId()));
        QVERIFY(statut.open(QIODevice::ReadOnly));
        const QByteArray texte = statut.readAll();
        const qsizetype i = texte.indexOf("VmHWM:");
        QVERIFY(i >= 0);
        const qint64 ko = texte.mid(i + 6, texte.indexOf('\n', i) - i - 6)
                              .replace("kB", "")
                              .trimmed()
                              .toLongLong();
        QVERIFY2(ko < 400 * 1000 * 1000 / 1024, qPrintable(QString::number(ko)));
        QVERIFY(r.arreter());
    }

    // A hold over the reports as they come: changes found in time order (a
    // late report compared with none, and none compared with it), and only
    // a change before the hold's end cancels it, however late it is looked
    // at.
    void tenue_data()
    {
        QTest::addColumn<QList<QList<int>>>("rapports"); // {valdec, date s, received s}
        QTest::addColumn<int>("changements");
        QTest::addColumn<bool>("annulee");
        QTest::newRow("changée pendant")
            << QList<QList<int>>{{0, 0, 0}, {8, 10, 10}, {0, 12, 12}} << 2 << true;
        QTest::newRow("changée après sa fin")
            << QList<QList<int>>{{0, 0, 0}, {8, 10, 10}, {0, 20, 20}} << 2 << false;
        QTest::newRow("autre entrée pendant")
            << QList<QList<int>>{{0, 0, 0}, {8, 10, 10}, {9, 12, 12}} << 2 << false;
        QTest::newRow("inchangée")
            << QList<QList<int>>{{0, 0, 0}, {8, 10, 10}, {8, 12, 12}} << 1 << false;
        QTest::newRow("rapport en retard")
            << QList<QList<int>>{{0, 0, 0}, {8, 10, 10}, {0, 5, 11}, {8, 13, 13}} << 1 << false;
        QTest::newRow("rapport en retard, puis changée")
            << QList<QList<int>>{{0, 0, 0}, {8, 10, 10}, {0, 5, 11}, {0, 13, 13}} << 2 << true;
    }

    void tenue()
    {
        QFETCH(QList<QList<int>>, rapports);
        QFETCH(int, changements);
        QFETCH(bool, annulee);
        QString erreur;
        std::unique_ptr<Store> base = Store::ouvrir(nouvelleBase(QStringLiteral("sqlite")), erreur);
        QVERIFY2(base, qPrintable(erreur));
        const auto regles =
            AlertRules::lireTexte(QStringLiteral("a.ini"),
                                  "[porte]\nevenements = changement\nentrees = D3 ON\nduree = 5 s\n"
                                  "webhook = http://127.0.0.1:9/\n",
                                  erreur);
        QVERIFY2(regles, qPrintable(erreur));
        base->alerter([&](const EvenementServeur &e) { return regles->envois(e); }, [] {});
        const QDateTime origine(QDate(2026, 6, 10), QTime(12, 0));
        int numero = 0;
        for (const QList<int> &r : rapports) {
            ReceivedReport rapport;
            rapport.login = QStringLiteral("atelier");
            rapport.valdec = r[0];
            const QDateTime date = origine.addSecs(r[1]);
            rapport.date = date.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
            rapport.instant = date.toMSecsSinceEpoch();
            rapport.recu = origine.addSecs(r[2]).toMSecsSinceEpoch();
            rapport.periode = 600;
            rapport.numero = ++numero;
            rapport.adresse = QStringLiteral("127.0.0.1");
            QCOMPARE(base->rapports().enregistrer(rapport), ReportWriter::Resultat::Nouveau);
        }
        QCOMPARE(base->envois().notifierEvenements(100), std::optional<int>(changements));
        // Looked at an hour later, as after quiet hours or a restart.
        const auto dues =
            base->envois().prendreDues(origine.addSecs(3600).toMSecsSinceEpoch(), 1000, 10);
        QVERIFY2(dues, qPrintable(base->base().derniereErreur()));
        QCOMPARE(dues->size(), 1);
        QCOMPARE(base->evenements().changeeDepuis(dues->first()), std::optional<bool>(annulee));
        // The card shows the latest report in time.
        QCOMPARE(base->historique().cartes()->first().valdec,
                 std::optional<int>(rapports.last()[0]));
    }

    // With many rules, every listed event comes with all its notifications,
    // over more than one batch read back.
    void journalComplet()
    {
        QString erreur;
        std::unique_ptr<Store> base = Store::ouvrir(nouvelleBase(QStringLiteral("sqlite")), erreur);
        QVERIFY2(base, qPrintable(erreur));
        QByteArray texte;
        for (int i = 0; i < 30; ++i)
            texte += "[r" + QByteArray::number(i) + "]\nwebhook = http://127.0.0.1:9/\n";
        const auto regles = AlertRules::lireTexte(QStringLiteral("a.ini"), texte, erreur);
        QVERIFY2(regles, qPrintable(erreur));
        base->alerter([&](const EvenementServeur &e) { return regles->envois(e); }, [] {});
        const QDateTime origine(QDate(2026, 6, 10), QTime(12, 0));
        for (int i = 0; i <= 25; ++i) {
            ReceivedReport rapport;
            rapport.login = QStringLiteral("atelier");
            rapport.valdec = i % 2;
            const QDateTime date = origine.addSecs(i);
            rapport.date = date.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
            rapport.instant = rapport.recu = date.toMSecsSinceEpoch();
            rapport.periode = 600;
            rapport.numero = i + 1;
            rapport.adresse = QStringLiteral("127.0.0.1");
            QCOMPARE(base->rapports().enregistrer(rapport), ReportWriter::Resultat::Nouveau);
        }
        QCOMPARE(base->envois().notifierEvenements(100), std::optional<int>(25));
        const auto journal = base->historique().journal({.n = 20});
        QVERIFY2(journal, qPrintable(base->base().derniereErreur()));
        QCOMPARE(journal->size(), 20);
        for (const auto &[evenement, notifications] : *journal) {
            QCOMPARE(notifications.size(), 30);
            // Periodic reports' changes: at their DATE, whole seconds.
            QVERIFY(!evenement.exact);
        }

        // The period's changes are those the events saw: periodic reports
        // whose value moved, not change reports alone; from within the
        // period too, its first report against the one before it.
        const qint64 t0 = origine.toMSecsSinceEpoch();
        for (const auto &[debut, attendus] : {std::pair{t0, 25}, std::pair{t0 + 10000, 16}}) {
            const auto changes =
                base->historique().evenements(QStringLiteral("atelier"), debut, t0 + 60000, 100);
            QVERIFY(changes);
            QCOMPARE(changes->size(), attendus);
            QCOMPARE(changes->last().avant, std::optional<int>(debut == t0 ? 0 : 1));
        }

        // The page's filters: a board, a kind, a state of the
        // notifications, and the pages further back.
        const qint64 livree = journal->first().second.first().id;
        QVERIFY(base->envois().livree(livree, origine.toMSecsSinceEpoch()));
        const qint64 vingtieme = journal->last().first.id;
        const QList<QPair<History::FiltreJournal, int>> cas{
            {{.login = QStringLiteral("atelier"), .n = 100}, 25},
            {{.login = QStringLiteral("autre"), .n = 100}, 0},
            {{.genre = QStringLiteral("changement"), .n = 100}, 25},
            {{.genre = QStringLiteral("muette"), .n = 100}, 0},
            {{.etat = QStringLiteral("livree"), .n = 100}, 1},
            {{.etat = QStringLiteral("attente"), .n = 100}, 25},
            {{.etat = QStringLiteral("morte"), .n = 100}, 0},
            {{.notifiees = true, .n = 100}, 25},
            {{.avant = vingtieme, .n = 100}, 5},
            {{.etat = QStringLiteral("livree"), .avant = journal->first().first.id, .n = 100}, 0},
        };
        for (const auto &[filtre, attendus] : cas) {
            const auto lus = base->historique().journal(filtre);
            QVERIFY2(lus, qPrintable(base->base().derniereErreur()));
            QVERIFY2(lus->size() == attendus,
                     qPrintable(QStringLiteral("%1/%2/%3/%4 : %5")
                                    .arg(filtre.login, filtre.genre, filtre.etat)
                                    .arg(filtre.avant)
                                    .arg(lus->size())));
        }
    }

    // A refused report is an event of its own, told like the others.
    void refus()
    {
        Crochet crochet;
        const QString comptes = m_dossier.filePath(QStringLiteral("comptes"));
        QFile f(comptes);
        f.open(QIODevice::WriteOnly);
        f.write("atelier:bon\n");
        f.close();
        f.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
        Recepteur r;
        QVERIFY2(r.demarrer({QStringLiteral("--base"), nouvelleBase(QStringLiteral("sqlite")),
                             QStringLiteral("--comptes"), comptes, QStringLiteral("--alertes"),
                             fichier("[refus]\nevenements = refus\nwebhook = " +
                                     crochet.url().toUtf8() + "\n")}),
                 r.sortie().constData());
        QVERIFY(r.envoyer(requeteRapport("atelier", "faux", corpsRapport(1, maintenant(), 1)))
                    .contains("403"));
        QTRY_COMPARE_WITH_TIMEOUT(
            crochet.evenements(QStringLiteral("refus"), QStringLiteral("atelier")).size(), 1,
            30000);
        QVERIFY(crochet.evenements(QStringLiteral("refus"), QStringLiteral("atelier"))
                    .first()
                    .value(QStringLiteral("message"))
                    .toString()
                    .contains(QStringLiteral("venu de 127.0.0.1")));
        QVERIFY(r.arreter());
    }

    void migration_data() { donneesBases(); }

    // A base of the previous schema keeps its boards and reports, and its
    // boards are watched from the receiver's start.
    void migration()
    {
        QFETCH(QString, base);
        if (base == u"postgresql" && !m_sansPostgres.isEmpty())
            QSKIP(qPrintable(m_sansPostgres));
        const QString adresse = nouvelleBase(base);
        {
            Recepteur r;
            QVERIFY2(r.demarrer({QStringLiteral("--base"), adresse}), r.sortie().constData());
            QVERIFY(poster(r, "atelier", 3, 1, 1));
            QVERIFY(r.arreter());
        }
        {
            // Back to the previous schema, as that receiver left it.
            QString erreur;
            std::unique_ptr<Store> b = Store::ouvrir(adresse, erreur);
            QVERIFY2(b, qPrintable(erreur));
            QSqlQuery q(b->base().connexion());
            for (const char *sql :
                 {"DROP TABLE notifications", "DROP TABLE evenements",
                  "ALTER TABLE cartes DROP COLUMN muette", "UPDATE tessivo_schema SET version = 4"})
                QVERIFY2(q.exec(QString::fromLatin1(sql)), sql);
        }
        Crochet crochet;
        Recepteur r;
        QVERIFY2(r.demarrer({QStringLiteral("--base"), adresse, QStringLiteral("--marge-silence"),
                             QStringLiteral("1"), QStringLiteral("--alertes"),
                             fichier("[a]\nwebhook = " + crochet.url().toUtf8() + "\n")}),
                 r.sortie().constData());
        QTRY_COMPARE_WITH_TIMEOUT(
            crochet.evenements(QStringLiteral("muette"), QStringLiteral("atelier")).size(), 1,
            30000);
        QVERIFY(poster(r, "atelier", 7, 2, 600));
        QTRY_COMPARE_WITH_TIMEOUT(
            crochet.evenements(QStringLiteral("changement"), QStringLiteral("atelier")).size(), 1,
            30000);
        QCOMPARE(crochet.evenements(QStringLiteral("retour"), QStringLiteral("atelier")).size(), 1);
        QVERIFY(r.arreter());
        QString erreur;
        std::unique_ptr<Store> b = Store::ouvrir(adresse, erreur);
        QVERIFY2(b, qPrintable(erreur));
        QSqlQuery q(b->base().connexion());
        QVERIFY(q.exec(QStringLiteral("SELECT version FROM tessivo_schema")) && q.next());
        QCOMPARE(q.value(0).toInt(), Migrations::versionSchema);
        QVERIFY(q.exec(QStringLiteral("SELECT COUNT(*) FROM rapports")) && q.next());
        QCOMPARE(q.value(0).toInt(), 2);
    }

    // The autumn night in Europe/Paris, replayed on the receiver's clock: a
    // board dating its reports in local time sends one each minute; 02:00
    // to 02:59 comes twice and the second time its reports read an hour
    // before the latest (its first occurrence). Its silence follows what
    // arrives: never silent, nothing told, every report stored (the same
    // DATE twice, with other bodies), the card on the latest report and
    // saying how far its dates are.
    void silenceNuitAutomne_data() { donneesBases(); }

    void silenceNuitAutomne()
    {
        QFETCH(QString, base);
        if (base == u"postgresql" && !m_sansPostgres.isEmpty())
            QSKIP(qPrintable(m_sansPostgres));
        const QByteArray zoneAvant = qgetenv("TZ");
        const bool avaitZone = qEnvironmentVariableIsSet("TZ");
        qputenv("TZ", "Europe/Paris");
        ::tzset();
        const auto remettre = qScopeGuard([&] {
            if (avaitZone)
                qputenv("TZ", zoneAvant);
            else
                qunsetenv("TZ");
            ::tzset();
        });
        QString erreur;
        std::unique_ptr<Store> b = Store::ouvrir(nouvelleBase(base), erreur);
        QVERIFY2(b, qPrintable(erreur));
        const QTimeZone paris("Europe/Paris");
        constexpr qint64 marge = 30000;
        // 01:30 CEST to 03:30 CET: three hours of the receiver's clock.
        const qint64 debut =
            QDateTime::fromString(QStringLiteral("2026-10-24T23:30:00Z"), Qt::ISODate)
                .toMSecsSinceEpoch();
        const qint64 fin = debut + 3 * 3600000;
        int envoyes = 0;
        qint64 plusGrandEcart = 0;
        for (qint64 recu = debut; recu < fin; recu += 60000) {
            const QDateTime local = QDateTime::fromMSecsSinceEpoch(recu, paris);
            ReceivedReport r;
            r.login = QStringLiteral("chaudiere");
            r.valdec = envoyes % 7;
            r.date = local.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
            r.instant = instantLocal(local.date(), local.time());
            r.periode = 60;
            r.numero = ++envoyes;
            r.recu = recu + 150; // on its way
            r.adresse = QStringLiteral("127.0.0.1");
            QCOMPARE(b->rapports().enregistrer(r), ReportWriter::Resultat::Nouveau);
            // Checked as the receiver does each second, up to the next report.
            for (const qint64 t : {r.recu + 1000, r.recu + 59000}) {
                const auto muettes = b->evenements().marquerMuettes(t, marge, debut);
                QVERIFY2(muettes, qPrintable(b->base().derniereErreur()));
                QVERIFY2(muettes->isEmpty(), qPrintable(r.date));
            }
            const auto cartes = b->historique().cartes();
            QVERIFY(cartes && cartes->size() == 1);
            QCOMPARE(cartes->first().arrivee, r.recu);
            QVERIFY(!cartes->first().muette);
            plusGrandEcart = qMax(plusGrandEcart, cartes->first().ecart);
        }
        // The repeated hour's reports were an hour behind their arrival.
        QCOMPARE(plusGrandEcart, 3600000 + 150);
        QSqlQuery q(b->base().connexion());
        QVERIFY(
            q.exec(QStringLiteral("SELECT COUNT(*), COUNT(DISTINCT date_rapport) FROM rapports")));
        QVERIFY(q.next());
        QCOMPARE(q.value(0).toInt(), envoyes);
        QCOMPARE(q.value(1).toInt(), envoyes - 60);
        // No silence, no return; the repeated hour made no change of its own
        // (each late report is compared with nothing).
        QVERIFY(
            q.exec(QStringLiteral("SELECT COUNT(*) FROM evenements WHERE genre <> 'changement'")));
        QVERIFY(q.next());
        QCOMPARE(q.value(0).toInt(), 0);
        // The card stays on the latest report in time, 03:29 CET.
        const auto cartes = b->historique().cartes();
        QCOMPARE(cartes->first().date, QStringLiteral("2026-10-25 03:29:00"));
        QCOMPARE(cartes->first().ecart, 150);

        // Silent at last, then a report dated before its latest arrives: the
        // board answers again, once, and its card stays on its latest report.
        const auto muettes = b->evenements().marquerMuettes(fin + 3600000, marge, debut);
        QVERIFY(muettes && muettes->size() == 1);
        ReceivedReport tardif;
        tardif.login = QStringLiteral("chaudiere");
        tardif.valdec = 1;
        tardif.date = QStringLiteral("2026-10-25 02:30:30");
        tardif.instant = instantLocal(QDate(2026, 10, 25), QTime(2, 30, 30));
        tardif.periode = 60;
        tardif.numero = ++envoyes;
        tardif.recu = fin + 3600000 + 1000;
        tardif.adresse = QStringLiteral("127.0.0.1");
        QCOMPARE(b->rapports().enregistrer(tardif), ReportWriter::Resultat::Nouveau);
        const auto apres = b->historique().cartes();
        QVERIFY(!apres->first().muette);
        QCOMPARE(apres->first().arrivee, tardif.recu);
        QCOMPARE(apres->first().date, QStringLiteral("2026-10-25 03:29:00"));
        QVERIFY(q.exec(QStringLiteral("SELECT genre FROM evenements WHERE genre <> 'changement'"
                                      " ORDER BY id")));
        QStringList genres;
        while (q.next())
            genres << q.value(0).toString();
        QCOMPARE(genres, (QStringList{QStringLiteral("muette"), QStringLiteral("retour")}));
    }

    // A board whose sender dates its reports an hour behind the receiver
    // (a window on a machine in another zone), after one report dated
    // right: its reports are late, and still it is live on the page, its
    // card says its dates are off, and no silence is told; a board that
    // stops beside it is, meanwhile.
    void pageDatesDecalees()
    {
        const QString chromium = QStandardPaths::findExecutable(QStringLiteral("chromium"));
        if (chromium.isEmpty())
            QSKIP("Chromium est absent (paquet chromium)");
        Crochet crochet;
        Recepteur r;
        QVERIFY2(r.demarrer({QStringLiteral("--base"), nouvelleBase(QStringLiteral("sqlite")),
                             QStringLiteral("--marge-silence"), QStringLiteral("1"),
                             QStringLiteral("--alertes"),
                             fichier("[silence]\nevenements = muette, retour\nwebhook = " +
                                     crochet.url().toUtf8() + "\n")}),
                 r.sortie().constData());
        QVERIFY(poster(r, "decalee", 3, 1, 1));
        QVERIFY(poster(r, "temoin", 1, 1, 1));
        const auto arrivee = [&r](const QString &login) -> qint64 {
            for (const QJsonValue &c :
                 api(r, QStringLiteral("/api/etat")).value(QStringLiteral("cartes")).toArray()) {
                if (c[QStringLiteral("login")].toString() == login)
                    return c[QStringLiteral("arrivee")].toInteger();
            }
            return 0;
        };
        const qint64 premiere = arrivee(QStringLiteral("decalee"));
        QVERIFY(premiere > 0);
        // Its deadline is 3 s (twice its 1 s period and the 1 s margin):
        // reports an hour behind, one after the other, for three deadlines
        // of the receiver's clock, and until the stopped board is told.
        int numero = 1;
        while (arrivee(QStringLiteral("decalee")) - premiere < 9000 ||
               crochet.evenements(QStringLiteral("muette"), QStringLiteral("temoin")).isEmpty()) {
            const QByteArray date = QDateTime::currentDateTime()
                                        .addSecs(-3600)
                                        .toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"))
                                        .toUtf8();
            QVERIFY(r.envoyer(requeteRapport("decalee", "x", corpsRapport(3, date, ++numero, 1)))
                        .contains("200 OK"));
            QCoreApplication::processEvents();
        }
        QVERIFY(crochet.evenements(QStringLiteral("muette"), QStringLiteral("decalee")).isEmpty());
        // It goes on reporting while the page is read.
        QString dom;
        {
            QTemporaryDir profil;
            QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
            env.remove(QStringLiteral("LD_PRELOAD"));
            QProcess p;
            p.setProcessEnvironment(env);
            p.start(chromium, argumentsPage(r, profil.filePath(QStringLiteral("p"))));
            while (!p.waitForFinished(100) && p.state() != QProcess::NotRunning) {
                const QByteArray date = QDateTime::currentDateTime()
                                            .addSecs(-3600)
                                            .toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"))
                                            .toUtf8();
                QVERIFY(
                    r.envoyer(requeteRapport("decalee", "x", corpsRapport(3, date, ++numero, 1)))
                        .contains("200 OK"));
            }
            dom = QString::fromUtf8(p.readAllStandardOutput());
        }
        QVERIFY2(dom.contains(u"data-pret=\"1\""), qPrintable(dom.left(2000)));
        const qsizetype carte = dom.indexOf(u"data-login=\"decalee\"");
        QVERIFY2(carte >= 0, qPrintable(dom.left(3000)));
        const QString texte = dom.mid(carte, dom.indexOf(u"</button>", carte) - carte);
        QVERIFY2(!dom.mid(dom.lastIndexOf(u"<button", carte), 80).contains(u"muette"),
                 qPrintable(texte));
        QVERIFY2(texte.contains(u"rapports datés 1 h avant leur réception"), qPrintable(texte));
        QVERIFY(crochet.evenements(QStringLiteral("muette"), QStringLiteral("decalee")).isEmpty());
        QVERIFY(r.arreter());
    }

    // The page in headless Chromium: the silent board's card first, marked,
    // saying since when; the header counts it; the events list it.
    void pageMuette()
    {
        const QString chromium = QStandardPaths::findExecutable(QStringLiteral("chromium"));
        if (chromium.isEmpty())
            QSKIP("Chromium est absent (paquet chromium)");
        Recepteur r;
        QVERIFY2(r.demarrer({QStringLiteral("--base"), nouvelleBase(QStringLiteral("sqlite")),
                             QStringLiteral("--marge-silence"), QStringLiteral("1")}),
                 r.sortie().constData());
        QVERIFY(poster(r, "zz-muette", 165, 1, 1));
        QVERIFY(poster(r, "aa-vivante", 1, 1, 600));
        QTRY_VERIFY_WITH_TIMEOUT(!api(r, QStringLiteral("/api/etat"))
                                      .value(QStringLiteral("cartes"))
                                      .toArray()
                                      .last()[QStringLiteral("muette")]
                                      .isNull(),
                                 30000);
        // The receiver and the browser share this machine's zone.
        const QString depuis = QDateTime::fromMSecsSinceEpoch(api(r, QStringLiteral("/api/etat"))
                                                                  .value(QStringLiteral("cartes"))
                                                                  .toArray()
                                                                  .last()[QStringLiteral("recu")]
                                                                  .toInteger())
                                   .toString(QStringLiteral("HH:mm"));
        const QString dom = pageRendue(chromium, r);
        QVERIFY2(dom.contains(u"data-pret=\"1\""), qPrintable(dom.left(2000)));
        QVERIFY2(dom.contains(u"data-muettes=\"1\""), qPrintable(dom.left(2000)));
        QVERIFY(dom.contains(u"2 carte(s) · 1 muette(s)"));
        // First although it sorts last by name, marked, and since when.
        const qsizetype muette = dom.indexOf(u"class=\"carte muette");
        const qsizetype vivante = dom.indexOf(u"data-login=\"aa-vivante\"");
        QVERIFY2(muette >= 0 && vivante > muette, qPrintable(dom.left(3000)));
        QVERIFY(dom.indexOf(u"data-login=\"zz-muette\"") > muette);
        QVERIFY2(dom.contains(
                     QStringLiteral("<span class=\"silence\">muette depuis %1</span>").arg(depuis)),
                 qPrintable(dom.left(3000)));
        QCOMPARE(dom.count(u"class=\"carte muette"), 1);
        // The events: its silence.
        QVERIFY(dom.contains(u"<b>zz-muette</b> : muette le"));
        QVERIFY(r.arreter());
    }
};

QTEST_GUILESS_MAIN(TstAlertes)
#include "tst_alertes.moc"
