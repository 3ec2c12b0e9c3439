// The backend's operations on its SQLite database.
#include "server/backend/backend_store.h"

#include <sodium.h>
#include <spdlog/spdlog.h>

#include <array>

#include "server/backend/schema.h"
#include "server/backend/sqlite_db.h"
#include "server/backend/validation.h"

namespace kestrova::backend {
namespace {

// Retries when a drawn id is taken; with 64-bit ids a second draw is already rare.
constexpr int kPlayerIdAttempts = 16;

// The configured hasher, or Argon2id at the configured cost.
PasswordHasher HasherOf(const BackendConfig& config) {
  if (config.hasher.hash && config.hasher.verify) return config.hasher;
  return PasswordHasher::Argon2id(config.passwordCost);
}

// Refused input from outside: logged, and nothing was changed.
Error Refuse(ErrorCode code, std::string message) {
  spdlog::warn("backend: refused ({}): {}", ErrorCodeName(code), message);
  return Error{code, std::move(message)};
}

Error StorageFailure(Error error) {
  spdlog::error("backend: {}", error.message);
  return error;
}

}  // namespace

std::string_view ErrorCodeName(ErrorCode code) {
  switch (code) {
    case ErrorCode::InvalidInput:
      return "InvalidInput";
    case ErrorCode::InvalidCredentials:
      return "InvalidCredentials";
    case ErrorCode::AccountNotFound:
      return "AccountNotFound";
    case ErrorCode::PlayerNotFound:
      return "PlayerNotFound";
    case ErrorCode::EmailTaken:
      return "EmailTaken";
    case ErrorCode::NotSignedIn:
      return "NotSignedIn";
    case ErrorCode::TooManyKeys:
      return "TooManyKeys";
    case ErrorCode::RecordFull:
      return "RecordFull";
    case ErrorCode::TitleMismatch:
      return "TitleMismatch";
    case ErrorCode::SocialTokenRejected:
      return "SocialTokenRejected";
    case ErrorCode::SocialAccountLinked:
      return "SocialAccountLinked";
    case ErrorCode::CannotFriendSelf:
      return "CannotFriendSelf";
    case ErrorCode::TokenInvalid:
      return "TokenInvalid";
    case ErrorCode::TokenExpired:
      return "TokenExpired";
    case ErrorCode::TokenWrongApp:
      return "TokenWrongApp";
    case ErrorCode::Misconfigured:
      return "Misconfigured";
    case ErrorCode::IncompatibleStore:
      return "IncompatibleStore";
    case ErrorCode::StorageError:
      return "StorageError";
    case ErrorCode::Busy:
      return "Busy";
    case ErrorCode::TooManyFriends:
      return "TooManyFriends";
  }
  return "Unknown";
}

Result<std::unique_ptr<BackendStore>> BackendStore::Open(BackendConfig config) {
  if (sodium_init() < 0) return Error{ErrorCode::Misconfigured, "libsodium cannot start"};
  auto db = sql::Database::Open(config.databasePath, config.busyTimeoutMs);
  if (!db) return StorageFailure(db.error());
  if (Status s = ApplyMigrations(*db.value(), SchemaMigrations()); !s) {
    spdlog::error("backend: {} ({})", s.error().message, config.databasePath);
    return s.error();
  }
  return Result<std::unique_ptr<BackendStore>>(
      std::unique_ptr<BackendStore>(new BackendStore(std::move(config), std::move(db).value())));
}

BackendStore::BackendStore(BackendConfig config, std::unique_ptr<sql::Database> db)
    : config_(std::move(config)),
      db_(std::move(db)),
      signer_(TokenSecrets{config_.tokenSecret, config_.previousTokenSecrets},
              config_.clock ? config_.clock : SystemClock(), config_.tokenLifetimeSeconds),
      hashPool_(config_.hashPool, HasherOf(config_)) {
  if (!config_.clock) config_.clock = SystemClock();
  if (!config_.random) config_.random = SecureRandom();
  {
    // A hash of a random password at the same cost as every stored one.
    std::array<unsigned char, 16> raw{};
    randombytes_buf(raw.data(), raw.size());
    dummyHash_ = HasherOf(config_).hash(
        std::string_view(reinterpret_cast<const char*>(raw.data()), raw.size()));
    if (dummyHash_.empty())
      spdlog::warn("backend: cannot hash at the configured cost; sign-ins will fail");
  }
  if (!config_.socialVerifier) {
    // A source of its own, seeded from the store's: the two are used under different locks.
    ownSocial_ = std::make_unique<SocialNetworkStandIn>(SeededRandom(config_.random()));
    config_.socialVerifier = ownSocial_->Verifier();
  }
  if (config_.tokenSecret.size() < TokenSigner::kMinSecretBytes)
    spdlog::warn("backend: no token secret of at least {} bytes is set; tokens are refused",
                 TokenSigner::kMinSecretBytes);
}

BackendStore::~BackendStore() = default;

int BackendStore::schemaVersion() const {
  std::lock_guard lock(mutex_);
  Result<int> version = SchemaVersion(*db_);
  return version ? version.value() : -1;
}

Status BackendStore::CheckTitle(std::string_view titleId) const {
  if (!config_.titleId.empty() && titleId != config_.titleId)
    return Refuse(ErrorCode::TitleMismatch, "unknown title id");
  return {};
}

Result<bool> BackendStore::PlayerExists(std::string_view playerId) {
  sql::Query q = db_->Prepare("SELECT 1 FROM players WHERE player_id = ?1;");
  q.Bind(1, playerId);
  const bool found = q.Next();
  if (q.failed()) return StorageFailure(db_->Failure("looking up a player"));
  return found;
}

Status BackendStore::CheckCaller(std::string_view caller) {
  if (!IsPlayerId(caller)) return Refuse(ErrorCode::NotSignedIn, "not signed in");
  Result<bool> exists = PlayerExists(caller);
  if (!exists) return exists.error();
  if (!exists.value()) return Refuse(ErrorCode::NotSignedIn, "not signed in");
  return {};
}

Result<std::string> BackendStore::CreatePlayer() {
  for (int attempt = 0; attempt < kPlayerIdAttempts; ++attempt) {
    const std::string id = FormatPlayerId(config_.random());
    sql::Query q = db_->Prepare(
        "INSERT INTO players (player_id, created_at) VALUES (?1, ?2) "
        "ON CONFLICT (player_id) DO NOTHING;");
    q.Bind(1, id).Bind(2, config_.clock());
    if (!q.Run()) return StorageFailure(db_->Failure("creating a player"));
    if (sqlite3_changes(db_->handle()) == 1) return id;
    spdlog::info("backend: player id {} is taken; drawing another", id);
  }
  return StorageFailure(Error{ErrorCode::StorageError, "no free player id found"});
}

Result<LoginOutcome> BackendStore::LoginWithDeviceKey(std::string_view titleId,
                                                      std::string_view deviceKey,
                                                      bool createIfMissing) {
  if (Status s = CheckTitle(titleId); !s) return s.error();
  if (deviceKey.empty() || deviceKey.size() > kMaxDeviceKeyBytes || HasControlCharacters(deviceKey))
    return Refuse(ErrorCode::InvalidInput, "malformed device key");
  std::lock_guard lock(mutex_);
  {
    sql::Query q = db_->Prepare("SELECT player_id FROM device_logins WHERE device_key = ?1;");
    q.Bind(1, deviceKey);
    if (q.Next()) return LoginOutcome{q.Text(0), false};
    if (q.failed()) return StorageFailure(db_->Failure("device sign-in"));
  }
  if (!createIfMissing) return Refuse(ErrorCode::AccountNotFound, "no account for this device");
  sql::Transaction tx(*db_);
  if (!tx.begun()) return StorageFailure(db_->Failure("device sign-in"));
  Result<std::string> id = CreatePlayer();
  if (!id) return id.error();
  sql::Query q = db_->Prepare("INSERT INTO device_logins (device_key, player_id) VALUES (?1, ?2);");
  q.Bind(1, deviceKey).Bind(2, id.value());
  if (!q.Run() || !tx.Commit()) return StorageFailure(db_->Failure("creating a device account"));
  spdlog::info("backend: new device account {}", id.value());
  return LoginOutcome{id.value(), true};
}

Result<LoginOutcome> BackendStore::LoginWithEmail(std::string_view titleId, std::string_view email,
                                                  std::string_view password) {
  if (Status s = CheckTitle(titleId); !s) return s.error();
  const Error wrong{ErrorCode::InvalidCredentials, "Invalid email or password"};
  const auto address = NormalizeEmail(email);
  if (!address || password.empty() || password.size() > kMaxPasswordBytes)
    return Refuse(wrong.code, wrong.message);
  std::string hash;
  std::string playerId;
  {
    std::lock_guard lock(mutex_);
    sql::Query q =
        db_->Prepare("SELECT password_hash, player_id FROM email_logins WHERE email = ?1;");
    q.Bind(1, *address);
    if (q.Next()) {
      hash = q.Text(0);
      playerId = q.Text(1);
    } else if (q.failed()) {
      return StorageFailure(db_->Failure("e-mail sign-in"));
    }
  }
  // Hashing is slow on purpose; other requests go on meanwhile. An unknown address is checked
  // against the dummy hash, so its answer takes as long as a wrong password's.
  const bool known = !playerId.empty();
  Result<bool> matches = hashPool_.Verify(known ? hash : dummyHash_, password);
  if (!matches) return matches.error();
  if (!known || !matches.value()) return Refuse(wrong.code, wrong.message);
  if (hashPool_.NeedsRehash(hash)) {
    // The hash predates the current cost: store a new one while the password is at hand.
    Result<std::string> fresh = hashPool_.Hash(password);
    std::lock_guard lock(mutex_);
    sql::Query q = db_->Prepare("UPDATE email_logins SET password_hash = ?1 WHERE email = ?2;");
    if (fresh) q.Bind(1, fresh.value()).Bind(2, *address);
    if (!fresh || !q.Run()) spdlog::warn("backend: could not renew a password hash");
  }
  return LoginOutcome{playerId, false};
}

Result<LoginOutcome> BackendStore::RegisterWithEmail(std::string_view titleId,
                                                     std::string_view email,
                                                     std::string_view password) {
  if (Status s = CheckTitle(titleId); !s) return s.error();
  const auto address = NormalizeEmail(email);
  if (!address) return Refuse(ErrorCode::InvalidInput, "Invalid email address");
  if (password.size() < kMinPasswordBytes)
    return Refuse(ErrorCode::InvalidInput, "Password must have at least 6 characters");
  if (password.size() > kMaxPasswordBytes)
    return Refuse(ErrorCode::InvalidInput, "Password must have at most 128 characters");
  const Error taken{ErrorCode::EmailTaken, "Email address already registered"};
  auto isTaken = [&]() -> Result<bool> {
    sql::Query q = db_->Prepare("SELECT 1 FROM email_logins WHERE email = ?1;");
    q.Bind(1, *address);
    const bool found = q.Next();
    if (q.failed()) return StorageFailure(db_->Failure("registration"));
    return found;
  };
  {
    // Checked first so a taken address costs no hashing.
    std::lock_guard lock(mutex_);
    Result<bool> already = isTaken();
    if (!already) return already.error();
    if (already.value()) return Refuse(taken.code, taken.message);
  }
  Result<std::string> hashed = hashPool_.Hash(password);
  if (!hashed) {
    if (hashed.error().code == ErrorCode::Busy) return hashed.error();
    return StorageFailure(hashed.error());
  }
  const std::string& hash = hashed.value();
  std::lock_guard lock(mutex_);
  sql::Transaction tx(*db_);
  if (!tx.begun()) return StorageFailure(db_->Failure("registration"));
  // Another registration may have taken the address while this one was hashing.
  Result<bool> already = isTaken();
  if (!already) return already.error();
  if (already.value()) return Refuse(taken.code, taken.message);
  Result<std::string> id = CreatePlayer();
  if (!id) return id.error();
  sql::Query q = db_->Prepare(
      "INSERT INTO email_logins (email, password_hash, player_id) VALUES (?1, ?2, ?3);");
  q.Bind(1, *address).Bind(2, hash).Bind(3, id.value());
  if (!q.Run() || !tx.Commit()) return StorageFailure(db_->Failure("registration"));
  spdlog::info("backend: new e-mail account {}", id.value());
  return LoginOutcome{id.value(), true};
}

Result<LoginOutcome> BackendStore::LoginWithSocialToken(std::string_view titleId,
                                                        std::string_view accessToken,
                                                        bool createIfMissing) {
  if (Status s = CheckTitle(titleId); !s) return s.error();
  if (accessToken.size() > kMaxAccessTokenBytes)
    return Refuse(ErrorCode::InvalidInput, "the access token is too long");
  Result<std::string> social = config_.socialVerifier(accessToken);
  if (!social) return Refuse(ErrorCode::SocialTokenRejected, social.error().message);
  std::lock_guard lock(mutex_);
  {
    sql::Query q = db_->Prepare("SELECT player_id FROM social_logins WHERE social_id = ?1;");
    q.Bind(1, social.value());
    if (q.Next()) return LoginOutcome{q.Text(0), false};
    if (q.failed()) return StorageFailure(db_->Failure("social sign-in"));
  }
  if (!createIfMissing)
    return Refuse(ErrorCode::AccountNotFound, "no account for this social user");
  sql::Transaction tx(*db_);
  if (!tx.begun()) return StorageFailure(db_->Failure("social sign-in"));
  Result<std::string> id = CreatePlayer();
  if (!id) return id.error();
  sql::Query q = db_->Prepare("INSERT INTO social_logins (social_id, player_id) VALUES (?1, ?2);");
  q.Bind(1, social.value()).Bind(2, id.value());
  if (!q.Run() || !tx.Commit()) return StorageFailure(db_->Failure("creating a social account"));
  spdlog::info("backend: new social account {}", id.value());
  return LoginOutcome{id.value(), true};
}

Status BackendStore::LinkSocialAccount(std::string_view caller, std::string_view accessToken,
                                       bool force) {
  if (accessToken.size() > kMaxAccessTokenBytes)
    return Refuse(ErrorCode::InvalidInput, "the access token is too long");
  Result<std::string> social = config_.socialVerifier(accessToken);
  std::lock_guard lock(mutex_);
  if (Status s = CheckCaller(caller); !s) return s;
  if (!social) return Refuse(ErrorCode::SocialTokenRejected, social.error().message);
  sql::Transaction tx(*db_);
  if (!tx.begun()) return StorageFailure(db_->Failure("linking"));
  {
    sql::Query q = db_->Prepare("SELECT player_id FROM social_logins WHERE social_id = ?1;");
    q.Bind(1, social.value());
    if (q.Next()) {
      const std::string owner = q.Text(0);
      if (owner == caller) return {};
      if (!force)
        return Refuse(ErrorCode::SocialAccountLinked,
                      "the social account is linked to another player");
      spdlog::info("backend: social link moves from {} to {}", owner, caller);
    } else if (q.failed()) {
      return StorageFailure(db_->Failure("linking"));
    }
  }
  sql::Query drop =
      db_->Prepare("DELETE FROM social_logins WHERE social_id = ?1 OR player_id = ?2;");
  drop.Bind(1, social.value()).Bind(2, caller);
  if (!drop.Run()) return StorageFailure(db_->Failure("linking"));
  sql::Query add =
      db_->Prepare("INSERT INTO social_logins (social_id, player_id) VALUES (?1, ?2);");
  add.Bind(1, social.value()).Bind(2, caller);
  if (!add.Run() || !tx.Commit()) return StorageFailure(db_->Failure("linking"));
  return {};
}

Status BackendStore::SetDisplayName(std::string_view caller, std::string_view name) {
  if (name.empty() || name.size() > kMaxDisplayNameBytes || HasControlCharacters(name))
    return Refuse(ErrorCode::InvalidInput, "a display name has 1 to 64 printable bytes");
  std::lock_guard lock(mutex_);
  if (Status s = CheckCaller(caller); !s) return s;
  sql::Query q = db_->Prepare("UPDATE players SET display_name = ?1 WHERE player_id = ?2;");
  q.Bind(1, name).Bind(2, caller);
  if (!q.Run()) return StorageFailure(db_->Failure("setting the display name"));
  return {};
}

Result<RecordMap> BackendStore::GetRecord(std::string_view caller, std::string_view playerId) {
  if (!IsPlayerId(playerId)) return Refuse(ErrorCode::InvalidInput, "malformed player id");
  std::lock_guard lock(mutex_);
  if (Status s = CheckCaller(caller); !s) return s.error();
  const bool own = caller == playerId;
  if (!own) {
    Result<bool> exists = PlayerExists(playerId);
    if (!exists) return exists.error();
    if (!exists.value()) return Refuse(ErrorCode::PlayerNotFound, "no such player");
  }
  sql::Query q = db_->Prepare(
      "SELECT key, value, last_updated, is_public FROM record_entries "
      "WHERE player_id = ?1 AND (is_public = 1 OR ?2 = 1);");
  q.Bind(1, playerId).Bind(2, std::int64_t{own ? 1 : 0});
  RecordMap record;
  while (q.Next()) record[q.Text(0)] = RecordValue{q.Text(1), q.Int(2), q.Int(3) != 0};
  if (q.failed()) return StorageFailure(db_->Failure("reading a record"));
  return record;
}

Status BackendStore::UpdateRecord(std::string_view caller, const RecordChanges& changes,
                                  bool isPublic) {
  const RecordLimits& limits = config_.limits;
  if (changes.size() > limits.maxKeysPerUpdate)
    return Refuse(ErrorCode::TooManyKeys, "an update holds at most " +
                                              std::to_string(limits.maxKeysPerUpdate) +
                                              " keys, not " + std::to_string(changes.size()));
  for (const auto& [key, value] : changes) {
    if (key.empty() || key.size() > limits.maxKeyBytes || HasControlCharacters(key))
      return Refuse(
          ErrorCode::InvalidInput,
          "a record key has 1 to " + std::to_string(limits.maxKeyBytes) + " printable bytes");
    if (value.size() > limits.maxValueBytes)
      return Refuse(ErrorCode::InvalidInput, "the value of '" + key + "' is longer than " +
                                                 std::to_string(limits.maxValueBytes) + " bytes");
  }
  std::lock_guard lock(mutex_);
  if (Status s = CheckCaller(caller); !s) return s;
  if (changes.empty()) return {};
  sql::Transaction tx(*db_);
  if (!tx.begun()) return StorageFailure(db_->Failure("updating a record"));
  const std::int64_t now = config_.clock();
  for (const auto& [key, value] : changes) {
    sql::Query q = db_->Prepare(
        "INSERT INTO record_entries (player_id, key, value, last_updated, is_public) "
        "VALUES (?1, ?2, ?3, ?4, ?5) ON CONFLICT (player_id, key) DO UPDATE SET "
        "value = excluded.value, last_updated = excluded.last_updated, "
        "is_public = excluded.is_public;");
    q.Bind(1, caller).Bind(2, key).Bind(3, value).Bind(4, now).Bind(5,
                                                                    std::int64_t{isPublic ? 1 : 0});
    if (!q.Run()) return StorageFailure(db_->Failure("updating a record"));
  }
  {
    sql::Query count = db_->Prepare(
        "SELECT count(*), coalesce(sum(length(CAST(key AS BLOB)) + length(CAST(value AS BLOB))), "
        "0) "
        "FROM record_entries WHERE player_id = ?1;");
    count.Bind(1, caller);
    if (!count.Next()) return StorageFailure(db_->Failure("updating a record"));
    if (static_cast<std::size_t>(count.Int(0)) > limits.maxKeysPerRecord)
      return Refuse(ErrorCode::RecordFull,
                    "a record holds at most " + std::to_string(limits.maxKeysPerRecord) + " keys");
    if (static_cast<std::size_t>(count.Int(1)) > limits.maxRecordBytes)
      return Refuse(ErrorCode::RecordFull, "a record holds at most " +
                                               std::to_string(limits.maxRecordBytes) +
                                               " bytes of keys and values");
  }
  if (!tx.Commit()) return StorageFailure(db_->Failure("updating a record"));
  return {};
}

Result<std::vector<FriendEntry>> BackendStore::GetFriends(std::string_view caller,
                                                          bool /*includeSocialFriends*/) {
  std::lock_guard lock(mutex_);
  if (Status s = CheckCaller(caller); !s) return s.error();
  sql::Query q = db_->Prepare(
      "SELECT f.friend_id, p.display_name FROM friends f "
      "JOIN players p ON p.player_id = f.friend_id WHERE f.player_id = ?1 ORDER BY f.id;");
  q.Bind(1, caller);
  std::vector<FriendEntry> friends;
  while (q.Next()) friends.push_back({q.Text(0), q.Text(1)});
  if (q.failed()) return StorageFailure(db_->Failure("reading friends"));
  return friends;
}

Status BackendStore::AddFriend(std::string_view caller, std::string_view friendId) {
  if (!IsPlayerId(friendId)) return Refuse(ErrorCode::InvalidInput, "malformed player id");
  std::lock_guard lock(mutex_);
  if (Status s = CheckCaller(caller); !s) return s;
  if (friendId == caller)
    return Refuse(ErrorCode::CannotFriendSelf, "a player cannot befriend itself");
  Result<bool> exists = PlayerExists(friendId);
  if (!exists) return exists.error();
  if (!exists.value()) return Refuse(ErrorCode::PlayerNotFound, "no such player");
  {
    // A friend already on the list may be added again; a new one needs room.
    sql::Query count = db_->Prepare(
        "SELECT count(*), coalesce(sum(friend_id = ?2), 0) FROM friends WHERE player_id = ?1;");
    count.Bind(1, caller).Bind(2, friendId);
    if (!count.Next()) return StorageFailure(db_->Failure("adding a friend"));
    if (count.Int(1) == 0 && static_cast<std::size_t>(count.Int(0)) >= config_.limits.maxFriends)
      return Refuse(
          ErrorCode::TooManyFriends,
          "a friends list holds at most " + std::to_string(config_.limits.maxFriends) + " players");
  }
  sql::Query q = db_->Prepare(
      "INSERT INTO friends (player_id, friend_id, added_at) VALUES (?1, ?2, ?3) "
      "ON CONFLICT (player_id, friend_id) DO NOTHING;");
  q.Bind(1, caller).Bind(2, friendId).Bind(3, config_.clock());
  if (!q.Run()) return StorageFailure(db_->Failure("adding a friend"));
  return {};
}

Status BackendStore::RemoveFriend(std::string_view caller, std::string_view friendId) {
  if (!IsPlayerId(friendId)) return Refuse(ErrorCode::InvalidInput, "malformed player id");
  std::lock_guard lock(mutex_);
  if (Status s = CheckCaller(caller); !s) return s;
  sql::Query q = db_->Prepare("DELETE FROM friends WHERE player_id = ?1 AND friend_id = ?2;");
  q.Bind(1, caller).Bind(2, friendId);
  if (!q.Run()) return StorageFailure(db_->Failure("removing a friend"));
  return {};
}

Status BackendStore::SendRecoveryEmail(std::string_view email, std::string_view titleId) {
  if (Status s = CheckTitle(titleId); !s) return s;
  const auto address = NormalizeEmail(email);
  if (!address) return Refuse(ErrorCode::InvalidInput, "Invalid email address");
  std::lock_guard lock(mutex_);
  sql::Query q = db_->Prepare("SELECT player_id FROM email_logins WHERE email = ?1;");
  q.Bind(1, *address);
  if (!q.Next()) {
    if (q.failed()) return StorageFailure(db_->Failure("account recovery"));
    return Refuse(ErrorCode::AccountNotFound, "Account with specified email doesn't exist");
  }
  if (outbox_.size() >= kOutboxCapacity) outbox_.erase(outbox_.begin());
  outbox_.push_back({*address, "Kestrova account recovery",
                     "Someone asked to recover the Kestrova account of this address (player " +
                         q.Text(0) + "). If it was not you, ignore this message.",
                     config_.clock()});
  return {};
}

Result<std::string> BackendStore::IssueToken(std::string_view caller, std::string_view appId) {
  if (!IsValidAppId(appId)) return Refuse(ErrorCode::InvalidInput, "malformed application id");
  {
    std::lock_guard lock(mutex_);
    if (Status s = CheckCaller(caller); !s) return s.error();
  }
  Result<std::string> token = signer_.Issue(caller, appId);
  if (!token) spdlog::error("backend: cannot issue a token: {}", token.error().message);
  return token;
}

Result<std::string> BackendStore::VerifyToken(std::string_view token,
                                              std::string_view appId) const {
  Result<std::string> player = signer_.Verify(token, appId);
  if (!player) spdlog::warn("backend: token refused: {}", player.error().message);
  return player;
}

std::vector<OutboxMessage> BackendStore::Outbox() const {
  std::lock_guard lock(mutex_);
  return outbox_;
}

}  // namespace kestrova::backend
