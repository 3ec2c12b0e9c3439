// The room service's conversation as typed values: the requests a client makes and the messages
// the service sends back. The room core takes the one and produces the other; the in-process hub
// hands them over as they are, the WebSocket server and client through the wire codec (wire.h).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/services/room_service.h"

namespace kestrova::rooms {

// A room's identity for its whole life; never reused by the service.
using RoomSerial = std::uint64_t;
// The room's order: every room-scoped message is stamped with the next number of its room, and
// every member receives the room's messages in increasing order.
using RoomSeq = std::uint64_t;

// ---------------------------------------------------------------------------------------------
// Requests, client -> service. Room-scoped ones name the room the client believes it is in, so a
// request made for a room the client has since left is dropped instead of reaching the next one.

struct ConnectRequest {
  std::string appId;
  std::string region;
  std::string gameVersion;
  services::AuthValues auth;
};
struct DisconnectRequest {};
struct JoinLobbyRequest {};
struct CreateRoomRequest {
  std::optional<std::string> name;  // none or empty: the service assigns one
  services::RoomOptions options;
  std::string playerName;
  services::Properties playerProperties;
};
struct JoinRoomRequest {
  std::string name;
  std::string playerName;
  services::Properties playerProperties;
};
struct JoinRandomRequest {
  services::Properties expected;
  std::string playerName;
  services::Properties playerProperties;
};
struct LeaveRoomRequest {
  RoomSerial room = 0;
};
struct RaiseEventRequest {
  RoomSerial room = 0;
  std::uint8_t code = 0;
  services::EventContent content;
};
struct SetRoomFlagsRequest {
  RoomSerial room = 0;
  std::optional<bool> open;
  std::optional<bool> visible;
};
struct SetPlayerPropertiesRequest {
  RoomSerial room = 0;
  services::Properties changes;
};
struct InstantiateRequest {
  RoomSerial room = 0;
  std::string templateName;
};
// The app goes to the background (the service drops the connection once `timeoutSeconds` pass
// without the app coming back) or returns from it.
struct BackgroundRequest {
  bool background = false;
  float timeoutSeconds = 0.f;
};

using Request = std::variant<ConnectRequest, DisconnectRequest, JoinLobbyRequest, CreateRoomRequest,
                             JoinRoomRequest, JoinRandomRequest, LeaveRoomRequest,
                             RaiseEventRequest, SetRoomFlagsRequest, SetPlayerPropertiesRequest,
                             InstantiateRequest, BackgroundRequest>;

// ---------------------------------------------------------------------------------------------
// Messages, service -> client.

// A room as one of its members sees it on entering.
struct RoomView {
  RoomSerial serial = 0;
  RoomSeq seq = 0;  // the room's number at the moment of entering; later messages are above it
  int localActor = 0;
  int master = 0;
  services::RoomInfo info;  // all properties
  std::map<int, services::PlayerInfo> players;
  std::vector<services::NetworkObject> objects;
  friend bool operator==(const RoomView&, const RoomView&) = default;
};

struct ConnectedMessage {};
struct DisconnectedMessage {
  services::DisconnectCause cause = services::DisconnectCause::ClientRequest;
};
struct JoinedLobbyMessage {};
struct LeftLobbyMessage {};
struct RoomListMessage {
  std::vector<services::RoomInfo> rooms;  // lobby-listed properties only
};
// The client is in the room; `created` when it created it (OnCreatedRoom, then OnJoinedRoom).
struct EnteredRoomMessage {
  RoomView view;
  bool created = false;
};
enum class RoomRequestKind : std::uint8_t { Create, Join, JoinRandom };
struct RoomRequestFailedMessage {
  RoomRequestKind request = RoomRequestKind::Create;
  services::RoomError error = services::RoomError::InvalidOperation;
  std::string message;
};
// The client has left its room and is back on the master server (not in the lobby).
struct LeftRoomMessage {};

// Room-scoped messages: the room, its number for this message, then the content.
struct PlayerEnteredMessage {
  RoomSerial room = 0;
  RoomSeq seq = 0;
  services::PlayerInfo player;  // isMasterClient and isLocal are set by the receiver
};
struct PlayerLeftMessage {
  RoomSerial room = 0;
  RoomSeq seq = 0;
  int actor = 0;
};
struct MasterSwitchedMessage {
  RoomSerial room = 0;
  RoomSeq seq = 0;
  int master = 0;
};
struct EventMessage {
  RoomSerial room = 0;
  RoomSeq seq = 0;
  std::uint8_t code = 0;
  int sender = 0;
  services::EventContent content;
};
struct RoomFlagsMessage {
  RoomSerial room = 0;
  RoomSeq seq = 0;
  bool open = true;
  bool visible = true;
};
struct PlayerPropertiesMessage {
  RoomSerial room = 0;
  RoomSeq seq = 0;
  int owner = 0;
  services::Properties changes;  // a none value removes the key
};
struct ObjectCreatedMessage {
  RoomSerial room = 0;
  RoomSeq seq = 0;
  services::NetworkObject object;  // isMine is set by the receiver
};

using Message =
    std::variant<ConnectedMessage, DisconnectedMessage, JoinedLobbyMessage, LeftLobbyMessage,
                 RoomListMessage, EnteredRoomMessage, RoomRequestFailedMessage, LeftRoomMessage,
                 PlayerEnteredMessage, PlayerLeftMessage, MasterSwitchedMessage, EventMessage,
                 RoomFlagsMessage, PlayerPropertiesMessage, ObjectCreatedMessage>;

}  // namespace kestrova::rooms
