// The backend's operations: checks and refusals here, data access in the store.
#include "server/backend/backend_store.h"

#include <sodium.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <array>

#include "server/backend/sqlite_storage.h"
#include "server/backend/validation.h"

namespace kestrova::backend {
namespace {

// Carries out the account, record, friend, token and recovery operations, checking input before it
// reaches storage_. The sign-in calls find or create an account and pass the outcome to
// BeginSession, which makes the ticket and the live session. liveSessions_ mirrors the store's
// live sessions in memory for IssueToken and VerifyToken; BeginSession and ResetPassword change
// both under sessionsWriteMutex_, taking sessionsMutex_ inside it, and Open fills the map before
// handing the store out. SocialRefusal keeps a verifier's Busy and turns its other errors into
// SocialTokenRejected.
ErrorCode SocialRefusal(ErrorCode verifierCode) {
  return verifierCode == ErrorCode::Busy ? ErrorCode::Busy : ErrorCode::SocialTokenRejected;
}

// The configured hasher, or Argon2id at the configured cost.
PasswordHasher HasherOf(const BackendConfig& config) {
  // A hasher with only one of its two functions set is passed over whole, since hashes made by one
  // have to be checkable by the other.
  if (config.hasher.hash && config.hasher.verify) return config.hasher;
  return PasswordHasher::Argon2id(config.passwordCost);
}

// Refused input from outside: logged, and nothing was changed.
Error Refuse(ErrorCode code, std::string message) {
  // The message goes into the log as well as back to the caller, so it must never hold a password,
  // ticket or token.
  spdlog::warn("backend: refused ({}): {}", ErrorCodeName(code), message);
  return Error{code, std::move(message)};
}

// Logs as an error, not a warning like Refuse, because the fault lies with the store and not with
// the caller's input. The error passes on unchanged.
Error StorageFailure(Error error) {
  spdlog::error("backend: {}", error.message);
  return error;
}

}  // namespace

// The switch has no default, so a compiler can warn when a new code lacks its name. The return
// after it serves values outside the enumeration.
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
    case ErrorCode::SessionEnded:
      return "SessionEnded";
    case ErrorCode::TokenRevoked:
      return "TokenRevoked";
    case ErrorCode::RateLimited:
      return "RateLimited";
    case ErrorCode::Busy:
      return "Busy";
    case ErrorCode::TooManyFriends:
      return "TooManyFriends";
    case ErrorCode::ResetLinkInvalid:
      return "ResetLinkInvalid";
  }
  return "Unknown";
}

Result<std::unique_ptr<BackendStore>> BackendStore::Open(BackendConfig config) {
  if (sodium_init() < 0) return Error{ErrorCode::Misconfigured, "libsodium cannot start"};
  auto storage = OpenSqliteStorage(config.databasePath, config.busyTimeoutMs);
  if (!storage) {
    spdlog::error("backend: {} ({})", storage.error().message, config.databasePath);
    return storage.error();
  }
  return Open(std::move(config), std::move(storage).value());
}

// Takes a store made by the caller, so it starts libsodium itself; sodium_init may be called
// repeatedly and returns 1 when it has already run, which is why only a negative result counts as
// failure.
Result<std::unique_ptr<BackendStore>> BackendStore::Open(BackendConfig config,
                                                         std::unique_ptr<Storage> storage) {
  if (sodium_init() < 0) return Error{ErrorCode::Misconfigured, "libsodium cannot start"};
  if (!storage) return Error{ErrorCode::Misconfigured, "no store"};
  std::unique_ptr<BackendStore> store(new BackendStore(std::move(config), std::move(storage)));
  // The map of live sessions has to be filled before first use: without it, VerifyToken would
  // refuse the tokens of sessions that are still live in the store after a restart.
  if (Status s = store->LoadLiveSessions(); !s) return StorageFailure(s.error());
  return Result<std::unique_ptr<BackendStore>>(std::move(store));
}

