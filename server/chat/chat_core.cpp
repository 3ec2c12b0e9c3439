// The chat service's logic: who is connected as which user, the channels and their subscribers,
// who follows whom, the users' statuses, private messages and the budgets. Transports call it
// from one thread.
#include "server/chat/chat_core.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <map>
#include <set>
#include <unordered_map>
#include <utility>
#include <vector>

namespace kestrova::chat {
namespace {

using services::ChatDisconnectCause;
using services::ChatError;

// `rate` tokens a second up to `burst`, starting full; time pushed in.
class Bucket {
 public:
  Bucket(double rate, double burst, double now)
      : rate_(rate), burst_(burst), tokens_(burst), last_(now) {}
  bool Take(double now) {
    tokens_ = std::min(burst_, tokens_ + std::max(0.0, now - last_) * rate_);
    last_ = std::max(last_, now);
    if (tokens_ < 1.0) return false;
    tokens_ -= 1.0;
    return true;
  }

 private:
  double rate_, burst_, tokens_, last_;
};

std::string Parameter(const services::AuthValues& auth, const char* key) {
  auto it = auth.parameters.find(key);
  return it == auth.parameters.end() ? std::string{} : it->second;
}

// A short, printable form of an untrusted text for the log.
std::string Printable(std::string_view text) {
  std::string out;
  for (char c : text.substr(0, 64)) {
    const auto u = static_cast<unsigned char>(c);
    out.push_back(u < 0x20 || u >= 0x7f ? '?' : c);
  }
  return out;
}

struct Refusal {
  ChatError error;
  std::string text;
};

}  // namespace

RequestId IdOf(const Request& request) {
  return std::visit(
      [](const auto& r) -> RequestId {
        if constexpr (requires { r.id; })
          return r.id;
        else
          return 0;
      },
      request);
}

struct ChatCore::Impl {
  struct Client {
    std::string user;
    std::set<std::string> channels;
    std::set<std::string> follows;
    Bucket messages;
    Bucket requests;
    Bucket strikes;
  };
  struct Presence {
    int status = services::kChatStatusOffline;
    std::optional<std::string> message;
  };

  Impl(Outbox& out, TokenVerifier verify, Limits lim)
      : outbox(out), verifier(std::move(verify)), limits(lim) {
    if (!verifier) spdlog::error("chat core without a token verifier: every connection is refused");
  }

  Client* Find(ClientId id) {
    auto it = clients.find(id);
    return it == clients.end() ? nullptr : &it->second;
  }

  // --- connection -------------------------------------------------------------------------------

  void Connect(ClientId id, ConnectRequest& r) {
    if (Find(id)) {
      spdlog::warn("chat core: client {} is already connected", id);
      return;
    }
    const std::string username = Parameter(r.auth, services::kAuthUsernameParameter);
    const std::string token = Parameter(r.auth, services::kAuthTokenParameter);
    // The user id is what others send to and follow, so it must be the one the token is for.
    const bool accepted = verifier && !username.empty() &&
                          username.size() <= limits.maxUserIdBytes && !token.empty() &&
                          (r.auth.userId.empty() || r.auth.userId == username) &&
                          verifier(username, token, r.appId);
    if (!accepted) {
      ++stats.connectsRefused;
      spdlog::info("chat core: connection of client {} ('{}') refused", id, Printable(username));
      outbox.Send(id, DisconnectedMessage{ChatDisconnectCause::AuthenticationRefused});
      outbox.Close(id);
      return;
    }
    if (auto old = byUser.find(username); old != byUser.end()) {
      // One connection per user: the newer one is the user's device now. The status stays.
      spdlog::info("chat core: '{}' connected again; client {} replaces {}", Printable(username),
                   id, old->second);
      DropClient(old->second, ChatDisconnectCause::ConnectedElsewhere, Tell::Yes, Offline::Keep);
    }
    ++stats.connectsAccepted;
    clients.emplace(id, Client{username,
                               {},
                               {},
                               Bucket(limits.messagesPerSecond, limits.messageBurst, now),
                               Bucket(limits.requestsPerSecond, limits.requestBurst, now),
                               Bucket(limits.strikes / 10.0, limits.strikes, now)});
    byUser[username] = id;
    presence.try_emplace(username);
    outbox.Send(id, ConnectedMessage{username});
  }

