// The backend's data on SQLite.
#include "server/backend/sqlite_storage.h"

#include <spdlog/spdlog.h>

#include <filesystem>
#include <mutex>

#include "server/backend/schema.h"
#include "server/backend/sqlite_db.h"

namespace kestrova::backend {
namespace {

// Runs account, record, friend, session and password-reset requests as prepared SQL on one SQLite
// connection that the object owns. Public methods that touch the database take mutex_ first; the
// private helpers rely on that and lock nothing. Requests made of several dependent statements
// open a transaction, and leaving before Commit drops their writes, so an early return doubles as
// the rollback. Next() gives a row, and failed() tells an error from the end of the rows.
// OpenSqliteStorage checks the file, opens it and applies the migrations before it builds this
// object.
class SqliteStorage final : public Storage {
 public:
  explicit SqliteStorage(std::unique_ptr<sql::Database> db) : db_(std::move(db)) {}

  std::string_view kind() const override { return "sqlite"; }

  Result<int> SchemaVersion() override {
    std::lock_guard lock(mutex_);
    // The qualified name picks the free function; unqualified, this method's own name would hide
    // it.
    return backend::SchemaVersion(*db_);
  }

  Result<bool> PlayerExists(std::string_view playerId) override {
    std::lock_guard lock(mutex_);
    // The lookup lives in a helper without a lock because std::mutex is not recursive: a method
    // that already holds mutex_ must call Exists or Login, not PlayerExists or FindLogin, or it
    // would deadlock.
    return Exists(playerId);
  }

  Result<std::optional<std::string>> FindLogin(LoginKind kind, std::string_view key) override {
    std::lock_guard lock(mutex_);
    return Login(kind, key);
  }

  Result<CreatedAccount> CreateAccount(LoginKind kind, std::string_view key, std::int64_t now,
                                       const PlayerIdSource& drawId) override {
    std::lock_guard lock(mutex_);
    sql::Transaction tx(*db_);
    if (!tx.begun()) return db_->Failure("creating an account");
    // The write lock is held from here, so a login found now stays.
    Result<std::optional<std::string>> existing = Login(kind, key);
    if (!existing) return existing.error();
    // Leaves without a commit, as nothing was written; created = false tells the caller that the
    // login was there before.
    if (existing.value()) return CreatedAccount{*existing.value(), false};
    // The player row goes in before the login row that refers to it. If a later step fails, the
    // transaction takes the player back too, so no player is left without a login.
    Result<std::string> id = NewPlayer(now, drawId);
    if (!id) return id.error();
    sql::Query q =
        db_->Prepare(kind == LoginKind::Device
                         ? "INSERT INTO device_logins (device_key, player_id) VALUES (?1, ?2);"
                         : "INSERT INTO social_logins (social_id, player_id) VALUES (?1, ?2);");
    q.Bind(1, key).Bind(2, id.value());
    // The commit is tried only after the insert succeeded; either failure leaves both tables as
    // they were.
    if (!q.Run() || !tx.Commit()) return db_->Failure("creating an account");
    return CreatedAccount{id.value(), true};
  }

  Result<std::optional<EmailLogin>> FindEmailLogin(std::string_view email) override {
    std::lock_guard lock(mutex_);
    sql::Query q =
        db_->Prepare("SELECT password_hash, player_id FROM email_logins WHERE email = ?1;");
    q.Bind(1, email);
    if (q.Next()) return std::optional<EmailLogin>(EmailLogin{q.Text(0), q.Text(1)});
    // Next() is false both for an unknown address and for an error, so failed() must be asked
    // before "no such login" is reported.
    if (q.failed()) return db_->Failure("e-mail sign-in");
    return std::optional<EmailLogin>();
  }