// The initialisers read config_ and not `config`, which has been moved from by then. The signer
// gets its default clock here because config_.clock is only filled in later, in the body.
BackendStore::BackendStore(BackendConfig config, std::unique_ptr<Storage> storage)
    : config_(std::move(config)),
      storage_(std::move(storage)),
      signer_(TokenSecrets{config_.tokenSecret, config_.previousTokenSecrets},
              config_.clock ? config_.clock : SystemClock(), config_.tokenLifetimeSeconds),
      hashPool_(config_.hashPool, HasherOf(config_)) {
  SetPublicUrl(config_.publicUrl);
  if (!config_.clock) config_.clock = SystemClock();
  if (!config_.random) config_.random = SecureRandom();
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

// Gives -1 when the store cannot say, so callers must not take the number for a version unchecked.
int BackendStore::schemaVersion() const {
  Result<int> version = storage_->SchemaVersion();
  return version ? version.value() : -1;
}

Status BackendStore::CheckTitle(std::string_view titleId) const {
  // An empty configured title id switches the check off, and every title is then accepted.
  if (!config_.titleId.empty() && titleId != config_.titleId)
    return Refuse(ErrorCode::TitleMismatch, "unknown title id");
  return {};
}

// A malformed id is refused without asking the store. A store that fails gives its own error, so
// trouble with the database does not look to a client like having been signed out.
Status BackendStore::CheckCaller(std::string_view caller) {
  if (!IsPlayerId(caller)) return Refuse(ErrorCode::NotSignedIn, "not signed in");
  Result<bool> exists = storage_->PlayerExists(caller);
  if (!exists) return StorageFailure(exists.error());
  if (!exists.value()) return Refuse(ErrorCode::NotSignedIn, "not signed in");
  return {};
}

std::string BackendStore::DrawPlayerId() {
  // The random source is shared by requests on several threads, and this lock is what keeps its
  // draws apart.
  std::lock_guard lock(randomMutex_);
  return FormatPlayerId(config_.random());
}

Result<LoginOutcome> BackendStore::DeviceLogin(std::string_view titleId, std::string_view deviceKey,
                                               bool createIfMissing) {
  if (Status s = CheckTitle(titleId); !s) return s.error();
  // The size and character checks come before the lookup, so a malformed key can neither be
  // searched for nor become an account's login.
  if (deviceKey.empty() || deviceKey.size() > kMaxDeviceKeyBytes || HasControlCharacters(deviceKey))
    return Refuse(ErrorCode::InvalidInput, "malformed device key");
  Result<std::optional<std::string>> found = storage_->FindLogin(LoginKind::Device, deviceKey);
  if (!found) return StorageFailure(found.error());
  // The false tells the caller that the account already existed; only the creation below can
  // report a new one.
  if (found.value()) return LoginOutcome{*found.value(), false};
  if (!createIfMissing) return Refuse(ErrorCode::AccountNotFound, "no account for this device");
  Result<CreatedAccount> made = storage_->CreateAccount(
      LoginKind::Device, deviceKey, config_.clock(), [this] { return DrawPlayerId(); });
  if (!made) return StorageFailure(made.error());
  if (made.value().created) spdlog::info("backend: new device account {}", made.value().playerId);
  // `created` comes from the store and is not assumed true, since another request with the same
  // key may have made the account after the lookup above.
  return LoginOutcome{made.value().playerId, made.value().created};
}

const std::string& BackendStore::DummyHash() {
  // A hash of a random password at the same cost as every stored one. Made at the first e-mail
  // sign-in rather than at start: a game on its embedded backend would otherwise wait for it
  // before its first frame.
  std::call_once(dummyHashMade_, [this] {
    std::array<unsigned char, 16> raw{};
    randombytes_buf(raw.data(), raw.size());
    dummyHash_ = HasherOf(config_).hash(
        std::string_view(reinterpret_cast<const char*>(raw.data()), raw.size()));
    if (dummyHash_.empty())
      spdlog::warn("backend: cannot hash at the configured cost; sign-ins will fail");
  });
  return dummyHash_;
}

Result<LoginOutcome> BackendStore::EmailSignIn(std::string_view titleId, std::string_view email,
                                               std::string_view password) {
  if (Status s = CheckTitle(titleId); !s) return s.error();
  // One error serves a malformed address, an unknown one and a wrong password, so the answer's
  // text does not tell them apart.
  const Error wrong{ErrorCode::InvalidCredentials, "Invalid email or password"};
  const auto address = NormalizeEmail(email);
  if (!address || password.empty() || password.size() > kMaxPasswordBytes)
    return Refuse(wrong.code, wrong.message);
  // Made before the address is looked up, so that the first sign-in costs the same for a known
  // and an unknown address.
  const std::string& dummy = DummyHash();
  Result<std::optional<EmailLogin>> login = storage_->FindEmailLogin(*address);
  if (!login) return StorageFailure(login.error());
  // Hashing is slow on purpose; other requests go on meanwhile. An unknown address is checked
  // against the dummy hash, so its answer takes as long as a wrong password's.
  const bool known = login.value().has_value();
  // This reference points into `login` or at the dummy hash, and both outlive its uses below.
  const std::string& hash = known ? login.value()->passwordHash : dummy;
  Result<bool> matches = hashPool_.Verify(hash, password);
  if (!matches) return matches.error();
  // `known` has to be tested as well as the match, because a match against the dummy hash belongs
  // to no account and there would be no player id to return.
  if (!known || !matches.value()) return Refuse(wrong.code, wrong.message);
  if (hashPool_.NeedsRehash(hash)) {
    // The hash predates the current cost: store a new one while the password is at hand.
    Result<std::string> fresh = hashPool_.Hash(password);
    // A failure here is only logged: the password was right, the old hash still works, and the
    // next sign-in tries again.
    if (!fresh || !storage_->SetPasswordHash(*address, fresh.value()))
      spdlog::warn("backend: could not renew a password hash");
  }
  return LoginOutcome{login.value()->playerId, false};
}

Result<LoginOutcome> BackendStore::Register(std::string_view titleId, std::string_view email,
                                            std::string_view password) {
  if (Status s = CheckTitle(titleId); !s) return s.error();
  const auto address = NormalizeEmail(email);
  if (!address) return Refuse(ErrorCode::InvalidInput, "Invalid email address");
  // Lengths are counted in bytes, so a letter that takes two bytes in UTF-8 counts twice.
  if (password.size() < kMinPasswordBytes)
    return Refuse(ErrorCode::InvalidInput, "Password must have at least 6 characters");
  if (password.size() > kMaxPasswordBytes)
    return Refuse(ErrorCode::InvalidInput, "Password must have at most 128 characters");
  const Error taken{ErrorCode::EmailTaken, "Email address already registered"};
  {
    // Checked first so a taken address costs no hashing.
    Result<std::optional<EmailLogin>> already = storage_->FindEmailLogin(*address);
    if (!already) return StorageFailure(already.error());
    if (already.value()) return Refuse(taken.code, taken.message);
  }
  Result<std::string> hashed = hashPool_.Hash(password);
  if (!hashed) {
    // Busy means the hashing could not be taken on now, so it goes back as it is, without being
    // logged as a storage failure.
    if (hashed.error().code == ErrorCode::Busy) return hashed.error();
    return StorageFailure(hashed.error());
  }
  // Another registration may take the address while this one is hashing; the store decides.
  Result<CreatedAccount> made = storage_->CreateEmailAccount(
      *address, hashed.value(), config_.clock(), [this] { return DrawPlayerId(); });
  if (!made) return StorageFailure(made.error());
  if (!made.value().created) return Refuse(taken.code, taken.message);
  spdlog::info("backend: new e-mail account {}", made.value().playerId);
  return LoginOutcome{made.value().playerId, true};
}

Result<LoginOutcome> BackendStore::SocialLogin(std::string_view titleId,
                                               std::string_view accessToken, bool createIfMissing) {
  if (Status s = CheckTitle(titleId); !s) return s.error();
  if (accessToken.size() > kMaxAccessTokenBytes)
    return Refuse(ErrorCode::InvalidInput, "the access token is too long");
  // The verifier turns the access token into the social user's id, and it is that id, not the
  // token, that the account is stored under. A new token for the same user therefore finds the
  // same player.
  Result<std::string> social = config_.socialVerifier(accessToken);
  // A network that cannot be reached is Busy (try again), not a verdict on the token.
  if (!social) return Refuse(SocialRefusal(social.error().code), social.error().message);
  Result<std::optional<std::string>> found = storage_->FindLogin(LoginKind::Social, social.value());
  if (!found) return StorageFailure(found.error());
  if (found.value()) return LoginOutcome{*found.value(), false};
  if (!createIfMissing)
    return Refuse(ErrorCode::AccountNotFound, "no account for this social user");
  Result<CreatedAccount> made = storage_->CreateAccount(
      LoginKind::Social, social.value(), config_.clock(), [this] { return DrawPlayerId(); });
  if (!made) return StorageFailure(made.error());
  if (made.value().created) spdlog::info("backend: new social account {}", made.value().playerId);
  return LoginOutcome{made.value().playerId, made.value().created};
}

Status BackendStore::LinkSocialAccount(std::string_view caller, std::string_view accessToken,
                                       bool force) {
  if (accessToken.size() > kMaxAccessTokenBytes)
    return Refuse(ErrorCode::InvalidInput, "the access token is too long");
  Result<std::string> social = config_.socialVerifier(accessToken);
  // The caller is checked before the verifier's result is looked at, so someone not signed in gets
  // NotSignedIn whatever the token was worth.
  if (Status s = CheckCaller(caller); !s) return s;
  // A network that cannot be reached is Busy (try again), not a verdict on the token.
  if (!social) return Refuse(SocialRefusal(social.error().code), social.error().message);
  std::string previous;
  // The store decides in one call whether the link may be made. Without `force`, a social account
  // that belongs to another player gives LinkedElsewhere; when a link is moved, `previous`
  // receives the player who lost it.
  Result<LinkOutcome> linked = storage_->LinkSocial(caller, social.value(), force, &previous);
  if (!linked) return StorageFailure(linked.error());
  if (linked.value() == LinkOutcome::LinkedElsewhere)
    return Refuse(ErrorCode::SocialAccountLinked, "the social account is linked to another player");
  if (!previous.empty()) spdlog::info("backend: social link moved from {} to {}", previous, caller);
  return {};
}

Status BackendStore::SetDisplayName(std::string_view caller, std::string_view name) {
  if (name.empty() || name.size() > kMaxDisplayNameBytes || HasControlCharacters(name))
    return Refuse(ErrorCode::InvalidInput, "a display name has 1 to 64 printable bytes");
  if (Status s = CheckCaller(caller); !s) return s;
  if (Status s = storage_->SetDisplayName(caller, name); !s) return StorageFailure(s.error());
  return {};
}

Result<RecordMap> BackendStore::GetRecord(std::string_view caller, std::string_view playerId) {
  if (!IsPlayerId(playerId)) return Refuse(ErrorCode::InvalidInput, "malformed player id");
  if (Status s = CheckCaller(caller); !s) return s.error();
  // The store is told whether the reader owns the record. For the owner the existence check below
  // is skipped, as CheckCaller has just made it.
  const bool own = caller == playerId;
  if (!own) {
    Result<bool> exists = storage_->PlayerExists(playerId);
    if (!exists) return StorageFailure(exists.error());
    if (!exists.value()) return Refuse(ErrorCode::PlayerNotFound, "no such player");
  }
  Result<RecordMap> record = storage_->ReadRecord(playerId, own);
  if (!record) return StorageFailure(record.error());
  return record;
}

// All keys and values are checked before the store is called, so one bad entry refuses the whole
// update and nothing of it is written. The limits on the record as a whole depend on what is
// already stored, so those are left to WriteRecord.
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
    // The key has passed the control character test by now, so naming it in the message cannot
    // break a log line.
    if (value.size() > limits.maxValueBytes)
      return Refuse(ErrorCode::InvalidInput, "the value of '" + key + "' is longer than " +
                                                 std::to_string(limits.maxValueBytes) + " bytes");
  }
  if (Status s = CheckCaller(caller); !s) return s;
  // An empty update succeeds without a write, but only for a signed-in caller, which is why this
  // follows CheckCaller.
  if (changes.empty()) return {};
  Result<RecordWrite> written =
      storage_->WriteRecord(caller, changes, isPublic, config_.clock(),
                            RecordBounds{limits.maxKeysPerRecord, limits.maxRecordBytes});
  if (!written) return StorageFailure(written.error());
  if (written.value() == RecordWrite::TooManyKeys)
    return Refuse(ErrorCode::RecordFull,
                  "a record holds at most " + std::to_string(limits.maxKeysPerRecord) + " keys");
  if (written.value() == RecordWrite::TooManyBytes)
    return Refuse(ErrorCode::RecordFull, "a record holds at most " +
                                             std::to_string(limits.maxRecordBytes) +
                                             " bytes of keys and values");
  return {};
}

