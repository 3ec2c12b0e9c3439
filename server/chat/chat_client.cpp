// The client half of the chat service: the game's calls become requests with ids, and the
// service's answers run their continuations; everything else becomes the listeners' reports.
#include "server/chat/chat_client.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <utility>

#include "server/chat/wire.h"

namespace kestrova::chat {
namespace {

using services::ChatDisconnectCause;
using services::ChatError;

// What the wire would refuse (and close the connection over) is refused here instead: a text
// over the wire's limit (TooLarge), one that is not UTF-8 (Invalid), a list too long (TooMany).
std::optional<ChatError> Unsendable(const std::string& text) {
  if (text.size() > wire::kMaxTextBytes) return ChatError::TooLarge;
  if (!wire::IsSendableText(text)) return ChatError::Invalid;
  return std::nullopt;
}
std::optional<ChatError> Unsendable(const std::vector<std::string>& names) {
  if (names.size() > wire::kMaxListCount) return ChatError::TooMany;
  for (const auto& name : names)
    if (auto why = Unsendable(name)) return why;
  return std::nullopt;
}
template <class... T>
std::optional<ChatError> Unsendable(const T&... values) {
  std::optional<ChatError> why;
  ((why = why ? why : Unsendable(values)), ...);
  return why;
}

}  // namespace

void ChatClient::Receive(Message message) {
  if (auto* connected = std::get_if<ConnectedMessage>(&message)) {
    if (state_ != State::Connecting) return;
    state_ = State::Connected;
    userId_ = std::move(connected->userId);
    Report([](services::ChatListener& l) { l.OnChatConnected(); });
  } else if (auto* disconnected = std::get_if<DisconnectedMessage>(&message)) {
    if (state_ == State::Disconnected) return;
    Ended(disconnected->cause);
  } else if (auto* ack = std::get_if<AckMessage>(&message)) {
    auto it = pending_.find(ack->id);
    if (it == pending_.end()) return;
    auto done = std::move(it->second.done);
    pending_.erase(it);
    if (done) done();
  } else if (auto* refused = std::get_if<RefusedMessage>(&message)) {
    auto it = pending_.find(refused->id);
    if (it == pending_.end()) return;
    auto failed = std::move(it->second.failed);
    pending_.erase(it);
    spdlog::debug("chat service: request {} refused ({}): {}", refused->id,
                  services::ChatErrorName(refused->error), refused->text);
    if (failed) failed({refused->error, std::move(refused->text)});
  } else if (auto* channel = std::get_if<ChannelMessage>(&message)) {
    Report([&](services::ChatListener& l) {
      l.OnChannelMessage(channel->channel, channel->sender, channel->text);
    });
  } else if (auto* status = std::get_if<StatusMessage>(&message)) {
    Report([&](services::ChatListener& l) {
      l.OnStatusUpdate(status->user, status->status, status->message);
    });
  } else if (auto* privateMessage = std::get_if<PrivateMessage>(&message)) {
    Report([&](services::ChatListener& l) {
      l.OnPrivateMessage(privateMessage->sender, privateMessage->text);
    });
  }
}

void ChatClient::LoseService(ChatDisconnectCause cause) {
  if (state_ == State::Disconnected) return;
  Ended(cause);
}

void ChatClient::Ended(ChatDisconnectCause cause) {
  state_ = State::Disconnected;
  userId_.clear();
  OnConnectionClosed();
  std::weak_ptr<char> alive = alive_;
  // What was asked of this connection will not be answered by it.
  auto pending = std::exchange(pending_, {});
  for (auto& [id, p] : pending) {
    if (p.failed) p.failed({ChatError::NotConnected, "the chat connection ended"});
    if (alive.expired()) return;
  }
  spdlog::info("chat service: disconnected ({})", services::ChatDisconnectCauseName(cause));
  Report([cause](services::ChatListener& l) { l.OnChatDisconnected(cause); });
}

bool ChatClient::Connect(const std::string& appId, const std::string& appVersion,
                         services::AuthValues auth) {
  if (state_ != State::Disconnected) {
    spdlog::warn("chat service: already connected or connecting");
    return false;
  }
  if (!Submit(ConnectRequest{appId, appVersion, std::move(auth)})) return false;
  state_ = State::Connecting;
  return true;
}

void ChatClient::Disconnect() {
  if (state_ == State::Disconnected || state_ == State::Disconnecting) return;
  if (Submit(DisconnectRequest{})) state_ = State::Disconnecting;
}

void ChatClient::FailLater(services::ChatFailed failed, ChatError error, std::string text) {
  if (!failed) return;
  Defer([failed = std::move(failed), error, text = std::move(text)] { failed({error, text}); });
}

template <class R>
void ChatClient::Ask(R request, services::ChatDone done, services::ChatFailed failed) {
  if (state_ != State::Connected && state_ != State::Connecting) {
    FailLater(std::move(failed), ChatError::NotConnected, "not connected to the chat service");
    return;
  }
  request.id = nextId_;
  nextId_ = nextId_ == UINT32_MAX ? 1 : nextId_ + 1;
  const RequestId id = request.id;
  if (!Submit(Request{std::move(request)})) {
    FailLater(std::move(failed), ChatError::NotConnected, "the chat service is unavailable");
    return;
  }
  pending_[id] = {std::move(done), std::move(failed)};
}

void ChatClient::Subscribe(std::vector<std::string> channels, services::ChatDone done,
                           services::ChatFailed failed) {
  if (auto why = Unsendable(channels))
    return FailLater(std::move(failed), *why, "channel names the wire refuses");
  Ask(SubscribeRequest{0, std::move(channels)}, std::move(done), std::move(failed));
}

void ChatClient::Unsubscribe(std::vector<std::string> channels, services::ChatDone done,
                             services::ChatFailed failed) {
  if (auto why = Unsendable(channels))
    return FailLater(std::move(failed), *why, "channel names the wire refuses");
  Ask(UnsubscribeRequest{0, std::move(channels)}, std::move(done), std::move(failed));
}

void ChatClient::Publish(std::string channel, std::string text, services::ChatDone done,
                         services::ChatFailed failed) {
  if (auto why = Unsendable(channel, text))
    return FailLater(std::move(failed), *why, "a text the wire refuses");
  Ask(PublishRequest{0, std::move(channel), std::move(text)}, std::move(done), std::move(failed));
}

void ChatClient::SetStatus(int status, std::optional<std::string> message, services::ChatDone done,
                           services::ChatFailed failed) {
  if (status < 0 || status > services::kMaxChatStatus)
    return FailLater(std::move(failed), ChatError::Invalid,
                     "a status outside 0 to " + std::to_string(services::kMaxChatStatus));
  if (auto why = message ? Unsendable(*message) : std::nullopt)
    return FailLater(std::move(failed), *why, "a text the wire refuses");
  Ask(SetStatusRequest{0, status, std::move(message)}, std::move(done), std::move(failed));
}

void ChatClient::Follow(std::vector<std::string> users, services::ChatDone done,
                        services::ChatFailed failed) {
  if (auto why = Unsendable(users))
    return FailLater(std::move(failed), *why, "user ids the wire refuses");
  Ask(FollowRequest{0, std::move(users)}, std::move(done), std::move(failed));
}

void ChatClient::Unfollow(std::vector<std::string> users, services::ChatDone done,
                          services::ChatFailed failed) {
  if (auto why = Unsendable(users))
    return FailLater(std::move(failed), *why, "user ids the wire refuses");
  Ask(UnfollowRequest{0, std::move(users)}, std::move(done), std::move(failed));
}

void ChatClient::SendPrivateMessage(std::string to, std::string text, services::ChatDone done,
                                    services::ChatFailed failed) {
  if (auto why = Unsendable(to, text))
    return FailLater(std::move(failed), *why, "a text the wire refuses");
  Ask(PrivateMessageRequest{0, std::move(to), std::move(text)}, std::move(done), std::move(failed));
}

void ChatClient::AddChatListener(services::ChatListener* listener) {
  if (std::find(listeners_.begin(), listeners_.end(), listener) == listeners_.end())
    listeners_.push_back(listener);
}

void ChatClient::RemoveChatListener(services::ChatListener* listener) {
  std::erase(listeners_, listener);
}

template <class F>
void ChatClient::Report(F&& call) {
  // A listener may remove itself or another one, or destroy the client, while it runs.
  std::weak_ptr<char> alive = alive_;
  const auto listeners = listeners_;
  for (services::ChatListener* listener : listeners) {
    if (alive.expired()) return;
    if (std::find(listeners_.begin(), listeners_.end(), listener) != listeners_.end())
      call(*listener);
  }
}

}  // namespace kestrova::chat
