// The room service's wire codec: every frame kind survives a round trip field for field, every
// malformed body is refused with the right code and a reason, frames of one message read back in
// order, and random or damaged bytes never crash the decoder nor decode into a value whose
// encoding differs from the input.
#include "server/rooms/wire.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <cstring>
#include <limits>
#include <ostream>
#include <random>
#include <string>
#include <vector>

namespace kestrova::rooms::wire {
namespace {

using Bytes = std::vector<std::uint8_t>;
using services::EventContent;
using services::PropertyValue;

// Inherits the call operator of each lambda given to it, so std::visit picks the branch by
// ordinary overload resolution on the alternative's type. An alternative that no lambda accepts
// fails to compile, so a new kind of frame cannot slip past the Show functions below.
template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};
// Lets Overloaded{...} deduce its base classes from the braced lambdas, whose types have no name
// that could be written out.
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

// ---------------------------------------------------------------------------------------------
// Every field of a decoded value, written out, so two values compare field for field (most of the
// types have no equality) and a failure shows what differs.

std::string Quote(const std::string& s) {
  // The byte count behind the closing quote keeps texts apart that would look alike in a log, such
  // as ones with a quote or an invisible byte inside. A1 comes out as "A1"(2), the empty text as
  // ""(0).
  return "\"" + s + "\"(" + std::to_string(s.size()) + ")";
}

// Serves property values and event contents alike, as both have a Kind with None, Int and Text
// beside intValue and text. Only the field that the kind selects is printed, so a leftover in the
// other one does not count as a difference.
template <class V>
std::string ShowTagged(const V& v) {
  switch (v.kind) {
    case V::Kind::None:
      return "none";
    case V::Kind::Int:
      return "int " + std::to_string(v.intValue);
    case V::Kind::Text:
      return "text " + Quote(v.text);
  }
  // Reached only when kind holds none of the three enumerators. The switch has no default, so a
  // compiler that warns about unhandled enumerators can point here when a kind is added.
  return "?";
}

// Entries are written in the container's own order, each closed by a comma. An entry v with the
// integer -1 becomes "v"(1)=int -1, with the comma included, and an empty set becomes {}.
std::string Show(const services::Properties& p) {
  std::string s = "{";
  for (const auto& [k, v] : p) s += Quote(k) + "=" + ShowTagged(v) + ",";
  return s + "}";
}

std::string Show(const services::AuthValues& a) {
  std::string s = "auth(type " + std::to_string(static_cast<int>(a.type)) + ", {";
  for (const auto& [k, v] : a.parameters) s += Quote(k) + "=" + Quote(v) + ",";
  return s + "}, user " + Quote(a.userId) + ")";
}

std::string Show(const ConnectRequest& c) {
  return "connect(" + Quote(c.appId) + " " + Quote(c.region) + " " + Quote(c.gameVersion) + " " +
         Show(c.auth) + ")";
}

std::string Show(const services::RoomInfo& r) {
  return "room(" + Quote(r.name) + " count " + std::to_string(r.playerCount) + " max " +
         std::to_string(r.maxPlayers) + " open " + std::to_string(r.isOpen) + " visible " +
         std::to_string(r.isVisible) + " " + Show(r.properties) + ")";
}

std::string Show(const services::PlayerInfo& p) {
  return "player(" + std::to_string(p.actorNumber) + " " + Quote(p.name) + " master " +
         std::to_string(p.isMasterClient) + " local " + std::to_string(p.isLocal) + " " +
         Show(p.properties) + ")";
}

std::string Show(const services::NetworkObject& o) {
  return "object(" + std::to_string(o.id) + " " + Quote(o.templateName) + " owner " +
         std::to_string(o.ownerActor) + " mine " + std::to_string(o.isMine) + ")";
}

// Keeps three states apart: unset, 0 and 1. Printing an unset flag as 0 would hide a codec that
// turns "leave it alone" into "set it to false".
std::string Show(const std::optional<bool>& b) {
  return b ? std::to_string(*b) : "unset";
}

// The common prefix of everything that carries a room serial and a sequence number. A message that
// lost or swapped the two prints differently even when the rest agrees.
std::string Room(RoomSerial room, RoomSeq seq) {
  return "room " + std::to_string(room) + " seq " + std::to_string(seq) + " ";
}

std::string Show(const Request& request) {
  // std::visit needs the same return type from every branch, which is why the branches with fixed
  // words build a std::string instead of returning a literal.
  return std::visit(
      Overloaded{
          [](const ConnectRequest& q) { return Show(q); },
          [](const DisconnectRequest&) { return std::string("disconnect"); },
          [](const JoinLobbyRequest&) { return std::string("join lobby"); },
          [](const CreateRoomRequest& q) {
            std::string keys;
            for (const auto& k : q.options.lobbyListedKeys) keys += Quote(k) + ",";
            // A request without a name prints as no name and one with an empty name as ""(0). The
            // cases CreateRoomWithoutName and CreateRoomEmptyName rely on this difference.
            return "create(" + (q.name ? Quote(*q.name) : std::string("no name")) + " max " +
                   std::to_string(q.options.maxPlayers) + " open " +
                   std::to_string(q.options.isOpen) + " visible " +
                   std::to_string(q.options.isVisible) + " listed [" + keys + "] " +
                   Show(q.options.properties) + " as " + Quote(q.playerName) + " " +
                   Show(q.playerProperties) + ")";
          },
          [](const JoinRoomRequest& q) {
            return "join(" + Quote(q.name) + " as " + Quote(q.playerName) + " " +
                   Show(q.playerProperties) + ")";
          },
          [](const JoinRandomRequest& q) {
            return "join random(" + Show(q.expected) + " as " + Quote(q.playerName) + " " +
                   Show(q.playerProperties) + ")";
          },
          [](const LeaveRoomRequest& q) { return "leave(" + std::to_string(q.room) + ")"; },
          [](const RaiseEventRequest& q) {
            return "raise(" + std::to_string(q.room) + " code " + std::to_string(q.code) + " " +
                   ShowTagged(q.content) + ")";
          },
          [](const SetRoomFlagsRequest& q) {
            return "flags(" + std::to_string(q.room) + " open " + Show(q.open) + " visible " +
                   Show(q.visible) + ")";
          },
          [](const SetPlayerPropertiesRequest& q) {
            return "player properties(" + std::to_string(q.room) + " " + Show(q.changes) + ")";
          },
          [](const InstantiateRequest& q) {
            return "instantiate(" + std::to_string(q.room) + " " + Quote(q.templateName) + ")";
          },
          [](const BackgroundRequest& q) {
            // The timeout is compared by its bit pattern, because std::to_string rounds a float to
            // six decimals and would hide a change in the last bits. 300.5f has the bits
            // 0x43964000 and prints as 1133920256.
            return "background(" + std::to_string(q.background) + " bits " +
                   std::to_string(std::bit_cast<std::uint32_t>(q.timeoutSeconds)) + ")";
          },
      },
      request);
}

std::string Show(const Message& message) {
  return std::visit(
      Overloaded{
          [](const ConnectedMessage&) { return std::string("connected"); },
          [](const DisconnectedMessage& m) {
            return "disconnected(" + std::to_string(static_cast<int>(m.cause)) + ")";
          },
          [](const JoinedLobbyMessage&) { return std::string("joined lobby"); },
          [](const LeftLobbyMessage&) { return std::string("left lobby"); },
          [](const RoomListMessage& m) {
            std::string s = "rooms[";
            for (const auto& r : m.rooms) s += Show(r) + ",";
            return s + "]";
          },
          [](const EnteredRoomMessage& m) {
            const RoomView& v = m.view;
            std::string s = "entered(" + Room(v.serial, v.seq) + "local " +
                            std::to_string(v.localActor) + " master " + std::to_string(v.master) +
                            " " + Show(v.info) + " players[";
            // Prints the map key as well as the player, whose own text starts with its actor
            // number, so a player filed under the wrong key shows up.
            for (const auto& [actor, p] : v.players) s += std::to_string(actor) + ":" + Show(p);
            s += "] objects[";
            for (const auto& o : v.objects) s += Show(o);
            return s + "] created " + std::to_string(m.created) + ")";
          },
          [](const RoomRequestFailedMessage& m) {
            // Request kind and error are printed as their numbers, next to each other, so two
            // values that were swapped on the wire are seen unless they happen to be equal.
            return "failed(" + std::to_string(static_cast<int>(m.request)) + " " +
                   std::to_string(static_cast<int>(m.error)) + " " + Quote(m.message) + ")";
          },
          [](const LeftRoomMessage&) { return std::string("left room"); },
          [](const PlayerEnteredMessage& m) {
            return "player entered(" + Room(m.room, m.seq) + Show(m.player) + ")";
          },
          [](const PlayerLeftMessage& m) {
            return "player left(" + Room(m.room, m.seq) + std::to_string(m.actor) + ")";
          },
          [](const MasterSwitchedMessage& m) {
            return "master(" + Room(m.room, m.seq) + std::to_string(m.master) + ")";
          },
          [](const EventMessage& m) {
            return "event(" + Room(m.room, m.seq) + "code " + std::to_string(m.code) + " from " +
                   std::to_string(m.sender) + " " + ShowTagged(m.content) + ")";
          },
          [](const RoomFlagsMessage& m) {
            return "flags(" + Room(m.room, m.seq) + "open " + std::to_string(m.open) + " visible " +
                   std::to_string(m.visible) + ")";
          },
          [](const PlayerPropertiesMessage& m) {
            return "properties(" + Room(m.room, m.seq) + "owner " + std::to_string(m.owner) + " " +
                   Show(m.changes) + ")";
          },
          [](const ObjectCreatedMessage& m) {
            return "object created(" + Room(m.room, m.seq) + Show(m.object) + ")";
          },
      },
      message);
}

// A ClientFrame is a variant that holds another variant: hello, ping and pong are alternatives of
// their own, while all requests sit inside Request and are passed on to its Show.
std::string Show(const ClientFrame& frame) {
  return std::visit(Overloaded{
                        [](const HelloFrame& f) {
                          return "hello(" + std::to_string(f.protocolVersion) + " " +
                                 Show(f.connect) + ")";
                        },
                        [](const Request& r) { return Show(r); },
                        [](const PingFrame& f) { return "ping(" + std::to_string(f.id) + ")"; },
                        [](const PongFrame& f) { return "pong(" + std::to_string(f.id) + ")"; },
                    },
                    frame);
}

// Mirrors the client side with Message as the inner variant. Error and goodbye exist only in this
// direction, and the error code is printed by name so that a failure can be read without a table.
std::string Show(const ServerFrame& frame) {
  return std::visit(Overloaded{
                        [](const Message& m) { return Show(m); },
                        [](const PingFrame& f) { return "ping(" + std::to_string(f.id) + ")"; },
                        [](const PongFrame& f) { return "pong(" + std::to_string(f.id) + ")"; },
                        [](const ErrorFrame& f) {
                          return "error(" + std::string(ErrorCodeName(f.code)) + " " +
                                 Quote(f.text) + ")";
                        },
                        [](const GoodbyeFrame& f) { return "goodbye(" + Quote(f.reason) + ")"; },
                    },
                    frame);
}

// Two digits for each byte, high half first, so 30 gives 1e. With limit 2 the bytes 1, 2, 3 give
// "01 02 ... (3 bytes)"; without a limit the whole buffer is written, which the exact comparisons
// below need.
std::string Hex(const Bytes& b, std::size_t limit = std::numeric_limits<std::size_t>::max()) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string s;
  for (std::size_t i = 0; i < b.size() && i < limit; ++i) {
    // The space goes in front of every byte but the first, so the text has no blank at its end and
    // matches the literals in BytesAsDocumented.
    if (!s.empty()) s += ' ';
    s += kDigits[b[i] >> 4];
    s += kDigits[b[i] & 0xF];
  }
  if (b.size() > limit) s += " ... (" + std::to_string(b.size()) + " bytes)";
  return s;
}

