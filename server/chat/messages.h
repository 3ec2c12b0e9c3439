// The chat service's conversation as typed values: the requests a client makes and the messages
// the service sends back. The chat core takes the one and produces the other; the in-process hub
// hands them over as they are, the WebSocket server and client through the wire codec (wire.h).
//
// Every request but connect and disconnect carries an id the client chose; the service answers
// it with exactly one AckMessage or RefusedMessage of that id, so a client can run one
// continuation per request.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/services/chat_service.h"

namespace kestrova::chat {

using RequestId = std::uint32_t;

// ---------------------------------------------------------------------------------------------
// Requests, client -> service.

struct ConnectRequest {
  std::string appId;
  std::string appVersion;
  services::AuthValues auth;
};
struct DisconnectRequest {};
struct SubscribeRequest {
  RequestId id = 0;
  std::vector<std::string> channels;
};
struct UnsubscribeRequest {
  RequestId id = 0;
  std::vector<std::string> channels;
};
struct PublishRequest {
  RequestId id = 0;
  std::string channel;
  std::string text;
};
struct SetStatusRequest {
  RequestId id = 0;
  int status = services::kChatStatusOnline;
  std::optional<std::string> message;
};
struct FollowRequest {
  RequestId id = 0;
  std::vector<std::string> users;
};
struct UnfollowRequest {
  RequestId id = 0;
  std::vector<std::string> users;
};
struct PrivateMessageRequest {
  RequestId id = 0;
  std::string to;
  std::string text;
};

using Request = std::variant<ConnectRequest, DisconnectRequest, SubscribeRequest,
                             UnsubscribeRequest, PublishRequest, SetStatusRequest, FollowRequest,
                             UnfollowRequest, PrivateMessageRequest>;

// The id a request carries; 0 for connect and disconnect.
RequestId IdOf(const Request& request);

// ---------------------------------------------------------------------------------------------
// Messages, service -> client.

struct ConnectedMessage {
  std::string userId;
};
// The last message of a connection.
struct DisconnectedMessage {
  services::ChatDisconnectCause cause = services::ChatDisconnectCause::ClientRequest;
};
struct AckMessage {
  RequestId id = 0;
};
struct RefusedMessage {
  RequestId id = 0;
  services::ChatError error = services::ChatError::Invalid;
  std::string text;
};
struct ChannelMessage {
  std::string channel;
  std::string sender;
  std::string text;
};
struct StatusMessage {
  std::string user;
  int status = services::kChatStatusOffline;
  std::optional<std::string> message;
};
struct PrivateMessage {
  std::string sender;
  std::string text;
};

using Message = std::variant<ConnectedMessage, DisconnectedMessage, AckMessage, RefusedMessage,
                             ChannelMessage, StatusMessage, PrivateMessage>;

}  // namespace kestrova::chat
