// The backend's schema as an ordered list of migrations. The database's PRAGMA user_version is
// the number of the last migration applied; opening a database applies the ones it lacks.
#pragma once

#include <span>
#include <string_view>

#include "server/backend/result.h"
#include "server/backend/storage.h"

namespace kestrova::backend {

namespace sql {
class Database;
}

// The SQLite migrations of this build, oldest first.
std::span<const Migration> SchemaMigrations();
int LatestSchemaVersion();

// The database's schema version (0 for a new, empty file).
Result<int> SchemaVersion(sql::Database& db);

// Brings the database up to the last of `migrations`. Each step is one transaction: a failing
// step leaves the database at the previous version. A database newer than the list is refused
// untouched, since this build cannot know what the newer schema means.
Status ApplyMigrations(sql::Database& db, std::span<const Migration> migrations);

}  // namespace kestrova::backend
