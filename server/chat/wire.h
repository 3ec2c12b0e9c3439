// The chat service's wire format over WebSocket (docs/protocol.md, "The chat service on the
// wire"). It is the room service's framing (rooms/wire.h): binary WebSocket messages holding one
// or more frames, each a 32-bit little-endian length and a body whose first byte, a printable
// letter, names its kind. The wire's own frames (ping, pong, error, goodbye) are the room
// service's, byte for byte; the hello and the chat requests and messages are the chat's own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

#include "server/chat/messages.h"
#include "server/rooms/wire.h"

namespace kestrova::chat::wire {

// Clients of another version are refused at connect with VersionMismatch.
inline constexpr std::uint16_t kProtocolVersion = 1;
// Path of the chat service's WebSocket endpoint.
inline constexpr std::string_view kChatPath = "/chat";

inline constexpr std::size_t kMaxClientFrameBytes = 64 * 1024;
inline constexpr std::size_t kMaxServerFrameBytes = 64 * 1024;
inline constexpr std::size_t kMaxServerMessageBytes = rooms::wire::kMaxServerMessageBytes;
// One text on the wire (a message, a name, an id, an auth value); the core's limits are lower.
inline constexpr std::size_t kMaxTextBytes = 8 * 1024;
// Names of one subscribe or follow list, and parameters of one hello.
inline constexpr std::size_t kMaxListCount = 4096;
inline constexpr std::size_t kMaxAuthParameterCount = 64;

using rooms::wire::ErrorCode;
using rooms::wire::ErrorFrame;
using rooms::wire::Fault;
using rooms::wire::FrameReader;
using rooms::wire::GoodbyeFrame;
using rooms::wire::PingFrame;
using rooms::wire::PongFrame;

struct HelloFrame {  // the first frame of a client: its protocol version, then its connect
  std::uint16_t protocolVersion = kProtocolVersion;
  ConnectRequest connect;
};

// What a client sends: HelloFrame first, then requests (never a ConnectRequest of its own),
// pings and pongs.
using ClientFrame = std::variant<HelloFrame, Request, PingFrame, PongFrame>;
// What the server sends.
using ServerFrame = std::variant<Message, PingFrame, PongFrame, ErrorFrame, GoodbyeFrame>;

// Appends one frame (header and body) to `out`.
void Append(const ClientFrame& frame, std::vector<std::uint8_t>& out);
void Append(const ServerFrame& frame, std::vector<std::uint8_t>& out);
void AppendRequest(const Request& request, std::vector<std::uint8_t>& out);
void AppendMessage(const Message& message, std::vector<std::uint8_t>& out);

// Decodes one frame body (without its length header). On failure returns nothing and fills
// `fault`; nothing about the input is trusted.
std::optional<ClientFrame> DecodeClientFrame(std::span<const std::uint8_t> body, Fault& fault);
std::optional<ServerFrame> DecodeServerFrame(std::span<const std::uint8_t> body, Fault& fault);

// Whether a text can travel: valid UTF-8 of at most kMaxTextBytes.
bool IsSendableText(std::string_view text);

}  // namespace kestrova::chat::wire