  Result<CreatedAccount> CreateEmailAccount(std::string_view email, std::string_view passwordHash,
                                            std::int64_t now,
                                            const PlayerIdSource& drawId) override {
    std::lock_guard lock(mutex_);
    sql::Transaction tx(*db_);
    if (!tx.begun()) return db_->Failure("registration");
    {
      sql::Query q = db_->Prepare("SELECT 1 FROM email_logins WHERE email = ?1;");
      q.Bind(1, email);
      // A taken address gives an empty player id, unlike CreateAccount, which returns the existing
      // player: knowing an address alone must not open its account.
      if (q.Next()) return CreatedAccount{};
      if (q.failed()) return db_->Failure("registration");
    }
    Result<std::string> id = NewPlayer(now, drawId);
    if (!id) return id.error();
    sql::Query q = db_->Prepare(
        "INSERT INTO email_logins (email, password_hash, player_id) VALUES (?1, ?2, ?3);");
    q.Bind(1, email).Bind(2, passwordHash).Bind(3, id.value());
    if (!q.Run() || !tx.Commit()) return db_->Failure("registration");
    return CreatedAccount{id.value(), true};
  }

  Status SetPasswordHash(std::string_view email, std::string_view passwordHash) override {
    std::lock_guard lock(mutex_);
    sql::Query q = db_->Prepare("UPDATE email_logins SET password_hash = ?1 WHERE email = ?2;");
    q.Bind(1, passwordHash).Bind(2, email);
    // An address without a login matches no row, and that counts as success here; the caller is
    // not told.
    if (!q.Run()) return db_->Failure("storing a password hash");
    return {};
  }

  Result<LinkOutcome> LinkSocial(std::string_view playerId, std::string_view socialId, bool force,
                                 std::string* previousOwner) override {
    std::lock_guard lock(mutex_);
    sql::Transaction tx(*db_);
    if (!tx.begun()) return db_->Failure("linking");
    // Looks up the present owner inside the transaction, so the decision to refuse or to take over
    // rests on the same state that the delete and insert below change.
    Result<std::optional<std::string>> owner = Login(LoginKind::Social, socialId);
    if (!owner) return owner.error();
    if (owner.value()) {
      if (*owner.value() == playerId) return LinkOutcome::AlreadyLinked;
      if (!force) return LinkOutcome::LinkedElsewhere;
      // Filled before the writes are committed, so the value has meaning only when the result is
      // Linked.
      if (previousOwner) *previousOwner = *owner.value();
    }
    // Clears both sides of the link. If S1 opens player P and S2 opens player Q, a forced link of
    // S2 to P deletes (S2, Q) and (S1, P), then adds (S2, P). P ends with one social login and Q
    // with none. Without the player_id half, P would keep S1 as well.
    sql::Query drop =
        db_->Prepare("DELETE FROM social_logins WHERE social_id = ?1 OR player_id = ?2;");
    drop.Bind(1, socialId).Bind(2, playerId);
    if (!drop.Run()) return db_->Failure("linking");
    sql::Query add =
        db_->Prepare("INSERT INTO social_logins (social_id, player_id) VALUES (?1, ?2);");
    add.Bind(1, socialId).Bind(2, playerId);
    if (!add.Run() || !tx.Commit()) return db_->Failure("linking");
    return LinkOutcome::Linked;
  }

  Status SetDisplayName(std::string_view playerId, std::string_view name) override {
    std::lock_guard lock(mutex_);
    sql::Query q = db_->Prepare("UPDATE players SET display_name = ?1 WHERE player_id = ?2;");
    q.Bind(1, name).Bind(2, playerId);
    // An unknown player id updates no row and still returns success, so a caller that cares has to
    // check for the player first.
    if (!q.Run()) return db_->Failure("setting the display name");
    return {};
  }

  Result<RecordMap> ReadRecord(std::string_view playerId, bool includePrivate) override {
    std::lock_guard lock(mutex_);
    // One statement serves both views: with ?2 = 1 the second half of the OR holds for every row
    // of the player, with ?2 = 0 only public rows pass. A player without entries gives an empty
    // map, not an error.
    sql::Query q = db_->Prepare(
        "SELECT key, value, last_updated, is_public FROM record_entries "
        "WHERE player_id = ?1 AND (is_public = 1 OR ?2 = 1);");
    q.Bind(1, playerId).Bind(2, std::int64_t{includePrivate ? 1 : 0});
    RecordMap record;
    while (q.Next()) record[q.Text(0)] = RecordValue{q.Text(1), q.Int(2), q.Int(3) != 0};
    // Checked after the loop, since an error midway also ends it; without this a partly read
    // record would pass for a whole one.
    if (q.failed()) return db_->Failure("reading a record");
    return record;
  }