Result<std::vector<FriendEntry>> BackendStore::GetFriends(std::string_view caller,
                                                          bool /*includeSocialFriends*/) {
  if (Status s = CheckCaller(caller); !s) return s.error();
  Result<std::vector<FriendEntry>> friends = storage_->ListFriends(caller);
  if (!friends) return StorageFailure(friends.error());
  return friends;
}

Status BackendStore::AddFriend(std::string_view caller, std::string_view friendId) {
  if (!IsPlayerId(friendId)) return Refuse(ErrorCode::InvalidInput, "malformed player id");
  if (Status s = CheckCaller(caller); !s) return s;
  // Compared before the lookup, so a player's own id gets this answer without another question to
  // the store.
  if (friendId == caller)
    return Refuse(ErrorCode::CannotFriendSelf, "a player cannot befriend itself");
  Result<bool> exists = storage_->PlayerExists(friendId);
  if (!exists) return StorageFailure(exists.error());
  if (!exists.value()) return Refuse(ErrorCode::PlayerNotFound, "no such player");
  // The limit goes into the store's call instead of being counted here first, where two
  // simultaneous requests could both see the last free place. False means that the list is full.
  Result<bool> added =
      storage_->AddFriend(caller, friendId, config_.clock(), config_.limits.maxFriends);
  if (!added) return StorageFailure(added.error());
  if (!added.value())
    return Refuse(
        ErrorCode::TooManyFriends,
        "a friends list holds at most " + std::to_string(config_.limits.maxFriends) + " players");
  return {};
}

