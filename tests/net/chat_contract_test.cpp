// The chat service's contract through the network client against a kestrova-server in this
// process on 127.0.0.1, over plain WebSocket and over TLS; and what only a real server shows:
// the chat counters in the metrics, and a server stop.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/engine/engine.h"
#include "platform/net/net_chat_client.h"
#include "server/backend/token_signer.h"
#include "server/relay/room_server.h"
#include "tests/contract/chat_contract.h"
#include "tests/net/test_certificate.h"

namespace kestrova::net {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Runs the chat contract and two server-only tests through network clients against a room server
// in the same process. NetChatDriver starts the server and remembers each client it hands out
// together with that client's engine; waiting goes in rounds, in which every engine takes a frame
// and every client then syncs. Device signs its own token with the server's secret and connects on
// construction. The driver holds bare pointers, so a client must be taken off its list with Forget
// before it is destroyed.
constexpr auto kBound = 10s;
// The wait allowed to each client's Sync. RunUntil looks at its deadline only between rounds, so
// it can run past kBound by about this much per client.
constexpr auto kSyncWait = 2s;

// A server on loopback and the clients of a case, run in rounds: every engine takes a frame,
// then every client syncs with the server.
class NetChatDriver final : public contract::ChatDriver {
 public:
  enum class Tls { Off, On };

  explicit NetChatDriver(Tls tls, int threads = 1) {
    relay::ServerOptions options;
    // With several loops, chat connections on other loops reach the chat core in batches.
    options.threads = threads;
    // Device signs with this same secret; with another one its tokens would be refused.
    options.tokenSecret = contract::kChatSecret;
    options.chat.appId = contract::kChatAppId;
    options.chat.limits = contract::ChatContractLimits();
    // The rounds ping every client many times a second; the ping budget is not under test.
    options.limits.requestsPerSecond = 1e6;
    options.limits.requestBurst = 1e6;
    if (tls == Tls::On) {
      certificate_ =
          std::make_unique<testing::TestCertificate>(std::vector<std::string>{"127.0.0.1"});
      options.tlsCertFile = certificate_->certFile();
      options.tlsKeyFile = certificate_->keyFile();
      clientOptions_.extraTrustFile = certificate_->certFile();
    }
    server_ = std::make_unique<relay::RoomServer>(options);
    auto port = server_->Start();
    if (!port) {
      ADD_FAILURE() << "the server did not start: " << port.error().message;
      return;
    }
    url_ =
        std::string(tls == Tls::On ? "wss" : "ws") + "://127.0.0.1:" + std::to_string(port.value());
  }

  // The caller owns the client; the list keeps only addresses for the rounds.
  std::unique_ptr<services::ChatService> MakeClient(engine::Engine& engine) override {
    auto client = std::make_unique<NetChatClient>(engine, url_, clientOptions_);
    clients_.push_back({&engine, client.get()});
    return client;
  }
  void Forget(services::ChatService* client) override {
    // Compares addresses only, so a pointer that is not on the list changes nothing.
    std::erase_if(clients_, [&](const Client& c) { return c.client == client; });
  }
  // Runs a frame before the first check, so that reports already waiting are taken in before
  // done() is asked. It sleeps only when no client could sync, which keeps the loop from spinning
  // during connection set-up.
  bool RunUntil(const std::function<bool()>& done) override {
    const auto until = std::chrono::steady_clock::now() + kBound;
    while (true) {
      Frame();
      if (done()) return true;
      if (std::chrono::steady_clock::now() >= until) return false;
      if (!SyncAll()) std::this_thread::sleep_for(2ms);  // a client still connecting
    }
  }
  // Two rounds, so that what one client's message causes at another has a second sync to arrive
  // in. The closing frame lets the engines take in what that sync brought.
  void Settle() override {
    for (int round = 0; round < 2; ++round) {
      Frame();
      SyncAll();
    }
    Frame();
  }
  void DisconnectPlayer(const std::string& playerId) override {
    server_->DisconnectChatPlayer(playerId);
  }

  relay::RoomServer& server() { return *server_; }

 private:
  struct Client {
    engine::Engine* engine;
    NetChatClient* client;
  };
  void Frame() {
    for (const Client& c : clients_) c.engine->Tick(1.0 / 60.0);
  }
  bool SyncAll() {
    bool any = false;
    // Sync stands to the left of ||, so it runs for every client; the other way round, the first
    // success would skip the rest.
    for (const Client& c : clients_) any = c.client->Sync(kSyncWait) || any;
    return any;
  }