  Result<RecordWrite> WriteRecord(std::string_view playerId, const RecordChanges& changes,
                                  bool isPublic, std::int64_t now,
                                  const RecordBounds& bounds) override {
    std::lock_guard lock(mutex_);
    sql::Transaction tx(*db_);
    if (!tx.begun()) return db_->Failure("updating a record");
    // Changes are applied in order as upserts, so a key listed twice ends with its later value. A
    // rewritten key also takes the new time and visibility, while keys not listed keep theirs.
    for (const auto& [key, value] : changes) {
      sql::Query q = db_->Prepare(
          "INSERT INTO record_entries (player_id, key, value, last_updated, is_public) "
          "VALUES (?1, ?2, ?3, ?4, ?5) ON CONFLICT (player_id, key) DO UPDATE SET "
          "value = excluded.value, last_updated = excluded.last_updated, "
          "is_public = excluded.is_public;");
      q.Bind(1, playerId).Bind(2, key).Bind(3, value).Bind(4, now);
      q.Bind(5, std::int64_t{isPublic ? 1 : 0});
      if (!q.Run()) return db_->Failure("updating a record");
    }
    // Lengths in bytes whatever the text holds.
    sql::Query count = db_->Prepare(
        "SELECT count(*), "
        "coalesce(sum(length(CAST(key AS BLOB)) + length(CAST(value AS BLOB))), 0) "
        "FROM record_entries WHERE player_id = ?1;");
    count.Bind(1, playerId);
    // An aggregate without GROUP BY yields one row even for an empty record, so a missing row can
    // only mean a failure.
    if (!count.Next()) return db_->Failure("updating a record");
    // A refusal returns before the commit, so the transaction rolls back.
    if (static_cast<std::size_t>(count.Int(0)) > bounds.maxKeys) return RecordWrite::TooManyKeys;
    if (static_cast<std::size_t>(count.Int(1)) > bounds.maxBytes) return RecordWrite::TooManyBytes;
    if (!tx.Commit()) return db_->Failure("updating a record");
    return RecordWrite::Written;
  }

  Result<std::vector<FriendEntry>> ListFriends(std::string_view playerId) override {
    std::lock_guard lock(mutex_);
    // The sort on f.id gives the order in which the rows were added. The inner join fetches the
    // current display name, so a renamed friend shows up under the new name at once.
    sql::Query q = db_->Prepare(
        "SELECT f.friend_id, p.display_name FROM friends f "
        "JOIN players p ON p.player_id = f.friend_id WHERE f.player_id = ?1 ORDER BY f.id;");
    q.Bind(1, playerId);
    std::vector<FriendEntry> friends;
    while (q.Next()) friends.push_back({q.Text(0), q.Text(1)});
    if (q.failed()) return db_->Failure("reading friends");
    return friends;
  }

  Result<bool> AddFriend(std::string_view playerId, std::string_view friendId, std::int64_t now,
                         std::size_t maxFriends) override {
    std::lock_guard lock(mutex_);
    sql::Transaction tx(*db_);
    if (!tx.begun()) return db_->Failure("adding a friend");
    {
      // A friend already on the list may be added again; a new one needs room.
      sql::Query count = db_->Prepare(
          "SELECT count(*), coalesce(sum(friend_id = ?2), 0) FROM friends WHERE player_id = ?1;");
      // The second column sums a comparison that is 1 for a matching row and 0 otherwise, so a
      // single pass gives both the list's length and whether the friend is on it.
      count.Bind(1, playerId).Bind(2, friendId);
      if (!count.Next()) return db_->Failure("adding a friend");
      // Must come before the room check: with maxFriends = 100 and a full list, adding a present
      // friend again returns true, while a new one finds 100 >= 100 and gets false.
      if (count.Int(1) != 0) return true;
      if (static_cast<std::size_t>(count.Int(0)) >= maxFriends) return false;
    }
    sql::Query q = db_->Prepare(
        "INSERT INTO friends (player_id, friend_id, added_at) VALUES (?1, ?2, ?3) "
        "ON CONFLICT (player_id, friend_id) DO NOTHING;");
    q.Bind(1, playerId).Bind(2, friendId).Bind(3, now);
    if (!q.Run() || !tx.Commit()) return db_->Failure("adding a friend");
    return true;
  }

