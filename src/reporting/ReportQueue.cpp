#include "ReportQueue.h"

#include "ReportRequest.h"
#include <common/Journal.h>

#include <QAtomicInteger>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QStringList>
#include <QVariant>

#include <cerrno>

#ifdef Q_OS_UNIX
#include <unistd.h>
#endif

namespace {

QAtomicInteger<quint64> connexionsOuvertes;

// A queue written by an earlier version lacks the change reports' columns,
// or the counters' one: they are added, each of its reports a periodic one
// without counters.
template<typename Executer> bool ajouterColonnes(Executer &executer, QSqlQuery &q)
{
    if (!executer(QStringLiteral("PRAGMA table_info(rapports)")))
        return false;
    QStringList colonnes;
    while (q.next())
        colonnes << q.value(1).toString();
    q.finish();
    if (!colonnes.contains(QStringLiteral("changement")) &&
        !(executer(QStringLiteral(
              "ALTER TABLE rapports ADD COLUMN changement INTEGER NOT NULL DEFAULT 0")) &&
          executer(
              QStringLiteral("ALTER TABLE rapports ADD COLUMN instant TEXT NOT NULL DEFAULT ''"))))
        return false;
    return colonnes.contains(QStringLiteral("compteurs")) ||
           executer(QStringLiteral(
               "ALTER TABLE rapports ADD COLUMN compteurs TEXT NOT NULL DEFAULT ''"));
}

QString enTexte(const QueuedReport &r)
{
    return QStringLiteral("rapport n°%1 du %2").arg(r.numero).arg(r.date);
}

QueuedReport lireRapport(const QSqlQuery &q)
{
    QueuedReport r;
    r.id = q.value(0).toLongLong();
    r.date = q.value(1).toString();
    r.numero = q.value(2).toInt();
    r.valdec = q.value(3).toString();
    r.periode = q.value(4).toInt();
    r.changement = q.value(5).toInt();
    r.instant = q.value(6).toString();
    r.compteurs = q.value(7).toString().toLatin1();
    return r;
}

// The start of a server's reply, on one line, for the refused-reports file.
QString debutReponse(const QByteArray &reponse)
{
    QString texte = QString::fromUtf8(reponse.left(400)).simplified();
    if (texte.size() > 200)
        texte = texte.left(200) + u'…';
    return texte;
}

} // namespace

QByteArray QueuedReport::corps() const
{
    QByteArray c = Rapport::corps(valdec, date, periode, numero);
    if (changement > 0)
        c += Rapport::champsChangement(changement, instant);
    return c + compteurs;
}

ReportQueue::ReportQueue(QString dossier, qint64 capacite)
    : m_dossier(std::move(dossier))
    , m_capacite(qMax<qint64>(1, capacite))
    , m_nomConnexion(
          QStringLiteral("tessivo-file-%1").arg(connexionsOuvertes.fetchAndAddRelaxed(1)))
{
    m_rappel.setSingleShot(true);
    m_rappel.callOnTimeout([this] { direEcartes(); });
}

ReportQueue::~ReportQueue()
{
    direEcartes();
    if (QSqlDatabase::contains(m_nomConnexion)) {
        QSqlDatabase::database(m_nomConnexion, false).close();
        QSqlDatabase::removeDatabase(m_nomConnexion);
    }
}

QString ReportQueue::chemin() const
{
    return m_dossier + u'/' + NomFichier;
}

QString ReportQueue::cheminRefuses() const
{
    return m_dossier + u'/' + NomFichierRefuses;
}

void ReportQueue::setCapacite(qint64 capacite)
{
    m_capacite = qMax<qint64>(1, capacite);
}

bool ReportQueue::echec(const QString &quoi, const QString &raison)
{
    m_erreur = quoi + u" : " + raison;
    Journal::erreur(m_erreur);
    return false;
}

