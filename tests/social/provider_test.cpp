// The social network's OAuth 2.0 server without HTTP: what the authorization endpoint accepts
// and where it may send the browser, the login form, and what the token endpoint refuses, on a
// hand-driven clock.
#include <gtest/gtest.h>

#include <functional>

#include "server/backend/backend_store.h"
#include "tests/social/social_fixture.h"

namespace kestrova::social {
namespace {

using testing::kLoopback;
using testing::kVerifier;
using testing::ProviderFixture;
using Kind = AuthorizeOutcome::Kind;

// One row of the authorization table. The loop builds a good request, lets change edit it, and
// compares the outcome with kind, so a row states only how it differs from a request that works.
struct AuthorizeCase {
  const char* name;
  // Edits the request in place; most rows touch one field, so the outcome can be pinned on that
  // field.
  std::function<void(AuthorizeRequest&)> change;
  Kind kind;
  const char* expected;  // in the location (a redirect) or empty
};

// The rows fall into three groups. An unknown client or an unacceptable address gives an
// ErrorPage, because the address itself cannot be relied on. Once client and address hold, a fault
// in the PKCE fields or the response type is reported by Redirect to that address. Everything else
// reaches the LoginPage. Moving a row between groups changes where the browser may be sent.
TEST(SocialProvider, AuthorizationRequestsAreCheckedBeforeAnyRedirect) {
  const AuthorizeCase cases[] = {
      {"good", [](AuthorizeRequest&) {}, Kind::LoginPage, ""},
      {"ipv6 loopback", [](AuthorizeRequest& r) { r.redirectUri = "http://[::1]:8123/cb"; },
       Kind::LoginPage, ""},
      {"another loopback port and path",
       [](AuthorizeRequest& r) { r.redirectUri = "http://127.0.0.1:9/x?y=1"; }, Kind::LoginPage,
       ""},
      {"configured exact address",
       [](AuthorizeRequest& r) {
         // Client and address change together because the address belongs to web-app alone: a
         // later row sends the same address with the client left as it was and gets an ErrorPage.
         r.clientId = "web-app";
         r.redirectUri = "https://app.example.org/back";
       },
       Kind::LoginPage, ""},
      // Nowhere to send an error safely: a page, never a redirect.
      {"unknown client", [](AuthorizeRequest& r) { r.clientId = "other"; }, Kind::ErrorPage, ""},
      {"foreign redirect", [](AuthorizeRequest& r) { r.redirectUri = "http://evil.example/cb"; },
       Kind::ErrorPage, ""},
      {"loopback by name", [](AuthorizeRequest& r) { r.redirectUri = "http://localhost:80/cb"; },
       Kind::ErrorPage, ""},
      {"loopback over https", [](AuthorizeRequest& r) { r.redirectUri = "https://127.0.0.1:9/cb"; },
       Kind::ErrorPage, ""},
      {"loopback look-alike host",
       [](AuthorizeRequest& r) { r.redirectUri = "http://127.0.0.1.evil.example/cb"; },
       Kind::ErrorPage, ""},
      {"loopback with user info",
       [](AuthorizeRequest& r) { r.redirectUri = "http://127.0.0.1@evil.example/cb"; },
       Kind::ErrorPage, ""},
      {"configured address with a suffix",
       [](AuthorizeRequest& r) {
         // The configured address is compared whole. A prefix match would let /back/more through,
         // since it begins with the accepted /back.
         r.clientId = "web-app";
         r.redirectUri = "https://app.example.org/back/more";
       },
       Kind::ErrorPage, ""},
      {"another client's configured address",
       [](AuthorizeRequest& r) { r.redirectUri = "https://app.example.org/back"; }, Kind::ErrorPage,
       ""},
      {"fragment", [](AuthorizeRequest& r) { r.redirectUri += "#f"; }, Kind::ErrorPage, ""},
      // A trustworthy address hears the error, with the state.
      {"plain PKCE", [](AuthorizeRequest& r) { r.codeChallengeMethod = "plain"; }, Kind::Redirect,
       "error=invalid_request"},
      {"no PKCE method", [](AuthorizeRequest& r) { r.codeChallengeMethod.clear(); }, Kind::Redirect,
       "error=invalid_request"},
      {"no challenge", [](AuthorizeRequest& r) { r.codeChallenge.clear(); }, Kind::Redirect,
       "error=invalid_request"},
      {"short challenge", [](AuthorizeRequest& r) { r.codeChallenge = "abc"; }, Kind::Redirect,
       "error=invalid_request"},
      {"implicit flow", [](AuthorizeRequest& r) { r.responseType = "token"; }, Kind::Redirect,
       "error=unsupported_response_type"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fixture for each row, so no pending page, spent budget or moved clock carries over
    // from the row before.
    ProviderFixture f;
    AuthorizeRequest r = ProviderFixture::GoodRequest();
    c.change(r);
    const AuthorizeOutcome o = f.provider->Authorize(r);
    EXPECT_EQ(o.kind, c.kind) << o.message << o.location;
    if (c.kind == Kind::Redirect) {
      // Compared with the address after the change ran. The "?" shows that the parameters start a
      // new query right behind the untouched address.
      EXPECT_TRUE(o.location.starts_with(r.redirectUri + "?")) << o.location;
      EXPECT_NE(o.location.find(c.expected), std::string::npos) << o.location;
      // The encoded form of the state "st&te=1 2": %26 is the ampersand, %3D the equals sign, %20
      // the space before the final 2. Left raw, the ampersand would end the state early and make
      // "te" a parameter of its own.
      EXPECT_NE(o.location.find("state=st%26te%3D1%202"), std::string::npos) << o.location;
      EXPECT_EQ(o.location.find("code="), std::string::npos);
    }
    if (c.kind == Kind::LoginPage) {
      // The id is what ties a later SubmitLogin or Deny to this request, so a login page without
      // one would be a dead end.
      EXPECT_FALSE(o.requestId.empty());
    }
  }
}

// Follows one page through three submissions: a wrong password leaves it open, the right one turns
// it into a code, and after that it is gone.
TEST(SocialProvider, ARightPasswordRedirectsWithACodeAndTheStateAsSent) {
  ProviderFixture f;
  const AuthorizeOutcome page = f.provider->Authorize(ProviderFixture::GoodRequest());
  ASSERT_EQ(page.kind, Kind::LoginPage);
  // The login is not case-sensitive; the password is.
  EXPECT_EQ(f.provider->SubmitLogin(page.requestId, "alice", "ALICE-PW", "a").kind,
            Kind::LoginPage);
  // Uses the same request id as the failed attempt above, so it also proves that a wrong password
  // does not use the page up.
  const AuthorizeOutcome done = f.provider->SubmitLogin(page.requestId, "Alice", "alice-pw", "a");
  ASSERT_EQ(done.kind, Kind::Redirect);
  // The code is expected as the first parameter and the state behind it, so a change in parameter
  // order fails here.
  EXPECT_TRUE(done.location.starts_with(std::string(kLoopback) + "?code=")) << done.location;
  EXPECT_NE(done.location.find("&state=st%26te%3D1%202"), std::string::npos) << done.location;
  // The page is used up: the same form cannot sign in a second time.
  EXPECT_EQ(f.provider->SubmitLogin(page.requestId, "alice", "alice-pw", "a").kind,
            Kind::ErrorPage);
}

// Two kinds of failure. Bad credentials show the form again, with one and the same message whether
// the login or the password was wrong, so the answer does not tell which logins exist. A page that
// is too old gives an ErrorPage even for the right password.
TEST(SocialProvider, WrongCredentialsAndStalePagesGetNoCode) {
  struct Case {
    const char* name;
    std::string login, password;
    // Seconds added to the fixture's clock between loading the page and posting the form; only the
    // expiry row uses it.
    std::int64_t wait;
    Kind kind;
  };
  const Case cases[] = {
      {"wrong password", "alice", "bob-pw", 0, Kind::LoginPage},
      {"unknown login", "mallory", "alice-pw", 0, Kind::LoginPage},
      {"empty password", "alice", "", 0, Kind::LoginPage},
      {"over-long password", "alice", std::string(300, 'x'), 0, Kind::LoginPage},
      {"page expired", "alice", "alice-pw", 601, Kind::ErrorPage},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProviderFixture f;
    const AuthorizeOutcome page = f.provider->Authorize(ProviderFixture::GoodRequest());
    *f.now += c.wait;
    const AuthorizeOutcome o = f.provider->SubmitLogin(page.requestId, c.login, c.password, "a");
    EXPECT_EQ(o.kind, c.kind);
    // Holds for both kinds of failure: with no location there is nowhere a code could travel.
    EXPECT_TRUE(o.location.empty());
    if (c.kind == Kind::LoginPage) {
      EXPECT_EQ(o.message, "Wrong login or password.");
    }
  }
}

// The two budgets are counted separately, and each must be able to refuse by itself. The clock
// stands still throughout, so the counts of 4 per address and 3 per login decide every answer.
TEST(SocialProvider, TheLoginFormIsRateLimitedPerAddressAndPerLogin) {
  api::LimitPolicy limits;
  limits.signInPerAddress = {4, 0.001};
  limits.signInPerAccount = {3, 0.001};
  ProviderFixture f(limits);
  const AuthorizeOutcome page = f.provider->Authorize(ProviderFixture::GoodRequest());
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(f.provider->SubmitLogin(page.requestId, "alice", "nope", "10.0.0.1").kind,
              Kind::LoginPage);
  // The login's budget is spent: even the right password from elsewhere waits.
  const AuthorizeOutcome limited =
      f.provider->SubmitLogin(page.requestId, "alice", "alice-pw", "10.0.0.2");
  EXPECT_EQ(limited.kind, Kind::Limited);
  // Only the sign is checked; the caller needs a positive wait to tell the user when to try again.
  EXPECT_GT(limited.retryAfter, 0);
  // The first address's budget is spent after one more attempt at another login.
  EXPECT_EQ(f.provider->SubmitLogin(page.requestId, "bob", "nope", "10.0.0.1").kind,
            Kind::LoginPage);
  EXPECT_EQ(f.provider->SubmitLogin(page.requestId, "carol", "carol-pw", "10.0.0.1").kind,
            Kind::Limited);
  // Others are served meanwhile.
  EXPECT_EQ(f.provider->SubmitLogin(page.requestId, "carol", "carol-pw", "10.0.0.3").kind,
            Kind::Redirect);
}

TEST(SocialProvider, LoginPagesAreLimitedPerAddress) {
  // Left as constructed, so the test pins the policy's default values; changing those defaults
  // means changing the counts below.
  api::LimitPolicy limits;
  ProviderFixture f(limits);
  // The default: 30 pages at once, then one every two seconds.
  for (int i = 0; i < 30; ++i)
    ASSERT_EQ(f.provider->Authorize(ProviderFixture::GoodRequest(), "10.0.0.1").kind,
              Kind::LoginPage);
  // Request 31 from the same address with the clock unmoved.
  const AuthorizeOutcome limited =
      f.provider->Authorize(ProviderFixture::GoodRequest(), "10.0.0.1");
  // Unlike the login form, which answers Limited, an over-used authorization endpoint answers with
  // an ErrorPage that carries the wait.
  EXPECT_EQ(limited.kind, Kind::ErrorPage);
  EXPECT_EQ(limited.retryAfter, 2);
  // Another address at the same instant is served, so the count is not shared between addresses.
  EXPECT_EQ(f.provider->Authorize(ProviderFixture::GoodRequest(), "10.0.0.2").kind,
            Kind::LoginPage);
  *f.now += 2;
  // Waiting exactly the announced two seconds is enough to get one more page.
  EXPECT_EQ(f.provider->Authorize(ProviderFixture::GoodRequest(), "10.0.0.1").kind,
            Kind::LoginPage);
}

TEST(SocialProvider, CancellingTellsTheClientAccessDenied) {
  ProviderFixture f;
  const AuthorizeOutcome page = f.provider->Authorize(ProviderFixture::GoodRequest());
  // Needs only the page's request id: cancelling works without any login or password.
  const AuthorizeOutcome o = f.provider->Deny(page.requestId);
  ASSERT_EQ(o.kind, Kind::Redirect);
  EXPECT_NE(o.location.find("error=access_denied"), std::string::npos);
  EXPECT_NE(o.location.find("state=st%26te%3D1%202"), std::string::npos);
  // Cancelling uses the page up just as a successful login does, so even the right password comes
  // too late.
  EXPECT_EQ(f.provider->SubmitLogin(page.requestId, "alice", "alice-pw", "a").kind,
            Kind::ErrorPage);
}

// Each row takes a fresh, valid code and spoils one thing about the exchange. An unknown client is
// the one case answered with 401; the others get 400, with the error naming whether the grant, the
// grant type or the request itself was at fault.
TEST(SocialProvider, TheTokenEndpointRefusesEveryMismatch) {
  struct Case {
    const char* name;
    // Also receives the fixture, so that a row can move the clock as well as edit the request.
    std::function<void(TokenRequest&, ProviderFixture&)> change;
    int status;
    const char* error;
  };
  const Case cases[] = {
      {"wrong verifier", [](TokenRequest& r, auto&) { r.codeVerifier = std::string(43, 'a'); }, 400,
       "invalid_grant"},
      // The plain method's answer (the challenge itself) is no verifier.
      {"challenge as verifier",
       [](TokenRequest& r, auto&) { r.codeVerifier = PkceChallenge(kVerifier); }, 400,
       "invalid_grant"},
      {"short verifier", [](TokenRequest& r, auto&) { r.codeVerifier = "abc"; }, 400,
       "invalid_grant"},
      {"another client", [](TokenRequest& r, auto&) { r.clientId = "web-app"; }, 400,
       "invalid_grant"},
      {"unknown client", [](TokenRequest& r, auto&) { r.clientId = "other"; }, 401,
       "invalid_client"},
      {"another redirect",
       [](TokenRequest& r, auto&) { r.redirectUri = "http://127.0.0.1:49153/kestrova/signed-in"; },
       400, "invalid_grant"},
      {"unknown code", [](TokenRequest& r, auto&) { r.code = "x" + r.code; }, 400, "invalid_grant"},
      {"expired code", [](TokenRequest&, ProviderFixture& f) { *f.now += 61; }, 400,
       "invalid_grant"},
      {"password grant", [](TokenRequest& r, auto&) { r.grantType = "password"; }, 400,
       "unsupported_grant_type"},
      {"no verifier", [](TokenRequest& r, auto&) { r.codeVerifier.clear(); }, 400,
       "invalid_request"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProviderFixture f;
    const std::string code = f.CodeFor(ProviderFixture::GoodRequest());
    // Stops here if the sign-in gave no code; otherwise an empty code would be refused too and
    // rows expecting invalid_grant could pass for the wrong reason.
    ASSERT_FALSE(code.empty());
    TokenRequest r = ProviderFixture::Exchange(code);
    // Runs after the code was issued, so the expiry row's 61 seconds count against the code's age.
    c.change(r, f);
    const TokenOutcome o = f.provider->ExchangeCode(r);
    EXPECT_EQ(o.status, c.status);
    EXPECT_EQ(o.error, c.error) << o.description;
    EXPECT_TRUE(o.accessToken.empty());
    // Checks the provider's own store as well as the answer: a refused exchange must not leave a
    // token behind that was merely not returned.
    EXPECT_EQ(f.provider->TokenCount(), 0u);
  }
}

// With the expiry row of the table above this brackets the code's lifetime: accepted at 59
// seconds, refused at 61.
TEST(SocialProvider, ACodeBuysOneTokenOnceWithinItsMinute) {
  ProviderFixture f;
  const std::string code = f.CodeFor(ProviderFixture::GoodRequest());
  *f.now += 59;
  const TokenOutcome first = f.provider->ExchangeCode(ProviderFixture::Exchange(code));
  ASSERT_TRUE(first.error.empty()) << first.description;
  EXPECT_EQ(first.userId, "1001");
  EXPECT_EQ(first.expiresIn, 3600);
  EXPECT_EQ(first.scope, "public_profile");
  ASSERT_TRUE(f.provider->Verify(first.accessToken).ok());
  // Verify yields the id of the user who signed in, the same one the exchange reported.
  EXPECT_EQ(f.provider->Verify(first.accessToken).value(), "1001");

  // Shown again, the code buys nothing and what it bought stops working.
  const TokenOutcome again = f.provider->ExchangeCode(ProviderFixture::Exchange(code));
  EXPECT_EQ(again.error, "invalid_grant");
  // The clock has not moved since the token was issued, so it is the replayed code and not age
  // that ended it.
  EXPECT_FALSE(f.provider->Verify(first.accessToken).ok());
}

TEST(SocialProvider, AFailedExchangeUsesTheCodeUp) {
  ProviderFixture f;
  const std::string code = f.CodeFor(ProviderFixture::GoodRequest());
  TokenRequest wrong = ProviderFixture::Exchange(code);
  // Has 43 characters, the shortest length PKCE allows, so it is well formed and wrong only in
  // content.
  wrong.codeVerifier = std::string(43, 'b');
  EXPECT_EQ(f.provider->ExchangeCode(wrong).error, "invalid_grant");
  // This request is correct in every field and still fails, because the first attempt consumed the
  // code. If it did not, one code could be tried with verifier after verifier.
  EXPECT_EQ(f.provider->ExchangeCode(ProviderFixture::Exchange(code)).error, "invalid_grant");
}

TEST(SocialProvider, TokensExpireAndCanBeRevoked) {
  ProviderFixture f;
  // Runs the whole path for each call: authorization, login, code, exchange. Each call therefore
  // has its own code and gives its own token.
  const auto tokenOf = [&f] {
    return f.provider
        ->ExchangeCode(ProviderFixture::Exchange(f.CodeFor(ProviderFixture::GoodRequest())))
        .accessToken;
  };
  const std::string revoked = tokenOf(), kept = tokenOf();
  // Two sign-ins by the same user must give different tokens, or revoking one would end the other
  // as well.
  ASSERT_NE(revoked, kept);
  f.provider->Revoke(revoked);
  EXPECT_EQ(f.provider->Verify(revoked).error().code, backend::ErrorCode::SocialTokenRejected);
  EXPECT_TRUE(f.provider->Verify(kept).ok());
  *f.now += 3600;
  // The token is exactly 3600 seconds old here, equal to its expiresIn, so the last valid moment
  // lies before that second.
  EXPECT_FALSE(f.provider->Verify(kept).ok());
  // A refused exchange hands back an empty token, so the empty string must never verify.
  EXPECT_FALSE(f.provider->Verify("").ok());
}

TEST(SocialProvider, InvitationsGoOnlyToFriends) {
  ProviderFixture f;
  const auto sent = f.provider->SendAppRequest("1001", "Come play this great game!", {"1002"});
  ASSERT_TRUE(sent.ok()) << sent.error().message;
  EXPECT_EQ(sent.value().to, std::vector<std::string>{"1002"});
  // Must hold before the next line indexes the first element.
  ASSERT_EQ(f.provider->RequestsTo("1002").size(), 1u);
  EXPECT_EQ(f.provider->RequestsTo("1002")[0].id, sent.value().id);
  EXPECT_FALSE(f.provider->SendAppRequest("1001", "hi", {"1003"}).ok());  // not a friend
  EXPECT_FALSE(f.provider->SendAppRequest("1001", "", {"1002"}).ok());
  EXPECT_FALSE(f.provider->SendAppRequest("1001", "hi", {}).ok());
  // The refused invitation above must not have been stored for its recipient either.
  EXPECT_TRUE(f.provider->RequestsTo("1003").empty());
}

// The backend's social sign-in with this provider's tokens, checked in the same process.
TEST(SocialProvider, TheBackendSignsInWithTheProvidersTokensOnly) {
  ProviderFixture f;
  backend::BackendConfig config;
  config.titleId = "T1";
  config.tokenSecret = std::string(32, 's');
  config.passwordCost = backend::PasswordHashCost::Minimum();
  // The store's link to the provider: a function that takes a token and gives the user's id or an
  // error. The fixture is declared before the store, so the provider is destroyed after it.
  config.socialVerifier = f.provider->Verifier();
  auto store = std::move(backend::BackendStore::Open(config)).value();
  const std::string token =
      f.provider->ExchangeCode(ProviderFixture::Exchange(f.CodeFor(ProviderFixture::GoodRequest())))
          .accessToken;

  auto first = store->LoginWithSocialToken("T1", token, true);
  ASSERT_TRUE(first.ok()) << first.error().message;
  EXPECT_TRUE(first.value().newlyCreated);
  // The same token works again, unlike a code. With creation switched off, the login can succeed
  // only by finding the account made above.
  auto second = store->LoginWithSocialToken("T1", token, false);
  ASSERT_TRUE(second.ok());
  EXPECT_FALSE(second.value().newlyCreated);
  EXPECT_EQ(second.value().playerId, first.value().playerId);

  // A token this provider never issued, and one it revoked.
  EXPECT_EQ(store->LoginWithSocialToken("T1", "made-up-token", true).error().code,
            backend::ErrorCode::SocialTokenRejected);
  f.provider->Revoke(token);
  // The account exists and creation is allowed, yet the login fails: an earlier success with this
  // token does not count once it is revoked.
  EXPECT_EQ(store->LoginWithSocialToken("T1", token, true).error().code,
            backend::ErrorCode::SocialTokenRejected);

  // A guest links bob's account with bob's token.
  auto guest = store->LoginWithDeviceKey("T1", "device-1", true);
  ASSERT_TRUE(guest.ok());
  const std::string bobs = f.provider
                               ->ExchangeCode(ProviderFixture::Exchange(
                                   f.CodeFor(ProviderFixture::GoodRequest(), "bob", "bob-pw")))
                               .accessToken;
  EXPECT_TRUE(store->LinkSocialAccount(guest.value().playerId, bobs, true).ok());
  // Creation is off and bob has never signed in here, so only the link just made can lead to an
  // account, and it must be the guest's.
  auto asBob = store->LoginWithSocialToken("T1", bobs, false);
  ASSERT_TRUE(asBob.ok());
  EXPECT_EQ(asBob.value().playerId, guest.value().playerId);
}

// A network that cannot be reached leaves the player to try again; it does not call the token
// bad.
TEST(SocialProvider, AnUnreachableNetworkIsBusyForTheBackend) {
  backend::BackendConfig config;
  config.titleId = "T1";
  config.tokenSecret = std::string(32, 's');
  config.passwordCost = backend::PasswordHashCost::Minimum();
  // Stands in for the provider and fails for any token, with Busy rather than SocialTokenRejected;
  // the store must pass that code on unchanged from both login and linking.
  config.socialVerifier = [](std::string_view) -> backend::Result<std::string> {
    return backend::Error{backend::ErrorCode::Busy, "the social network cannot be reached"};
  };
  auto store = std::move(backend::BackendStore::Open(config)).value();
  EXPECT_EQ(store->LoginWithSocialToken("T1", "token", true).error().code,
            backend::ErrorCode::Busy);
  // Device sign-in still works while the social verifier fails, which gives the linking check
  // below a real player.
  auto guest = store->LoginWithDeviceKey("T1", "device-1", true);
  ASSERT_TRUE(guest.ok());
  EXPECT_EQ(store->LinkSocialAccount(guest.value().playerId, "token", true).error().code,
            backend::ErrorCode::Busy);
}

TEST(SocialDirectory, BadUsersFilesAreRefusedWithTheReason) {
  // One valid hash spliced into the rows that need it, so each of those is refused for the fault
  // it names and not for its password.
  const std::string hash = testing::FastHasher().hash("pw");
  struct Case {
    const char* name;
    std::string json;
    // A fragment that must occur in the error message, so the wording around it may change freely.
    const char* reason;
  };
  const Case cases[] = {
      {"plain password", R"({"users":[{"id":"a","password_hash":"hunter2"}]})", "Argon2id"},
      {"no password", R"({"users":[{"id":"a"}]})", "password_hash"},
      {"unknown friend",
       R"({"users":[{"id":"a","password_hash":")" + hash + R"(","friends":["b"]}]})",
       "unknown friend"},
      {"self friend", R"({"users":[{"id":"a","password_hash":")" + hash + R"(","friends":["a"]}]})",
       "itself"},
      {"duplicate id",
       R"({"users":[{"id":"a","password_hash":")" + hash +
           R"("},{"id":"a","login":"b","password_hash":")" + hash + R"("}]})",
       "twice"},
      {"id with a slash", R"({"users":[{"id":"a/b","password_hash":")" + hash + R"("}]})",
       "letters"},
      {"missing picture",
       R"({"users":[{"id":"a","password_hash":")" + hash + R"(","picture":"nope.png"}]})",
       "cannot read"},
      {"no users", R"({"clients":[]})", "users"},
      {"not json", "users: a", "JSON"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The folder passed in does not exist, so the picture row finds no file to read.
    auto d = SocialDirectory::FromJson(c.json, "/nonexistent");
    ASSERT_FALSE(d.ok());
    EXPECT_NE(d.error().message.find(c.reason), std::string::npos) << d.error().message;
  }
}

TEST(SocialDirectory, FriendshipGoesBothWays) {
  auto d = SocialDirectory::FromJson(testing::UsersJson(), ".");
  ASSERT_TRUE(d.ok()) << d.error().message;
  EXPECT_EQ(d.value().ById("1001")->friends, std::vector<std::string>{"1002"});
  EXPECT_EQ(d.value().ById("1002")->friends, std::vector<std::string>{"1001"});
  EXPECT_TRUE(d.value().ById("1003")->friends.empty());
  // Without a clients list, the game's own public client exists.
  EXPECT_NE(d.value().Client("kestrova"), nullptr);
  // Logins are looked up without regard to case, which is what lets "Alice" sign in on the login
  // form.
  EXPECT_EQ(d.value().ByLogin("BOB")->id, "1002");
}

}  // namespace
}  // namespace kestrova::social
