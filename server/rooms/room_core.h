// The room service's logic without a transport: clients, the master server and its lobby, rooms
// with their properties, flags and maximum, random join, names, master election and hand-over,
// player properties, networked objects and background time-outs. Typed requests go in, typed
// messages come out through an Outbox, and time is pushed in; no socket, thread or engine here.
//
// Order. Every room-scoped message is stamped with its room's next sequence number and handed to
// the outbox in that order, and the outbox delivers each client's messages in the order it was
// given them, so every member sees its room's events in one order: an answer caused by an event
// can never overtake that event at a third client.
//
// Single-threaded: one owner calls it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "server/rooms/messages.h"

namespace kestrova::rooms {

// A transport's name for one connection; never reused by the transport.
using ClientId = std::uint64_t;

// Where the core's messages go. Calls come in the order the messages must arrive.
class Outbox {
 public:
  virtual ~Outbox() = default;
  virtual void Send(ClientId to, const Message& message) = 0;
  // One message to several clients (a room's members): encode it once, share it.
  virtual void Fanout(std::span<const ClientId> to, const Message& message) = 0;
  // The core has dropped this client (after its DisconnectedMessage), whether it asked, was
  // refused, timed out or the transport called Drop: close the connection. The core sends
  // nothing more to it.
  virtual void Close(ClientId /*client*/) {}
};

struct Limits {
  int maxRooms = 100000;        // rooms held at once, over all partitions
  int maxPlayersPerRoom = 255;  // a larger maximum is lowered to this
  // Room and user names, template names, property keys, application ids, regions, versions.
  std::size_t maxNameBytes = 64;
  std::size_t maxProperties = 32;            // keys per room or player
  std::size_t maxPropertyBytes = 4096;       // per value
  std::size_t maxEventTextBytes = 8 * 1024;  // one event's text
  std::size_t maxObjectsPerRoom = 1024;      // networked objects held by one room
};

// Why a request was refused; counted by the transports.
enum class Refusal : std::uint8_t {
  None,
  NotConnected,  // a request before the connection was accepted
  InvalidState,  // not possible in the client's present state (logged, answered if the
                 // request has a failure report)
  TooLarge,      // a name, property or content over the limits
  TooManyRooms,
  ReservedCode,
  StaleRoom,  // for a room the client is no longer in (normal after a leave; not an error)
  AuthRefused,
};

class RoomCore {
 public:
  // Whether `token` proves that the connecting client is `playerId` at `appId`.
  using TokenVerifier = std::function<bool(const std::string& playerId, const std::string& token,
                                           const std::string& appId)>;

  // An empty verifier refuses every connection.
  RoomCore(Outbox& outbox, TokenVerifier verifier, Limits limits = {});
  ~RoomCore();
  RoomCore(const RoomCore&) = delete;
  RoomCore& operator=(const RoomCore&) = delete;

  // A request of `client`; a ConnectRequest makes the client known. Answers go to the outbox.
  Refusal Handle(ClientId client, Request request);
  // The transport lost the client (closed, silent, destroyed): it leaves its room and is
  // forgotten. `cause` is reported to the client when the transport can still reach it.
  void Drop(ClientId client, services::DisconnectCause cause);
  // Time pushed in (seconds, any origin, never going back): runs the background time-outs.
  void Advance(double now);
  double Now() const;
  // When the next time-out falls due; nothing when none is armed.
  std::optional<double> NextDue() const;
  // Publishes the lobbies' room lists if a room changed since the last call (once per pass of
  // the transport, so a burst of changes sends one list).
  void PublishRoomLists();

  // Inspection, for tests and metrics.
  std::size_t ClientCount() const;
  std::size_t RoomCount() const;
  // Every room (all properties), in order of creation.
  std::vector<services::RoomInfo> Rooms() const;
  // The connected client's user id (the player id the token proved); empty when unknown.
  std::string UserOf(ClientId client) const;
  // The connected clients whose token proved `userId`.
  std::vector<ClientId> ClientsOf(const std::string& userId) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kestrova::rooms
