// The backend's data on PostgreSQL (libpqxx), for installations that outgrow one machine's disk
// or want several servers on one database. A small pool of connections serves the requests;
// every statement is prepared and takes its values as parameters. The schema has the same
// versions as the SQLite store's, kept in a schema_version table. libpqxx stays inside this
// library's .cpp files.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <span>
#include <string>

#include "server/backend/result.h"
#include "server/backend/storage.h"

namespace kestrova::backend {

struct PgOptions {
  // Connections open at most; a request beyond them waits for one to come back.
  std::size_t poolSize = 4;
  // How long a request waits for a free connection before it fails with a StorageError.
  std::chrono::milliseconds acquireTimeout{5000};
  // Empty: this build's migrations.
  std::span<const Migration> migrations;
};

// The PostgreSQL migrations of this build, oldest first: the same versions as the SQLite ones.
std::span<const Migration> PgSchemaMigrations();

// Connects (a libpq URL, "postgresql://user:password@host:port/database?options"), applies the
// migrations the database lacks and keeps the connection for the pool.
Result<std::unique_ptr<Storage>> OpenPgStorage(const std::string& url,
                                               const PgOptions& options = {});

}  // namespace kestrova::backend
