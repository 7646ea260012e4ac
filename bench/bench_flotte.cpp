// A fleet of boards reporting to one or several receivers, as Tessivo posts
// its reports (HTTP/1.0, one connection each, the program's own headers and
// body, change reports with CHANGEMENT and INSTANT). Each board has its
// login, its own period and share of change reports and its own loopback
// address (127.1.x.y), and measures on its own schedule whatever the
// answers take. Each board delivers as the service does (see Expediteur):
// its reports kept in order and sent one at a time, a wait asked by
// Retry-After kept with a random share added, nothing given up. Meanwhile
// one board's year page (/api/serie and /api/parts) and its whole history
// are read again and again, and its export taken once as fast as possible.
// With --panne, the receivers are stopped for that many seconds and started
// again while the boards measure. At the end the base is read: every report
// measured must be stored, and stored once.
//
//   build/bench/bench_flotte [--cartes N] [--periode S] [--changements PART]
//                            [--duree S] [--base sqlite|postgresql] [--recepteurs R]
//                            [--historique RAPPORTS] [--fils N] [--programme RECEPTEUR]
//                            [--panne S] [--debut-panne S] [--attente-fin S]

#include "PostgresJetable.h"
#include "Recepteur.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QHash>
#include <QMutex>
#include <QRandomGenerator>
#include <QSet>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>
#include <QUrl>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <deque>
#include <memory>
#include <queue>
#include <thread>
#include <vector>

namespace {

struct Reglages
{
    int cartes = 1000;
    double periode = 60;      // mean UPDATE, s; each board 0.5 to 1.5 times it
    double changements = 0.2; // mean share of change reports
    int duree = 30;           // s of sending
    bool postgresql = false;
    int recepteurs = 1;
    qint64 historique = 525600; // reports of the board whose page is read
    int fils = 2;
    int panne = 0;        // s the receivers are stopped, boards measuring on
    int debutPanne = 5;   // s after the first report
    int attenteFin = 600; // s at most, after the boards stop measuring, for what they keep
};

double centile(std::vector<double> v, double p)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<size_t>(static_cast<double>(v.size()) * p))];
}

QByteArray dateLocale(qint64 ms)
{
    return QDateTime::fromMSecsSinceEpoch(ms)
        .toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"))
        .toUtf8();
}

// A change's INSTANT as the program writes it, with its UTC offset,
// percent-encoded as it sends it.
QByteArray instantChangement(qint64 ms)
{
    const QDateTime t = QDateTime::fromMSecsSinceEpoch(ms);
    const int d = t.offsetFromUtc() / 60;
    const QString texte = t.toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz")) +
                          (d < 0 ? u'-' : u'+') +
                          QStringLiteral("%1:%2")
                              .arg(std::abs(d) / 60, 2, 10, QLatin1Char('0'))
                              .arg(std::abs(d) % 60, 2, 10, QLatin1Char('0'));
    return QUrl::toPercentEncoding(texte, ":");
}

// A report measured and kept until a receiver takes it.
struct Kept
{
    int numero = 0;
    QByteArray requete;
    qint64 measuredAt = 0; // ms since the epoch
};

struct Carte
{
    QByteArray login;
    QHostAddress adresse;
    qint64 periodeMs = 60000;
    double partChangements = 0;
    int valeur = 0;
    int numero = 0;
    qint64 prochain = 0; // next period, ms since the epoch
    // As the service keeps them: oldest first, one on its way at a time.
    std::deque<Kept> file;
    bool enVol = false;
    bool waitingAsAsked = false;
    size_t recepteur = 0;
};

// What a sending thread saw; merged at the end.
struct Constat
{
    std::vector<double> latences; // ms, of each try answered 2xx
    std::vector<double> ages;     // ms from measurement to 2xx, each report
    qint64 envoyes = 0;           // reports measured (not tries)
    qint64 reponses2xx = 0;
    qint64 reponses2xxPendant = 0; // answered 2xx while the boards measured
    qint64 essais = 0;
    qint64 reponses = 0;                   // tries answered with a status
    qint64 pasMaintenant = 0;              // answered 503 or 429 with Retry-After
    qint64 derniere = 0;                   // when the last 2xx came, ms since the epoch
    qint64 derniereAncien = 0;             // the last 2xx of a report measured before the restart
    QHash<QByteArray, qint64> erreurs;     // by kind: "503", "connexion", "délai"...
    QSet<QPair<QByteArray, int>> mesures;  // (login, NUMERO) measured
    QSet<QPair<QByteArray, int>> repondus; // (login, NUMERO) answered 2xx
};

