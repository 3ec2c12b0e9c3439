// The chat service's wire codec: typed frames to little-endian bytes and back (the layout of
// every kind is in docs/protocol.md). The decoder checks every length, count and value against
// what is left of the frame and the limits of wire.h, and accepts only what its own encoder
// writes. The wire's own frames go through the room service's codec.
#include "server/chat/wire.h"

#include <algorithm>
#include <cassert>
#include <limits>
#include <string>
#include <type_traits>
#include <utility>

namespace kestrova::chat::wire {
namespace {

using services::ChatDisconnectCause;
using services::ChatError;

// Kind letters. Upper case: the chat's requests and messages; lower case: the wire's own frames
// (the room service's letters). The two directions share letters.
namespace client_kind {
// Some letters exist in both directions with different layouts: 'T' from a client is a set-status
// request with an id, from the server a status push with a user name. A body therefore has to go
// to the decoder of its own direction; nothing in the bytes tells them apart.
constexpr std::uint8_t kHello = 'H';
constexpr std::uint8_t kDisconnect = 'D';
constexpr std::uint8_t kSubscribe = 'S';
constexpr std::uint8_t kUnsubscribe = 'U';
constexpr std::uint8_t kPublish = 'P';
constexpr std::uint8_t kSetStatus = 'T';
constexpr std::uint8_t kFollow = 'F';
constexpr std::uint8_t kUnfollow = 'X';
constexpr std::uint8_t kPrivate = 'M';
}  // namespace client_kind

namespace server_kind {
constexpr std::uint8_t kConnected = 'C';
constexpr std::uint8_t kDisconnected = 'D';
constexpr std::uint8_t kAck = 'A';
constexpr std::uint8_t kRefused = 'N';
constexpr std::uint8_t kChannel = 'B';
constexpr std::uint8_t kStatus = 'T';
constexpr std::uint8_t kPrivate = 'M';
}  // namespace server_kind

// These letters stand in the same switch as the chat kinds in the decoders, so a chat kind given
// the same value would be a duplicate case label there. They must also match what the room codec
// reads and writes, because it gets the whole body, kind byte included.
constexpr std::uint8_t kPing = 'i';
constexpr std::uint8_t kPong = 'o';
constexpr std::uint8_t kError = 'x';
constexpr std::uint8_t kGoodbye = 'g';

// The smallest encoded text: an empty one is just its 4-byte length. Count divides the bytes left
// by this to reject impossible counts.
constexpr std::size_t kTextMinBytes = 4;

// Appends fields to a vector owned by the caller and cannot report failure. It does not apply the
// decoder's limits on text size, list count or UTF-8, so values that break them are written here
// and refused by Reader at the other end.
class Writer {
 public:
  explicit Writer(std::vector<std::uint8_t>& out) : out_(out) {}
  void U8(std::uint8_t v) { out_.push_back(v); }
  void U16(std::uint16_t v) { Le(v); }
  void U32(std::uint32_t v) { Le(v); }
  // A 4-byte length, then the raw bytes with no terminator: "hi" becomes 02 00 00 00 68 69.
  void Text(std::string_view s) {
    assert(s.size() <= std::numeric_limits<std::uint32_t>::max());
    U32(static_cast<std::uint32_t>(s.size()));
    out_.insert(out_.end(), s.begin(), s.end());
  }
  // The presence byte keeps an absent text apart from an empty one: absent is the single byte 0,
  // empty is 1 followed by four zero length bytes.
  void OptionalText(const std::optional<std::string>& s) {
    U8(s ? 1 : 0);
    if (s) Text(*s);
  }
  void List(const std::vector<std::string>& names) {
    U32(static_cast<std::uint32_t>(names.size()));
    for (const auto& n : names) Text(n);
  }

