// kestrova-server's own social network as an OAuth 2.0 authorization server (RFC 6749): the
// authorization code grant for public clients with PKCE (RFC 7636, S256 only), redirects only to
// loopback addresses (RFC 8252) or a client's configured exact ones, codes that are single-use
// and short-lived, bearer access tokens (RFC 6750) that are random, kept only as hashes, expire
// and can be revoked (RFC 7009). This is the logic without HTTP (SocialService serves it);
// time and randomness are injectable so tests are deterministic.
//
// Thread-safe: requests of several worker threads and the backend's token checks run at once.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/api/rate_limiter.h"
#include "server/backend/hash_pool.h"
#include "server/backend/result.h"
#include "server/backend/social_network.h"
#include "server/backend/sources.h"
#include "server/social/directory.h"

namespace kestrova::social {

struct ProviderOptions {
  int codeSeconds = 60;             // an authorization code's life
  int tokenSeconds = 3600;          // an access token's life
  int requestSeconds = 600;         // a login page's life (the request it carries)
  std::size_t maxRequests = 10000;  // login pages waiting for their form
  std::size_t maxCodes = 10000;
  std::size_t maxTokens = 100000;
  std::size_t maxRequestsKept = 10000;  // invitations and shares remembered, per user 100
  backend::UnixClock clock;             // default: the system's
  backend::RandomSource random;         // default: the operating system's
  // Argon2id at libsodium's interactive cost unless set (tests use the minimum cost).
  std::optional<backend::PasswordHasher> hasher;
  backend::HashPoolConfig hashPool{2, std::chrono::milliseconds(2000)};
  api::LimitPolicy limits;  // the login form's, per address and per login
  // Login pages opened per address, so nobody fills the pages' table for everyone else.
  api::Bucket pagesPerAddress{30, 0.5};
  api::RateLimiter::Clock limiterClock;
};

// The query of an authorization request.
struct AuthorizeRequest {
  std::string responseType, clientId, redirectUri, state, scope, codeChallenge, codeChallengeMethod;
};

// What the authorization endpoint (and the login form) answers.
struct AuthorizeOutcome {
  enum class Kind {
    LoginPage,  // show the form for `requestId` (with `message`, if any)
    Redirect,   // send the browser to `location` (the client's redirect with code or error)
    ErrorPage,  // no trustworthy redirect address: show `message` and stop
    Limited,    // too many attempts: the form again, after `retryAfter` seconds
  };
  Kind kind = Kind::ErrorPage;
  std::string requestId;
  std::string clientId;  // whose request the page asks consent for
  std::string location;
  std::string message;
  int retryAfter = 0;  // Limited, or an ErrorPage of too many pages: seconds to wait
};

struct TokenRequest {
  std::string grantType, code, redirectUri, clientId, codeVerifier;
};

// An answer of the token endpoint: the token or an RFC 6749 error (5.2).
struct TokenOutcome {
  int status = 200;
  std::string error;  // empty: success
  std::string description;
  std::string accessToken;
  std::string userId;
  std::string scope;
  int expiresIn = 0;
};

// One invitation to the game (an app request) or one share.
struct SentRequest {
  std::string id;
  std::vector<std::string> to;
};

class OAuthProvider {
 public:
  static constexpr std::size_t kMaxStateBytes = 512;
  static constexpr std::size_t kMaxScopeBytes = 256;
  static constexpr std::size_t kMaxPasswordBytes = 256;
  static constexpr std::size_t kMaxMessageBytes = 1000;
  static constexpr std::size_t kMaxRecipients = 50;

  OAuthProvider(SocialDirectory directory, ProviderOptions options = {});
  ~OAuthProvider();
  OAuthProvider(const OAuthProvider&) = delete;
  OAuthProvider& operator=(const OAuthProvider&) = delete;

  // GET /authorize: check the request; a good one is kept for its login page. `address` is
  // the browser's, for the limit on pages.
  AuthorizeOutcome Authorize(const AuthorizeRequest& request, std::string_view address = {});
  // The login form of a kept request: a right password redirects with a code; `address` is
  // the browser's, for the rate limits. Blocks while the password is checked.
  AuthorizeOutcome SubmitLogin(std::string_view requestId, std::string_view login,
                               std::string_view password, std::string_view address);
  // The form's cancel button: the client hears access_denied.
  AuthorizeOutcome Deny(std::string_view requestId);
  // POST /token.
  TokenOutcome ExchangeCode(const TokenRequest& request);
  // RFC 7009: the token stops working at once; an unknown one is no error.
  void Revoke(std::string_view accessToken);
  // The user id a live token was issued for.
  backend::Result<std::string> Verify(std::string_view accessToken) const;
  // For the backend: its check of a social access token, bound to this provider (which must
  // outlive it).
  backend::SocialTokenVerifier Verifier() const;

  const SocialDirectory& directory() const { return directory_; }

  // Graph writes: an invitation from `userId` to friends of its own, a shared link.
  backend::Result<SentRequest> SendAppRequest(const std::string& userId, std::string_view message,
                                              const std::vector<std::string>& to);
  backend::Result<std::string> Share(const std::string& userId, std::string_view link,
                                     std::string_view title);
  // The invitations a user received, newest last (for tests and operators).
  std::vector<SentRequest> RequestsTo(const std::string& userId) const;

  // Tokens, codes and pages held now (expired ones are swept as new ones arrive).
  std::size_t TokenCount() const;

 private:
  struct Pending;
  struct Code;
  struct Token;

  std::string RandomText();  // 256 bits, base64url
  std::int64_t Now() const { return clock_(); }
  void SweepLocked(std::int64_t now);
  AuthorizeOutcome RedirectWithError(const std::string& redirectUri, const std::string& state,
                                     std::string_view error, std::string_view description) const;
  bool RedirectAllowed(const SocialClient& client, std::string_view uri) const;

  SocialDirectory directory_;
  ProviderOptions options_;
  backend::UnixClock clock_;
  backend::RandomSource random_;
  backend::HashPool hashPool_;
  api::RateLimiter limiter_;
  api::RateLimiter pageLimiter_;
  std::string dummyHash_;  // an unknown login costs as much as a wrong password
  std::once_flag dummyOnce_;

  mutable std::mutex mutex_;
  std::map<std::string, Pending, std::less<>> pending_;  // by request id
  std::map<std::string, Code, std::less<>> codes_;       // by the code's hash
  std::map<std::string, Token, std::less<>> tokens_;     // by the token's hash
  std::map<std::string, std::vector<SentRequest>, std::less<>> received_;
  std::size_t receivedCount_ = 0;
  std::uint64_t nextRequest_ = 1;
};

// The SHA-256 of the verifier, base64url without padding (RFC 7636 4.2).
std::string PkceChallenge(std::string_view verifier);
// True for a redirect address of the loopback interface (http only, an IP literal, any port).
bool IsLoopbackRedirect(std::string_view uri);

}  // namespace kestrova::social