// The body of the one frame in `framed`, after checking that its header gives its length.
Bytes BodyOf(const Bytes& framed) {
  // EXPECT_GE records the failure but lets the function go on, so the return below is what keeps
  // the header loop from reading past a short buffer. ASSERT cannot be used here because the
  // function returns a value.
  EXPECT_GE(framed.size(), kFrameHeaderBytes);
  if (framed.size() < kFrameHeaderBytes) return {};
  std::uint32_t length = 0;
  // The header is little-endian: byte i counts for 8 * i bits. The bytes 1e 00 00 00 give 30, and
  // the event they belong to in BytesAsDocumented is 34 bytes long with its header.
  for (std::size_t i = 0; i < kFrameHeaderBytes; ++i)
    length |= static_cast<std::uint32_t>(framed[i]) << (8 * i);
  // The length must cover everything behind the header, so this also fails when an encoder writes
  // a second frame or stray bytes after the first.
  EXPECT_EQ(length, framed.size() - kFrameHeaderBytes) << "frame header";
  return Bytes(framed.begin() + kFrameHeaderBytes, framed.end());
}

// Takes a ClientFrame or a ServerFrame; the argument's type picks the Append overload. Each call
// encodes into a fresh buffer, so the result holds exactly one frame.
template <class Frame>
Bytes BodyOfFrame(const Frame& frame) {
  Bytes out;
  Append(frame, out);
  return BodyOf(out);
}

// A frame body built byte by byte, for inputs the encoder would never write.
struct Raw {
  // Bytes written so far, without a frame header. The methods append to it and return the builder,
  // so a body reads as a chain in wire order.
  Bytes b;
  Raw& u8(std::uint8_t v) {
    b.push_back(v);
    return *this;
  }
  // Writes the low byte first: u16(1) appends 01 00. It takes unsigned values; i32 and f32 convert
  // before they call it, so that the shifts work on the plain bit pattern.
  template <class T>
  Raw& le(T v) {
    for (std::size_t i = 0; i < sizeof(T); ++i)
      b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    return *this;
  }
  Raw& u16(std::uint16_t v) { return le(v); }
  Raw& u32(std::uint32_t v) { return le(v); }
  Raw& u64(std::uint64_t v) { return le(v); }
  // The cast keeps the two's complement bits, so -1 is written as ff ff ff ff.
  Raw& i32(std::int32_t v) { return le(static_cast<std::uint32_t>(v)); }
  // Copies the float's bits unchanged, which lets the fault cases send NaN and infinity.
  Raw& f32(float v) { return le(std::bit_cast<std::uint32_t>(v)); }
  // Writes the number of bytes, not of characters, and then the bytes. Neither the length limit
  // nor UTF-8 is checked, so the fault cases can use it for texts that a decoder has to refuse.
  Raw& text(std::string_view s) {
    u32(static_cast<std::uint32_t>(s.size()));
    b.insert(b.end(), s.begin(), s.end());
    return *this;
  }
  operator Bytes() const { return b; }  // NOLINT: a builder reads best without a call at the end
};

// ---------------------------------------------------------------------------------------------
// Representative values: every kind, distinct numbers in neighbouring fields (so swapped or
// narrowed fields show), extremes, empty and maximal texts, every content and property tag.

constexpr RoomSerial kSerial = 0x8877665544332211ull;
// Eight different bytes that also differ from those of kSerial. A reversed byte order, a value cut
// to 32 bits or an exchange of serial and sequence number therefore changes the printed result.
constexpr RoomSeq kSeq = 0x0102030405060708ull;
// Exactly at the limit, so it must still be accepted. TextOverTheLimitIsRefusedByTheReceiver
// covers the text that is one byte longer.
const std::string kMaxText(kMaxTextBytes, 'w');
// The literal is split before the e because a hex escape takes in every hex digit that follows,
// and \x9Fe would be read as one escape. The text has characters of one, two, three and four
// bytes: nine characters in 16 bytes.
const std::string kUtf8Text =
    "Gr\xC3\xBC\xC3\x9F"
    "e \xE2\x82\xAC \xF0\x9F\x8E\xB2";  // umlaut, euro sign, a die