  enum class Tell { No, Yes };
  enum class Offline { Push, Keep };

  void DropClient(ClientId id, ChatDisconnectCause cause, Tell tell, Offline offline) {
    auto it = clients.find(id);
    if (it == clients.end()) return;
    Client& client = it->second;
    for (const std::string& channel : client.channels) {
      auto members = channels.find(channel);
      if (members == channels.end()) continue;
      members->second.erase(id);
      if (members->second.empty()) channels.erase(members);
    }
    for (const std::string& user : client.follows) Unfollow(id, user);
    const std::string user = std::move(client.user);
    clients.erase(it);
    if (auto mine = byUser.find(user); mine != byUser.end() && mine->second == id)
      byUser.erase(mine);
    if (tell == Tell::Yes) {
      outbox.Send(id, DisconnectedMessage{cause});
      outbox.Close(id);
    }
    if (offline == Offline::Push && !byUser.contains(user)) {
      auto p = presence.find(user);
      const bool wasShown = p != presence.end() && p->second.status != services::kChatStatusOffline;
      if (p != presence.end()) presence.erase(p);
      if (wasShown) PushStatus(user, StatusMessage{user, services::kChatStatusOffline, {}});
    }
  }

  // --- requests ---------------------------------------------------------------------------------

  void Handle(ClientId id, Request& request) {
    if (auto* connect = std::get_if<ConnectRequest>(&request)) return Connect(id, *connect);
    if (std::holds_alternative<DisconnectRequest>(request)) {
      if (Find(id)) {
        DropClient(id, ChatDisconnectCause::ClientRequest, Tell::Yes, Offline::Push);
      } else {
        // Refused or dropped meanwhile: the answer it waits for is the same.
        outbox.Send(id, DisconnectedMessage{ChatDisconnectCause::ClientRequest});
        outbox.Close(id);
      }
      return;
    }
    const RequestId rid = IdOf(request);
    Client* client = Find(id);
    if (!client) {
      // Behind a refused connect (already closed): the request's continuation still hears.
      Refuse(id, rid, {ChatError::NotConnected, "not connected"});
      return;
    }
    const bool message = std::holds_alternative<PublishRequest>(request) ||
                         std::holds_alternative<PrivateMessageRequest>(request);
    if (!(message ? client->messages : client->requests).Take(now)) {
      ++stats.rateLimited;
      if (!client->strikes.Take(now)) {
        spdlog::info("chat core: client {} ('{}') closed for flooding", id,
                     Printable(client->user));
        DropClient(id, ChatDisconnectCause::Flooding, Tell::Yes, Offline::Push);
        return;
      }
      Refuse(id, rid, {ChatError::RateLimited, "too many requests; this one was dropped"});
      return;
    }
    std::optional<Refusal> refusal =
        std::visit([&](auto& r) { return On(id, *client, r); }, request);
    if (refusal) {
      Refuse(id, rid, std::move(*refusal));
    } else {
      outbox.Send(id, AckMessage{rid});
    }
  }

  void Refuse(ClientId id, RequestId rid, Refusal refusal) {
    ++stats.refused;
    outbox.Send(id, RefusedMessage{rid, refusal.error, std::move(refusal.text)});
  }

  std::optional<Refusal> CheckName(const std::string& name, std::size_t max, const char* what) {
    if (name.empty()) return Refusal{ChatError::Invalid, std::string("an empty ") + what};
    if (name.size() > max)
      return Refusal{ChatError::TooLarge,
                     std::string("a ") + what + " over " + std::to_string(max) + " bytes"};
    return std::nullopt;
  }
  std::optional<Refusal> CheckText(const std::string& text) {
    if (text.size() > limits.maxTextBytes)
      return Refusal{ChatError::TooLarge,
                     "a text over " + std::to_string(limits.maxTextBytes) + " bytes"};
    return std::nullopt;
  }

