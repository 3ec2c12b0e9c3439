// The backend API through Handle (no socket): the answers of each route, the status and code of
// each backend error, tickets, the limits seen from a client, and the pool's bound.
#include "server/api/backend_api.h"

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <nlohmann/json.hpp>

#include "server/backend/backend_store.h"

namespace kestrova::api {
namespace {

using nlohmann::json;
using relay::HttpRequest;
using relay::HttpResponse;

class ApiTest : public ::testing::Test {
 protected:
  void SetUp() override { Make({}); }
  // A test can call this again to swap in its own options. The old api is destroyed before the
  // store it was built on is replaced. Any clock in the options is overwritten; the lambda keeps
  // its own reference to the shared number, so adding to *now moves the time the new api sees.
  void Make(ApiOptions options) {
    backend::BackendConfig config;
    config.titleId = "4E5A1";
    config.tokenSecret = "api-test-secret-of-enough-length";
    config.passwordCost = backend::PasswordHashCost::Minimum();
    config.random = backend::SeededRandom(3);
    api.reset();
    store = std::move(backend::BackendStore::Open(config)).value();
    options.clock = [t = now] { return *t; };
    api = std::make_unique<BackendApi>(store, std::move(options));
  }
  // A null body leaves the request body empty, and an empty ticket sends no authorization at all,
  // which is how a test plays a client that is not signed in.
  HttpResponse Call(std::string method, std::string target, json body = nullptr,
                    std::string ticket = {}, std::string address = "192.0.2.1") {
    HttpRequest r;
    r.method = std::move(method);
    r.target = std::move(target);
    if (!body.is_null()) r.body = body.dump();
    if (!ticket.empty()) r.authorization = "Bearer " + ticket;
    r.remoteAddress = std::move(address);
    return api->Handle(r);
  }
  // The parse does not throw: text that is no JSON object, or an object without a code, gives
  // "ok". So "ok" only means that no error code was sent, and tests that care about success check
  // the status too.
  static std::string Code(const HttpResponse& r) {
    auto j = json::parse(r.body, nullptr, false);
    return j.is_object() && j.contains("code") ? j["code"].get<std::string>() : "ok";
  }
  // Signs in with the key and creates the account if needed, so any refusal fails the calling test
  // here. That makes a bare Device call a check in itself.
  json Device(const std::string& key, const std::string& address = "192.0.2.1") {
    auto r =
        Call("POST", "/v1/sessions/device",
             {{"titleId", "4E5A1"}, {"deviceKey", key}, {"createIfMissing", true}}, {}, address);
    EXPECT_EQ(r.status, 200) << r.body;
    return json::parse(r.body, nullptr, false);
  }