// Covers an empty key, an empty text and both ends of the integer range. The keys are listed in
// ascending byte order, the order the decoder insists on; the accented key comes last because its
// first byte, 0xC3, is greater than that of v, 0x76.
services::Properties SampleProperties() {
  return {{"", PropertyValue::Text("")},
          {"bt", PropertyValue::Text("1,2,3|0.5,1.25")},
          {"m", PropertyValue::Int(std::numeric_limits<std::int32_t>::min())},
          {"pc", PropertyValue::Int(std::numeric_limits<std::int32_t>::max())},
          {"v", PropertyValue::Int(-1)},
          {"\xC3\xA9t\xC3\xA9", PropertyValue::Text(kUtf8Text)}};
}

// A None value beside an ordinary one. The None has to come back as an entry of its own: if the
// codec dropped it, the decoded set would print only the key kept.
services::Properties Removals() {
  return {{"gone", PropertyValue::None()}, {"kept", PropertyValue::Int(3)}};
}

// Fills every text of the connect request and two auth parameters. The auth type stays at its
// default, which goes out as 0 in the documented hello bytes.
ConnectRequest SampleConnect() {
  ConnectRequest c;
  c.appId = "kestrova-app";
  c.region = "eu";
  c.gameVersion = "1.4";
  c.auth.AddParameter(services::kAuthUsernameParameter, "0123456789ABCDEF");
  c.auth.AddParameter(services::kAuthTokenParameter, "t0k3n");
  c.auth.userId = "0123456789ABCDEF";
  return c;
}

// Leaves isMasterClient and isLocal untouched. The codec does not carry them and a decoded player
// has both false, so a sample that set one would fail the round trip, where Show compares them
// too.
services::PlayerInfo Player(int actor, std::string name, services::Properties properties = {}) {
  services::PlayerInfo p;
  p.actorNumber = actor;
  p.name = std::move(name);
  p.properties = std::move(properties);
  return p;
}

// Neighbouring fields get different values, count 3 beside maximum 4 and open false beside visible
// true, so that reading two of them in the wrong order cannot go unnoticed.
services::RoomInfo SampleRoomInfo() {
  services::RoomInfo info;
  info.name = "ROOM42";
  info.playerCount = 3;
  info.maxPlayers = 4;
  info.isOpen = false;
  info.isVisible = true;
  info.properties = SampleProperties();
  return info;
}

// The name becomes the last part of the test's name through CaseName. GoogleTest requires these to
// be unique within a suite and made of letters, digits and underscores.
struct ClientCase {
  std::string name;
  ClientFrame frame;
};

// Supplies the round trips of client frames, the truncation test and the seeds for the random
// input, so a case added here is also used as a seed there.
std::vector<ClientCase> ClientCases() {
  CreateRoomRequest create;
  create.name = "R-1";
  create.options.maxPlayers = 4;
  create.options.isOpen = false;
  create.options.isVisible = true;
  create.options.lobbyListedKeys = {"m", "v", "", "m"};  // order and repeats are the caller's
  create.options.properties = SampleProperties();
  create.playerName = "A1";
  create.playerProperties = Removals();

  // The name is never assigned and stays unset. Together with the empty name below it checks that
  // the presence byte, and not the text's length, decides whether there is a name.
  CreateRoomRequest unnamed;
  unnamed.options.maxPlayers = 0;
  CreateRoomRequest emptyName;  // an empty name is not the same as none
  emptyName.name = "";
  emptyName.options.isVisible = false;

  // Each flag is optional, and a flag set to false has to stay distinct from one left unset. These
  // three and FlagsNeither below cover every mix of set and unset.
  SetRoomFlagsRequest openOnly{kSerial, false, std::nullopt};
  SetRoomFlagsRequest visibleOnly{kSerial, std::nullopt, true};
  SetRoomFlagsRequest both{1, true, false};

  // EveryPrefixIsMalformed picks cases from this list by name: Hello, CreateRoom, RaiseTextUtf8,
  // FlagsOpenOnly and Background. Renaming one of them drops it from that test without any
  // failure, so change both places together.
  return {
      {"Hello", HelloFrame{kProtocolVersion, SampleConnect()}},
      {"HelloEmptyTexts", HelloFrame{kProtocolVersion, ConnectRequest{}}},
      {"Disconnect", Request{DisconnectRequest{}}},
      {"JoinLobby", Request{JoinLobbyRequest{}}},
      {"CreateRoom", Request{create}},
      {"CreateRoomWithoutName", Request{unnamed}},
      {"CreateRoomEmptyName", Request{emptyName}},
      {"JoinRoom", Request{JoinRoomRequest{"ROOM42", kUtf8Text, SampleProperties()}}},
      {"JoinRoomEmpty", Request{JoinRoomRequest{}}},
      {"JoinRandom", Request{JoinRandomRequest{Removals(), "B2", SampleProperties()}}},
      {"LeaveRoom", Request{LeaveRoomRequest{std::numeric_limits<RoomSerial>::max()}}},
      {"RaiseNone", Request{RaiseEventRequest{kSerial, 171, EventContent::None()}}},
      {"RaiseIntNegative",
       Request{RaiseEventRequest{kSerial, 172,
                                 EventContent::Int(std::numeric_limits<std::int32_t>::min())}}},
      {"RaiseIntMax", Request{RaiseEventRequest{2, 255, EventContent::Int(2147483647)}}},
      {"RaiseTextEmpty", Request{RaiseEventRequest{kSerial, 0, EventContent::Text("")}}},
      {"RaiseTextUtf8", Request{RaiseEventRequest{kSerial, 175, EventContent::Text(kUtf8Text)}}},
      {"RaiseTextMaximal", Request{RaiseEventRequest{kSerial, 50, EventContent::Text(kMaxText)}}},
      {"FlagsOpenOnly", Request{openOnly}},
      {"FlagsVisibleOnly", Request{visibleOnly}},
      {"FlagsBoth", Request{both}},
      {"FlagsNeither", Request{SetRoomFlagsRequest{kSerial, std::nullopt, std::nullopt}}},
      {"PlayerProperties", Request{SetPlayerPropertiesRequest{kSerial, Removals()}}},
      {"PlayerPropertiesEmpty", Request{SetPlayerPropertiesRequest{kSerial, {}}}},
      {"Instantiate", Request{InstantiateRequest{kSerial, "VoiceObject"}}},
      {"Background", Request{BackgroundRequest{true, 300.5f}}},
      {"Foreground", Request{BackgroundRequest{false, 0.f}}},
      {"Ping", PingFrame{0xFFFFFFFFu}},
      {"Pong", PongFrame{0x01020304u}},
  };
}

struct ServerCase {
  std::string name;
  ServerFrame frame;
};

