// The room core on loop 0 and its outbox: encode once, share the frame, deliver per loop.
#include "server/relay/core_host.h"

#include <spdlog/spdlog.h>

#include <algorithm>

#include "server/relay/server_state.h"

namespace kestrova::relay {

namespace wire = rooms::wire;

namespace {

// ConnectFailed and ConnectionLost have no close cause of their own, so they leave the switch and
// are reported as ServerClosed.
CloseCause CloseCauseOf(services::DisconnectCause cause) {
  switch (cause) {
    case services::DisconnectCause::ClientRequest:
      return CloseCause::ClientRequest;
    case services::DisconnectCause::AuthenticationRefused:
      return CloseCause::AuthRefused;
    case services::DisconnectCause::BackgroundTimeout:
      return CloseCause::BackgroundTimeout;
    case services::DisconnectCause::ConnectFailed:
    case services::DisconnectCause::ConnectionLost:
      break;
  }
  return CloseCause::ServerClosed;
}

// None shares the InvalidState result only to complete the switch; Handle never passes it on to
// Refused.
RefusedInput RefusedInputOf(rooms::Refusal refusal) {
  switch (refusal) {
    case rooms::Refusal::None:
    case rooms::Refusal::InvalidState:
      break;
    case rooms::Refusal::NotConnected:
      return RefusedInput::NotAuthenticated;
    case rooms::Refusal::TooLarge:
      return RefusedInput::CoreTooLarge;
    case rooms::Refusal::TooManyRooms:
      return RefusedInput::CoreTooManyRooms;
    case rooms::Refusal::ReservedCode:
      return RefusedInput::CoreReservedCode;
    case rooms::Refusal::StaleRoom:
      return RefusedInput::CoreStaleRoom;
    case rooms::Refusal::AuthRefused:
      return RefusedInput::CoreAuthRefused;
  }
  return RefusedInput::CoreInvalidState;
}

}  // namespace

// The core gets this object as its outbox, so Send, Fanout and Close can run while a call into
// core_ is still on the stack.
CoreHost::CoreHost(ServerState& server, Loop& home, rooms::RoomCore::TokenVerifier verifier,
                   rooms::Limits limits)
    : server_(server),
      home_(home),
      core_(*this, std::move(verifier), limits),
      timer_(home.context()) {}

CoreHost::~CoreHost() = default;

// Moves the core's clock at most once per pass, so requests handled in the same pass share one
// time. EndOfPass clears the flag for the next pass.
void CoreHost::AdvanceOnce() {
  if (advanced_) return;
  advanced_ = true;
  core_.Advance(server_.Now());
}

// An empty request means the connection is gone: the client is dropped as ConnectionLost and
// nothing is answered. Either way touched_ makes EndOfPass publish the room lists.
void CoreHost::Handle(rooms::ClientId client, std::optional<rooms::Request> request) {
  AdvanceOnce();
  touched_ = true;
  if (!request) {
    core_.Drop(client, services::DisconnectCause::ConnectionLost);
    return;
  }
  // The core answers these itself when it refuses them (room request failed, or disconnected).
  const bool answered = std::holds_alternative<rooms::ConnectRequest>(*request) ||
                        std::holds_alternative<rooms::CreateRoomRequest>(*request) ||
                        std::holds_alternative<rooms::JoinRoomRequest>(*request) ||
                        std::holds_alternative<rooms::JoinRandomRequest>(*request);
  // The request is given away here, which is why its kind was read into `answered` first.
  const rooms::Refusal refusal = core_.Handle(client, std::move(*request));
  if (refusal != rooms::Refusal::None) Refused(client, refusal, answered);
}

void CoreHost::DisconnectPlayer(const std::string& playerId) {
  AdvanceOnce();
  for (rooms::ClientId client : core_.ClientsOf(playerId)) {
    touched_ = true;
    core_.Drop(client, services::DisconnectCause::AuthenticationRefused);
  }
  // Needed even when the player has no clients: AdvanceOnce has set advanced_, and the end of the
  // pass clears it, publishes the lists if a client was dropped, and re-arms the timer.
  home_.RequestEndOfPass();
}

// Answers without entering the core: the clock is not advanced and touched_ stays as it was, so a
// ping alone causes no room list publishing.
void CoreHost::Pong(rooms::ClientId client, std::uint32_t id) {
  FrameRef frame = home_.pool().Acquire();
  wire::Append(wire::ServerFrame{wire::PongFrame{id}}, frame.writable());
  home_.Deliver(client, std::move(frame), std::nullopt);
}

void CoreHost::Refused(rooms::ClientId client, rooms::Refusal refusal, bool answered) {
  LoopStats& stats = home_.stats();
  // Counting is enough here, since an ErrorFrame would be a second answer. A JoinRoomRequest
  // refused as TooLarge, for example, adds one CoreTooLarge and sends nothing from here.
  if (answered) {
    stats.Refuse(RefusedInputOf(refusal));
    return;
  }
  switch (refusal) {
    case rooms::Refusal::None:
      return;
    case rooms::Refusal::StaleRoom:
      // A request for a room the client has just left: normal, nothing to answer.
      stats.Refuse(RefusedInput::CoreStaleRoom);
      return;
    case rooms::Refusal::AuthRefused:
      // The core has already told the client (DisconnectedMessage) and closes it.
      stats.Refuse(RefusedInput::CoreAuthRefused);
      return;
    // The one refusal here that also closes the connection; the other error replies pass no close
    // cause and leave it open.
    case rooms::Refusal::NotConnected:
      stats.Refuse(RefusedInput::NotAuthenticated);
      SendError(client, wire::ErrorCode::NotAuthenticated,
                "the connection has not been accepted; requests follow a successful Hello",
                CloseCause::ProtocolError);
      return;
    case rooms::Refusal::TooManyRooms:
      stats.Refuse(RefusedInput::CoreTooManyRooms);
      SendError(client, wire::ErrorCode::Refused, "the server holds as many rooms as it may",
                std::nullopt);
      return;
    case rooms::Refusal::TooLarge:
      stats.Refuse(RefusedInput::CoreTooLarge);
      SendError(client, wire::ErrorCode::Refused,
                "a name, property or content over the room service's limits", std::nullopt);
      return;
    case rooms::Refusal::ReservedCode:
      stats.Refuse(RefusedInput::CoreReservedCode);
      SendError(client, wire::ErrorCode::Refused, "event codes from 200 up are the service's own",
                std::nullopt);
      return;
    case rooms::Refusal::InvalidState:
      stats.Refuse(RefusedInput::CoreInvalidState);
      SendError(client, wire::ErrorCode::Refused, "not possible in the client's present state",
                std::nullopt);
      return;
  }
}

void CoreHost::SendError(rooms::ClientId client, wire::ErrorCode code, std::string text,
                         std::optional<CloseCause> closeAfter) {
  // Logged before the text is moved into the frame below.
  spdlog::debug("client {}: refused ({}): {}", client, wire::ErrorCodeName(code), text);
  FrameRef frame = home_.pool().Acquire();
  wire::Append(wire::ServerFrame{wire::ErrorFrame{code, std::move(text)}}, frame.writable());
  home_.Deliver(client, std::move(frame), closeAfter);
}

// Returns an empty FrameRef when a message other than a room list is over the limit, so callers
// must test the result before relying on it.
FrameRef CoreHost::Encode(const rooms::Message& message) {
  constexpr std::size_t kLimit = wire::kFrameHeaderBytes + wire::kMaxServerFrameBytes;
  FrameRef frame = home_.pool().Acquire();
  wire::AppendMessage(message, frame.writable());
  const auto* list = std::get_if<rooms::RoomListMessage>(&message);
  // Captures the frame by reference, so each call measures its current bytes, including after a
  // re-encode in the loop below.
  auto fits = [&](std::size_t rooms) {
    return frame.size() <= kLimit && rooms <= wire::kMaxRoomCount;
  };
  if (fits(list ? list->rooms.size() : 0)) return frame;
  if (!list) {
    spdlog::error("a message of {} bytes is over the wire's frame limit and was not sent",
                  frame.size());
    return {};
  }
  // A lobby with more rooms than one frame holds sees the first ones that fit.
  rooms::RoomListMessage cut;
  std::size_t keep = list->rooms.size();
  while (keep > 0 && !fits(keep)) {
    // A frame twice the limit gives 0.5 * 0.9 = 0.45, so 1000 rooms become at most 450. When only
    // the room count is too high, the cap at 1.0 keeps the ratio from enlarging the list. The 0.9
    // with truncation makes `keep` fall every round (1 becomes 0), so the loop ends, at worst with
    // an empty list.
    const double shrink =
        std::min(1.0, static_cast<double>(kLimit) / static_cast<double>(frame.size())) * 0.9;
    keep =
        std::min(wire::kMaxRoomCount, static_cast<std::size_t>(static_cast<double>(keep) * shrink));
    cut.rooms.assign(list->rooms.begin(), list->rooms.begin() + static_cast<long>(keep));
    // AppendMessage adds to what the buffer holds, so the previous attempt has to go first.
    frame.writable().clear();
    wire::AppendMessage(rooms::Message{cut}, frame.writable());
  }
  spdlog::warn("a room list of {} rooms was cut to {} to fit the wire's limits", list->rooms.size(),
               keep);
  return frame;
}

void CoreHost::Send(rooms::ClientId to, const rooms::Message& message) {
  FrameRef frame = Encode(message);
  if (std::holds_alternative<rooms::EventMessage>(message)) ++home_.stats().eventsRelayed;
  std::optional<CloseCause> closeAfter;
  if (const auto* disconnected = std::get_if<rooms::DisconnectedMessage>(&message))
    closeAfter = CloseCauseOf(disconnected->cause);
  // A DisconnectedMessage that could not be encoded still goes through, because its close must
  // happen even without a frame.
  if (!frame && !closeAfter) return;
  home_.Deliver(to, std::move(frame), closeAfter);
}

// The recipients share one encoded frame, so it must not be changed once delivery starts. An event
// sent to five clients adds one to eventsRelayed, not five.
void CoreHost::Fanout(std::span<const rooms::ClientId> to, const rooms::Message& message) {
  FrameRef frame = Encode(message);
  if (!frame) return;
  if (std::holds_alternative<rooms::EventMessage>(message)) ++home_.stats().eventsRelayed;
  for (rooms::ClientId client : to) home_.Deliver(client, frame, std::nullopt);
}

// The empty frame carries only the close cause; no message goes with it.
void CoreHost::Close(rooms::ClientId client) {
  home_.Deliver(client, FrameRef{}, CloseCause::ServerClosed);
}

// Runs after the pass's requests, so many changes lead to one publishing of the room lists. The
// timer is armed last, when the core's next due time reflects everything the pass did.
void CoreHost::EndOfPass() {
  if (touched_) {
    touched_ = false;
    core_.PublishRoomLists();
  }
  advanced_ = false;
  ArmTimer();
}

void CoreHost::Shutdown() {
  // Keeps a later EndOfPass from arming the timer again.
  shutdown_ = true;
  timer_.cancel();
  armedFor_.reset();
}

void CoreHost::ArmTimer() {
  if (shutdown_) return;
  const std::optional<double> due = core_.NextDue();
  // Only an earlier time replaces a pending wait. Armed for 10.0 with 12.0 due, the wait stands,
  // and the pass after it fires arms for 12.0. With 7.0 due, expires_at cancels the old wait,
  // whose handler returns on its error code and leaves armedFor_ at 7.0.
  if (!due || (armedFor_ && *armedFor_ <= *due)) return;
  armedFor_ = due;
  timer_.expires_at(server_.At(*due));
  timer_.async_wait([this](const boost::system::error_code& ec) {
    if (ec) return;  // re-armed earlier, or shut down
    // Left set, this past time would be at or before any later due time, and ArmTimer would never
    // arm again.
    armedFor_.reset();
    // Cleared so that AdvanceOnce really advances the core to the time this timer was set for.
    advanced_ = false;
    AdvanceOnce();
    touched_ = true;
    home_.RequestEndOfPass();
  });
}

}  // namespace kestrova::relay
