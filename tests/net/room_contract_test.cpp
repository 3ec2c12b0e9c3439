// The room service's contract through the network client against a kestrova-server in this
// process on 127.0.0.1, over plain WebSocket and over TLS; and what only a real server shows:
// Sync as a barrier across clients, certificates that must be refused, and a server stop.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/engine/engine.h"
#include "platform/net/net_room_client.h"
#include "server/backend/token_signer.h"
#include "server/relay/room_server.h"
#include "tests/contract/room_contract.h"
#include "tests/net/test_certificate.h"

namespace kestrova::net {
namespace {

using namespace std::chrono_literals;
using contract::RoomContract;
using services::EventContent;
using ::testing::ElementsAre;

constexpr const char* kSecret = "net-contract-test-secret-0123456789";
constexpr const char* kAppId = "kestrova-contract";
// A RunUntil gives up after this much real time.
constexpr auto kBound = 10s;
// One Sync waits at most this long (a connection attempt is part of it).
constexpr auto kSyncWait = 2s;

// A server on loopback and the clients of a case, run in rounds: every engine takes a frame
// (sending what it asked, applying what arrived), then every client syncs with the server.
class NetDriver final : public contract::RoomDriver {
 public:
  enum class Tls { Off, On };

  explicit NetDriver(Tls tls, std::vector<std::string> certificateNames = {"127.0.0.1"}) {
    relay::ServerOptions options;
    options.tokenSecret = kSecret;
    // The rounds ping every client many times a second; the budgets are not under test here.
    options.limits.requestsPerSecond = 1e6;
    options.limits.requestBurst = 1e6;
    if (tls == Tls::On) {
      certificate_ = std::make_unique<testing::TestCertificate>(certificateNames);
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

  std::unique_ptr<services::RoomService> MakeClient(engine::Engine& engine) override {
    return MakeNetClient(engine, clientOptions_);
  }
  std::unique_ptr<NetRoomClient> MakeNetClient(engine::Engine& engine, const NetOptions& options) {
    auto client = std::make_unique<NetRoomClient>(engine, url_, options);
    clients_.push_back({&engine, client.get()});
    return client;
  }

  std::string TokenFor(const std::string& playerId) override {
    auto token = signer_.Issue(playerId, kAppId);
    return token ? token.value() : std::string();
  }

  bool RunUntil(const std::function<bool()>& done) override {
    const auto until = std::chrono::steady_clock::now() + kBound;
    while (true) {
      Frame();
      if (done()) return true;
      if (std::chrono::steady_clock::now() >= until) return false;
      if (!SyncAll()) std::this_thread::sleep_for(2ms);  // a client still connecting
    }
  }

  // Round one has every request handled by the server, round two everything it caused posted
  // at every client; the frame after applies it.
  void Settle() override {
    for (int round = 0; round < 2; ++round) {
      Frame();
      SyncAll();
    }
    Frame();
  }

  void Forget(const NetRoomClient* client) {
    std::erase_if(clients_, [&](const Client& c) { return c.client == client; });
  }
  relay::RoomServer& server() { return *server_; }
  const NetOptions& clientOptions() const { return clientOptions_; }

 private:
  struct Client {
    engine::Engine* engine;
    NetRoomClient* client;
  };
  void Frame() {
    for (const Client& c : clients_) c.engine->Tick(1.0 / 60.0);
  }
  bool SyncAll() {
    bool any = false;
    for (const Client& c : clients_) any = c.client->Sync(kSyncWait) || any;
    return any;
  }

  std::unique_ptr<testing::TestCertificate> certificate_;
  NetOptions clientOptions_;
  backend::TokenSigner signer_{kSecret, backend::SystemClock(), 3600};
  std::unique_ptr<relay::RoomServer> server_;
  std::string url_;
  std::vector<Client> clients_;
};

INSTANTIATE_TEST_SUITE_P(
    net, RoomContract,
    ::testing::Values(
        contract::Transport{"ws", [] { return std::make_unique<NetDriver>(NetDriver::Tls::Off); }},
        contract::Transport{"wss", [] { return std::make_unique<NetDriver>(NetDriver::Tls::On); }}),
    contract::TransportName);

// --- what only a real server shows ------------------------------------------------------------

// One device of these tests: an engine, its client, what it heard.
struct Device : services::RoomListener {
  // `id` is a player id of the backend's shape (16 upper-case hex digits).
  Device(NetDriver& driver_, const std::string& id, const NetOptions& options = {})
      : driver(driver_), client(driver.MakeNetClient(engine, options)) {
    client->AddRoomListener(this);
    client->AddEventListener([this](std::uint8_t code, const EventContent&, int sender) {
      events.push_back(std::to_string(sender) + ":" + std::to_string(code));
    });
    client->ApplySettings({kAppId, true, "eu", services::Transport::WebSocket});
    services::AuthValues auth;
    auth.AddParameter(services::kAuthUsernameParameter, id);
    auth.AddParameter(services::kAuthTokenParameter, driver.TokenFor(id));
    auth.userId = id;
    client->SetAuthValues(auth);
    client->SetLocalPlayerName(id);
    EXPECT_TRUE(client->ConnectUsingSettings("1.4"));
  }
  ~Device() override { driver.Forget(client.get()); }
  void OnDisconnected(services::DisconnectCause cause) override { disconnects.push_back(cause); }

  NetDriver& driver;
  engine::Engine engine;
  std::unique_ptr<NetRoomClient> client;
  std::vector<std::string> events;
  std::vector<services::DisconnectCause> disconnects;
};

TEST(NetRoomClientServerTest, TwoSyncRoundsDeliverEverythingEveryClientSent) {
  NetDriver driver(NetDriver::Tls::Off);
  Device a(driver, "A000000000000001"), b(driver, "B000000000000002"),
      c(driver, "C000000000000003");
  ASSERT_TRUE(driver.RunUntil([&] { return c.client->IsConnected(); }));
  a.client->CreateRoom("r", {});
  ASSERT_TRUE(driver.RunUntil([&] { return a.client->InRoom(); }));
  b.client->JoinRoom("r");
  c.client->JoinRoom("r");
  ASSERT_TRUE(driver.RunUntil([&] { return b.client->InRoom() && c.client->InRoom(); }));
  driver.Settle();

  for (int i = 0; i < 20; ++i) {
    a.client->RaiseEvent(static_cast<std::uint8_t>(i), EventContent::Int(i));
    b.client->RaiseEvent(static_cast<std::uint8_t>(100 + i), EventContent::Int(i));
  }
  // No frame in between: Sync itself sends what was asked.
  for (int round = 0; round < 2; ++round)
    for (Device* d : {&a, &b, &c}) ASSERT_TRUE(d->client->Sync(kSyncWait));
  for (Device* d : {&a, &b, &c}) d->engine.Tick(0.0);

  EXPECT_EQ(a.events.size(), 20u);
  EXPECT_EQ(b.events.size(), 20u);
  ASSERT_EQ(c.events.size(), 40u);
  std::vector<std::string> fromA;
  for (const auto& e : c.events)
    if (e.starts_with("1:")) fromA.push_back(e);
  ASSERT_EQ(fromA.size(), 20u);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(fromA[i], "1:" + std::to_string(i));
}

TEST(NetRoomClientServerTest, TlsRefusesACertificateNotTrustedOrForAnotherName) {
  auto refused = [](const char* what, NetDriver& driver, const NetOptions& options) {
    Device d(driver, "A000000000000001", options);
    ASSERT_TRUE(driver.RunUntil([&] { return !d.disconnects.empty(); })) << what;
    EXPECT_THAT(d.disconnects, ElementsAre(services::DisconnectCause::ConnectFailed)) << what;
  };
  NetDriver trusted(NetDriver::Tls::On);
  refused("a certificate nobody vouches for", trusted, NetOptions{});

  // The client trusts the server's certificate, but it names another host than the URL's.
  NetDriver elsewhere(NetDriver::Tls::On, {"elsewhere.example"});
  refused("a certificate for another name", elsewhere, elsewhere.clientOptions());
}

TEST(NetRoomClientServerTest, AServerThatStopsIsALostConnection) {
  NetDriver driver(NetDriver::Tls::Off);
  Device a(driver, "A000000000000001");
  ASSERT_TRUE(driver.RunUntil([&] { return a.client->IsConnected(); }));
  driver.server().Stop();
  ASSERT_TRUE(driver.RunUntil([&] { return !a.disconnects.empty(); }));
  EXPECT_THAT(a.disconnects, ElementsAre(services::DisconnectCause::ConnectionLost));
  EXPECT_FALSE(a.client->IsConnected());
}

}  // namespace
}  // namespace kestrova::net