Status BackendStore::RemoveFriend(std::string_view caller, std::string_view friendId) {
  if (!IsPlayerId(friendId)) return Refuse(ErrorCode::InvalidInput, "malformed player id");
  if (Status s = CheckCaller(caller); !s) return s;
  if (Status s = storage_->RemoveFriend(caller, friendId); !s) return StorageFailure(s.error());
  return {};
}

Result<std::string> BackendStore::IssueToken(std::string_view caller, std::string_view appId) {
  if (!IsValidAppId(appId)) return Refuse(ErrorCode::InvalidInput, "malformed application id");
  if (Status s = CheckCaller(caller); !s) return s.error();
  std::string session;
  {
    std::lock_guard lock(sessionsMutex_);
    auto it = liveSessions_.find(std::string(caller));
    if (it == liveSessions_.end()) return Refuse(ErrorCode::NotSignedIn, "not signed in");
    // The session id is copied so that signing happens outside the lock. The token carries it, and
    // that ties the token to this one sign-in: a later sign-in replaces the map's entry and
    // VerifyToken then refuses the token.
    session = it->second;
  }
  Result<std::string> token = signer_.Issue(caller, appId, session);
  if (!token) spdlog::error("backend: cannot issue a token: {}", token.error().message);
  return token;
}

Result<std::string> BackendStore::VerifyToken(std::string_view token,
                                              std::string_view appId) const {
  // The signature and the claims are checked first, and only then is the player id in them used to
  // look up the session.
  Result<TokenClaims> claims = signer_.VerifyClaims(token, appId);
  if (!claims) {
    spdlog::warn("backend: token refused: {}", claims.error().message);
    return claims.error();
  }
  {
    std::lock_guard lock(sessionsMutex_);
    auto it = liveSessions_.find(claims.value().playerId);
    // A token without a session id is refused too, as it could not be tied to any live session.
    // The comparison uses the map in memory, so checking a token costs no database access.
    if (claims.value().sessionId.empty() || it == liveSessions_.end() ||
        it->second != claims.value().sessionId)
      return Refuse(ErrorCode::TokenRevoked, "the token's session has ended");
  }
  return std::move(claims).value().playerId;
}

