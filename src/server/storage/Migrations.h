#pragma once

class Database;

// The base's schema: made, or brought forward from an older receiver's,
// when a receiver starts.
namespace Migrations {

inline constexpr int versionSchema = 9;

// Brings the base to versionSchema, one version at a time, in one
// transaction; false with the base's derniereErreur() set (a base from a
// newer receiver is refused).
bool migrer(Database &base);
// One read through each table and index the server uses: a damaged page at
// any of their roots shows at start. A full integrity check would read the
// whole base, minutes for a year of reports.
bool verifier(Database &base);

} // namespace Migrations
