// The room service's wire codec: typed frames to little-endian bytes and back (the layout of
// every kind is in docs/protocol.md, "The room service on the wire"). The encoder appends to the
// caller's buffer; the decoder checks every length, count, tag and enum value against what is
// left of the frame and the limits of wire.h, and accepts only the bytes its own encoder would
// write, so whatever it returns re-encodes to the same frame.
#include "server/rooms/wire.h"

#include <bit>
#include <cassert>
#include <cmath>
#include <limits>
#include <string>
#include <utility>

namespace kestrova::rooms::wire {
namespace {

// Writer::I32 takes a std::int32_t while the typed fields are plain ints. On a platform with a
// wider int the encoder would drop the high bits without notice, so the build stops instead.
static_assert(sizeof(int) == 4, "actor numbers and other ints travel as 32-bit integers");

// Kind letters. Upper case: room requests and messages (the hello carries the connect request);
// lower case: the wire's own frames. The two directions share letters.
namespace client_kind {
// A letter must be unique among the client kinds, and the compiler does not catch every clash. The
// hello, ping and pong are matched in DecodeClientFrame before ReadRequest sees the kind, so a
// request given one of their letters would compile but never reach its own case.
constexpr std::uint8_t kHello = 'H';
constexpr std::uint8_t kDisconnect = 'D';
constexpr std::uint8_t kJoinLobby = 'L';
constexpr std::uint8_t kCreateRoom = 'C';
constexpr std::uint8_t kJoinRoom = 'J';
constexpr std::uint8_t kJoinRandom = 'R';
constexpr std::uint8_t kLeaveRoom = 'Q';
constexpr std::uint8_t kRaiseEvent = 'E';
constexpr std::uint8_t kSetRoomFlags = 'F';
constexpr std::uint8_t kSetPlayerProperties = 'P';
constexpr std::uint8_t kInstantiate = 'O';
constexpr std::uint8_t kBackground = 'B';
}  // namespace client_kind

namespace server_kind {
// 'C' means connected here and create-room in client_kind, so a body can be decoded only by
// someone who knows which side sent it. That is why there are two decode functions rather than
// one.
constexpr std::uint8_t kConnected = 'C';
constexpr std::uint8_t kDisconnected = 'D';
constexpr std::uint8_t kJoinedLobby = 'L';
constexpr std::uint8_t kLeftLobby = 'U';
constexpr std::uint8_t kRoomList = 'R';
constexpr std::uint8_t kEnteredRoom = 'J';
constexpr std::uint8_t kRoomRequestFailed = 'N';
constexpr std::uint8_t kLeftRoom = 'Q';
constexpr std::uint8_t kPlayerEntered = 'A';
constexpr std::uint8_t kPlayerLeft = 'G';
constexpr std::uint8_t kMasterSwitched = 'M';
constexpr std::uint8_t kEvent = 'E';
constexpr std::uint8_t kRoomFlags = 'F';
constexpr std::uint8_t kPlayerProperties = 'P';
constexpr std::uint8_t kObjectCreated = 'O';
// The error and goodbye frames are not Message alternatives. They are written in Append and
// matched in DecodeServerFrame, before the kind is passed on to ReadMessage.
constexpr std::uint8_t kError = 'x';
constexpr std::uint8_t kGoodbye = 'g';
}  // namespace server_kind

// Ping and pong travel both ways under the same letters, so these two must stay clear of the
// letters in both namespaces above.
constexpr std::uint8_t kPing = 'i';
constexpr std::uint8_t kPong = 'o';

// Tags of an event content or a property value.
constexpr std::uint8_t kTagNone = 'N';
// None is the tag alone, 1 byte. An int is the tag and 4 bytes, 5 in all. A text is the tag, a
// 4-byte length and its bytes, so "abc" takes 1 + 4 + 3 = 8.
constexpr std::uint8_t kTagInt = 'I';
constexpr std::uint8_t kTagText = 'T';

// Smallest encoding of one element of a counted list, so a count can be checked against the
// bytes that are left before anything is allocated for it.
constexpr std::size_t kTextMinBytes = 4;
// The shortest property is an empty key (its 4-byte length) followed by the None tag, 5 bytes.
// These minimums may be lower than the true smallest encoding but never higher, or Reader::Count
// would refuse a valid list.
constexpr std::size_t kPropertyMinBytes = kTextMinBytes + 1;
constexpr std::size_t kAuthParameterMinBytes = 2 * kTextMinBytes;
// Actor number, empty name, and a property count of 0: 4 + 4 + 4 = 12 bytes.
constexpr std::size_t kPlayerMinBytes = 4 + kTextMinBytes + 4;
constexpr std::size_t kObjectMinBytes = 4 + kTextMinBytes + 4;
// In the order Put writes them: empty name 4, player count 4, maximum 4, open 1, visible 1,
// property count 4, which makes 18 bytes. Taking a field out of RoomInfo's encoding means lowering
// this too.
constexpr std::size_t kRoomInfoMinBytes = kTextMinBytes + 4 + 4 + 1 + 1 + 4;

// ---------------------------------------------------------------------------------------------
// Encoding.

class Writer {
 public:
  // Keeps a reference to the caller's buffer and appends at its end, so bytes already there are
  // left alone and the buffer must outlive the writer.
  explicit Writer(std::vector<std::uint8_t>& out) : out_(out) {}

  void U8(std::uint8_t v) { out_.push_back(v); }
  void U16(std::uint16_t v) { Le(v); }
  void U32(std::uint32_t v) { Le(v); }
  void U64(std::uint64_t v) { Le(v); }
  // The cast keeps the two's complement bits, so -1 goes out as FF FF FF FF and Reader::I32 turns
  // it back into -1. It also lets Le shift an unsigned value.
  void I32(std::int32_t v) { Le(static_cast<std::uint32_t>(v)); }
  // The exact bit pattern travels, so no precision is lost. Nothing is checked here, while
  // Reader::Seconds refuses negative, infinite and NaN values, so the caller has to supply a
  // finite timeout of 0 or more.
  void F32(float v) { Le(std::bit_cast<std::uint32_t>(v)); }
  void Bool(bool v) { U8(v ? 1 : 0); }
  // Guards only the width of the field. The decoder's limits on list sizes are not applied on this
  // side: a longer list is written, and the receiver answers it with a TooLarge fault.
  void Count(std::size_t n) {
    assert(n <= std::numeric_limits<std::uint32_t>::max() && "a count beyond 32 bits");
    U32(static_cast<std::uint32_t>(n));
  }
  // The length counts bytes, not characters: "é" in UTF-8 is 2 bytes and takes 4 + 2 = 6 on the
  // wire. Neither length limit nor UTF-8 form is checked here; IsSendableText tests both for a
  // caller that needs to know beforehand.
  void Text(std::string_view s) {
    Count(s.size());
    out_.insert(out_.end(), s.begin(), s.end());
  }
  // Absent and empty stay distinct: an absent text is the single byte 0, a present empty one is
  // the byte 1 and a length of 0, 5 bytes in all.
  void OptionalText(const std::optional<std::string>& s) {
    Bool(s.has_value());
    if (s) Text(*s);
  }
  void OptionalBool(std::optional<bool> b) {
    Bool(b.has_value());
    if (b) Bool(*b);
  }