// --- sessions ---------------------------------------------------------------------------------

namespace {

// 32 random bytes become 43 characters of ticket text, well below kMaxTicketText, the bound that
// Authenticate sets before it hashes what a client sent.
constexpr std::size_t kTicketBytes = 32;
constexpr std::size_t kMaxTicketText = 128;

std::string Hex(const unsigned char* data, std::size_t size) {
  // sodium_bin2hex writes a terminating NUL and needs room for it, hence the extra byte that
  // resize then removes. 16 bytes need a buffer of 33 and give 32 characters.
  std::string out(size * 2 + 1, '\0');
  sodium_bin2hex(out.data(), out.size(), data, size);
  out.resize(size * 2);
  return out;
}

// Only this hash is stored: a copy of the database opens no session.
std::string TicketHash(std::string_view ticket) {
  unsigned char digest[crypto_generichash_BYTES];
  crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char*>(ticket.data()),
                     ticket.size(), nullptr, 0);
  return Hex(digest, sizeof digest);
}

// Gives URL-safe Base64 for tickets and reset tokens and hex for session ids, with the bytes drawn
// from libsodium and not from config_.random.
std::string RandomText(std::size_t bytes, bool base64) {
  std::vector<unsigned char> raw(bytes);
  randombytes_buf(raw.data(), raw.size());
  if (!base64) return Hex(raw.data(), raw.size());
  std::string out(sodium_base64_encoded_len(bytes, sodium_base64_VARIANT_URLSAFE_NO_PADDING), '\0');
  sodium_bin2base64(out.data(), out.size(), raw.data(), raw.size(),
                    sodium_base64_VARIANT_URLSAFE_NO_PADDING);
  // sodium_base64_encoded_len counts the terminating NUL, which must not stay in the string: it
  // would become part of the ticket and of its hash.
  out.resize(out.size() - 1);
  return out;
}

}  // namespace

