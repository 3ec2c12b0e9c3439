// The backend's data on PostgreSQL: the schema and its migrations, the connection pool and the
// store's operations.
#include "server/pgstore/pg_storage.h"

#include <spdlog/spdlog.h>

#include <condition_variable>
#include <mutex>
#include <pqxx/pqxx>
#include <utility>
#include <vector>

namespace kestrova::backend {
namespace {

// Version 1: the tables of the SQLite store's version 1. Texts that come from outside (keys,
// values, names, addresses) are BYTEA: they are stored byte for byte as SQLite stores them,
// whatever their encoding, instead of being refused by a UTF-8 database.
constexpr std::string_view kVersion1 = R"sql(
CREATE TABLE players (
  player_id    TEXT PRIMARY KEY CHECK (length(player_id) = 16),
  display_name BYTEA NOT NULL DEFAULT ''::bytea,
  created_at   BIGINT NOT NULL
);

CREATE TABLE device_logins (
  device_key BYTEA PRIMARY KEY,
  player_id  TEXT NOT NULL REFERENCES players(player_id) ON DELETE CASCADE
);
CREATE INDEX device_logins_player ON device_logins(player_id);

CREATE TABLE email_logins (
  email         BYTEA PRIMARY KEY,
  password_hash TEXT NOT NULL,
  player_id     TEXT NOT NULL UNIQUE REFERENCES players(player_id) ON DELETE CASCADE
);

CREATE TABLE social_logins (
  social_id BYTEA PRIMARY KEY,
  player_id TEXT NOT NULL UNIQUE REFERENCES players(player_id) ON DELETE CASCADE
);

CREATE TABLE record_entries (
  player_id    TEXT NOT NULL REFERENCES players(player_id) ON DELETE CASCADE,
  key          BYTEA NOT NULL,
  value        BYTEA NOT NULL,
  last_updated BIGINT NOT NULL,
  is_public    BOOLEAN NOT NULL,
  PRIMARY KEY (player_id, key)
);

CREATE TABLE friends (
  id        BIGINT GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
  player_id TEXT NOT NULL REFERENCES players(player_id) ON DELETE CASCADE,
  friend_id TEXT NOT NULL REFERENCES players(player_id) ON DELETE CASCADE,
  added_at  BIGINT NOT NULL,
  UNIQUE (player_id, friend_id),
  CHECK (player_id <> friend_id)
);
CREATE INDEX friends_friend ON friends(friend_id);
)sql";

// Version 2: sign-in sessions, as in the SQLite store's version 2.
constexpr std::string_view kVersion2 = R"sql(
CREATE TABLE sessions (
  session_id  TEXT PRIMARY KEY,
  player_id   TEXT NOT NULL REFERENCES players(player_id) ON DELETE CASCADE,
  ticket_hash TEXT NOT NULL UNIQUE,
  created_at  BIGINT NOT NULL,
  ended_at    BIGINT
);
CREATE INDEX sessions_player ON sessions(player_id);
CREATE UNIQUE INDEX sessions_one_live ON sessions(player_id) WHERE ended_at IS NULL;
)sql";

// Version 3: pending password resets, as in the SQLite store's version 3.
constexpr std::string_view kVersion3 = R"sql(
CREATE TABLE password_resets (
  player_id  TEXT PRIMARY KEY REFERENCES players(player_id) ON DELETE CASCADE,
  token_hash TEXT NOT NULL UNIQUE,
  created_at BIGINT NOT NULL,
  expires_at BIGINT NOT NULL
);
CREATE INDEX password_resets_expiry ON password_resets(expires_at);
)sql";

// Migrate takes the last entry's version as the newest one and refuses gaps, so entries must stay
// in ascending order, numbered without holes.
constexpr Migration kMigrations[] = {
    {1, kVersion1},
    {2, kVersion2},
    {3, kVersion3},
};

// Migrations of several servers starting at once take turns on this advisory lock.
constexpr std::int64_t kMigrationLock = 0x4b45'5354'524f'5641;  // "KESTROVA"

// Transactions that lost a race (a serialization failure, a deadlock, a unique key another
// transaction took first) run again from the start, up to this many times in all.
constexpr int kAttempts = 3;

// An empty view may carry a null pointer, so a pointer to an empty literal stands in for it. The
// wrapper sends the text as BYTEA, with its length, so zero bytes inside survive.
pqxx::binarystring Bytes(std::string_view text) {
  return pqxx::binarystring(text.empty() ? "" : text.data(), text.size());
}

// The reverse of Bytes: decodes a BYTEA column into its raw bytes.
std::string FromBytes(const pqxx::field& field) {
  return pqxx::binarystring(field).str();
}