 private:
  template <class T>
  void Le(T v) {
    // Takes the low byte first by shifting, which gives the same bytes on a host of either byte
    // order: the 16-bit value 0x1234 becomes 34 12.
    for (std::size_t i = 0; i < sizeof(T); ++i)
      out_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  }

  std::vector<std::uint8_t>& out_;
};

// Serves property values and event contents alike, since both have kind, intValue and text. Only
// the member that kind selects is written, so a leftover text in an Int value does not travel. The
// switch has no default: a new kind without a case would write no tag at all and shift everything
// after it, so it needs a case here and in ReadTagged.
template <class Value>
void PutTagged(Writer& w, const Value& v) {
  switch (v.kind) {
    case Value::Kind::None:
      w.U8(kTagNone);
      return;
    case Value::Kind::Int:
      w.U8(kTagInt);
      w.I32(v.intValue);
      return;
    case Value::Kind::Text:
      w.U8(kTagText);
      w.Text(v.text);
      return;
  }
}

// The entries go out in the map's own ascending key order, and the decoder depends on it: InOrder
// refuses a list whose keys are not strictly ascending. A container with another iteration order
// would produce frames the other end rejects.
void Put(Writer& w, const services::Properties& properties) {
  w.Count(properties.size());
  for (const auto& [key, value] : properties) {
    w.Text(key);
    PutTagged(w, value);
  }
}

// The field order here is the layout itself, as no names or field tags are sent. It has to match
// the Read overload for AuthValues step by step; the same holds for each Put and Read pair below.
void Put(Writer& w, const services::AuthValues& auth) {
  w.U8(static_cast<std::uint8_t>(auth.type));
  w.Count(auth.parameters.size());
  for (const auto& [key, value] : auth.parameters) {
    w.Text(key);
    w.Text(value);
  }
  w.Text(auth.userId);
}

// The lobby-listed keys are a sequence rather than a map: their order is kept as given, and the
// decoder checks them neither for order nor for duplicates. The property map at the end does get
// that check.
void Put(Writer& w, const services::RoomOptions& options) {
  w.I32(options.maxPlayers);
  w.Bool(options.isOpen);
  w.Bool(options.isVisible);
  w.Count(options.lobbyListedKeys.size());
  for (const auto& key : options.lobbyListedKeys) w.Text(key);
  Put(w, options.properties);
}

void Put(Writer& w, const services::RoomInfo& info) {
  w.Text(info.name);
  w.I32(info.playerCount);
  w.I32(info.maxPlayers);
  w.Bool(info.isOpen);
  w.Bool(info.isVisible);
  Put(w, info.properties);
}

// The master-client and local flags are the receiver's to set, so they do not travel.
void PutPlayer(Writer& w, int actor, const services::PlayerInfo& player) {
  // The actor number is passed separately because a room view holds its players in a map and
  // writes the map key. The decoder reads this one number into player.actorNumber and uses it as
  // the key too.
  w.I32(actor);
  w.Text(player.name);
  Put(w, player.properties);
}

// The receiver sets isMine.
void Put(Writer& w, const services::NetworkObject& object) {
  w.I32(object.id);
  w.Text(object.templateName);
  w.I32(object.ownerActor);
}

// The kind must be the first byte of the body, since the decoders pick the layout from body[0].
// With the 8-byte serial this prefix is 9 bytes.
void PutRoom(Writer& w, std::uint8_t kind, RoomSerial room) {
  w.U8(kind);
  w.U64(room);
}

// Server messages add the sequence number behind the serial, a prefix of 1 + 8 + 8 = 17 bytes.
// Client requests use PutRoom alone, as they name a room but have no place in its sequence.
void PutRoomScoped(Writer& w, std::uint8_t kind, RoomSerial room, RoomSeq seq) {
  PutRoom(w, kind, room);
  w.U64(seq);
}

// The version stands directly behind the kind, ahead of all text, so that a receiver can compare
// it before it reads fields whose layout may differ between versions.
void PutConnect(Writer& w, std::uint16_t version, const ConnectRequest& connect) {
  w.U8(client_kind::kHello);
  w.U16(version);
  w.Text(connect.appId);
  w.Text(connect.region);
  w.Text(connect.gameVersion);
  Put(w, connect.auth);
}

void PutRequest(Writer& w, const Request& request) {
  namespace k = client_kind;
  // There is one overload for each Request alternative and no catch-all, so a new request type
  // fails to compile in std::visit until it is given an encoding. The decoder gives no such
  // warning: ReadRequest needs its case added by hand.
  struct Visitor {
    Writer& w;
    // A connect request travels only as the hello, with this end's version.
    void operator()(const ConnectRequest& q) { PutConnect(w, kProtocolVersion, q); }
    void operator()(const DisconnectRequest&) { w.U8(k::kDisconnect); }
    void operator()(const JoinLobbyRequest&) { w.U8(k::kJoinLobby); }
    void operator()(const CreateRoomRequest& q) {
      w.U8(k::kCreateRoom);
      w.OptionalText(q.name);
      Put(w, q.options);
      w.Text(q.playerName);
      Put(w, q.playerProperties);
    }
    void operator()(const JoinRoomRequest& q) {
      w.U8(k::kJoinRoom);
      w.Text(q.name);
      w.Text(q.playerName);
      Put(w, q.playerProperties);
    }
    void operator()(const JoinRandomRequest& q) {
      w.U8(k::kJoinRandom);
      Put(w, q.expected);
      w.Text(q.playerName);
      Put(w, q.playerProperties);
    }
    void operator()(const LeaveRoomRequest& q) { PutRoom(w, k::kLeaveRoom, q.room); }
    void operator()(const RaiseEventRequest& q) {
      PutRoom(w, k::kRaiseEvent, q.room);
      w.U8(q.code);
      PutTagged(w, q.content);
    }
    // Each flag has three states: unchanged is 0, false is 1 0 and true is 1 1. Closing a room
    // without touching its visibility sends 01 00 00 after the prefix, 9 + 3 = 12 bytes in all.
    void operator()(const SetRoomFlagsRequest& q) {
      PutRoom(w, k::kSetRoomFlags, q.room);
      w.OptionalBool(q.open);
      w.OptionalBool(q.visible);
    }
    void operator()(const SetPlayerPropertiesRequest& q) {
      PutRoom(w, k::kSetPlayerProperties, q.room);
      Put(w, q.changes);
    }
    void operator()(const InstantiateRequest& q) {
      PutRoom(w, k::kInstantiate, q.room);
      w.Text(q.templateName);
    }
    void operator()(const BackgroundRequest& q) {
      w.U8(k::kBackground);
      w.Bool(q.background);
      w.F32(q.timeoutSeconds);
    }
  };
  std::visit(Visitor{w}, request);
}

void PutMessage(Writer& w, const Message& message) {
  namespace k = server_kind;
  struct Visitor {
    Writer& w;
    void operator()(const ConnectedMessage&) { w.U8(k::kConnected); }
    void operator()(const DisconnectedMessage& m) {
      w.U8(k::kDisconnected);
      w.U8(static_cast<std::uint8_t>(m.cause));
    }
    void operator()(const JoinedLobbyMessage&) { w.U8(k::kJoinedLobby); }
    void operator()(const LeftLobbyMessage&) { w.U8(k::kLeftLobby); }
    void operator()(const RoomListMessage& m) {
      w.U8(k::kRoomList);
      w.Count(m.rooms.size());
      for (const auto& room : m.rooms) Put(w, room);
    }
    void operator()(const EnteredRoomMessage& m) {
      const RoomView& v = m.view;
      // The serial and sequence sit inside the view, but they are written at the same place as in
      // the other room-scoped messages, so ReadRoomScoped can read them all.
      PutRoomScoped(w, k::kEnteredRoom, v.serial, v.seq);
      w.I32(v.localActor);
      w.I32(v.master);
      Put(w, v.info);
      // Players go out by ascending actor number, the order of the map's keys, which ReadView
      // insists on. The objects that follow keep the order of their list.
      w.Count(v.players.size());
      for (const auto& [actor, player] : v.players) PutPlayer(w, actor, player);
      w.Count(v.objects.size());
      for (const auto& object : v.objects) Put(w, object);
      w.Bool(m.created);
    }
    void operator()(const RoomRequestFailedMessage& m) {
      w.U8(k::kRoomRequestFailed);
      w.U8(static_cast<std::uint8_t>(m.request));
      w.U8(static_cast<std::uint8_t>(m.error));
      w.Text(m.message);
    }
    void operator()(const LeftRoomMessage&) { w.U8(k::kLeftRoom); }
    void operator()(const PlayerEnteredMessage& m) {
      PutRoomScoped(w, k::kPlayerEntered, m.room, m.seq);
      PutPlayer(w, m.player.actorNumber, m.player);
    }
    void operator()(const PlayerLeftMessage& m) {
      PutRoomScoped(w, k::kPlayerLeft, m.room, m.seq);
      w.I32(m.actor);
    }
    void operator()(const MasterSwitchedMessage& m) {
      PutRoomScoped(w, k::kMasterSwitched, m.room, m.seq);
      w.I32(m.master);
    }
    void operator()(const EventMessage& m) {
      PutRoomScoped(w, k::kEvent, m.room, m.seq);
      w.U8(m.code);
      w.I32(m.sender);
      PutTagged(w, m.content);
    }
    // Unlike the request, the message carries both flags in full, each as one byte, so a receiver
    // learns the resulting state without having to merge a change.
    void operator()(const RoomFlagsMessage& m) {
      PutRoomScoped(w, k::kRoomFlags, m.room, m.seq);
      w.Bool(m.open);
      w.Bool(m.visible);
    }
    void operator()(const PlayerPropertiesMessage& m) {
      PutRoomScoped(w, k::kPlayerProperties, m.room, m.seq);
      w.I32(m.owner);
      Put(w, m.changes);
    }
    void operator()(const ObjectCreatedMessage& m) {
      PutRoomScoped(w, k::kObjectCreated, m.room, m.seq);
      Put(w, m.object);
    }
  };
  std::visit(Visitor{w}, message);
}

void PutPing(Writer& w, const PingFrame& f) {
  w.U8(kPing);
  w.U32(f.id);
}
void PutPong(Writer& w, const PongFrame& f) {
  w.U8(kPong);
  w.U32(f.id);
}

// Writes a length header, the body `put` appends, then fills the header in.
template <class PutBody>
void Framed(std::vector<std::uint8_t>& out, PutBody&& put) {
  // A position rather than a pointer or iterator, because the body's appends may reallocate the
  // buffer. It need not be 0: several frames can be appended to one buffer, one after the other.
  const std::size_t start = out.size();
  // Reserves the header with zeros, since the body's length is not known until `put` has run.
  out.insert(out.end(), kFrameHeaderBytes, std::uint8_t{0});
  Writer w(out);
  put(w);
  // The length covers the body with its kind byte but not the header. A ping is 1 + 4 = 5 bytes,
  // so its header becomes 05 followed by zeros. FrameReader::Next counts the same way.
  const std::size_t length = out.size() - start - kFrameHeaderBytes;
  assert(length <= std::numeric_limits<std::uint32_t>::max() && "a frame beyond 32 bits");
  for (std::size_t i = 0; i < kFrameHeaderBytes; ++i)
    out[start + i] = static_cast<std::uint8_t>(length >> (8 * i));
}

// ---------------------------------------------------------------------------------------------
// Decoding.

bool ValidUtf8(const std::uint8_t* p, std::size_t n) {
  // Each round consumes one whole character: the lead byte fixes the length and the first bits,
  // and every following byte adds six more. An empty range is valid and `p` is then never read.
  std::size_t i = 0;
  while (i < n) {
    const std::uint8_t c = p[i];
    // ASCII stands for itself. This includes the zero byte, so a text may contain one, and its
    // length comes from the length field rather than from a terminator.
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t length = 0;
    std::uint32_t cp = 0;
    std::uint32_t least = 0;  // below it the sequence is an overlong form
    if ((c & 0xE0) == 0xC0) {
      length = 2;
      cp = c & 0x1Fu;
      least = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
      length = 3;
      cp = c & 0x0Fu;
      least = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
      length = 4;
      cp = c & 0x07u;
      least = 0x10000;
    } else {
      // What is left is a continuation byte with no lead byte before it (80 to BF) or a byte from
      // F8 up, neither of which can start a character.
      return false;
    }
    // Keeps the inner loop from reading past the end when a text stops in the middle of a
    // character. The subtraction cannot wrap, because i < n here.
    if (n - i < length) return false;
    for (std::size_t k = 1; k < length; ++k) {
      const std::uint8_t cc = p[i + k];
      if ((cc & 0xC0) != 0x80) return false;
      // For "é", C3 A9: the lead byte gives cp = 3, then (3 << 6) | 0x29 = 0xE9.
      cp = (cp << 6) | (cc & 0x3Fu);
    }
    // The bit patterns alone let through too much. C0 80 decodes to 0, below the least value of
    // 0x80 for two bytes; ED A0 80 is the surrogate 0xD800; F4 90 80 80 is 0x110000, past the last
    // code point. All three are refused here.
    if (cp < least || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += length;
  }
  return true;
}

std::string KindText(std::uint8_t kind) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s = "0x";
  s += kHex[kind >> 4];
  s += kHex[kind & 0xF];
  // Printable kinds show both forms, as in 'H' (0x48). The rest, space included, show the hex
  // alone, such as 0x07, so a fault's text holds no control characters.
  if (kind >= 0x21 && kind <= 0x7E)
    s = "'" + std::string(1, static_cast<char>(kind)) + "' (" + s + ")";
  return s;
}

// Reads one frame body. Every read checks what is left; the first failure fills the fault and
// every later read fails too, so a chain of reads stops at the first problem.
class Reader {
 public:
  // The body must not be empty: reading starts at byte 1 and Remaining would wrap around
  // otherwise. Both decoders call Empty first for this reason. The body and the fault are
  // referenced, not copied, so they must outlive the reader.
  Reader(std::span<const std::uint8_t> body, Fault& fault) : data_(body), fault_(fault) {}

