// The chat service's contract on the in-process hub, driven by its simulated clock, with the
// same token checks as the server; and what only the hub models: delays and cut-off networks.
#include <gmock/gmock.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/engine/engine.h"
#include "platform/local/chat_hub.h"
#include "server/backend/token_signer.h"
#include "tests/contract/chat_contract.h"

namespace kestrova::local {
namespace {

using ::testing::ElementsAre;

// Simulated seconds a case may take before RunUntil gives up.
constexpr double kBoundSeconds = 30.0;
// One frame at 60 frames a second, so kBoundSeconds allows about 1800 steps.
constexpr double kStep = 1.0 / 60.0;

ChatHub::TokenVerifier Verifier() {
  auto signer =
      std::make_shared<backend::TokenSigner>(contract::kChatSecret, backend::SystemClock(), 0);
  // Copies of this function share the signer through the pointer, so it lives as long as the last
  // of them. It only verifies; each Device issues its token with a signer of its own built on the
  // same secret.
  return [signer](const std::string& playerId, const std::string& token, const std::string& appId) {
    auto verified = signer->Verify(token, appId);
    // A token that verifies is not enough: it must also belong to the player who presents it, so
    // another player's valid token is refused.
    return verified.ok() && verified.value() == playerId;
  };
}

class HubDriver final : public contract::ChatDriver {
 public:
  std::unique_ptr<services::ChatService> MakeClient(engine::Engine& engine) override {
    auto client = hub_.CreateClient(engine);
    // Both pointers are non-owning. Forget has to be called before the engine or client is
    // destroyed, or Step would tick a dead engine.
    engines_.push_back({&engine, client.get()});
    return client;
  }
  void Forget(services::ChatService* client) override {
    std::erase_if(engines_, [&](const Entry& e) { return e.client == client; });
  }
  bool RunUntil(const std::function<bool()>& done) override {
    // The deadline is on the hub's clock, which moves only in Step. Since done() is tested before
    // the deadline, a condition met by the last step still counts.
    const double until = hub_.Now() + kBoundSeconds;
    while (!done()) {
      if (hub_.Now() >= until) return false;
      Step();
    }
    return true;
  }
  void Settle() override {
    // Thirty frames, half a simulated second.
    for (int i = 0; i < 30; ++i) Step();
  }
  void DisconnectPlayer(const std::string& playerId) override { hub_.DisconnectPlayer(playerId); }

  ChatHub& hub() { return hub_; }
  // Engines tick before the hub advances, so work posted to an engine during Advance waits for the
  // next Step. MakeClient and Forget change engines_ and must not be called from a callback that
  // runs inside this loop.
  void Step() {
    for (const Entry& e : engines_) e.engine->Tick(kStep);
    hub_.Advance(kStep);
  }

 private:
  struct Entry {
    engine::Engine* engine;
    services::ChatService* client;
  };
  ChatHub hub_{Verifier(), contract::ChatContractLimits()};
  std::vector<Entry> engines_;
};

using contract::ChatContract;

INSTANTIATE_TEST_SUITE_P(local, ChatContract,
                         ::testing::Values(contract::ChatTransport{
                             "hub", [] { return std::make_unique<HubDriver>(); }}),
                         contract::ChatTransportName);

// --- what only the hub models -----------------------------------------------------------------

struct Device : services::ChatListener {
  // Connects at once, but the answer needs frames: tests wait with RunUntil until IsConnected
  // holds. A Device must be declared after its driver, so that it is destroyed first and can still
  // call Forget.
  Device(HubDriver& d, const std::string& id) : driver(d) {
    auto made = driver.MakeClient(engine);
    // The tests need the hub's own client type for SetClientDelay and CutOff. release() gives up
    // ownership, which the member takes over.
    client.reset(static_cast<ChatHubClient*>(made.release()));
    // Listens before connecting, so no report of the connection can be missed.
    client->AddChatListener(this);
    backend::TokenSigner signer(contract::kChatSecret, backend::SystemClock(), 3600);
    services::AuthValues auth;
    auth.AddParameter(services::kAuthUsernameParameter, id);
    auth.AddParameter(services::kAuthTokenParameter,
                      signer.Issue(id, contract::kChatAppId).value());
    auth.userId = id;
    EXPECT_TRUE(client->Connect(contract::kChatAppId, "1.4", auth));
  }
  ~Device() override {
    // Runs before the members are destroyed, so the driver drops its pointers while engine and
    // client still exist. When the driver has gone first, registered must be false, as driver
    // would then be a dangling reference.
    if (registered) driver.Forget(client.get());
  }
  void OnChatConnected() override { log.push_back("connected"); }
  void OnChatDisconnected(services::ChatDisconnectCause c) override {
    log.push_back("disconnected " + std::string(services::ChatDisconnectCauseName(c)));
  }
  void OnStatusUpdate(const std::string& user, int status,
                      const std::optional<std::string>&) override {
    log.push_back("status " + user + " " + std::to_string(status));
  }
  void OnPrivateMessage(const std::string& sender, const std::string& text) override {
    // The time goes last, after a space, because the ordering test cuts it off there and parses
    // it.
    log.push_back("private " + sender + ": " + text + " at " + std::to_string(driver.hub().Now()));
  }