// Every statement the store runs, prepared on each connection of the pool.
struct Statement {
  const char* name;
  const char* sql;
};
// exec_prepared finds a statement by its name here, and its arguments must come in the order $1,
// $2 and so on.
constexpr Statement kStatements[] = {
    {"player_exists", "SELECT 1 FROM players WHERE player_id = $1"},
    {"lock_player", "SELECT 1 FROM players WHERE player_id = $1 FOR UPDATE"},
    {"new_player",
     "INSERT INTO players (player_id, created_at) VALUES ($1, $2) "
     "ON CONFLICT (player_id) DO NOTHING"},
    {"find_device", "SELECT player_id FROM device_logins WHERE device_key = $1"},
    {"add_device",
     "INSERT INTO device_logins (device_key, player_id) VALUES ($1, $2) "
     "ON CONFLICT (device_key) DO NOTHING"},
    {"find_social", "SELECT player_id FROM social_logins WHERE social_id = $1"},
    {"lock_social", "SELECT player_id FROM social_logins WHERE social_id = $1 FOR UPDATE"},
    {"add_social",
     "INSERT INTO social_logins (social_id, player_id) VALUES ($1, $2) "
     "ON CONFLICT (social_id) DO NOTHING"},
    {"drop_social", "DELETE FROM social_logins WHERE social_id = $1 OR player_id = $2"},
    {"link_social", "INSERT INTO social_logins (social_id, player_id) VALUES ($1, $2)"},
    {"find_email", "SELECT password_hash, player_id FROM email_logins WHERE email = $1"},
    {"add_email",
     "INSERT INTO email_logins (email, password_hash, player_id) VALUES ($1, $2, $3) "
     "ON CONFLICT (email) DO NOTHING"},
    {"set_hash", "UPDATE email_logins SET password_hash = $2 WHERE email = $1"},
    {"set_name", "UPDATE players SET display_name = $2 WHERE player_id = $1"},
    {"read_record",
     "SELECT key, value, last_updated, is_public FROM record_entries "
     "WHERE player_id = $1 AND (is_public OR $2)"},
    {"upsert_entry",
     "INSERT INTO record_entries (player_id, key, value, last_updated, is_public) "
     "VALUES ($1, $2, $3, $4, $5) ON CONFLICT (player_id, key) DO UPDATE SET "
     "value = EXCLUDED.value, last_updated = EXCLUDED.last_updated, "
     "is_public = EXCLUDED.is_public"},
    {"measure_record",
     "SELECT count(*), coalesce(sum(octet_length(key) + octet_length(value)), 0) "
     "FROM record_entries WHERE player_id = $1"},
    {"list_friends",
     "SELECT f.friend_id, p.display_name FROM friends f "
     "JOIN players p ON p.player_id = f.friend_id WHERE f.player_id = $1 ORDER BY f.id"},
    // Adds to one list take turns on the player's row. NO KEY UPDATE, not UPDATE: the friends
    // row's foreign key takes KEY SHARE on the friend's row, and two players adding each other
    // must not wait for one another.
    {"lock_friends", "SELECT 1 FROM players WHERE player_id = $1 FOR NO KEY UPDATE"},
    {"count_friends",
     "SELECT count(*), count(*) FILTER (WHERE friend_id = $2) FROM friends WHERE player_id = $1"},
    {"add_friend",
     "INSERT INTO friends (player_id, friend_id, added_at) VALUES ($1, $2, $3) "
     "ON CONFLICT (player_id, friend_id) DO NOTHING"},
    {"remove_friend", "DELETE FROM friends WHERE player_id = $1 AND friend_id = $2"},
    {"schema_table", "SELECT to_regclass('schema_version') IS NOT NULL"},
    {"schema_version", "SELECT version FROM schema_version WHERE id = 1"},
    {"set_schema_version", "UPDATE schema_version SET version = $1 WHERE id = 1"},
    {"migration_lock", "SELECT pg_advisory_xact_lock($1)"},
};

Error Failed(std::string_view what, const std::exception& e) {
  std::string message = std::string(what) + " failed: " + e.what();
  // libpq ends its messages with a line break, sometimes with a hint on a second line.
  while (!message.empty() && (message.back() == '\n' || message.back() == ' ')) message.pop_back();
  // A hint on a second line stays in the text, but the whole message fits on one log line.
  for (char& c : message)
    if (c == '\n' || c == '\t') c = ' ';
  return Error{ErrorCode::StorageError, std::move(message)};
}

// Up to `size` connections to one database; a request borrows one for one transaction.
class Pool {
 public:
  // Opens nothing yet; connections are made on demand in Acquire. A size of 0 becomes 1, because
  // with 0 no request could ever get a connection.
  Pool(std::string url, std::size_t size, std::chrono::milliseconds wait)
      : url_(std::move(url)), size_(size == 0 ? 1 : size), wait_(wait) {}

