// The in-process backend client: answers arrive through the engine on the simulated clock, a
// sign-in makes the client that player, injected failures and cancellation.
#include "platform/local/in_process_backend.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "platform/engine/engine.h"
#include "server/backend/backend_store.h"

namespace kestrova::local {
namespace {

using Op = InProcessBackend::Operation;
constexpr const char* kTitle = "4E5A1";
constexpr const char* kApp = "room-app";

backend::BackendConfig TestConfig() {
  backend::BackendConfig config;
  config.titleId = kTitle;
  config.tokenSecret = "test-secret-of-enough-length";
  config.passwordCost = backend::PasswordHashCost::Minimum();
  // Time stands still for the store; only the engine's simulated clock moves in these tests.
  config.clock = [] { return std::int64_t{1'700'000'000}; };
  config.random = backend::SeededRandom(7);
  return config;
}

// What came back for one request.
struct Outcome {
  // Counters rather than flags, so a callback that runs twice is noticed.
  int successes = 0;
  std::vector<services::ServiceError> failures;
  std::optional<services::LoginResult> login;
  // Set by the success callbacks alone; FailInto leaves it false.
  bool ranInFrame = false;
  bool answered() const { return successes + static_cast<int>(failures.size()) > 0; }
};

services::ErrorCallback FailInto(Outcome& o) {
  // Holds a reference, so the Outcome must outlive the request or the request must be cancelled
  // first. LoginInto and DoneInto share this rule.
  return [&o](const services::ServiceError& e) { o.failures.push_back(e); };
}

class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Opens the store from the config member, so a derived fixture can change config before
    // calling this SetUp.
    auto opened = backend::BackendStore::Open(config);
    ASSERT_TRUE(opened.ok());
    store = std::move(opened).value();
    // Half a second of latency; the waits of 1.0 in the tests leave room for it.
    client = std::make_unique<InProcessBackend>(engine, store, 0.5);
  }

  std::function<void(services::LoginResult)> LoginInto(Outcome& o) {
    return [&o, this](services::LoginResult r) {
      ++o.successes;
      o.login = r;
      o.ranInFrame = engine.inFrame();
    };
  }
  services::DoneCallback DoneInto(Outcome& o) {
    return [&o, this] {
      ++o.successes;
      o.ranInFrame = engine.inFrame();
    };
  }
  // Signs `client` in with a device key and waits for the answer.
  std::string SignIn(InProcessBackend& c, const std::string& deviceKey) {
    Outcome o;
    c.LoginWithDeviceKey(kTitle, deviceKey, true, LoginInto(o), FailInto(o));
    // The callbacks refer to the local Outcome, so the engine has to run past the latency before
    // this method returns. The extra 0.1 is margin.
    engine.RunFor(c.latency() + 0.1);
    EXPECT_TRUE(o.login.has_value()) << deviceKey;
    // A failed sign-in is already recorded by the expectation above; the empty id merely lets the
    // test go on without reading an absent result.
    return o.login ? o.login->playerId : std::string();
  }

  backend::BackendConfig config = TestConfig();
  // Declared before client, which holds on to it: members are destroyed in reverse order, so the
  // client goes while its engine still exists.
  engine::Engine engine;
  std::shared_ptr<backend::BackendStore> store;
  std::unique_ptr<InProcessBackend> client;
};

TEST_F(ClientTest, AnAnswerArrivesInAFrameAfterTheLatency) {
  Outcome o;
  client->LoginWithDeviceKey(kTitle, "device-a", true, LoginInto(o), FailInto(o));
  // Nothing may run inside the call itself, and the client must not count as signed in before the
  // answer is delivered.
  EXPECT_FALSE(o.answered());
  EXPECT_TRUE(client->playerId().empty());
  // Just short of the 0.5 latency; the next run brings the total to 0.51 and crosses it.
  engine.RunFor(0.49);
  EXPECT_FALSE(o.answered());
  EXPECT_TRUE(client->playerId().empty());
  engine.RunFor(0.02);
  ASSERT_TRUE(o.login.has_value());
  EXPECT_TRUE(o.ranInFrame);
  EXPECT_TRUE(o.login->newlyCreated);
  EXPECT_EQ(client->playerId(), o.login->playerId);
}

TEST_F(ClientTest, ZeroLatencyAnswersInTheNextFrame) {
  client->SetLatency(0.0);
  Outcome o;
  client->LoginWithDeviceKey(kTitle, "device-a", true, LoginInto(o), FailInto(o));
  // Even without latency the callback must not run inside the call, so callers can rely on it
  // coming later in a frame.
  EXPECT_FALSE(o.answered());
  engine.Tick(1.0 / 60.0);
  EXPECT_TRUE(o.login.has_value());
  EXPECT_TRUE(o.ranInFrame);
}

TEST_F(ClientTest, AnswersComeInTheOrderOfTheRequests) {
  // Records can be written only by a signed-in player.
  SignIn(*client, "device-a");
  std::vector<std::string> order;
  client->UpdateRecord(
      {{"Coins", "1"}}, true, [&] { order.push_back("first"); }, nullptr);
  client->UpdateRecord(
      {{"Coins", "2"}}, true, [&] { order.push_back("second"); }, nullptr);
  // Sent before either write was answered, yet it must see the second value: requests take effect
  // in the order they were made.
  client->GetRecord(
      client->playerId(),
      [&](services::Record r) { order.push_back("read " + r.at("Coins").value); }, nullptr);
  engine.RunFor(1.0);
  EXPECT_EQ(order, (std::vector<std::string>{"first", "second", "read 2"}));
}

TEST_F(ClientTest, RequestsActForTheSignedInPlayerOnly) {
  Outcome before;
  client->UpdateRecord({{"Coins", "1"}}, true, DoneInto(before), FailInto(before));
  engine.RunFor(1.0);
  // A request without a player fails through the error callback like any other failure, and
  // asserting the count makes the index below valid.
  ASSERT_EQ(before.failures.size(), 1u);
  EXPECT_EQ(before.failures[0].code, "NotSignedIn");

  // Two devices on one backend: each writes its own record and reads the other's public values.
  InProcessBackend other{engine, store, 0.5};
  const std::string ana = SignIn(*client, "ana");
  const std::string bob = SignIn(other, "bob");
  client->UpdateRecord({{"PlayerName", "Ana"}}, true, nullptr, nullptr);
  // The flag false keeps this value private, so bob's read of ana's record must return one entry,
  // not two.
  client->UpdateRecord({{"Secret", "x"}}, false, nullptr, nullptr);
  other.UpdateRecord({{"PlayerName", "Bob"}}, true, nullptr, nullptr);
  services::Record seenByBob;
  other.GetRecord(
      ana, [&](services::Record r) { seenByBob = std::move(r); }, nullptr);
  engine.RunFor(1.0);
  ASSERT_EQ(seenByBob.size(), 1u);
  EXPECT_EQ(seenByBob.at("PlayerName").value, "Ana");
  // Reads the store directly, which shows that bob's write went to his own record although ana's
  // client shares the store.
  EXPECT_EQ(store->GetRecord(bob, bob).value().at("PlayerName").value, "Bob");

  // Signing out must bring back the same refusal as before the first sign-in.
  client->SignOut();
  Outcome after;
  client->SetDisplayName("Ana", DoneInto(after), FailInto(after));
  engine.RunFor(1.0);
  ASSERT_EQ(after.failures.size(), 1u);
  EXPECT_EQ(after.failures[0].code, "NotSignedIn");
}

TEST_F(ClientTest, TheBackendsErrorsArriveWithTheirCodeAndMessage) {
  Outcome first, again;
  // Both registrations are sent before either is answered, so the second client call cannot know
  // that the address is taken; the refusal has to come from the store.
  client->RegisterWithEmail(kTitle, "ana@example.org", "secret1", LoginInto(first),
                            FailInto(first));
  client->RegisterWithEmail(kTitle, "ana@example.org", "secret2", LoginInto(again),
                            FailInto(again));
  engine.RunFor(1.0);
  EXPECT_EQ(first.successes, 1);
  ASSERT_EQ(again.failures.size(), 1u);
  EXPECT_EQ(again.failures[0].code, "EmailTaken");
  EXPECT_EQ(again.failures[0].message, "Email address already registered");
}

TEST_F(ClientTest, TheTokenOpensTheRoomServiceForThisPlayer) {
  const std::string id = SignIn(*client, "device-a");
  std::string token;
  client->GetRoomServiceToken(
      kApp, [&](std::string t) { token = std::move(t); }, nullptr);
  engine.RunFor(1.0);
  // The store names the player the token was issued to, so this checks both that it verifies for
  // kApp and whose it is.
  EXPECT_EQ(store->VerifyToken(token, kApp).value(), id);
}

// One request of each operation, made by a signed-in client->
struct OperationCase {
  const char* name;
  Op op;
  // Gives the operations one shape: those that return a value drop it and call done, so a single
  // test body can drive them all.
  std::function<void(InProcessBackend&, services::DoneCallback, services::ErrorCallback)> call;
  // The name alone, so test listings stay readable.
  friend void PrintTo(const OperationCase& c, std::ostream* os) { *os << c.name; }
};

// The arguments match what InjectedFailure::SetUp prepares, so each request succeeds once nothing
// is injected. The new device and the new address are left unused there, as registering a known
// address would fail. RemoveFriend must succeed even though nobody was added.
const OperationCase kOperations[] = {
    {"LoginWithDeviceKey", Op::LoginWithDeviceKey,
     [](auto& c, auto done, auto failed) {
       c.LoginWithDeviceKey(
           kTitle, "device-new", true, [done](auto) { done(); }, failed);
     }},
    {"LoginWithEmail", Op::LoginWithEmail,
     [](auto& c, auto done, auto failed) {
       c.LoginWithEmail(
           kTitle, "ana@example.org", "secret1", [done](auto) { done(); }, failed);
     }},
    {"LoginWithSocialToken", Op::LoginWithSocialToken,
     [](auto& c, auto done, auto failed) {
       c.LoginWithSocialToken(
           kTitle, "social-token", true, [done](auto) { done(); }, failed);
     }},
    {"RegisterWithEmail", Op::RegisterWithEmail,
     [](auto& c, auto done, auto failed) {
       c.RegisterWithEmail(
           kTitle, "new@example.org", "secret1", [done](auto) { done(); }, failed);
     }},
    {"LinkSocialAccount", Op::LinkSocialAccount,
     [](auto& c, auto done, auto failed) {
       c.LinkSocialAccount("social-token", true, done, failed);
     }},
    {"SetDisplayName", Op::SetDisplayName,
     [](auto& c, auto done, auto failed) { c.SetDisplayName("Ana", done, failed); }},
    {"GetRecord", Op::GetRecord,
     [](auto& c, auto done, auto failed) {
       c.GetRecord(
           c.playerId(), [done](auto) { done(); }, failed);
     }},
    {"UpdateRecord", Op::UpdateRecord,
     [](auto& c, auto done, auto failed) {
       c.UpdateRecord({{"Coins", "1"}}, true, done, failed);
     }},
    {"GetFriends", Op::GetFriends,
     [](auto& c, auto done, auto failed) {
       c.GetFriends(
           true, [done](auto) { done(); }, failed);
     }},
    {"AddFriend", Op::AddFriend,
     [](auto& c, auto done, auto failed) { c.AddFriend("0000000000000001", done, failed); }},
    {"RemoveFriend", Op::RemoveFriend,
     [](auto& c, auto done, auto failed) { c.RemoveFriend("0000000000000001", done, failed); }},
    {"SendRecoveryEmail", Op::SendRecoveryEmail,
     [](auto& c, auto done, auto failed) {
       c.SendRecoveryEmail("ana@example.org", kTitle, done, failed);
     }},
    {"GetRoomServiceToken", Op::GetRoomServiceToken,
     [](auto& c, auto done, auto failed) {
       c.GetRoomServiceToken(
           kApp, [done](auto) { done(); }, failed);
     }},
};

class InjectedFailure : public ClientTest, public ::testing::WithParamInterface<OperationCase> {
 protected:
  // Every operation can succeed: a friend to add, an e-mail account, a social user.
  void SetUp() override {
    // The counter makes ids predictable: the first player created gets 0000000000000001, the id
    // that AddFriend and RemoveFriend use. It must be set before ClientTest::SetUp, which opens
    // the store with this config.
    config.random = [n = std::uint64_t{0}]() mutable { return ++n; };
    // Accepts whatever token it is given and maps it to one social user, so the social operations
    // need no outside service.
    config.socialVerifier = [](std::string_view) -> backend::Result<std::string> {
      return std::string("social-user");
    };
    ClientTest::SetUp();
    // Must be the first account created, or the friend would get a different id.
    ASSERT_TRUE(store->LoginWithDeviceKey(kTitle, "friend", true).ok());  // 0000000000000001
    ASSERT_TRUE(store->RegisterWithEmail(kTitle, "ana@example.org", "secret1").ok());
    // Operations such as SetDisplayName act for a signed-in player and would otherwise fail with
    // NotSignedIn.
    SignIn(*client, "ana");
  }

