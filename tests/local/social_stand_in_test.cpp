// The stand-in social network: answers come later through the scheduler, a login can succeed, be
// cancelled or fail, initialisation and graph reads can fail, CancelAll drops what is pending, a
// device's session survives a new client, and the tokens it issues sign in at the backend.
#include "platform/local/social_stand_in.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "platform/engine/engine.h"
#include "server/backend/backend_store.h"

namespace kestrova::local {
namespace {

struct Network {
  Network() {
    backend::BackendConfig config;
    config.tokenSecret = "a-secret-of-at-least-sixteen-bytes";
    store = std::shared_ptr<backend::BackendStore>(backend::BackendStore::Open(config).value());
    network = std::make_shared<SocialStandInNetwork>(
        SocialStandInNetwork::IssuerOf(*store->socialNetwork()));
    // Una lists Ugo as a friend and Ugo lists nobody, so a friends read for u1 has exactly one
    // entry.
    network->AddUser({"u1", "Una", "https://p.test/u1.png", {"u2"}});
    network->AddUser({"u2", "Ugo", "https://p.test/u2.png", {}});
  }
  SocialStandIn::Options Options(double delay = 0.5) {
    SocialStandIn::Options o;
    o.loginUser = "u1";
    o.delay = delay;
    return o;
  }
  std::shared_ptr<backend::BackendStore> store;
  std::shared_ptr<SocialStandInNetwork> network;
  engine::Engine engine;
};

// Running for 1.0 outlasts the default delay of 0.5, so the answer is in when the check runs. A
// failed ASSERT returns from this helper only; the calling test goes on.
void Init(Network& n, SocialStandIn& social) {
  social.Init([](const std::string&) {}, {});
  n.engine.RunFor(1.0);
  ASSERT_TRUE(social.IsInitialized());
}

TEST(SocialStandIn, AnswersLaterAndATokenSignsInAtTheBackend) {
  Network n;
  SocialStandIn social(n.engine, n.network, n.Options());
  // Nothing means no answer yet, an empty string means success and other text is an error, so "too
  // early" and "succeeded" cannot be confused.
  std::optional<std::string> initError;
  social.Init([&](const std::string& e) { initError = e; }, {});
  n.engine.RunFor(0.4);
  EXPECT_FALSE(initError);  // not before the delay
  // 0.4 and 0.2 add up to 0.6, which is past the delay of 0.5.
  n.engine.RunFor(0.2);
  ASSERT_EQ(initError, "");
  std::optional<services::SocialLoginResult> login;
  social.LogIn({"public_profile"}, [&](const services::SocialLoginResult& r) { login = r; });
  // LogIn must not call back before it returns, so this is checked before the engine runs again.
  EXPECT_FALSE(login);
  n.engine.RunFor(0.6);
  ASSERT_TRUE(login && login->signedIn);
  const auto token = social.CurrentAccessToken();
  ASSERT_TRUE(token);
  EXPECT_EQ(token->userId, "u1");
  auto signedIn = n.store->LoginWithSocialToken("4E5A1", token->token, true);
  ASSERT_TRUE(signedIn);

  std::vector<services::SocialAnswer> answers;
  // The callbacks append, so the indexes used below match these paths only if the answers come in
  // the order of the requests.
  for (const char* path : {"me?fields=name", "me?fields=picture.width(200).height(200)",
                           "me/invitable_friends?limit=5000&fields=id,name,picture"})
    social.GraphRead(path, [&](const services::SocialAnswer& a) { answers.push_back(a); });
  n.engine.RunFor(0.6);
  ASSERT_EQ(answers.size(), 3u);
  EXPECT_EQ(nlohmann::json::parse(answers[0].raw)["name"], "Una");
  EXPECT_EQ(nlohmann::json::parse(answers[1].raw)["picture"]["data"]["url"],
            "https://p.test/u1.png");
  const auto friends = nlohmann::json::parse(answers[2].raw)["data"];
  ASSERT_EQ(friends.size(), 1u);
  EXPECT_EQ(friends[0]["id"], "u2");

  // Another client of the same device (the game started again) finds the session.
  SocialStandIn later(n.engine, n.network, n.Options());
  EXPECT_TRUE(later.IsLoggedIn());
  // The second client never called Init or LogIn, so it can only have found the shared session;
  // logging out there must end it for the first client too.
  later.LogOut();
  EXPECT_FALSE(social.IsLoggedIn());
}

TEST(SocialStandIn, LoginsCanBeCancelledOrFailAndInitAndReadsCanFail) {
  struct Case {
    const char* name;
    SocialStandIn::LoginOutcome outcome;
    bool signedIn, cancelled, error;
  };
  const Case cases[] = {{"cancel", SocialStandIn::LoginOutcome::Cancel, false, true, false},
                        {"fail", SocialStandIn::LoginOutcome::Fail, false, false, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Network n;
    SocialStandIn social(n.engine, n.network, n.Options());
    Init(n, social);
    // The outcome is switched after Init, on a client already in use, so LogIn has to read the
    // option as it stands at that time.
    social.options().login = c.outcome;
    std::optional<services::SocialLoginResult> login;
    social.LogIn({}, [&](const services::SocialLoginResult& r) { login = r; });
    n.engine.RunFor(1.0);
    ASSERT_TRUE(login);
    EXPECT_EQ(login->signedIn, c.signedIn);
    EXPECT_EQ(login->cancelled, c.cancelled);
    EXPECT_EQ(!login->error.empty(), c.error);
    EXPECT_FALSE(social.IsLoggedIn());
  }
  Network n;
  auto options = n.Options();
  options.initFails = true;
  SocialStandIn failing(n.engine, n.network, options);
  std::optional<std::string> initError;
  failing.Init([&](const std::string& e) { initError = e; }, {});
  n.engine.RunFor(1.0);
  ASSERT_TRUE(initError);
  EXPECT_FALSE(initError->empty());
  EXPECT_FALSE(failing.IsInitialized());

  // This client uses the same network and engine as the one that failed, so a failed
  // initialisation must leave both usable.
  SocialStandIn reading(n.engine, n.network, n.Options());
  Init(n, reading);
  // Logging in first, here with an empty callback, leaves graphFails as the reason for the error
  // expected below, not a missing login.
  reading.LogIn({}, {});
  n.engine.RunFor(1.0);
  reading.options().graphFails = true;
  std::optional<services::SocialAnswer> answer;
  reading.GraphRead("me?fields=name", [&](const services::SocialAnswer& a) { answer = a; });
  n.engine.RunFor(1.0);
  ASSERT_TRUE(answer);
  EXPECT_FALSE(answer->error.empty());
}

TEST(SocialStandIn, CancelAllDropsWhatIsPending) {
  Network n;
  SocialStandIn social(n.engine, n.network, n.Options());
  Init(n, social);
  int answered = 0;
  social.LogIn({}, [&](const services::SocialLoginResult&) { ++answered; });
  social.GraphRead("me?fields=name", [&](const services::SocialAnswer&) { ++answered; });
  // Both requests must be queued before the cancel; otherwise zero answers below could simply mean
  // that nothing was ever pending.
  EXPECT_EQ(social.pendingCount(), 2u);
  social.CancelAll();
  // Four times the delay, so an answer that outlived CancelAll would have arrived by now.
  n.engine.RunFor(2.0);
  EXPECT_EQ(answered, 0);
  EXPECT_FALSE(social.IsLoggedIn());
}

}  // namespace
}  // namespace kestrova::local