  // Holds a borrowed connection and gives it back to the pool when destroyed, so each way out of
  // Run returns it. The pool must outlive its leases.
  class Lease {
   public:
    Lease(Pool* pool, std::unique_ptr<pqxx::connection> conn)
        : pool_(pool), conn_(std::move(conn)) {}
    // The source loses its pool pointer, so its destructor gives nothing back; otherwise one
    // connection would be returned twice and open_ would fall too far.
    Lease(Lease&& other) noexcept
        : pool_(std::exchange(other.pool_, nullptr)),
          conn_(std::move(other.conn_)),
          broken_(other.broken_) {}
    Lease& operator=(Lease&&) = delete;
    // A discarded lease returns null: the pool then only lowers its count, and the connection
    // closes along with conn_.
    ~Lease() {
      if (pool_) pool_->Return(broken_ ? nullptr : std::move(conn_));
    }
    pqxx::connection& operator*() { return *conn_; }
    // The connection is not given back: the next borrower opens a fresh one.
    void Discard() { broken_ = true; }

   private:
    Pool* pool_;
    std::unique_ptr<pqxx::connection> conn_;
    bool broken_ = false;
  };

  // Waits until a connection is idle or there is room to open one, for at most wait_. With a size
  // of 2 and both connections lent out, a third caller sleeps until a lease ends, or gets the
  // "stayed busy" error when the time is up.
  Result<Lease> Acquire() {
    std::unique_lock lock(mutex_);
    if (!freed_.wait_for(lock, wait_, [this] { return !idle_.empty() || open_ < size_; }))
      return Error{ErrorCode::StorageError,
                   "all " + std::to_string(size_) + " database connections stayed busy"};
    if (!idle_.empty()) {
      // Takes the connection that was given back last.
      auto conn = std::move(idle_.back());
      idle_.pop_back();
      return Lease(this, std::move(conn));
    }
    ++open_;  // counted while it connects, so the pool never opens more than its size
    // Connecting may take long, so other threads must be able to borrow and return meanwhile.
    lock.unlock();
    try {
      auto conn = std::make_unique<pqxx::connection>(url_);
      // Prepared statements belong to one connection, so a newly opened one needs the full set
      // before it is lent out.
      for (const Statement& s : kStatements) conn->prepare(s.name, s.sql);
      {
        // A commit returns only once it is on the server's disk, whatever the server's
        // default; the store's acknowledgements rely on it.
        pqxx::nontransaction session(*conn);
        // Run outside a transaction block, the setting lasts for the whole session. The inner
        // scope ends this transaction object before the lease leaves, since a pqxx connection
        // carries only one at a time.
        session.exec("SET synchronous_commit = on");
      }
      return Lease(this, std::move(conn));
    } catch (const std::exception& e) {
      // Gives up the place counted by ++open_ above and wakes a waiter; without this, each failed
      // connect would shrink the pool for good.
      Return(nullptr);
      return Failed("connecting to PostgreSQL", e);
    }
  }

 private:
  // Takes back a connection or, when given null or a closed one, just frees its place so that a
  // later Acquire may open another.
  void Return(std::unique_ptr<pqxx::connection> conn) {
    {
      std::lock_guard lock(mutex_);
      if (conn && conn->is_open())
        idle_.push_back(std::move(conn));
      else
        --open_;
    }
    // One returned connection or freed place can serve one waiter, so waking one is enough.
    freed_.notify_one();
  }

  const std::string url_;
  const std::size_t size_;
  const std::chrono::milliseconds wait_;
  // Guards idle_ and open_.
  std::mutex mutex_;
  std::condition_variable freed_;
  std::vector<std::unique_ptr<pqxx::connection>> idle_;
  // Connections that are idle, lent out or still being opened, together; it stays between 0 and
  // size_.
  std::size_t open_ = 0;
};

// One transaction of a store operation (or one statement on its own); the operation may ask for
// it to be rolled back.
struct Tx {
  // Either a real transaction or a nontransaction, so bodies and helpers are written once for
  // both.
  pqxx::transaction_base& work;
  // Run looks at this only for a real transaction; a body given to Single cannot undo its
  // statement with it.
  bool rollback = false;
};

// Drops the value of an operation that has nothing to tell beyond success, and keeps its error.
Status Done(const Result<bool>& r) {
  if (!r) return r.error();
  return {};
}

// The first column of the first row, or nothing when no row matched. The column must not be NULL,
// as the conversion would throw.
std::optional<std::string> FirstText(const pqxx::result& r) {
  if (r.empty()) return std::nullopt;
  return r[0][0].as<std::string>();
}

