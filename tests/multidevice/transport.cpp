// The two ways a multi-device match reaches the room service: the in-process hub and its
// lockstep driver, or a kestrova-server on loopback with a barrier after every step.
#include "tests/multidevice/transport.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <utility>
#include <vector>

#include "platform/engine/engine.h"
#include "platform/local/room_hub.h"
#include "platform/net/net_room_client.h"
#include "server/backend/token_signer.h"
#include "server/relay/room_server.h"

namespace kestrova::multidevice {
namespace {

using namespace std::chrono_literals;

class HubTransport final : public RoomTransport {
 public:
  explicit HubTransport(double detectionDelay)
      : hub_([](const std::string& id, const std::string& token, const std::string&) {
          return token == "token:" + id;
        }),
        driver_(hub_) {
    hub_.SetDisconnectDetectionDelay(detectionDelay);
  }

  std::unique_ptr<services::RoomService> CreateClient(engine::Engine& engine) override {
    driver_.Add(engine);
    return hub_.CreateClient(engine);
  }
  std::string TokenFor(const std::string& playerId) const override { return "token:" + playerId; }

  void SetLinkDelay(services::RoomService& client, double toService, double fromService) override {
    // Every client of this transport is one of the hub's.
    hub_.SetClientDelay(static_cast<local::RoomHubClient&>(client), toService, fromService);
  }
  void CutOff(services::RoomService& client) override {
    hub_.CutOff(static_cast<local::RoomHubClient&>(client));
  }

 private:
  std::optional<double> TimeToNextEvent() const override { return driver_.TimeToNextEvent(); }
  void Step(double dt) override {
    driver_.Step(dt);
    now_ = hub_.Now();
  }

  local::RoomHub hub_;
  local::RoomHubDriver driver_;
};

// Secret and limits of the in-process server. A step pings every client twice, so the request
// budgets, which are not under test here, are set far out of reach.
constexpr const char* kSecret = "multidevice-test-secret-0123456789";
// One Sync gives up after this much real time; a connection attempt is part of the first.
constexpr auto kSyncWait = 5s;

// A device's network client behind a view that notes every request, so that a step in which
// no device asked anything needs no barrier: the service sends only what requests cause.
class WatchedClient final : public services::RoomService {
 public:
  WatchedClient(engine::Engine& engine, const std::string& url) : net_(engine, url) {}

  net::NetRoomClient& net() { return net_; }
  // Whether a request went out since the last call.
  bool TakeAsked() { return std::exchange(asked_, false); }

  void ApplySettings(const services::RoomServiceSettings& settings) override {
    net_.ApplySettings(settings);
  }
  void SetAuthValues(services::AuthValues values) override {
    net_.SetAuthValues(std::move(values));
  }
  bool ConnectUsingSettings(const std::string& gameVersion) override {
    return Asked(net_.ConnectUsingSettings(gameVersion));
  }
  bool IsConnected() const override { return net_.IsConnected(); }
  void SetBackgroundTimeout(float seconds) override { net_.SetBackgroundTimeout(seconds); }
  float BackgroundTimeout() const override { return net_.BackgroundTimeout(); }
  void SetLocalPlayerName(std::string name) override { net_.SetLocalPlayerName(std::move(name)); }
  std::string LocalPlayerName() const override { return net_.LocalPlayerName(); }
  int LocalActorNumber() const override { return net_.LocalActorNumber(); }
  bool JoinLobby() override { return Asked(net_.JoinLobby()); }
  bool InLobby() const override { return net_.InLobby(); }
  std::vector<services::RoomInfo> RoomList() const override { return net_.RoomList(); }
  bool JoinRandomRoom(const services::Properties& expected) override {
    return Asked(net_.JoinRandomRoom(expected));
  }
  bool CreateRoom(const std::optional<std::string>& name,
                  const services::RoomOptions& options) override {
    return Asked(net_.CreateRoom(name, options));
  }
  bool JoinRoom(const std::string& name) override { return Asked(net_.JoinRoom(name)); }
  void LeaveRoom() override {
    asked_ = true;
    net_.LeaveRoom();
  }
  void Disconnect() override {
    asked_ = true;
    net_.Disconnect();
  }
  bool RaiseEvent(std::uint8_t code, const services::EventContent& content) override {
    return Asked(net_.RaiseEvent(code, content));
  }
  ListenerId AddEventListener(EventListener listener) override {
    return net_.AddEventListener(std::move(listener));
  }
  void RemoveEventListener(ListenerId id) override { net_.RemoveEventListener(id); }
  bool InRoom() const override { return net_.InRoom(); }
  std::optional<services::RoomInfo> CurrentRoom() const override { return net_.CurrentRoom(); }
  bool SetRoomOpen(bool open) override { return Asked(net_.SetRoomOpen(open)); }
  bool SetRoomVisible(bool visible) override { return Asked(net_.SetRoomVisible(visible)); }
  std::vector<services::PlayerInfo> Players() const override { return net_.Players(); }
  std::vector<services::PlayerInfo> OtherPlayers() const override { return net_.OtherPlayers(); }
  std::optional<services::PlayerInfo> FindPlayer(int actorNumber) const override {
    return net_.FindPlayer(actorNumber);
  }
  bool IsMasterClient() const override { return net_.IsMasterClient(); }
  void SendOutgoingCommands() override {
    asked_ = true;
    net_.SendOutgoingCommands();
  }
  void AddRoomListener(services::RoomListener* listener) override {
    net_.AddRoomListener(listener);
  }
  void RemoveRoomListener(services::RoomListener* listener) override {
    net_.RemoveRoomListener(listener);
  }
  bool Instantiate(const std::string& templateName) override {
    return Asked(net_.Instantiate(templateName));
  }
  std::vector<services::NetworkObject> NetworkObjects() const override {
    return net_.NetworkObjects();
  }
  bool SetLocalPlayerProperties(const services::Properties& changes) override {
    return Asked(net_.SetLocalPlayerProperties(changes));
  }
  services::Properties LocalPlayerProperties() const override {
    return net_.LocalPlayerProperties();
  }

