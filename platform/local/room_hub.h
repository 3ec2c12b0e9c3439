// An in-process room service for several devices on one simulated clock: one RoomHub plays the
// service (master server, lobby, rooms, master-client election, relay), and each device gets a
// RoomHubClient that implements services::RoomService on top of it.
//
// Timing model. Requests and events a device makes wait in its client's outgoing queue until the
// hub's next Advance (or SendOutgoingCommands) hands them over. The hub answers requests at once
// and relays what one player does to each other player over the link sender -> receiver, which
// has a delay (0 unless a test sets one); a link never reorders, whatever its delays. Every
// answer, report and event is posted to the receiving device's engine, so it runs at the start of
// that device's next frame, on its main thread.
//
// The hub is driven from one thread (the test's or the simulator's); it is not thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/services/room_service.h"

namespace kestrova::engine {
class Engine;
}

namespace kestrova::local {

class RoomHubClient;

namespace detail {
// A device's copy of its room, changed only by the reports it has received.
struct RoomView {
  std::uint64_t serial = 0;
  int localActor = 0;
  int master = 0;
  services::RoomInfo info;
  std::map<int, services::PlayerInfo> players;
  std::vector<services::NetworkObject> objects;
};
}  // namespace detail

class RoomHub {
 public:
  using DeviceId = std::uint32_t;
  // Whether the token proves that the connecting device is that player.
  using TokenVerifier = std::function<bool(const std::string& playerId, const std::string& token)>;

  // An empty verifier refuses every connection.
  explicit RoomHub(TokenVerifier verifier);
  ~RoomHub();
  RoomHub(const RoomHub&) = delete;
  RoomHub& operator=(const RoomHub&) = delete;

  // One client per device; its reports run on that engine. Hub and clients may be destroyed in
  // any order: a destroyed client counts as a closed connection, a destroyed hub as no service.
  std::unique_ptr<RoomHubClient> CreateClient(engine::Engine& engine);

  double Now() const { return now_; }
  // Moves the hub's clock: hands over every outgoing queue (of devices not in the background),
  // then delivers what is due, then refreshes the lobbies' room lists.
  void Advance(double dt);
  // Seconds to the next thing the hub has to do; nothing when idle.
  std::optional<double> TimeToNextEvent() const;

  // Delay of everything that `from` causes at `to` (events, joins, leaves, property changes).
  void SetLinkDelay(const RoomHubClient& from, const RoomHubClient& to, double seconds);
  // How long the others take to notice a device that went silent (and that device to notice it
  // lost the service).
  void SetDisconnectDetectionDelay(double seconds) { detectionDelay_ = seconds; }
  double DisconnectDetectionDelay() const { return detectionDelay_; }

  // The device's network goes away: it stops sending and receiving at once; after the detection
  // delay the others get player-left and the device gets disconnected (ConnectionLost). A
  // connection attempt while cut off fails after the same delay (ConnectFailed).
  void CutOff(const RoomHubClient& client);
  // The network is back, for later connections; a connection broken by the cut stays broken.
  void Restore(const RoomHubClient& client);
  bool IsCutOff(const RoomHubClient& client) const;

  // Every room the service holds (all properties), in order of creation, for tests.
  std::vector<services::RoomInfo> Rooms() const;

 private:
  friend class RoomHubClient;

  struct Partition {
    std::string appId;
    std::string region;
    std::string version;
    friend bool operator==(const Partition&, const Partition&) = default;
  };
  struct Member {
    DeviceId device = 0;
    int actor = 0;
    std::string name;
    services::Properties properties;
  };
  struct Room {
    std::uint64_t serial = 0;
    Partition partition;
    std::string name;
    int maxPlayers = 0;
    bool isOpen = true;
    bool isVisible = true;
    std::vector<std::string> lobbyListedKeys;
    services::Properties properties;
    std::map<int, Member> members;
    int master = 0;
    int nextActor = 1;
    int nextObjectId = 1;
    std::vector<services::NetworkObject> objects;
    bool full() const { return maxPlayers > 0 && static_cast<int>(members.size()) >= maxPlayers; }
  };
  struct Device {
    RoomHubClient* client = nullptr;  // null once the client is destroyed
    bool connected = false;
    std::uint64_t connection = 0;  // changes with every new connection
    bool broken = false;           // cut off while connected; dropped after the detection delay
    bool cut = false;
    std::string userId;
    Partition partition;
    bool inLobby = false;
    std::uint64_t roomSerial = 0;
    int actor = 0;
    bool background = false;
    std::uint64_t backgroundGeneration = 0;
  };
  struct Scheduled {
    double due;
    std::uint64_t seq;
    std::function<void()> fn;
  };
  // What a room-scoped message needs to still find its receiver in the same room.
  struct Seat {
    std::uint64_t serial = 0;
    int actor = 0;
  };
  using Apply = std::function<void(RoomHubClient&)>;