// Ends the player's live session, if any (whether one was ended); sessions ended before it are
// forgotten, the last keeps answering SessionEnded. The caller holds the player's row lock.
bool EndLiveSession(pqxx::transaction_base& work, const std::string& playerId, std::int64_t now) {
  // Has to come before the update: the other way round, it would delete the session that was just
  // ended. With A ended and B live, A is deleted, B gets ended_at = now, and the result is true.
  work.exec_params("DELETE FROM sessions WHERE player_id = $1 AND ended_at IS NOT NULL", playerId);
  return work.exec_params(
                 "UPDATE sessions SET ended_at = $2 WHERE player_id = $1 AND ended_at IS NULL",
                 playerId, now)
             .affected_rows() > 0;
}

// Storage over a pool of connections. An operation passes a body to Single (one statement) or
// Transact (several that belong together), and both go through Run, which borrows the connection,
// commits and turns exceptions into errors. A body may run more than once, so it must build its
// result afresh and reset whatever it changes outside itself. Operations that must not overlap for
// one player first lock that player's row.
class PgStorage final : public Storage {
 public:
  PgStorage(const std::string& url, const PgOptions& options)
      : pool_(url, options.poolSize, options.acquireTimeout) {}

  std::string_view kind() const override { return "postgresql"; }

  // Runs `body` in one transaction, committed when it succeeds and did not ask for a rollback;
  // a transaction that lost a race runs again.
  template <class T, class F>
  Result<T> Transact(std::string_view what, F&& body) {
    return Run<T>(what, true, std::forward<F>(body));
  }

  // Runs a body of one statement without a transaction around it: one round trip instead of
  // three. A single statement sees one consistent state, and commits by itself, all or nothing.
  template <class T, class F>
  Result<T> Single(std::string_view what, F&& body) {
    return Run<T>(what, false, std::forward<F>(body));
  }

  // Runs the body until it returns, fails for good or has used up kAttempts. Only a transaction
  // the server rolled back or a unique violation leads to another round, which borrows a
  // connection anew. An Error returned by the body is passed on as it is and never retried.
  template <class T, class F>
  Result<T> Run(std::string_view what, bool transaction, F&& body) {
    for (int attempt = 1;; ++attempt) {
      // Declared outside the try block, so the handlers can still reach it, and the transaction
      // object is gone before the connection goes back.
      Result<Pool::Lease> lease = pool_.Acquire();
      if (!lease) return lease.error();
      try {
        if (!transaction) {
          pqxx::nontransaction single(*lease.value());
          Tx tx{single};
          return body(tx);
        }
        pqxx::work work(*lease.value());
        Tx tx{work};
        Result<T> result = body(tx);
        // Without a commit, the destructor of work rolls everything back, so a body that returns
        // an Error leaves no changes behind.
        if (result.ok() && !tx.rollback) work.commit();
        return result;
      } catch (const pqxx::broken_connection& e) {
        // The handlers for particular failures must stand before the one for std::exception, which
        // would otherwise catch these too.
        lease.value().Discard();
        return Failed(what, e);
      } catch (const pqxx::in_doubt_error& e) {
        // The commit may or may not have happened: not retried, and the connection is not
        // trusted again.
        lease.value().Discard();
        return Failed(what, e);
      } catch (const pqxx::transaction_rollback& e) {
        // Attempts 1 and 2 fall out of the handler into the next round; the third returns the
        // error.
        if (attempt >= kAttempts) return Failed(what, e);
      } catch (const pqxx::unique_violation& e) {
        if (attempt >= kAttempts) return Failed(what, e);
      } catch (const std::exception& e) {
        return Failed(what, e);
      }
    }
  }

  Result<int> SchemaVersion() override {
    return Single<int>("reading the schema version",
                       [](Tx& tx) -> Result<int> { return ReadVersion(tx.work); });
  }

  static int ReadVersion(pqxx::transaction_base& work) {
    // to_regclass gives NULL for a missing table instead of failing, so a fresh database reads as
    // version 0.
    if (!work.exec_prepared1("schema_table")[0].as<bool>()) return 0;
    const pqxx::result r = work.exec_prepared("schema_version");
    return r.empty() ? 0 : r[0][0].as<int>();
  }