bool ReportQueue::ouvrir()
{
    if (m_ouverte)
        return true;
    const QString quoi = u"Impossible d'ouvrir la file des rapports " + chemin();
    if (!QDir().mkpath(m_dossier))
        return echec(quoi, QStringLiteral("le dossier ne peut pas être créé"));

    QSqlDatabase base = QSqlDatabase::contains(m_nomConnexion)
                            ? QSqlDatabase::database(m_nomConnexion, false)
                            : QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), m_nomConnexion);
    if (!base.isValid())
        return echec(quoi,
                     QStringLiteral("le pilote SQLite de Qt manque (paquet libqt6sql6-sqlite)"));
    // No waiting for a lock: the only other holder can be another program
    // using the same queue, which must be refused at once.
    base.setConnectOptions(QStringLiteral("QSQLITE_BUSY_TIMEOUT=0"));
    base.setDatabaseName(chemin());
    const QFileInfo dossier(m_dossier);
    const QFileInfo fichier(chemin());
    if (!dossier.isWritable() || (fichier.exists() && !fichier.isWritable()))
        return echec(quoi, QStringLiteral("le dossier ou le fichier est en lecture seule"));
    if (!base.open())
        return echec(quoi, base.lastError().text());

    QSqlQuery q(base);
    // Exclusive locking before WAL: no shared-memory file, and a second
    // program opening the same queue is refused instead of sending the same
    // reports twice. The BEGIN EXCLUSIVE takes the lock now and keeps it.
    const auto executer = [&](const QString &sql) {
        if (q.exec(sql))
            return true;
        // SQLITE_BUSY: another program holds the lock.
        echec(quoi, q.lastError().nativeErrorCode() == u"5"
                        ? QStringLiteral("elle est déjà ouverte par un autre programme")
                        : q.lastError().text());
        base.close();
        return false;
    };
    if (!executer(QStringLiteral("PRAGMA locking_mode=EXCLUSIVE")) ||
        !executer(QStringLiteral("PRAGMA journal_mode=WAL")) ||
        !executer(QStringLiteral("PRAGMA synchronous=NORMAL")) ||
        // Each removal appends to the log file; left to SQLite's defaults it
        // would grow to 4 MB before its pages go back to the queue, and keep
        // that size for good: on a small or nearly full disk, that alone
        // fills it. The log goes back into the queue every 16 pages and is
        // cut back to 64 KiB when it starts again.
        !executer(QStringLiteral("PRAGMA wal_autocheckpoint=16")) ||
        !executer(QStringLiteral("PRAGMA journal_size_limit=65536")) ||
        !executer(QStringLiteral("BEGIN EXCLUSIVE")) ||
        !executer(QStringLiteral("CREATE TABLE IF NOT EXISTS rapports ("
                                 "id INTEGER PRIMARY KEY, date TEXT NOT NULL, "
                                 "numero INTEGER NOT NULL, valdec TEXT NOT NULL, "
                                 "periode INTEGER NOT NULL, "
                                 "changement INTEGER NOT NULL DEFAULT 0, "
                                 "instant TEXT NOT NULL DEFAULT '', "
                                 "compteurs TEXT NOT NULL DEFAULT '')")) ||
        !ajouterColonnes(executer, q) || !executer(QStringLiteral("COMMIT")) ||
        !executer(QStringLiteral("SELECT COUNT(*) FROM rapports")))
        return false;
    m_taille = q.next() ? q.value(0).toLongLong() : 0;
    m_ouverte = true;
    m_erreur.clear();
    return true;
}

bool ReportQueue::ajouter(QueuedReport &rapport, QList<QueuedReport> *ecartes)
{
    if (!m_ouverte)
        return echec(u"Impossible de garder le " + enTexte(rapport),
                     QStringLiteral("la file des rapports n'est pas ouverte"));
    QSqlDatabase base = QSqlDatabase::database(m_nomConnexion, false);
    const QString quoi = u"Impossible de garder le " + enTexte(rapport) + u" dans " + chemin();
    QSqlQuery q(base);

    // A kept report must reach the disk before anyone relies on it: this
    // commit syncs the log file; removals do not, and are made durable by
    // the next commit of this kind.
    if (!q.exec(QStringLiteral("PRAGMA synchronous=FULL")))
        return echec(quoi, q.lastError().text());
    const auto finir = [&](bool ok) {
        QSqlQuery(base).exec(QStringLiteral("PRAGMA synchronous=NORMAL"));
        return ok;
    };
    if (!base.transaction())
        return finir(echec(quoi, base.lastError().text()));

    QList<QueuedReport> vieux;
    const qint64 enTrop = m_taille + 1 - m_capacite;
    if (enTrop > 0) {
        q.prepare(QStringLiteral("SELECT id, date, numero, valdec, periode, changement, instant, "
                                 "compteurs FROM rapports "
                                 "ORDER BY id LIMIT ?"));
        q.addBindValue(enTrop);
        if (!q.exec()) {
            base.rollback();
            return finir(echec(quoi, q.lastError().text()));
        }
        while (q.next())
            vieux << lireRapport(q);
        q.prepare(QStringLiteral("DELETE FROM rapports WHERE id <= ?"));
        q.addBindValue(vieux.isEmpty() ? 0 : vieux.last().id);
        if (!q.exec()) {
            base.rollback();
            return finir(echec(quoi, q.lastError().text()));
        }
    }
    q.prepare(
        QStringLiteral("INSERT INTO rapports (date, numero, valdec, periode, changement, instant, "
                       "compteurs) VALUES (?, ?, ?, ?, ?, ?, ?)"));
    q.addBindValue(rapport.date);
    q.addBindValue(rapport.numero);
    q.addBindValue(rapport.valdec);
    q.addBindValue(rapport.periode);
    q.addBindValue(rapport.changement);
    // A null text would be bound as NULL.
    q.addBindValue(rapport.instant.isNull() ? QStringLiteral("") : rapport.instant);
    q.addBindValue(rapport.compteurs.isEmpty() ? QStringLiteral("")
                                               : QString::fromLatin1(rapport.compteurs));
    if (!q.exec()) {
        base.rollback();
        return finir(echec(quoi, q.lastError().text()));
    }
    const qint64 id = q.lastInsertId().toLongLong();
    if (!base.commit()) {
        const QString raison = base.lastError().text();
        base.rollback();
        return finir(echec(quoi, raison));
    }
    finir(true);

    rapport.id = id;
    m_taille += 1 - vieux.size();
    if (!vieux.isEmpty())
        noterEcartes(vieux);
    if (ecartes)
        *ecartes += vieux;
    return true;
}