 private:
  // Shifting puts the low byte first whatever the host's byte order: the 16-bit value 0x0102 is
  // written as 02 01.
  template <class T>
  void Le(T v) {
    for (std::size_t i = 0; i < sizeof(T); ++i)
      out_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  }
  std::vector<std::uint8_t>& out_;
};

// Writes a frame: a length header, then what `body` writes.
template <class F>
void Framed(std::vector<std::uint8_t>& out, F&& body) {
  // The vector may already hold earlier frames, so every position is taken relative to this start.
  // It is kept as an index because the body's appends can reallocate the storage and would
  // invalidate a pointer.
  const std::size_t start = out.size();
  // The length is known only after the body has been written, so room for the header is reserved
  // now and filled in at the end.
  out.resize(start + rooms::wire::kFrameHeaderBytes);
  Writer w(out);
  body(w);
  // Counts the kind byte and the fields but not the header itself: an ack is one kind byte and a
  // 4-byte id, so its length is 5.
  const auto length =
      static_cast<std::uint32_t>(out.size() - start - rooms::wire::kFrameHeaderBytes);
  for (std::size_t i = 0; i < rooms::wire::kFrameHeaderBytes; ++i)
    out[start + i] = static_cast<std::uint8_t>(length >> (8 * i));
}

// Writes the kind byte, then the fields in exactly the order DecodeClientFrame reads them; the two
// have to change together. The visitor has no catch-all, so a new alternative in Request does not
// compile until it gets a layout here.
void PutRequest(Writer& w, const Request& request) {
  namespace k = client_kind;
  struct Visitor {
    Writer& w;
    // The overload has to exist because std::visit needs one for every alternative. The hello
    // written by Append carries the connect data together with the protocol version.
    void operator()(const ConnectRequest&) {
      assert(false && "a connect request travels only inside the hello");
    }
    void operator()(const DisconnectRequest&) { w.U8(k::kDisconnect); }
    void operator()(const SubscribeRequest& r) {
      w.U8(k::kSubscribe);
      w.U32(r.id);
      w.List(r.channels);
    }
    void operator()(const UnsubscribeRequest& r) {
      w.U8(k::kUnsubscribe);
      w.U32(r.id);
      w.List(r.channels);
    }
    void operator()(const PublishRequest& r) {
      w.U8(k::kPublish);
      w.U32(r.id);
      w.Text(r.channel);
      w.Text(r.text);
    }
    void operator()(const SetStatusRequest& r) {
      w.U8(k::kSetStatus);
      w.U32(r.id);
      // Out of range travels as is (clamped to 16 bits) for the core to refuse.
      w.U16(static_cast<std::uint16_t>(std::clamp(r.status, 0, 0xFFFF)));
      w.OptionalText(r.message);
    }
    void operator()(const FollowRequest& r) {
      w.U8(k::kFollow);
      w.U32(r.id);
      w.List(r.users);
    }
    void operator()(const UnfollowRequest& r) {
      w.U8(k::kUnfollow);
      w.U32(r.id);
      w.List(r.users);
    }
    void operator()(const PrivateMessageRequest& r) {
      w.U8(k::kPrivate);
      w.U32(r.id);
      w.Text(r.to);
      w.Text(r.text);
    }
  };
  std::visit(Visitor{w}, request);
}

// The server's counterpart of PutRequest, mirrored field by field in DecodeServerFrame. Only the
// ack and the refusal carry a request id, since the other messages answer no particular request.
void PutMessage(Writer& w, const Message& message) {
  namespace k = server_kind;
  struct Visitor {
    Writer& w;
    void operator()(const ConnectedMessage& m) {
      w.U8(k::kConnected);
      w.Text(m.userId);
    }
    void operator()(const DisconnectedMessage& m) {
      w.U8(k::kDisconnected);
      // The enumerator's number is what travels, so reordering the causes changes the protocol.
      // The same goes for the error in a refusal.
      w.U8(static_cast<std::uint8_t>(m.cause));
    }
    void operator()(const AckMessage& m) {
      w.U8(k::kAck);
      w.U32(m.id);
    }
    void operator()(const RefusedMessage& m) {
      w.U8(k::kRefused);
      w.U32(m.id);
      w.U8(static_cast<std::uint8_t>(m.error));
      w.Text(m.text);
    }
    void operator()(const ChannelMessage& m) {
      w.U8(k::kChannel);
      w.Text(m.channel);
      w.Text(m.sender);
      w.Text(m.text);
    }
    void operator()(const StatusMessage& m) {
      w.U8(k::kStatus);
      w.Text(m.user);
      w.U16(static_cast<std::uint16_t>(m.status));
      w.OptionalText(m.message);
    }
    void operator()(const PrivateMessage& m) {
      w.U8(k::kPrivate);
      w.Text(m.sender);
      w.Text(m.text);
    }
  };
  std::visit(Visitor{w}, message);
}

bool ValidUtf8(std::string_view s) {
  // The room codec's check: a text is sendable there when it is UTF-8 within the same limit.
  return rooms::wire::IsSendableText(s);
}

// A cursor over one frame body that stops at the first failure: from then on every read returns
// false and the recorded fault stays. That lets callers chain reads with || in wire order and
// return once, without looking at which field failed.
class Reader {
 public:
  // The bytes, the fault and the frame name are borrowed, not copied, so they must outlive the
  // reader. Decoded texts are copied out and do not depend on the body afterwards.
  Reader(std::span<const std::uint8_t> body, Fault& fault, const char* frame)
      : data_(body), fault_(fault), frame_(frame) {}