// Supplies the round trips of server frames, the buffer test, the coalesced frames and the random
// seeds. Those tests call it more than once and compare the results, so it has to return the same
// values in the same order each time.
std::vector<ServerCase> ServerCases() {
  EnteredRoomMessage entered;
  entered.view.serial = kSerial;
  entered.view.seq = kSeq;
  entered.view.localActor = 5;
  entered.view.master = 2;
  entered.view.info = SampleRoomInfo();
  // The key must equal the actor number inside the player. A player has a single number on the
  // wire, as the PlayersDescending bytes show, so a key that differs could not survive the trip.
  entered.view.players = {
      {1, Player(1, "A1", SampleProperties())}, {2, Player(2, kUtf8Text)}, {5, Player(5, "")}};
  // The ids 7 and -3 are not ascending. Unlike players, objects have no order to keep, and they
  // must come back in the order in which they were sent.
  entered.view.objects = {{7, "VoiceObject", 2, false}, {-3, "", 5, false}};
  entered.created = true;

  // A room with default fields placed behind a full one. Values carried over from the first room
  // while the list is decoded would show up in the second.
  services::RoomInfo bare;
  bare.name = "";
  RoomListMessage list;
  list.rooms = {SampleRoomInfo(), bare};

  PlayerEnteredMessage playerEntered;
  playerEntered.room = kSerial;
  playerEntered.seq = kSeq;
  playerEntered.player = Player(9, "C3", Removals());

  // EveryPrefixIsMalformed looks up EnteredRoomCreated, RoomList, EventIntNegative, ErrorRefused
  // and JoinRandomFailed by these names, so a renamed case silently leaves that test.
  // EventTextMaximal also sets how large a frame the reader tests have to let through.
  return {
      {"Connected", Message{ConnectedMessage{}}},
      {"DisconnectedClientRequest",
       Message{DisconnectedMessage{services::DisconnectCause::ClientRequest}}},
      {"DisconnectedBackgroundTimeout",
       Message{DisconnectedMessage{services::DisconnectCause::BackgroundTimeout}}},
      {"JoinedLobby", Message{JoinedLobbyMessage{}}},
      {"LeftLobby", Message{LeftLobbyMessage{}}},
      {"RoomListEmpty", Message{RoomListMessage{}}},
      {"RoomList", Message{list}},
      {"EnteredRoomCreated", Message{entered}},
      {"EnteredRoomEmptyView", Message{EnteredRoomMessage{}}},
      {"JoinRandomFailed",
       Message{RoomRequestFailedMessage{RoomRequestKind::JoinRandom,
                                        services::RoomError::NoMatchFound, "no match found"}}},
      {"CreateFailedNoText",
       Message{RoomRequestFailedMessage{RoomRequestKind::Create,
                                        services::RoomError::InvalidOperation, ""}}},
      {"LeftRoom", Message{LeftRoomMessage{}}},
      {"PlayerEntered", Message{playerEntered}},
      {"PlayerLeft", Message{PlayerLeftMessage{kSerial, kSeq, -7}}},
      {"MasterSwitched", Message{MasterSwitchedMessage{kSerial, kSeq, 3}}},
      {"EventNone", Message{EventMessage{kSerial, kSeq, 174, 2, EventContent::None()}}},
      {"EventIntNegative", Message{EventMessage{kSerial, kSeq, 172, 3, EventContent::Int(-2)}}},
      {"EventTextEmpty", Message{EventMessage{1, 2, 178, 4, EventContent::Text("")}}},
      {"EventTextMaximal", Message{EventMessage{std::numeric_limits<RoomSerial>::max(),
                                                std::numeric_limits<RoomSeq>::max(), 50, 1,
                                                EventContent::Text(kMaxText)}}},
      {"RoomFlags", Message{RoomFlagsMessage{kSerial, kSeq, false, true}}},
      {"PlayerPropertiesRemoval", Message{PlayerPropertiesMessage{kSerial, kSeq, 4, Removals()}}},
      {"ObjectCreated",
       Message{ObjectCreatedMessage{kSerial, kSeq, {11, "VoiceObject", 4, false}}}},
      {"Ping", PingFrame{0}},
      {"Pong", PongFrame{0xFFFFFFFFu}},
      {"ErrorRefused", ErrorFrame{ErrorCode::Refused, "room full"}},
      {"ErrorMalformedEmptyText", ErrorFrame{ErrorCode::Malformed, ""}},
      {"Goodbye", GoodbyeFrame{"the server is shutting down"}},
      {"GoodbyeEmpty", GoodbyeFrame{""}},
  };
}

// Failures name the case instead of dumping its bytes.
void PrintTo(const ClientCase& c, std::ostream* os) {
  *os << c.name;
}
// GoogleTest finds PrintTo by argument-dependent lookup, so it has to stay in the namespace of the
// type it prints.
void PrintTo(const ServerCase& c, std::ostream* os) {
  *os << c.name;
}

// One name generator for all the parameterised suites; it works for any case type with a name
// field. The Hello case runs as Wire/WireClientRoundTrip.DecodesToTheSameValue/Hello.
template <class Case>
std::string CaseName(const testing::TestParamInfo<Case>& info) {
  return info.param.name;
}

