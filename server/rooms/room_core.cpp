// The room service's logic: who is connected, which partition and lobby they are in, the rooms
// and their members, and the order of every room's messages. Transports call it from one thread.
#include "server/rooms/room_core.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cmath>
#include <set>
#include <tuple>
#include <unordered_map>
#include <utility>

namespace kestrova::rooms {
namespace {

using services::DisconnectCause;
using services::Properties;
using services::RoomError;

// Time values are sums of pushed steps, so a due time may sit a rounding error above `now`.
constexpr double kEpsilon = 1e-9;

// A property set to none is no property at all.
void Merge(Properties& into, const Properties& changes) {
  // A none value removes its key and any other value replaces or adds it. Merging {a: none, b: 2}
  // into {a: 1, c: 3} leaves {b: 2, c: 3}. Removing a key that is not there changes nothing.
  for (const auto& [key, value] : changes) {
    if (value.isNone())
      into.erase(key);
    else
      into[key] = value;
  }
}

// Merging into an empty set lets each none entry erase nothing and copies the rest, so a stored
// set starts without none values, and Merge keeps it that way afterwards.
Properties WithoutNone(const Properties& properties) {
  Properties out;
  Merge(out, properties);
  return out;
}

std::string Parameter(const services::AuthValues& auth, const char* key) {
  auto it = auth.parameters.find(key);
  return it == auth.parameters.end() ? std::string{} : it->second;
}

}  // namespace

// All state of the service. Clients, rooms and partitions refer to each other by id, serial and
// key rather than by pointer, so whatever removes one of them must also clear the entries that
// name it. RemoveMember and DropClient do that work.
struct RoomCore::Impl {
  // Clients meet only with the same app id, region and game version.
  struct Partition {
    std::string appId;
    std::string region;
    std::string version;
    // The defaulted comparison goes field by field and makes the partition usable as a map key.
    // Two clients that differ only in version, say "1.2" and "1.3", get separate lobbies, lists
    // and room names.
    friend auto operator<=>(const Partition&, const Partition&) = default;
  };
  // A client is in the lobby, in a room, or in neither, but not in both: JoinLobbyRequest is
  // refused inside a room, and AddMember takes the client out of the lobby.
  struct Client {
    std::string userId;
    Partition partition;
    bool inLobby = false;
    // 0 means in no room; room serials start at 1, so no real room has it.
    RoomSerial room = 0;
    int actor = 0;
    // The key of this client's entry in `timeouts`. Change it through SetBackgroundDue, or the two
    // fall out of step.
    std::optional<double> backgroundDue;
  };
  struct Member {
    ClientId client = 0;
    std::string name;
    Properties properties;
  };
  struct Room {
    RoomSerial serial = 0;
    // Number of the last message made for this room. It goes up even when a message has no
    // receivers or leaves out the sender, so a member can see gaps but not a number going
    // backwards.
    RoomSeq seq = 0;
    Partition partition;
    std::string name;
    int maxPlayers = 0;  // as asked, 0: no limit of its own
    bool isOpen = true;
    bool isVisible = true;
    std::vector<std::string> lobbyListedKeys;
    Properties properties;
    std::map<int, Member> members;  // by actor, so the first one is the lowest
    // Actor number of the master. It is 0 only until the first member is added.
    int master = 0;
    // Only goes up, so a number is not given twice in one room. If actor 3 of three leaves, the
    // next to enter is actor 4.
    int nextActor = 1;
    int nextObjectId = 1;
    std::vector<services::NetworkObject> objects;
  };
  struct PartitionState {
    std::set<RoomSerial> rooms;  // in order of creation
    // Holds exactly the names of the rooms in `rooms`; both are filled in the create handler and
    // cleared together in RemoveMember. Names are unique within a partition, not across the
    // service.
    std::map<std::string, RoomSerial> names;
    std::set<ClientId> lobby;
    // Set by a change to the rooms and cleared by PublishRoomLists, so several changes between two
    // publications cost one list.
    bool listChanged = false;
  };

  Impl(Outbox& out, TokenVerifier verify, Limits lim)
      : outbox(out), verifier(std::move(verify)), limits(lim) {
    if (!verifier) spdlog::error("room core without a token verifier: every connection is refused");
  }

  // --- requests -------------------------------------------------------------------------------