  // Returns false in every case so that a check can end with "return Fail(...)". The text names
  // frame, field and problem: a publish body of 3 bytes gives "publish: id: frame ends at byte 3
  // inside a 4-byte field".
  bool Fail(ErrorCode code, std::string_view what, const std::string& problem) {
    if (!ok_) return false;
    ok_ = false;
    fault_ = {code, std::string(frame_) + ": " + std::string(what) + ": " + problem};
    return false;
  }
  bool U8(std::uint8_t& v, std::string_view what) { return Le(v, what); }
  bool U16(std::uint16_t& v, std::string_view what) { return Le(v, what); }
  bool U32(std::uint32_t& v, std::string_view what) { return Le(v, what); }
  // Accepts the byte values from 0 up to `last`, so it suits enums numbered from 0 without gaps,
  // with `last` the highest enumerator. The target is left unchanged when the value is refused.
  template <class E>
  bool Enum(E& v, E last, std::string_view what) {
    std::uint8_t b = 0;
    if (!U8(b, what)) return false;
    if (b > static_cast<std::uint8_t>(last))
      return Fail(ErrorCode::Malformed, what, "value " + std::to_string(b) + " out of range");
    v = static_cast<E>(b);
    return true;
  }
  bool Text(std::string& s, std::string_view what) {
    std::uint32_t length = 0;
    if (!U32(length, what)) return false;
    // The limit comes before the check against the bytes left, so an oversized claim is reported
    // as TooLarge even when the frame is also too short to hold it.
    if (length > kMaxTextBytes)
      return Fail(ErrorCode::TooLarge, what,
                  "text of " + std::to_string(length) + " bytes over the limit of " +
                      std::to_string(kMaxTextBytes));
    // Compares the length with what is left instead of adding it to the position, so the sum
    // cannot overflow and the view below stays inside the body.
    if (length > Remaining())
      return Fail(ErrorCode::Malformed, what,
                  "text of " + std::to_string(length) + " bytes but " +
                      std::to_string(Remaining()) + " left");
    std::string_view text(reinterpret_cast<const char*>(data_.data() + pos_), length);
    // The size has already been checked, so a false result here is reported as bad UTF-8. That
    // reading holds as long as the room codec's limit is not below kMaxTextBytes.
    if (!ValidUtf8(text)) return Fail(ErrorCode::Malformed, what, "text is not UTF-8");
    s.assign(text);
    pos_ += length;
    return true;
  }
  bool OptionalText(std::optional<std::string>& s, std::string_view what) {
    std::uint8_t present = 0;
    if (!U8(present, what)) return false;
    // Any other nonzero byte is refused too, so that a present text has just one encoding.
    if (present > 1)
      return Fail(ErrorCode::Malformed, what,
                  "presence byte " + std::to_string(present) + " (0 absent, 1 present)");
    if (present == 0) {
      s.reset();
      return true;
    }
    // Creates an empty string for Text to fill. If Text fails, the optional is left holding that
    // empty string, and the decoders discard the whole value.
    return Text(s.emplace(), what);
  }
  // Reads an entry count and bounds it before the caller allocates or loops. `minBytes` is the
  // smallest encoded size of one entry and must not be zero, as it is a divisor. With 12 bytes
  // left and 4 per entry, a count of 3 passes and 4 is refused.
  bool Count(std::size_t& n, std::size_t cap, std::size_t minBytes, std::string_view what) {
    std::uint32_t c = 0;
    if (!U32(c, what)) return false;
    if (c > cap)
      return Fail(ErrorCode::TooLarge, what,
                  std::to_string(c) + " entries over the limit of " + std::to_string(cap));
    if (c > Remaining() / minBytes)
      return Fail(ErrorCode::Malformed, what,
                  std::to_string(c) + " entries cannot fit in the " + std::to_string(Remaining()) +
                      " bytes left");
    n = c;
    return true;
  }
  bool List(std::vector<std::string>& names, std::string_view what) {
    std::size_t n = 0;
    if (!Count(n, kMaxListCount, kTextMinBytes, what)) return false;
    // Count has already tied n to the bytes present, so a short frame cannot claim a huge list and
    // cause a large allocation.
    names.resize(n);
    for (auto& name : names)
      if (!Text(name, what)) return false;
    return true;
  }
  // Belongs after the last field. It refuses leftover bytes, and after an earlier failure it
  // returns false without replacing that fault.
  bool End() {
    if (!ok_) return false;
    if (Remaining() == 0) return true;
    return Fail(ErrorCode::Malformed, "after the last field",
                std::to_string(Remaining()) + " trailing bytes");
  }

