// The client half of the room service: the game's calls become requests, and the service's
// messages become the client's view of its room and the listeners' reports.
#include "server/rooms/room_client.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <utility>

#include "server/rooms/wire.h"

namespace kestrova::rooms {
namespace {

// A property set to none is no property at all.
void Merge(services::Properties& into, const services::Properties& changes) {
  // Changes {a: none, c: 3} merged into {a: 1, b: 2} leave {b: 2, c: 3}. Removing a key that is
  // not there does nothing.
  for (const auto& [key, value] : changes) {
    if (value.isNone())
      into.erase(key);
    else
      into[key] = value;
  }
}

}  // namespace

// Picks the On overload for the message's type. The message is taken by value, so the handlers may
// alter it or move parts out of it.
void RoomClient::Receive(Message message) {
  std::visit([this](auto& m) { On(m); }, message);
}

// A repeated value is dropped here, so the service and OnBackgroundChanged hear of real changes
// only.
void RoomClient::SetInBackground(bool background) {
  if (background == background_) return;
  background_ = background;
  // Without a connection there is nothing for the service to time out.
  if (connection_ != Connection::Disconnected)
    Submit(BackgroundRequest{background, backgroundTimeout_});
  OnBackgroundChanged(background);
}

// Takes the same path as a disconnect sent by the service, so the state is cleared and listeners
// are told in one place.
void RoomClient::LoseService(services::DisconnectCause cause) {
  DisconnectedMessage message{cause};
  On(message);
}

// --- requests ---------------------------------------------------------------------------------

bool RoomClient::ConnectUsingSettings(const std::string& gameVersion) {
  if (connection_ != Connection::Disconnected) {
    spdlog::warn("room service: already connected or connecting");
    return false;
  }
  // A request that cannot be submitted leaves the state at Disconnected, so the call can be tried
  // again.
  if (!Submit(ConnectRequest{settings_.appId, settings_.preferredRegion, gameVersion, auth_}))
    return false;
  connection_ = Connection::Connecting;
  return true;
}

// The room view and the lobby list stay until the DisconnectedMessage arrives; its handler clears
// them.
void RoomClient::Disconnect() {
  if (connection_ == Connection::Disconnected || connection_ == Connection::Disconnecting) return;
  if (Submit(DisconnectRequest{})) connection_ = Connection::Disconnecting;
}

// In a room the name in the view wins over name_, which is what the next create or join request
// will carry.
std::string RoomClient::LocalPlayerName() const {
  if (view_) {
    auto it = view_->players.find(view_->localActor);
    if (it != view_->players.end()) return it->second.name;
  }
  return name_;
}

// inLobby_ is not set here: it turns true when the service answers with JoinedLobbyMessage.
bool RoomClient::JoinLobby() {
  if (connection_ != Connection::Connected || roomState_ != RoomState::None || inLobby_) {
    spdlog::warn("room service: the lobby can be joined only on the master server");
    return false;
  }
  return Submit(JoinLobbyRequest{});
}

std::vector<services::RoomInfo> RoomClient::RoomList() const {
  return inLobby_ ? roomList_ : std::vector<services::RoomInfo>{};
}

// Shared check of the three room requests. Each sets Joining once submitted, which blocks a second
// request until the first is answered by an entered room or a failure.
bool RoomClient::CanStartRoomRequest(const char* what) const {
  if (connection_ == Connection::Connected && roomState_ == RoomState::None) return true;
  spdlog::warn("room service: cannot {} now: not on the master server", what);
  return false;
}

bool RoomClient::JoinRandomRoom(const services::Properties& expectedLobbyProperties) {
  if (!CanStartRoomRequest("join a random room")) return false;
  if (!Submit(JoinRandomRequest{expectedLobbyProperties, name_, properties_})) return false;
  roomState_ = RoomState::Joining;
  return true;
}

bool RoomClient::CreateRoom(const std::optional<std::string>& name,
                            const services::RoomOptions& options) {
  if (!CanStartRoomRequest("create a room")) return false;
  if (!Submit(CreateRoomRequest{name, options, name_, properties_})) return false;
  roomState_ = RoomState::Joining;
  return true;
}

bool RoomClient::JoinRoom(const std::string& name) {
  if (!CanStartRoomRequest("join a room")) return false;
  if (!Submit(JoinRoomRequest{name, name_, properties_})) return false;
  roomState_ = RoomState::Joining;
  return true;
}

// Only the state changes here. view_ stays until LeftRoomMessage, so CurrentRoom and Players still
// answer meanwhile, while InRoom is already false and InView drops the room's messages.
void RoomClient::LeaveRoom() {
  if (roomState_ != RoomState::Joined || !view_) {
    spdlog::debug("room service: leave ignored, not in a room");
    return;
  }
  if (Submit(LeaveRoomRequest{view_->serial})) roomState_ = RoomState::Leaving;
}

// The checks run from the code to the room to the text, and the first that fails decides the
// warning. Nothing is submitted unless all pass, and view_ is read only after InRoom has confirmed
// it.
bool RoomClient::RaiseEvent(std::uint8_t code, const services::EventContent& content) {
  if (code >= services::kFirstReservedEventCode) {
    spdlog::warn("event {} not sent: codes from {} up are reserved", code,
                 services::kFirstReservedEventCode);
    return false;
  }
  if (!InRoom()) {
    spdlog::warn("event {} not sent: not in a room", code);
    return false;
  }
  if (content.kind == services::EventContent::Kind::Text && !wire::IsSendableText(content.text)) {
    spdlog::error("event {} not sent: its text is not UTF-8 or longer than {} bytes", code,
                  wire::kMaxTextBytes);
    return false;
  }
  return Submit(RaiseEventRequest{view_->serial, code, content});
}

// Ids count up and are not reused, so an old id cannot remove a newer listener.
services::RoomService::ListenerId RoomClient::AddEventListener(EventListener listener) {
  eventListeners_[nextListener_] = std::move(listener);
  return nextListener_++;
}

void RoomClient::RemoveEventListener(ListenerId id) {
  eventListeners_.erase(id);
}

// Stricter than having a view: view_ outlives Joined while a leave or a disconnect is under way.
// Methods that send room-scoped requests rely on it before reading view_->serial.
bool RoomClient::InRoom() const {
  return connection_ == Connection::Connected && roomState_ == RoomState::Joined && view_;
}

std::optional<services::RoomInfo> RoomClient::CurrentRoom() const {
  if (!view_) return std::nullopt;
  return view_->info;
}

// The view changes at once, without waiting for the service; a later RoomFlagsMessage overwrites
// both flags. The unset optional leaves visibility out of the request.
bool RoomClient::SetRoomOpen(bool open) {
  if (!InRoom()) return false;
  view_->info.isOpen = open;
  return Submit(SetRoomFlagsRequest{view_->serial, open, std::nullopt});
}

bool RoomClient::SetRoomVisible(bool visible) {
  if (!InRoom()) return false;
  view_->info.isVisible = visible;
  return Submit(SetRoomFlagsRequest{view_->serial, std::nullopt, visible});
}

// Copies in order of actor number, the key of the map. Without a view the list is empty.
std::vector<services::PlayerInfo> RoomClient::Players() const {
  std::vector<services::PlayerInfo> out;
  if (view_)
    for (const auto& [actor, player] : view_->players) out.push_back(player);
  return out;
}

std::vector<services::PlayerInfo> RoomClient::OtherPlayers() const {
  std::vector<services::PlayerInfo> out;
  if (view_)
    for (const auto& [actor, player] : view_->players)
      if (actor != view_->localActor) out.push_back(player);
  return out;
}

std::optional<services::PlayerInfo> RoomClient::FindPlayer(int actorNumber) const {
  if (!view_) return std::nullopt;
  auto it = view_->players.find(actorNumber);
  if (it == view_->players.end()) return std::nullopt;
  return it->second;
}

bool RoomClient::IsMasterClient() const {
  return view_ && view_->master == view_->localActor;
}

// Null and duplicates are ignored, so a listener is called once per report however often it is
// added. The pointer is not owned: the listener must be removed before it is destroyed.
void RoomClient::AddRoomListener(services::RoomListener* listener) {
  if (listener &&
      std::find(roomListeners_.begin(), roomListeners_.end(), listener) == roomListeners_.end())
    roomListeners_.push_back(listener);
}

void RoomClient::RemoveRoomListener(services::RoomListener* listener) {
  std::erase(roomListeners_, listener);
}

// Only asks for the object. It joins the view when ObjectCreatedMessage comes back, so
// NetworkObjects does not show it right after this call.
bool RoomClient::Instantiate(const std::string& templateName) {
  if (!InRoom()) {
    spdlog::warn("room service: '{}' not created: not in a room", templateName);
    return false;
  }
  return Submit(InstantiateRequest{view_->serial, templateName});
}

std::vector<services::NetworkObject> RoomClient::NetworkObjects() const {
  return view_ ? view_->objects : std::vector<services::NetworkObject>{};
}

// Keeps two copies in step: properties_, sent with each create or join, and the local player's
// entry in the view. The request carries just the changes, with none values included so that
// removals travel too.
bool RoomClient::SetLocalPlayerProperties(const services::Properties& changes) {
  Merge(properties_, changes);
  if (!InRoom()) return true;  // they go with the next join
  Merge(view_->players[view_->localActor].properties, changes);
  return Submit(SetPlayerPropertiesRequest{view_->serial, changes});
}

// --- messages ---------------------------------------------------------------------------------

template <class F>
void RoomClient::Report(F&& call) {
  // A listener may remove itself or another one while it runs.
  const auto listeners = roomListeners_;
  // Walks a copy of the list but checks the current one before each call, so a listener removed by
  // an earlier one is not touched, even if it has been destroyed. One added during the round waits
  // for the next report.
  for (services::RoomListener* listener : listeners)
    if (std::find(roomListeners_.begin(), roomListeners_.end(), listener) != roomListeners_.end())
      call(*listener);
}

// Gate for all room-scoped messages; it also records the number of each message it lets through,
// so a handler must call it once. A view entered at 10 accepts 11, then drops another 11 or a late
// 9. A jump to 13 passes, as only the order is checked.
bool RoomClient::InView(RoomSerial room, RoomSeq seq) {
  // After a leave the room's messages still on their way are normal; they are for no one now.
  if (roomState_ != RoomState::Joined || !view_ || view_->serial != room) {
    spdlog::debug("room service: message {} of room {} is for a room not in view", seq, room);
    return false;
  }
  if (seq <= view_->seq) {
    spdlog::error("room service: message {} of room {} arrived after message {}; dropped", seq,
                  room, view_->seq);
    return false;
  }
  view_->seq = seq;
  return true;
}

void RoomClient::On(ConnectedMessage&) {
  if (connection_ == Connection::Connecting) connection_ = Connection::Connected;
  Report([](services::RoomListener& l) { l.OnConnectedToMaster(); });
}

// All state is cleared before listeners are told, so one that connects again from OnDisconnected
// starts from Disconnected with no old room or list.
void RoomClient::On(DisconnectedMessage& m) {
  connection_ = Connection::Disconnected;
  roomState_ = RoomState::None;
  inLobby_ = false;
  roomList_.clear();
  view_.reset();
  OnConnectionClosed();
  const services::DisconnectCause cause = m.cause;
  Report([cause](services::RoomListener& l) { l.OnDisconnected(cause); });
}

void RoomClient::On(JoinedLobbyMessage&) {
  inLobby_ = true;
  Report([](services::RoomListener& l) { l.OnJoinedLobby(); });
}

void RoomClient::On(LeftLobbyMessage&) {
  inLobby_ = false;
  roomList_.clear();
  Report([](services::RoomListener& l) { l.OnLeftLobby(); });
}

// A list that arrives after the lobby was left is dropped, otherwise it would bring back rooms
// that LeftLobbyMessage cleared.
void RoomClient::On(RoomListMessage& m) {
  if (inLobby_) roomList_ = std::move(m.rooms);
}

void RoomClient::On(EnteredRoomMessage& m) {
  RoomView& view = m.view;
  // The flags that depend on who receives the view are set here, whatever the service sent.
  for (auto& [actor, player] : view.players) {
    player.isMasterClient = actor == view.master;
    player.isLocal = actor == view.localActor;
  }
  for (auto& object : view.objects) object.isMine = object.ownerActor == view.localActor;
  view.info.playerCount = static_cast<int>(view.players.size());
  const RoomSerial serial = view.serial;
  // Copied before the view is moved away, and kept apart from view_ because listeners called below
  // may change or drop the view.
  const std::vector<services::NetworkObject> existing = view.objects;
  view_ = std::move(view);
  roomState_ = RoomState::Joined;
  if (m.created) Report([](services::RoomListener& l) { l.OnCreatedRoom(); });
  Report([](services::RoomListener& l) { l.OnJoinedRoom(); });
  // A late joiner hears of the objects already there as of new ones, after it has joined.
  for (const auto& object : existing) {
    // Checked before each object, since a listener may have left the room or moved to another one.
    // The serial tells the two rooms apart where InRoom alone would be true for both.
    if (!InRoom() || view_->serial != serial) return;
    Report([&](services::RoomListener& l) { l.OnNetworkObjectCreated(object); });
  }
}

void RoomClient::On(RoomRequestFailedMessage& m) {
  // Back to None before the report, so a listener can start another room request from inside its
  // failure callback. A state other than Joining is left as it is.
  if (roomState_ == RoomState::Joining) roomState_ = RoomState::None;
  Report([&](services::RoomListener& l) {
    switch (m.request) {
      case RoomRequestKind::Create:
        l.OnCreateRoomFailed(m.error, m.message);
        break;
      case RoomRequestKind::Join:
        l.OnJoinRoomFailed(m.error, m.message);
        break;
      case RoomRequestKind::JoinRandom:
        l.OnJoinRandomFailed(m.error, m.message);
        break;
    }
  });
}

// The view goes first, so listeners find no current room in OnLeftRoom and may create or join one
// from there.
void RoomClient::On(LeftRoomMessage&) {
  roomState_ = RoomState::None;
  view_.reset();
  Report([](services::RoomListener& l) { l.OnLeftRoom(); });
}

// Someone entering is never the local player, who arrives with EnteredRoomMessage. The count comes
// from the map's size, so an actor already listed is replaced and not counted twice.
void RoomClient::On(PlayerEnteredMessage& m) {
  if (!InView(m.room, m.seq)) return;
  services::PlayerInfo& player = m.player;
  player.isMasterClient = player.actorNumber == view_->master;
  player.isLocal = false;
  view_->players[player.actorNumber] = player;
  view_->info.playerCount = static_cast<int>(view_->players.size());
  Report([&](services::RoomListener& l) { l.OnPlayerEnteredRoom(player); });
}

void RoomClient::On(PlayerLeftMessage& m) {
  if (!InView(m.room, m.seq)) return;
  auto it = view_->players.find(m.actor);
  if (it == view_->players.end()) return;
  // Taken out before the erase, which destroys the entry, because listeners still need the
  // player's details.
  const services::PlayerInfo player = std::move(it->second);
  view_->players.erase(it);
  view_->info.playerCount = static_cast<int>(view_->players.size());
  // A player's objects go with them. There is no callback per object: listeners learn of it
  // through OnPlayerLeftRoom, when the view is already up to date.
  std::erase_if(view_->objects,
                [&](const services::NetworkObject& o) { return o.ownerActor == m.actor; });
  Report([&](services::RoomListener& l) { l.OnPlayerLeftRoom(player); });
}

// Sets the master and every player's flag together, so IsMasterClient and the player list agree.
// If the new master is not among the players, the change stands but is not reported.
void RoomClient::On(MasterSwitchedMessage& m) {
  if (!InView(m.room, m.seq)) return;
  view_->master = m.master;
  for (auto& [number, player] : view_->players) player.isMasterClient = number == m.master;
  auto it = view_->players.find(m.master);
  if (it == view_->players.end()) return;
  const services::PlayerInfo player = it->second;
  Report([&](services::RoomListener& l) { l.OnMasterClientSwitched(player); });
}

void RoomClient::On(EventMessage& m) {
  if (!InView(m.room, m.seq)) return;
  // A listener may remove itself or another one while it runs.
  std::vector<ListenerId> ids;
  ids.reserve(eventListeners_.size());
  for (const auto& [listenerId, fn] : eventListeners_) ids.push_back(listenerId);
  for (ListenerId listenerId : ids) {
    auto it = eventListeners_.find(listenerId);
    if (it == eventListeners_.end()) continue;
    // Called through a copy, since a listener that removes itself would otherwise destroy the
    // function while it runs. The lookup above skips listeners removed earlier in this round.
    EventListener fn = it->second;
    fn(m.code, m.content, m.sender);
  }
}

void RoomClient::On(RoomFlagsMessage& m) {
  if (!InView(m.room, m.seq)) return;
  view_->info.isOpen = m.open;
  view_->info.isVisible = m.visible;
}

// Own changes come back here too and are reported, but not merged. If the player sets a value to 1
// and then 2, the answer for 1 arrives when the view already holds 2, and merging it would turn
// the value back.
void RoomClient::On(PlayerPropertiesMessage& m) {
  if (!InView(m.room, m.seq)) return;
  auto it = view_->players.find(m.owner);
  if (it == view_->players.end()) return;
  // The own copy was changed when the properties were set.
  if (m.owner != view_->localActor) Merge(it->second.properties, m.changes);
  const services::PlayerInfo player = it->second;
  Report([&](services::RoomListener& l) { l.OnPlayerPropertiesChanged(player, m.changes); });
}

// Also the way the client's own Instantiate calls take effect; isMine is worked out from the
// owner. The object is in the view before listeners hear of it.
void RoomClient::On(ObjectCreatedMessage& m) {
  if (!InView(m.room, m.seq)) return;
  services::NetworkObject& object = m.object;
  object.isMine = object.ownerActor == view_->localActor;
  view_->objects.push_back(object);
  Report([&](services::RoomListener& l) { l.OnNetworkObjectCreated(object); });
}

}  // namespace kestrova::rooms