  // Requests, run when the device's queue is handed over.
  void ProcessConnect(DeviceId id, const services::RoomServiceSettings& settings,
                      const services::AuthValues& auth, const std::string& version);
  void ProcessDisconnect(DeviceId id);
  void ProcessJoinLobby(DeviceId id);
  void ProcessCreate(DeviceId id, const std::optional<std::string>& name,
                     const services::RoomOptions& options, const std::string& playerName,
                     const services::Properties& playerProperties);
  void ProcessJoin(DeviceId id, const std::string& name, const std::string& playerName,
                   const services::Properties& playerProperties);
  void ProcessJoinRandom(DeviceId id, const services::Properties& expected,
                         const std::string& playerName,
                         const services::Properties& playerProperties);
  void ProcessLeave(DeviceId id, std::uint64_t serial);
  void ProcessRaise(DeviceId id, std::uint64_t serial, std::uint8_t code,
                    const services::EventContent& content);
  void ProcessRoomFlags(DeviceId id, std::uint64_t serial, std::optional<bool> open,
                        std::optional<bool> visible);
  void ProcessPlayerProperties(DeviceId id, std::uint64_t serial,
                               const services::Properties& changes);
  void ProcessInstantiate(DeviceId id, std::uint64_t serial, const std::string& templateName);

  void Flush(DeviceId id);
  void Detach(DeviceId id);
  void EnterBackground(DeviceId id, double timeout);
  void LeaveBackground(DeviceId id);

  Room* FindRoom(const Partition& partition, const std::string& name);
  Room* RoomOf(const Device& device);
  std::string AssignRoomName(const Partition& partition);
  std::string MemberName(const Device& device, const std::string& requested) const;
  bool Matches(const Room& room, const services::Properties& expected) const;
  void AddMember(Room& room, DeviceId id, bool created, const std::string& playerName,
                 const services::Properties& playerProperties);
  void RemoveMember(Room& room, int actor);
  void DropConnection(DeviceId id, services::DisconnectCause cause);
  detail::RoomView Snapshot(const Room& room, int localActor) const;
  services::RoomInfo ListedInfo(const Room& room) const;
  void PublishRoomLists();

  // Posts to the device's engine; nothing reaches a cut-off device unless `evenIfCut`.
  void PostTo(DeviceId id, Apply apply, bool evenIfCut = false);
  // Sends over the link from -> to, to arrive only while `to` still holds `seat`.
  void SendOnLink(DeviceId from, DeviceId to, Seat seat, Apply apply);
  void Schedule(double due, std::function<void()> fn);
  void RunDue();

  TokenVerifier verifier_;
  double now_ = 0.0;
  double detectionDelay_ = 10.0;
  std::vector<Device> devices_;          // indexed by DeviceId
  std::map<std::uint64_t, Room> rooms_;  // by serial, so in order of creation
  std::uint64_t nextRoomSerial_ = 1;
  std::uint64_t nextConnection_ = 1;
  std::uint64_t nextAssignedName_ = 1;
  std::map<std::pair<DeviceId, DeviceId>, double> linkDelay_;
  std::map<std::pair<DeviceId, DeviceId>, double> linkLastDue_;
  std::vector<Scheduled> scheduled_;  // min-heap on (due, seq)
  std::uint64_t nextSeq_ = 1;
  bool roomListsDirty_ = false;
};

class RoomHubClient final : public services::RoomService {
 public:
  ~RoomHubClient() override;
  RoomHubClient(const RoomHubClient&) = delete;
  RoomHubClient& operator=(const RoomHubClient&) = delete;

  RoomHub::DeviceId deviceId() const { return id_; }
  engine::Engine& engine() { return engine_; }

  // The app goes to (or comes back from) the background: the outgoing queue waits (until
  // SendOutgoingCommands), and once the background time-out has passed the service drops the
  // connection (BackgroundTimeout).
  void SetInBackground(bool background);
  bool InBackground() const { return background_; }

  void ApplySettings(const services::RoomServiceSettings& settings) override {
    settings_ = settings;
  }
  void SetAuthValues(services::AuthValues values) override { auth_ = std::move(values); }
  bool ConnectUsingSettings(const std::string& gameVersion) override;
  bool IsConnected() const override { return connection_ == Connection::Connected; }

  void SetBackgroundTimeout(float seconds) override { backgroundTimeout_ = seconds; }
  float BackgroundTimeout() const override { return backgroundTimeout_; }

  void SetLocalPlayerName(std::string name) override { name_ = std::move(name); }
  std::string LocalPlayerName() const override;
  int LocalActorNumber() const override { return view_ ? view_->localActor : -1; }

  bool JoinLobby() override;
  bool InLobby() const override { return inLobby_; }
  std::vector<services::RoomInfo> RoomList() const override;

  bool JoinRandomRoom(const services::Properties& expectedLobbyProperties) override;
  bool CreateRoom(const std::optional<std::string>& name,
                  const services::RoomOptions& options) override;
  bool JoinRoom(const std::string& name) override;
  void LeaveRoom() override;
  void Disconnect() override;