 private:
  // The subtraction is unsigned and the position starts at 1, so an empty body would wrap around.
  // Both decoders refuse an empty body before they make a Reader.
  std::size_t Remaining() const { return data_.size() - pos_; }
  template <class T>
  bool Le(T& v, std::string_view what) {
    if (!ok_) return false;
    if (Remaining() < sizeof(T))
      return Fail(ErrorCode::Malformed, what,
                  "frame ends at byte " + std::to_string(data_.size()) + " inside a " +
                      std::to_string(sizeof(T)) + "-byte field");
    // Each byte is widened to 64 bits before the shift; as a plain int, a high byte shifted by 24
    // could run into the sign bit. Bytes 02 01 give 0x0102.
    std::uint64_t x = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i)
      x |= static_cast<std::uint64_t>(data_[pos_ + i]) << (8 * i);
    v = static_cast<T>(x);
    pos_ += sizeof(T);
    return true;
  }

  std::span<const std::uint8_t> data_;
  Fault& fault_;
  const char* frame_;
  std::size_t pos_ = 1;  // after the kind byte
  bool ok_ = true;
};

// Names a kind byte for fault texts: 'Q' gives "'Q' (0x51)", while the byte 7 gives only "0x07".
std::string KindText(std::uint8_t kind) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s = "0x";
  s += kHex[kind >> 4];
  s += kHex[kind & 0xF];
  // The range is printable ASCII without the space, so control bytes from the peer are not copied
  // raw into the fault text.
  if (kind >= 0x21 && kind <= 0x7E)
    s = "'" + std::string(1, static_cast<char>(kind)) + "' (" + s + ")";
  return s;
}

std::optional<ClientFrame> UnknownKind(std::uint8_t kind, const char* direction, Fault& fault) {
  fault = {ErrorCode::UnknownKind,
           std::string("unknown ") + direction + " frame kind " + KindText(kind)};
  return std::nullopt;
}

