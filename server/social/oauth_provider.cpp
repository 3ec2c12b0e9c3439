// Authorization requests, codes and tokens of the social network's OAuth 2.0 server.
#include "server/social/oauth_provider.h"

#include <sodium.h>
#include <spdlog/spdlog.h>

#include <algorithm>

#include "platform/http/http_fetch.h"
#include "server/backend/validation.h"

namespace kestrova::social {

using backend::Error;
using backend::ErrorCode;

namespace {

// Runs the authorization code flow with PKCE for one directory of users. Authorize checks a
// request and files it under a random id, SubmitLogin checks the password and trades that entry
// for a one-time code sent through the browser, ExchangeCode trades the code for an access token,
// and Verify names the token's user until it expires or is revoked. These entries live in memory
// tables guarded by one mutex, while password hashing stays outside it. App requests and shares
// draw their ids from one counter under the same mutex.
std::string Base64Url(const unsigned char* bytes, std::size_t size) {
  std::string out(sodium_base64_encoded_len(size, sodium_base64_VARIANT_URLSAFE_NO_PADDING), '\0');
  sodium_bin2base64(out.data(), out.size(), bytes, size, sodium_base64_VARIANT_URLSAFE_NO_PADDING);
  // The length libsodium reports includes the closing NUL, so the text is cut there: 32 bytes need
  // 44 places and leave 43 characters.
  out.resize(out.find('\0'));
  return out;
}

// Codes and tokens are kept by their hash, so a copy of the server's memory or logs of its
// tables holds nothing that can be shown back to it.
std::string HashOf(std::string_view secret) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(secret.data()), secret.size());
  return std::string(reinterpret_cast<const char*>(digest), sizeof digest);
}

bool Unreserved(std::string_view text) {
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    const bool ok = (u >= '0' && u <= '9') || (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') ||
                    c == '-' || c == '.' || c == '_' || c == '~';
    if (!ok) return false;
  }
  return true;
}

// RFC 7636 4.1: 43 to 128 unreserved characters (a challenge has the same form).
bool IsVerifierShaped(std::string_view text) {
  return text.size() >= 43 && text.size() <= 128 && Unreserved(text);
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  return sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

// A redirect address may carry a query of its own: one that holds '?' is continued with '&', so
// "/cb?a=1" goes on as "/cb?a=1&" and the new fields. Addresses with a '#' must be ruled out
// beforehand, since fields added after it would belong to the fragment.
std::string AppendQuery(const std::string& uri,
                        const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string out = uri;
  out += uri.find('?') == std::string::npos ? '?' : '&';
  out += http::FormBody(fields);
  return out;
}

// A page that ends the sign-in with `message`: nothing is sent to the client.
AuthorizeOutcome ErrorPage(std::string message) {
  AuthorizeOutcome page;
  page.kind = AuthorizeOutcome::Kind::ErrorPage;
  page.message = std::move(message);
  return page;
}

AuthorizeOutcome ExpiredPage() {
  return ErrorPage("This sign-in has expired. Start it again from the app.");
}

}  // namespace

// The S256 transform: base64url of the verifier's SHA-256. It gives 43 characters for any
// verifier, which is why a proper challenge passes IsVerifierShaped.
std::string PkceChallenge(std::string_view verifier) {
  const std::string digest = HashOf(verifier);
  return Base64Url(reinterpret_cast<const unsigned char*>(digest.data()), digest.size());
}

// The prefix alone is not enough: a longer host name may begin with the same digits, so the parsed
// host must equal the loopback address. The port and path are not looked at.
bool IsLoopbackRedirect(std::string_view uri) {
  if (!uri.starts_with("http://127.0.0.1") && !uri.starts_with("http://[::1]")) return false;
  if (uri.find('#') != std::string_view::npos) return false;
  const auto url = http::ParseUrl(uri);
  return url && !url->tls && (url->host == "127.0.0.1" || url->host == "::1");
}

struct OAuthProvider::Pending {
  AuthorizeRequest request;
  std::int64_t expires = 0;
};

// What a code was issued for; ExchangeCode compares the client and redirect address again and
// checks the verifier against `challenge`. The entry stays after use, until it has expired and is
// swept, so that a second showing can be recognised.
struct OAuthProvider::Code {
  std::string clientId, redirectUri, challenge, userId, scope;
  std::int64_t expires = 0;
  bool used = false;
  std::string tokenHash;  // the token it bought, revoked if the code is shown again
};