  // Stores the pointer only, so the name must live as long as the reader; the callers pass string
  // literals. Set it before the first field is read, or a fault names just "frame".
  void SetFrame(const char* name) { frame_ = name; }
  std::size_t Remaining() const { return data_.size() - pos_; }

  // Returns false in every case, so a failing read can be written as `return Fail(...)`. After the
  // first failure later ones change nothing, which keeps the fault on the original problem instead
  // of one of its consequences. The detail reads frame, field, problem, for example "hello:
  // region: text is not UTF-8".
  bool Fail(ErrorCode code, std::string_view what, const std::string& problem) {
    if (!ok_) return false;
    ok_ = false;
    fault_.code = code;
    fault_.detail = std::string(frame_) + ": " + std::string(what) + ": " + problem;
    return false;
  }

  // A kind this version does not know in this direction.
  bool FailKind(const char* direction) {
    if (!ok_) return false;
    ok_ = false;
    fault_.code = ErrorCode::UnknownKind;
    fault_.detail = std::string("unknown ") + direction + " frame kind " + KindText(data_[0]);
    return false;
  }

  bool U8(std::uint8_t& v, std::string_view what) { return Le(v, what); }
  bool U16(std::uint16_t& v, std::string_view what) { return Le(v, what); }
  bool U32(std::uint32_t& v, std::string_view what) { return Le(v, what); }
  bool U64(std::uint64_t& v, std::string_view what) { return Le(v, what); }
  // Accepts the full 32-bit range, negative numbers included. The codec judges the form of a
  // number here, not whether it makes sense as an actor or a maximum.
  bool I32(int& v, std::string_view what) {
    std::uint32_t u = 0;
    if (!Le(u, what)) return false;
    v = static_cast<int>(u);
    return true;
  }
  bool Bool(bool& v, std::string_view what) {
    std::uint8_t b = 0;
    if (!U8(b, what)) return false;
    // Taking 2 as true would break the round trip, since the encoder would write it back as 1.
    if (b > 1)
      return Fail(ErrorCode::Malformed, what, "a flag of " + std::to_string(b) + " (0 or 1)");
    v = b == 1;
    return true;
  }
  // A non-negative finite number of seconds.
  bool Seconds(float& v, std::string_view what) {
    std::uint32_t bits = 0;
    if (!Le(bits, what)) return false;
    const float f = std::bit_cast<float>(bits);
    // NaN and the infinities fail the first test. Negative zero passes both, as it does not
    // compare below 0, and it re-encodes to the same bits.
    if (!std::isfinite(f) || f < 0.f)
      return Fail(ErrorCode::Malformed, what, "not a finite non-negative number");
    v = f;
    return true;
  }
  // An enum stored as one byte, valid from 0 to `last`.
  template <class E>
  bool Enum(E& v, E last, std::string_view what) {
    // Works for enums whose values run from 0 to `last` without gaps. A caller names the last
    // enumerator itself, so one added behind it is refused as out of range until that call is
    // changed.
    std::uint8_t b = 0;
    if (!U8(b, what)) return false;
    if (b > static_cast<std::uint8_t>(last))
      return Fail(ErrorCode::Malformed, what, "value " + std::to_string(b) + " out of range");
    v = static_cast<E>(b);
    return true;
  }
  // A count of elements that take at least `minBytes` each.
  bool Count(std::size_t& n, std::size_t cap, std::size_t minBytes, std::string_view what) {
    std::uint32_t c = 0;
    if (!U32(c, what)) return false;
    // The cap is tested first, so a count beyond it is reported as TooLarge even when the frame is
    // also too short to hold that many.
    if (c > cap)
      return Fail(ErrorCode::TooLarge, what,
                  std::to_string(c) + " entries over the limit of " + std::to_string(cap));
    // Dividing avoids the overflow that a product of count and size could have. With 40 bytes left
    // and 12 per player, 40 / 12 = 3, so a count of 4 is refused before the caller allocates
    // anything. Passing does not prove that the elements fit, as they may be longer than the
    // minimum; their own reads check that.
    if (c > Remaining() / minBytes)
      return Fail(ErrorCode::Malformed, what,
                  std::to_string(c) + " entries cannot fit in the " + std::to_string(Remaining()) +
                      " bytes left");
    n = c;
    return true;
  }
  bool Text(std::string& s, std::string_view what) {
    std::uint32_t length = 0;
    if (!U32(length, what)) return false;
    // Both length tests come before the bytes are touched: the limit first, as TooLarge, then what
    // the frame still holds, as Malformed.
    if (length > kMaxTextBytes)
      return Fail(ErrorCode::TooLarge, what,
                  "text of " + std::to_string(length) + " bytes over the limit of " +
                      std::to_string(kMaxTextBytes));
    if (length > Remaining())
      return Fail(ErrorCode::Malformed, what,
                  "text of " + std::to_string(length) + " bytes but " +
                      std::to_string(Remaining()) + " left");
    const std::uint8_t* p = data_.data() + pos_;
    if (!ValidUtf8(p, length)) return Fail(ErrorCode::Malformed, what, "text is not UTF-8");
    // The string is replaced and the position moved only after all checks have passed, so a
    // refused text leaves `s` as it was.
    s.assign(reinterpret_cast<const char*>(p), length);
    pos_ += length;
    return true;
  }
  bool Present(bool& present, std::string_view what) {
    std::uint8_t b = 0;
    if (!U8(b, what)) return false;
    if (b > 1)
      return Fail(ErrorCode::Malformed, what,
                  "presence byte " + std::to_string(b) + " (0 absent, 1 present)");
    present = b == 1;
    return true;
  }
  bool OptionalText(std::optional<std::string>& s, std::string_view what) {
    bool present = false;
    if (!Present(present, what)) return false;
    if (!present) {
      s.reset();
      return true;
    }
    // The optional is filled before the text is read, so after a failure it holds an empty string
    // rather than nothing. The callers drop the whole request in that case.
    return Text(s.emplace(), what);
  }
  bool OptionalBool(std::optional<bool>& b, std::string_view what) {
    bool present = false;
    if (!Present(present, what)) return false;
    if (!present) {
      b.reset();
      return true;
    }
    return Bool(b.emplace(), what);
  }
  // The whole body has been read.
  bool End() {
    // An earlier failure must not turn into success here, even if no bytes happen to remain.
    // Leftover bytes count as a fault because re-encoding would not reproduce them.
    if (!ok_) return false;
    if (Remaining() == 0) return true;
    return Fail(ErrorCode::Malformed, "after the last field",
                std::to_string(Remaining()) + " trailing bytes");
  }