  Status RemoveFriend(std::string_view playerId, std::string_view friendId) override {
    std::lock_guard lock(mutex_);
    sql::Query q = db_->Prepare("DELETE FROM friends WHERE player_id = ?1 AND friend_id = ?2;");
    q.Bind(1, playerId).Bind(2, friendId);
    // Deleting a friend who is not on the list removes no row and is still a success.
    if (!q.Run()) return db_->Failure("removing a friend");
    return {};
  }

  Result<bool> BeginSession(std::string_view playerId, std::string_view sessionId,
                            std::string_view ticketHash, std::int64_t now) override {
    std::lock_guard lock(mutex_);
    sql::Transaction tx(*db_);
    if (!tx.begun()) return db_->Failure("opening a session");
    // Has to run before the insert, because it ends whatever session of the player is live and
    // would end the new one too. With A ended and B live, opening C deletes A, marks B as ended
    // and leaves C live; the result is true because of B.
    Result<bool> endedOne = EndLiveSession(playerId, now, "opening a session");
    if (!endedOne) return endedOne.error();
    sql::Query add = db_->Prepare(
        "INSERT INTO sessions (session_id, player_id, ticket_hash, created_at) "
        "VALUES (?1, ?2, ?3, ?4);");
    add.Bind(1, sessionId).Bind(2, playerId).Bind(3, ticketHash).Bind(4, now);
    if (!add.Run() || !tx.Commit()) return db_->Failure("opening a session");
    return endedOne.value();
  }

  Result<std::optional<SessionRow>> FindSession(std::string_view ticketHash) override {
    std::lock_guard lock(mutex_);
    // The search does not filter out ended sessions: the row comes back with ended set, so the
    // caller can tell a replaced session from an unknown ticket.
    sql::Query q = db_->Prepare(
        "SELECT session_id, player_id, ended_at IS NOT NULL FROM sessions "
        "WHERE ticket_hash = ?1;");
    q.Bind(1, ticketHash);
    if (!q.Next()) {
      if (q.failed()) return db_->Failure("checking a session");
      return std::optional<SessionRow>{};
    }
    return std::optional<SessionRow>(SessionRow{q.Text(0), q.Text(1), q.Int(2) != 0});
  }

  Result<std::vector<std::pair<std::string, std::string>>> LiveSessions() override {
    std::lock_guard lock(mutex_);
    sql::Query q =
        db_->Prepare("SELECT player_id, session_id FROM sessions WHERE ended_at IS NULL;");
    std::vector<std::pair<std::string, std::string>> live;
    while (q.Next()) live.emplace_back(q.Text(0), q.Text(1));
    if (q.failed()) return db_->Failure("reading the sessions");
    return live;
  }

  Status SavePasswordReset(std::string_view playerId, std::string_view tokenHash, std::int64_t now,
                           std::int64_t expiresAt) override {
    std::lock_guard lock(mutex_);
    sql::Transaction tx(*db_);
    if (!tx.begun()) return db_->Failure("saving a password reset");
    // Clears expired resets of all players, not just this one. A reset lapses at the very second
    // of expires_at: with expires_at = 1000 it is deleted at now = 1000, and the lookups, which
    // ask for expires_at > now, agree.
    sql::Query forget = db_->Prepare("DELETE FROM password_resets WHERE expires_at <= ?1;");
    forget.Bind(1, now);
    if (!forget.Run()) return db_->Failure("saving a password reset");
    // A player's second request overwrites the row, so the earlier token stops matching as soon as
    // this commits.
    sql::Query save = db_->Prepare(
        "INSERT INTO password_resets (player_id, token_hash, created_at, expires_at) "
        "VALUES (?1, ?2, ?3, ?4) ON CONFLICT (player_id) DO UPDATE SET "
        "token_hash = excluded.token_hash, created_at = excluded.created_at, "
        "expires_at = excluded.expires_at;");
    save.Bind(1, playerId).Bind(2, tokenHash).Bind(3, now).Bind(4, expiresAt);
    if (!save.Run() || !tx.Commit()) return db_->Failure("saving a password reset");
    return {};
  }