  std::unique_ptr<testing::TestCertificate> certificate_;
  NetOptions clientOptions_;
  std::unique_ptr<relay::RoomServer> server_;
  std::string url_;
  std::vector<Client> clients_;
};

using contract::ChatContract;

INSTANTIATE_TEST_SUITE_P(
    net, ChatContract,
    ::testing::Values(
        contract::ChatTransport{
            "ws", [] { return std::make_unique<NetChatDriver>(NetChatDriver::Tls::Off); }},
        contract::ChatTransport{
            "wss", [] { return std::make_unique<NetChatDriver>(NetChatDriver::Tls::On); }},
        contract::ChatTransport{
            "ws_4loops",
            [] { return std::make_unique<NetChatDriver>(NetChatDriver::Tls::Off, 4); }}),
    contract::ChatTransportName);

// --- what only a real server shows ------------------------------------------------------------

struct Device : services::ChatListener {
  Device(NetChatDriver& d, const std::string& id) : driver(d) {
    auto made = driver.MakeClient(engine);
    // The cast holds because NetChatDriver's MakeClient creates a NetChatClient; release() hands
    // over ownership without a second owner.
    client.reset(static_cast<NetChatClient*>(made.release()));
    client->AddChatListener(this);
    backend::TokenSigner signer(contract::kChatSecret, backend::SystemClock(), 3600);
    services::AuthValues auth;
    auth.AddParameter(services::kAuthUsernameParameter, id);
    auth.AddParameter(services::kAuthTokenParameter,
                      signer.Issue(id, contract::kChatAppId).value());
    auth.userId = id;
    // Only starts the connection; tests wait for IsConnected() themselves.
    EXPECT_TRUE(client->Connect(contract::kChatAppId, "1.4", auth));
  }
  // Runs before the members are destroyed, so the driver drops its pointer while the client still
  // exists.
  ~Device() override { driver.Forget(client.get()); }
  void OnChatDisconnected(services::ChatDisconnectCause cause) override {
    disconnects.push_back(cause);
  }

  NetChatDriver& driver;
  engine::Engine engine;
  // Declared after the engine, so that the client is destroyed first.
  std::unique_ptr<NetChatClient> client;
  std::vector<services::ChatDisconnectCause> disconnects;
};

TEST(NetChatServerTest, TheMetricsCountTheChatService) {
  NetChatDriver driver(NetChatDriver::Tls::Off);
  Device a(driver, "A000000000000001"), b(driver, "B000000000000002");
  ASSERT_TRUE(driver.RunUntil([&] { return a.client->IsConnected() && b.client->IsConnected(); }));
  int answered = 0;
  auto count = [&answered] { ++answered; };
  auto countFailure = [&answered](const services::ChatFailure&) { ++answered; };
  a.client->SendPrivateMessage("B000000000000002", "hi", count, countFailure);
  // Nobody connects with this id, so the message counts as offline, while the one above reaches b.
  // Success and failure both raise `answered`, so the four requests always add up to 4.
  a.client->SendPrivateMessage("C000000000000003", "hi", count, countFailure);
  b.client->Follow({"A000000000000001"}, count, countFailure);
  b.client->Subscribe({"invitationsChannel"}, count, countFailure);
  ASSERT_TRUE(driver.RunUntil([&] { return answered == 4; }));

  const relay::MetricsSnapshot m = driver.server().Metrics();
  EXPECT_TRUE(m.chat.enabled);
  EXPECT_EQ(m.chat.clients, 2u);
  EXPECT_EQ(m.chat.channels, 1u);
  EXPECT_EQ(m.chat.follows, 1u);
  EXPECT_EQ(m.chat.connectsAccepted, 2u);
  EXPECT_EQ(m.chat.privateDelivered, 1u);
  EXPECT_EQ(m.chat.privateOffline, 1u);
  const std::string text = m.ToPrometheus();
  // The newline closes the number: a count of 20 would not match.
  EXPECT_THAT(text, HasSubstr("kestrova_chat_clients 2\n"));
  EXPECT_THAT(text, HasSubstr("kestrova_chat_private_offline_total 1\n"));
}

TEST(NetChatServerTest, AServerThatStopsIsALostConnection) {
  NetChatDriver driver(NetChatDriver::Tls::Off);
  Device a(driver, "A000000000000001");
  ASSERT_TRUE(driver.RunUntil([&] { return a.client->IsConnected(); }));
  driver.server().Stop();
  ASSERT_TRUE(driver.RunUntil([&] { return !a.disconnects.empty(); }));
  // Demands exactly one report, so a stop that was announced twice by then would fail.
  EXPECT_THAT(a.disconnects, ElementsAre(services::ChatDisconnectCause::ConnectionLost));
}

}  // namespace
}  // namespace kestrova::net
