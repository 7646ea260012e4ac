#include <server/storage/Database.h>

#include <QAtomicInteger>
#include <QSqlError>
#include <QUrl>
#include <QUrlQuery>

namespace {

// SQLite's result codes; an extended one keeps its primary code in its low byte.
QString raisonSqlite(int code)
{
    switch (code & 0xff) {
    case 5:
    case 6:
        return QStringLiteral("base occupée par un autre programme");
    case 8:
        return QStringLiteral("base en lecture seule");
    case 10:
        return QStringLiteral("erreur de lecture ou d'écriture du fichier de la base");
    case 11:
        return QStringLiteral("base abîmée");
    case 13:
        return QStringLiteral("disque plein");
    case 14:
        return QStringLiteral("impossible d'ouvrir le fichier de la base");
    case 26:
        return QStringLiteral("base abîmée : ce fichier n'est pas une base SQLite");
    default:
        return QStringLiteral("erreur de la base");
    }
}

QString raisonPostgresql(const QSqlError &e, const QString &code, const QString &detail)
{
    if (code.startsWith(u"08"))
        return QStringLiteral("serveur PostgreSQL injoignable");
    if (code.startsWith(u"28"))
        return QStringLiteral("connexion à PostgreSQL refusée (login ou mot de passe)");
    if (code == u"3D000")
        return QStringLiteral("base PostgreSQL inconnue");
    if (code.isEmpty() && e.type() == QSqlError::ConnectionError) {
        // A refused connection carries no SQLSTATE: libpq's own words tell.
        if (detail.contains(u"password authentication failed") ||
            detail.contains(u"no password supplied"))
            return QStringLiteral("connexion à PostgreSQL refusée (login ou mot de passe ; le "
                                  "mot de passe vient de l'adresse, de PGPASSWORD ou de "
                                  "~/.pgpass)");
        return QStringLiteral("connexion à la base impossible");
    }
    return QStringLiteral("erreur de la base");
}

} // namespace

QString Database::texteErreur(const QSqlError &e)
{
    const QString detail = e.text().trimmed();
    const QString code = e.nativeErrorCode();
    bool sqlite = false;
    const int n = code.toInt(&sqlite);
    const QString raison =
        sqlite && code.size() <= 4 ? raisonSqlite(n) : raisonPostgresql(e, code, detail);
    return detail.isEmpty() ? raison : QStringLiteral("%1 (%2)").arg(raison, detail);
}

Database::Database(const QString &adresse)
    : m_adresse(adresse)
    , m_dialecte(Dialect::depuisAdresse(adresse))
{
    static QAtomicInteger<int> compteur;
    m_nom = QStringLiteral("tessivo-recepteur-%1").arg(compteur.fetchAndAddRelaxed(1));
    m_description = decrire(adresse);
}

std::unique_ptr<Database> Database::ouvrir(const QString &adresse, QString &erreur)
{
    std::unique_ptr<Database> base(new Database(adresse));
    const Dialect &d = base->m_dialecte;
    if (!QSqlDatabase::isDriverAvailable(d.pilote())) {
        erreur = d.piloteAbsent();
        return nullptr;
    }
    QSqlDatabase &db = base->m_db;
    db = QSqlDatabase::addDatabase(d.pilote(), base->m_nom);
    if (d.postgresql()) {
        const QUrl url(adresse);
        const QString hote = QUrlQuery(url).queryItemValue(QStringLiteral("host"));
        db.setHostName(hote.isEmpty() ? url.host() : hote);
        if (url.port() > 0)
            db.setPort(url.port());
        db.setUserName(url.userName());
        // Without one in the address, the driver passes none and libpq
        // looks for it in PGPASSWORD, then in ~/.pgpass (or PGPASSFILE), so
        // that it need not show on the command line.
        if (!url.password().isEmpty())
            db.setPassword(url.password());
        db.setDatabaseName(url.path().mid(1));
        // No JIT: the server compiles a statement whose estimated cost is
        // high, and on the table of months (each month a branch of the
        // plan) a statement that reads one row was compiled for seconds at
        // each run. Given at connection, it holds on a session made again.
        db.setConnectOptions(QStringLiteral("options='-c jit=off'"));
    } else {
        db.setDatabaseName(adresse);
        // Several receivers (or a copy, or a reader's thread) on one file
        // wait for each other's writes.
        db.setConnectOptions(QStringLiteral("QSQLITE_BUSY_TIMEOUT=5000"));
    }
    if (!db.open()) {
        erreur = texteErreur(db.lastError());
        return nullptr;
    }
    for (const QString &sql : d.reglagesConnexion()) {
        if (!base->executer(sql)) {
            erreur = base->m_erreur;
            return nullptr;
        }
    }
    return base;
}