// One thread's boards, each behaving as the service's delivery does: a
// report a period, kept in order; the oldest sent, one at a time; after a
// 2xx the next at once; after 503 or 429 with Retry-After, nothing until
// that wait and a random share of it (up to a half) have passed; after any
// other failure, nothing until the next period, then to the next receiver
// (as a proxy would send it). Nothing is given up. Boards stop measuring
// at `fin` and go on sending what they keep.
class Expediteur final : public QObject
{
public:
    Expediteur(std::vector<Carte> cartes, QList<quint16> ports, qint64 fin,
               const std::atomic<qint64> &restartAt)
        : m_cartes(std::move(cartes))
        , m_ports(std::move(ports))
        , m_fin(fin)
        , m_restartAt(restartAt)
    {}

    void demarrer()
    {
        for (size_t i = 0; i < m_cartes.size(); ++i) {
            m_cartes[i].recepteur = i % static_cast<size_t>(m_ports.size());
            m_tas.push({m_cartes[i].prochain, i});
        }
        m_minuteur.setSingleShot(true);
        m_minuteur.setTimerType(Qt::PreciseTimer);
        connect(&m_minuteur, &QTimer::timeout, this, &Expediteur::tour);
        tour();
    }

    // Nothing measured any more, nothing kept.
    bool fini() const { return m_tas.empty() && m_enVol == 0 && m_gardes == 0; }
    qint64 gardes() const { return m_gardes; }
    Constat &constat() { return m_constat; }

private:
    void tour()
    {
        const qint64 maintenant = QDateTime::currentMSecsSinceEpoch();
        while (!m_tas.empty() && m_tas.top().first <= maintenant) {
            const size_t i = m_tas.top().second;
            m_tas.pop();
            Carte &c = m_cartes[i];
            if (c.prochain < m_fin)
                mesurer(c);
            // A period: the oldest kept report is tried again, unless the
            // server said when.
            if (!c.enVol && !c.waitingAsAsked && !c.file.empty())
                essayer(i);
            c.prochain += c.periodeMs;
            if (c.prochain < m_fin || !c.file.empty())
                m_tas.push({c.prochain, i});
        }
        if (!m_tas.empty())
            m_minuteur.start(static_cast<int>(std::max<qint64>(0, m_tas.top().first - maintenant)));
    }

    void mesurer(Carte &c)
    {
        const qint64 maintenant = QDateTime::currentMSecsSinceEpoch();
        ++c.numero;
        QByteArray corps;
        if (QRandomGenerator::global()->generateDouble() < c.partChangements) {
            c.valeur ^= 1 << QRandomGenerator::global()->bounded(8);
            corps = corpsRapport(c.valeur, dateLocale(maintenant), c.numero,
                                 static_cast<int>(c.periodeMs / 1000)) +
                    "&CHANGEMENT=1&INSTANT=" + instantChangement(maintenant);
        } else {
            corps = corpsRapport(c.valeur, dateLocale(maintenant), c.numero,
                                 static_cast<int>(c.periodeMs / 1000));
        }
        ++m_constat.envoyes;
        m_constat.mesures.insert({c.login, c.numero});
        c.file.push_back({c.numero, requeteRapport(c.login, "x", corps), maintenant});
        ++m_gardes;
    }

