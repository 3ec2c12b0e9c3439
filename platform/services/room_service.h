// The realtime room service as the game sees it: a connection to the service's master server, a
// lobby with a room list, rooms with properties and a master client, player properties, networked
// objects, and events with a one-byte code and a content of none, a 32-bit integer or a text,
// delivered reliably and in order per sender to the other players of the room, never back to the
// sender. Requests are asynchronous: a call only queues the request (and says whether it could);
// the answer comes later as a report to the room listeners, on the main thread between frames.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kestrova::services {

struct EventContent {
  enum class Kind { None, Int, Text };
  Kind kind = Kind::None;
  std::int32_t intValue = 0;
  std::string text;

  static EventContent None() { return {}; }
  static EventContent Int(std::int32_t v) { return {Kind::Int, v, {}}; }
  static EventContent Text(std::string s) { return {Kind::Text, 0, std::move(s)}; }
  friend bool operator==(const EventContent&, const EventContent&) = default;
};

// The room service reserves codes from this one up.
inline constexpr int kFirstReservedEventCode = 200;

// A room or player property: none, a 32-bit integer or a text. Setting none removes the key.
struct PropertyValue {
  enum class Kind { None, Int, Text };
  Kind kind = Kind::None;
  std::int32_t intValue = 0;
  std::string text;

  static PropertyValue None() { return {}; }
  static PropertyValue Int(std::int32_t v) { return {Kind::Int, v, {}}; }
  static PropertyValue Text(std::string s) { return {Kind::Text, 0, std::move(s)}; }
  bool isNone() const { return kind == Kind::None; }
  std::optional<std::int32_t> asInt() const {
    return kind == Kind::Int ? std::optional<std::int32_t>(intValue) : std::nullopt;
  }
  std::optional<std::string> asText() const {
    return kind == Kind::Text ? std::optional<std::string>(text) : std::nullopt;
  }
  friend bool operator==(const PropertyValue&, const PropertyValue&) = default;
};
using Properties = std::map<std::string, PropertyValue>;

// Where and how to connect. Clients meet only with the same app id, region and version.
enum class Transport { Udp, Tcp, WebSocket };
struct RoomServiceSettings {
  std::string appId;
  bool useHostedCloud = true;
  std::string preferredRegion = "eu";
  Transport transport = Transport::Udp;
};

// Authentication, carried with the connection; the service checks the token against the user id.
inline constexpr const char* kAuthUsernameParameter = "username";
inline constexpr const char* kAuthTokenParameter = "Token";
enum class AuthType { Custom };
struct AuthValues {
  AuthType type = AuthType::Custom;
  std::map<std::string, std::string> parameters;
  std::string userId;
  void AddParameter(std::string key, std::string value) {
    parameters[std::move(key)] = std::move(value);
  }
};

// Options of a new room, which always goes to the default lobby.
struct RoomOptions {
  int maxPlayers = 0;  // 0: no limit
  bool isOpen = true;
  bool isVisible = true;
  std::vector<std::string> lobbyListedKeys;
  Properties properties;
};

// A room as the lobby lists it (only the lobby-listed properties) or as its players see it (all
// properties).
struct RoomInfo {
  std::string name;
  int playerCount = 0;
  int maxPlayers = 0;  // 0: no limit
  bool isOpen = true;
  bool isVisible = true;
  Properties properties;
  friend bool operator==(const RoomInfo&, const RoomInfo&) = default;
};

// One player of the current room.
struct PlayerInfo {
  int actorNumber = 0;  // from 1, never reused within a room
  std::string name;     // the player id
  bool isMasterClient = false;
  bool isLocal = false;
  Properties properties;
};

// An object created in the room from a template; every player of the room gets it.
struct NetworkObject {
  int id = 0;
  std::string templateName;
  int ownerActor = 0;
  bool isMine = false;
};

enum class RoomError {
  InvalidOperation,  // not possible in the client's present state
  RoomNotFound,
  RoomFull,
  RoomClosed,
  NameTaken,
  NoMatchFound,
};

enum class DisconnectCause {
  ClientRequest,
  AuthenticationRefused,
  ConnectFailed,
  ConnectionLost,
  BackgroundTimeout,
};

