#include "platform/local/room_hub.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cassert>

#include "platform/engine/engine.h"

namespace kestrova::local {
namespace {

using services::DisconnectCause;
using services::Properties;
using services::RoomError;

// Later-or-equal ordering for the std heap functions (which build max-heaps).
struct Later {
  template <class S>
  bool operator()(const S& a, const S& b) const {
    return a.due != b.due ? a.due > b.due : a.seq > b.seq;
  }
};

constexpr double kEpsilon = 1e-9;
constexpr int kMaxPlayersLimit = 255;

// A property set to none is no property at all.
void Merge(Properties& into, const Properties& changes) {
  for (const auto& [key, value] : changes) {
    if (value.isNone())
      into.erase(key);
    else
      into[key] = value;
  }
}

Properties WithoutNone(const Properties& properties) {
  Properties out;
  Merge(out, properties);
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// RoomHub

RoomHub::RoomHub(TokenVerifier verifier) : verifier_(std::move(verifier)) {
  if (!verifier_) spdlog::error("room hub without a token verifier: every connection is refused");
}

RoomHub::~RoomHub() {
  for (Device& device : devices_)
    if (device.client) device.client->hub_ = nullptr;
}

std::unique_ptr<RoomHubClient> RoomHub::CreateClient(engine::Engine& engine) {
  const auto id = static_cast<DeviceId>(devices_.size());
  std::unique_ptr<RoomHubClient> client(new RoomHubClient(*this, id, engine));
  devices_.push_back(Device{});
  devices_.back().client = client.get();
  return client;
}

void RoomHub::Advance(double dt) {
  now_ += std::max(0.0, dt);
  for (DeviceId id = 0; id < devices_.size(); ++id)
    if (!devices_[id].background) Flush(id);
  RunDue();
  PublishRoomLists();
}

std::optional<double> RoomHub::TimeToNextEvent() const {
  for (const Device& device : devices_)
    if (device.client && !device.background && !device.client->outbox_.empty()) return 0.0;
  if (scheduled_.empty()) return std::nullopt;
  return std::max(0.0, scheduled_.front().due - now_);
}

void RoomHub::SetLinkDelay(const RoomHubClient& from, const RoomHubClient& to, double seconds) {
  linkDelay_[{from.deviceId(), to.deviceId()}] = std::max(0.0, seconds);
}

void RoomHub::CutOff(const RoomHubClient& client) {
  Device& device = devices_[client.deviceId()];
  device.cut = true;
  if (!device.connected || device.broken) return;
  device.broken = true;
  const DeviceId id = client.deviceId();
  const std::uint64_t connection = device.connection;
  Schedule(now_ + detectionDelay_, [this, id, connection] {
    Device& d = devices_[id];
    if (d.connected && d.connection == connection) {
      spdlog::info("room service: device {} went silent; dropping its connection", id);
      DropConnection(id, DisconnectCause::ConnectionLost);
    }
  });
}

void RoomHub::Restore(const RoomHubClient& client) {
  devices_[client.deviceId()].cut = false;
}

bool RoomHub::IsCutOff(const RoomHubClient& client) const {
  return devices_[client.deviceId()].cut;
}

std::vector<services::RoomInfo> RoomHub::Rooms() const {
  std::vector<services::RoomInfo> out;
  for (const auto& [serial, room] : rooms_)
    out.push_back({room.name, static_cast<int>(room.members.size()), room.maxPlayers, room.isOpen,
                   room.isVisible, room.properties});
  return out;
}

void RoomHub::Flush(DeviceId id) {
  RoomHubClient* client = devices_[id].client;
  if (!client || client->outbox_.empty()) return;
  std::vector<RoomHubClient::Op> ops;
  ops.swap(client->outbox_);
  for (auto& op : ops) {
    // A cut-off device sends nothing; its connection attempts fail later (ProcessConnect).
    const Device& device = devices_[id];
    if ((device.cut || device.broken) && !op.isConnect) {
      spdlog::debug("room service: device {} is cut off; its request is lost", id);
      continue;
    }
    op.run(*this);
  }
}

void RoomHub::Detach(DeviceId id) {
  Device& device = devices_[id];
  device.client = nullptr;
  if (device.connected) DropConnection(id, DisconnectCause::ClientRequest);
}

void RoomHub::EnterBackground(DeviceId id, double timeout) {
  Device& device = devices_[id];
  device.background = true;
  const std::uint64_t generation = ++device.backgroundGeneration;
  Schedule(now_ + std::max(0.0, timeout), [this, id, generation] {
    Device& d = devices_[id];
    if (d.background && d.backgroundGeneration == generation && d.connected) {
      spdlog::info("room service: device {} stayed in the background too long", id);
      DropConnection(id, DisconnectCause::BackgroundTimeout);
    }
  });
}

void RoomHub::LeaveBackground(DeviceId id) {
  Device& device = devices_[id];
  device.background = false;
  ++device.backgroundGeneration;
}

// --- requests ---------------------------------------------------------------------------------

void RoomHub::ProcessConnect(DeviceId id, const services::RoomServiceSettings& settings,
                             const services::AuthValues& auth, const std::string& version) {
  Device& device = devices_[id];
  if (device.connected) {
    spdlog::warn("room service: device {} is already connected", id);
    return;
  }
  if (device.cut) {
    Schedule(now_ + detectionDelay_, [this, id] {
      PostTo(
          id, [](RoomHubClient& c) { c.OnDisconnected(DisconnectCause::ConnectFailed); }, true);
    });
    return;
  }
  auto parameter = [&](const char* key) {
    auto it = auth.parameters.find(key);
    return it == auth.parameters.end() ? std::string{} : it->second;
  };
  const std::string username = parameter(services::kAuthUsernameParameter);
  const std::string token = parameter(services::kAuthTokenParameter);
  // The user id is what the service knows the player by, so it must be the one the token is for.
  const bool accepted = verifier_ && !username.empty() && !token.empty() &&
                        (auth.userId.empty() || auth.userId == username) &&
                        verifier_(username, token);
  if (!accepted) {
    spdlog::warn("room service: connection of '{}' refused: authentication failed", username);
    PostTo(id, [](RoomHubClient& c) { c.OnDisconnected(DisconnectCause::AuthenticationRefused); });
    return;
  }
  device.connected = true;
  device.connection = nextConnection_++;
  device.broken = false;
  device.userId = username;
  device.partition = {settings.appId, settings.preferredRegion, version};
  device.inLobby = false;
  device.roomSerial = 0;
  device.actor = 0;
  PostTo(id, [](RoomHubClient& c) { c.OnConnected(); });
}

void RoomHub::ProcessDisconnect(DeviceId id) {
  if (devices_[id].connected) {
    DropConnection(id, DisconnectCause::ClientRequest);
  } else {
    PostTo(id, [](RoomHubClient& c) { c.OnDisconnected(DisconnectCause::ClientRequest); });
  }
}

void RoomHub::ProcessJoinLobby(DeviceId id) {
  Device& device = devices_[id];
  if (!device.connected || device.roomSerial != 0 || device.inLobby) {
    spdlog::warn("room service: device {} cannot join the lobby now", id);
    return;
  }
  device.inLobby = true;
  PostTo(id, [](RoomHubClient& c) { c.OnJoinedLobby(); });
  std::vector<services::RoomInfo> list;
  for (const auto& [serial, room] : rooms_)
    if (room.partition == device.partition && room.isVisible) list.push_back(ListedInfo(room));
  PostTo(id, [list](RoomHubClient& c) { c.OnRoomList(list); });
}

void RoomHub::ProcessCreate(DeviceId id, const std::optional<std::string>& name,
                            const services::RoomOptions& options, const std::string& playerName,
                            const Properties& playerProperties) {
  using Request = RoomHubClient::RoomRequest;
  auto fail = [&](RoomError error, std::string message) {
    spdlog::info("room service: device {} could not create a room: {}", id, message);
    PostTo(id, [error, message](RoomHubClient& c) {
      c.OnRoomRequestFailed(Request::Create, error, message);
    });
  };
  Device& device = devices_[id];
  if (!device.connected || device.roomSerial != 0) {
    fail(RoomError::InvalidOperation, "not on the master server");
    return;
  }
  std::string roomName;
  if (name && !name->empty()) {
    if (FindRoom(device.partition, *name)) {
      fail(RoomError::NameTaken, "a room named '" + *name + "' already exists");
      return;
    }
    roomName = *name;
  } else {
    roomName = AssignRoomName(device.partition);
  }
  Room room;
  room.serial = nextRoomSerial_++;
  room.partition = device.partition;
  room.name = roomName;
  room.maxPlayers = std::clamp(options.maxPlayers, 0, kMaxPlayersLimit);
  room.isOpen = options.isOpen;
  room.isVisible = options.isVisible;
  room.lobbyListedKeys = options.lobbyListedKeys;
  room.properties = WithoutNone(options.properties);
  Room& stored = rooms_.emplace(room.serial, std::move(room)).first->second;
  AddMember(stored, id, true, playerName, playerProperties);
}

void RoomHub::ProcessJoin(DeviceId id, const std::string& name, const std::string& playerName,
                          const Properties& playerProperties) {
  using Request = RoomHubClient::RoomRequest;
  auto fail = [&](RoomError error, std::string message) {
    spdlog::info("room service: device {} could not join '{}': {}", id, name, message);
    PostTo(id, [error, message](RoomHubClient& c) {
      c.OnRoomRequestFailed(Request::Join, error, message);
    });
  };
  Device& device = devices_[id];
  if (!device.connected || device.roomSerial != 0) {
    fail(RoomError::InvalidOperation, "not on the master server");
    return;
  }
  Room* room = FindRoom(device.partition, name);
  if (!room) {
    fail(RoomError::RoomNotFound, "the room does not exist");
  } else if (!room->isOpen) {
    fail(RoomError::RoomClosed, "the room is closed");
  } else if (room->full()) {
    fail(RoomError::RoomFull, "the room is full");
  } else {
    AddMember(*room, id, false, playerName, playerProperties);
  }
}

void RoomHub::ProcessJoinRandom(DeviceId id, const Properties& expected,
                                const std::string& playerName, const Properties& playerProperties) {
  using Request = RoomHubClient::RoomRequest;
  Device& device = devices_[id];
  if (device.connected && device.roomSerial == 0) {
    // The oldest matching room first, so that searches fill rooms rather than spread out.
    for (auto& [serial, room] : rooms_) {
      if (room.partition == device.partition && room.isOpen && room.isVisible && !room.full() &&
          Matches(room, expected)) {
        AddMember(room, id, false, playerName, playerProperties);
        return;
      }
    }
  }
  const RoomError error = device.connected && device.roomSerial == 0 ? RoomError::NoMatchFound
                                                                     : RoomError::InvalidOperation;
  const std::string message =
      error == RoomError::NoMatchFound ? "no open room matches" : "not on the master server";
  spdlog::info("room service: random join of device {} failed: {}", id, message);
  PostTo(id, [error, message](RoomHubClient& c) {
    c.OnRoomRequestFailed(Request::JoinRandom, error, message);
  });
}

void RoomHub::ProcessLeave(DeviceId id, std::uint64_t serial) {
  Device& device = devices_[id];
  Room* room = RoomOf(device);
  if (!room || room->serial != serial) return;
  RemoveMember(*room, device.actor);
  PostTo(id, [](RoomHubClient& c) { c.OnLeftRoom(); });
  PostTo(id, [](RoomHubClient& c) { c.OnConnected(); });
}

void RoomHub::ProcessRaise(DeviceId id, std::uint64_t serial, std::uint8_t code,
                           const services::EventContent& content) {
  const Device& device = devices_[id];
  Room* room = RoomOf(device);
  if (!room || room->serial != serial) {
    spdlog::warn("room service: event {} from device {} dropped: not in that room", code, id);
    return;
  }
  if (code >= services::kFirstReservedEventCode) {
    spdlog::warn("room service: event code {} from device {} is reserved; dropped", code, id);
    return;
  }
  const int sender = device.actor;
  for (const auto& [actor, member] : room->members) {
    if (actor == sender) continue;
    SendOnLink(id, member.device, {serial, actor},
               [serial, to = actor, code, content, sender](RoomHubClient& c) {
                 c.OnEvent(serial, to, code, content, sender);
               });
  }
}

void RoomHub::ProcessRoomFlags(DeviceId id, std::uint64_t serial, std::optional<bool> open,
                               std::optional<bool> visible) {
  const Device& device = devices_[id];
  Room* room = RoomOf(device);
  if (!room || room->serial != serial) return;
  if (open) room->isOpen = *open;
  if (visible) room->isVisible = *visible;
  roomListsDirty_ = true;
  for (const auto& [actor, member] : room->members) {
    if (actor == device.actor) continue;
    SendOnLink(id, member.device, {serial, actor},
               [serial, to = actor, o = room->isOpen, v = room->isVisible](RoomHubClient& c) {
                 c.OnRoomFlags(serial, to, o, v);
               });
  }
}

void RoomHub::ProcessPlayerProperties(DeviceId id, std::uint64_t serial,
                                      const Properties& changes) {
  const Device& device = devices_[id];
  Room* room = RoomOf(device);
  if (!room || room->serial != serial) return;
  const int owner = device.actor;
  Merge(room->members[owner].properties, changes);
  for (const auto& [actor, member] : room->members) {
    Apply apply = [serial, to = actor, owner, changes](RoomHubClient& c) {
      c.OnPlayerProperties(serial, to, owner, changes);
    };
    if (actor == owner)
      PostTo(id, std::move(apply));
    else
      SendOnLink(id, member.device, {serial, actor}, std::move(apply));
  }
}

void RoomHub::ProcessInstantiate(DeviceId id, std::uint64_t serial,
                                 const std::string& templateName) {
  const Device& device = devices_[id];
  Room* room = RoomOf(device);
  if (!room || room->serial != serial) return;
  const services::NetworkObject object{room->nextObjectId++, templateName, device.actor, false};
  room->objects.push_back(object);
  for (const auto& [actor, member] : room->members) {
    Apply apply = [serial, to = actor, object](RoomHubClient& c) {
      c.OnObjectCreated(serial, to, object);
    };
    if (actor == device.actor)
      PostTo(id, std::move(apply));
    else
      SendOnLink(id, member.device, {serial, actor}, std::move(apply));
  }
}

// --- rooms and members ------------------------------------------------------------------------

RoomHub::Room* RoomHub::FindRoom(const Partition& partition, const std::string& name) {
  for (auto& [serial, room] : rooms_)
    if (room.partition == partition && room.name == name) return &room;
  return nullptr;
}

RoomHub::Room* RoomHub::RoomOf(const Device& device) {
  if (device.roomSerial == 0) return nullptr;
  auto it = rooms_.find(device.roomSerial);
  return it == rooms_.end() ? nullptr : &it->second;
}

std::string RoomHub::AssignRoomName(const Partition& partition) {
  for (;;) {
    std::string name = "room-" + std::to_string(nextAssignedName_++);
    if (!FindRoom(partition, name)) return name;
  }
}

std::string RoomHub::MemberName(const Device& device, const std::string& requested) const {
  // Other devices take a player's name for its id, so it is always the signed-in id.
  if (!requested.empty() && requested != device.userId)
    spdlog::warn("room service: player name '{}' is not the signed-in id '{}'; using the id",
                 requested, device.userId);
  return device.userId;
}

bool RoomHub::Matches(const Room& room, const Properties& expected) const {
  for (const auto& [key, value] : expected) {
    const auto& listed = room.lobbyListedKeys;
    if (std::find(listed.begin(), listed.end(), key) == listed.end()) return false;
    auto it = room.properties.find(key);
    const services::PropertyValue actual =
        it == room.properties.end() ? services::PropertyValue::None() : it->second;
    if (!(actual == value)) return false;
  }
  return true;
}

void RoomHub::AddMember(Room& room, DeviceId id, bool created, const std::string& playerName,
                        const Properties& playerProperties) {
  Device& device = devices_[id];
  const int actor = room.nextActor++;
  room.members[actor] =
      Member{id, actor, MemberName(device, playerName), WithoutNone(playerProperties)};
  if (room.master == 0) room.master = actor;
  device.roomSerial = room.serial;
  device.actor = actor;
  roomListsDirty_ = true;
  if (device.inLobby) {
    device.inLobby = false;
    PostTo(id, [](RoomHubClient& c) { c.OnLeftLobby(); });
  }
  PostTo(id, [view = Snapshot(room, actor), created](RoomHubClient& c) {
    c.OnEnteredRoom(view, created);
  });
  if (created) PostTo(id, [](RoomHubClient& c) { c.OnJoinedRoom(); });
  const std::uint64_t serial = room.serial;
  for (const auto& object : room.objects)
    PostTo(id,
           [serial, actor, object](RoomHubClient& c) { c.OnObjectCreated(serial, actor, object); });
  const services::PlayerInfo info{actor, room.members[actor].name, false, false,
                                  room.members[actor].properties};
  for (const auto& [other, member] : room.members) {
    if (other == actor) continue;
    SendOnLink(id, member.device, {serial, other}, [serial, to = other, info](RoomHubClient& c) {
      c.OnPlayerEntered(serial, to, info);
    });
  }
}

void RoomHub::RemoveMember(Room& room, int actor) {
  auto it = room.members.find(actor);
  if (it == room.members.end()) return;
  const DeviceId leaver = it->second.device;
  room.members.erase(it);
  devices_[leaver].roomSerial = 0;
  devices_[leaver].actor = 0;
  std::erase_if(room.objects,
                [&](const services::NetworkObject& o) { return o.ownerActor == actor; });
  roomListsDirty_ = true;
  if (room.members.empty()) {
    rooms_.erase(room.serial);
    return;
  }
  const bool masterLeft = room.master == actor;
  if (masterLeft) room.master = room.members.begin()->first;  // the lowest actor number
  const std::uint64_t serial = room.serial;
  const int master = room.master;
  for (const auto& [other, member] : room.members) {
    SendOnLink(
        leaver, member.device, {serial, other},
        [serial, to = other, actor](RoomHubClient& c) { c.OnPlayerLeft(serial, to, actor); });
    if (masterLeft)
      SendOnLink(leaver, member.device, {serial, other},
                 [serial, to = other, master](RoomHubClient& c) {
                   c.OnMasterSwitched(serial, to, master);
                 });
  }
}

void RoomHub::DropConnection(DeviceId id, DisconnectCause cause) {
  Device& device = devices_[id];
  if (Room* room = RoomOf(device)) RemoveMember(*room, device.actor);
  device.inLobby = false;
  device.connected = false;
  device.broken = false;
  PostTo(
      id, [cause](RoomHubClient& c) { c.OnDisconnected(cause); }, true);
}

detail::RoomView RoomHub::Snapshot(const Room& room, int localActor) const {
  detail::RoomView view;
  view.serial = room.serial;
  view.localActor = localActor;
  view.master = room.master;
  view.info = {room.name,       static_cast<int>(room.members.size()),
               room.maxPlayers, room.isOpen,
               room.isVisible,  room.properties};
  for (const auto& [actor, member] : room.members)
    view.players[actor] = {actor, member.name, actor == room.master, actor == localActor,
                           member.properties};
  return view;
}

services::RoomInfo RoomHub::ListedInfo(const Room& room) const {
  services::RoomInfo info{room.name,       static_cast<int>(room.members.size()),
                          room.maxPlayers, room.isOpen,
                          room.isVisible,  {}};
  for (const auto& key : room.lobbyListedKeys)
    if (auto it = room.properties.find(key); it != room.properties.end())
      info.properties[key] = it->second;
  return info;
}

void RoomHub::PublishRoomLists() {
  if (!roomListsDirty_) return;
  roomListsDirty_ = false;
  for (DeviceId id = 0; id < devices_.size(); ++id) {
    const Device& device = devices_[id];
    if (!device.inLobby) continue;
    std::vector<services::RoomInfo> list;
    for (const auto& [serial, room] : rooms_)
      if (room.partition == device.partition && room.isVisible) list.push_back(ListedInfo(room));
    PostTo(id, [list](RoomHubClient& c) { c.OnRoomList(list); });
  }
}

// --- delivery ---------------------------------------------------------------------------------

void RoomHub::PostTo(DeviceId id, Apply apply, bool evenIfCut) {
  const Device& device = devices_[id];
  RoomHubClient* client = device.client;
  if (!client) return;
  if (!evenIfCut && (device.cut || device.broken)) return;
  std::weak_ptr<char> alive = client->alive_;
  client->engine_.Post([alive, client, apply = std::move(apply)] {
    if (alive.expired()) return;
    apply(*client);
  });
}

void RoomHub::SendOnLink(DeviceId from, DeviceId to, Seat seat, Apply apply) {
  const auto link = std::make_pair(from, to);
  const auto delay = linkDelay_.find(link);
  double due = now_ + (delay == linkDelay_.end() ? 0.0 : delay->second);
  // A shorter delay set later must not let a message overtake an earlier one.
  if (auto last = linkLastDue_.find(link); last != linkLastDue_.end())
    due = std::max(due, last->second);
  linkLastDue_[link] = due;
  const std::uint64_t connection = devices_[to].connection;
  Schedule(due, [this, to, seat, connection, apply = std::move(apply)] {
    const Device& device = devices_[to];
    // Delivery ends when the receiver leaves that room or loses that connection.
    if (!device.connected || device.connection != connection || device.roomSerial != seat.serial ||
        device.actor != seat.actor)
      return;
    PostTo(to, apply);
  });
}

void RoomHub::Schedule(double due, std::function<void()> fn) {
  scheduled_.push_back({due, nextSeq_++, std::move(fn)});
  std::push_heap(scheduled_.begin(), scheduled_.end(), Later{});
}

void RoomHub::RunDue() {
  while (!scheduled_.empty() && scheduled_.front().due <= now_ + kEpsilon) {
    std::pop_heap(scheduled_.begin(), scheduled_.end(), Later{});
    Scheduled item = std::move(scheduled_.back());
    scheduled_.pop_back();
    item.fn();
  }
}

// ---------------------------------------------------------------------------------------------
// RoomHubClient

RoomHubClient::RoomHubClient(RoomHub& hub, RoomHub::DeviceId id, engine::Engine& engine)
    : hub_(&hub), id_(id), engine_(engine) {}

RoomHubClient::~RoomHubClient() {
  if (hub_) hub_->Detach(id_);
}

void RoomHubClient::SetInBackground(bool background) {
  if (background == background_) return;
  background_ = background;
  if (!hub_) return;
  if (background)
    hub_->EnterBackground(id_, backgroundTimeout_);
  else
    hub_->LeaveBackground(id_);
}

bool RoomHubClient::Queue(Op op) {
  if (!hub_) {
    spdlog::warn("room service unavailable; request dropped");
    return false;
  }
  outbox_.push_back(std::move(op));
  return true;
}

bool RoomHubClient::ConnectUsingSettings(const std::string& gameVersion) {
  if (connection_ != Connection::Disconnected) {
    spdlog::warn("room service: already connected or connecting");
    return false;
  }
  const RoomHub::DeviceId id = id_;
  if (!Queue({true, [id, settings = settings_, auth = auth_, gameVersion](RoomHub& hub) {
                hub.ProcessConnect(id, settings, auth, gameVersion);
              }}))
    return false;
  connection_ = Connection::Connecting;
  return true;
}

void RoomHubClient::Disconnect() {
  if (connection_ == Connection::Disconnected || connection_ == Connection::Disconnecting) return;
  const RoomHub::DeviceId id = id_;
  if (Queue({false, [id](RoomHub& hub) { hub.ProcessDisconnect(id); }}))
    connection_ = Connection::Disconnecting;
}

std::string RoomHubClient::LocalPlayerName() const {
  if (view_) {
    auto it = view_->players.find(view_->localActor);
    if (it != view_->players.end()) return it->second.name;
  }
  return name_;
}

bool RoomHubClient::JoinLobby() {
  if (connection_ != Connection::Connected || roomState_ != RoomState::None || inLobby_) {
    spdlog::warn("room service: the lobby can be joined only on the master server");
    return false;
  }
  const RoomHub::DeviceId id = id_;
  return Queue({false, [id](RoomHub& hub) { hub.ProcessJoinLobby(id); }});
}

std::vector<services::RoomInfo> RoomHubClient::RoomList() const {
  return inLobby_ ? roomList_ : std::vector<services::RoomInfo>{};
}

bool RoomHubClient::CanStartRoomRequest(const char* what) const {
  if (connection_ == Connection::Connected && roomState_ == RoomState::None) return true;
  spdlog::warn("room service: cannot {} now: not on the master server", what);
  return false;
}

bool RoomHubClient::JoinRandomRoom(const services::Properties& expectedLobbyProperties) {
  if (!CanStartRoomRequest("join a random room")) return false;
  const RoomHub::DeviceId id = id_;
  if (!Queue(
          {false, [id, expectedLobbyProperties, name = name_, props = properties_](RoomHub& hub) {
             hub.ProcessJoinRandom(id, expectedLobbyProperties, name, props);
           }}))
    return false;
  roomState_ = RoomState::Joining;
  return true;
}

bool RoomHubClient::CreateRoom(const std::optional<std::string>& name,
                               const services::RoomOptions& options) {
  if (!CanStartRoomRequest("create a room")) return false;
  const RoomHub::DeviceId id = id_;
  if (!Queue({false, [id, name, options, player = name_, props = properties_](RoomHub& hub) {
                hub.ProcessCreate(id, name, options, player, props);
              }}))
    return false;
  roomState_ = RoomState::Joining;
  return true;
}

bool RoomHubClient::JoinRoom(const std::string& name) {
  if (!CanStartRoomRequest("join a room")) return false;
  const RoomHub::DeviceId id = id_;
  if (!Queue({false, [id, name, player = name_, props = properties_](RoomHub& hub) {
                hub.ProcessJoin(id, name, player, props);
              }}))
    return false;
  roomState_ = RoomState::Joining;
  return true;
}

void RoomHubClient::LeaveRoom() {
  if (roomState_ != RoomState::Joined || !view_) {
    spdlog::debug("room service: leave ignored, not in a room");
    return;
  }
  const RoomHub::DeviceId id = id_;
  if (Queue({false, [id, serial = view_->serial](RoomHub& hub) { hub.ProcessLeave(id, serial); }}))
    roomState_ = RoomState::Leaving;
}

bool RoomHubClient::RaiseEvent(std::uint8_t code, const services::EventContent& content) {
  if (code >= services::kFirstReservedEventCode) {
    spdlog::warn("event {} not sent: codes from {} up are reserved", code,
                 services::kFirstReservedEventCode);
    return false;
  }
  if (!InRoom()) {
    spdlog::warn("event {} not sent: not in a room", code);
    return false;
  }
  const RoomHub::DeviceId id = id_;
  return Queue({false, [id, serial = view_->serial, code, content](RoomHub& hub) {
                  hub.ProcessRaise(id, serial, code, content);
                }});
}

services::RoomService::ListenerId RoomHubClient::AddEventListener(EventListener listener) {
  eventListeners_[nextListener_] = std::move(listener);
  return nextListener_++;
}

void RoomHubClient::RemoveEventListener(ListenerId id) {
  eventListeners_.erase(id);
}

bool RoomHubClient::InRoom() const {
  return connection_ == Connection::Connected && roomState_ == RoomState::Joined && view_;
}

std::optional<services::RoomInfo> RoomHubClient::CurrentRoom() const {
  if (!view_) return std::nullopt;
  return view_->info;
}

bool RoomHubClient::SetRoomOpen(bool open) {
  if (!InRoom()) return false;
  view_->info.isOpen = open;
  const RoomHub::DeviceId id = id_;
  return Queue({false, [id, serial = view_->serial, open](RoomHub& hub) {
                  hub.ProcessRoomFlags(id, serial, open, std::nullopt);
                }});
}

bool RoomHubClient::SetRoomVisible(bool visible) {
  if (!InRoom()) return false;
  view_->info.isVisible = visible;
  const RoomHub::DeviceId id = id_;
  return Queue({false, [id, serial = view_->serial, visible](RoomHub& hub) {
                  hub.ProcessRoomFlags(id, serial, std::nullopt, visible);
                }});
}

std::vector<services::PlayerInfo> RoomHubClient::Players() const {
  std::vector<services::PlayerInfo> out;
  if (view_)
    for (const auto& [actor, player] : view_->players) out.push_back(player);
  return out;
}

std::vector<services::PlayerInfo> RoomHubClient::OtherPlayers() const {
  std::vector<services::PlayerInfo> out;
  if (view_)
    for (const auto& [actor, player] : view_->players)
      if (actor != view_->localActor) out.push_back(player);
  return out;
}

std::optional<services::PlayerInfo> RoomHubClient::FindPlayer(int actorNumber) const {
  if (!view_) return std::nullopt;
  auto it = view_->players.find(actorNumber);
  if (it == view_->players.end()) return std::nullopt;
  return it->second;
}

bool RoomHubClient::IsMasterClient() const {
  return view_ && view_->master == view_->localActor;
}

void RoomHubClient::SendOutgoingCommands() {
  if (hub_) hub_->Flush(id_);
}

void RoomHubClient::AddRoomListener(services::RoomListener* listener) {
  if (listener &&
      std::find(roomListeners_.begin(), roomListeners_.end(), listener) == roomListeners_.end())
    roomListeners_.push_back(listener);
}

void RoomHubClient::RemoveRoomListener(services::RoomListener* listener) {
  std::erase(roomListeners_, listener);
}

bool RoomHubClient::Instantiate(const std::string& templateName) {
  if (!InRoom()) {
    spdlog::warn("room service: '{}' not created: not in a room", templateName);
    return false;
  }
  const RoomHub::DeviceId id = id_;
  return Queue({false, [id, serial = view_->serial, templateName](RoomHub& hub) {
                  hub.ProcessInstantiate(id, serial, templateName);
                }});
}

std::vector<services::NetworkObject> RoomHubClient::NetworkObjects() const {
  return view_ ? view_->objects : std::vector<services::NetworkObject>{};
}

bool RoomHubClient::SetLocalPlayerProperties(const services::Properties& changes) {
  Merge(properties_, changes);
  if (!InRoom()) return true;  // they go with the next join
  Merge(view_->players[view_->localActor].properties, changes);
  const RoomHub::DeviceId id = id_;
  return Queue({false, [id, serial = view_->serial, changes](RoomHub& hub) {
                  hub.ProcessPlayerProperties(id, serial, changes);
                }});
}

// --- reports ----------------------------------------------------------------------------------

template <class F>
void RoomHubClient::Report(F&& call) {
  // A listener may remove itself or another one while it runs.
  const auto listeners = roomListeners_;
  for (services::RoomListener* listener : listeners)
    if (std::find(roomListeners_.begin(), roomListeners_.end(), listener) != roomListeners_.end())
      call(*listener);
}

bool RoomHubClient::InViewOf(std::uint64_t serial, int actor) const {
  return roomState_ == RoomState::Joined && view_ && view_->serial == serial &&
         view_->localActor == actor;
}

void RoomHubClient::OnConnected() {
  if (connection_ == Connection::Connecting) connection_ = Connection::Connected;
  Report([](services::RoomListener& l) { l.OnConnectedToMaster(); });
}

void RoomHubClient::OnDisconnected(services::DisconnectCause cause) {
  connection_ = Connection::Disconnected;
  roomState_ = RoomState::None;
  inLobby_ = false;
  roomList_.clear();
  view_.reset();
  outbox_.clear();
  Report([cause](services::RoomListener& l) { l.OnDisconnected(cause); });
}

void RoomHubClient::OnJoinedLobby() {
  inLobby_ = true;
  Report([](services::RoomListener& l) { l.OnJoinedLobby(); });
}

void RoomHubClient::OnLeftLobby() {
  inLobby_ = false;
  roomList_.clear();
  Report([](services::RoomListener& l) { l.OnLeftLobby(); });
}

void RoomHubClient::OnRoomList(std::vector<services::RoomInfo> rooms) {
  if (inLobby_) roomList_ = std::move(rooms);
}

void RoomHubClient::OnEnteredRoom(detail::RoomView view, bool created) {
  view_ = std::move(view);
  roomState_ = RoomState::Joined;
  if (created)
    Report([](services::RoomListener& l) { l.OnCreatedRoom(); });
  else
    Report([](services::RoomListener& l) { l.OnJoinedRoom(); });
}

void RoomHubClient::OnJoinedRoom() {
  if (roomState_ == RoomState::Joined) Report([](services::RoomListener& l) { l.OnJoinedRoom(); });
}

void RoomHubClient::OnRoomRequestFailed(RoomRequest request, services::RoomError error,
                                        const std::string& message) {
  if (roomState_ == RoomState::Joining) roomState_ = RoomState::None;
  Report([&](services::RoomListener& l) {
    switch (request) {
      case RoomRequest::Create:
        l.OnCreateRoomFailed(error, message);
        break;
      case RoomRequest::Join:
        l.OnJoinRoomFailed(error, message);
        break;
      case RoomRequest::JoinRandom:
        l.OnJoinRandomFailed(error, message);
        break;
    }
  });
}

void RoomHubClient::OnLeftRoom() {
  roomState_ = RoomState::None;
  view_.reset();
  Report([](services::RoomListener& l) { l.OnLeftRoom(); });
}

void RoomHubClient::OnPlayerEntered(std::uint64_t serial, int actor, services::PlayerInfo player) {
  if (!InViewOf(serial, actor)) return;
  player.isMasterClient = player.actorNumber == view_->master;
  player.isLocal = false;
  view_->players[player.actorNumber] = player;
  view_->info.playerCount = static_cast<int>(view_->players.size());
  Report([&](services::RoomListener& l) { l.OnPlayerEnteredRoom(player); });
}

void RoomHubClient::OnPlayerLeft(std::uint64_t serial, int actor, int leaver) {
  if (!InViewOf(serial, actor)) return;
  auto it = view_->players.find(leaver);
  if (it == view_->players.end()) return;
  const services::PlayerInfo player = it->second;
  view_->players.erase(it);
  view_->info.playerCount = static_cast<int>(view_->players.size());
  std::erase_if(view_->objects,
                [&](const services::NetworkObject& o) { return o.ownerActor == leaver; });
  Report([&](services::RoomListener& l) { l.OnPlayerLeftRoom(player); });
}

void RoomHubClient::OnMasterSwitched(std::uint64_t serial, int actor, int master) {
  if (!InViewOf(serial, actor)) return;
  view_->master = master;
  for (auto& [number, player] : view_->players) player.isMasterClient = number == master;
  auto it = view_->players.find(master);
  if (it == view_->players.end()) return;
  const services::PlayerInfo player = it->second;
  Report([&](services::RoomListener& l) { l.OnMasterClientSwitched(player); });
}

void RoomHubClient::OnEvent(std::uint64_t serial, int actor, std::uint8_t code,
                            const services::EventContent& content, int sender) {
  if (!InViewOf(serial, actor)) return;
  // A listener may remove itself or another one while it runs.
  std::vector<ListenerId> ids;
  for (const auto& [listenerId, fn] : eventListeners_) ids.push_back(listenerId);
  for (ListenerId listenerId : ids) {
    auto it = eventListeners_.find(listenerId);
    if (it == eventListeners_.end()) continue;
    EventListener fn = it->second;
    fn(code, content, sender);
  }
}

void RoomHubClient::OnRoomFlags(std::uint64_t serial, int actor, bool open, bool visible) {
  if (!InViewOf(serial, actor)) return;
  view_->info.isOpen = open;
  view_->info.isVisible = visible;
}

void RoomHubClient::OnPlayerProperties(std::uint64_t serial, int actor, int owner,
                                       const services::Properties& changes) {
  if (!InViewOf(serial, actor)) return;
  auto it = view_->players.find(owner);
  if (it == view_->players.end()) return;
  // The own copy was changed when the properties were set.
  if (owner != actor) Merge(it->second.properties, changes);
  const services::PlayerInfo player = it->second;
  Report([&](services::RoomListener& l) { l.OnPlayerPropertiesChanged(player, changes); });
}

void RoomHubClient::OnObjectCreated(std::uint64_t serial, int actor,
                                    services::NetworkObject object) {
  if (!InViewOf(serial, actor)) return;
  object.isMine = object.ownerActor == actor;
  view_->objects.push_back(object);
  Report([&](services::RoomListener& l) { l.OnNetworkObjectCreated(object); });
}

// ---------------------------------------------------------------------------------------------
// RoomHubDriver

void RoomHubDriver::Add(engine::Engine& engine) {
  if (const double behind = hub_.Now() - engine.Now(); behind > 0.0) engine.RunFor(behind);
  engines_.push_back(&engine);
}

void RoomHubDriver::Step(double dt) {
  // Engines first: what they queue goes out at the end of their frame, and what the hub posts
  // runs at the start of the next frame, whose clock is the moment of delivery.
  for (engine::Engine* engine : engines_) engine->Tick(dt);
  hub_.Advance(dt);
}

std::optional<double> RoomHubDriver::TimeToNextEvent() const {
  std::optional<double> next = hub_.TimeToNextEvent();
  for (const engine::Engine* engine : engines_)
    if (auto t = engine->TimeToNextEvent(); t && (!next || *t < *next)) next = t;
  return next;
}

double RoomHubDriver::StepToNextEvent(double maxWait) {
  double step = std::max(0.0, maxWait);
  if (auto next = TimeToNextEvent(); next && *next < step) step = std::max(*next, 1e-6);
  Step(step);
  return step;
}

void RoomHubDriver::RunFor(double seconds, double maxStep) {
  const double target = Now() + seconds;
  while (Now() + 1e-12 < target) StepToNextEvent(std::min(maxStep, target - Now()));
}

}  // namespace kestrova::local
