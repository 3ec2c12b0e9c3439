// The chat service as the game sees it: a connection authenticated with the backend's token,
// channels to subscribe to and publish on, presence statuses that a user publishes and that the
// users who follow it receive, and private messages to a user id, delivered only while that user
// is connected. Every call is asynchronous: it queues a request, and its success or failure
// continuation runs later on the main thread between frames, as do the listeners' reports.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/services/room_service.h"

namespace kestrova::services {

// Presence statuses the game uses; the service carries any value from 0 to kMaxChatStatus.
inline constexpr int kChatStatusOffline = 0;
inline constexpr int kChatStatusOnline = 2;
inline constexpr int kMaxChatStatus = 255;

enum class ChatError {
  NotConnected,   // no connection (never made, refused, lost or closed meanwhile)
  TooLarge,       // a text, name, id or list over the service's limits
  TooMany,        // over the subscriptions or follows one connection may hold
  NotSubscribed,  // publishing on a channel the client has not subscribed to
  RateLimited,    // too many requests in a short time; this one was dropped
  Offline,        // a private message whose addressee is not connected: not delivered
  Invalid,        // a value the service does not take (an empty name, a status out of range)
};
struct ChatFailure {
  ChatError error = ChatError::NotConnected;
  std::string message;
};
using ChatDone = std::function<void()>;
using ChatFailed = std::function<void(const ChatFailure&)>;

enum class ChatDisconnectCause {
  ClientRequest,
  AuthenticationRefused,
  ConnectFailed,       // the service was never reached
  ConnectionLost,      // reached, then lost (network, server stop, time-out)
  SessionEnded,        // the backend ended the player's session (a sign-in elsewhere)
  ConnectedElsewhere,  // another connection of the same user replaced this one
  Flooding,            // closed for going on over the rate limits
};

// The reports. Override what you need; every report arrives on the main thread.
class ChatListener {
 public:
  virtual ~ChatListener() = default;
  virtual void OnChatConnected() {}
  // Pending requests have failed (NotConnected) before this runs.
  virtual void OnChatDisconnected(ChatDisconnectCause) {}
  // A message on a subscribed channel (own messages included).
  virtual void OnChannelMessage(const std::string& /*channel*/, const std::string& /*sender*/,
                                const std::string& /*text*/) {}
  // A followed user's status: when following starts, on every status it publishes, and
  // kChatStatusOffline when it disconnects.
  virtual void OnStatusUpdate(const std::string& /*user*/, int /*status*/,
                              const std::optional<std::string>& /*message*/) {}
  virtual void OnPrivateMessage(const std::string& /*sender*/, const std::string& /*text*/) {}
};

class ChatService {
 public:
  virtual ~ChatService() = default;

  // Connects as `auth.userId` with the "username" and "Token" parameters (as the room service);
  // reports OnChatConnected, or OnChatDisconnected (AuthenticationRefused, ConnectFailed). False
  // when already connected or connecting.
  virtual bool Connect(const std::string& appId, const std::string& appVersion,
                       AuthValues auth) = 0;
  // Reports OnChatDisconnected(ClientRequest).
  virtual void Disconnect() = 0;
  virtual bool IsConnected() const = 0;
  // The connected user's id; empty when not connected.
  virtual std::string UserId() const = 0;

  virtual void Subscribe(std::vector<std::string> channels, ChatDone done, ChatFailed failed) = 0;
  virtual void Unsubscribe(std::vector<std::string> channels, ChatDone done, ChatFailed failed) = 0;
  virtual void Publish(std::string channel, std::string text, ChatDone done, ChatFailed failed) = 0;
  // The own status, pushed to every follower.
  virtual void SetStatus(int status, std::optional<std::string> message, ChatDone done,
                         ChatFailed failed) = 0;
  // Starts or stops following these users' statuses.
  virtual void Follow(std::vector<std::string> users, ChatDone done, ChatFailed failed) = 0;
  virtual void Unfollow(std::vector<std::string> users, ChatDone done, ChatFailed failed) = 0;
  // Done once delivered to the connected addressee; Offline when it is not connected (the
  // message is not kept).
  virtual void SendPrivateMessage(std::string to, std::string text, ChatDone done,
                                  ChatFailed failed) = 0;

  // The listener must stay alive until it is removed.
  virtual void AddChatListener(ChatListener* listener) = 0;
  virtual void RemoveChatListener(ChatListener* listener) = 0;
};

std::string_view ChatErrorName(ChatError error);
std::string_view ChatDisconnectCauseName(ChatDisconnectCause cause);

}  // namespace kestrova::services
