#pragma once

#include <server/storage/Dialect.h>

#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QString>
#include <QVariant>
#include <map>
#include <memory>
#include <optional>

class QSqlError;

// One connection to the reports' base: a SQLite file, or a PostgreSQL
// database that several receivers may share. Qt SQL lets a connection be
// used only by the thread that made it: a thread that reads the base opens
// its own with ouvrir() (or nouvelleConnexion()) and keeps it to itself.
//
// Every statement goes through requete() or executer(): prepared, its
// values bound in order, run, and on failure a French reason kept for
// derniereErreur().
class Database final
{
public:
    // "postgresql://user:password@host:port/base" (a "host" query item names
    // a socket folder), anything else is a SQLite file. Null and a French
    // reason when it cannot be opened. Without a password in the address,
    // libpq's PGPASSWORD or ~/.pgpass give it. Neither migrates nor checks
    // the schema: Store::ouvrir() does, once per process.
    static std::unique_ptr<Database> ouvrir(const QString &adresse, QString &erreur);
    // What to print of an address: never its password.
    static QString decrire(const QString &adresse);
    // A French sentence for the user, the driver's English after it for
    // whoever searches the web for it.
    static QString texteErreur(const QSqlError &e);

    ~Database();
    Database(const Database &) = delete;
    Database &operator=(const Database &) = delete;

    // Another connection to the same base, for the calling thread.
    std::unique_ptr<Database> nouvelleConnexion(QString &erreur) const;

    const Dialect &dialecte() const { return m_dialecte; }
    bool postgresql() const { return m_dialecte.postgresql(); }
    QString description() const { return m_description; }
    QString derniereErreur() const { return m_erreur; }
    QSqlDatabase &connexion() { return m_db; }

    // One statement, its values bound in order (a statement without values
    // is run as it is: PostgreSQL prepares only queries, not DDL). Its rows
    // are read from the query returned, forward only; nullopt on failure.
    // Outside a transaction, a failure also reopens a PostgreSQL session
    // that the server dropped, for the next call.
    std::optional<QSqlQuery> requete(const QString &sql, const QVariantList &valeurs = {});
    bool executer(const QString &sql, const QVariantList &valeurs = {});
    // The same for a statement run for every report: prepared once per
    // connection. Finish it once its rows are read.
    QSqlQuery *preparee(const QString &sql, const QVariantList &valeurs);
    // Reads every row left in q; false when the reading failed.
    template<typename F> bool lignes(QSqlQuery &q, F chaque)
    {
        while (q.next())
            chaque(q);
        return verifier(q);
    }

    bool commencer();
    bool valider();
    void annuler();
    bool enTransaction() const { return m_transaction; }

    // A PostgreSQL server that restarted drops our session: one new try.
    bool rouvrirSiPerdue();
    void noterErreur(const QSqlError &e);
    void noterErreur(const QString &erreur) { m_erreur = erreur; }

private:
    explicit Database(const QString &adresse);
    bool verifier(const QSqlQuery &q);
    bool lancer(QSqlQuery &q, const QVariantList &valeurs);

    QString m_adresse;
    Dialect m_dialecte;
    QSqlDatabase m_db;
    QString m_nom;
    QString m_description;
    QString m_erreur;
    bool m_transaction = false;
    std::map<QString, std::unique_ptr<QSqlQuery>> m_preparees;
};