 private:
  template <class T>
  bool Le(T& v, std::string_view what) {
    // All fixed-size reads pass through here, and the counts, texts and flags begin with one, so
    // this single test makes every later field read fail after the first fault.
    if (!ok_) return false;
    if (Remaining() < sizeof(T))
      return Fail(ErrorCode::Malformed, what,
                  "frame ends at byte " + std::to_string(data_.size()) + " inside a " +
                      std::to_string(sizeof(T)) + "-byte field");
    // Collected in 64 bits so that the largest shift, 56 for the last byte of an 8-byte field,
    // stays within the type. The bytes 34 12 give 0x34 | 0x12 << 8 = 0x1234.
    std::uint64_t x = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i)
      x |= static_cast<std::uint64_t>(data_[pos_ + i]) << (8 * i);
    v = static_cast<T>(x);
    pos_ += sizeof(T);
    return true;
  }

  std::span<const std::uint8_t> data_;
  Fault& fault_;
  std::size_t pos_ = 1;  // after the kind byte
  const char* frame_ = "frame";
  bool ok_ = true;
};

// The counterpart of PutTagged. Each known tag first resets the value, so members that are not on
// the wire hold their defaults and nothing from an earlier use remains. An unknown tag leaves the
// value untouched and fails.
template <class Value>
bool ReadTagged(Reader& r, Value& v, std::string_view what) {
  std::uint8_t tag = 0;
  if (!r.U8(tag, what)) return false;
  switch (tag) {
    case kTagNone:
      v = Value{};
      return true;
    case kTagInt:
      v = Value{};
      v.kind = Value::Kind::Int;
      return r.I32(v.intValue, what);
    case kTagText:
      v = Value{};
      v.kind = Value::Kind::Text;
      return r.Text(v.text, what);
    default:
      return r.Fail(ErrorCode::Malformed, what, "tag " + KindText(tag) + " (N, I or T)");
  }
}

// Keys strictly ascending, as the sender's map writes them; anything else would not re-encode
// to the same bytes and may hide a duplicate.
template <class Key>
bool InOrder(Reader& r, const Key* previous, const Key& key, std::string_view what) {
  // `previous` is null for the first element. After "b", a second "b" fails just as "a" does, so
  // the check also excludes duplicates. The comparison is the one the map sorts by, so what passes
  // here is in the order the encoder writes.
  if (previous == nullptr || *previous < key) return true;
  return r.Fail(ErrorCode::Malformed, what, "keys not in strictly ascending order");
}

bool Read(Reader& r, services::Properties& properties, std::string_view what) {
  std::size_t n = 0;
  if (!r.Count(n, kMaxPropertyCount, kPropertyMinBytes, what)) return false;
  properties.clear();
  // Points at the key stored in the map, since the local `key` is moved from in each round. Map
  // nodes stay in place when others are inserted, so the pointer remains valid.
  const std::string* previous = nullptr;
  for (std::size_t i = 0; i < n; ++i) {
    std::string key;
    services::PropertyValue value;
    if (!r.Text(key, what) || !InOrder(r, previous, key, what) || !ReadTagged(r, value, what))
      return false;
    // InOrder has just shown that the key is greater than all the others, so the end is the right
    // hint, the insert needs no search, and it cannot meet an existing key.
    previous = &properties.emplace_hint(properties.end(), std::move(key), std::move(value))->first;
  }
  return true;
}

bool Read(Reader& r, services::AuthValues& auth) {
  if (!r.Enum(auth.type, services::AuthType::Custom, "auth type")) return false;
  std::size_t n = 0;
  if (!r.Count(n, kMaxAuthParameterCount, kAuthParameterMinBytes, "auth parameters")) return false;
  auth.parameters.clear();
  const std::string* previous = nullptr;
  for (std::size_t i = 0; i < n; ++i) {
    std::string key;
    std::string value;
    if (!r.Text(key, "auth parameters") || !InOrder(r, previous, key, "auth parameters") ||
        !r.Text(value, "auth parameters"))
      return false;
    previous =
        &auth.parameters.emplace_hint(auth.parameters.end(), std::move(key), std::move(value))
             ->first;
  }
  return r.Text(auth.userId, "user id");
}

bool Read(Reader& r, services::RoomOptions& options) {
  std::size_t n = 0;
  if (!r.I32(options.maxPlayers, "max players") || !r.Bool(options.isOpen, "open") ||
      !r.Bool(options.isVisible, "visible") ||
      !r.Count(n, kMaxListedKeyCount, kTextMinBytes, "lobby-listed keys"))
    return false;
  // Allocating all the strings at once is bounded: Count has limited n both by the cap and by the
  // 4 bytes that each key needs at least.
  options.lobbyListedKeys.assign(n, std::string());
  for (auto& key : options.lobbyListedKeys)
    if (!r.Text(key, "lobby-listed keys")) return false;
  return Read(r, options.properties, "room properties");
}

bool Read(Reader& r, services::RoomInfo& info) {
  return r.Text(info.name, "room name") && r.I32(info.playerCount, "player count") &&
         r.I32(info.maxPlayers, "max players") && r.Bool(info.isOpen, "open") &&
         r.Bool(info.isVisible, "visible") && Read(r, info.properties, "room properties");
}

bool ReadPlayer(Reader& r, services::PlayerInfo& player) {
  // The master-client and local flags are not on the wire, so they must start from their defaults
  // here; the receiver sets them afterwards.
  player = {};
  return r.I32(player.actorNumber, "actor") && r.Text(player.name, "player name") &&
         Read(r, player.properties, "player properties");
}

bool Read(Reader& r, services::NetworkObject& object) {
  object = {};
  return r.I32(object.id, "object id") && r.Text(object.templateName, "template") &&
         r.I32(object.ownerActor, "owner");
}

bool ReadConnect(Reader& r, ConnectRequest& q) {
  return r.Text(q.appId, "app id") && r.Text(q.region, "region") &&
         r.Text(q.gameVersion, "game version") && Read(r, q.auth);
}

bool ReadRoomScoped(Reader& r, RoomSerial& room, RoomSeq& seq) {
  return r.U64(room, "room serial") && r.U64(seq, "room sequence");
}

bool ReadView(Reader& r, RoomView& v) {
  std::size_t players = 0;
  if (!ReadRoomScoped(r, v.serial, v.seq) || !r.I32(v.localActor, "local actor") ||
      !r.I32(v.master, "master") || !Read(r, v.info) ||
      !r.Count(players, kMaxPlayerCount, kPlayerMinBytes, "players"))
    return false;
  v.players.clear();
  const int* previous = nullptr;
  // The order check compares actor numbers here instead of texts, so two players with the same
  // actor number make the whole view malformed.
  for (std::size_t i = 0; i < players; ++i) {
    services::PlayerInfo player;
    if (!ReadPlayer(r, player) || !InOrder(r, previous, player.actorNumber, "players"))
      return false;
    // Copied out first, because the player is moved into the map in the same call that needs its
    // number as the key.
    const int actor = player.actorNumber;
    previous = &v.players.emplace_hint(v.players.end(), actor, std::move(player))->first;
  }
  std::size_t objects = 0;
  if (!r.Count(objects, kMaxObjectCount, kObjectMinBytes, "objects")) return false;
  // Objects need no particular order and ids are not compared with each other; the list keeps the
  // order in which they were sent.
  v.objects.assign(objects, services::NetworkObject{});
  for (auto& object : v.objects)
    if (!Read(r, object)) return false;
  return true;
}

std::optional<Request> ReadRequest(std::uint8_t kind, Reader& r) {
  namespace k = client_kind;
  // Returns the request when the body holds exactly its fields.
  auto done = [&r](bool ok, auto&& value) -> std::optional<Request> {
    // End runs only after all fields were read, and turns trailing bytes into a failure. In both
    // cases the reader has already filled in the fault, so nullopt is enough for the caller.
    if (!ok || !r.End()) return std::nullopt;
    return Request{std::move(value)};
  };
  switch (kind) {
    case k::kDisconnect:
      r.SetFrame("disconnect request");
      return done(true, DisconnectRequest{});
    case k::kJoinLobby:
      r.SetFrame("join-lobby request");
      return done(true, JoinLobbyRequest{});
    case k::kCreateRoom: {
      r.SetFrame("create-room request");
      CreateRoomRequest q;
      // The && chain reads the fields in the order PutRequest writes them and stops at the first
      // failure. Swapping two of them would read the bytes of one field as another.
      const bool ok = r.OptionalText(q.name, "room name") && Read(r, q.options) &&
                      r.Text(q.playerName, "player name") &&
                      Read(r, q.playerProperties, "player properties");
      return done(ok, std::move(q));
    }
    case k::kJoinRoom: {
      r.SetFrame("join-room request");
      JoinRoomRequest q;
      const bool ok = r.Text(q.name, "room name") && r.Text(q.playerName, "player name") &&
                      Read(r, q.playerProperties, "player properties");
      return done(ok, std::move(q));
    }
    case k::kJoinRandom: {
      r.SetFrame("join-random request");
      JoinRandomRequest q;
      const bool ok = Read(r, q.expected, "expected properties") &&
                      r.Text(q.playerName, "player name") &&
                      Read(r, q.playerProperties, "player properties");
      return done(ok, std::move(q));
    }
    case k::kLeaveRoom: {
      r.SetFrame("leave-room request");
      LeaveRoomRequest q;
      // `q` may stand in the same call that fills it, because `done` takes it by reference and
      // looks at it only after the read has finished.
      return done(r.U64(q.room, "room serial"), q);
    }
    case k::kRaiseEvent: {
      r.SetFrame("event request");
      RaiseEventRequest q;
      const bool ok = r.U64(q.room, "room serial") && r.U8(q.code, "event code") &&
                      ReadTagged(r, q.content, "event content");
      return done(ok, std::move(q));
    }
    case k::kSetRoomFlags: {
      r.SetFrame("room-flags request");
      SetRoomFlagsRequest q;
      const bool ok = r.U64(q.room, "room serial") && r.OptionalBool(q.open, "open") &&
                      r.OptionalBool(q.visible, "visible");
      return done(ok, q);
    }
    case k::kSetPlayerProperties: {
      r.SetFrame("player-properties request");
      SetPlayerPropertiesRequest q;
      const bool ok = r.U64(q.room, "room serial") && Read(r, q.changes, "changes");
      return done(ok, std::move(q));
    }
    case k::kInstantiate: {
      r.SetFrame("instantiate request");
      InstantiateRequest q;
      const bool ok = r.U64(q.room, "room serial") && r.Text(q.templateName, "template");
      return done(ok, std::move(q));
    }
    case k::kBackground: {
      r.SetFrame("background request");
      BackgroundRequest q;
      const bool ok = r.Bool(q.background, "background") && r.Seconds(q.timeoutSeconds, "timeout");
      return done(ok, q);
    }
    default:
      // A connect request also ends here if it is ever passed in, as it has no case of its own:
      // DecodeClientFrame handles the hello before calling this function.
      r.FailKind("client");
      return std::nullopt;
  }
}

std::optional<Message> ReadMessage(std::uint8_t kind, Reader& r) {
  namespace k = server_kind;
  auto done = [&r](bool ok, auto&& value) -> std::optional<Message> {
    if (!ok || !r.End()) return std::nullopt;
    return Message{std::move(value)};
  };
  switch (kind) {
    case k::kConnected:
      r.SetFrame("connected message");
      return done(true, ConnectedMessage{});
    case k::kDisconnected: {
      r.SetFrame("disconnected message");
      DisconnectedMessage m;
      return done(r.Enum(m.cause, services::DisconnectCause::BackgroundTimeout, "cause"), m);
    }
    case k::kJoinedLobby:
      r.SetFrame("joined-lobby message");
      return done(true, JoinedLobbyMessage{});
    case k::kLeftLobby:
      r.SetFrame("left-lobby message");
      return done(true, LeftLobbyMessage{});
    case k::kRoomList: {
      r.SetFrame("room-list message");
      RoomListMessage m;
      std::size_t n = 0;
      if (!r.Count(n, kMaxRoomCount, kRoomInfoMinBytes, "rooms")) return std::nullopt;
      m.rooms.resize(n);
      // Stays true for a list of 0 rooms, which is a valid message of 1 + 4 = 5 bytes. Otherwise
      // it holds the result of the last room read, and the loop stops at the first failure.
      bool ok = true;
      for (auto& room : m.rooms)
        if (!(ok = Read(r, room))) break;
      return done(ok, std::move(m));
    }
    case k::kEnteredRoom: {
      r.SetFrame("entered-room message");
      EnteredRoomMessage m;
      const bool ok = ReadView(r, m.view) && r.Bool(m.created, "created");
      return done(ok, std::move(m));
    }
    case k::kRoomRequestFailed: {
      r.SetFrame("room-request-failed message");
      RoomRequestFailedMessage m;
      const bool ok = r.Enum(m.request, RoomRequestKind::JoinRandom, "request") &&
                      r.Enum(m.error, services::RoomError::NoMatchFound, "error") &&
                      r.Text(m.message, "message");
      return done(ok, std::move(m));
    }
    case k::kLeftRoom:
      r.SetFrame("left-room message");
      return done(true, LeftRoomMessage{});
    case k::kPlayerEntered: {
      r.SetFrame("player-entered message");
      PlayerEnteredMessage m;
      const bool ok = ReadRoomScoped(r, m.room, m.seq) && ReadPlayer(r, m.player);
      return done(ok, std::move(m));
    }
    case k::kPlayerLeft: {
      r.SetFrame("player-left message");
      PlayerLeftMessage m;
      return done(ReadRoomScoped(r, m.room, m.seq) && r.I32(m.actor, "actor"), m);
    }
    case k::kMasterSwitched: {
      r.SetFrame("master-switched message");
      MasterSwitchedMessage m;
      return done(ReadRoomScoped(r, m.room, m.seq) && r.I32(m.master, "master"), m);
    }
    case k::kEvent: {
      r.SetFrame("event message");
      EventMessage m;
      const bool ok = ReadRoomScoped(r, m.room, m.seq) && r.U8(m.code, "event code") &&
                      r.I32(m.sender, "sender") && ReadTagged(r, m.content, "event content");
      return done(ok, std::move(m));
    }
    case k::kRoomFlags: {
      r.SetFrame("room-flags message");
      RoomFlagsMessage m;
      const bool ok = ReadRoomScoped(r, m.room, m.seq) && r.Bool(m.open, "open") &&
                      r.Bool(m.visible, "visible");
      return done(ok, m);
    }
    case k::kPlayerProperties: {
      r.SetFrame("player-properties message");
      PlayerPropertiesMessage m;
      const bool ok = ReadRoomScoped(r, m.room, m.seq) && r.I32(m.owner, "owner") &&
                      Read(r, m.changes, "changes");
      return done(ok, std::move(m));
    }
    case k::kObjectCreated: {
      r.SetFrame("object-created message");
      ObjectCreatedMessage m;
      // std::move here is only a cast to a reference, so the message is not emptied before the
      // read has filled it. The actual move happens inside `done`, after the arguments are
      // evaluated.
      return done(ReadRoomScoped(r, m.room, m.seq) && Read(r, m.object), std::move(m));
    }
    default:
      r.FailKind("server");
      return std::nullopt;
  }
}

template <class Frame>
bool ReadPingPong(Reader& r, Frame& f, const char* name) {
  r.SetFrame(name);
  return r.U32(f.id, "id") && r.End();
}

// Has to run before the decoders look at body[0] and before a Reader is built, since both need at
// least the kind byte.
bool Empty(std::span<const std::uint8_t> body, Fault& fault) {
  if (!body.empty()) return false;
  fault = {ErrorCode::Malformed, "an empty frame body (no kind)"};
  return true;
}

}  // namespace