// One decoder for the four requests made of an id and a list of names. `name` is the frame's name
// and `what` the list's name in fault texts.
template <class R>
std::optional<ClientFrame> ReadNames(std::span<const std::uint8_t> body, Fault& fault,
                                     const char* name, const char* what) {
  Reader r(body, fault, name);
  R request;
  if (!r.U32(request.id, "id")) return std::nullopt;
  // The list is called `channels` in two of the requests and `users` in the other two. The choice
  // is made at compile time, and the discarded branch is not instantiated, so R needs only one of
  // the members.
  std::vector<std::string>* names = nullptr;
  if constexpr (requires { request.channels; })
    names = &request.channels;
  else
    names = &request.users;
  if (!r.List(*names, what) || !r.End()) return std::nullopt;
  return ClientFrame{Request{std::move(request)}};
}

}  // namespace

// Hello and requests are framed here, after whatever the vector already holds. Ping and pong go to
// the room codec as complete frames, so they must not be wrapped in Framed as well.
void Append(const ClientFrame& frame, std::vector<std::uint8_t>& out) {
  struct Visitor {
    std::vector<std::uint8_t>& out;
    void operator()(const HelloFrame& f) {
      Framed(out, [&f](Writer& w) {
        w.U8(client_kind::kHello);
        // The version has to stay the first field after the kind: DecodeClientFrame reads it
        // before it relies on the rest of the layout.
        w.U16(f.protocolVersion);
        w.Text(f.connect.appId);
        w.Text(f.connect.appVersion);
        w.Text(f.connect.auth.userId);
        w.U32(static_cast<std::uint32_t>(f.connect.auth.parameters.size()));
        // The container's iteration order supplies the ascending keys that the decoder insists on;
        // an unordered container would produce hellos that it refuses.
        for (const auto& [key, value] : f.connect.auth.parameters) {
          w.Text(key);
          w.Text(value);
        }
      });
    }
    void operator()(const Request& r) { AppendRequest(r, out); }
    void operator()(const PingFrame& f) { rooms::wire::Append(rooms::wire::ClientFrame{f}, out); }
    void operator()(const PongFrame& f) { rooms::wire::Append(rooms::wire::ClientFrame{f}, out); }
  };
  std::visit(Visitor{out}, frame);
}

void Append(const ServerFrame& frame, std::vector<std::uint8_t>& out) {
  // Message is the only alternative with a chat layout. The others are rewrapped as the room
  // service's ServerFrame, and a new alternative lands in that branch unless it gets its own.
  std::visit(
      [&out](const auto& f) {
        if constexpr (std::is_same_v<std::decay_t<decltype(f)>, Message>)
          AppendMessage(f, out);
        else
          rooms::wire::Append(rooms::wire::ServerFrame{f}, out);
      },
      frame);
}

// For a caller that holds a bare Request, with no ClientFrame to build. A ConnectRequest must not
// come this way; it goes as a HelloFrame through Append.
void AppendRequest(const Request& request, std::vector<std::uint8_t>& out) {
  Framed(out, [&request](Writer& w) { PutRequest(w, request); });
}

void AppendMessage(const Message& message, std::vector<std::uint8_t>& out) {
  Framed(out, [&message](Writer& w) { PutMessage(w, message); });
}