  // Brings the schema up to the last listed version. A database at version 1 with three migrations
  // does nothing in the first pass, applies 2 and 3 in the next two and is only checked in the
  // fourth. An empty list still gets that one check, with 0 as the newest version.
  Status Migrate(std::span<const Migration> migrations) {
    const int latest = migrations.empty() ? 0 : migrations.back().version;
    for (std::size_t i = 0; i <= migrations.size(); ++i) {
      // One pass per migration, each in its own transaction; the last pass only checks.
      const Migration* m = i < migrations.size() ? &migrations[i] : nullptr;
      Result<bool> step = Transact<bool>("migrating", [&](Tx& tx) -> Result<bool> {
        // Held until the transaction ends. The version must be read after it: a server that waited
        // here then sees what the one before it committed, and skips that migration.
        tx.work.exec_prepared("migration_lock", kMigrationLock);
        const int current = ReadVersion(tx.work);
        // Tested before anything is changed, so a database from a newer build is left as it was.
        if (current > latest)
          return Error{ErrorCode::IncompatibleStore,
                       "the database has schema version " + std::to_string(current) +
                           " but this build knows only up to " + std::to_string(latest)};
        // In the last pass m is null; in the others, this skips what the database already has.
        if (!m || m->version <= current) return false;
        // At version 1, migration 3 is refused, since the tables of 2 would be missing.
        if (m->version != current + 1)
          return Error{ErrorCode::StorageError, "migration " + std::to_string(m->version) +
                                                    " cannot follow version " +
                                                    std::to_string(current)};
        // Made in the same transaction as the first migration, so a failure leaves neither behind.
        // The CHECK keeps the table to a single row.
        if (current == 0)
          tx.work.exec(
              "CREATE TABLE schema_version (id INTEGER PRIMARY KEY CHECK (id = 1), "
              "version INTEGER NOT NULL); INSERT INTO schema_version VALUES (1, 0);");
        try {
          // Errors are caught here to name the migration. As the body then returns an Error, the
          // step is rolled back and Run does not repeat it.
          tx.work.exec(std::string(m->sql));
        } catch (const pqxx::sql_error& e) {
          return Error{ErrorCode::StorageError,
                       "migration " + std::to_string(m->version) + " failed: " + e.what()};
        }
        // PostgreSQL's table changes are transactional, so the new tables and the new version
        // number are committed together or not at all.
        tx.work.exec_prepared("set_schema_version", m->version);
        return true;
      });
      if (!step) return step.error();
      // m is not null here, because the body returns true only after testing it.
      if (step.value()) spdlog::info("backend: database migrated to schema version {}", m->version);
    }
    return {};
  }

  Result<bool> PlayerExists(std::string_view playerId) override {
    return Single<bool>("looking up a player", [&](Tx& tx) -> Result<bool> {
      return !tx.work.exec_prepared("player_exists", std::string(playerId)).empty();
    });
  }

  Result<std::optional<std::string>> FindLogin(LoginKind kind, std::string_view key) override {
    return Single<std::optional<std::string>>(
        "signing in", [&](Tx& tx) -> Result<std::optional<std::string>> {
          // Any kind other than Device is looked up among the social logins.
          return FirstText(tx.work.exec_prepared(
              kind == LoginKind::Device ? "find_device" : "find_social", Bytes(key)));
        });
  }

  // Returns the login's owner and whether the account is new. A login that exists already is
  // answered with its present owner and false, so repeating the call makes no second player.
  Result<CreatedAccount> CreateAccount(LoginKind kind, std::string_view key, std::int64_t now,
                                       const PlayerIdSource& drawId) override {
    const bool device = kind == LoginKind::Device;
    return Transact<CreatedAccount>("creating an account", [&](Tx& tx) -> Result<CreatedAccount> {
      if (auto owner =
              FirstText(tx.work.exec_prepared(device ? "find_device" : "find_social", Bytes(key))))
        return CreatedAccount{*owner, false};
      Result<std::string> id = NewPlayer(tx.work, now, drawId);
      if (!id) return id.error();
      // A concurrent request for the same login waits here for the first to finish and then
      // inserts nothing.
      if (tx.work.exec_prepared(device ? "add_device" : "add_social", Bytes(key), id.value())
              .affected_rows() == 0) {
        // Another request won the login, so the player row inserted above must not remain. The
        // query below still works before the rollback: at PostgreSQL's default isolation, a new
        // statement sees what others have committed by then.
        tx.rollback = true;
        auto owner =
            FirstText(tx.work.exec_prepared(device ? "find_device" : "find_social", Bytes(key)));
        if (!owner) return Error{ErrorCode::StorageError, "a login vanished while it was made"};
        return CreatedAccount{*owner, false};
      }
      return CreatedAccount{id.value(), true};
    });
  }

  Result<std::optional<EmailLogin>> FindEmailLogin(std::string_view email) override {
    return Single<std::optional<EmailLogin>>(
        "e-mail sign-in", [&](Tx& tx) -> Result<std::optional<EmailLogin>> {
          const pqxx::result r = tx.work.exec_prepared("find_email", Bytes(email));
          if (r.empty()) return std::optional<EmailLogin>();
          return std::optional<EmailLogin>(
              EmailLogin{r[0][0].as<std::string>(), r[0][1].as<std::string>()});
        });
  }