void Append(const ClientFrame& frame, std::vector<std::uint8_t>& out) {
  Framed(out, [&frame](Writer& w) {
    struct Visitor {
      Writer& w;
      // A HelloFrame keeps the version it carries, while a ConnectRequest inside a Request gets
      // kProtocolVersion. Both become the same kind of frame, and the decoder returns either one
      // as a HelloFrame.
      void operator()(const HelloFrame& f) { PutConnect(w, f.protocolVersion, f.connect); }
      void operator()(const Request& r) { PutRequest(w, r); }
      void operator()(const PingFrame& f) { PutPing(w, f); }
      void operator()(const PongFrame& f) { PutPong(w, f); }
    };
    std::visit(Visitor{w}, frame);
  });
}

void Append(const ServerFrame& frame, std::vector<std::uint8_t>& out) {
  Framed(out, [&frame](Writer& w) {
    struct Visitor {
      Writer& w;
      void operator()(const Message& m) { PutMessage(w, m); }
      void operator()(const PingFrame& f) { PutPing(w, f); }
      void operator()(const PongFrame& f) { PutPong(w, f); }
      void operator()(const ErrorFrame& f) {
        w.U8(server_kind::kError);
        w.U16(static_cast<std::uint16_t>(f.code));
        w.Text(f.text);
      }
      void operator()(const GoodbyeFrame& f) {
        w.U8(server_kind::kGoodbye);
        w.Text(f.reason);
      }
    };
    std::visit(Visitor{w}, frame);
  });
}