struct OAuthProvider::Token {
  std::string userId, clientId, scope;
  std::int64_t expires = 0;
};

// clock_, random_, hashPool_ and both limiters read options_, not the parameter that was moved
// from, so the class must declare options_ ahead of them. A clock, random source or hasher that is
// not set gets a default.
OAuthProvider::OAuthProvider(SocialDirectory directory, ProviderOptions options)
    : directory_(std::move(directory)),
      options_(std::move(options)),
      clock_(options_.clock ? options_.clock : backend::SystemClock()),
      random_(options_.random ? options_.random : backend::SecureRandom()),
      hashPool_(options_.hashPool, options_.hasher ? *options_.hasher
                                                   : backend::PasswordHasher::Argon2id(
                                                         backend::PasswordHashCost::Interactive())),
      limiter_(options_.limits, options_.limiterClock),
      pageLimiter_(
          [this] {
            // Page loads get a copy of the limits with only the guest allowance replaced, and a
            // limiter of their own, so opening the page does not use up sign-in attempts.
            api::LimitPolicy pages = options_.limits;
            pages.guestPerAddress = options_.pagesPerAddress;
            return pages;
          }(),
          options_.limiterClock) {
  if (sodium_init() < 0) spdlog::critical("social: libsodium cannot start");
}

OAuthProvider::~OAuthProvider() = default;

// Four 64-bit draws, laid out low byte first, fill 32 bytes, which give 43 characters. Request
// ids, codes and access tokens come from here, so random_ must be unpredictable.
std::string OAuthProvider::RandomText() {
  unsigned char bytes[32];
  for (std::size_t i = 0; i < sizeof bytes; i += 8) {
    const std::uint64_t v = random_();
    for (std::size_t k = 0; k < 8; ++k) bytes[i + k] = static_cast<unsigned char>(v >> (8 * k));
  }
  return Base64Url(bytes, sizeof bytes);
}

// Needs mutex_ held. It runs only when a table has reached its limit, so expired entries may
// linger, and Verify, Deny and ExchangeCode test `expires` themselves by the same rule: an entry
// with expires 1000 is already gone at now 1000.
void OAuthProvider::SweepLocked(std::int64_t now) {
  std::erase_if(pending_, [now](const auto& p) { return p.second.expires <= now; });
  std::erase_if(codes_, [now](const auto& c) { return c.second.expires <= now; });
  std::erase_if(tokens_, [now](const auto& t) { return t.second.expires <= now; });
}

bool OAuthProvider::RedirectAllowed(const SocialClient& client, std::string_view uri) const {
  if (std::find(client.redirectUris.begin(), client.redirectUris.end(), uri) !=
      client.redirectUris.end())
    return true;
  return IsLoopbackRedirect(uri);
}

// `redirectUri` must already have passed RedirectAllowed, since the browser is sent there. An
// empty state is left out rather than sent as an empty field.
AuthorizeOutcome OAuthProvider::RedirectWithError(const std::string& redirectUri,
                                                  const std::string& state, std::string_view error,
                                                  std::string_view description) const {
  std::vector<std::pair<std::string, std::string>> fields{
      {"error", std::string(error)}, {"error_description", std::string(description)}};
  if (!state.empty()) fields.emplace_back("state", state);
  AuthorizeOutcome o;
  o.kind = AuthorizeOutcome::Kind::Redirect;
  o.location = AppendQuery(redirectUri, fields);
  return o;
}

