#pragma once

#include <QString>
#include <QStringList>
#include <optional>

// What the SQL says differently on SQLite and on PostgreSQL, in one place:
// everything else runs the same on both (upserts and RETURNING need SQLite
// 3.35, Debian 12 has 3.40).
class Dialect final
{
public:
    // "postgresql://..." or "postgres://..." is PostgreSQL, anything else a
    // SQLite file.
    static Dialect fromAddress(const QString &address);

    bool postgresql() const { return m_postgresql; }
    // The Qt SQL driver, and why it is missing (the Debian package).
    QString driver() const;
    QString missingDriver() const;

    // A table's own key, numbered by the base.
    QString autoKey() const;
    // Before a column's name in ADD COLUMN: SQLite has no IF NOT EXISTS
    // there, columnCountQuery() is asked instead.
    QString ifColumnMissing() const;
    // For SQLite, a query (table, column) counting that column: a table kept
    // from a later schema may have it already. None on PostgreSQL.
    std::optional<QString> columnCountQuery() const;
    // After a table keyed on its primary key alone: on SQLite the table is
    // then its own key index.
    QString withoutRowid() const;
    // Run once a connection is open.
    QStringList connectionSetup() const;
    // Run first in the migrations' transaction.
    QStringList migrationPrologue() const;
    // Makes a report's key (login, date, number) hold its body too, from a
    // table keyed without it; bodySql rebuilds a stored row's body.
    QStringList bodyInKey(const QString &bodySql) const;
    // Reads through the base's own tables, at start.
    QStringList internalProbes() const;
    // Refreshes the planner's statistics (after a bulk load).
    QString analyze() const;

    // The inputs seen on in a group of rows: SQLite has no bitwise OR
    // aggregate (PostgreSQL's bit_or), so one MAX per input, joined by the
    // separator (" | " to make one number of them, ", " to read them as
    // columns). The same text runs on both.
    static QString inputsOr(const QString &column, const QString &separator);

private:
    explicit Dialect(bool postgresql)
        : m_postgresql(postgresql)
    {}

    bool m_postgresql = false;
};
