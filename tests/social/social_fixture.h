// A small social network for the tests: three users (alice and bob are friends, carol has no
// friends), the default public client and one with a configured exact redirect, passwords at
// libsodium's minimum cost, a hand-driven clock and seeded random numbers.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "server/backend/hash_pool.h"
#include "server/social/directory.h"
#include "server/social/oauth_provider.h"

namespace kestrova::social::testing {

// The authorize step sends the challenge made from this, the token step sends the string itself.
// Its 43 characters are the shortest length PKCE allows.
inline constexpr const char* kVerifier = "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk";
inline constexpr const char* kLoopback = "http://127.0.0.1:49152/kestrova/signed-in";

// Used both for the stored passwords and by the provider that checks them.
inline backend::PasswordHasher FastHasher() {
  return backend::PasswordHasher::Argon2id(backend::PasswordHashCost::Minimum());
}

// clientsJson is pasted in unchanged and must be a complete JSON array; when empty, the "clients"
// key is left out altogether. The friendship is written only in alice's entry.
inline std::string UsersJson(const std::string& clientsJson = "") {
  const auto hasher = FastHasher();
  std::string users =
      R"({"users":[{"id":"1001","login":"alice","name":"Alice <Ann> & Co","password_hash":")" +
      hasher.hash("alice-pw") +
      R"(","friends":["1002"]},{"id":"1002","login":"bob","name":"Bob",)" + R"("password_hash":")" +
      hasher.hash("bob-pw") +
      R"("},{"id":"1003","login":"carol","name":"Carol","password_hash":")" +
      hasher.hash("carol-pw") + "\"}]";
  if (!clientsJson.empty()) users += ",\"clients\":" + clientsJson;
  return users + "}";
}

// Built on first use and kept for the whole process, so the three password hashes are computed
// once, not for every fixture.
inline const std::string& DefaultUsers() {
  static const std::string text = UsersJson(
      R"([{"client_id":"kestrova"},{"client_id":"web-app","redirect_uris":["https://app.example.org/back"]}])");
  return text;
}

struct ProviderFixture {
  explicit ProviderFixture(api::LimitPolicy limits = NoLimits()) {
    auto directory = SocialDirectory::FromJson(DefaultUsers(), ".");
    // A constructor can't use ASSERT macros, which return; throwing makes the test fail instead.
    if (!directory) throw std::runtime_error(directory.error().message);
    ProviderOptions o;
    // The lambda holds its own copy of the shared pointer. Changing *now moves this clock and the
    // limiter's together, and the number outlives the fixture if the provider does.
    o.clock = [now = now] { return *now; };
    o.random = backend::SeededRandom(7);
    o.hasher = FastHasher();
    o.limits = limits;
    o.limiterClock = [now = now] { return static_cast<double>(*now); };
    provider = std::make_shared<OAuthProvider>(std::move(directory).value(), o);
  }

  // The default, so that repeated sign-ins in a test aren't refused; a test about limits passes
  // its own policy.
  static api::LimitPolicy NoLimits() {
    api::LimitPolicy p;
    p.disabled = true;
    return p;
  }

  // The state contains an ampersand, an equals sign and a space, so it survives the redirect only
  // if it is encoded properly.
  static AuthorizeRequest GoodRequest() {
    return AuthorizeRequest{"code",      "kestrova",       kLoopback,
                            "st&te=1 2", "public_profile", PkceChallenge(kVerifier),
                            "S256"};
  }

  // Signs alice in through the page; the code of the redirect, or empty.
  std::string CodeFor(const AuthorizeRequest& request, const std::string& login = "alice",
                      const std::string& password = "alice-pw") {
    const AuthorizeOutcome page = provider->Authorize(request);
    if (page.kind != AuthorizeOutcome::Kind::LoginPage) return {};
    const AuthorizeOutcome done =
        provider->SubmitLogin(page.requestId, login, password, "10.0.0.1");
    if (done.kind != AuthorizeOutcome::Kind::Redirect) return {};
    const auto at = done.location.find("code=");
    if (at == std::string::npos) return {};
    // The length is the ampersand's position less the start and the five characters of "code=":
    // with at 2 and the ampersand at 10 it is 3.
    return done.location.substr(at + 5, done.location.find('&', at) - at - 5);
  }

  // Matches GoodRequest in client, redirect and verifier, so a test can alter one field and know
  // what caused the refusal.
  static TokenRequest Exchange(const std::string& code) {
    return TokenRequest{"authorization_code", code, kLoopback, "kestrova", kVerifier};
  }

  std::shared_ptr<std::int64_t> now = std::make_shared<std::int64_t>(1'700'000'000);
  std::shared_ptr<OAuthProvider> provider;
};

}  // namespace kestrova::social::testing