// Compares with the ASCII ranges directly, so the answer does not depend on the locale as that of
// std::isalpha may.
bool IsLetter(std::uint8_t c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// ---------------------------------------------------------------------------------------------
// Round trips.

class WireClientRoundTrip : public testing::TestWithParam<ClientCase> {};

// Encodes the case, takes off the header, decodes the body and compares the printed forms. A field
// left out of Show would not be compared at all, so a new field has to be added there as well.
TEST_P(WireClientRoundTrip, DecodesToTheSameValue) {
  const ClientFrame& frame = GetParam().frame;
  const Bytes body = BodyOfFrame(frame);
  // Has to stop the test on failure, because the next line reads the first byte.
  ASSERT_FALSE(body.empty());
  // The cast to int prints the kind as a number; streamed as it is, the byte would come out as a
  // character.
  EXPECT_TRUE(IsLetter(body[0])) << "kind byte " << int(body[0]);
  Fault fault;
  const auto decoded = DecodeClientFrame(body, fault);
  ASSERT_TRUE(decoded) << fault.detail;
  EXPECT_EQ(Show(*decoded), Show(frame));
}

INSTANTIATE_TEST_SUITE_P(Wire, WireClientRoundTrip, testing::ValuesIn(ClientCases()),
                         CaseName<ClientCase>);

class WireServerRoundTrip : public testing::TestWithParam<ServerCase> {};

// The same path with the decoder of the other direction. The two cannot be exchanged, since a
// letter can stand for different kinds: D is a bare disconnect request towards the server but
// carries a cause byte towards the client.
TEST_P(WireServerRoundTrip, DecodesToTheSameValue) {
  const ServerFrame& frame = GetParam().frame;
  const Bytes body = BodyOfFrame(frame);
  ASSERT_FALSE(body.empty());
  EXPECT_TRUE(IsLetter(body[0])) << "kind byte " << int(body[0]);
  Fault fault;
  const auto decoded = DecodeServerFrame(body, fault);
  ASSERT_TRUE(decoded) << fault.detail;
  EXPECT_EQ(Show(*decoded), Show(frame));
}

INSTANTIATE_TEST_SUITE_P(Wire, WireServerRoundTrip, testing::ValuesIn(ServerCases()),
                         CaseName<ServerCase>);

TEST(WireEncode, ShorthandsWriteWhatTheFramesWrite) {
  const EventMessage event{kSerial, kSeq, 50, 2, EventContent::Text("3;1")};
  Bytes viaMessage;
  AppendMessage(event, viaMessage);
  // Compares complete frames, headers included, so the shorthand has to write the header too.
  // Going through Hex makes a mismatch readable byte by byte.
  EXPECT_EQ(Hex(viaMessage), Hex([&] {
              Bytes b;
              Append(ServerFrame{Message{event}}, b);
              return b;
            }()));

  // The same check for the client's shorthand, with a negative integer as content.
  const RaiseEventRequest raise{kSerial, 51, EventContent::Int(-5)};
  Bytes viaRequest;
  AppendRequest(raise, viaRequest);
  EXPECT_EQ(Hex(viaRequest), Hex([&] {
              Bytes b;
              Append(ClientFrame{Request{raise}}, b);
              return b;
            }()));
}

// The connect request has no frame of its own: it goes out as the hello, with this version.
TEST(WireEncode, ConnectRequestTravelsAsTheHello) {
  Bytes out;
  AppendRequest(SampleConnect(), out);
  Fault fault;
  const auto decoded = DecodeClientFrame(BodyOf(out), fault);
  ASSERT_TRUE(decoded) << fault.detail;
  // ASSERT comes before the comparison so that a wrong alternative is reported as such. A hello
  // decodes to a HelloFrame and not to a Request that holds a ConnectRequest.
  ASSERT_TRUE(std::holds_alternative<HelloFrame>(*decoded));
  EXPECT_EQ(Show(*decoded), Show(ClientFrame{HelloFrame{kProtocolVersion, SampleConnect()}}));
}

// Whether a player is the master or the local one, and whether an object is mine, depend on the
// receiver, which sets them; a value sent for them would be wrong for all but one member.
TEST(WireEncode, ReceiverFlagsDoNotTravel) {
  // Sets all three receiver flags to true before encoding, so a codec that carried any of them
  // would give itself away on the decoded side.
  EnteredRoomMessage entered;
  auto master = Player(1, "A1");
  master.isMasterClient = true;
  master.isLocal = true;
  entered.view.players = {{1, master}};
  entered.view.objects = {{4, "VoiceObject", 1, true}};
  PlayerEnteredMessage arrived{kSerial, kSeq, master};

  // The entered-room message and the player-entered message both carry a player, so both are
  // checked in one loop.
  for (const Message& message : {Message{entered}, Message{arrived}}) {
    Bytes out;
    AppendMessage(message, out);
    Fault fault;
    const auto decoded = DecodeServerFrame(BodyOf(out), fault);
    ASSERT_TRUE(decoded) << fault.detail;
    const Message& m = std::get<Message>(*decoded);
    if (const auto* e = std::get_if<EnteredRoomMessage>(&m)) {
      // The size is asserted first because at(1) and objects[0] need the element to exist. In
      // players, 1 is the actor number used as key, not a position.
      ASSERT_EQ(e->view.players.size(), 1u);
      EXPECT_FALSE(e->view.players.at(1).isMasterClient);
      EXPECT_FALSE(e->view.players.at(1).isLocal);
      ASSERT_EQ(e->view.objects.size(), 1u);
      EXPECT_FALSE(e->view.objects[0].isMine);
    } else {
      const auto& p = std::get<PlayerEnteredMessage>(m).player;
      EXPECT_EQ(p.actorNumber, 1);
      EXPECT_FALSE(p.isMasterClient);
      EXPECT_FALSE(p.isLocal);
    }
  }
}

// Callers reuse one buffer per connection: encoding appends behind what is there and does not
// reallocate while the buffer has room.
TEST(WireEncode, AppendsToTheCallersBufferWithoutReallocating) {
  // Two marker bytes stand for output already waiting in the buffer; encoding must leave them
  // alone.
  Bytes out = {0xAB, 0xCD};
  // The capacity has to hold all server cases at once. If the cases together outgrow 64 KiB, the
  // vector must reallocate and the pointer check below fails although Append did nothing wrong.
  out.reserve(64 * 1024);
  const std::uint8_t* data = out.data();
  for (const auto& c : ServerCases()) Append(c.frame, out);
  EXPECT_EQ(out.data(), data);
  EXPECT_EQ(out[0], 0xAB);
  EXPECT_EQ(out[1], 0xCD);

  // Builds the same bytes from frames encoded one at a time. Equality shows that a frame does not
  // depend on its position, and that its header counts its own body rather than everything in the
  // buffer.
  Bytes expected = {0xAB, 0xCD};
  for (const auto& c : ServerCases()) {
    const Bytes one = [&] {
      Bytes b;
      Append(c.frame, b);
      return b;
    }();
    expected.insert(expected.end(), one.begin(), one.end());
  }
  EXPECT_TRUE(out == expected);
}

// The bytes as docs/protocol.md shows them. The hello's first three bytes and the error frame
// must keep their layout in every version, so that a client of another version is told why it
// is refused.
TEST(WireEncode, BytesAsDocumented) {
  // Generic, so that client and server frames both work. The result includes the four header
  // bytes.
  auto hex = [](const auto& frame) {
    Bytes b;
    Append(frame, b);
    return Hex(b);
  };
  // Length 0x1e is 30: kind E (45), room 7 and sequence 42 (2a) in eight bytes each, code 50 (32),
  // sender 2 in four bytes, tag T (54), text length 3 and the three bytes of 3;1. That is 1 + 8 +
  // 8 + 1 + 4 + 1 + 4 + 3.
  EXPECT_EQ(hex(ServerFrame{Message{EventMessage{7, 42, 50, 2, EventContent::Text("3;1")}}}),
            "1e 00 00 00 45 07 00 00 00 00 00 00 00 2a 00 00 00 00 00 00 00 32 02 00 00 00 54 "
            "03 00 00 00 33 3b 31");
  // The frame uses kProtocolVersion but the expected text spells out 01 00, so raising the version
  // makes this check fail until the literal is changed with it.
  EXPECT_EQ(hex(ClientFrame{HelloFrame{kProtocolVersion, ConnectRequest{}}}),
            "18 00 00 00 48 01 00"                  // length 24, 'H', version 1
            " 00 00 00 00 00 00 00 00 00 00 00 00"  // app id, region, game version: empty
            " 00 00 00 00 00 00 00 00 00");         // auth type, no parameters, empty user id
  // Length 8 is kind x (78), the code in two bytes, the text length in four and one byte of text.
  // It also pins VersionMismatch to the number 4, which peers of other versions rely on.
  EXPECT_EQ(hex(ServerFrame{ErrorFrame{ErrorCode::VersionMismatch, "v"}}),
            "08 00 00 00 78 04 00 01 00 00 00 76");
  // The id 0x01020304 goes out as 04 03 02 01, low byte first, behind kind i (69).
  EXPECT_EQ(hex(ClientFrame{PingFrame{0x01020304}}), "05 00 00 00 69 04 03 02 01");
}

// A text one byte over the limit is encoded as given, and the receiver refuses it.
TEST(WireEncode, TextOverTheLimitIsRefusedByTheReceiver) {
  // The body goes straight to the decoder without a FrameReader, so no frame limit is involved and
  // the refusal has to come from the limit on the text itself.
  Bytes out;
  AppendMessage(EventMessage{1, 1, 50, 1, EventContent::Text(std::string(kMaxTextBytes + 1, 'w'))},
                out);
  Fault fault;
  EXPECT_FALSE(DecodeServerFrame(BodyOf(out), fault));
  EXPECT_EQ(fault.code, ErrorCode::TooLarge) << fault.detail;
}

// ---------------------------------------------------------------------------------------------
// Decoding faults.

enum class Direction { ToServer, ToClient };

// One refused body, with the error code and a piece of the reason. Checking the reason as well as
// the code makes sure that the intended check refused the body and not some other one with the
// same code.
struct FaultCase {
  std::string name;
  Direction direction;
  Bytes body;
  ErrorCode code;
  std::string mentions;  // a word the reason must contain
};

// An entered-room message up to its player count: serial, seq, local actor, master, room info.
Raw ViewPrefix() {
  // 44 bytes that are valid so far, ending in a property count of 0. A player count, an object
  // count and the created flag come next: u32(0).u32(0).u8(2) means no players, no objects and a
  // flag that is neither 0 nor 1.
  Raw r;
  r.u8('J').u64(1).u64(2).i32(1).i32(1).text("R").i32(1).i32(4).u8(1).u8(1).u32(0);
  return r;
}

// Each body is well formed up to the one spot under test, since an earlier fault would be reported
// instead. The bytes for causes, room errors, request kinds and error codes that are out of range
// must stay beyond the last enumerator; adding enumerators can turn such a case into a valid
// frame.
std::vector<FaultCase> FaultCases() {
  using D = Direction;
  using E = ErrorCode;
  // One byte over the text limit. A text's length is held against the limit before it is held
  // against the bytes left: 0xFFFFFFFF with nothing behind it is TooLarge, while 10 with only two
  // bytes behind it is Malformed.
  const std::string overLimit(kMaxTextBytes + 1, 'a');
  // Counts follow the same two steps. One above the limit is TooLarge, even at the very end of the
  // body; one within the limit that the remaining bytes cannot hold, such as 1000 properties with
  // six bytes left, is Malformed. Repeated or descending keys are refused because a set of entries
  // may have only one encoding. The version in a hello is judged before the rest, so an older
  // hello is a mismatch whatever follows it.
  return {
      {"EmptyBody", D::ToServer, {}, E::Malformed, "empty"},
      {"EmptyBodyToClient", D::ToClient, {}, E::Malformed, "empty"},
      {"UnknownLetter", D::ToServer, Raw{}.u8('Z'), E::UnknownKind, "'Z'"},
      {"NotALetter", D::ToClient, Raw{}.u8(0), E::UnknownKind, "0x00"},
      {"ServerKindFromClient", D::ToServer, Raw{}.u8('x').u16(1).text(""), E::UnknownKind, "'x'"},
      {"ClientKindFromServer", D::ToClient, Raw{}.u8('H').u16(1), E::UnknownKind, "'H'"},
      {"BackgroundKindFromServer", D::ToClient, Raw{}.u8('B').u8(0).f32(0), E::UnknownKind, "'B'"},
      {"TrailingByteAfterEmptyRequest", D::ToServer, Raw{}.u8('D').u8(0), E::Malformed, "trailing"},
      {"TrailingByteAfterEvent", D::ToClient,
       Raw{}.u8('E').u64(1).u64(2).u8(50).i32(1).u8('N').u8(0), E::Malformed, "trailing"},
      {"TrailingBytesAfterPong", D::ToServer, Raw{}.u8('o').u32(1).u8(1), E::Malformed, "trailing"},
      {"ShortPing", D::ToClient, Raw{}.u8('i').u8(1).u8(2).u8(3), E::Malformed, "id"},
      {"OptionalFlagTwo", D::ToServer, Raw{}.u8('F').u64(1).u8(1).u8(2).u8(0), E::Malformed,
       "open"},
      {"PresenceByteTwo", D::ToServer, Raw{}.u8('F').u64(1).u8(0).u8(2), E::Malformed, "visible"},
      {"FlagTwoInMessage", D::ToClient, Raw{}.u8('F').u64(1).u64(2).u8(1).u8(2), E::Malformed,
       "visible"},
      {"CreatedFlagTwo", D::ToClient, (ViewPrefix().u32(0).u32(0).u8(2)), E::Malformed, "created"},
      {"CauseOutOfRange", D::ToClient, Raw{}.u8('D').u8(5), E::Malformed, "cause"},
      {"RoomErrorOutOfRange", D::ToClient, Raw{}.u8('N').u8(0).u8(6).text(""), E::Malformed,
       "error"},
      {"RequestKindOutOfRange", D::ToClient, Raw{}.u8('N').u8(3).u8(0).text(""), E::Malformed,
       "request"},
      {"ErrorCodeZero", D::ToClient, Raw{}.u8('x').u16(0).text(""), E::Malformed, "code"},
      {"ErrorCodeAboveLast", D::ToClient, Raw{}.u8('x').u16(12).text(""), E::Malformed, "code"},
      {"AuthTypeUnknown", D::ToServer,
       Raw{}.u8('H').u16(kProtocolVersion).text("a").text("eu").text("1.4").u8(1).u32(0).text(""),
       E::Malformed, "auth type"},
      {"ContentTagUnknown", D::ToServer, Raw{}.u8('E').u64(1).u8(50).u8('X'), E::Malformed,
       "content"},
      {"ContentTagLowerCase", D::ToClient,
       Raw{}.u8('E').u64(1).u64(1).u8(50).i32(1).u8('t').text("a"), E::Malformed, "content"},
      {"PropertyTagUnknown", D::ToServer, Raw{}.u8('P').u64(1).u32(1).text("k").u8(0), E::Malformed,
       "changes"},
      {"TextOverLimit", D::ToServer, Raw{}.u8('J').text(overLimit).text("").u32(0), E::TooLarge,
       "room name"},
      {"TextLengthHuge", D::ToServer, Raw{}.u8('J').u32(0xFFFFFFFFu), E::TooLarge, "room name"},
      {"TextPastTheEnd", D::ToServer, Raw{}.u8('J').u32(10).u8('a').u8('b'), E::Malformed,
       "room name"},
      {"TextNotUtf8", D::ToServer, Raw{}.u8('O').u64(1).text("\xC3("), E::Malformed, "UTF-8"},
      {"TextOverlongUtf8", D::ToServer, Raw{}.u8('O').u64(1).text("\xC0\xAF"), E::Malformed,
       "UTF-8"},
      {"TextSurrogateUtf8", D::ToClient, Raw{}.u8('g').text("\xED\xA0\x80"), E::Malformed, "UTF-8"},
      {"TextCutUtf8", D::ToClient, Raw{}.u8('g').text("ok\xF0\x9F\x8E"), E::Malformed, "UTF-8"},
      {"TextBeyondUnicode", D::ToClient, Raw{}.u8('g').text("\xF4\x90\x80\x80"), E::Malformed,
       "UTF-8"},
      {"PropertyCountOverLimit", D::ToServer,
       Raw{}.u8('P').u64(1).u32(static_cast<std::uint32_t>(kMaxPropertyCount + 1)), E::TooLarge,
       "changes"},
      {"PropertyCountBeyondTheBytes", D::ToServer, Raw{}.u8('P').u64(1).u32(1000).text("k").u8('N'),
       E::Malformed, "changes"},
      {"PropertyKeysDescending", D::ToServer,
       Raw{}.u8('P').u64(1).u32(2).text("b").u8('N').text("a").u8('N'), E::Malformed, "ascending"},
      {"PropertyKeysRepeated", D::ToClient,
       Raw{}.u8('P').u64(1).u64(1).i32(1).u32(2).text("a").u8('N').text("a").u8('I').i32(1),
       E::Malformed, "ascending"},
      {"AuthParametersRepeated", D::ToServer,
       Raw{}
           .u8('H')
           .u16(kProtocolVersion)
           .text("a")
           .text("eu")
           .text("1.4")
           .u8(0)
           .u32(2)
           .text("k")
           .text("1")
           .text("k")
           .text("2")
           .text("u"),
       E::Malformed, "ascending"},
      {"AuthParameterCountOverLimit", D::ToServer,
       Raw{}
           .u8('H')
           .u16(kProtocolVersion)
           .text("a")
           .text("eu")
           .text("1.4")
           .u8(0)
           .u32(static_cast<std::uint32_t>(kMaxAuthParameterCount + 1)),
       E::TooLarge, "auth parameters"},
      {"ListedKeyCountBeyondTheBytes", D::ToServer, Raw{}.u8('C').u8(0).i32(4).u8(1).u8(1).u32(900),
       E::Malformed, "lobby-listed keys"},
      {"PlayersDescending", D::ToClient,
       (ViewPrefix().u32(2).i32(2).text("B").u32(0).i32(1).text("A").u32(0).u32(0).u8(0)),
       E::Malformed, "ascending"},
      {"PlayerCountOverLimit", D::ToClient,
       (ViewPrefix().u32(static_cast<std::uint32_t>(kMaxPlayerCount + 1))), E::TooLarge, "players"},
      {"ObjectCountOverLimit", D::ToClient,
       (ViewPrefix().u32(0).u32(static_cast<std::uint32_t>(kMaxObjectCount + 1))), E::TooLarge,
       "objects"},
      {"RoomCountOverLimit", D::ToClient,
       Raw{}.u8('R').u32(static_cast<std::uint32_t>(kMaxRoomCount + 1)), E::TooLarge, "rooms"},
      {"RoomCountBeyondTheBytes", D::ToClient, Raw{}.u8('R').u32(50000).text("a"), E::Malformed,
       "rooms"},
      {"TimeoutNotANumber", D::ToServer,
       Raw{}.u8('B').u8(1).f32(std::numeric_limits<float>::quiet_NaN()), E::Malformed, "timeout"},
      {"TimeoutInfinite", D::ToServer,
       Raw{}.u8('B').u8(1).f32(std::numeric_limits<float>::infinity()), E::Malformed, "timeout"},
      {"TimeoutNegative", D::ToServer, Raw{}.u8('B').u8(1).f32(-1.f), E::Malformed, "timeout"},
      {"BackgroundFlagTwo", D::ToServer, Raw{}.u8('B').u8(2).f32(1.f), E::Malformed, "background"},
      {"HelloNewerVersion", D::ToServer,
       Raw{}
           .u8('H')
           .u16(kProtocolVersion + 1)
           .text("a")
           .text("eu")
           .text("1.4")
           .u8(0)
           .u32(0)
           .text(""),
       E::VersionMismatch, "version " + std::to_string(kProtocolVersion + 1)},
      // Another version may lay the rest out otherwise: the version alone decides.
      {"HelloOlderVersionOtherLayout", D::ToServer, Raw{}.u8('H').u16(0).u8(0xFF),
       E::VersionMismatch, "speaks version " + std::to_string(kProtocolVersion)},
      {"HelloWithoutVersion", D::ToServer, Raw{}.u8('H').u8(1), E::Malformed, "protocol version"},
  };
}

// Unlike the round-trip cases, these print their bytes, because here the body itself is what a
// reader of the failure needs.
void PrintTo(const FaultCase& c, std::ostream* os) {
  *os << c.name << ": " << Hex(c.body);
}

class WireDecodeFault : public testing::TestWithParam<FaultCase> {};

TEST_P(WireDecodeFault, RefusedWithCodeAndReason) {
  const FaultCase& c = GetParam();
  Fault fault;
  // The decoders return optionals of different types, so each is reduced to a bool before the
  // conditional joins them.
  const bool decoded = c.direction == Direction::ToServer
                           ? DecodeClientFrame(c.body, fault).has_value()
                           : DecodeServerFrame(c.body, fault).has_value();
  EXPECT_FALSE(decoded);
  // Compares the names of the codes so that a failure shows words instead of numbers.
  EXPECT_EQ(ErrorCodeName(fault.code), ErrorCodeName(c.code)) << fault.detail;
  // A substring is enough, so the wording of a reason can change as long as it still names the
  // field or the rule.
  EXPECT_NE(fault.detail.find(c.mentions), std::string::npos)
      << "reason \"" << fault.detail << "\" does not mention \"" << c.mentions << "\"";
}

INSTANTIATE_TEST_SUITE_P(Wire, WireDecodeFault, testing::ValuesIn(FaultCases()),
                         CaseName<FaultCase>);

// A frame cut anywhere short of its end is malformed, never read past its end, never accepted.
TEST(WireDecodeTruncated, EveryPrefixIsMalformed) {
  // Tries every length from 0 up to one short of the body; the full body is left out because it
  // decodes. A background body has six bytes, so it is cut at 0 to 5. Each cut is a copy, and the
  // cost grows with the square of the length, which speaks for keeping the maximal texts out.
  auto prefixes = [](const Bytes& body, auto decode, const std::string& name) {
    for (std::size_t n = 0; n < body.size(); ++n) {
      // A copy of exactly n bytes, so a read past the end shows under the sanitizers.
      const Bytes cut(body.begin(), body.begin() + static_cast<std::ptrdiff_t>(n));
      Fault fault;
      EXPECT_FALSE(decode(cut, fault)) << name << " cut at " << n;
      EXPECT_EQ(ErrorCodeName(fault.code), "Malformed")
          << name << " cut at " << n << ": " << fault.detail;
    }
  };
  // Wraps the two decoders so that both return a bool and prefixes can take either one.
  auto client = [](const Bytes& b, Fault& f) { return DecodeClientFrame(b, f).has_value(); };
  auto server = [](const Bytes& b, Fault& f) { return DecodeServerFrame(b, f).has_value(); };
  // The chosen cases reach the different readers for optional fields, lists, texts and numbers, so
  // a cut falls inside each sort of field.
  for (const auto& c : ClientCases())
    if (c.name == "Hello" || c.name == "CreateRoom" || c.name == "RaiseTextUtf8" ||
        c.name == "FlagsOpenOnly" || c.name == "Background")
      prefixes(BodyOfFrame(c.frame), client, c.name);
  for (const auto& c : ServerCases())
    if (c.name == "EnteredRoomCreated" || c.name == "RoomList" || c.name == "EventIntNegative" ||
        c.name == "ErrorRefused" || c.name == "JoinRandomFailed")
      prefixes(BodyOfFrame(c.frame), server, c.name);
}

// ---------------------------------------------------------------------------------------------
// Frames of one message.

TEST(WireFrameReader, CoalescedFramesReadBackInOrder) {
  // Built once and used for both writing and checking, so the expected order is the order of
  // encoding.
  const auto cases = ServerCases();
  Bytes message;
  for (const auto& c : cases) Append(c.frame, message);

  // The limit must admit the largest case, the event with a maximal text. The reader hands out
  // views into message, so the buffer has to outlive it and stay unchanged while it is read.
  FrameReader reader(message, kMaxServerFrameBytes);
  Fault fault;
  for (const auto& c : cases) {
    const auto body = reader.Next(fault);
    ASSERT_TRUE(body) << c.name << ": " << fault.detail;
    const auto decoded = DecodeServerFrame(*body, fault);
    ASSERT_TRUE(decoded) << c.name << ": " << fault.detail;
    EXPECT_EQ(Show(*decoded), Show(c.frame));
  }
  // At a proper end Next returns nothing and failed() stays false. That flag is what tells a
  // caller the end of a message from a fault.
  EXPECT_FALSE(reader.Next(fault));
  EXPECT_FALSE(reader.failed());
}

TEST(WireFrameReader, ClientBurstReadsBackInOrder) {
  // What a client writes in one frame of its game: a hello, two events and a ping.
  const std::vector<ClientFrame> frames = {
      HelloFrame{kProtocolVersion, SampleConnect()},
      Request{RaiseEventRequest{3, 50, EventContent::Text("6;0")}},
      Request{RaiseEventRequest{3, 172, EventContent::Int(1)}},
      PingFrame{17},
  };
  Bytes message;
  for (const auto& f : frames) Append(f, message);
  // Uses the client's frame limit. The reader only splits the message; what a body means, and that
  // the hello comes first, plays no part in it.
  FrameReader reader(message, kMaxClientFrameBytes);
  Fault fault;
  for (const auto& f : frames) {
    const auto body = reader.Next(fault);
    ASSERT_TRUE(body) << fault.detail;
    const auto decoded = DecodeClientFrame(*body, fault);
    ASSERT_TRUE(decoded) << fault.detail;
    EXPECT_EQ(Show(*decoded), Show(f));
  }
  EXPECT_FALSE(reader.Next(fault));
  EXPECT_FALSE(reader.failed());
}

TEST(WireFrameReader, FrameOfExactlyTheLimitIsAccepted) {
  constexpr std::size_t kLimit = 64;
  // A header announcing 64 bytes. The resize then extends the buffer to 68 bytes and fills the new
  // part with D. That is no valid frame body, but the reader does not look inside.
  Bytes message = Raw{}.u32(kLimit);
  message.resize(kFrameHeaderBytes + kLimit, 'D');
  FrameReader reader(message, kLimit);
  Fault fault;
  const auto body = reader.Next(fault);
  ASSERT_TRUE(body) << fault.detail;
  EXPECT_EQ(body->size(), kLimit);
  // The body starts right behind the header in the caller's own buffer, which shows that the
  // reader returns a view and copies nothing.
  EXPECT_EQ(body->data(), message.data() + kFrameHeaderBytes);
}

// One message on which the reader must fail, after handing out goodFrames intact frames.
struct ReaderFaultCase {
  std::string name;
  Bytes message;
  std::size_t goodFrames;  // frames read before the fault
  ErrorCode code;
};

std::vector<ReaderFaultCase> ReaderFaultCases() {
  // A valid frame of nine bytes, four of header and five of body, to put in front of a faulty one.
  const Bytes ping = [] {
    Bytes b;
    Append(ClientFrame{PingFrame{1}}, b);
    return b;
  }();
  // Joins the good ping and a faulty tail. It holds ping by reference, so it can only be used
  // inside this function.
  auto after = [&ping](Bytes tail) {
    Bytes b = ping;
    b.insert(b.end(), tail.begin(), tail.end());
    return b;
  };
  using E = ErrorCode;
  // Lengths are held against the limit before the bytes left: a huge length in a five-byte message
  // is TooLarge, while 10 with three bytes behind it is Malformed. A length of zero is Malformed
  // too, since a body needs at least its kind byte.
  return {
      {"EmptyMessage", {}, 0, E::Malformed},
      {"HeaderCut", {0x05, 0x00}, 0, E::Malformed},
      {"ZeroLength", Raw{}.u32(0).u8('D'), 0, E::Malformed},
      {"OverTheLimit",
       [] {
         // 65 is one more than the limit of 64 that the test below gives its reader, so the two
         // numbers belong together. All 65 bytes are present, which leaves the limit as the only
         // ground for refusal.
         Bytes b = Raw{}.u32(65);
         b.resize(kFrameHeaderBytes + 65, 'D');
         return b;
       }(),
       0, E::TooLarge},
      {"HugeLengthInSmallMessage", Raw{}.u32(0xFFFFFFFFu).u8('D'), 0, E::TooLarge},
      {"LengthPastTheEnd", Raw{}.u32(10).u8('D').u8(0).u8(0), 0, E::Malformed},
      {"SecondHeaderCut", after({0x01, 0x00, 0x00}), 1, E::Malformed},
      {"SecondFrameCut", after(Raw{}.u32(5).u8('i').u8(1)), 1, E::Malformed},
      {"SecondFrameEmpty", after(Raw{}.u32(0)), 1, E::Malformed},
  };
}

void PrintTo(const ReaderFaultCase& c, std::ostream* os) {
  *os << c.name << ": " << Hex(c.message);
}

class WireFrameReaderFault : public testing::TestWithParam<ReaderFaultCase> {};

TEST_P(WireFrameReaderFault, StopsAtTheFaultAndStaysFailed) {
  const ReaderFaultCase& c = GetParam();
  // The limit that the OverTheLimit case is built around.
  FrameReader reader(c.message, 64);
  Fault fault;
  for (std::size_t i = 0; i < c.goodFrames; ++i) ASSERT_TRUE(reader.Next(fault)) << fault.detail;
  EXPECT_FALSE(reader.Next(fault));
  EXPECT_TRUE(reader.failed());
  EXPECT_EQ(ErrorCodeName(fault.code), ErrorCodeName(c.code)) << fault.detail;
  EXPECT_FALSE(fault.detail.empty());
  // A second call with a fresh Fault checks that the failure sticks and that the reader does not
  // resume behind the bad frame. What that call writes into again is not checked.
  Fault again;
  EXPECT_FALSE(reader.Next(again));
  EXPECT_TRUE(reader.failed());
}

INSTANTIATE_TEST_SUITE_P(Wire, WireFrameReaderFault, testing::ValuesIn(ReaderFaultCases()),
                         CaseName<ReaderFaultCase>);

// ---------------------------------------------------------------------------------------------
// Random and damaged input.

// Bodies that start with any kind letter and go on at random, and encoded frames with a few
// bytes flipped, cut, inserted or overwritten with small numbers (which hit counts and lengths).
// Whatever decodes must encode back to exactly the input; the rest must come with a reason.
TEST(WireRandomInput, NeverCrashesAndWhatDecodesReencodesIdentically) {
  // A fixed seed gives the same inputs on every run, so a failure can be repeated. The standard
  // fixes the sequence of mt19937, and the plain modulo avoids the library distributions, whose
  // results differ between implementations.
  std::mt19937 rng(20240611u);
  // Gives a number from 0 to n - 1. n must not be zero, which is why the edits below test for an
  // empty body first.
  auto below = [&rng](std::size_t n) { return static_cast<std::size_t>(rng() % n); };

  // Bodies of both directions go into one pool, because every input is handed to both decoders.
  std::vector<Bytes> seeds;
  for (const auto& c : ClientCases()) seeds.push_back(BodyOfFrame(c.frame));
  for (const auto& c : ServerCases()) seeds.push_back(BodyOfFrame(c.frame));
  const std::string letters = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";

  // Named after the side that decodes: the server reads client frames and the client reads server
  // frames.
  int acceptedByServer = 0;
  int acceptedByClient = 0;
  for (int round = 0; round < 20000; ++round) {
    Bytes body;
    if (round % 2 == 0) {
      // From 0 to 39 bytes, so the empty body is tried as well.
      body.resize(below(40));
      for (auto& b : body) b = static_cast<std::uint8_t>(rng());
      // Overwrites the first byte with a letter. A fully random one would often be no letter at
      // all, and the body would be refused at its kind before any field was read.
      if (!body.empty()) body[0] = static_cast<std::uint8_t>(letters[below(letters.size())]);
    } else {
      body = seeds[below(seeds.size())];
      // One to three edits on the same copy, each working on what the one before left.
      for (std::size_t edits = 1 + below(3); edits > 0; --edits) {
        // An earlier cut can leave the body empty; position 0 then still suits the insertion and
        // the cut.
        const std::size_t at = body.empty() ? 0 : below(body.size());
        switch (below(5)) {
          case 0:
            // Flips exactly one bit, so this edit always changes the byte.
            if (!body.empty()) body[at] ^= static_cast<std::uint8_t>(1u << below(8));
            break;
          case 1:
            if (!body.empty()) body[at] = static_cast<std::uint8_t>(rng());
            break;
          case 2:
            // Keeps the first at bytes. As at lies below the size, at least one byte goes unless
            // the body is already empty.
            body.resize(at);
            break;
          case 3:
            // Pushes the rest of the body back by one byte, so every field behind the spot is read
            // out of step.
            body.insert(body.begin() + static_cast<std::ptrdiff_t>(at),
                        static_cast<std::uint8_t>(rng()));
            break;
          default: {
            // Writes 0 to 3 as a little-endian 32-bit number, stopping at the end of the body.
            // Over a count or a length, 2 becomes 02 00 00 00, a value small enough for the
            // decoder to go on into the entries.
            const std::uint32_t small = static_cast<std::uint32_t>(below(4));
            for (std::size_t i = 0; i < 4 && at + i < body.size(); ++i)
              body[at + i] = static_cast<std::uint8_t>(small >> (8 * i));
            break;
          }
        }
      }
    }

    Fault fault;
    if (const auto frame = DecodeClientFrame(body, fault)) {
      ++acceptedByServer;
      // Whatever is accepted must be the only encoding of its value. This is why the decoder
      // cannot be lenient: a flag byte of 2 taken as true would be written back as 1 and fail
      // here.
      ASSERT_EQ(Hex(BodyOfFrame(*frame)), Hex(body)) << Show(*frame);
    } else {
      ASSERT_FALSE(fault.detail.empty()) << Hex(body);
    }
    // Clears the reason left by the first decoder; otherwise the second could fail without giving
    // one and still pass the check below.
    fault = {};
    if (const auto frame = DecodeServerFrame(body, fault)) {
      // The same body may be accepted in both directions, so the two counters are independent of
      // each other.
      ++acceptedByClient;
      ASSERT_EQ(Hex(BodyOfFrame(*frame)), Hex(body)) << Show(*frame);
    } else {
      ASSERT_FALSE(fault.detail.empty()) << Hex(body);
    }
  }
  // The re-encoding check above means something only if damaged frames do decode now and then.
  EXPECT_GT(acceptedByServer, 100);
  EXPECT_GT(acceptedByClient, 100);
}

// Random messages: every frame handed out lies inside the message, frames follow each other
// without gaps, and the walk ends at the end of the message or at a fault.
TEST(WireRandomInput, FrameReaderStaysInsideTheMessage) {
  std::mt19937 rng(7u);
  for (int round = 0; round < 20000; ++round) {
    // Up to 47 bytes, including none at all, which the reader treats as a fault.
    Bytes message(rng() % 48);
    for (auto& b : message) b = static_cast<std::uint8_t>(rng());
    // Small lengths now and then, so some messages hold several frames.
    for (std::size_t at = 0; at + 4 <= message.size(); at += 4 + rng() % 8)
      if (rng() % 2 == 0) {
        // Plants a little-endian length from 0 to 11. Four random bytes almost never form a number
        // within the limit of 16, so without this nearly every walk would end at the first header.
        message[at] = static_cast<std::uint8_t>(rng() % 12);
        message[at + 1] = message[at + 2] = message[at + 3] = 0;
      }
    FrameReader reader(message, 16);
    Fault fault;
    // Where the next body has to begin if the frames lie end to end; the first one starts right
    // behind the first header.
    std::size_t expectedStart = kFrameHeaderBytes;
    while (const auto body = reader.Next(fault)) {
      // Comparing addresses proves both that the view points into message and that no byte was
      // skipped between two frames.
      ASSERT_EQ(body->data(), message.data() + expectedStart);
      ASSERT_FALSE(body->empty());
      ASSERT_LE(body->size(), 16u);
      ASSERT_LE(expectedStart + body->size(), message.size());
      // Steps over this body and the next header. A first frame of length 5 moves the start from 4
      // to 13, which is 4 + 5 + 4.
      expectedStart += body->size() + kFrameHeaderBytes;
    }
    if (!reader.failed()) {
      // Takes back the header added in advance. For a message of one frame of length 5 this is 13
      // - 4 = 9, the whole message. After a fault the walk may stop anywhere, so only an unfailed
      // reader is checked.
      EXPECT_EQ(expectedStart - kFrameHeaderBytes, message.size());
    }
  }
}

}  // namespace
}  // namespace kestrova::rooms::wire
