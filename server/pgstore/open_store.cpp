// The database URL decides the store.
#include "server/pgstore/open_store.h"

#include <spdlog/spdlog.h>

#include "server/backend/sqlite_storage.h"

namespace kestrova::backend {

// Picks PostgreSQL or SQLite by the URL's prefix and opens what the URL names. OpenStore gets its
// storage from OpenStorage and hands it on to BackendStore::Open. OpenStorage logs a failure with
// the URL passed through RedactUrl, then returns the error to its caller as well.
bool IsPostgresUrl(std::string_view url) {
  return url.rfind("postgresql://", 0) == 0 || url.rfind("postgres://", 0) == 0;
}

std::string RedactUrl(std::string_view url) {
  if (!IsPostgresUrl(url)) return std::string(url);
  const auto scheme = url.find("://") + 3;
  const auto at = url.find('@', scheme);
  const auto slash = url.find('/', scheme);
  // A '/' before the '@' means the '@' belongs to the path, so there is no user part to mask.
  if (at == std::string_view::npos || (slash != std::string_view::npos && slash < at))
    return std::string(url);
  const auto colon = url.find(':', scheme);
  if (colon == std::string_view::npos || colon > at) return std::string(url);
  return std::string(url.substr(0, colon + 1)) + "***" + std::string(url.substr(at));
}

Result<std::unique_ptr<Storage>> OpenStorage(const std::string& url,
                                             const std::string& defaultSqlitePath,
                                             int busyTimeoutMs, const PgOptions& pg) {
  Result<std::unique_ptr<Storage>> storage =
      IsPostgresUrl(url) ? OpenPgStorage(url, pg)
                         : OpenSqliteStorage(url.empty() ? defaultSqlitePath : url, busyTimeoutMs);
  if (!storage)
    spdlog::error("backend: cannot open {}: {}", RedactUrl(url.empty() ? defaultSqlitePath : url),
                  storage.error().message);
  return storage;
}

Result<std::unique_ptr<BackendStore>> OpenStore(const std::string& url, BackendConfig config,
                                                const PgOptions& pg) {
  Result<std::unique_ptr<Storage>> storage =
      OpenStorage(url, config.databasePath, config.busyTimeoutMs, pg);
  if (!storage) return storage.error();
  // config is moved from only here, after its path and time-out were read above.
  return BackendStore::Open(std::move(config), std::move(storage).value());
}

}  // namespace kestrova::backend