  Result<std::optional<std::string>> FindPasswordReset(std::string_view tokenHash,
                                                       std::int64_t now) override {
    std::lock_guard lock(mutex_);
    // Only looks: the reset stays pending, and CompletePasswordReset tests the token again itself,
    // since it may lapse or be used in between.
    sql::Query q = db_->Prepare(
        "SELECT player_id FROM password_resets WHERE token_hash = ?1 AND expires_at > ?2;");
    q.Bind(1, tokenHash).Bind(2, now);
    if (q.Next()) return std::optional<std::string>(q.Text(0));
    if (q.failed()) return db_->Failure("checking a password reset");
    return std::optional<std::string>();
  }

  Result<std::optional<ResetDone>> CompletePasswordReset(std::string_view tokenHash,
                                                         std::string_view passwordHash,
                                                         std::int64_t now) override {
    std::lock_guard lock(mutex_);
    sql::Transaction tx(*db_);
    if (!tx.begun()) return db_->Failure("resetting a password");
    std::string player;
    {
      // Repeats the test inside the transaction that deletes the row. A second use of the same
      // token therefore finds nothing and returns an empty optional.
      sql::Query find = db_->Prepare(
          "SELECT player_id FROM password_resets WHERE token_hash = ?1 AND expires_at > ?2;");
      find.Bind(1, tokenHash).Bind(2, now);
      if (!find.Next()) {
        if (find.failed()) return db_->Failure("resetting a password");
        return std::optional<ResetDone>{};
      }
      // Copied into a local because the query ends with this block, while the id is still needed
      // for the statements below.
      player = find.Text(0);
    }
    sql::Query use = db_->Prepare("DELETE FROM password_resets WHERE player_id = ?1;");
    use.Bind(1, player);
    sql::Query set =
        db_->Prepare("UPDATE email_logins SET password_hash = ?2 WHERE player_id = ?1;");
    set.Bind(1, player).Bind(2, passwordHash);
    // Dropping the token and storing the hash stand or fall together: a failed update brings the
    // token back, so the player can try it again.
    if (!use.Run() || !set.Run()) return db_->Failure("resetting a password");
    Result<bool> ended = EndLiveSession(player, now, "resetting a password");
    if (!ended) return ended.error();
    if (!tx.Commit()) return db_->Failure("resetting a password");
    return std::optional<ResetDone>(ResetDone{player, ended.value()});
  }

 private:
  // The rest run with mutex_ held.

  // Ends the player's live session, if any (whether one was ended); sessions ended before it are
  // forgotten, the last keeps answering SessionEnded.
  Result<bool> EndLiveSession(std::string_view playerId, std::int64_t now, const char* doing) {
    // The delete must come before the update. In the other order it would also remove the session
    // just marked as ended, and its ticket would look unknown instead of ended.
    sql::Query forget =
        db_->Prepare("DELETE FROM sessions WHERE player_id = ?1 AND ended_at IS NOT NULL;");
    forget.Bind(1, playerId);
    if (!forget.Run()) return db_->Failure(doing);
    sql::Query end = db_->Prepare(
        "UPDATE sessions SET ended_at = ?2 WHERE player_id = ?1 AND ended_at IS NULL;");
    end.Bind(1, playerId).Bind(2, now);
    if (!end.Run()) return db_->Failure(doing);
    // sqlite3_changes reports on the latest completed write of the connection, so it has to be
    // read right after the update, before another statement runs. It stays dependable because
    // mutex_ is held.
    return sqlite3_changes(db_->handle()) > 0;
  }

  Result<bool> Exists(std::string_view playerId) {
    // Selects a constant, since only the presence of a row matters.
    sql::Query q = db_->Prepare("SELECT 1 FROM players WHERE player_id = ?1;");
    q.Bind(1, playerId);
    const bool found = q.Next();
    if (q.failed()) return db_->Failure("looking up a player");
    return found;
  }