AuthorizeOutcome OAuthProvider::Authorize(const AuthorizeRequest& r, std::string_view address) {
  // Without a known client and one of its redirect addresses nothing may be sent anywhere
  // (RFC 6749 4.1.2.1): the browser gets a page.
  const SocialClient* client = directory_.Client(r.clientId);
  if (!client) return ErrorPage("This app is not known here.");
  if (r.redirectUri.empty() || r.redirectUri.size() > 2048 ||
      backend::HasControlCharacters(r.redirectUri) || !RedirectAllowed(*client, r.redirectUri))
    return ErrorPage("This app asked to return to an address it may not use.");
  // From here on the address is known to be allowed, so malformed requests are reported to the
  // client through it. A malformed state is not echoed; the later checks return it.
  if (r.state.size() > kMaxStateBytes || backend::HasControlCharacters(r.state))
    return RedirectWithError(r.redirectUri, "", "invalid_request", "the state is malformed");
  if (r.responseType != "code")
    return RedirectWithError(r.redirectUri, r.state, "unsupported_response_type",
                             "only the code flow is offered");
  if (r.codeChallengeMethod != "S256")
    return RedirectWithError(r.redirectUri, r.state, "invalid_request",
                             "PKCE with code_challenge_method S256 is required");
  if (!IsVerifierShaped(r.codeChallenge))
    return RedirectWithError(r.redirectUri, r.state, "invalid_request",
                             "the code_challenge is malformed");
  if (r.scope.size() > kMaxScopeBytes || backend::HasControlCharacters(r.scope))
    return RedirectWithError(r.redirectUri, r.state, "invalid_scope", "the scope is malformed");

  if (double wait = pageLimiter_.Take(api::Attempt::Guest, address, {}); wait > 0) {
    // Rounds up to whole seconds and never below 1: a wait of 2.5 gives 3, and 0.0005, which would
    // truncate to 0, gives 1.
    const int retryAfter = std::max(1, static_cast<int>(wait + 0.999));
    AuthorizeOutcome page = ErrorPage("Too many sign-ins from this address. Try again in " +
                                      std::to_string(retryAfter) + " s.");
    page.retryAfter = retryAfter;
    return page;
  }
  const std::int64_t now = Now();
  std::lock_guard lock(mutex_);
  if (pending_.size() >= options_.maxRequests) SweepLocked(now);
  if (pending_.size() >= options_.maxRequests)
    return RedirectWithError(r.redirectUri, r.state, "temporarily_unavailable",
                             "too many sign-ins at once; try again shortly");
  AuthorizeOutcome o;
  o.kind = AuthorizeOutcome::Kind::LoginPage;
  o.requestId = RandomText();
  o.clientId = r.clientId;
  pending_.emplace(o.requestId, Pending{r, now + options_.requestSeconds});
  return o;
}

// Works in three stages: copy the request under the lock, check limits and password without it,
// then lock again to trade the pending entry for a code. A failed attempt leaves the entry in
// place, so the same page can be tried again until it expires.
AuthorizeOutcome OAuthProvider::SubmitLogin(std::string_view requestId, std::string_view login,
                                            std::string_view password, std::string_view address) {
  AuthorizeRequest request;
  {
    std::lock_guard lock(mutex_);
    auto it = pending_.find(requestId);
    if (it == pending_.end() || it->second.expires <= Now()) return ExpiredPage();
    // A copy, because another thread may erase the entry while the password is being hashed.
    request = it->second.request;
  }
  AuthorizeOutcome again;
  again.kind = AuthorizeOutcome::Kind::LoginPage;
  again.requestId = std::string(requestId);
  again.clientId = request.clientId;

  // Counted per login as the directory finds it, so a change of case is the same login.
  const std::string account = "social:" + LoginKey(login.substr(0, 64));
  if (double wait = limiter_.Take(api::Attempt::SignIn, address, account); wait > 0) {
    again.kind = AuthorizeOutcome::Kind::Limited;
    again.retryAfter = std::max(1, static_cast<int>(wait + 0.999));
    again.message = "Too many attempts. Try again in " + std::to_string(again.retryAfter) + " s.";
    return again;
  }
  // A login over 64 bytes matches nobody but is still counted, under its first 64 bytes.
  const SocialUser* user = login.size() <= 64 ? directory_.ByLogin(login) : nullptr;
  bool matches = false;
  if (password.size() <= kMaxPasswordBytes) {
    std::call_once(dummyOnce_, [this] {
      auto h = hashPool_.Hash("kestrova-social-no-such-user");
      if (h) dummyHash_ = h.value();
    });
    // An unknown login costs a hashing too, so the answer's time does not tell who exists.
    auto verified = hashPool_.Verify(user ? user->passwordHash : dummyHash_, password);
    // No result means the hashing could not be done, not that the password was wrong, so the
    // attempt is not reported to the limiter as failed.
    if (!verified) {
      again.message = "The server is busy. Try again.";
      return again;
    }
    // `user` is tested too: a match against the dummy hash must not sign anyone in.
    matches = user && verified.value();
  }
  if (!matches) {
    limiter_.Failed(address, account);
    again.message = "Wrong login or password.";
    return again;
  }
  limiter_.Succeeded(account);

  const std::int64_t now = Now();
  std::lock_guard lock(mutex_);
  // The page is used up: a second submission of the same form finds nothing.
  auto it = pending_.find(requestId);
  // Possible even though the entry was found above: another submission, Deny or a sweep may have
  // removed it while the lock was free.
  if (it == pending_.end()) return ErrorPage("This sign-in has already been completed.");
  pending_.erase(it);
  if (codes_.size() >= options_.maxCodes) SweepLocked(now);
  if (codes_.size() >= options_.maxCodes)
    return RedirectWithError(request.redirectUri, request.state, "temporarily_unavailable",
                             "too many sign-ins at once; try again shortly");
  const std::string code = RandomText();
  codes_.emplace(HashOf(code), Code{request.clientId, request.redirectUri, request.codeChallenge,
                                    user->id, request.scope, now + options_.codeSeconds});
  spdlog::info("social: {} signed in for {}", user->id, request.clientId);
  std::vector<std::pair<std::string, std::string>> fields{{"code", code}};
  if (!request.state.empty()) fields.emplace_back("state", request.state);
  AuthorizeOutcome o;
  o.kind = AuthorizeOutcome::Kind::Redirect;
  o.location = AppendQuery(request.redirectUri, fields);
  return o;
}