  // Unlike CreateAccount, this does not name the owner of a taken address: the caller gets a
  // default CreatedAccount, whether the address was found at the start or lost to a concurrent
  // registration.
  Result<CreatedAccount> CreateEmailAccount(std::string_view email, std::string_view passwordHash,
                                            std::int64_t now,
                                            const PlayerIdSource& drawId) override {
    return Transact<CreatedAccount>("registration", [&](Tx& tx) -> Result<CreatedAccount> {
      if (!tx.work.exec_prepared("find_email", Bytes(email)).empty()) return CreatedAccount{};
      // The player must exist before the login row, whose foreign key points to it.
      Result<std::string> id = NewPlayer(tx.work, now, drawId);
      if (!id) return id.error();
      if (tx.work.exec_prepared("add_email", Bytes(email), std::string(passwordHash), id.value())
              .affected_rows() == 0) {
        tx.rollback = true;  // another registration took the address meanwhile
        return CreatedAccount{};
      }
      return CreatedAccount{id.value(), true};
    });
  }

  // An address without a login matches no row, and the call still succeeds.
  Status SetPasswordHash(std::string_view email, std::string_view passwordHash) override {
    return Done(Single<bool>("storing a password hash", [&](Tx& tx) -> Result<bool> {
      tx.work.exec_prepared("set_hash", Bytes(email), std::string(passwordHash));
      return true;
    }));
  }

  // Ties a social login to a player. A login held by another player is left alone unless force is
  // set; then it moves, and that player's id goes to previousOwner. In the other successful
  // outcomes previousOwner receives an empty string.
  Result<LinkOutcome> LinkSocial(std::string_view playerId, std::string_view socialId, bool force,
                                 std::string* previousOwner) override {
    std::string previous;
    Result<LinkOutcome> outcome =
        Transact<LinkOutcome>("linking", [&](Tx& tx) -> Result<LinkOutcome> {
          // previous lives outside the body, so an owner noted by an attempt that was rolled back
          // must be cleared before the next.
          previous.clear();
          // Two links for the same player take turns here, as that player can hold only one social
          // login.
          tx.work.exec_prepared("lock_player", std::string(playerId));
          // The row lock keeps the present owner from changing until this transaction ends.
          if (auto owner = FirstText(tx.work.exec_prepared("lock_social", Bytes(socialId)))) {
            if (*owner == playerId) return LinkOutcome::AlreadyLinked;
            if (!force) return LinkOutcome::LinkedElsewhere;
            previous = *owner;
          }
          // Both columns are unique, so two rows may stand in the way: this login at its old
          // owner, and another login of this player. Both go before the insert.
          tx.work.exec_prepared("drop_social", Bytes(socialId), std::string(playerId));
          // A login nobody holds has no row to lock, so two players can both reach this insert.
          // The loser gets a unique violation, Run starts it again, and lock_social then finds the
          // winner.
          tx.work.exec_prepared("link_social", Bytes(socialId), std::string(playerId));
          return LinkOutcome::Linked;
        });
    if (outcome && previousOwner) *previousOwner = previous;
    return outcome;
  }

  Status SetDisplayName(std::string_view playerId, std::string_view name) override {
    return Done(Single<bool>("setting the display name", [&](Tx& tx) -> Result<bool> {
      tx.work.exec_prepared("set_name", std::string(playerId), Bytes(name));
      return true;
    }));
  }

  // With includePrivate set, the condition holds for every entry of the player; otherwise only
  // public ones come back. An unknown player gives an empty map, not an error.
  Result<RecordMap> ReadRecord(std::string_view playerId, bool includePrivate) override {
    return Single<RecordMap>("reading a record", [&](Tx& tx) -> Result<RecordMap> {
      RecordMap record;
      for (const auto& row :
           tx.work.exec_prepared("read_record", std::string(playerId), includePrivate))
        record[FromBytes(row[0])] =
            RecordValue{FromBytes(row[1]), row[2].as<std::int64_t>(), row[3].as<bool>()};
      return record;
    });
  }

  // Applies the changes as a whole or not at all. An existing key gets the new value, time and
  // visibility; keys not named in changes stay as they are.
  Result<RecordWrite> WriteRecord(std::string_view playerId, const RecordChanges& changes,
                                  bool isPublic, std::int64_t now,
                                  const RecordBounds& bounds) override {
    return Transact<RecordWrite>("updating a record", [&](Tx& tx) -> Result<RecordWrite> {
      // Writers of one record take turns from here, so the measure below stays true.
      tx.work.exec_prepared("lock_player", std::string(playerId));
      for (const auto& [key, value] : changes)
        tx.work.exec_prepared("upsert_entry", std::string(playerId), Bytes(key), Bytes(value), now,
                              isPublic);
      // Measured after the writes, so a replaced value counts once, at its new size. With maxKeys
      // 10 and 9 keys stored, one replaced and one new key make 10 and pass; two new ones make 11
      // and are refused.
      const pqxx::row measure = tx.work.exec_prepared1("measure_record", std::string(playerId));
      const auto keys = measure[0].as<std::int64_t>();
      const auto bytes = measure[1].as<std::int64_t>();
      RecordWrite outcome = RecordWrite::Written;
      // Keys are tested first, so a record over both limits reports TooManyKeys.
      if (static_cast<std::size_t>(keys) > bounds.maxKeys)
        outcome = RecordWrite::TooManyKeys;
      else if (static_cast<std::size_t>(bytes) > bounds.maxBytes)
        outcome = RecordWrite::TooManyBytes;
      // A refusal is a successful Result, which Run would commit, so the rollback must be asked
      // for.
      tx.rollback = outcome != RecordWrite::Written;
      return outcome;
    });
  }

