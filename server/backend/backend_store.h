// The backend's own logic: accounts and their three ways of signing in, player records, display
// names, friends, account-recovery mail with its password reset and the room/chat tokens. It knows
// nothing of the game, so an in-process client and a network server serve the same logic. Its data
// lives in a Storage (storage.h): SQLite by default, or PostgreSQL (server/pgstore).
//
// Operations that act for a signed-in player take that player's id as `caller`; whoever serves
// the logic (a client holding its sign-in, a server checking a session) vouches for it. Every
// operation returns a result and never throws. The object is thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "server/backend/hash_pool.h"
#include "server/backend/result.h"
#include "server/backend/social_network.h"
#include "server/backend/sources.h"
#include "server/backend/storage.h"
#include "server/backend/token_signer.h"

namespace kestrova::backend {

struct RecordLimits {
  std::size_t maxKeysPerUpdate = 10;
  std::size_t maxKeyBytes = 64;
  // A Base64 JPEG of at most 256 x 256 pixels (the own picture) fits with room to spare.
  std::size_t maxValueBytes = 256 * 1024;
  std::size_t maxKeysPerRecord = 100;
  // Keys and values of one record together: the picture and every other value with room left.
  std::size_t maxRecordBytes = 1024 * 1024;
  std::size_t maxFriends = 500;  // per account
};

// A mail the backend sends (the account-recovery mail). Its body holds a one-time link: whoever
// carries it must not log it.
struct OutboxMessage {
  std::string to;
  std::string subject;
  std::string body;
  std::int64_t sentAt = 0;
};

// Hands a mail over for delivery; an error (Busy: the queue is full) fails the request that
// asked for it. Called outside the store's locks, possibly on several threads at once.
using MailHandOver = std::function<Status(const OutboxMessage&)>;

struct BackendConfig {
  // The SQLite file that Open(config) uses; server/pgstore's OpenStore takes a database URL.
  std::string databasePath = ":memory:";
  // When set, sign-in and recovery requests that name another title are refused.
  std::string titleId;
  // Signs the room and chat tokens; at least TokenSigner::kMinSecretBytes. No default: each
  // installation sets its own (token_secret.h).
  std::string tokenSecret;
  // Earlier secrets whose tokens are still accepted for a while after a rotation.
  std::vector<RetiredSecret> previousTokenSecrets;
  std::int64_t tokenLifetimeSeconds = 24 * 3600;
  PasswordHashCost passwordCost = PasswordHashCost::Interactive();
  HashPoolConfig hashPool;
  PasswordHasher hasher;  // default: Argon2id at passwordCost
  RecordLimits limits;
  int busyTimeoutMs = 5000;
  // The clock and the verifier may run on several threads at once when several threads share
  // the store, so they must be thread-safe; the random source runs under a lock of its own.
  UnixClock clock;                     // default: the system clock
  RandomSource random;                 // player ids; default: SecureRandom()
  SocialTokenVerifier socialVerifier;  // default: the store's own SocialNetworkStandIn
  // Where recovery mail goes; default: the in-memory Outbox() (tests, the game's own process).
  MailHandOver mailer;
  // The address the reset page is reached at from outside, e.g. "https://ludo.example.org"; the
  // mail's link is this + kResetPath + "?token=...". Empty: the recovery mail carries no link
  // and no reset is opened (nothing serves the page). SetPublicUrl changes it later.
  std::string publicUrl;
  std::int64_t resetLifetimeSeconds = 3600;
};

// A successful sign-in. It opened a session: `ticket` authorises the account's other operations
// (Authenticate) until the account signs in again; only a hash of it is stored.
struct LoginOutcome {
  std::string playerId;
  bool newlyCreated = false;
  std::string ticket;
  std::string sessionId;  // not secret: named in the session's tokens
};

// Whom a live ticket signs in.
struct SessionInfo {
  std::string playerId;
  std::string sessionId;
};

class BackendStore {
 public:
  static constexpr std::size_t kMinPasswordBytes = 6;
  static constexpr std::size_t kMaxPasswordBytes = 128;
  static constexpr std::size_t kMaxDeviceKeyBytes = 128;
  static constexpr std::size_t kMaxDisplayNameBytes = 64;
  static constexpr std::size_t kMaxAccessTokenBytes = 2048;  // a social network's access token
  static constexpr std::size_t kOutboxCapacity = 1000;       // oldest messages are dropped beyond
  // The reset page's path on the server (served by server/api).
  static constexpr std::string_view kResetPath = "/v1/password-reset";

  // Opens or creates the SQLite database at config.databasePath and brings its schema up to
  // date.
  static Result<std::unique_ptr<BackendStore>> Open(BackendConfig config);
  // The same logic over an opened store (config.databasePath and busyTimeoutMs are not used).
  static Result<std::unique_ptr<BackendStore>> Open(BackendConfig config,
                                                    std::unique_ptr<Storage> storage);
  ~BackendStore();
  BackendStore(const BackendStore&) = delete;
  BackendStore& operator=(const BackendStore&) = delete;

