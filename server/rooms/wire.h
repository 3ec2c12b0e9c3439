// The room service's wire format over WebSocket (docs/protocol.md): every binary WebSocket
// message holds one or more frames, each a 32-bit little-endian length and a body whose first
// byte names its kind (printable ASCII, so a capture reads at a glance). A sender may coalesce
// any number of frames into one message; a receiver takes them in order.
//
// Besides the room requests and messages of messages.h, the wire carries its own frames: the
// protocol version with the connect request, pings for liveness and for barriers, errors with a
// code, and the server's goodbye when it shuts down.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "server/rooms/messages.h"

namespace kestrova::rooms::wire {

// Clients of another version are refused at connect with VersionMismatch.
inline constexpr std::uint16_t kProtocolVersion = 1;
// Path of the room service's WebSocket endpoint.
inline constexpr std::string_view kRoomPath = "/rooms";

// Size limits. A client frame is a small request; a server frame may be a room list.
inline constexpr std::size_t kMaxClientFrameBytes = 16 * 1024;
inline constexpr std::size_t kMaxServerFrameBytes = 4 * 1024 * 1024;
inline constexpr std::size_t kMaxClientMessageBytes = 64 * 1024;
inline constexpr std::size_t kMaxServerMessageBytes = 8 * 1024 * 1024;
inline constexpr std::size_t kMaxTextBytes = 8 * 1024;  // one event text or property text
inline constexpr std::size_t kFrameHeaderBytes = 4;
// Counts a decoder accepts in one frame; above them it answers TooLarge. Every element also
// takes bytes of its own, so a small frame cannot ask for a large allocation.
inline constexpr std::size_t kMaxPropertyCount = 1024;   // keys of one property map
inline constexpr std::size_t kMaxListedKeyCount = 1024;  // lobby-listed keys of a new room
inline constexpr std::size_t kMaxAuthParameterCount = 64;
inline constexpr std::size_t kMaxPlayerCount = 1024;   // players of one room view
inline constexpr std::size_t kMaxObjectCount = 65536;  // networked objects of one room view
inline constexpr std::size_t kMaxRoomCount = 100000;   // rooms of one room list

enum class ErrorCode : std::uint16_t {
  Malformed = 1,         // a frame that does not parse
  UnknownKind = 2,       // a kind byte this version does not know
  TooLarge = 3,          // a frame or message over the limits
  VersionMismatch = 4,   // the client speaks another protocol version
  NotAuthenticated = 5,  // a request before a successful connect
  RateLimited = 6,       // too many requests in a short time
  Overloaded = 7,        // the server holds as many connections or rooms as it may
  ShuttingDown = 8,      // the server is draining
  IdleTimeout = 9,       // nothing heard for too long
  SlowReader = 10,       // the client does not read what the server sends
  Refused = 11,          // a request the room service refused (see the text)
};
std::string_view ErrorCodeName(ErrorCode code);

struct Fault {
  ErrorCode code = ErrorCode::Malformed;
  std::string detail;
};

// Wire-level frames.
struct HelloFrame {  // the first frame of a client: its protocol version, then its connect
  std::uint16_t protocolVersion = kProtocolVersion;
  ConnectRequest connect;
};
struct PingFrame {
  std::uint32_t id = 0;
};
struct PongFrame {
  std::uint32_t id = 0;
};
struct ErrorFrame {
  ErrorCode code = ErrorCode::Malformed;
  std::string text;
};
struct GoodbyeFrame {
  std::string reason;
};

// What a client sends: HelloFrame first, then requests (never a ConnectRequest of its own),
// pings and pongs.
using ClientFrame = std::variant<HelloFrame, Request, PingFrame, PongFrame>;
// What the server sends.
using ServerFrame = std::variant<Message, PingFrame, PongFrame, ErrorFrame, GoodbyeFrame>;

// Appends one frame (header and body) to `out`.
void Append(const ClientFrame& frame, std::vector<std::uint8_t>& out);
void Append(const ServerFrame& frame, std::vector<std::uint8_t>& out);
// Shorthands for the common cases.
void AppendRequest(const Request& request, std::vector<std::uint8_t>& out);
void AppendMessage(const Message& message, std::vector<std::uint8_t>& out);

// Decodes one frame body (without its length header). On failure returns nothing and fills
// `fault`; nothing about the input is trusted.
std::optional<ClientFrame> DecodeClientFrame(std::span<const std::uint8_t> body, Fault& fault);
std::optional<ServerFrame> DecodeServerFrame(std::span<const std::uint8_t> body, Fault& fault);

// Whether a text can travel: valid UTF-8 of at most kMaxTextBytes. The server refuses (and closes
// the connection over) any other, so a client checks before it sends.
bool IsSendableText(std::string_view text);

// Walks the frames of one WebSocket message.
class FrameReader {
 public:
  FrameReader(std::span<const std::uint8_t> message, std::size_t maxFrameBytes)
      : data_(message), max_(maxFrameBytes) {}
  // The next frame's body; nothing at the end or on a fault (then `fault` is set and failed()).
  std::optional<std::span<const std::uint8_t>> Next(Fault& fault);
  bool failed() const { return failed_; }

 private:
  std::span<const std::uint8_t> data_;
  std::size_t max_;
  std::size_t pos_ = 0;
  bool failed_ = false;
};

}  // namespace kestrova::rooms::wire
