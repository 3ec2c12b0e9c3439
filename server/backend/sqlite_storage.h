// The embedded store: one SQLite connection (a file, or ":memory:"), its requests taking turns.
// The file is created with mode 0600, runs in WAL mode with synchronous=FULL (a commit is on
// disk when it returns) and foreign keys on.
#pragma once

#include <memory>
#include <span>
#include <string>

#include "server/backend/result.h"
#include "server/backend/storage.h"

namespace kestrova::backend {

// Opens or creates the database and applies the migrations it lacks (by default this build's).
Result<std::unique_ptr<Storage>> OpenSqliteStorage(const std::string& path, int busyTimeoutMs,
                                                   std::span<const Migration> migrations = {});

}  // namespace kestrova::backend