  HubDriver& driver;
  bool registered = true;  // the driver runs this device's engine
  // Declared before client, so the client is destroyed first, while the engine it was made with
  // still exists.
  engine::Engine engine;
  std::unique_ptr<ChatHubClient> client;
  std::vector<std::string> log;
};

constexpr const char* kAlice = "A000000000000001";
constexpr const char* kBob = "B000000000000002";

TEST(ChatHubTest, MessagesTakeEachDevicesDelaysAndKeepTheirOrder) {
  HubDriver driver;
  Device alice(driver, kAlice), bob(driver, kBob);
  ASSERT_TRUE(
      driver.RunUntil([&] { return alice.client->IsConnected() && bob.client->IsConnected(); }));
  // The two numbers are the delay towards the hub and the delay back from it, so a message from
  // alice to bob needs 0.5 + 0.25 seconds.
  driver.hub().SetClientDelay(*alice.client, 0.5, 0.0);
  driver.hub().SetClientDelay(*bob.client, 0.0, 0.25);
  // Drops the connection report, so that the size counts messages alone.
  bob.log.clear();
  const double sent = driver.hub().Now();
  alice.client->SendPrivateMessage(kBob, "first", nullptr, nullptr);
  // One frame sends the first message on its way under the old delay before the delay is removed.
  driver.Step();
  // A shorter delay later never lets the second message overtake the first.
  driver.hub().SetClientDelay(*alice.client, 0.0, 0.0);
  alice.client->SendPrivateMessage(kBob, "second", nullptr, nullptr);
  ASSERT_TRUE(driver.RunUntil([&] { return bob.log.size() == 2; }));
  ASSERT_EQ(bob.log.size(), 2u);
  EXPECT_TRUE(bob.log[0].starts_with(std::string("private ") + kAlice + ": first"));
  EXPECT_TRUE(bob.log[1].starts_with(std::string("private ") + kAlice + ": second"));
  // The first took alice's way there and bob's way back (the report runs a frame later).
  const double arrived = std::stod(bob.log[0].substr(bob.log[0].rfind(' ') + 1));
  EXPECT_GE(arrived - sent, 0.75 - 1e-9);
  // Up to three frames, 0.05 seconds, are allowed for time moving in whole steps.
  EXPECT_LT(arrived - sent, 0.75 + 3 * kStep);
}

TEST(ChatHubTest, ACutOffDeviceIsDroppedAfterTheDetectionDelay) {
  HubDriver driver;
  driver.hub().SetDisconnectDetectionDelay(2.0);
  Device alice(driver, kAlice), bob(driver, kBob);
  ASSERT_TRUE(
      driver.RunUntil([&] { return alice.client->IsConnected() && bob.client->IsConnected(); }));
  // Bob learns of alice's fate only as a follower, through a status update.
  bob.client->Follow({kAlice}, nullptr, nullptr);
  alice.client->SetStatus(services::kChatStatusOnline, std::nullopt, nullptr, nullptr);
  // Lets the follow and the online status arrive before the logs are cleared; otherwise they would
  // be mistaken for effects of the cut.
  driver.Settle();
  alice.log.clear();
  bob.log.clear();
  const double cut = driver.hub().Now();
  driver.hub().CutOff(*alice.client);
  // What alice says meanwhile goes nowhere.
  alice.client->SendPrivateMessage(kBob, "lost", nullptr, nullptr);
  ASSERT_TRUE(driver.RunUntil([&] { return !bob.log.empty() && !alice.log.empty(); }));
  // The wait ends when both sides have heard, which must not happen before the detection delay of
  // 2 seconds has passed.
  EXPECT_GE(driver.hub().Now() - cut, 2.0 - 1e-9);
  // An exact match: bob sees alice go offline and nothing else, which also shows that "lost" was
  // not delivered.
  EXPECT_THAT(bob.log, ElementsAre(std::string("status ") + kAlice + " 0"));
  EXPECT_THAT(alice.log, ElementsAre("disconnected connection lost"));
}

TEST(ChatHubTest, AHubThatGoesAwayIsALostService) {
  // Held by pointer so that the hub can be destroyed while alice still exists.
  auto driver = std::make_unique<HubDriver>();
  Device alice(*driver, kAlice);
  ASSERT_TRUE(driver->RunUntil([&] { return alice.client->IsConnected(); }));
  alice.log.clear();
  // The order matters: Forget needs a living driver, and registered must be cleared so that
  // alice's destructor doesn't call the destroyed one.
  driver->Forget(alice.client.get());
  alice.registered = false;
  driver.reset();
  // No driver ticks this engine any more, so the test does. A tick of zero seconds is enough to
  // run the waiting report.
  alice.engine.Tick(0.0);
  EXPECT_THAT(alice.log, ElementsAre("disconnected connection lost"));
  EXPECT_FALSE(alice.client->IsConnected());
}

}  // namespace
}  // namespace kestrova::local