  // Friends come in the order they were added, because the query sorts by the identity column.
  Result<std::vector<FriendEntry>> ListFriends(std::string_view playerId) override {
    return Single<std::vector<FriendEntry>>(
        "reading friends", [&](Tx& tx) -> Result<std::vector<FriendEntry>> {
          std::vector<FriendEntry> friends;
          for (const auto& row : tx.work.exec_prepared("list_friends", std::string(playerId)))
            friends.push_back({row[0].as<std::string>(), FromBytes(row[1])});
          return friends;
        });
  }

  // True means the friend is on the list afterwards, false that the list is full.
  Result<bool> AddFriend(std::string_view playerId, std::string_view friendId, std::int64_t now,
                         std::size_t maxFriends) override {
    return Transact<bool>("adding a friend", [&](Tx& tx) -> Result<bool> {
      // Without this lock, two adds could both count one free place and both fill it.
      tx.work.exec_prepared("lock_friends", std::string(playerId));
      const pqxx::row count =
          tx.work.exec_prepared1("count_friends", std::string(playerId), std::string(friendId));
      // Tested before the limit, so adding a present friend again succeeds even on a full list.
      // This count is 0 or 1, as the pair is unique.
      if (count[1].as<std::int64_t>() != 0) return true;  // on the list already
      // With maxFriends 2, a list of 1 takes another and a list of 2 refuses.
      if (static_cast<std::size_t>(count[0].as<std::int64_t>()) >= maxFriends) return false;
      // An id without a player row, or the player's own id, breaks a constraint of the table and
      // comes back as a StorageError.
      tx.work.exec_prepared("add_friend", std::string(playerId), std::string(friendId), now);
      return true;
    });
  }

  // Removes one direction only: the friend's own list keeps its entry. Removing someone who is not
  // on the list succeeds as well.
  Status RemoveFriend(std::string_view playerId, std::string_view friendId) override {
    return Done(Single<bool>("removing a friend", [&](Tx& tx) -> Result<bool> {
      tx.work.exec_prepared("remove_friend", std::string(playerId), std::string(friendId));
      return true;
    }));
  }

  // The session statements are not prepared with the others: a connection is prepared before
  // the migration that makes their table may have run.
  Result<bool> BeginSession(std::string_view playerId, std::string_view sessionId,
                            std::string_view ticketHash, std::int64_t now) override {
    // Returns whether an earlier live session was ended to make way for this one.
    return Transact<bool>("opening a session", [&](Tx& tx) -> Result<bool> {
      // Sign-ins of one player take turns on its row, so one session stays live.
      tx.work.exec_prepared("lock_player", std::string(playerId));
      // Must precede the insert, because the sessions_one_live index allows one session per player
      // without an end time.
      const bool ended = EndLiveSession(tx.work, std::string(playerId), now);
      tx.work.exec_params(
          "INSERT INTO sessions (session_id, player_id, ticket_hash, created_at) "
          "VALUES ($1, $2, $3, $4)",
          std::string(sessionId), std::string(playerId), std::string(ticketHash), now);
      return ended;
    });
  }

  // An ended session is found too, with its flag set, so the caller can tell it from a ticket that
  // matches nothing.
  Result<std::optional<SessionRow>> FindSession(std::string_view ticketHash) override {
    return Single<std::optional<SessionRow>>(
        "checking a session", [&](Tx& tx) -> Result<std::optional<SessionRow>> {
          const pqxx::result r = tx.work.exec_params(
              "SELECT session_id, player_id, ended_at IS NOT NULL FROM sessions "
              "WHERE ticket_hash = $1",
              std::string(ticketHash));
          if (r.empty()) return std::optional<SessionRow>{};
          return std::optional<SessionRow>(
              SessionRow{r[0][0].as<std::string>(), r[0][1].as<std::string>(), r[0][2].as<bool>()});
        });
  }