  Outcome Run() {
    Outcome o;
    GetParam().call(*client, DoneInto(o), FailInto(o));
    // One second covers the latency of 0.5, so the answer has reached the local Outcome before it
    // is returned.
    engine.RunFor(1.0);
    return o;
  }
};

TEST_P(InjectedFailure, FailsTheNextRequestOnlyThenTheBackendAnswers) {
  // The last argument is how many requests fail; here the first Run uses it up.
  client->InjectFailure(GetParam().op, {"Unavailable", "injected"}, 1);
  const Outcome failed = Run();
  EXPECT_EQ(failed.successes, 0);
  ASSERT_EQ(failed.failures.size(), 1u);
  EXPECT_EQ(failed.failures[0].code, "Unavailable");
  EXPECT_EQ(failed.failures[0].message, "injected");

  // The same request again. For a registration this also shows that the failed attempt did not
  // take up the address.
  const Outcome passed = Run();
  EXPECT_EQ(passed.successes, 1);
  // The streamed text is evaluated only if the expectation fails, in which case failures has a
  // first element.
  EXPECT_TRUE(passed.failures.empty())
      << passed.failures[0].code << " " << passed.failures[0].message;
}

INSTANTIATE_TEST_SUITE_P(Client, InjectedFailure, ::testing::ValuesIn(kOperations),
                         [](const auto& p) { return std::string(p.param.name); });

TEST_F(ClientTest, AnInjectedFailureNeverReachesTheBackend) {
  // With -1 the failure has no count to use up and lasts until ClearFailures.
  client->InjectFailure(Op::LoginWithDeviceKey, {"Unavailable", "down"}, -1);
  for (int i = 0; i < 3; ++i) {
    Outcome o;
    client->LoginWithDeviceKey(kTitle, "device-a", true, LoginInto(o), FailInto(o));
    engine.RunFor(1.0);
    EXPECT_EQ(o.failures.size(), 1u) << "attempt " << i;
  }
  EXPECT_TRUE(client->playerId().empty());
  client->ClearFailures();
  Outcome o;
  client->LoginWithDeviceKey(kTitle, "device-a", true, LoginInto(o), FailInto(o));
  engine.RunFor(1.0);
  ASSERT_TRUE(o.login.has_value());
  EXPECT_TRUE(o.login->newlyCreated);  // the failed attempts created nothing
}

TEST_F(ClientTest, ADestroyedClientRunsNoContinuation) {
  auto doomed = std::make_unique<InProcessBackend>(engine, store, 0.5);
  // Two clients, because an answer with latency waits on a timer while one without is due in the
  // next frame; both have to be dropped when their client goes.
  auto instant = std::make_unique<InProcessBackend>(engine, store, 0.0);
  Outcome timed, posted;
  doomed->LoginWithDeviceKey(kTitle, "a", true, LoginInto(timed), FailInto(timed));
  instant->LoginWithDeviceKey(kTitle, "b", true, LoginInto(posted), FailInto(posted));
  // Destroyed with both answers outstanding. A login answer also sets the client's player, so
  // running it now would write to freed memory.
  doomed.reset();
  instant.reset();
  engine.RunFor(1.0);
  EXPECT_FALSE(timed.answered());
  EXPECT_FALSE(posted.answered());
}

TEST_F(ClientTest, CancelledAnswersNeverRunAndLaterRequestsStillDo) {
  Outcome cancelled;
  client->LoginWithDeviceKey(kTitle, "a", true, LoginInto(cancelled), FailInto(cancelled));
  client->SendRecoveryEmail("nobody@example.org", kTitle, DoneInto(cancelled), FailInto(cancelled));
  // Both requests are still waiting, as no time has passed since they were made.
  EXPECT_EQ(client->pendingCount(), 2u);
  client->CancelPending();
  EXPECT_EQ(client->pendingCount(), 0u);
  EXPECT_FALSE(engine.TimeToNextEvent().has_value());  // nothing left on the scheduler
  engine.RunFor(1.0);
  EXPECT_FALSE(cancelled.answered());
  // Cancelling drops the client's own part of the answer too: the login leaves no player signed
  // in.
  EXPECT_TRUE(client->playerId().empty());

  // Cancelling is not final; the client takes new requests afterwards.
  Outcome later;
  client->LoginWithDeviceKey(kTitle, "a", true, LoginInto(later), FailInto(later));
  engine.RunFor(1.0);
  EXPECT_TRUE(later.login.has_value());
}

TEST_F(ClientTest, AContinuationMayDestroyItsClient) {
  auto owned = std::make_unique<InProcessBackend>(engine, store, 0.5);
  Outcome second;
  // The callback destroys the client that is calling it, so the client must touch none of its own
  // members once the callback has run.
  owned->LoginWithDeviceKey(
      kTitle, "a", true, [&](services::LoginResult) { owned.reset(); }, nullptr);
  // Due at the same moment as the login, so it is the answer most likely to run after the client
  // is gone. Success and failure both write to second, so answered() would catch either.
  owned->SendRecoveryEmail("nobody@example.org", kTitle, DoneInto(second), FailInto(second));
  engine.RunFor(1.0);
  EXPECT_EQ(owned, nullptr);
  EXPECT_FALSE(second.answered());
}

}  // namespace
}  // namespace kestrova::local