// --- password recovery -------------------------------------------------------------------------

namespace {

// 32 bytes are 256 bits, and at 6 bits a character they need 43 characters; IsResetToken accepts
// no other length.
constexpr std::size_t kResetTokenBytes = 32;
// Its URL-safe Base64 without padding (RandomText's), without the terminating NUL.
constexpr std::size_t kResetTokenText =
    sodium_base64_ENCODED_LEN(kResetTokenBytes, sodium_base64_VARIANT_URLSAFE_NO_PADDING) - 1;
// Malformed, unknown, used and expired tokens all get this one text.
constexpr const char* kResetLinkGone =
    "This link is not valid any more. Ask for a new recovery mail in the game.";

// Turns away what cannot be a token of RandomText's making by length and alphabet, before any
// hashing or database access.
bool IsResetToken(std::string_view token) {
  if (token.size() != kResetTokenText) return false;
  for (unsigned char c : token)
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
          c == '_'))
      return false;
  return true;
}

std::string RecoveryBody(const std::string& link, std::int64_t lifetimeSeconds) {
  if (link.empty())
    return "Someone asked to recover the Kestrova account of this address. If it was not you, "
           "ignore this message.\n";
  // Seconds are rounded down to minutes, but never below 1. 3600 seconds give 60 minutes and read
  // "1 hour", 7200 read "2 hours", and 5400 stay "90 minutes" because 90 is not a whole number of
  // hours.
  const std::int64_t minutes = std::max<std::int64_t>(1, lifetimeSeconds / 60);
  const std::string within =
      minutes % 60 == 0 ? std::to_string(minutes / 60) + (minutes == 60 ? " hour" : " hours")
                        : std::to_string(minutes) + " minutes";
  return "Hello,\n\n"
         "someone asked to reset the password of the Kestrova account of this address.\n"
         "To choose a new password, open this link within " +
         within + ":\n\n" + link +
         "\n\n"
         "The link works once; a newer request replaces it. If it was not you, ignore this "
         "message: your password stays as it is.\n";
}

}  // namespace

// Trailing slashes are dropped because kResetPath is appended straight to this text. The lock is
// needed since the address can be changed while SendRecoveryEmail reads it.
void BackendStore::SetPublicUrl(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  std::lock_guard lock(outboxMutex_);
  publicUrl_ = std::move(url);
}