std::unique_ptr<Database> Database::nouvelleConnexion(QString &erreur) const
{
    return ouvrir(m_adresse, erreur);
}

QString Database::decrire(const QString &adresse)
{
    if (!Dialect::depuisAdresse(adresse).postgresql())
        return QStringLiteral("SQLite %1").arg(adresse);
    const QUrl url(adresse);
    const QString hote = QUrlQuery(url).queryItemValue(QStringLiteral("host"));
    return QStringLiteral("PostgreSQL %1@%2:%3/%4")
        .arg(url.userName(), hote.isEmpty() ? url.host() : hote)
        .arg(url.port(5432))
        .arg(url.path().mid(1));
}

Database::~Database()
{
    m_preparees.clear();
    m_db.close();
    m_db = QSqlDatabase();
    QSqlDatabase::removeDatabase(m_nom);
}

void Database::noterErreur(const QSqlError &e)
{
    m_erreur = texteErreur(e);
}

bool Database::verifier(const QSqlQuery &q)
{
    if (!q.lastError().isValid())
        return true;
    noterErreur(q.lastError());
    return false;
}

bool Database::lancer(QSqlQuery &q, const QVariantList &valeurs)
{
    int i = 0;
    for (const QVariant &v : valeurs)
        q.bindValue(i++, v);
    if (q.exec())
        return true;
    noterErreur(q.lastError());
    if (!m_transaction)
        rouvrirSiPerdue();
    return false;
}

std::optional<QSqlQuery> Database::requete(const QString &sql, const QVariantList &valeurs)
{
    QSqlQuery q(m_db);
    q.setForwardOnly(true);
    if (valeurs.isEmpty()) {
        if (q.exec(sql))
            return q;
        noterErreur(q.lastError());
        if (!m_transaction)
            rouvrirSiPerdue();
        return std::nullopt;
    }
    // A statement that cannot be prepared fails again when run, with the
    // same reason.
    q.prepare(sql);
    if (!lancer(q, valeurs))
        return std::nullopt;
    return q;
}

bool Database::executer(const QString &sql, const QVariantList &valeurs)
{
    return requete(sql, valeurs).has_value();
}

QSqlQuery *Database::preparee(const QString &sql, const QVariantList &valeurs)
{
    auto it = m_preparees.find(sql);
    if (it == m_preparees.end()) {
        auto q = std::make_unique<QSqlQuery>(m_db);
        q->setForwardOnly(true);
        q->prepare(sql);
        it = m_preparees.emplace(sql, std::move(q)).first;
    }
    return lancer(*it->second, valeurs) ? it->second.get() : nullptr;
}

bool Database::commencer()
{
    if (m_db.transaction()) {
        m_transaction = true;
        return true;
    }
    noterErreur(m_db.lastError());
    return false;
}

bool Database::valider()
{
    if (m_db.commit()) {
        m_transaction = false;
        return true;
    }
    noterErreur(m_db.lastError());
    annuler();
    return false;
}

void Database::annuler()
{
    m_db.rollback();
    m_transaction = false;
}

bool Database::rouvrirSiPerdue()
{
    if (!postgresql())
        return false;
    m_preparees.clear();
    m_transaction = false;
    m_db.close();
    return m_db.open();
}