  // Handled before the dispatch.
  std::optional<Refusal> On(ClientId, Client&, ConnectRequest&) { return std::nullopt; }
  std::optional<Refusal> On(ClientId, Client&, DisconnectRequest&) { return std::nullopt; }

  std::optional<Refusal> On(ClientId id, Client& client, SubscribeRequest& r) {
    std::set<std::string> fresh;
    for (const std::string& channel : r.channels) {
      if (auto bad = CheckName(channel, limits.maxChannelBytes, "channel name")) return bad;
      if (!client.channels.contains(channel)) fresh.insert(channel);
    }
    if (client.channels.size() + fresh.size() > limits.maxSubscriptions)
      return Refusal{ChatError::TooMany, "over " + std::to_string(limits.maxSubscriptions) +
                                             " channels for one connection"};
    for (const std::string& channel : fresh) {
      auto members = channels.find(channel);
      if (members != channels.end() && members->second.size() >= limits.maxChannelSubscribers)
        return Refusal{ChatError::TooMany, "the channel '" + Printable(channel) + "' is full"};
    }
    for (const std::string& channel : fresh) {
      channels[channel].insert(id);
      client.channels.insert(channel);
    }
    return std::nullopt;
  }

  std::optional<Refusal> On(ClientId id, Client& client, UnsubscribeRequest& r) {
    for (const std::string& channel : r.channels)
      if (auto bad = CheckName(channel, limits.maxChannelBytes, "channel name")) return bad;
    for (const std::string& channel : r.channels) {
      if (client.channels.erase(channel) == 0) continue;
      auto members = channels.find(channel);
      members->second.erase(id);
      if (members->second.empty()) channels.erase(members);
    }
    return std::nullopt;
  }

  std::optional<Refusal> On(ClientId, Client& client, PublishRequest& r) {
    if (auto bad = CheckName(r.channel, limits.maxChannelBytes, "channel name")) return bad;
    if (auto bad = CheckText(r.text)) return bad;
    if (!client.channels.contains(r.channel))
      return Refusal{ChatError::NotSubscribed,
                     "not subscribed to the channel '" + Printable(r.channel) + "'"};
    const auto& members = channels.at(r.channel);
    scratch.assign(members.begin(), members.end());
    ++stats.channelMessages;
    outbox.Fanout(scratch, ChannelMessage{r.channel, client.user, std::move(r.text)});
    return std::nullopt;
  }

  std::optional<Refusal> On(ClientId, Client& client, SetStatusRequest& r) {
    if (r.status < 0 || r.status > services::kMaxChatStatus)
      return Refusal{ChatError::Invalid,
                     "a status outside 0 to " + std::to_string(services::kMaxChatStatus)};
    if (r.message && r.message->size() > limits.maxStatusMessageBytes)
      return Refusal{
          ChatError::TooLarge,
          "a status message over " + std::to_string(limits.maxStatusMessageBytes) + " bytes"};
    presence[client.user] = {r.status, r.message};
    PushStatus(client.user, StatusMessage{client.user, r.status, std::move(r.message)});
    return std::nullopt;
  }

  std::optional<Refusal> On(ClientId id, Client& client, FollowRequest& r) {
    std::vector<std::string> fresh;
    for (const std::string& user : r.users) {
      if (auto bad = CheckName(user, limits.maxUserIdBytes, "user id")) return bad;
      if (!client.follows.contains(user) &&
          std::find(fresh.begin(), fresh.end(), user) == fresh.end())
        fresh.push_back(user);
    }
    if (client.follows.size() + fresh.size() > limits.maxFollows)
      return Refusal{ChatError::TooMany,
                     "over " + std::to_string(limits.maxFollows) + " followed users"};
    for (const std::string& user : fresh) {
      client.follows.insert(user);
      followers[user].insert(id);
    }
    // Where each one stands now, so a follower starts from the truth.
    for (const std::string& user : fresh) {
      StatusMessage status{user, services::kChatStatusOffline, {}};
      if (auto p = presence.find(user); p != presence.end()) {
        status.status = p->second.status;
        status.message = p->second.message;
      }
      ++stats.statusPushes;
      outbox.Send(id, std::move(status));
    }
    return std::nullopt;
  }