  Refusal On(ClientId id, ConnectRequest& r);
  Refusal On(ClientId id, DisconnectRequest& r);
  Refusal On(ClientId id, JoinLobbyRequest& r);
  Refusal On(ClientId id, CreateRoomRequest& r);
  Refusal On(ClientId id, JoinRoomRequest& r);
  Refusal On(ClientId id, JoinRandomRequest& r);
  Refusal On(ClientId id, LeaveRoomRequest& r);
  Refusal On(ClientId id, RaiseEventRequest& r);
  Refusal On(ClientId id, SetRoomFlagsRequest& r);
  Refusal On(ClientId id, SetPlayerPropertiesRequest& r);
  Refusal On(ClientId id, InstantiateRequest& r);
  Refusal On(ClientId id, BackgroundRequest& r);

  // --- helpers --------------------------------------------------------------------------------

  Client* Find(ClientId id) {
    auto it = clients.find(id);
    return it == clients.end() ? nullptr : &it->second;
  }
  // The client's room when it is the one the request names.
  Room* RoomFor(Client& client, RoomSerial named) {
    // Requests name the room they were meant for. If a client left room 3 and is now in room 5, a
    // late request for room 3 finds no match here and is not applied to room 5.
    if (client.room == 0 || client.room != named) return nullptr;
    auto it = rooms.find(named);
    return it == rooms.end() ? nullptr : &it->second;
  }
  // Makes the entry on first use. The reference stays good while other partitions come and go, but
  // not past ForgetPartitionIfEmpty for the same partition.
  PartitionState& StateOf(const Partition& partition) { return partitions[partition]; }
  // Clients that are connected but in neither the lobby nor a room do not keep the entry; StateOf
  // makes a new one when they need it. Call this last, since references to the state end here.
  void ForgetPartitionIfEmpty(const Partition& partition) {
    auto it = partitions.find(partition);
    if (it != partitions.end() && it->second.rooms.empty() && it->second.lobby.empty())
      partitions.erase(it);
  }
  void ListChanged(const Partition& partition) {
    StateOf(partition).listChanged = true;
    // Lets PublishRoomLists return at once when no partition has changed.
    listsChanged = true;
  }
  bool Full(const Room& room) const {
    // A room without a limit of its own falls back to the service's limit. With maxPlayers 4, the
    // fourth member makes the room full, as 4 >= 4.
    const int cap = room.maxPlayers > 0 ? room.maxPlayers : limits.maxPlayersPerRoom;
    return static_cast<int>(room.members.size()) >= cap;
  }
  // Decides whether a random join may pick this room. An empty `expected` matches every room.
  bool Matches(const Room& room, const Properties& expected) const {
    for (const auto& [key, value] : expected) {
      const auto& listed = room.lobbyListedKeys;
      // Only keys the room lists in the lobby can be matched. An expected key that is not listed
      // fails even if the room has that property with the right value.
      if (std::find(listed.begin(), listed.end(), key) == listed.end()) return false;
      auto it = room.properties.find(key);
      // A listed key the room has no value for is compared as none, so a search can ask for a
      // property to be absent.
      const services::PropertyValue actual =
          it == room.properties.end() ? services::PropertyValue::None() : it->second;
      if (!(actual == value)) return false;
    }
    return true;
  }
  // Whether a set of properties (keys, values and their count) stays within the limits.
  bool WithinLimits(const Properties& properties) const {
    if (properties.size() > limits.maxProperties) return false;
    return std::all_of(properties.begin(), properties.end(), [&](const auto& entry) {
      return entry.first.size() <= limits.maxNameBytes &&
             entry.second.text.size() <= limits.maxPropertyBytes;
    });
  }
  // For a change to an existing set. The changes must pass by themselves, with their none entries
  // counted, and the merged result must keep to the count. With a limit of 3 and 3 properties
  // held, removing one and adding another passes, while just adding a fourth does not.
  bool WithinLimits(const Properties& properties, const Properties& changes) const {
    if (!WithinLimits(changes)) return false;
    Properties merged = properties;
    Merge(merged, changes);
    return merged.size() <= limits.maxProperties;
  }