  std::shared_ptr<double> now = std::make_shared<double>(0);
  std::shared_ptr<backend::BackendStore> store;
  std::unique_ptr<BackendApi> api;
};

TEST_F(ApiTest, EachBackendErrorHasItsStatusAndTheSameCodeText) {
  const std::string ticket = Device("k")["ticket"];
  struct Case {
    std::string method, target;
    json body;
    int status;
    std::string code;
  };
  // The cases run in order on one store. The player "other" is created while this array is built,
  // before the first request is sent. The key "new" gets 404 because that request leaves out
  // createIfMissing.
  const Case cases[] = {
      {"POST",
       "/v1/sessions/device",
       {{"titleId", "4E5A1"}, {"deviceKey", ""}},
       400,
       "InvalidInput"},
      {"POST", "/v1/sessions/device", {{"titleId", "X"}, {"deviceKey", "k"}}, 403, "TitleMismatch"},
      {"POST",
       "/v1/sessions/device",
       {{"titleId", "4E5A1"}, {"deviceKey", "new"}},
       404,
       "AccountNotFound"},
      {"POST",
       "/v1/sessions/email",
       {{"titleId", "4E5A1"}, {"email", "a@b.org"}, {"password", "p"}},
       401,
       "InvalidCredentials"},
      {"POST",
       "/v1/sessions/social",
       {{"titleId", "4E5A1"}, {"accessToken", "nope"}},
       401,
       "SocialTokenRejected"},
      {"GET", "/v1/players/00000000DEADBEEF/record", nullptr, 404, "PlayerNotFound"},
      {"PUT", "/v1/me/friends/" + Device("other")["playerId"].get<std::string>(), nullptr, 200,
       "ok"},
      {"POST", "/v1/me/tokens", {{"appId", ""}}, 400, "InvalidInput"},
      {"POST", "/v1/me/tokens", {{"appId", "rooms"}}, 200, "ok"},
      {"POST",
       "/v1/recovery-emails",
       {{"email", "x@y.org"}, {"titleId", "4E5A1"}},
       404,
       "AccountNotFound"},
  };
  for (const Case& c : cases) {
    auto r = Call(c.method, c.target, c.body, ticket);
    EXPECT_EQ(r.status, c.status) << c.target << " " << r.body;
    EXPECT_EQ(Code(r), c.code) << c.target;
  }
}

TEST_F(ApiTest, TicketsAuthoriseAndAnEndedSessionIsRefusedWithItsOwnCode) {
  const std::string first = Device("k")["ticket"];
  EXPECT_EQ(Call("PUT", "/v1/me/display-name", {{"displayName", "x"}}, first).status, 200);
  EXPECT_EQ(Code(Call("PUT", "/v1/me/display-name", {{"displayName", "x"}}, "made-up")),
            "NotSignedIn");
  EXPECT_EQ(Code(Call("PUT", "/v1/me/display-name", {{"displayName", "x"}})), "NotSignedIn");
  // Signing in again with the same device key ends the first session. The old ticket then answers
  // SessionEnded, while a ticket that was never issued answers NotSignedIn.
  const std::string second = Device("k")["ticket"];
  auto ended =
      Call("PATCH", "/v1/me/record", {{"changes", {{{"key", "Coins"}, {"value", "1"}}}}}, first);
  EXPECT_EQ(ended.status, 401);
  EXPECT_EQ(Code(ended), "SessionEnded");
  EXPECT_EQ(
      Call("PATCH", "/v1/me/record", {{"changes", {{{"key", "Coins"}, {"value", "1"}}}}}, second)
          .status,
      200);
}

TEST_F(ApiTest, NewDeviceAccountsAreLimitedPerAddressButExistingOnesStillSignIn) {
  ApiOptions options;
  // A burst of 2 and one new token every 60 seconds. The clock stands still, so the third account
  // finds the bucket empty and has to wait 1 / (1/60) = 60 seconds.
  options.limits.guestPerAddress = {2, 1.0 / 60};
  Make(options);
  Device("one");
  Device("two");
  auto third = Call("POST", "/v1/sessions/device",
                    {{"titleId", "4E5A1"}, {"deviceKey", "three"}, {"createIfMissing", true}});
  EXPECT_EQ(third.status, 429);
  EXPECT_EQ(Code(third), "RateLimited");
  EXPECT_EQ(third.retryAfterSeconds, 60);
  Device("one");                    // an existing account is no new account
  Device("three", "198.51.100.7");  // another address may still create
  *now += 60;
  // The 60 seconds just added bring back exactly one token, enough for one more account from the
  // first address.
  Device("four");
}

TEST_F(ApiTest, AFullQueueAnswersBusyAtOnce) {
  ApiOptions options;
  options.workers = 1;
  options.queueCapacity = 1;
  Make(options);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> started;
  HttpRequest health{"GET", "/v1/nothing", "", "", "a"};
  std::atomic<int> answered{0};
  // The first holds the only worker (its reply runs there), the second waits in the queue.
  api->Submit(health, [&](HttpResponse) {
    started.set_value();
    released.wait();
    ++answered;
  });
  // Waits until the worker has taken the first request out of the queue. Without this the first
  // could still fill the only slot, and the second would be the one refused.
  started.get_future().wait();
  api->Submit(health, [&](HttpResponse) { ++answered; });
  std::optional<HttpResponse> busy;
  // The refusal has to arrive inside Submit, on this thread, because busy is read right after the
  // call returns.
  api->Submit(health, [&](HttpResponse r) { busy = r; });
  ASSERT_TRUE(busy.has_value());
  EXPECT_EQ(busy->status, 503);
  EXPECT_EQ(Code(*busy), "Busy");
  // Only the second request is waiting: the first is with the worker and the refused one was not
  // queued.
  EXPECT_EQ(api->QueueDepth(), 1u);
  release.set_value();
  // The worker must be released first, or it would stay blocked in the first reply. Both replies
  // are expected once Stop returns, so the queued request is answered and not dropped.
  api->Stop();
  EXPECT_EQ(answered.load(), 2);
  EXPECT_NE(api->MetricsText().find("kestrova_backend_busy_total 1"), std::string::npos);
}

}  // namespace
}  // namespace kestrova::api