    void essayer(size_t i)
    {
        Carte &c = m_cartes[i];
        if (c.enVol || c.file.empty())
            return;
        c.enVol = true;
        ++m_enVol;
        ++m_constat.essais;
        auto *s = new QTcpSocket(this);
        auto *delai = new QTimer(s);
        auto lu = std::make_shared<QByteArray>();
        QElapsedTimer debut;
        debut.start();
        const auto terminer = [this, s, i, lu, debut](const QByteArray &erreur) {
            if (s->property("fini").toBool())
                return;
            s->setProperty("fini", true);
            s->disconnect(this);
            s->abort();
            s->deleteLater();
            --m_enVol;
            Carte &c = m_cartes[i];
            c.enVol = false;
            QByteArray faute = erreur;
            if (faute.isEmpty()) {
                const QByteArray ligne = lu->left(lu->indexOf("\r\n"));
                const QByteArray code = ligne.split(' ').value(1);
                if (!code.isEmpty())
                    ++m_constat.reponses;
                if (code.startsWith('2')) {
                    const Kept k = c.file.front();
                    c.file.pop_front();
                    --m_gardes;
                    const qint64 maintenant = QDateTime::currentMSecsSinceEpoch();
                    ++m_constat.reponses2xx;
                    m_constat.reponses2xxPendant += maintenant <= m_fin;
                    m_constat.latences.push_back(static_cast<double>(debut.nsecsElapsed()) / 1e6);
                    m_constat.ages.push_back(static_cast<double>(maintenant - k.measuredAt));
                    m_constat.repondus.insert({c.login, k.numero});
                    m_constat.derniere = maintenant;
                    const qint64 retour = m_restartAt.load();
                    if (retour > 0 && k.measuredAt < retour)
                        m_constat.derniereAncien = maintenant;
                    // The backlog goes out as fast as the receivers take it.
                    essayer(i);
                    return;
                }
                faute = code.isEmpty() ? QByteArray("réponse vide") : code;
                // A wait asked for, and a random share of it.
                const qsizetype debutAttente = lu->indexOf("\r\nRetry-After: ");
                if ((code == "503" || code == "429") && debutAttente > 0) {
                    const qint64 secondes =
                        lu->mid(debutAttente + 15,
                                lu->indexOf('\r', debutAttente + 2) - debutAttente - 15)
                            .toLongLong();
                    if (secondes > 0) {
                        ++m_constat.pasMaintenant;
                        ++m_constat.erreurs[faute + " (Retry-After)"];
                        c.waitingAsAsked = true;
                        const double part = 1 + 0.5 * QRandomGenerator::global()->generateDouble();
                        QTimer::singleShot(
                            static_cast<int>(static_cast<double>(secondes) * 1000 * part),
                            Qt::PreciseTimer, this, [this, i] {
                                m_cartes[i].waitingAsAsked = false;
                                essayer(i);
                                relancer();
                            });
                        return;
                    }
                }
            }
            ++m_constat.erreurs[faute];
            // Until the next period, to the next receiver.
            c.recepteur = (c.recepteur + 1) % static_cast<size_t>(m_ports.size());
        };
        connect(s, &QTcpSocket::connected, this, [s, r = c.file.front().requete] { s->write(r); });
        connect(s, &QTcpSocket::readyRead, this, [s, lu] { *lu += s->readAll(); });
        connect(s, &QTcpSocket::disconnected, this, [s, lu, terminer] {
            *lu += s->readAll();
            terminer({});
        });
        connect(s, &QTcpSocket::errorOccurred, this,
                [s, lu, terminer](QAbstractSocket::SocketError err) {
                    if (err == QAbstractSocket::RemoteHostClosedError) {
                        *lu += s->readAll();
                        terminer({});
                    } else {
                        terminer(err == QAbstractSocket::ConnectionRefusedError
                                     ? QByteArray("connexion refusée")
                                     : QByteArray("erreur réseau"));
                    }
                });
        connect(delai, &QTimer::timeout, this, [terminer] { terminer("délai de 30 s"); });
        delai->start(30000);
        s->bind(c.adresse);
        s->connectToHost(QHostAddress::LocalHost, m_ports[static_cast<qsizetype>(c.recepteur)]);
    }

    // A board whose periods had ended may keep reports again after a wait:
    // its periods go on until they are out.
    void relancer()
    {
        if (!m_minuteur.isActive() && !m_tas.empty())
            tour();
    }

    std::vector<Carte> m_cartes;
    QList<quint16> m_ports;
    qint64 m_fin;
    const std::atomic<qint64> &m_restartAt;
    using Prochain = std::pair<qint64, size_t>;
    std::priority_queue<Prochain, std::vector<Prochain>, std::greater<>> m_tas;
    QTimer m_minuteur{this};
    int m_enVol = 0;
    qint64 m_gardes = 0;
    Constat m_constat;
};

QSqlDatabase ouvrirBase(const QString &base, bool postgresql, const QString &nom)
{
    QSqlDatabase db;
    if (postgresql) {
        const QUrl url(base);
        db = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), nom);
        db.setHostName(url.host());
        db.setPort(url.port());
        db.setUserName(url.userName());
        db.setDatabaseName(url.path().mid(1));
    } else {
        db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), nom);
        db.setDatabaseName(base);
    }
    db.open();
    return db;
}