// Removes the entry, so the same page cannot be used to sign in afterwards, and reports the
// refusal to the client.
AuthorizeOutcome OAuthProvider::Deny(std::string_view requestId) {
  std::lock_guard lock(mutex_);
  auto it = pending_.find(requestId);
  if (it == pending_.end() || it->second.expires <= Now()) return ExpiredPage();
  const AuthorizeRequest request = it->second.request;
  pending_.erase(it);
  return RedirectWithError(request.redirectUri, request.state, "access_denied",
                           "the user declined");
}

// Checks what needs no lock first, then holds the lock from the lookup to the new token. Of two
// simultaneous exchanges of one code, only the first can get a token; the second counts as a reuse
// and revokes it.
TokenOutcome OAuthProvider::ExchangeCode(const TokenRequest& r) {
  auto fail = [](int status, std::string error, std::string description) {
    TokenOutcome o;
    o.status = status;
    o.error = std::move(error);
    o.description = std::move(description);
    return o;
  };
  if (r.grantType != "authorization_code")
    return fail(400, r.grantType.empty() ? "invalid_request" : "unsupported_grant_type",
                "only the authorization_code grant is offered");
  if (r.code.empty() || r.redirectUri.empty() || r.clientId.empty() || r.codeVerifier.empty())
    return fail(400, "invalid_request",
                "code, redirect_uri, client_id and code_verifier are required");
  if (!directory_.Client(r.clientId)) return fail(401, "invalid_client", "unknown client");
  if (r.code.size() > 256) return fail(400, "invalid_grant", "unknown authorization code");

  const std::int64_t now = Now();
  std::lock_guard lock(mutex_);
  auto it = codes_.find(HashOf(r.code));
  if (it == codes_.end() || it->second.expires <= now)
    return fail(400, "invalid_grant", "the authorization code is unknown or has expired");
  Code& code = it->second;
  // Also reached after a first attempt that failed; tokenHash is then empty and no token is
  // erased.
  if (code.used) {
    // A code shown twice may have been stolen: what it bought stops working (RFC 6749 4.1.2).
    tokens_.erase(code.tokenHash);
    spdlog::warn("social: an authorization code of {} was used again; its token is revoked",
                 code.userId);
    return fail(400, "invalid_grant", "the authorization code has already been used");
  }
  // Any attempt uses the code up, so a wrong verifier cannot be retried against it.
  code.used = true;
  if (code.clientId != r.clientId)
    return fail(400, "invalid_grant", "the code was issued to another client");
  if (code.redirectUri != r.redirectUri)
    return fail(400, "invalid_grant", "redirect_uri differs from the authorization request's");
  if (!IsVerifierShaped(r.codeVerifier) ||
      !ConstantTimeEqual(PkceChallenge(r.codeVerifier), code.challenge))
    return fail(400, "invalid_grant", "the code_verifier does not match the code_challenge");
  // The sweep also goes through codes_, but this code's `expires` was found to be later than the
  // same `now`, so the entry behind `code` survives. A fresh clock reading here could remove it
  // and leave `code` dangling.
  if (tokens_.size() >= options_.maxTokens) SweepLocked(now);
  if (tokens_.size() >= options_.maxTokens)
    return fail(503, "temporarily_unavailable", "too many tokens; try again later");
  TokenOutcome o;
  o.accessToken = RandomText();
  o.userId = code.userId;
  o.scope = code.scope;
  o.expiresIn = options_.tokenSeconds;
  code.tokenHash = HashOf(o.accessToken);
  tokens_.emplace(code.tokenHash,
                  Token{code.userId, code.clientId, code.scope, now + options_.tokenSeconds});
  return o;
}