// Gives the same bytes as Append with the request wrapped in a ClientFrame, but without having to
// build that wrapper. AppendMessage does the same for the server's side.
void AppendRequest(const Request& request, std::vector<std::uint8_t>& out) {
  Framed(out, [&request](Writer& w) { PutRequest(w, request); });
}

void AppendMessage(const Message& message, std::vector<std::uint8_t>& out) {
  Framed(out, [&message](Writer& w) { PutMessage(w, message); });
}

std::optional<ClientFrame> DecodeClientFrame(std::span<const std::uint8_t> body, Fault& fault) {
  if (Empty(body, fault)) return std::nullopt;
  const std::uint8_t kind = body[0];
  Reader r(body, fault);
  switch (kind) {
    case client_kind::kHello: {
      r.SetFrame("hello");
      HelloFrame f;
      // The version is checked before anything else: the rest may be another version's layout.
      if (!r.U16(f.protocolVersion, "protocol version")) return std::nullopt;
      if (f.protocolVersion != kProtocolVersion) {
        // Written directly instead of through Reader::Fail, so the text has no frame and field
        // prefix. The return follows at once, as the rest of the body must not be interpreted in
        // this version's layout.
        fault = {ErrorCode::VersionMismatch,
                 "the client speaks protocol version " + std::to_string(f.protocolVersion) +
                     ", this server speaks version " + std::to_string(kProtocolVersion)};
        return std::nullopt;
      }
      if (!ReadConnect(r, f.connect) || !r.End()) return std::nullopt;
      return ClientFrame{std::move(f)};
    }
    case kPing: {
      PingFrame f;
      if (!ReadPingPong(r, f, "ping")) return std::nullopt;
      return ClientFrame{f};
    }
    case kPong: {
      PongFrame f;
      if (!ReadPingPong(r, f, "pong")) return std::nullopt;
      return ClientFrame{f};
    }
    default:
      break;
  }
  // The reader still stands right after the kind byte, because the switch above reads nothing for
  // kinds it does not know. ReadRequest therefore starts at the first field.
  if (auto request = ReadRequest(kind, r)) return ClientFrame{std::move(*request)};
  return std::nullopt;
}