// The board whose page is read: one report a minute up to now, written
// straight into a base of the first schema (one table of reports, no
// summaries, no bodies), as the earliest receiver kept them, so that the
// receivers' first start migrates it as an upgrade does.
bool remplirHistorique(const QString &base, bool postgresql, qint64 rapports, qint64 fin)
{
    bool ok = false;
    {
        QSqlDatabase db = ouvrirBase(base, postgresql, QStringLiteral("remplir"));
        const qint64 debut = fin - rapports * 60000;
        // A value that counts up, one input flickering.
        const QString valeur = QStringLiteral("((i / 5) % 128) * 2 + (i % 2)");
        const QString sql =
            postgresql
                ? QStringLiteral("INSERT INTO rapports (recu, adresse, login, numero, valdec,"
                                 " date_rapport, instant, periode)"
                                 " SELECT %1 + i * 60000, '127.0.0.1', 'historique', i + 1, %3,"
                                 " to_char(to_timestamp((%1 + i * 60000) / 1000),"
                                 " 'YYYY-MM-DD HH24:MI:SS'), %1 + i * 60000, 60"
                                 " FROM generate_series(0::bigint, %2 - 1) AS i")
                : QStringLiteral("INSERT INTO rapports (recu, adresse, login, numero, valdec,"
                                 " date_rapport, instant, periode)"
                                 " WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n"
                                 " WHERE i < %2 - 1)"
                                 " SELECT %1 + i * 60000, '127.0.0.1', 'historique', i + 1, %3,"
                                 " strftime('%Y-%m-%d %H:%M:%S', (%1 + i * 60000) / 1000,"
                                 " 'unixepoch', 'localtime'), %1 + i * 60000, 60 FROM n");
        QSqlQuery q(db);
        ok = db.transaction();
        for (const QString &schema :
             {QStringLiteral("CREATE TABLE rapports (id %1, recu BIGINT NOT NULL,"
                             " adresse TEXT NOT NULL, login TEXT NOT NULL, numero BIGINT NOT NULL,"
                             " valdec INTEGER, date_rapport TEXT NOT NULL,"
                             " instant BIGINT NOT NULL, periode BIGINT NOT NULL,"
                             " UNIQUE (login, date_rapport, numero))")
                  .arg(postgresql
                           ? QStringLiteral("BIGINT GENERATED BY DEFAULT AS IDENTITY PRIMARY KEY")
                           : QStringLiteral("INTEGER PRIMARY KEY AUTOINCREMENT")),
              QStringLiteral("CREATE INDEX rapports_historique ON rapports (login, instant,"
                             " valdec)"),
              QStringLiteral("CREATE TABLE cartes (login TEXT PRIMARY KEY,"
                             " dernier BIGINT NOT NULL, instant BIGINT NOT NULL)"),
              QStringLiteral("CREATE TABLE tessivo_schema (version INTEGER NOT NULL)"),
              QStringLiteral("INSERT INTO tessivo_schema VALUES (1)")})
            ok = ok && q.exec(schema);
        ok = ok && q.exec(sql.arg(debut).arg(rapports).arg(valeur)) &&
             q.exec(QStringLiteral("INSERT INTO cartes SELECT login, MAX(id), MAX(instant)"
                                   " FROM rapports GROUP BY login")) &&
             db.commit();
        if (!ok)
            std::printf("remplissage : %s\n", qPrintable(q.lastError().text()));
        db.close();
    }
    QSqlDatabase::removeDatabase(QStringLiteral("remplir"));
    return ok;
}

struct Lecture
{
    std::vector<double> annee, tout;
    QByteArray erreur;
};