// An unknown, expired or overlong token gives no error, so the caller cannot tell whether anything
// was revoked.
void OAuthProvider::Revoke(std::string_view accessToken) {
  if (accessToken.size() > 256) return;
  std::lock_guard lock(mutex_);
  tokens_.erase(HashOf(accessToken));
}

backend::Result<std::string> OAuthProvider::Verify(std::string_view accessToken) const {
  if (accessToken.empty() || accessToken.size() > 256)
    return Error{ErrorCode::SocialTokenRejected, "malformed access token"};
  std::lock_guard lock(mutex_);
  auto it = tokens_.find(HashOf(accessToken));
  if (it == tokens_.end() || it->second.expires <= Now())
    return Error{ErrorCode::SocialTokenRejected, "the access token is unknown, expired or revoked"};
  return it->second.userId;
}

// The check keeps a bare pointer to this provider, so the provider must outlive each copy of it.
backend::SocialTokenVerifier OAuthProvider::Verifier() const {
  return [this](std::string_view token) { return Verify(token); };
}

// Recipients are all checked before anything is stored, so one who is not a friend fails the whole
// request. The recipients get the same entry under one request id.
backend::Result<SentRequest> OAuthProvider::SendAppRequest(const std::string& userId,
                                                           std::string_view message,
                                                           const std::vector<std::string>& to) {
  const SocialUser* user = directory_.ById(userId);
  if (!user) return Error{ErrorCode::PlayerNotFound, "no such user"};
  if (message.empty() || message.size() > kMaxMessageBytes ||
      backend::HasControlCharacters(message))
    return Error{ErrorCode::InvalidInput, "the message must be 1 to 1000 characters"};
  if (to.empty() || to.size() > kMaxRecipients)
    return Error{ErrorCode::InvalidInput, "name 1 to 50 recipients"};
  for (const std::string& id : to)
    if (std::find(user->friends.begin(), user->friends.end(), id) == user->friends.end())
      return Error{ErrorCode::InvalidInput, "'" + id.substr(0, 64) + "' is not a friend"};
  std::lock_guard lock(mutex_);
  SentRequest sent{std::to_string(nextRequest_++), to};
  for (const std::string& id : to) {
    auto& list = received_[id];
    list.push_back(sent);
    ++receivedCount_;
    // Keeps the newest 100 for a recipient: the 101st pushes out the first, and the count goes
    // back down so that it still equals the sum of the lists.
    if (list.size() > 100) {
      list.erase(list.begin());
      --receivedCount_;
    }
  }
  if (receivedCount_ > options_.maxRequestsKept) {
    received_.clear();  // a memory bound, not a store: old invitations are only informative
    receivedCount_ = 0;
  }
  return sent;
}

// Stores nothing: it checks the input and makes an id from the user id and the counter shared with
// SendAppRequest, so user "ann" at counter 7 gets "ann_7". An empty title is accepted.
backend::Result<std::string> OAuthProvider::Share(const std::string& userId, std::string_view link,
                                                  std::string_view title) {
  if (!directory_.ById(userId)) return Error{ErrorCode::PlayerNotFound, "no such user"};
  if (link.size() > 2048 || !http::ParseUrl(link))
    return Error{ErrorCode::InvalidInput, "the link must be an http or https address"};
  if (title.size() > kMaxMessageBytes || backend::HasControlCharacters(title))
    return Error{ErrorCode::InvalidInput, "the title must be at most 1000 characters"};
  std::lock_guard lock(mutex_);
  return userId + "_" + std::to_string(nextRequest_++);
}

// Returns a copy, since the list may change once the lock is released.
std::vector<SentRequest> OAuthProvider::RequestsTo(const std::string& userId) const {
  std::lock_guard lock(mutex_);
  auto it = received_.find(userId);
  return it == received_.end() ? std::vector<SentRequest>{} : it->second;
}

// Includes expired tokens that no sweep has removed yet.
std::size_t OAuthProvider::TokenCount() const {
  std::lock_guard lock(mutex_);
  return tokens_.size();
}

}  // namespace kestrova::social