  Result<std::optional<std::string>> Login(LoginKind kind, std::string_view key) {
    // Table and column names cannot be bound as parameters, so the kind chooses between two fixed
    // texts and only the key is bound. Anything other than Device goes to the social table.
    sql::Query q = db_->Prepare(kind == LoginKind::Device
                                    ? "SELECT player_id FROM device_logins WHERE device_key = ?1;"
                                    : "SELECT player_id FROM social_logins WHERE social_id = ?1;");
    q.Bind(1, key);
    if (q.Next()) return std::optional<std::string>(q.Text(0));
    if (q.failed()) return db_->Failure("signing in");
    return std::optional<std::string>();
  }

  // Inside the caller's transaction.
  Result<std::string> NewPlayer(std::int64_t now, const PlayerIdSource& drawId) {
    // Lets the insert itself test whether an id is free: a taken one hits DO NOTHING, changes 0
    // rows and leads to another draw, while a free one changes 1 row and is returned. No separate
    // lookup is needed.
    for (int attempt = 0; attempt < kPlayerIdAttempts; ++attempt) {
      const std::string id = drawId();
      sql::Query q = db_->Prepare(
          "INSERT INTO players (player_id, created_at) VALUES (?1, ?2) "
          "ON CONFLICT (player_id) DO NOTHING;");
      q.Bind(1, id).Bind(2, now);
      if (!q.Run()) return db_->Failure("creating a player");
      if (sqlite3_changes(db_->handle()) == 1) return id;
      spdlog::info("backend: player id {} is taken; drawing another", id);
    }
    // Reached after 16 taken ids in a row. The caller returns the error without committing.
    return Error{ErrorCode::StorageError, "no free player id found"};
  }

  // Also keeps one request's statements out of another's transaction, as both would run on the
  // same connection.
  std::mutex mutex_;  // one connection: requests take turns
  std::unique_ptr<sql::Database> db_;
};

}  // namespace

Result<std::unique_ptr<Storage>> OpenSqliteStorage(const std::string& path, int busyTimeoutMs,
                                                   std::span<const Migration> migrations) {
  // SQLite takes an empty file for a new database, but a database file is never empty once it
  // was made (its first pages may wait in the write-ahead log until a checkpoint): one of
  // 0 bytes without a log lost its contents (a crash while it was copied, a full disk), and
  // starting afresh on it would drop every account for good. It is left as it is.
  if (!path.empty() && path != ":memory:" && path.rfind("file:", 0) != 0) {
    std::error_code ec, walEc;
    // A path that does not exist is not a regular file, so empty is false and a new database can
    // be created there.
    const bool empty = std::filesystem::is_regular_file(path, ec) &&
                       std::filesystem::file_size(path, ec) == 0 && !ec;
    const auto wal = std::filesystem::path(path + "-wal");
    // The log has its own error code, so a missing log cannot disturb the result for the main
    // file. walEc is tested last because file_size returns a huge number on failure, which would
    // pass for a log with content.
    const bool logged =
        std::filesystem::exists(wal, walEc) && std::filesystem::file_size(wal, walEc) > 0 && !walEc;
    // A 0-byte file beside a log with content is opened, since SQLite can recover the data from
    // the log; with an absent or empty log it is refused.
    if (empty && !logged) {
      spdlog::error("backend: {} is empty (0 bytes); it is kept and not opened", path);
      return Error{ErrorCode::StorageError,
                   "the database file is empty (0 bytes), so its contents were lost; it was "
                   "left untouched: restore it from a copy, or move it away to start afresh"};
    }
  }
  auto db = sql::Database::Open(path, busyTimeoutMs);
  if (!db) return db.error();
  // An empty span stands for the built-in migrations, so a caller cannot ask for none at all. On
  // failure db goes out of scope here and no storage is handed out.
  if (Status s = ApplyMigrations(*db.value(), migrations.empty() ? SchemaMigrations() : migrations);
      !s)
    return s.error();
  return Result<std::unique_ptr<Storage>>(
      std::unique_ptr<Storage>(new SqliteStorage(std::move(db).value())));
}

}  // namespace kestrova::backend