  // What the lobby sees of a room: only the listed properties, and a listed key without a value is
  // left out. ViewOf, for members, carries all of them.
  services::RoomInfo ListedInfo(const Room& room) const {
    services::RoomInfo info{room.name,       static_cast<int>(room.members.size()),
                            room.maxPlayers, room.isOpen,
                            room.isVisible,  {}};
    for (const auto& key : room.lobbyListedKeys)
      if (auto it = room.properties.find(key); it != room.properties.end())
        info.properties[key] = it->second;
    return info;
  }
  std::vector<services::RoomInfo> ListOf(const PartitionState& state) const {
    std::vector<services::RoomInfo> list;
    for (RoomSerial serial : state.rooms) {
      // `at` relies on every serial in a partition's set having its room in `rooms`; a missing one
      // would throw.
      const Room& room = rooms.at(serial);
      if (room.isVisible) list.push_back(ListedInfo(room));
    }
    return list;
  }
  // A snapshot for one member, stamped with the room's current seq. It must be taken after the
  // member is in the room and the master is set, or the view would lack them.
  RoomView ViewOf(const Room& room, int localActor) const {
    RoomView view;
    view.serial = room.serial;
    view.seq = room.seq;
    view.localActor = localActor;
    view.master = room.master;
    view.info = {room.name,       static_cast<int>(room.members.size()),
                 room.maxPlayers, room.isOpen,
                 room.isVisible,  room.properties};
    for (const auto& [actor, member] : room.members)
      view.players[actor] = {actor, member.name, actor == room.master, actor == localActor,
                             member.properties};
    view.objects = room.objects;
    // Stored objects carry isMine as false, because ownership depends on who looks; it is worked
    // out here for each viewer.
    for (auto& object : view.objects) object.isMine = object.ownerActor == localActor;
    return view;
  }

  // The room's members (but `except`) into the scratch list of receivers, which keeps its
  // capacity from one message to the next.
  std::span<const ClientId> Receivers(const Room& room, int except = 0) {
    // The span returned points into this one shared list, so it holds only until the next call or
    // the next PublishRoomLists. Use it at once. The default `except` of 0 leaves nobody out,
    // since actors start at 1.
    receivers.clear();
    for (const auto& [actor, member] : room.members)
      if (actor != except) receivers.push_back(member.client);
    return receivers;
  }
  void Fanout(std::span<const ClientId> to, const Message& message) {
    if (!to.empty()) outbox.Fanout(to, message);
  }

  // Tells the client its request failed and returns `refusal` for the caller to hand back.
  // Refusal::None marks an ordinary outcome, such as a full room or a taken name, and is logged at
  // debug level; anything else is logged as a warning.
  Refusal FailRoomRequest(ClientId id, RoomRequestKind kind, RoomError error, std::string message,
                          Refusal refusal) {
    if (refusal == Refusal::None)
      spdlog::debug("room core: room request of client {} failed: {}", id, message);
    else
      spdlog::warn("room core: room request of client {} refused: {}", id, message);
    outbox.Send(id, RoomRequestFailedMessage{kind, error, std::move(message)});
    return refusal;
  }
  // The checks every create, join and random join makes of the client and the player
  // properties it brings; a failure has been reported.
  std::optional<Refusal> CheckRoomRequest(ClientId id, Client* client, RoomRequestKind kind,
                                          const Properties& playerProperties) {
    // With no connected client there is no failure message, just the returned refusal.
    if (!client) return Refusal::NotConnected;
    if (client->room != 0)
      return FailRoomRequest(id, kind, RoomError::InvalidOperation, "not on the master server",
                             Refusal::InvalidState);
    if (!WithinLimits(WithoutNone(playerProperties)))
      return FailRoomRequest(id, kind, RoomError::InvalidOperation,
                             "the player properties are over the limits", Refusal::TooLarge);
    return std::nullopt;
  }

  void AddMember(Room& room, ClientId id, Client& client, bool created,
                 const std::string& playerName, const Properties& playerProperties);
  void RemoveMember(Room& room, int actor);
  void DropClient(ClientId id, DisconnectCause cause);
  void SetBackgroundDue(ClientId id, Client& client, std::optional<double> due) {
    // The old entry goes before the new due time is stored, because the stored value is what finds
    // it in the set. Passing no due time only cancels.
    if (client.backgroundDue) timeouts.erase({*client.backgroundDue, id});
    client.backgroundDue = due;
    if (due) timeouts.insert({*due, id});
  }