// Takes one frame body without its length header. On failure it returns nullopt with `fault`
// filled in. It judges form only: whether a status, channel or user makes sense is left to the
// core.
std::optional<ClientFrame> DecodeClientFrame(std::span<const std::uint8_t> body, Fault& fault) {
  if (body.empty()) {
    fault = {ErrorCode::Malformed, "an empty frame body (no kind)"};
    return std::nullopt;
  }
  namespace k = client_kind;
  switch (body[0]) {
    case k::kHello: {
      Reader r(body, fault, "hello");
      HelloFrame f;
      // The version is checked before anything else: the rest may be another version's layout.
      if (!r.U16(f.protocolVersion, "protocol version")) return std::nullopt;
      if (f.protocolVersion != kProtocolVersion) {
        // Set directly because the reader itself has not failed: the two bytes were read
        // correctly, only their value is unacceptable. A peer with another layout thus gets
        // VersionMismatch and not a misleading Malformed.
        fault = {ErrorCode::VersionMismatch,
                 "the client speaks chat protocol version " + std::to_string(f.protocolVersion) +
                     ", this server speaks version " + std::to_string(kProtocolVersion)};
        return std::nullopt;
      }
      std::size_t parameters = 0;
      // Each parameter is two texts, hence at least 8 bytes: with 17 bytes left, a count of 2
      // passes and 3 is refused before the loop starts.
      if (!r.Text(f.connect.appId, "app id") || !r.Text(f.connect.appVersion, "app version") ||
          !r.Text(f.connect.auth.userId, "user id") ||
          !r.Count(parameters, kMaxAuthParameterCount, 2 * kTextMinBytes, "auth parameters"))
        return std::nullopt;
      for (std::size_t i = 0; i < parameters; ++i) {
        std::string key, value;
        if (!r.Text(key, "auth parameter key") || !r.Text(value, "auth parameter value"))
          return std::nullopt;
        // In ascending order, as the encoder writes them, so a key cannot come twice.
        if (!f.connect.auth.parameters.empty() &&
            key <= f.connect.auth.parameters.rbegin()->first) {
          // Called only to record the fault. An equal key ends here as well as a smaller one, so
          // the emplace below always inserts.
          r.Fail(ErrorCode::Malformed, "auth parameters", "keys not in ascending order");
          return std::nullopt;
        }
        f.connect.auth.parameters.emplace(std::move(key), std::move(value));
      }
      if (!r.End()) return std::nullopt;
      return ClientFrame{std::move(f)};
    }
    case kPing:
    case kPong: {
      // The room codec parses the body from its kind byte on and fills the same fault, so a
      // failure is passed on as it is.
      auto common = rooms::wire::DecodeClientFrame(body, fault);
      if (!common) return std::nullopt;
      if (auto* ping = std::get_if<PingFrame>(&*common)) return ClientFrame{*ping};
      return ClientFrame{std::get<PongFrame>(*common)};
    }
    case k::kDisconnect: {
      // A disconnect has neither id nor fields: its body is the kind byte alone, and End refuses
      // anything after it.
      Reader r(body, fault, "disconnect");
      if (!r.End()) return std::nullopt;
      return ClientFrame{Request{DisconnectRequest{}}};
    }
    case k::kSubscribe:
      return ReadNames<SubscribeRequest>(body, fault, "subscribe", "channels");
    case k::kUnsubscribe:
      return ReadNames<UnsubscribeRequest>(body, fault, "unsubscribe", "channels");
    case k::kFollow:
      return ReadNames<FollowRequest>(body, fault, "follow", "users");
    case k::kUnfollow:
      return ReadNames<UnfollowRequest>(body, fault, "unfollow", "users");
    case k::kPublish: {
      Reader r(body, fault, "publish");
      PublishRequest p;
      if (!r.U32(p.id, "id") || !r.Text(p.channel, "channel") || !r.Text(p.text, "text") ||
          !r.End())
        return std::nullopt;
      return ClientFrame{Request{std::move(p)}};
    }
    case k::kSetStatus: {
      Reader r(body, fault, "set status");
      SetStatusRequest s;
      // The wire field is 16 bits while the request holds an int, so the value is read into a
      // local and widened. Its range is not checked here.
      std::uint16_t status = 0;
      if (!r.U32(s.id, "id") || !r.U16(status, "status") || !r.OptionalText(s.message, "message") ||
          !r.End())
        return std::nullopt;
      s.status = status;
      return ClientFrame{Request{std::move(s)}};
    }
    case k::kPrivate: {
      Reader r(body, fault, "private message");
      PrivateMessageRequest p;
      if (!r.U32(p.id, "id") || !r.Text(p.to, "to") || !r.Text(p.text, "text") || !r.End())
        return std::nullopt;
      return ClientFrame{Request{std::move(p)}};
    }
    default:
      return UnknownKind(body[0], "client", fault);
  }
}