// A GET read whole as fast as it comes: ms, or -1 unless 200.
double lire(quint16 port, const QByteArray &chemin, qint64 *octets = nullptr,
            QByteArray *statut = nullptr, qint64 delaiMs = 60000)
{
    QElapsedTimer t;
    t.start();
    QTcpSocket s;
    s.connectToHost(QHostAddress::LocalHost, port);
    if (!s.waitForConnected(10000))
        return -1;
    s.write("GET " + chemin + " HTTP/1.0\r\n\r\n");
    QByteArray debut;
    qint64 n = 0;
    while (s.state() == QAbstractSocket::ConnectedState && t.elapsed() < delaiMs) {
        s.waitForReadyRead(1000);
        const QByteArray morceau = s.readAll();
        if (debut.size() < 64)
            debut += morceau.left(64);
        n += morceau.size();
    }
    n += s.readAll().size();
    if (octets)
        *octets = n;
    if (statut)
        *statut = debut.left(debut.indexOf("\r\n"));
    return (debut.startsWith("HTTP/1.1 200") || debut.startsWith("HTTP/1.0 200")) &&
                   s.state() != QAbstractSocket::ConnectedState
               ? static_cast<double>(t.nsecsElapsed()) / 1e6
               : -1;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCommandLineParser p;
    p.addHelpOption();
    const QCommandLineOption oCartes(QStringLiteral("cartes"), QStringLiteral("Cartes."),
                                     QStringLiteral("N"), QStringLiteral("1000"));
    const QCommandLineOption oPeriode(QStringLiteral("periode"),
                                      QStringLiteral("Période moyenne, s."), QStringLiteral("S"),
                                      QStringLiteral("60"));
    const QCommandLineOption oChangements(
        QStringLiteral("changements"), QStringLiteral("Part moyenne des rapports de changement."),
        QStringLiteral("PART"), QStringLiteral("0.2"));
    const QCommandLineOption oDuree(QStringLiteral("duree"), QStringLiteral("Durée des envois, s."),
                                    QStringLiteral("S"), QStringLiteral("30"));
    const QCommandLineOption oBase(QStringLiteral("base"), QStringLiteral("sqlite ou postgresql."),
                                   QStringLiteral("BASE"), QStringLiteral("sqlite"));
    const QCommandLineOption oRecepteurs(QStringLiteral("recepteurs"),
                                         QStringLiteral("Récepteurs sur la même base."),
                                         QStringLiteral("R"), QStringLiteral("1"));
    const QCommandLineOption oHistorique(
        QStringLiteral("historique"),
        QStringLiteral("Rapports de la carte dont la page est lue (un par minute)."),
        QStringLiteral("N"), QStringLiteral("525600"));
    const QCommandLineOption oFils(QStringLiteral("fils"), QStringLiteral("Fils d'envoi."),
                                   QStringLiteral("N"), QStringLiteral("2"));
    const QCommandLineOption oProgramme(
        QStringLiteral("programme"),
        QStringLiteral("Autre récepteur à mesurer (une version d'avant une modification)."),
        QStringLiteral("CHEMIN"));
    const QCommandLineOption oPanne(
        QStringLiteral("panne"),
        QStringLiteral("Récepteurs arrêtés S secondes pendant que les cartes mesurent."),
        QStringLiteral("S"), QStringLiteral("0"));
    const QCommandLineOption oDebutPanne(QStringLiteral("debut-panne"),
                                         QStringLiteral("Début de la panne après le premier "
                                                        "rapport, s."),
                                         QStringLiteral("S"), QStringLiteral("5"));
    const QCommandLineOption oAttenteFin(
        QStringLiteral("attente-fin"),
        QStringLiteral("Attente au plus, une fois les mesures finies, des rapports gardés, s."),
        QStringLiteral("S"), QStringLiteral("600"));
    p.addOptions({oCartes, oPeriode, oChangements, oDuree, oBase, oRecepteurs, oHistorique, oFils,
                  oProgramme, oPanne, oDebutPanne, oAttenteFin});
    p.process(app);
    Reglages r;
    r.cartes = std::max(1, p.value(oCartes).toInt());
    r.periode = std::max(0.05, p.value(oPeriode).toDouble());
    r.changements = std::clamp(p.value(oChangements).toDouble(), 0.0, 1.0);
    r.duree = std::max(1, p.value(oDuree).toInt());
    r.postgresql = p.value(oBase) == u"postgresql";
    r.recepteurs = std::max(1, p.value(oRecepteurs).toInt());
    r.historique = std::max<qint64>(0, p.value(oHistorique).toLongLong());
    r.fils = std::max(1, p.value(oFils).toInt());
    r.panne = std::max(0, p.value(oPanne).toInt());
    r.debutPanne = std::max(0, p.value(oDebutPanne).toInt());
    r.attenteFin = std::max(1, p.value(oAttenteFin).toInt());

    QTemporaryDir dossier;
    PostgresJetable postgres;
    QString base = dossier.filePath(QStringLiteral("flotte.sqlite"));
    if (r.postgresql) {
        const QString sans = postgres.demarrer();
        if (!sans.isEmpty()) {
            std::printf("PostgreSQL : %s\n", qPrintable(sans));
            return 1;
        }
        base = postgres.nouvelleBase();
    }
    const qint64 maintenant = QDateTime::currentMSecsSinceEpoch();
    QElapsedTimer t;
    if (r.historique > 0) {
        t.start();
        if (!remplirHistorique(base, r.postgresql, r.historique, maintenant))
            return 1;
        std::printf("historique : %lld rapports écrits en %.1f s\n",
                    static_cast<long long>(r.historique), t.elapsed() / 1000.0);
    }

    std::vector<std::unique_ptr<Recepteur>> recepteurs;
    QList<quint16> ports;
    t.start();
    for (int i = 0; i < r.recepteurs; ++i) {
        recepteurs.push_back(std::make_unique<Recepteur>());
        Recepteur &rec = *recepteurs.back();
        if (p.isSet(oProgramme))
            rec.programme(p.value(oProgramme));
        rec.processus().setStandardErrorFile(
            dossier.filePath(QStringLiteral("erreurs%1.log").arg(i)));
        if (!rec.demarrer({QStringLiteral("--base"), base},
                          dossier.filePath(QStringLiteral("recepteur%1.log").arg(i)), 1800000)) {
            std::printf("récepteur %d : ne démarre pas\n", i);
            return 1;
        }
        ports << rec.port();
    }
    std::printf("%d récepteur(s) sur %s démarrés (migration comprise) en %.1f s\n", r.recepteurs,
                r.postgresql ? "PostgreSQL" : "SQLite", t.elapsed() / 1000.0);

    // The boards: their periods, shares, addresses and first times spread
    // over their first period.
    const qint64 debut = QDateTime::currentMSecsSinceEpoch() + 500;
    const qint64 fin = debut + r.duree * 1000LL;
    std::vector<std::vector<Carte>> parFil(static_cast<size_t>(r.fils));
    double offre = 0;
    auto *hasard = QRandomGenerator::global();
    for (int i = 0; i < r.cartes; ++i) {
        Carte c;
        c.login = QByteArray("flotte") + QByteArray::number(i).rightJustified(5, '0');
        c.adresse = QHostAddress(QStringLiteral("127.1.%1.%2").arg(i / 250).arg(1 + i % 250));
        c.periodeMs = std::max<qint64>(
            50, static_cast<qint64>(r.periode * 1000 * (0.5 + hasard->generateDouble())));
        // A period of the program is whole seconds; a faster board in the
        // bench says 1.
        c.partChangements = std::min(1.0, r.changements * 2 * hasard->generateDouble());
        c.valeur = static_cast<int>(hasard->bounded(256));
        c.prochain =
            debut + static_cast<qint64>(hasard->bounded(static_cast<quint32>(c.periodeMs)));
        offre += 1000.0 / static_cast<double>(c.periodeMs);
        parFil[static_cast<size_t>(i % r.fils)].push_back(std::move(c));
    }
    std::printf("%d cartes, période moyenne %.2f s, %.0f %% de changements en moyenne : %.0f "
                "rapports/s offerts pendant %d s\n",
                r.cartes, r.periode, r.changements * 100, offre, r.duree);

    std::vector<std::unique_ptr<QThread>> fils;
    std::vector<Expediteur *> expediteurs;
    std::atomic<qint64> restartAt{0};
    for (auto &cartes : parFil) {
        auto *e = new Expediteur(std::move(cartes), ports, fin, restartAt);
        auto fil = std::make_unique<QThread>();
        e->moveToThread(fil.get());
        QObject::connect(fil.get(), &QThread::started, e, [e] { e->demarrer(); });
        fil->start();
        expediteurs.push_back(e);
        fils.push_back(std::move(fil));
    }

    // Meanwhile: the export once, as fast as it can be read, on a thread
    // of its own; the page's reads again and again from here.
    std::atomic<double> tempsExport{-2};
    std::atomic<qint64> octetsExport{0};
    std::thread exportateur;
    const QByteArray annee = QByteArray::number(maintenant - 365LL * 86400000);
    const QByteArray jusqua = QByteArray::number(maintenant + 3600000);
    if (r.historique > 0) {
        exportateur = std::thread([&] {
            QThread::msleep(static_cast<unsigned long>(r.duree * 1000 / 4 + 500));
            qint64 n = 0;
            tempsExport =
                lire(ports.last(), "/export.csv?login=historique&debut=0&fin=" + jusqua, &n);
            octetsExport = n;
        });
    }
    Lecture pages;
    int tour = 0;
    // The outage: every receiver stopped (as a service manager stops it),
    // then started again on its port, the boards measuring meanwhile.
    qint64 arretA = 0, retourA = 0;
    const auto panne = [&] {
        const qint64 maintenant = QDateTime::currentMSecsSinceEpoch();
        if (r.panne == 0 || retourA > 0)
            return;
        if (arretA == 0 && maintenant >= debut + r.debutPanne * 1000LL) {
            arretA = maintenant;
            for (auto &rec : recepteurs)
                rec->arreter();
        } else if (arretA > 0 && maintenant >= arretA + r.panne * 1000LL) {
            for (size_t i = 0; i < recepteurs.size(); ++i) {
                if (!recepteurs[i]->demarrer(
                        {QStringLiteral("--base"), base, QStringLiteral("--port"),
                         QString::number(ports[static_cast<qsizetype>(i)])},
                        dossier.filePath(QStringLiteral("recepteur%1-retour.log").arg(i)), 1800000))
                    std::printf("récepteur %zu : ne redémarre pas\n", i);
            }
            retourA = QDateTime::currentMSecsSinceEpoch();
            restartAt = retourA;
        }
    };
    while (QDateTime::currentMSecsSinceEpoch() < fin || (r.panne > 0 && retourA == 0)) {
        panne();
        if (r.historique > 0 && QDateTime::currentMSecsSinceEpoch() < fin) {
            const quint16 port = ports[tour++ % ports.size()];
            for (auto [depuis, liste] :
                 {std::pair{annee, &pages.annee}, std::pair{QByteArray("0"), &pages.tout}}) {
                const QByteArray periode =
                    "login=historique&debut=" + depuis + "&fin=" + jusqua + "&points=1500";
                QByteArray statut;
                const double serie = lire(port, "/api/serie?" + periode, nullptr, &statut);
                const double parts =
                    serie < 0 ? -1 : lire(port, "/api/parts?" + periode, nullptr, &statut);
                if (serie < 0 || parts < 0)
                    pages.erreur = "une lecture de la page a échoué : " + statut;
                else
                    liste->push_back(serie + parts);
            }
        }
        QThread::msleep(r.panne > 0 ? 100 : 1000);
    }
    // What the boards keep, until it is all out or the wait runs out.
    QElapsedTimer attente;
    attente.start();
    qint64 gardes = 0;
    for (;;) {
        bool tous = true;
        gardes = 0;
        for (Expediteur *e : expediteurs) {
            bool f = false;
            qint64 g = 0;
            QMetaObject::invokeMethod(
                e,
                [e, &f, &g] {
                    f = e->fini();
                    g = e->gardes();
                },
                Qt::BlockingQueuedConnection);
            tous = tous && f;
            gardes += g;
        }
        if (tous || attente.elapsed() > r.attenteFin * 1000LL)
            break;
        QThread::msleep(200);
    }
    if (exportateur.joinable())
        exportateur.join();
    Constat total;
    for (size_t i = 0; i < expediteurs.size(); ++i) {
        Expediteur *e = expediteurs[i];
        QMetaObject::invokeMethod(
            e,
            [e, &total] {
                Constat &c = e->constat();
                total.latences.insert(total.latences.end(), c.latences.begin(), c.latences.end());
                total.ages.insert(total.ages.end(), c.ages.begin(), c.ages.end());
                total.envoyes += c.envoyes;
                total.reponses2xx += c.reponses2xx;
                total.reponses2xxPendant += c.reponses2xxPendant;
                total.essais += c.essais;
                total.reponses += c.reponses;
                total.pasMaintenant += c.pasMaintenant;
                total.derniere = std::max(total.derniere, c.derniere);
                total.derniereAncien = std::max(total.derniereAncien, c.derniereAncien);
                for (auto it = c.erreurs.cbegin(); it != c.erreurs.cend(); ++it)
                    total.erreurs[it.key()] += it.value();
                total.mesures.unite(c.mesures);
                total.repondus.unite(c.repondus);
            },
            Qt::BlockingQueuedConnection);
        // Deleted on its thread, with the sockets and timers it still has.
        QObject::connect(fils[i].get(), &QThread::finished, e, &QObject::deleteLater);
        fils[i]->quit();
        fils[i]->wait();
    }
    for (auto &rec : recepteurs)
        rec->arreter();
    // While the boards measured, and to the last answer.
    const double dureeReelle =
        static_cast<double>(std::max(total.derniere, debut + 1) - debut) / 1000.0;
    std::printf("mesurés %lld rapports, %lld essais, %lld répondus 2xx : %.0f rapports/s pendant "
                "les %d s de mesures, %.0f rapports/s jusqu'à la dernière réponse (%.1f s)\n",
                static_cast<long long>(total.envoyes), static_cast<long long>(total.essais),
                static_cast<long long>(total.reponses2xx),
                static_cast<double>(total.reponses2xxPendant) / r.duree, r.duree,
                static_cast<double>(total.reponses2xx) / dureeReelle, dureeReelle);
    std::printf("essais répondus « pas maintenant » (503 ou 429 avec Retry-After) : %lld sur %lld "
                "répondus (%.1f %%)\n",
                static_cast<long long>(total.pasMaintenant), static_cast<long long>(total.reponses),
                total.reponses > 0 ? 100.0 * static_cast<double>(total.pasMaintenant) /
                                         static_cast<double>(total.reponses)
                                   : 0.0);
    std::printf("latence d'un essai répondu 2xx : p50 %.1f ms, p99 %.1f ms, max %.1f ms\n",
                centile(total.latences, 0.5), centile(total.latences, 0.99),
                centile(total.latences, 1.0));
    std::printf("de la mesure au 2xx : p50 %.1f s, p99 %.1f s, max %.1f s\n",
                centile(total.ages, 0.5) / 1000, centile(total.ages, 0.99) / 1000,
                centile(total.ages, 1.0) / 1000);
    QByteArray erreurs;
    for (auto it = total.erreurs.cbegin(); it != total.erreurs.cend(); ++it)
        erreurs += " " + it.key() + " ×" + QByteArray::number(it.value());
    std::printf("essais sans 2xx :%s ; encore gardés à la fin : %lld\n",
                erreurs.isEmpty() ? " aucun" : erreurs.constData(), static_cast<long long>(gardes));
    if (r.panne > 0) {
        std::printf("panne : récepteurs arrêtés %.1f s après le premier rapport, de retour %.1f s "
                    "plus tard ; le dernier rapport mesuré avant leur retour stocké %.1f s après\n",
                    static_cast<double>(arretA - debut) / 1000,
                    static_cast<double>(retourA - arretA) / 1000,
                    static_cast<double>(total.derniereAncien - retourA) / 1000);
    }

    // What the base holds against what was answered.
    {
        QSqlDatabase db = ouvrirBase(base, r.postgresql, QStringLiteral("verifier"));
        QSqlQuery q(db);
        q.setForwardOnly(true);
        QHash<QPair<QByteArray, int>, int> stockes;
        if (!q.exec(
                QStringLiteral("SELECT login, numero FROM rapports WHERE login LIKE 'flotte%'")))
            std::printf("base illisible : %s\n", qPrintable(q.lastError().text()));
        while (q.next())
            ++stockes[{q.value(0).toByteArray(), q.value(1).toInt()}];
        qint64 manquants = 0, enDouble = 0, sansReponse = 0, repondusAbsents = 0;
        for (const auto &cle : std::as_const(total.mesures))
            manquants += stockes.value(cle) == 0;
        for (const auto &cle : std::as_const(total.repondus))
            repondusAbsents += stockes.value(cle) == 0;
        for (auto it = stockes.cbegin(); it != stockes.cend(); ++it) {
            enDouble += it.value() > 1;
            sansReponse += !total.repondus.contains(it.key());
        }
        std::printf("base : %lld rapports stockés pour %lld mesurés et %lld répondus 2xx ; mesurés "
                    "mais absents %lld (dont répondus 2xx %lld), stockés plus d'une fois %lld, "
                    "stockés sans 2xx %lld : %s\n",
                    static_cast<long long>(stockes.size()),
                    static_cast<long long>(total.mesures.size()),
                    static_cast<long long>(total.repondus.size()),
                    static_cast<long long>(manquants), static_cast<long long>(repondusAbsents),
                    static_cast<long long>(enDouble), static_cast<long long>(sansReponse),
                    manquants == 0 && enDouble == 0 && stockes.size() == total.mesures.size()
                        ? "chaque rapport stocké une fois"
                        : "PAS chaque rapport stocké une fois");
        q.finish();
        db.close();
    }
    QSqlDatabase::removeDatabase(QStringLiteral("verifier"));
    if (r.historique > 0) {
        std::printf("page d'une année (série + parts, %lld rapports en tout) : %zu lectures, "
                    "médiane %.0f ms, max %.0f ms\n",
                    static_cast<long long>(r.historique), pages.annee.size(),
                    centile(pages.annee, 0.5), centile(pages.annee, 1.0));
        std::printf("page de tout l'historique : médiane %.0f ms, max %.0f ms%s%s\n",
                    centile(pages.tout, 0.5), centile(pages.tout, 1.0),
                    pages.erreur.isEmpty() ? "" : " ; ", pages.erreur.constData());
        std::printf("export de tout l'historique pendant les envois : %.1f Mo en %.1f s\n",
                    static_cast<double>(octetsExport.load()) / 1e6, tempsExport.load() / 1000.0);
    }
    return 0;
}
