// Choosing the backend's store from a database URL: "postgresql://..." (or "postgres://...")
// opens PostgreSQL, anything else is the path of a SQLite file. kestrova-server and the tools
// share this, so `--db` means the same everywhere.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "server/backend/backend_store.h"
#include "server/backend/storage.h"
#include "server/pgstore/pg_storage.h"

namespace kestrova::backend {

bool IsPostgresUrl(std::string_view url);

// The URL with any password replaced by "***", for logs and messages.
std::string RedactUrl(std::string_view url);

// The store a URL names; an empty URL means `defaultSqlitePath`.
Result<std::unique_ptr<Storage>> OpenStorage(const std::string& url,
                                             const std::string& defaultSqlitePath = ":memory:",
                                             int busyTimeoutMs = 5000, const PgOptions& pg = {});

// The backend over the store `url` names; an empty URL means config.databasePath.
Result<std::unique_ptr<BackendStore>> OpenStore(const std::string& url, BackendConfig config,
                                                const PgOptions& pg = {});

}  // namespace kestrova::backend
