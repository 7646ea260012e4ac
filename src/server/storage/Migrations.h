#pragma once

class Database;

// The base's schema: made, or brought forward from an older receiver's,
// when a receiver starts.
namespace Migrations {

inline constexpr int SchemaVersion = 9;

// Brings the base to SchemaVersion, one version at a time, in one
// transaction; false with the base's lastError() set (a base from a
// newer receiver is refused).
bool migrate(Database &base);
// One read through each table and index the server uses: a damaged page at
// any of their roots shows at start. A full integrity check would read the
// whole base, minutes for a year of reports.
bool check(Database &base);

} // namespace Migrations
