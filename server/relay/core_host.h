// The room core on loop 0, and the outbox it writes to: every message is encoded once into a
// pooled frame and handed to each receiver's loop (directly on loop 0, in the next batch for the
// others). Refusals come back to the client as error frames and are counted. Time is pushed in
// once per pass and by a timer at the core's next time-out.
//
// Internal to server/relay: includes Asio.
#pragma once

#include <boost/asio/steady_timer.hpp>

#include <optional>
#include <span>
#include <string>

#include "server/relay/loop.h"
#include "server/rooms/room_core.h"
#include "server/rooms/wire.h"

namespace kestrova::relay {

class CoreHost final : public rooms::Outbox {
 public:
  CoreHost(ServerState& server, Loop& home, rooms::RoomCore::TokenVerifier verifier,
           rooms::Limits limits);
  ~CoreHost() override;

  // A client's request, or (without one) that its connection is gone.
  void Handle(rooms::ClientId client, std::optional<rooms::Request> request);
  // Answers a client's ping behind everything queued for it so far.
  void Pong(rooms::ClientId client, std::uint32_t id);
  // End of loop 0's pass: room lists, and the timer for the next time-out.
  void EndOfPass();
  // Drops every connection of that player (its session ended elsewhere).
  void DisconnectPlayer(const std::string& playerId);
  // No more time-outs (the server stops).
  void Shutdown();

  std::size_t Rooms() const { return core_.RoomCount(); }
  std::size_t Clients() const { return core_.ClientCount(); }

  // rooms::Outbox
  void Send(rooms::ClientId to, const rooms::Message& message) override;
  void Fanout(std::span<const rooms::ClientId> to, const rooms::Message& message) override;
  void Close(rooms::ClientId client) override;

 private:
  FrameRef Encode(const rooms::Message& message);
  void Refused(rooms::ClientId client, rooms::Refusal refusal, bool answered);
  void SendError(rooms::ClientId client, rooms::wire::ErrorCode code, std::string text,
                 std::optional<CloseCause> closeAfter);
  void AdvanceOnce();
  void ArmTimer();

  ServerState& server_;
  Loop& home_;
  rooms::RoomCore core_;
  boost::asio::steady_timer timer_;
  std::optional<double> armedFor_;
  bool advanced_ = false;  // time pushed in this pass
  bool touched_ = false;   // something handled this pass: publish the room lists
  bool shutdown_ = false;
};

}  // namespace kestrova::relay