  // Held by reference, so it must outlive the core.
  Outbox& outbox;
  TokenVerifier verifier;
  Limits limits;
  double now = 0.0;
  std::unordered_map<ClientId, Client> clients;
  std::map<RoomSerial, Room> rooms;
  std::map<Partition, PartitionState> partitions;
  // Sorted by time, so the first entry is the next to fall due. The id in the pair keeps apart
  // clients that are due at the same moment.
  std::set<std::pair<double, ClientId>> timeouts;  // background time-outs by due time
  RoomSerial nextRoomSerial = 1;
  std::uint64_t nextAssignedName = 1;
  bool listsChanged = false;
  std::vector<ClientId> receivers;
};

// --- connection -------------------------------------------------------------------------------

Refusal RoomCore::Impl::On(ClientId id, ConnectRequest& r) {
  // A second connect leaves the existing connection, its room and its user as they were.
  if (Find(id)) {
    spdlog::warn("room core: client {} is already connected", id);
    return Refusal::InvalidState;
  }
  const std::string username = Parameter(r.auth, services::kAuthUsernameParameter);
  const std::string token = Parameter(r.auth, services::kAuthTokenParameter);
  Refusal refusal = Refusal::None;
  // The application, region and version name the client's partition, which lives as long as a
  // client is in it; they are names like the user name.
  if (username.size() > limits.maxNameBytes || r.appId.size() > limits.maxNameBytes ||
      r.region.size() > limits.maxNameBytes || r.gameVersion.size() > limits.maxNameBytes) {
    refusal = Refusal::TooLarge;
  } else {
    // The user id is what the others know the player by, so it must be the one the token is for.
    const bool accepted = verifier && !username.empty() && !token.empty() &&
                          (r.auth.userId.empty() || r.auth.userId == username) &&
                          verifier(username, token, r.appId);
    if (!accepted) refusal = Refusal::AuthRefused;
  }
  if (refusal != Refusal::None) {
    spdlog::warn("room core: connection of client {} ('{}') refused: {}", id,
                 username.substr(0, limits.maxNameBytes),
                 refusal == Refusal::TooLarge ? "a name is too long" : "authentication failed");
    outbox.Send(id, DisconnectedMessage{DisconnectCause::AuthenticationRefused});
    outbox.Close(id);
    return refusal;
  }
  // The entry is made only after every check has passed, so a client that Find returns has been
  // authenticated. The strings can be moved out of the request now, since the verifier has already
  // read them.
  Client& client = clients[id];
  client.userId = username;
  client.partition = {std::move(r.appId), std::move(r.region), std::move(r.gameVersion)};
  outbox.Send(id, ConnectedMessage{});
  return Refusal::None;
}

Refusal RoomCore::Impl::On(ClientId id, DisconnectRequest&) {
  if (Find(id)) {
    DropClient(id, DisconnectCause::ClientRequest);
  } else {
    // Not connected (refused, or dropped meanwhile): the answer it waits for is the same.
    outbox.Send(id, DisconnectedMessage{DisconnectCause::ClientRequest});
    outbox.Close(id);
  }
  return Refusal::None;
}

// The one way out for a connected client, whether it asked, timed out or was dropped by the
// transport. An unknown id does nothing, so dropping twice is harmless.
void RoomCore::Impl::DropClient(ClientId id, DisconnectCause cause) {
  auto it = clients.find(id);
  if (it == clients.end()) return;
  Client& client = it->second;
  // Leaving the room comes first, while the client's entry still exists: RemoveMember looks it up,
  // tells the other members and may close the room.
  if (client.room != 0)
    if (auto room = rooms.find(client.room); room != rooms.end())
      RemoveMember(room->second, client.actor);
  if (client.inLobby) {
    StateOf(client.partition).lobby.erase(id);
    ForgetPartitionIfEmpty(client.partition);
  }
  // Must come before the erase: it reads the due time from the client, and an entry left in
  // `timeouts` would keep Advance looping on an id that is gone.
  SetBackgroundDue(id, client, std::nullopt);
  clients.erase(it);
  outbox.Send(id, DisconnectedMessage{cause});
  outbox.Close(id);
}

Refusal RoomCore::Impl::On(ClientId id, BackgroundRequest& r) {
  Client* client = Find(id);
  if (!client) return Refusal::NotConnected;
  std::optional<double> due;
  if (r.background) {
    // A time-out that is no number counts as none at all.
    const double timeout = std::isfinite(r.timeoutSeconds) ? std::max(0.f, r.timeoutSeconds) : 0.0;
    // Counted from the last time pushed by Advance. A negative time-out becomes 0, which drops the
    // client at the next Advance. A repeated request starts the wait again, and coming back to the
    // foreground clears it.
    due = now + timeout;
  }
  SetBackgroundDue(id, *client, due);
  return Refusal::None;
}

// --- lobby ------------------------------------------------------------------------------------

Refusal RoomCore::Impl::On(ClientId id, JoinLobbyRequest&) {
  Client* client = Find(id);
  if (!client) return Refusal::NotConnected;
  if (client->room != 0 || client->inLobby) {
    spdlog::warn("room core: client {} cannot join the lobby now", id);
    return Refusal::InvalidState;
  }
  client->inLobby = true;
  PartitionState& state = StateOf(client->partition);
  state.lobby.insert(id);
  outbox.Send(id, JoinedLobbyMessage{});
  // The newcomer gets the whole list at once instead of waiting for the next publication, which
  // may not come if nothing changes.
  outbox.Send(id, RoomListMessage{ListOf(state)});
  return Refusal::None;
}

// --- rooms ------------------------------------------------------------------------------------

Refusal RoomCore::Impl::On(ClientId id, CreateRoomRequest& r) {
  constexpr auto kKind = RoomRequestKind::Create;
  Client* client = Find(id);
  if (auto refused = CheckRoomRequest(id, client, kKind, r.playerProperties)) return *refused;
  const services::RoomOptions& options = r.options;
  // An empty name counts as no name, and the service assigns one.
  const bool named = r.name && !r.name->empty();
  if (named && r.name->size() > limits.maxNameBytes)
    return FailRoomRequest(
        id, kKind, RoomError::InvalidOperation,
        "the room name is longer than " + std::to_string(limits.maxNameBytes) + " bytes",
        Refusal::TooLarge);
  // None entries are dropped before the check, so they do not count towards the limit.
  Properties properties = WithoutNone(options.properties);
  if (!WithinLimits(properties) || options.lobbyListedKeys.size() > limits.maxProperties ||
      std::any_of(options.lobbyListedKeys.begin(), options.lobbyListedKeys.end(),
                  [&](const std::string& key) { return key.size() > limits.maxNameBytes; }))
    return FailRoomRequest(id, kKind, RoomError::InvalidOperation,
                           "the room properties are over the limits", Refusal::TooLarge);
  // Counts rooms across all partitions. A limit of 0 or below refuses every room.
  if (rooms.size() >= static_cast<std::size_t>(std::max(0, limits.maxRooms)))
    return FailRoomRequest(id, kKind, RoomError::InvalidOperation,
                           "the service holds too many rooms", Refusal::TooManyRooms);
  PartitionState& state = StateOf(client->partition);
  std::string name;
  if (named) {
    if (state.names.contains(*r.name))
      return FailRoomRequest(id, kKind, RoomError::NameTaken,
                             "a room named '" + *r.name + "' already exists", Refusal::None);
    name = std::move(*r.name);
  } else {
    // The counter is shared by all partitions, and the loop steps over names that players chose
    // themselves: if "room-1" is taken, the next try is "room-2".
    do name = "room-" + std::to_string(nextAssignedName++);
    while (state.names.contains(name));
  }

  const RoomSerial serial = nextRoomSerial++;
  Room& room = rooms[serial];
  room.serial = serial;
  room.partition = client->partition;
  room.name = name;
  // With a service limit of 20, asking for 50 gives 20, and asking for -3 gives 0, which means no
  // limit of its own.
  room.maxPlayers = std::clamp(options.maxPlayers, 0, limits.maxPlayersPerRoom);
  room.isOpen = options.isOpen;
  room.isVisible = options.isVisible;
  room.lobbyListedKeys = options.lobbyListedKeys;
  room.properties = std::move(properties);
  state.rooms.insert(serial);
  state.names.emplace(std::move(name), serial);
  // The room has no members until this call, which makes the creator actor 1 and master. A room
  // without members would never be removed, as removal happens when the last one leaves.
  AddMember(room, id, *client, true, r.playerName, r.playerProperties);
  return Refusal::None;
}

Refusal RoomCore::Impl::On(ClientId id, JoinRoomRequest& r) {
  constexpr auto kKind = RoomRequestKind::Join;
  Client* client = Find(id);
  if (auto refused = CheckRoomRequest(id, client, kKind, r.playerProperties)) return *refused;
  // No room can have such a name, as creation refuses it too, so the answer is the usual "not
  // found", without repeating the long name.
  if (r.name.size() > limits.maxNameBytes)
    return FailRoomRequest(id, kKind, RoomError::RoomNotFound, "the room does not exist",
                           Refusal::TooLarge);
  const PartitionState& state = StateOf(client->partition);
  auto named = state.names.find(r.name);
  if (named == state.names.end())
    return FailRoomRequest(id, kKind, RoomError::RoomNotFound,
                           "the room '" + r.name + "' does not exist", Refusal::None);
  Room& room = rooms.at(named->second);
  // Only open and full are checked. A room that is not visible can still be joined by its name.
  if (!room.isOpen)
    return FailRoomRequest(id, kKind, RoomError::RoomClosed, "the room is closed", Refusal::None);
  if (Full(room))
    return FailRoomRequest(id, kKind, RoomError::RoomFull, "the room is full", Refusal::None);
  AddMember(room, id, *client, false, r.playerName, r.playerProperties);
  return Refusal::None;
}

Refusal RoomCore::Impl::On(ClientId id, JoinRandomRequest& r) {
  constexpr auto kKind = RoomRequestKind::JoinRandom;
  Client* client = Find(id);
  if (auto refused = CheckRoomRequest(id, client, kKind, r.playerProperties)) return *refused;
  if (!WithinLimits(r.expected))
    return FailRoomRequest(id, kKind, RoomError::InvalidOperation,
                           "the expected properties are over the limits", Refusal::TooLarge);
  // The oldest matching room first, so that searches fill rooms rather than spread out.
  for (RoomSerial serial : StateOf(client->partition).rooms) {
    Room& room = rooms.at(serial);
    if (room.isOpen && room.isVisible && !Full(room) && Matches(room, r.expected)) {
      // Return straight after joining; the client now has a room and must not be added to another.
      AddMember(room, id, *client, false, r.playerName, r.playerProperties);
      return Refusal::None;
    }
  }
  return FailRoomRequest(id, kKind, RoomError::NoMatchFound, "no open room matches", Refusal::None);
}

Refusal RoomCore::Impl::On(ClientId id, LeaveRoomRequest& r) {
  Client* client = Find(id);
  if (!client) return Refusal::NotConnected;
  Room* room = RoomFor(*client, r.room);
  if (!room) {
    spdlog::debug("room core: leave of client {} for a room it is not in", id);
    return Refusal::StaleRoom;
  }
  // The room may be gone after this call if the client was the last member, so it is not used
  // again. The client's entry stays, ready for the next request.
  RemoveMember(*room, client->actor);
  outbox.Send(id, LeftRoomMessage{});
  outbox.Send(id, ConnectedMessage{});
  return Refusal::None;
}

void RoomCore::Impl::AddMember(Room& room, ClientId id, Client& client, bool created,
                               const std::string& playerName, const Properties& playerProperties) {
  // The others take a player's name for its id, so it is always the signed-in id.
  if (!playerName.empty() && playerName != client.userId)
    spdlog::warn("room core: player name '{}' is not the signed-in id '{}'; using the id",
                 playerName.substr(0, limits.maxNameBytes), client.userId);
  const int actor = room.nextActor++;
  Member& member = room.members[actor];
  member = {id, client.userId, WithoutNone(playerProperties)};
  // Has to be set before ViewOf below, so that the first member's view already names it as master.
  if (room.master == 0) room.master = actor;
  client.room = room.serial;
  client.actor = actor;
  // The player count shown in the lobby has changed, and for a new room the list itself.
  ListChanged(room.partition);
  if (client.inLobby) {
    client.inLobby = false;
    StateOf(client.partition).lobby.erase(id);
    outbox.Send(id, LeftLobbyMessage{});
  }
  // The view is taken before seq goes up. With seq at 7, the newcomer's view says 7 and the others
  // get the entry as message 8; the newcomer needs no such message, being in its own view already.
  outbox.Send(id, EnteredRoomMessage{ViewOf(room, actor), created});
  Fanout(Receivers(room, actor),
         PlayerEnteredMessage{
             room.serial, ++room.seq,
             services::PlayerInfo{actor, member.name, false, false, member.properties}});
}

// Takes a member out of the room but sends the leaver nothing; the callers do that. May destroy
// `room`, so callers must not touch it afterwards.
void RoomCore::Impl::RemoveMember(Room& room, int actor) {
  auto it = room.members.find(actor);
  if (it == room.members.end()) return;
  if (Client* leaver = Find(it->second.client)) {
    leaver->room = 0;
    leaver->actor = 0;
  }
  room.members.erase(it);
  // The leaver's objects go with it. No separate message says so; the members get only the one
  // that the player left.
  std::erase_if(room.objects,
                [&](const services::NetworkObject& o) { return o.ownerActor == actor; });
  ListChanged(room.partition);
  if (room.members.empty()) {
    // Copies, because the erase below destroys the room these would otherwise refer to.
    const Partition partition = room.partition;
    const RoomSerial serial = room.serial;
    PartitionState& state = StateOf(partition);
    state.rooms.erase(serial);
    state.names.erase(room.name);
    rooms.erase(serial);
    ForgetPartitionIfEmpty(partition);
    return;
  }
  Fanout(Receivers(room), PlayerLeftMessage{room.serial, ++room.seq, actor});
  if (room.master == actor) {
    // There is at least one member here, since an empty room has returned above. If master 2
    // leaves actors 5 and 7, actor 5 takes over. Members hear of the departure first, then of the
    // new master.
    room.master = room.members.begin()->first;  // the lowest actor number
    Fanout(Receivers(room), MasterSwitchedMessage{room.serial, ++room.seq, room.master});
  }
}

// --- in a room --------------------------------------------------------------------------------

Refusal RoomCore::Impl::On(ClientId id, RaiseEventRequest& r) {
  Client* client = Find(id);
  if (!client) return Refusal::NotConnected;
  Room* room = RoomFor(*client, r.room);
  if (!room) {
    spdlog::debug("room core: event {} of client {} for a room it is not in", r.code, id);
    return Refusal::StaleRoom;
  }
  // Codes from this value upwards are refused here, so no client can relay one to the others.
  if (r.code >= services::kFirstReservedEventCode) {
    spdlog::warn("room core: event code {} of client {} is reserved; dropped", r.code, id);
    return Refusal::ReservedCode;
  }
  if (r.content.text.size() > limits.maxEventTextBytes) {
    spdlog::warn("room core: event {} of client {} is longer than {} bytes; dropped", r.code, id,
                 limits.maxEventTextBytes);
    return Refusal::TooLarge;
  }
  const int sender = client->actor;
  // The content moves into the message, and the receivers' list keeps its capacity: relaying
  // allocates nothing.
  Fanout(Receivers(*room, sender),
         EventMessage{room->serial, ++room->seq, r.code, sender, std::move(r.content)});
  return Refusal::None;
}

Refusal RoomCore::Impl::On(ClientId id, SetRoomFlagsRequest& r) {
  Client* client = Find(id);
  if (!client) return Refusal::NotConnected;
  Room* room = RoomFor(*client, r.room);
  if (!room) return Refusal::StaleRoom;
  // A flag the request leaves out keeps its value, and the message carries both as they now stand.
  if (r.open) room->isOpen = *r.open;
  if (r.visible) room->isVisible = *r.visible;
  ListChanged(room->partition);
  // The setter too: flags set by two members at once end the same on every member.
  Fanout(Receivers(*room),
         RoomFlagsMessage{room->serial, ++room->seq, room->isOpen, room->isVisible});
  return Refusal::None;
}

Refusal RoomCore::Impl::On(ClientId id, SetPlayerPropertiesRequest& r) {
  Client* client = Find(id);
  if (!client) return Refusal::NotConnected;
  Room* room = RoomFor(*client, r.room);
  if (!room) return Refusal::StaleRoom;
  const int owner = client->actor;
  Member& member = room->members.at(owner);
  // All or nothing: if the result would be over the limits, none of the changes are applied.
  if (!WithinLimits(member.properties, r.changes)) {
    spdlog::warn("room core: properties of client {} are over the limits; not changed", id);
    return Refusal::TooLarge;
  }
  // Merge before the changes are moved into the message. The message keeps the none entries, which
  // is how receivers learn of removed keys.
  Merge(member.properties, r.changes);
  Fanout(Receivers(*room),
         PlayerPropertiesMessage{room->serial, ++room->seq, owner, std::move(r.changes)});
  return Refusal::None;
}

Refusal RoomCore::Impl::On(ClientId id, InstantiateRequest& r) {
  Client* client = Find(id);
  if (!client) return Refusal::NotConnected;
  Room* room = RoomFor(*client, r.room);
  if (!room) return Refusal::StaleRoom;
  if (r.templateName.size() > limits.maxNameBytes ||
      room->objects.size() >= limits.maxObjectsPerRoom) {
    spdlog::warn("room core: object of client {} over the limits; not created", id);
    return Refusal::TooLarge;
  }
  // The id is taken only after the limit check, so a refused request uses none. Ids are not reused
  // within a room, even after an object's owner has left.
  services::NetworkObject object{room->nextObjectId++, std::move(r.templateName), client->actor,
                                 false};
  room->objects.push_back(object);
  Fanout(Receivers(*room), ObjectCreatedMessage{room->serial, ++room->seq, std::move(object)});
  return Refusal::None;
}

// ---------------------------------------------------------------------------------------------
// RoomCore

RoomCore::RoomCore(Outbox& outbox, TokenVerifier verifier, Limits limits)
    : impl_(std::make_unique<Impl>(outbox, std::move(verifier), limits)) {}

// Defined here, where Impl is a complete type, as deleting it requires.
RoomCore::~RoomCore() = default;

// Picks the On overload for the request's type. The request is passed by value, so handlers are
// free to move strings and properties out of it.
Refusal RoomCore::Handle(ClientId client, Request request) {
  return std::visit([&](auto& r) { return impl_->On(client, r); }, request);
}

void RoomCore::Drop(ClientId client, services::DisconnectCause cause) {
  impl_->DropClient(client, cause);
}

void RoomCore::Advance(double now) {
  Impl& s = *impl_;
  // Time does not run backwards: an earlier value than the last leaves the clock where it is.
  s.now = std::max(s.now, now);
  // The tolerance matters for summed steps. Ten steps of 0.1 add up to slightly less than 1.0, and
  // a time-out due at 1.0 should still end on the tenth. The first entry is read afresh each
  // round, because DropClient removes it.
  while (!s.timeouts.empty() && s.timeouts.begin()->first <= s.now + kEpsilon) {
    const ClientId id = s.timeouts.begin()->second;
    spdlog::info("room core: client {} stayed in the background too long", id);
    s.DropClient(id, DisconnectCause::BackgroundTimeout);  // also ends its time-out
  }
}

double RoomCore::Now() const {
  return impl_->now;
}

std::optional<double> RoomCore::NextDue() const {
  if (impl_->timeouts.empty()) return std::nullopt;
  return impl_->timeouts.begin()->first;
}

// Sends the new list to each lobby whose rooms have changed since the last call. Nothing else
// sends list updates, so the transport has to call this regularly.
void RoomCore::PublishRoomLists() {
  Impl& s = *impl_;
  if (!s.listsChanged) return;
  s.listsChanged = false;
  for (auto& [partition, state] : s.partitions) {
    if (!state.listChanged) continue;
    // Cleared even when the lobby is empty: whoever joins it later gets the full list on joining.
    state.listChanged = false;
    if (state.lobby.empty()) continue;
    s.receivers.assign(state.lobby.begin(), state.lobby.end());
    s.outbox.Fanout(s.receivers, RoomListMessage{s.ListOf(state)});
  }
}

std::size_t RoomCore::ClientCount() const {
  return impl_->clients.size();
}

std::size_t RoomCore::RoomCount() const {
  return impl_->rooms.size();
}

// Rooms of every partition in order of creation, including those that are not visible, with all
// their properties and not just the listed ones.
std::vector<services::RoomInfo> RoomCore::Rooms() const {
  std::vector<services::RoomInfo> out;
  for (const auto& [serial, room] : impl_->rooms)
    out.push_back({room.name, static_cast<int>(room.members.size()), room.maxPlayers, room.isOpen,
                   room.isVisible, room.properties});
  return out;
}

std::string RoomCore::UserOf(ClientId client) const {
  auto it = impl_->clients.find(client);
  return it == impl_->clients.end() ? std::string{} : it->second.userId;
}

// One user can be connected more than once, as connecting checks only the client id. Looks through
// every client, and the order of the result is unspecified.
std::vector<ClientId> RoomCore::ClientsOf(const std::string& userId) const {
  std::vector<ClientId> out;
  for (const auto& [id, client] : impl_->clients)
    if (client.userId == userId) out.push_back(id);
  return out;
}

}  // namespace kestrova::rooms