  std::optional<Refusal> On(ClientId id, Client& client, UnfollowRequest& r) {
    for (const std::string& user : r.users)
      if (auto bad = CheckName(user, limits.maxUserIdBytes, "user id")) return bad;
    for (const std::string& user : r.users)
      if (client.follows.erase(user) > 0) Unfollow(id, user);
    return std::nullopt;
  }

  std::optional<Refusal> On(ClientId, Client& client, PrivateMessageRequest& r) {
    if (auto bad = CheckName(r.to, limits.maxUserIdBytes, "user id")) return bad;
    if (auto bad = CheckText(r.text)) return bad;
    auto target = byUser.find(r.to);
    if (target == byUser.end()) {
      ++stats.privateOffline;
      return Refusal{ChatError::Offline, "not delivered: " + Printable(r.to) + " is offline"};
    }
    ++stats.privateDelivered;
    outbox.Send(target->second, PrivateMessage{client.user, std::move(r.text)});
    return std::nullopt;
  }

  // --- helpers ----------------------------------------------------------------------------------

  void Unfollow(ClientId id, const std::string& user) {
    auto it = followers.find(user);
    if (it == followers.end()) return;
    it->second.erase(id);
    if (it->second.empty()) followers.erase(it);
  }

  void PushStatus(const std::string& user, const StatusMessage& status) {
    auto it = followers.find(user);
    if (it == followers.end()) return;
    scratch.assign(it->second.begin(), it->second.end());
    stats.statusPushes += scratch.size();
    outbox.Fanout(scratch, status);
  }

  Outbox& outbox;
  TokenVerifier verifier;
  Limits limits;
  double now = 0.0;
  std::unordered_map<ClientId, Client> clients;  // connected only
  std::unordered_map<std::string, ClientId> byUser;
  // Ordered sets, so a fan-out reaches its receivers in one stable order.
  std::map<std::string, std::set<ClientId>> channels;
  std::unordered_map<std::string, std::set<ClientId>> followers;
  std::unordered_map<std::string, Presence> presence;  // of connected users
  std::vector<ClientId> scratch;
  CoreStats stats;
};

ChatCore::ChatCore(Outbox& outbox, TokenVerifier verifier, Limits limits)
    : impl_(std::make_unique<Impl>(outbox, std::move(verifier), limits)) {}

ChatCore::~ChatCore() = default;

void ChatCore::Handle(ClientId client, Request request) {
  impl_->Handle(client, request);
}

void ChatCore::Drop(ClientId client) {
  impl_->DropClient(client, services::ChatDisconnectCause::ConnectionLost, Impl::Tell::No,
                    Impl::Offline::Push);
}

void ChatCore::DisconnectPlayer(const std::string& playerId) {
  auto it = impl_->byUser.find(playerId);
  if (it == impl_->byUser.end()) return;
  spdlog::info("chat core: the session of '{}' ended; closing client {}", Printable(playerId),
               it->second);
  impl_->DropClient(it->second, services::ChatDisconnectCause::SessionEnded, Impl::Tell::Yes,
                    Impl::Offline::Push);
}

void ChatCore::Advance(double now) {
  impl_->now = std::max(impl_->now, now);
}

std::size_t ChatCore::ClientCount() const {
  return impl_->clients.size();
}

std::size_t ChatCore::ChannelCount() const {
  return impl_->channels.size();
}

std::size_t ChatCore::FollowCount() const {
  std::size_t n = 0;
  for (const auto& [user, set] : impl_->followers) n += set.size();
  return n;
}

const CoreStats& ChatCore::Stats() const {
  return impl_->stats;
}

}  // namespace kestrova::chat
