// The chat service's logic without a transport: authenticated connections (one per user; a new
// one replaces the old), channels with subscribe, unsubscribe and publish, presence statuses
// pushed to the users who follow them, private messages delivered to a connected user (and
// refused as "not delivered: offline" otherwise, never held), bounds on every size and count,
// and per-connection rate budgets. Typed requests go in, typed messages come out through an
// Outbox, and time is pushed in; no socket, thread or engine here.
//
// Single-threaded: one owner calls it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "server/chat/messages.h"

namespace kestrova::chat {

// A transport's name for one connection; never reused by the transport.
using ClientId = std::uint64_t;

// Where the core's messages go. Calls come in the order the messages must arrive.
class Outbox {
 public:
  virtual ~Outbox() = default;
  virtual void Send(ClientId to, const Message& message) = 0;
  // One message to several clients (a channel's subscribers, a user's followers).
  virtual void Fanout(std::span<const ClientId> to, const Message& message) = 0;
  // The core has dropped this client (after its DisconnectedMessage): close the connection.
  virtual void Close(ClientId client) = 0;
};

struct Limits {
  std::size_t maxUserIdBytes = 64;
  std::size_t maxChannelBytes = 64;
  std::size_t maxTextBytes = 2048;  // a channel or private message
  std::size_t maxStatusMessageBytes = 256;
  std::size_t maxSubscriptions = 32;  // channels one connection holds
  std::size_t maxFollows = 1000;      // users one connection follows
  std::size_t maxChannelSubscribers = 100000;
  // Budgets per connection (tokens a second, burst): channel and private messages, and the
  // other requests. A connection that goes on being refused for rate has `strikes` refusals
  // (refilled at a tenth a second) before it is closed (Flooding).
  double messagesPerSecond = 5;
  double messageBurst = 20;
  double requestsPerSecond = 10;
  double requestBurst = 40;
  double strikes = 20;
};

// Counters, for metrics.
struct CoreStats {
  std::uint64_t connectsAccepted = 0;
  std::uint64_t connectsRefused = 0;
  std::uint64_t channelMessages = 0;  // published (once per message)
  std::uint64_t privateDelivered = 0;
  std::uint64_t privateOffline = 0;  // refused: the addressee was not connected
  std::uint64_t statusPushes = 0;    // status messages handed to followers
  std::uint64_t refused = 0;         // requests refused for any reason
  std::uint64_t rateLimited = 0;
};

class ChatCore {
 public:
  // Whether `token` proves that the connecting client is `playerId` at `appId`.
  using TokenVerifier = std::function<bool(const std::string& playerId, const std::string& token,
                                           const std::string& appId)>;

  // An empty verifier refuses every connection.
  ChatCore(Outbox& outbox, TokenVerifier verifier, Limits limits = {});
  ~ChatCore();
  ChatCore(const ChatCore&) = delete;
  ChatCore& operator=(const ChatCore&) = delete;

  // A request of `client`; a ConnectRequest makes the client known. A request before a
  // successful connect is refused (NotConnected) and closes the client.
  void Handle(ClientId client, Request request);
  // The transport lost the client (closed, silent): it is forgotten and its followers see it
  // go offline. Nothing is sent to it.
  void Drop(ClientId client);
  // The backend ended the player's session: its connection is told (SessionEnded) and closed.
  void DisconnectPlayer(const std::string& playerId);
  // Time pushed in (seconds, any origin, never going back): the rate budgets refill with it.
  void Advance(double now);

  // Inspection, for tests and metrics.
  std::size_t ClientCount() const;   // connected clients
  std::size_t ChannelCount() const;  // channels with a subscriber
  std::size_t FollowCount() const;   // follow relations
  const CoreStats& Stats() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kestrova::chat
