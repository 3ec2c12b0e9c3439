// The chat core on loop 0 and its outbox: encode once, share the frame, deliver per loop.
#include "server/relay/chat_host.h"

#include <spdlog/spdlog.h>

#include "server/chat/wire.h"
#include "server/relay/server_state.h"

namespace kestrova::relay {
namespace {

CloseCause CloseCauseOf(services::ChatDisconnectCause cause) {
  switch (cause) {
    case services::ChatDisconnectCause::ClientRequest:
      return CloseCause::ClientRequest;
    case services::ChatDisconnectCause::AuthenticationRefused:
      return CloseCause::AuthRefused;
    case services::ChatDisconnectCause::Flooding:
      return CloseCause::RateLimited;
    default:
      break;
  }
  return CloseCause::ServerClosed;
}

}  // namespace

ChatHost::ChatHost(ServerState& server, Loop& home, chat::ChatCore::TokenVerifier verifier,
                   chat::Limits limits)
    : server_(server), home_(home), core_(*this, std::move(verifier), limits) {}

ChatHost::~ChatHost() = default;

void ChatHost::AdvanceOnce() {
  if (advanced_) return;
  advanced_ = true;
  core_.Advance(server_.Now());
  home_.RequestEndOfPass();
}

void ChatHost::Handle(rooms::ClientId client, std::optional<chat::Request> request) {
  AdvanceOnce();
  if (request) {
    core_.Handle(client, std::move(*request));
  } else {
    core_.Drop(client);
  }
}

void ChatHost::Pong(rooms::ClientId client, std::uint32_t id) {
  FrameRef frame = home_.pool().Acquire();
  chat::wire::Append(chat::wire::ServerFrame{chat::wire::PongFrame{id}}, frame.writable());
  home_.Deliver(client, std::move(frame), std::nullopt);
}

void ChatHost::DisconnectPlayer(const std::string& playerId) {
  AdvanceOnce();
  core_.DisconnectPlayer(playerId);
}

ChatMetrics ChatHost::Sample() const {
  const chat::CoreStats& s = core_.Stats();
  ChatMetrics m;
  m.enabled = true;
  m.clients = core_.ClientCount();
  m.channels = core_.ChannelCount();
  m.follows = core_.FollowCount();
  m.connectsAccepted = s.connectsAccepted;
  m.connectsRefused = s.connectsRefused;
  m.channelMessages = s.channelMessages;
  m.privateDelivered = s.privateDelivered;
  m.privateOffline = s.privateOffline;
  m.statusPushes = s.statusPushes;
  m.refused = s.refused;
  m.rateLimited = s.rateLimited;
  return m;
}

FrameRef ChatHost::Encode(const chat::Message& message) {
  FrameRef frame = home_.pool().Acquire();
  chat::wire::AppendMessage(message, frame.writable());
  if (frame.size() > rooms::wire::kFrameHeaderBytes + chat::wire::kMaxServerFrameBytes) {
    // The core's limits keep every message far below this; a change of limits could not.
    spdlog::error("a chat message of {} bytes is over the wire's frame limit and was not sent",
                  frame.size());
    return {};
  }
  return frame;
}

void ChatHost::Send(chat::ClientId to, const chat::Message& message) {
  FrameRef frame = Encode(message);
  std::optional<CloseCause> closeAfter;
  if (const auto* disconnected = std::get_if<chat::DisconnectedMessage>(&message))
    closeAfter = CloseCauseOf(disconnected->cause);
  if (!frame && !closeAfter) return;
  home_.Deliver(to, std::move(frame), closeAfter);
}

void ChatHost::Fanout(std::span<const chat::ClientId> to, const chat::Message& message) {
  FrameRef frame = Encode(message);
  if (!frame) return;
  for (chat::ClientId client : to) home_.Deliver(client, frame, std::nullopt);
}

void ChatHost::Close(chat::ClientId client) {
  home_.Deliver(client, FrameRef{}, CloseCause::ServerClosed);
}

}  // namespace kestrova::relay
