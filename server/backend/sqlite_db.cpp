// SQLite connection, cached statements and transactions of the backend.
#include "server/backend/sqlite_db.h"

#include <fcntl.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>

namespace kestrova::backend::sql {

Query::~Query() {
  if (!stmt_) return;
  // Resetting ends the statement's read, so WAL checkpoints are not held back by idle queries.
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

Query& Query::Bind(int index, std::string_view text) {
  if (!stmt_ || failed()) return *this;
  if (text.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    rc_ = SQLITE_TOOBIG;
    return *this;
  }
  const int rc =
      sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
  if (rc != SQLITE_OK) rc_ = rc;
  return *this;
}

Query& Query::Bind(int index, std::int64_t value) {
  if (!stmt_ || failed()) return *this;
  const int rc = sqlite3_bind_int64(stmt_, index, static_cast<sqlite3_int64>(value));
  if (rc != SQLITE_OK) rc_ = rc;
  return *this;
}

bool Query::Next() {
  if (!stmt_) {
    rc_ = SQLITE_MISUSE;
    return false;
  }
  if (failed() || rc_ == SQLITE_DONE) return false;
  rc_ = sqlite3_step(stmt_);
  return rc_ == SQLITE_ROW;
}

bool Query::Run() {
  while (Next()) {
  }
  return !failed();
}

std::string Query::Text(int column) const {
  const auto* text = sqlite3_column_text(stmt_, column);
  const int size = sqlite3_column_bytes(stmt_, column);
  if (!text || size <= 0) return {};
  return std::string(reinterpret_cast<const char*>(text), static_cast<std::size_t>(size));
}

std::int64_t Query::Int(int column) const {
  return static_cast<std::int64_t>(sqlite3_column_int64(stmt_, column));
}

namespace {

// Accounts and password hashes are nobody else's business: a new file is readable by its owner
// only. SQLite gives its -wal and -shm files the main file's mode. An existing file keeps the
// mode its operator chose.
Status CreateOwnerOnly(const std::string& path) {
  if (path.empty() || path == ":memory:" || path.rfind("file:", 0) == 0) return {};
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0)
    return Error{ErrorCode::StorageError,
                 "cannot open the database: " + path + ": " + std::strerror(errno)};
  ::close(fd);
  return {};
}

}  // namespace

Result<std::unique_ptr<Database>> Database::Open(const std::string& path, int busyTimeoutMs) {
  if (Status created = CreateOwnerOnly(path); !created) return created.error();
  sqlite3* raw = nullptr;
  const int rc =
      sqlite3_open_v2(path.c_str(), &raw,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    std::string message = raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc);
    sqlite3_close(raw);
    return Error{ErrorCode::StorageError, "cannot open the database: " + message};
  }
  std::unique_ptr<Database> db(new Database(raw));
  sqlite3_busy_timeout(raw, busyTimeoutMs);
  sqlite3_extended_result_codes(raw, 1);
  if (auto s = db->Exec("PRAGMA foreign_keys = ON;"); !s) return s.error();
  // Set explicitly rather than trusting the build's default: a commit that returned is on disk,
  // also when the machine loses power (NORMAL, the usual WAL choice, may lose the last ones).
  if (auto s = db->Exec("PRAGMA synchronous = FULL;"); !s) return s.error();
  // An in-memory database answers "memory" here; only a file can use a write-ahead log.
  {
    Query mode = db->Prepare("PRAGMA journal_mode = WAL;");
    if (!mode.Next()) return db->Failure("switching to WAL");
    const std::string journal = mode.Text(0);
    if (journal != "wal" && journal != "memory")
      spdlog::warn("backend database {} runs with journal mode '{}', not WAL", path, journal);
  }
  return Result<std::unique_ptr<Database>>(std::move(db));
}

Database::~Database() {
  for (auto& [sqlText, stmt] : cache_) sqlite3_finalize(stmt);
  sqlite3_close(db_);
}

Query Database::Prepare(std::string_view sqlText) {
  auto it = cache_.find(sqlText);
  if (it == cache_.end()) {
    sqlite3_stmt* stmt = nullptr;
    const int rc = sqlite3_prepare_v3(db_, sqlText.data(), static_cast<int>(sqlText.size()),
                                      SQLITE_PREPARE_PERSISTENT, &stmt, nullptr);
    if (rc != SQLITE_OK) {
      // Our own SQL failing to prepare is a programming error; the query reports it as failed.
      spdlog::error("backend: cannot prepare '{}': {}", sqlText, sqlite3_errmsg(db_));
      return Query(db_, nullptr);
    }
    it = cache_.emplace(std::string(sqlText), stmt).first;
  }
  return Query(db_, it->second);
}

Status Database::Exec(const char* fixedSql) {
  char* message = nullptr;
  if (sqlite3_exec(db_, fixedSql, nullptr, nullptr, &message) != SQLITE_OK) {
    Error error{ErrorCode::StorageError, message ? message : "unknown SQLite error"};
    sqlite3_free(message);
    return error;
  }
  return {};
}

Error Database::Failure(std::string_view what) const {
  return Error{ErrorCode::StorageError, std::string(what) + " failed: " + sqlite3_errmsg(db_)};
}

Transaction::Transaction(Database& db) : db_(db) {
  begun_ = db_.Exec("BEGIN IMMEDIATE;").ok();
}

Transaction::~Transaction() {
  if (begun_ && !done_) {
    if (!db_.Exec("ROLLBACK;")) spdlog::error("backend: rollback failed");
  }
}

bool Transaction::Commit() {
  if (!begun_ || done_) return false;
  done_ = true;
  if (db_.Exec("COMMIT;")) return true;
  // A failed COMMIT may leave the transaction open; end it so the next one can begin.
  (void)db_.Exec("ROLLBACK;");
  return false;
}

}  // namespace kestrova::backend::sql
