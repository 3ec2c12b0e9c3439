// The backend's migrations and the code that applies them.
#include "server/backend/schema.h"

#include <spdlog/spdlog.h>

#include <cassert>
#include <string>

#include "server/backend/sqlite_db.h"

namespace kestrova::backend {
namespace {

// Version 1: accounts with their three ways in, records, friends.
constexpr std::string_view kVersion1 = R"sql(
CREATE TABLE players (
  player_id    TEXT PRIMARY KEY CHECK (length(player_id) = 16),
  display_name TEXT NOT NULL DEFAULT '',
  created_at   INTEGER NOT NULL
) STRICT;

CREATE TABLE device_logins (
  device_key TEXT PRIMARY KEY,
  player_id  TEXT NOT NULL REFERENCES players(player_id) ON DELETE CASCADE
) STRICT;
CREATE INDEX device_logins_player ON device_logins(player_id);

CREATE TABLE email_logins (
  email         TEXT PRIMARY KEY,
  password_hash TEXT NOT NULL,
  player_id     TEXT NOT NULL UNIQUE REFERENCES players(player_id) ON DELETE CASCADE
) STRICT;

CREATE TABLE social_logins (
  social_id TEXT PRIMARY KEY,
  player_id TEXT NOT NULL UNIQUE REFERENCES players(player_id) ON DELETE CASCADE
) STRICT;

CREATE TABLE record_entries (
  player_id    TEXT NOT NULL REFERENCES players(player_id) ON DELETE CASCADE,
  key          TEXT NOT NULL,
  value        TEXT NOT NULL,
  last_updated INTEGER NOT NULL,
  is_public    INTEGER NOT NULL CHECK (is_public IN (0, 1)),
  PRIMARY KEY (player_id, key)
) STRICT, WITHOUT ROWID;

CREATE TABLE friends (
  id        INTEGER PRIMARY KEY,
  player_id TEXT NOT NULL REFERENCES players(player_id) ON DELETE CASCADE,
  friend_id TEXT NOT NULL REFERENCES players(player_id) ON DELETE CASCADE,
  added_at  INTEGER NOT NULL,
  UNIQUE (player_id, friend_id),
  CHECK (player_id <> friend_id)
) STRICT;
CREATE INDEX friends_friend ON friends(friend_id);
)sql";

// Version 2: sign-in sessions. One live session per player (ended_at NULL); the ticket is kept
// only as a hash.
constexpr std::string_view kVersion2 = R"sql(
CREATE TABLE sessions (
  session_id  TEXT PRIMARY KEY,
  player_id   TEXT NOT NULL REFERENCES players(player_id) ON DELETE CASCADE,
  ticket_hash TEXT NOT NULL UNIQUE,
  created_at  INTEGER NOT NULL,
  ended_at    INTEGER
) STRICT;
CREATE INDEX sessions_player ON sessions(player_id);
CREATE UNIQUE INDEX sessions_one_live ON sessions(player_id) WHERE ended_at IS NULL;
)sql";

// Version 3: pending password resets of e-mail accounts, one per player, the token kept only as
// a hash.
constexpr std::string_view kVersion3 = R"sql(
CREATE TABLE password_resets (
  player_id  TEXT PRIMARY KEY REFERENCES players(player_id) ON DELETE CASCADE,
  token_hash TEXT NOT NULL UNIQUE,
  created_at INTEGER NOT NULL,
  expires_at INTEGER NOT NULL
) STRICT;
CREATE INDEX password_resets_expiry ON password_resets(expires_at);
)sql";

// Entry i holds version i + 1, and ApplyMigrations asserts it. A schema change goes at the end
// under the next number: a database already at version 3 skips these entries, so editing one would
// never reach it.
constexpr Migration kMigrations[] = {
    {1, kVersion1},
    {2, kVersion2},
    {3, kVersion3},
};

}  // namespace

std::span<const Migration> SchemaMigrations() {
  return kMigrations;
}
int LatestSchemaVersion() {
  return kMigrations[std::size(kMigrations) - 1].version;
}

Result<int> SchemaVersion(sql::Database& db) {
  // SQLite keeps user_version in the database file and reports 0 until it is set. The query resets
  // its statement when it goes out of scope, so this read is over before a migration begins.
  sql::Query q = db.Prepare("PRAGMA user_version;");
  if (!q.Next()) return db.Failure("reading the schema version");
  return static_cast<int>(q.Int(0));
}

// Applies the missing steps in order, each in its own transaction. With three migrations and a
// database at version 1, the first is skipped and 2 and 3 run; if 3 fails, the database stays at 2
// and a later call resumes there.
Status ApplyMigrations(sql::Database& db, std::span<const Migration> migrations) {
  const int latest = migrations.empty() ? 0 : migrations.back().version;
  Result<int> current = SchemaVersion(db);
  if (!current) return current.error();
  // Checked before anything is written. An empty list gives latest 0, so it accepts only a
  // database still at version 0.
  if (current.value() > latest) {
    return Error{ErrorCode::IncompatibleStore,
                 "the database has schema version " + std::to_string(current.value()) +
                     " but this build knows only up to " + std::to_string(latest)};
  }
  for (std::size_t i = 0; i < migrations.size(); ++i) {
    const Migration& m = migrations[i];
    assert(m.version == static_cast<int>(i) + 1 && "migrations are numbered 1, 2, ... in order");
    // The version read at the start is not updated in the loop; that suffices because the numbers
    // ascend, so each entry after the first one applied is also newer.
    if (m.version <= current.value()) continue;
    // The transaction lives for one pass of the loop, so a return before Commit rolls the step
    // back in its destructor.
    sql::Transaction tx(db);
    if (!tx.begun()) return db.Failure("starting migration " + std::to_string(m.version));
    const std::string text =
        std::string(m.sql) + "\nPRAGMA user_version = " + std::to_string(m.version) + ";";
    if (Status s = db.Exec(text.c_str()); !s) {
      return Error{ErrorCode::StorageError,
                   "migration " + std::to_string(m.version) + " failed: " + s.error().message};
    }
    if (!tx.Commit()) return db.Failure("committing migration " + std::to_string(m.version));
    spdlog::info("backend: database migrated to schema version {}", m.version);
  }
  return {};
}

}  // namespace kestrova::backend