std::optional<ServerFrame> DecodeServerFrame(std::span<const std::uint8_t> body, Fault& fault) {
  if (body.empty()) {
    fault = {ErrorCode::Malformed, "an empty frame body (no kind)"};
    return std::nullopt;
  }
  namespace k = server_kind;
  switch (body[0]) {
    case kPing:
    case kPong:
    case kError:
    case kGoodbye: {
      auto common = rooms::wire::DecodeServerFrame(body, fault);
      if (!common) return std::nullopt;
      // The room's frame variant and the chat's are different types, so the value is unpacked and
      // moved into the chat's. The branch for rooms::Message is needed for compilation, because
      // the visitor must handle every alternative and that one is not converted to a ServerFrame.
      return std::visit(
          [](auto& f) -> std::optional<ServerFrame> {
            if constexpr (std::is_same_v<std::decay_t<decltype(f)>, rooms::Message>)
              return std::nullopt;  // not reached: these kinds are never room messages
            else
              return ServerFrame{std::move(f)};
          },
          *common);
    }
    case k::kConnected: {
      Reader r(body, fault, "connected");
      ConnectedMessage m;
      if (!r.Text(m.userId, "user id") || !r.End()) return std::nullopt;
      return ServerFrame{Message{std::move(m)}};
    }
    case k::kDisconnected: {
      Reader r(body, fault, "disconnected");
      DisconnectedMessage m;
      // Flooding marks the highest cause accepted. A cause added after it must replace it here, or
      // clients will refuse the whole frame as malformed. The bound on a refusal's error works the
      // same way.
      if (!r.Enum(m.cause, ChatDisconnectCause::Flooding, "cause") || !r.End()) return std::nullopt;
      return ServerFrame{Message{m}};
    }
    case k::kAck: {
      Reader r(body, fault, "ack");
      AckMessage m;
      if (!r.U32(m.id, "id") || !r.End()) return std::nullopt;
      return ServerFrame{Message{m}};
    }
    case k::kRefused: {
      Reader r(body, fault, "refused");
      RefusedMessage m;
      if (!r.U32(m.id, "id") || !r.Enum(m.error, ChatError::Invalid, "error") ||
          !r.Text(m.text, "text") || !r.End())
        return std::nullopt;
      return ServerFrame{Message{std::move(m)}};
    }
    case k::kChannel: {
      Reader r(body, fault, "channel message");
      ChannelMessage m;
      if (!r.Text(m.channel, "channel") || !r.Text(m.sender, "sender") || !r.Text(m.text, "text") ||
          !r.End())
        return std::nullopt;
      return ServerFrame{Message{std::move(m)}};
    }
    case k::kStatus: {
      Reader r(body, fault, "status");
      StatusMessage m;
      std::uint16_t status = 0;
      if (!r.Text(m.user, "user") || !r.U16(status, "status") ||
          !r.OptionalText(m.message, "message") || !r.End())
        return std::nullopt;
      m.status = status;
      return ServerFrame{Message{std::move(m)}};
    }
    case k::kPrivate: {
      Reader r(body, fault, "private message");
      PrivateMessage m;
      if (!r.Text(m.sender, "sender") || !r.Text(m.text, "text") || !r.End()) return std::nullopt;
      return ServerFrame{Message{std::move(m)}};
    }
    default:
      // UnknownKind returns an optional ClientFrame and so cannot serve here; the fault is built
      // in place with the same wording.
      fault = {ErrorCode::UnknownKind, "unknown server frame kind " + KindText(body[0])};
      return std::nullopt;
  }
}

// Applies the same two conditions as Reader::Text, so a sender can find out beforehand whether the
// other end will take a text. The limit counts bytes, not characters: "é" encoded as C3 A9 uses
// two.
bool IsSendableText(std::string_view text) {
  return text.size() <= kMaxTextBytes && ValidUtf8(text);
}

}  // namespace kestrova::chat::wire
