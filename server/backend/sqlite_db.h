// A thin owner of one SQLite connection: cached prepared statements that reset themselves after
// use, and transactions that roll back unless committed. Only the backend's .cpp files include it.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "server/backend/result.h"

namespace kestrova::backend::sql {

// One use of a cached statement. Values are only ever bound, never spliced into the SQL text.
class Query {
 public:
  Query(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  ~Query();
  Query(const Query&) = delete;
  Query& operator=(const Query&) = delete;

  Query& Bind(int index, std::string_view text);
  Query& Bind(int index, std::int64_t value);

  // One step: true while a row is available. A failure ends the rows and shows in failed().
  bool Next();
  // Runs a statement that returns no rows; false on failure.
  bool Run();
  bool failed() const { return rc_ != SQLITE_OK && rc_ != SQLITE_ROW && rc_ != SQLITE_DONE; }
  int resultCode() const { return rc_; }

  std::string Text(int column) const;
  std::int64_t Int(int column) const;

 private:
  sqlite3* db_;
  sqlite3_stmt* stmt_;
  int rc_ = SQLITE_OK;
};

class Database {
 public:
  // Opens (creating when missing, mode 0600) with foreign keys on, WAL journal,
  // synchronous=FULL and a busy timeout.
  static Result<std::unique_ptr<Database>> Open(const std::string& path, int busyTimeoutMs);
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  sqlite3* handle() const { return db_; }
  // `sql` must be a literal of the backend's own: the cache keys on its text.
  Query Prepare(std::string_view sql);
  // Runs fixed text (schema, pragmas) that takes no input.
  Status Exec(const char* fixedSql);
  // The connection's last error as a storage error naming `what` was being done.
  Error Failure(std::string_view what) const;

 private:
  explicit Database(sqlite3* db) : db_(db) {}
  sqlite3* db_;
  std::map<std::string, sqlite3_stmt*, std::less<>> cache_;
};

// BEGIN IMMEDIATE: takes the write lock up front, so a busy database waits (up to the busy
// timeout) at the start instead of failing half way. Rolls back unless committed.
class Transaction {
 public:
  explicit Transaction(Database& db);
  ~Transaction();
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

  bool begun() const { return begun_; }
  bool Commit();

 private:
  Database& db_;
  bool begun_ = false;
  bool done_ = false;
};

}  // namespace kestrova::backend::sql
