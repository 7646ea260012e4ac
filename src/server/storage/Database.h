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
// its own with open() (or newConnection()) and keeps it to itself.
//
// Every statement goes through request() or execute(): prepared, its
// values bound in order, run, and on failure a French reason kept for
// lastError().
class Database final
{
public:
    // "postgresql://user:password@host:port/base" (a "host" query item names
    // a socket folder), anything else is a SQLite file. Null and a French
    // reason when it cannot be opened. Without a password in the address,
    // libpq's PGPASSWORD or ~/.pgpass give it. Neither migrates nor checks
    // the schema: Store::open() does, once per process.
    static std::unique_ptr<Database> open(const QString &address, QString &error);
    // What to print of an address: never its password.
    static QString describe(const QString &address);
    // A French sentence for the user, the driver's English after it for
    // whoever searches the web for it.
    static QString errorText(const QSqlError &e);

    ~Database();
    Database(const Database &) = delete;
    Database &operator=(const Database &) = delete;

    // Another connection to the same base, for the calling thread.
    std::unique_ptr<Database> newConnection(QString &error) const;

    const Dialect &dialect() const { return m_dialect; }
    bool postgresql() const { return m_dialect.postgresql(); }
    QString description() const { return m_description; }
    QString lastError() const { return m_error; }
    QSqlDatabase &connection() { return m_db; }

    // One statement, its values bound in order (a statement without values
    // is run as it is: PostgreSQL prepares only queries, not DDL). Its rows
    // are read from the query returned, forward only; nullopt on failure.
    // Outside a transaction, a failure also reopens a PostgreSQL session
    // that the server dropped, for the next call.
    std::optional<QSqlQuery> request(const QString &sql, const QVariantList &values = {});
    bool execute(const QString &sql, const QVariantList &values = {});
    // The same for a statement run for every report: prepared once per
    // connection. Finish it once its rows are read.
    QSqlQuery *prepared(const QString &sql, const QVariantList &values);
    // Reads every row left in q; false when the reading failed.
    template<typename F> bool rows(QSqlQuery &q, F each)
    {
        while (q.next())
            each(q);
        return check(q);
    }

    bool beginTransaction();
    bool commit();
    void rollback();
    bool inTransaction() const { return m_transaction; }

    // A PostgreSQL server that restarted drops our session: one new try.
    bool reopenIfLost();
    void setLastError(const QSqlError &e);
    void setLastError(const QString &error) { m_error = error; }

private:
    explicit Database(const QString &address);
    bool check(const QSqlQuery &q);
    bool run(QSqlQuery &q, const QVariantList &values);

    QString m_address;
    Dialect m_dialect;
    QSqlDatabase m_db;
    QString m_connectionName;
    QString m_description;
    QString m_error;
    bool m_transaction = false;
    std::map<QString, std::unique_ptr<QSqlQuery>> m_prepared;
};