  // Pairs of player id and session id, at most one for each player thanks to the sessions_one_live
  // index.
  Result<std::vector<std::pair<std::string, std::string>>> LiveSessions() override {
    using Live = std::vector<std::pair<std::string, std::string>>;
    return Single<Live>("reading the sessions", [&](Tx& tx) -> Result<Live> {
      Live live;
      for (const auto& row :
           tx.work.exec_params("SELECT player_id, session_id FROM sessions WHERE ended_at IS NULL"))
        live.emplace_back(row[0].as<std::string>(), row[1].as<std::string>());
      return live;
    });
  }

  // A player has one pending reset at most: a new token overwrites the old one, which then matches
  // nothing.
  Status SavePasswordReset(std::string_view playerId, std::string_view tokenHash, std::int64_t now,
                           std::int64_t expiresAt) override {
    return Done(Transact<bool>("saving a password reset", [&](Tx& tx) -> Result<bool> {
      // Clears expired resets of all players, not just this one. The bound mirrors the lookups:
      // with expires_at 100, a token is still found at 99, and from 100 on it is not found and may
      // be deleted.
      tx.work.exec_params("DELETE FROM password_resets WHERE expires_at <= $1", now);
      tx.work.exec_params(
          "INSERT INTO password_resets (player_id, token_hash, created_at, expires_at) "
          "VALUES ($1, $2, $3, $4) ON CONFLICT (player_id) DO UPDATE SET "
          "token_hash = EXCLUDED.token_hash, created_at = EXCLUDED.created_at, "
          "expires_at = EXCLUDED.expires_at",
          std::string(playerId), std::string(tokenHash), now, expiresAt);
      return true;
    }));
  }

  // Only looks and does not use the token up; CompletePasswordReset does that.
  Result<std::optional<std::string>> FindPasswordReset(std::string_view tokenHash,
                                                       std::int64_t now) override {
    return Single<std::optional<std::string>>(
        "checking a password reset", [&](Tx& tx) -> Result<std::optional<std::string>> {
          return FirstText(tx.work.exec_params(
              "SELECT player_id FROM password_resets WHERE token_hash = $1 AND expires_at > $2",
              std::string(tokenHash), now));
        });
  }

  // Uses up the token, stores the new hash and ends the player's live session in one transaction.
  // If a later step fails, the delete is undone as well and the token can be used again.
  Result<std::optional<ResetDone>> CompletePasswordReset(std::string_view tokenHash,
                                                         std::string_view passwordHash,
                                                         std::int64_t now) override {
    return Transact<std::optional<ResetDone>>(
        "resetting a password", [&](Tx& tx) -> Result<std::optional<ResetDone>> {
          // The delete decides: of two uses of one token, only one finds its row.
          auto player = FirstText(tx.work.exec_params(
              "DELETE FROM password_resets WHERE token_hash = $1 AND expires_at > $2 "
              "RETURNING player_id",
              std::string(tokenHash), now));
          // A token that is unknown, expired or already used ends here with the same empty result.
          if (!player) return std::optional<ResetDone>{};
          // EndLiveSession needs this lock; it also makes a sign-in running at the same time wait
          // its turn.
          tx.work.exec_prepared("lock_player", *player);
          tx.work.exec_params("UPDATE email_logins SET password_hash = $2 WHERE player_id = $1",
                              *player, std::string(passwordHash));
          const bool ended = EndLiveSession(tx.work, *player, now);
          return std::optional<ResetDone>(ResetDone{*player, ended});
        });
  }

 private:
  // Inserts a player under a freshly drawn id and returns that id. It works inside the caller's
  // transaction, so the row disappears if the caller rolls back.
  static Result<std::string> NewPlayer(pqxx::transaction_base& work, std::int64_t now,
                                       const PlayerIdSource& drawId) {
    for (int attempt = 0; attempt < kPlayerIdAttempts; ++attempt) {
      const std::string id = drawId();
      // ON CONFLICT DO NOTHING reports a taken id as 0 rows. A plain insert would raise an error
      // and leave the transaction unusable for another draw.
      if (work.exec_prepared("new_player", id, now).affected_rows() == 1) return id;
      spdlog::info("backend: player id {} is taken; drawing another", id);
    }
    return Error{ErrorCode::StorageError, "no free player id found"};
  }

  Pool pool_;
};

}  // namespace

// The span points at a constant array that lives as long as the program, so callers may keep it.
std::span<const Migration> PgSchemaMigrations() {
  return kMigrations;
}

// Migrating borrows the first connection, so a wrong URL or an unreachable server is reported here
// and not at the first request.
Result<std::unique_ptr<Storage>> OpenPgStorage(const std::string& url, const PgOptions& options) {
  auto storage = std::make_unique<PgStorage>(url, options);
  if (Status s =
          storage->Migrate(options.migrations.empty() ? PgSchemaMigrations() : options.migrations);
      !s)
    return s.error();
  return Result<std::unique_ptr<Storage>>(std::move(storage));
}

}  // namespace kestrova::backend