std::optional<ServerFrame> DecodeServerFrame(std::span<const std::uint8_t> body, Fault& fault) {
  if (Empty(body, fault)) return std::nullopt;
  const std::uint8_t kind = body[0];
  Reader r(body, fault);
  switch (kind) {
    case kPing: {
      PingFrame f;
      if (!ReadPingPong(r, f, "ping")) return std::nullopt;
      return ServerFrame{f};
    }
    case kPong: {
      PongFrame f;
      if (!ReadPingPong(r, f, "pong")) return std::nullopt;
      return ServerFrame{f};
    }
    case server_kind::kError: {
      r.SetFrame("error");
      ErrorFrame f;
      std::uint16_t code = 0;
      if (!r.U16(code, "code")) return std::nullopt;
      // Tests both ends of the range, on the 16-bit value before the cast. Reader::Enum would not
      // do, as it reads a single byte and accepts from 0 up.
      if (code < static_cast<std::uint16_t>(ErrorCode::Malformed) ||
          code > static_cast<std::uint16_t>(ErrorCode::Refused)) {
        r.Fail(ErrorCode::Malformed, "code",
               "error code " + std::to_string(code) + " out of range");
        return std::nullopt;
      }
      f.code = static_cast<ErrorCode>(code);
      if (!r.Text(f.text, "text") || !r.End()) return std::nullopt;
      return ServerFrame{std::move(f)};
    }
    case server_kind::kGoodbye: {
      r.SetFrame("goodbye");
      GoodbyeFrame f;
      if (!r.Text(f.reason, "reason") || !r.End()) return std::nullopt;
      return ServerFrame{std::move(f)};
    }
    default:
      break;
  }
  // Kinds that are not the wire's own go to ReadMessage, which also reports a kind that neither
  // function knows.
  if (auto message = ReadMessage(kind, r)) return ServerFrame{std::move(*message)};
  return std::nullopt;
}