  // Every sign-in (registration included) opens a session and ends the account's earlier one:
  // its ticket is refused from then on (SessionEnded), its tokens too (TokenRevoked), and the
  // listener hears of it, so that the services can disconnect it.
  Result<LoginOutcome> LoginWithDeviceKey(std::string_view titleId, std::string_view deviceKey,
                                          bool createIfMissing);
  Result<LoginOutcome> LoginWithEmail(std::string_view titleId, std::string_view email,
                                      std::string_view password);
  Result<LoginOutcome> LoginWithSocialToken(std::string_view titleId, std::string_view accessToken,
                                            bool createIfMissing);
  Result<LoginOutcome> RegisterWithEmail(std::string_view titleId, std::string_view email,
                                         std::string_view password);
  // With force, a social account linked to another player moves to the caller; the caller's
  // earlier social link, if any, is replaced.
  Status LinkSocialAccount(std::string_view caller, std::string_view accessToken, bool force);
  Status SetDisplayName(std::string_view caller, std::string_view name);

  // The caller's own record in full; another player's public values only.
  Result<RecordMap> GetRecord(std::string_view caller, std::string_view playerId);
  // Writes the caller's own record: all changes or none.
  Status UpdateRecord(std::string_view caller, const RecordChanges& changes, bool isPublic);

  // Friends in the order they were added. The backend keeps no social-network friends (the
  // social network lists those itself), so the flag changes nothing.
  Result<std::vector<FriendEntry>> GetFriends(std::string_view caller, bool includeSocialFriends);
  // Adding a friend twice is no error; removing one who is not on the list neither.
  Status AddFriend(std::string_view caller, std::string_view friendId);
  Status RemoveFriend(std::string_view caller, std::string_view friendId);

  // Mails the account of a registered address a link that sets a new password. The link holds a
  // random one-time token (only its hash is stored) valid for resetLifetimeSeconds; a newer
  // request replaces it.
  Status SendRecoveryEmail(std::string_view email, std::string_view titleId);
  // Whether a reset token may still be used (ResetLinkInvalid when not); changes nothing.
  Status CheckPasswordReset(std::string_view token);
  // Sets the account's new password (kMinPasswordBytes to kMaxPasswordBytes), uses the token up
  // and ends the account's live session as a sign-in does; the listener hears of it.
  Status ResetPassword(std::string_view token, std::string_view newPassword);
  // The public address of the reset page (see BackendConfig::publicUrl); once the port is known.
  void SetPublicUrl(std::string url);

  // The player and session of a ticket: NotSignedIn for an unknown one, SessionEnded for one
  // whose account has signed in again since.
  Result<SessionInfo> Authenticate(std::string_view ticket) const;
  // Runs, outside the store's lock, with the player whose session a sign-in has just ended.
  void SetSessionEndedListener(std::function<void(const std::string& playerId)> listener);

  // A token for the caller's live session (NotSignedIn when it has none).
  Result<std::string> IssueToken(std::string_view caller, std::string_view appId);
  // Also refuses a token whose session has ended or that names none (TokenRevoked). Touches no
  // database, so an event loop may call it.
  Result<std::string> VerifyToken(std::string_view token, std::string_view appId) const;
  const TokenSigner& tokens() const { return signer_; }
  HashPool::Stats hashing() const { return hashPool_.stats(); }

  // The recovery mail kept in memory when the config names no mailer (the last kOutboxCapacity),
  // oldest first.
  std::vector<OutboxMessage> Outbox() const;
  // The stand-in social network, unless the config brought its own verifier.
  SocialNetworkStandIn* socialNetwork() { return ownSocial_.get(); }
  int schemaVersion() const;
  // "sqlite" or "postgresql".
  std::string_view storageKind() const { return storage_->kind(); }

 private:
  BackendStore(BackendConfig config, std::unique_ptr<Storage> storage);

  Result<LoginOutcome> DeviceLogin(std::string_view titleId, std::string_view deviceKey,
                                   bool createIfMissing);
  Result<LoginOutcome> EmailSignIn(std::string_view titleId, std::string_view email,
                                   std::string_view password);
  Result<LoginOutcome> SocialLogin(std::string_view titleId, std::string_view accessToken,
                                   bool createIfMissing);
  Result<LoginOutcome> Register(std::string_view titleId, std::string_view email,
                                std::string_view password);
  // Opens the session of a successful sign-in, ending the earlier one.
  Result<LoginOutcome> BeginSession(Result<LoginOutcome> signedIn);
  void NotifySessionEnded(const std::string& playerId);
  Status LoadLiveSessions();

  Status CheckTitle(std::string_view titleId) const;
  Status CheckCaller(std::string_view caller);
  // A fresh candidate player id from the configured random source.
  std::string DrawPlayerId();

  BackendConfig config_;
  std::unique_ptr<Storage> storage_;  // thread-safe itself
  std::unique_ptr<SocialNetworkStandIn> ownSocial_;
  TokenSigner signer_;
  HashPool hashPool_;
  // What an unknown address is checked against, so that it costs what a wrong password costs.
  const std::string& DummyHash();
  std::once_flag dummyHashMade_;
  std::string dummyHash_;
  std::mutex randomMutex_;  // the random source need not be thread-safe
  mutable std::mutex outboxMutex_;
  std::vector<OutboxMessage> outbox_;
  std::string publicUrl_;  // under outboxMutex_

  // Each player's live session, as in the database: token checks read this, not the database.
  mutable std::mutex sessionsMutex_;
  std::mutex sessionsWriteMutex_;
  std::unordered_map<std::string, std::string> liveSessions_;
  std::function<void(const std::string&)> sessionEnded_;
};

}  // namespace kestrova::backend
