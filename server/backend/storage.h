// Where the backend keeps its data. BackendStore decides what may happen (checks, refusals,
// hashing, tokens); a Storage only reads and writes, each operation all or nothing. Two stores
// implement it: SQLite (the embedded default, sqlite_storage.h) and PostgreSQL
// (server/pgstore). Every operation is thread-safe and returns a result without throwing; a
// failure of the database itself is a StorageError and changed nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "server/backend/result.h"

namespace kestrova::backend {

struct RecordValue {
  std::string value;
  std::int64_t lastUpdated = 0;  // UnixClock seconds
  bool isPublic = true;
};
using RecordMap = std::map<std::string, RecordValue>;
using RecordChanges = std::vector<std::pair<std::string, std::string>>;

struct FriendEntry {
  std::string playerId;
  std::string displayName;
};

// One schema step, the same version numbers in every store (each store has its own SQL).
struct Migration {
  int version;           // 1, 2, ... in order; a migration never changes once released
  std::string_view sql;  // fixed text, run in one transaction with the version bump
};

// Ways into an account that are a key alone (no password).
enum class LoginKind { Device, Social };

struct EmailLogin {
  std::string passwordHash;
  std::string playerId;
};

struct CreatedAccount {
  std::string playerId;  // empty when an e-mail address was taken
  bool created = false;
};

enum class LinkOutcome {
  Linked,          // the social id now opens the player's account
  AlreadyLinked,   // it did already; nothing changed
  LinkedElsewhere  // it opens another account and force was not set; nothing changed
};

// What a record may hold after a write.
struct RecordBounds {
  std::size_t maxKeys;
  std::size_t maxBytes;  // of its keys and values together
};

enum class RecordWrite {
  Written,
  TooManyKeys,  // the record would hold more than maxKeys keys; nothing was written
  TooManyBytes  // or more than maxBytes bytes; nothing was written
};

// A sign-in session as stored: only the hash of its ticket is kept.
struct SessionRow {
  std::string sessionId;
  std::string playerId;
  bool ended = false;  // a later sign-in of the account ended it
};

// A password reset that was carried out.
struct ResetDone {
  std::string playerId;
  bool endedSession = false;  // the account's live session was ended with it
};

// A fresh candidate player id per call; a store draws again when one is taken.
using PlayerIdSource = std::function<std::string()>;

class Storage {
 public:
  // Draws of a player id before account creation gives up.
  static constexpr int kPlayerIdAttempts = 16;

  virtual ~Storage() = default;

  // "sqlite" or "postgresql".
  virtual std::string_view kind() const = 0;
  virtual Result<int> SchemaVersion() = 0;

  virtual Result<bool> PlayerExists(std::string_view playerId) = 0;

  // The account a device key or social id opens, if any.
  virtual Result<std::optional<std::string>> FindLogin(LoginKind kind, std::string_view key) = 0;
  // A new player with this login, in one transaction. When another request created the same
  // login first, nothing is created and its player comes back with created = false.
  virtual Result<CreatedAccount> CreateAccount(LoginKind kind, std::string_view key,
                                               std::int64_t now, const PlayerIdSource& drawId) = 0;

  virtual Result<std::optional<EmailLogin>> FindEmailLogin(std::string_view email) = 0;
  // As CreateAccount; a taken address creates nothing and gives an empty player id.
  virtual Result<CreatedAccount> CreateEmailAccount(std::string_view email,
                                                    std::string_view passwordHash, std::int64_t now,
                                                    const PlayerIdSource& drawId) = 0;
  virtual Status SetPasswordHash(std::string_view email, std::string_view passwordHash) = 0;

  // Links the social id to the player, replacing the player's earlier social link; with force,
  // takes it from the account it opened. One transaction. `previousOwner`, when given, learns
  // whom a forced link moved it from.
  virtual Result<LinkOutcome> LinkSocial(std::string_view playerId, std::string_view socialId,
                                         bool force, std::string* previousOwner) = 0;

  virtual Status SetDisplayName(std::string_view playerId, std::string_view name) = 0;

  virtual Result<RecordMap> ReadRecord(std::string_view playerId, bool includePrivate) = 0;
  // Writes every change or none: none when the record would then be past its bounds. Writes to
  // one record take turns, so the bounds hold for concurrent writers too.
  virtual Result<RecordWrite> WriteRecord(std::string_view playerId, const RecordChanges& changes,
                                          bool isPublic, std::int64_t now,
                                          const RecordBounds& bounds) = 0;

  // In the order added, with each friend's display name.
  virtual Result<std::vector<FriendEntry>> ListFriends(std::string_view playerId) = 0;
  // Adding twice keeps the first; removing an absent friend is no change. Both players exist.
  // False (nothing written) when the friend is new and the list holds maxFriends already; adds
  // to one list take turns, so the bound holds for concurrent adds too.
  virtual Result<bool> AddFriend(std::string_view playerId, std::string_view friendId,
                                 std::int64_t now, std::size_t maxFriends) = 0;
  virtual Status RemoveFriend(std::string_view playerId, std::string_view friendId) = 0;

  // Sessions. A new session for the player, in one transaction: its live session (if any) is
  // marked ended and the ones ended before are forgotten. True when a live one was ended.
  virtual Result<bool> BeginSession(std::string_view playerId, std::string_view sessionId,
                                    std::string_view ticketHash, std::int64_t now) = 0;
  virtual Result<std::optional<SessionRow>> FindSession(std::string_view ticketHash) = 0;
  // Every player's live session: (player id, session id).
  virtual Result<std::vector<std::pair<std::string, std::string>>> LiveSessions() = 0;

  // Password resets of e-mail accounts: at most one pending per player, kept as a hash of its
  // token. Saving one replaces the player's earlier one; resets expired by `now` are forgotten.
  virtual Status SavePasswordReset(std::string_view playerId, std::string_view tokenHash,
                                   std::int64_t now, std::int64_t expiresAt) = 0;
  // The player of a pending reset that has not expired by `now`.
  virtual Result<std::optional<std::string>> FindPasswordReset(std::string_view tokenHash,
                                                               std::int64_t now) = 0;
  // Uses a pending, unexpired reset, in one transaction: it is deleted, the player's e-mail
  // login gets the new hash and the player's live session is ended. Nothing (and no change)
  // when the reset is not pending any more, so of two concurrent uses one wins.
  virtual Result<std::optional<ResetDone>> CompletePasswordReset(std::string_view tokenHash,
                                                                 std::string_view passwordHash,
                                                                 std::int64_t now) = 0;
};

}  // namespace kestrova::backend