// The reports. Override what you need; every report arrives on the main thread.
class RoomListener {
 public:
  virtual ~RoomListener() = default;
  virtual void OnConnectedToMaster() {}
  virtual void OnJoinedLobby() {}
  virtual void OnLeftLobby() {}
  // Reported to the creator before OnJoinedRoom.
  virtual void OnCreatedRoom() {}
  virtual void OnCreateRoomFailed(RoomError, const std::string& /*message*/) {}
  virtual void OnJoinedRoom() {}
  virtual void OnJoinRoomFailed(RoomError, const std::string& /*message*/) {}
  virtual void OnJoinRandomFailed(RoomError, const std::string& /*message*/) {}
  virtual void OnPlayerEnteredRoom(const PlayerInfo&) {}
  // The player is no longer in the room's player list when this runs.
  virtual void OnPlayerLeftRoom(const PlayerInfo&) {}
  virtual void OnMasterClientSwitched(const PlayerInfo& /*newMaster*/) {}
  // After leaving; OnConnectedToMaster follows.
  virtual void OnLeftRoom() {}
  virtual void OnDisconnected(DisconnectCause) {}
  virtual void OnNetworkObjectCreated(const NetworkObject&) {}
  virtual void OnPlayerPropertiesChanged(const PlayerInfo&, const Properties& /*changed*/) {}
};

class RoomService {
 public:
  using EventListener =
      std::function<void(std::uint8_t code, const EventContent& content, int senderActor)>;
  using ListenerId = std::uint64_t;

  virtual ~RoomService() = default;

  // Settings and authentication are taken at the next connect. Reports connected to
  // master, or disconnected when the token is refused.
  virtual void ApplySettings(const RoomServiceSettings& settings) = 0;
  virtual void SetAuthValues(AuthValues values) = 0;
  virtual bool ConnectUsingSettings(const std::string& gameVersion) = 0;
  virtual bool IsConnected() const = 0;

  // Seconds the service keeps the connection while the app is in the background.
  virtual void SetBackgroundTimeout(float seconds) = 0;
  virtual float BackgroundTimeout() const = 0;

  // The name every other player sees; the game sets it to the player id.
  virtual void SetLocalPlayerName(std::string name) = 0;
  // The local player's name (the player id); its actor number in the current room, -1 outside.
  virtual std::string LocalPlayerName() const = 0;
  virtual int LocalActorNumber() const = 0;

  // The default lobby and its list of visible rooms (empty outside the lobby).
  virtual bool JoinLobby() = 0;
  virtual bool InLobby() const = 0;
  virtual std::vector<RoomInfo> RoomList() const = 0;

  // Joins an open, visible, not full room whose lobby-listed properties equal every expected one.
  virtual bool JoinRandomRoom(const Properties& expectedLobbyProperties) = 0;
  // No name (or an empty one) lets the service assign one.
  virtual bool CreateRoom(const std::optional<std::string>& name, const RoomOptions& options) = 0;
  virtual bool JoinRoom(const std::string& name) = 0;
  // Reports left room, then connected to master (not in the lobby).
  virtual void LeaveRoom() = 0;
  // Reports disconnected.
  virtual void Disconnect() = 0;

  // Returns whether the event was queued; outside a room, and for the reserved codes,
  // nothing is sent (a warning is logged).
  virtual bool RaiseEvent(std::uint8_t code, const EventContent& content) = 0;
  virtual ListenerId AddEventListener(EventListener listener) = 0;
  virtual void RemoveEventListener(ListenerId id) = 0;

  // The current room (all its properties), once joined.
  virtual bool InRoom() const = 0;
  virtual std::optional<RoomInfo> CurrentRoom() const = 0;
  virtual bool SetRoomOpen(bool open) = 0;
  virtual bool SetRoomVisible(bool visible) = 0;

  // Every player of the room in actor-number order, the others only, the master-client flag.
  virtual std::vector<PlayerInfo> Players() const = 0;
  virtual std::vector<PlayerInfo> OtherPlayers() const = 0;
  virtual std::optional<PlayerInfo> FindPlayer(int actorNumber) const = 0;
  virtual bool IsMasterClient() const = 0;

  // Sends the queued requests and events now (the app is about to pause).
  virtual void SendOutgoingCommands() = 0;

  // Room reports; the listener must stay alive until it is removed.
  virtual void AddRoomListener(RoomListener* listener) = 0;
  virtual void RemoveRoomListener(RoomListener* listener) = 0;

  // Networked creation: every player of the room (the creator included) gets
  // OnNetworkObjectCreated.
  virtual bool Instantiate(const std::string& templateName) = 0;
  virtual std::vector<NetworkObject> NetworkObjects() const = 0;

  // Player properties: merges into the local player's properties (kept for the next room when
  // outside one); others read them through Players() / FindPlayer().
  virtual bool SetLocalPlayerProperties(const Properties& changes) = 0;
  virtual Properties LocalPlayerProperties() const = 0;
};

}  // namespace kestrova::services