 private:
  // Noted even when refused: a refusal may still have gone out as a request.
  bool Asked(bool result) {
    asked_ = true;
    return result;
  }

  net::NetRoomClient net_;
  bool asked_ = false;
};

class ServerTransport final : public RoomTransport {
 public:
  ServerTransport() {
    relay::ServerOptions options;
    options.tokenSecret = kSecret;
    options.limits.requestsPerSecond = 1e7;
    options.limits.requestBurst = 1e7;
    options.limits.eventsPerSecond = 1e7;
    options.limits.eventBurst = 1e7;
    options.timeouts.drain = 1s;
    server_ = std::make_unique<relay::RoomServer>(options);
    const auto port = server_->Start();
    Require(port.ok(),
            "the room server did not start: " + (port.ok() ? std::string() : port.error().message));
    url_ = "ws://127.0.0.1:" + std::to_string(port.value());
  }

  std::unique_ptr<services::RoomService> CreateClient(engine::Engine& engine) override {
    if (const double behind = now_ - engine.Now(); behind > 0.0) engine.RunFor(behind);
    auto client = std::make_unique<WatchedClient>(engine, url_);
    members_.push_back({&engine, client.get()});
    return client;
  }
  std::string TokenFor(const std::string& playerId) const override {
    return SignedToken(kSecret, playerId);
  }

  void SetLinkDelay(services::RoomService&, double toService, double fromService) override {
    Require(toService == 0.0 && fromService == 0.0,
            "link delays are the hub's: a match through the server has none");
  }
  void CutOff(services::RoomService&) override {
    Require(false, "a cut-off network is the hub's: a match through the server has none");
  }

 private:
  struct Member {
    engine::Engine* engine;
    WatchedClient* client;
  };

  std::optional<double> TimeToNextEvent() const override {
    std::optional<double> next;
    for (const Member& m : members_)
      if (auto t = m.engine->TimeToNextEvent(); t && (!next || *t < *next)) next = t;
    return next;
  }

  void Step(double dt) override {
    for (const Member& m : members_) m.engine->Tick(dt);
    now_ += dt;
    Barrier();
  }

  // Round one sends what each client asked, in the order of the clients, and returns once the
  // server has handled it; round two returns once everything that caused has been posted to
  // every engine, whose next frame applies it. Requests made between steps (by a test) are
  // part of the next barrier.
  void Barrier() {
    bool asked = false;
    for (const Member& m : members_) asked = m.client->TakeAsked() || asked;
    if (!asked) return;
    for (int round = 0; round < 2; ++round)
      for (const Member& m : members_) {
        const auto started = std::chrono::steady_clock::now();
        // False at once for a client without a connection: it has nothing on its way.
        if (m.client->net().Sync(kSyncWait)) continue;
        Require(std::chrono::steady_clock::now() - started < kSyncWait,
                "the barrier waited in vain for the room server");
      }
  }

  std::unique_ptr<relay::RoomServer> server_;
  std::string url_;
  std::vector<Member> members_;
};

}  // namespace

void RoomTransport::StepToNextEvent(double maxWait) {
  double step = std::max(0.0, maxWait);
  if (auto next = TimeToNextEvent(); next && *next < step) step = std::max(*next, 1e-6);
  Step(step);
}

void RoomTransport::RunFor(double seconds, double maxStep) {
  const double target = Now() + seconds;
  while (Now() + 1e-12 < target) StepToNextEvent(std::min(maxStep, target - Now()));
}

std::unique_ptr<RoomTransport> MakeHubTransport(double detectionDelay) {
  return std::make_unique<HubTransport>(detectionDelay);
}

std::unique_ptr<RoomTransport> MakeServerTransport() {
  return std::make_unique<ServerTransport>();
}

std::string SignedToken(const std::string& secret, const std::string& playerId) {
  const backend::TokenSigner signer(secret, backend::SystemClock(), 3600);
  const auto token = signer.Issue(playerId, kAppId);
  Require(token.ok(), "no token for " + playerId);
  return token.value();
}

void Require(bool condition, const std::string& what) {
  if (condition) return;
  spdlog::error("multidevice: {}", what);
  throw std::logic_error(what);
}

}  // namespace kestrova::multidevice