Status BackendStore::SendRecoveryEmail(std::string_view email, std::string_view titleId) {
  if (Status s = CheckTitle(titleId); !s) return s;
  const auto address = NormalizeEmail(email);
  if (!address) return Refuse(ErrorCode::InvalidInput, "Invalid email address");
  Result<std::optional<EmailLogin>> login = storage_->FindEmailLogin(*address);
  if (!login) return StorageFailure(login.error());
  if (!login.value())
    return Refuse(ErrorCode::AccountNotFound, "Account with specified email doesn't exist");
  const std::string& player = login.value()->playerId;
  std::string base;
  {
    std::lock_guard lock(outboxMutex_);
    // A copy is taken so that neither the store nor the mailer is called with the lock held.
    base = publicUrl_;
  }
  std::string link;
  const std::int64_t now = config_.clock();
  // Without a public address there is nowhere for a link to point, so no token is made or saved,
  // and RecoveryBody falls back to its text without a link.
  if (!base.empty()) {
    const std::string token = RandomText(kResetTokenBytes, true);
    // Only the token's hash is stored; the token itself appears nowhere but in the mail. Saving
    // comes before sending, so a mail that arrives already has a reset the store knows.
    if (Status s = storage_->SavePasswordReset(player, TicketHash(token), now,
                                               now + config_.resetLifetimeSeconds);
        !s)
      return StorageFailure(s.error());
    // The token's alphabet is URL-safe, so it goes into the query without escaping.
    link = base + std::string(kResetPath) + "?token=" + token;
  }
  OutboxMessage message{*address, "Kestrova account recovery",
                        RecoveryBody(link, config_.resetLifetimeSeconds), now};
  if (config_.mailer) {
    // The mailer's own error goes back to the caller. The reset saved above stays in the store,
    // and asking again makes a new one.
    if (Status s = config_.mailer(message); !s) {
      spdlog::warn("backend: the recovery mail for {} was not taken: {}", player,
                   s.error().message);
      return s;
    }
  } else {
    std::lock_guard lock(outboxMutex_);
    // Without a mailer, messages are kept in memory for Outbox. The oldest makes room at capacity,
    // so the list cannot grow without bound.
    if (outbox_.size() >= kOutboxCapacity) outbox_.erase(outbox_.begin());
    outbox_.push_back(std::move(message));
  }
  spdlog::info("backend: recovery mail for {}", player);
  return {};
}

// Only looks the token up and does not use it up, so the page can be shown and reloaded before a
// password is sent.
Status BackendStore::CheckPasswordReset(std::string_view token) {
  if (!IsResetToken(token)) return Refuse(ErrorCode::ResetLinkInvalid, kResetLinkGone);
  Result<std::optional<std::string>> found =
      storage_->FindPasswordReset(TicketHash(token), config_.clock());
  if (!found) return StorageFailure(found.error());
  if (!found.value()) return Refuse(ErrorCode::ResetLinkInvalid, kResetLinkGone);
  return {};
}

Status BackendStore::ResetPassword(std::string_view token, std::string_view newPassword) {
  // A dead link is refused before the slow hashing. The length checks also come before the token
  // is used up, so a password that is too short leaves the link good for another try.
  if (Status s = CheckPasswordReset(token); !s) return s;
  if (newPassword.size() < kMinPasswordBytes)
    return Refuse(ErrorCode::InvalidInput, "Password must have at least 6 characters");
  if (newPassword.size() > kMaxPasswordBytes)
    return Refuse(ErrorCode::InvalidInput, "Password must have at most 128 characters");
  // Hashing runs before sessionsWriteMutex_ is taken, as holding it meanwhile would hold up every
  // sign-in.
  Result<std::string> hashed = hashPool_.Hash(newPassword);
  if (!hashed) {
    if (hashed.error().code == ErrorCode::Busy) return hashed.error();
    return StorageFailure(hashed.error());
  }
  std::optional<ResetDone> done;
  {
    // As a sign-in: the store and the map of live sessions change together.
    std::lock_guard order(sessionsWriteMutex_);
    Result<std::optional<ResetDone>> reset =
        storage_->CompletePasswordReset(TicketHash(token), hashed.value(), config_.clock());
    if (!reset) return StorageFailure(reset.error());
    // Used meanwhile by another request (or expired while hashing).
    if (!reset.value()) return Refuse(ErrorCode::ResetLinkInvalid, kResetLinkGone);
    done = reset.value();
    std::lock_guard sessions(sessionsMutex_);
    // With the entry gone, VerifyToken refuses the tokens of the session that was live until now,
    // and IssueToken gives no new ones until the next sign-in.
    liveSessions_.erase(done->playerId);
  }
  spdlog::info("backend: {} chose a new password through a recovery link", done->playerId);
  // Called after the block because NotifySessionEnded takes sessionsMutex_ itself, and calling it
  // with that lock held would block for good.
  if (done->endedSession) NotifySessionEnded(done->playerId);
  return {};
}

Result<LoginOutcome> BackendStore::LoginWithDeviceKey(std::string_view titleId,
                                                      std::string_view deviceKey,
                                                      bool createIfMissing) {
  return BeginSession(DeviceLogin(titleId, deviceKey, createIfMissing));
}