  bool RaiseEvent(std::uint8_t code, const services::EventContent& content) override;
  ListenerId AddEventListener(EventListener listener) override;
  void RemoveEventListener(ListenerId id) override;

  bool InRoom() const override;
  std::optional<services::RoomInfo> CurrentRoom() const override;
  bool SetRoomOpen(bool open) override;
  bool SetRoomVisible(bool visible) override;

  std::vector<services::PlayerInfo> Players() const override;
  std::vector<services::PlayerInfo> OtherPlayers() const override;
  std::optional<services::PlayerInfo> FindPlayer(int actorNumber) const override;
  bool IsMasterClient() const override;

  void SendOutgoingCommands() override;

  void AddRoomListener(services::RoomListener* listener) override;
  void RemoveRoomListener(services::RoomListener* listener) override;

  bool Instantiate(const std::string& templateName) override;
  std::vector<services::NetworkObject> NetworkObjects() const override;
  bool SetLocalPlayerProperties(const services::Properties& changes) override;
  services::Properties LocalPlayerProperties() const override { return properties_; }

 private:
  friend class RoomHub;
  enum class Connection { Disconnected, Connecting, Connected, Disconnecting };
  enum class RoomState { None, Joining, Joined, Leaving };
  enum class RoomRequest { Create, Join, JoinRandom };
  struct Op {
    bool isConnect = false;
    std::function<void(RoomHub&)> run;
  };

  RoomHubClient(RoomHub& hub, RoomHub::DeviceId id, engine::Engine& engine);

  bool Queue(Op op);
  bool CanStartRoomRequest(const char* what) const;
  bool InViewOf(std::uint64_t serial, int actor) const;
  template <class F>
  void Report(F&& call);

  // Applied when the hub's reports and messages reach this device.
  void OnConnected();
  void OnDisconnected(services::DisconnectCause cause);
  void OnJoinedLobby();
  void OnLeftLobby();
  void OnRoomList(std::vector<services::RoomInfo> rooms);
  void OnEnteredRoom(detail::RoomView view, bool created);
  void OnJoinedRoom();
  void OnRoomRequestFailed(RoomRequest request, services::RoomError error,
                           const std::string& message);
  void OnLeftRoom();
  void OnPlayerEntered(std::uint64_t serial, int actor, services::PlayerInfo player);
  void OnPlayerLeft(std::uint64_t serial, int actor, int leaver);
  void OnMasterSwitched(std::uint64_t serial, int actor, int master);
  void OnEvent(std::uint64_t serial, int actor, std::uint8_t code,
               const services::EventContent& content, int sender);
  void OnRoomFlags(std::uint64_t serial, int actor, bool open, bool visible);
  void OnPlayerProperties(std::uint64_t serial, int actor, int owner,
                          const services::Properties& changes);
  void OnObjectCreated(std::uint64_t serial, int actor, services::NetworkObject object);

  RoomHub* hub_;
  RoomHub::DeviceId id_;
  engine::Engine& engine_;
  // Posted work checks this before touching a client that may be gone.
  std::shared_ptr<char> alive_ = std::make_shared<char>();

  services::RoomServiceSettings settings_;
  services::AuthValues auth_;
  std::string name_;
  services::Properties properties_;
  float backgroundTimeout_ = 0.f;
  bool background_ = false;

  Connection connection_ = Connection::Disconnected;
  RoomState roomState_ = RoomState::None;
  bool inLobby_ = false;
  std::vector<services::RoomInfo> roomList_;
  std::optional<detail::RoomView> view_;

  std::vector<Op> outbox_;
  std::map<ListenerId, EventListener> eventListeners_;
  ListenerId nextListener_ = 1;
  std::vector<services::RoomListener*> roomListeners_;
};

// Runs the hub and every device's engine in lockstep on one simulated clock, for multi-device
// tests: each step advances every engine, then the hub, by the same dt.
class RoomHubDriver {
 public:
  explicit RoomHubDriver(RoomHub& hub) : hub_(hub) {}
  // An engine behind the hub's clock is first run up to it, so all devices share one clock.
  void Add(engine::Engine& engine);
  void Remove(engine::Engine& engine) { std::erase(engines_, &engine); }

  void Step(double dt);
  // Advances by `seconds` in steps of at most maxStep, stopping at every event of the hub and of
  // every engine.
  void RunFor(double seconds, double maxStep = 1.0 / 60.0);
  // Jumps to the next event of the hub or of any engine, but no further than maxWait; returns
  // the time advanced.
  double StepToNextEvent(double maxWait);
  std::optional<double> TimeToNextEvent() const;
  double Now() const { return hub_.Now(); }

 private:
  RoomHub& hub_;
  std::vector<engine::Engine*> engines_;
};

}  // namespace kestrova::local