void ReportQueue::noterEcartes(const QList<QueuedReport> &ecartes)
{
    if (m_ecartes.nombre == 0)
        m_ecartes.premier = ecartes.first();
    m_ecartes.dernier = ecartes.last();
    m_ecartes.nombre += ecartes.size();
    // A drop after a quiet minute is news at once; the next ones are told
    // when the minute is over.
    const qint64 ecoule =
        m_dernierMessage.isValid() ? m_dernierMessage.elapsed() : m_intervalleEcartes;
    if (ecoule >= m_intervalleEcartes)
        direEcartes();
    else if (!m_rappel.isActive())
        m_rappel.start(static_cast<int>(m_intervalleEcartes - ecoule));
}

void ReportQueue::direEcartes()
{
    if (m_ecartes.nombre == 0)
        return;
    const Ecartes &e = m_ecartes;
    Journal::avertissement(
        e.nombre == 1
            ? QStringLiteral("File des rapports pleine (%1 rapports) : %2 écarté (VALDEC=%3), le "
                             "plus ancien")
                  .arg(m_capacite)
                  .arg(enTexte(e.premier), e.premier.valdec)
            : QStringLiteral("File des rapports pleine (%1 rapports) : %2 rapports écartés, les "
                             "plus anciens, du %3 au %4")
                  .arg(m_capacite)
                  .arg(e.nombre)
                  .arg(enTexte(e.premier), enTexte(e.dernier)));
    m_ecartes = {};
    m_dernierMessage.start();
    m_rappel.stop();
}

std::optional<QueuedReport> ReportQueue::premier()
{
    const QList<QueuedReport> l = premiers(1);
    if (l.isEmpty())
        return std::nullopt;
    return l.first();
}

QList<QueuedReport> ReportQueue::premiers(qint64 n)
{
    QList<QueuedReport> l;
    if (!m_ouverte || m_taille == 0 || n <= 0)
        return l;
    QSqlQuery q(QSqlDatabase::database(m_nomConnexion, false));
    q.setForwardOnly(true);
    q.prepare(QStringLiteral(
        "SELECT id, date, numero, valdec, periode, changement, instant, compteurs FROM rapports "
        "ORDER BY id LIMIT ?"));
    q.addBindValue(n);
    if (!q.exec()) {
        echec(u"Impossible de lire la file des rapports " + chemin(), q.lastError().text());
        return l;
    }
    while (q.next())
        l << lireRapport(q);
    return l;
}

bool ReportQueue::retirer(qint64 id)
{
    if (!m_ouverte)
        return false;
    QSqlQuery q(QSqlDatabase::database(m_nomConnexion, false));
    q.prepare(QStringLiteral("DELETE FROM rapports WHERE id = ?"));
    q.addBindValue(id);
    if (!q.exec())
        return echec(u"Impossible de retirer un rapport de la file " + chemin(),
                     q.lastError().text());
    m_taille -= q.numRowsAffected();
    // The backlog is out: the log file gives its space back to the disk.
    if (m_taille == 0)
        q.exec(QStringLiteral("PRAGMA wal_checkpoint(TRUNCATE)"));
    return true;
}

bool ReportQueue::mettreDeCote(const QueuedReport &rapport, int statut, const QByteArray &reponse)
{
    const QString quoi = u"Impossible d'écrire dans " + cheminRefuses();
    QFile f(cheminRefuses());
    if (!f.open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Text))
        return echec(quoi, f.errorString());
    // One readable line a report: when the server refused it, with what
    // status, the body as it was sent, and the start of the server's reply.
    const QString l = QDateTime::currentDateTime().toString(Qt::ISODate) + u'\t' +
                      QString::number(statut) + u'\t' + QString::fromUtf8(rapport.corps()) + u'\t' +
                      debutReponse(reponse) + u'\n';
    if (f.write(l.toUtf8()) < 0 || !f.flush())
        return echec(quoi, f.errorString());
#ifdef Q_OS_UNIX
    // Synced before the report leaves the queue, so it is always somewhere.
    if (::fsync(f.handle()) != 0)
        return echec(quoi, qt_error_string(errno));
#endif
    f.close();
    Journal::avertissement(QStringLiteral("Rapport n°%1 du %2 refusé par le serveur (statut %3), "
                                          "mis de côté dans %4")
                               .arg(rapport.numero)
                               .arg(rapport.date)
                               .arg(statut)
                               .arg(cheminRefuses()));
    return rapport.id == 0 || retirer(rapport.id);
}