Result<LoginOutcome> BackendStore::LoginWithEmail(std::string_view titleId, std::string_view email,
                                                  std::string_view password) {
  return BeginSession(EmailSignIn(titleId, email, password));
}

Result<LoginOutcome> BackendStore::LoginWithSocialToken(std::string_view titleId,
                                                        std::string_view accessToken,
                                                        bool createIfMissing) {
  return BeginSession(SocialLogin(titleId, accessToken, createIfMissing));
}

Result<LoginOutcome> BackendStore::RegisterWithEmail(std::string_view titleId,
                                                     std::string_view email,
                                                     std::string_view password) {
  return BeginSession(Register(titleId, email, password));
}

// Replaces the map with what the store holds. An error goes back unlogged because Open logs it.
Status BackendStore::LoadLiveSessions() {
  auto live = storage_->LiveSessions();
  if (!live) return live.error();
  std::lock_guard sessions(sessionsMutex_);
  liveSessions_.clear();
  for (auto& [player, session] : live.value()) liveSessions_[player] = session;
  return {};
}

Result<LoginOutcome> BackendStore::BeginSession(Result<LoginOutcome> signedIn) {
  // A refused sign-in passes straight through, so the four public calls can hand over their result
  // without looking at it.
  if (!signedIn) return signedIn;
  LoginOutcome outcome = std::move(signedIn).value();
  // The ticket is the secret that the client presents, and the store sees only its hash. The
  // session id is a separate draw because it travels inside tokens, where it must not reveal the
  // ticket.
  outcome.ticket = RandomText(kTicketBytes, true);
  outcome.sessionId = RandomText(16, false);
  bool endedOne = false;
  {
    // Sign-ins of one account take turns here, so the later one is the live one in the store
    // and in the map alike.
    std::lock_guard order(sessionsWriteMutex_);
    Result<bool> ended = storage_->BeginSession(outcome.playerId, outcome.sessionId,
                                                TicketHash(outcome.ticket), config_.clock());
    // The map is changed only after the store has accepted the session, so a failed write leaves
    // the earlier session live in the map.
    if (!ended) return StorageFailure(ended.error());
    endedOne = ended.value();
    std::lock_guard sessions(sessionsMutex_);
    liveSessions_[outcome.playerId] = outcome.sessionId;
  }
  if (endedOne) {
    spdlog::info("backend: {} signed in again; the earlier session has ended", outcome.playerId);
    NotifySessionEnded(outcome.playerId);
  }
  return outcome;
}

void BackendStore::NotifySessionEnded(const std::string& playerId) {
  std::function<void(const std::string&)> listener;
  {
    std::lock_guard sessions(sessionsMutex_);
    // The listener is copied and then run without the lock, so it may call back into this class,
    // for example to verify a token or replace itself.
    listener = sessionEnded_;
  }
  if (listener) listener(playerId);
}

Result<SessionInfo> BackendStore::Authenticate(std::string_view ticket) const {
  if (ticket.empty() || ticket.size() > kMaxTicketText)
    return Refuse(ErrorCode::NotSignedIn, "not signed in");
  // The ticket is hashed the same way as when it was stored, and the hash serves as the lookup
  // key. This asks the store and not the map, because the map knows sessions by player and has no
  // tickets.
  auto found = storage_->FindSession(TicketHash(ticket));
  if (!found) return StorageFailure(found.error());
  if (!found.value()) return Refuse(ErrorCode::NotSignedIn, "unknown session ticket");
  // A session that has ended is told apart from an unknown ticket, so a client can learn that
  // another sign-in took its place.
  if (found.value()->ended)
    return Refuse(ErrorCode::SessionEnded,
                  "this account has signed in elsewhere; this session has ended");
  return SessionInfo{found.value()->playerId, found.value()->sessionId};
}

// Holds one listener: a new one replaces the last, and an empty function turns the notice off.
void BackendStore::SetSessionEndedListener(std::function<void(const std::string&)> listener) {
  std::lock_guard sessions(sessionsMutex_);
  sessionEnded_ = std::move(listener);
}

std::vector<OutboxMessage> BackendStore::Outbox() const {
  std::lock_guard lock(outboxMutex_);
  // Returns a copy made under the lock, so the caller can read it while further mails are added.
  return outbox_;
}

}  // namespace kestrova::backend