// Walks over a message that holds one or more frames back to back and returns the next body at
// each call. Nullopt stands both for the regular end and for a failure; `fault` is written only in
// the second case.
std::optional<std::span<const std::uint8_t>> FrameReader::Next(Fault& fault) {
  auto fail = [&](ErrorCode code, std::string detail) {
    failed_ = true;
    fault = {code, std::move(detail)};
    return std::nullopt;
  };
  // A failure is final. After a wrong length there is no way to tell where the next frame starts,
  // so later calls fail again instead of reading on from pos_.
  if (failed_) return fail(ErrorCode::Malformed, "the message already failed to parse");
  const std::size_t remaining = data_.size() - pos_;
  if (remaining == 0) {
    // With nothing left, the position tells two cases apart: at 0 the message never held a frame,
    // which is a fault, while further on all its frames have been returned.
    if (pos_ == 0) return fail(ErrorCode::Malformed, "an empty message (it holds no frame)");
    return std::nullopt;
  }
  auto at = [this] { return " at byte " + std::to_string(pos_); };
  if (remaining < kFrameHeaderBytes)
    return fail(ErrorCode::Malformed, "the message ends inside a frame header" + at());
  std::uint32_t length = 0;
  for (std::size_t i = 0; i < kFrameHeaderBytes; ++i)
    length |= static_cast<std::uint32_t>(data_[pos_ + i]) << (8 * i);
  // A body needs at least its kind byte, so a length of 0 is refused here instead of being passed
  // on to a decoder.
  if (length == 0) return fail(ErrorCode::Malformed, "an empty frame" + at());
  if (length > max_)
    return fail(ErrorCode::TooLarge, "a frame of " + std::to_string(length) + " bytes" + at() +
                                         " over the limit of " + std::to_string(max_));
  // The header test above guarantees that the subtraction cannot wrap. Adding the header size to
  // the length instead could overflow where size_t has 32 bits.
  if (length > remaining - kFrameHeaderBytes)
    return fail(ErrorCode::Malformed,
                "a frame of " + std::to_string(length) + " bytes" + at() + " but only " +
                    std::to_string(remaining - kFrameHeaderBytes) + " bytes follow");
  // A view into the message, not a copy: the body stays valid only as long as the bytes the reader
  // was given.
  const auto body = data_.subspan(pos_ + kFrameHeaderBytes, length);
  pos_ += kFrameHeaderBytes + length;
  return body;
}

// Makes the same two checks as Reader::Text, so a text that passes here will not be refused by the
// decoder for its length or its encoding. Empty text passes.
bool IsSendableText(std::string_view text) {
  return text.size() <= kMaxTextBytes &&
         ValidUtf8(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

}  // namespace kestrova::rooms::wire
