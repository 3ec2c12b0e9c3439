/*
 * Converts room events to and from their wire content and tells whether an actor may speak for a
 * seat or player. Encoders write an integer, a text of ';'-separated fields or no content;
 * decoders check the kind, then the number of fields, then each value, and stop at the first
 * failure with its reason. A decoded event is only well formed: its seat or player id is still the
 * sender's claim. MayActForSeat and MayActAsPlayer test that claim against the lists built by
 * PlayersOf and SeatIdsOf.
 */
#include "core/room_events.h"

#include <limits>

#include "core/player_object.h"

namespace kestrova {
namespace {

using services::EventContent;

// The dice and pawn encoders write this character literally, so a change here has to be made there
// too.
constexpr char kSeparator = ';';
constexpr char kEscape = '\\';
// Outside input is quoted in a reason only this far.
constexpr std::size_t kQuoteLimit = 24;

// Counts bytes, not letters: a text of 24 bytes is quoted whole, and one of 25 loses its last byte
// and gains the dots.
std::string Quote(std::string_view text) {
  if (text.size() <= kQuoteLimit) return "'" + std::string(text) + "'";
  return "'" + std::string(text.substr(0, kQuoteLimit)) + "...'";
}

// The switch has no default, so a compiler can warn when a new kind is not handled. The return
// after it covers a value outside the enumeration.
const char* KindName(EventContent::Kind kind) {
  switch (kind) {
    case EventContent::Kind::None:
      return "no content";
    case EventContent::Kind::Int:
      return "an integer";
    case EventContent::Kind::Text:
      return "a text";
  }
  return "an unknown content";
}

// The fields of a text payload, checked for their number; empty with `error` set otherwise.
std::optional<std::vector<std::string>> TextFields(const EventContent& content, std::size_t count,
                                                   std::string& error) {
  if (content.kind != EventContent::Kind::Text) {
    error = std::string("expected a text, got ") + KindName(content.kind);
    return std::nullopt;
  }
  auto fields = SplitFields(content.text);
  if (!fields) {
    error = "bad escape in " + Quote(content.text);
    return std::nullopt;
  }
  // The number must match exactly. "3;1;" splits into three fields, the last one empty, and is
  // refused where two are expected.
  if (fields->size() != count) {
    error = "expected " + std::to_string(count) + " fields, got " + std::to_string(fields->size()) +
            " in " + Quote(content.text);
    return std::nullopt;
  }
  return fields;
}

// A decimal field within [low, high]; `error` names the field otherwise.
std::optional<int> NumberField(const std::string& text, const char* name, std::int32_t low,
                               std::int32_t high, std::string& error) {
  // ParseDecimal takes no sign, so a negative number is reported as not plain rather than as out
  // of range.
  const auto value = ParseDecimal(text);
  if (!value) {
    error = std::string(name) + " is not a plain decimal number: " + Quote(text);
    return std::nullopt;
  }
  if (*value < low || *value > high) {
    error = std::string(name) + " " + std::to_string(*value) + " is outside " +
            std::to_string(low) + ".." + std::to_string(high);
    return std::nullopt;
  }
  return *value;
}

// The seat count is checked first, as an empty match would otherwise produce the meaningless range
// 0..-1 in the reason.
std::optional<int> SeatField(const std::string& text, int seatCount, std::string& error) {
  if (seatCount <= 0) {
    error = "no seats to address";
    return std::nullopt;
  }
  return NumberField(text, "seat", 0, seatCount - 1, error);
}

// Checks only that an id is present; whether it belongs to the sender is for MayActAsPlayer to
// say.
bool PlayerIdField(const std::string& text, const char* name, std::string& error) {
  if (!text.empty()) return true;
  error = std::string(name) + " is empty";
  return false;
}

// The largest value ParseDecimal accepts, and the upper bound for emoji numbers.
constexpr std::int32_t kIntMax = std::numeric_limits<std::int32_t>::max();

// Any content at all is refused, even an empty text or a 0, because the kind alone decides.
template <class Event>
Decoded<Event> DecodeNoContent(const EventContent& content) {
  if (content.kind != EventContent::Kind::None)
    return Decoded<Event>::Fail(std::string("expected no content, got ") + KindName(content.kind));
  return Event{};
}

// Shared by both emoji events. The event is built by position, so its type must declare the number
// first and the sender id second.
template <class Event>
Decoded<Event> DecodeEmoji(const EventContent& content) {
  std::string error;
  auto fields = TextFields(content, 2, error);
  if (!fields) return Decoded<Event>::Fail(error);
  auto emoji = NumberField((*fields)[0], "emoji", 0, kIntMax, error);
  // The sender is checked only when the number was good, so the reason always belongs to the first
  // bad field.
  if (!emoji || !PlayerIdField((*fields)[1], "senderId", error)) return Decoded<Event>::Fail(error);
  return Event{*emoji, (*fields)[1]};
}

}  // namespace

// --- fields -----------------------------------------------------------------------------------

std::string EscapeField(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    // The escape character is escaped as well, otherwise SplitFields could not tell a typed
    // backslash from an escape. The text a;b\c becomes a\;b\\c.
    if (c == kSeparator || c == kEscape) out += kEscape;
    out += c;
  }
  return out;
}

// Separators go between the fields unescaped, which is what sets them apart from those inside a
// field: "hi;" and "p1" join to hi\;;p1.
std::string JoinFields(const std::vector<std::string>& fields) {
  std::string out;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) out += kSeparator;
    out += EscapeField(fields[i]);
  }
  return out;
}

std::optional<std::vector<std::string>> SplitFields(std::string_view payload) {
  // Starts with one open field, so an empty payload gives one empty field rather than none, and a
  // separator at the end adds an empty last field.
  std::vector<std::string> fields(1);
  for (std::size_t i = 0; i < payload.size(); ++i) {
    const char c = payload[i];
    if (c == kSeparator) {
      fields.emplace_back();
    } else if (c == kEscape) {
      if (i + 1 >= payload.size()) return std::nullopt;
      // Moves past the escaped character as well, so that an escaped ';' is not seen as a
      // separator on the next round.
      const char next = payload[++i];
      // Only the two characters that EscapeField escapes may follow; anything else makes the whole
      // payload invalid.
      if (next != kSeparator && next != kEscape) return std::nullopt;
      fields.back() += next;
    } else {
      fields.back() += c;
    }
  }
  return fields;
}

std::optional<std::int32_t> ParseDecimal(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
    // Tested after every digit, so value stays at most 2147483647 before the next multiplication
    // and the 64-bit sum cannot overflow, however long the text. Leading zeros are accepted: "007"
    // reads as 7.
    if (value > kIntMax) return std::nullopt;
  }
  return static_cast<std::int32_t>(value);
}

// --- encoders ---------------------------------------------------------------------------------

EventContent Encode(const DiceRollEvent& e) {
  // Plain numbers never contain ';' or a backslash, so no escaping is needed. Steps 6 for seat 2
  // give "6;2".
  return EventContent::Text(std::to_string(e.steps) + ";" + std::to_string(e.seat));
}

EventContent Encode(const PawnMoveEvent& e) {
  // The order is pawn, seat, steps, and DecodePawnMove reads by position: pawn 1 of seat 0 moving
  // 5 is "1;0;5".
  return EventContent::Text(std::to_string(e.pawn) + ";" + std::to_string(e.seat) + ";" +
                            std::to_string(e.steps));
}

EventContent Encode(const NextPlayerTurnEvent& e) {
  return EventContent::Int(e.seat);
}

EventContent Encode(const ChatMessageEvent& e) {
  // The message is free text and may hold a ';', so it has to go through the escaping join.
  return EventContent::Text(JoinFields({e.message, e.senderId}));
}

EventContent Encode(const ChatEmojiEvent& e) {
  return EventContent::Text(JoinFields({std::to_string(e.emoji), e.senderId}));
}

EventContent Encode(const ChatAnimEmojiEvent& e) {
  return EventContent::Text(JoinFields({std::to_string(e.animEmoji), e.senderId}));
}

EventContent Encode(const AddFriendEvent& e) {
  return EventContent::Text(JoinFields({e.senderId, e.senderName, e.targetId}));
}

EventContent Encode(const FinishedGameEvent& e) {
  // A single field is still escaped, because DecodeFinishedGame splits the text and an id with a
  // ';' would otherwise arrive as two fields.
  return EventContent::Text(EscapeField(e.playerId));
}

EventContent Encode(const ReadyToPlayEvent&) {
  // Sends the integer 0 instead of no content; DecodeReadyToPlay accepts nothing else.
  return EventContent::Int(0);
}
EventContent Encode(const BeginPrivateGameEvent&) {
  return EventContent::None();
}
EventContent Encode(const StartWithBotsEvent&) {
  return EventContent::None();
}
EventContent Encode(const StartGameEvent&) {
  return EventContent::None();
}

// --- decoders ---------------------------------------------------------------------------------

Decoded<DiceRollEvent> DecodeDiceRoll(const EventContent& content, int seatCount) {
  std::string error;
  auto fields = TextFields(content, 2, error);
  if (!fields) return Decoded<DiceRollEvent>::Fail(error);
  auto steps = NumberField((*fields)[0], "steps", kMinDice, kMaxDice, error);
  if (!steps) return Decoded<DiceRollEvent>::Fail(error);
  auto seat = SeatField((*fields)[1], seatCount, error);
  if (!seat) return Decoded<DiceRollEvent>::Fail(error);
  return DiceRollEvent{*steps, *seat};
}

// Pawn runs 0..3 and steps 1..6, so "4;0;5" is refused for its pawn. Whether the move is possible
// on the board is not checked.
Decoded<PawnMoveEvent> DecodePawnMove(const EventContent& content, int seatCount) {
  std::string error;
  auto fields = TextFields(content, 3, error);
  if (!fields) return Decoded<PawnMoveEvent>::Fail(error);
  auto pawn = NumberField((*fields)[0], "pawn", 0, kPawnsPerSeat - 1, error);
  if (!pawn) return Decoded<PawnMoveEvent>::Fail(error);
  auto seat = SeatField((*fields)[1], seatCount, error);
  if (!seat) return Decoded<PawnMoveEvent>::Fail(error);
  auto steps = NumberField((*fields)[2], "steps", kMinDice, kMaxDice, error);
  if (!steps) return Decoded<PawnMoveEvent>::Fail(error);
  return PawnMoveEvent{*pawn, *seat, *steps};
}

Decoded<NextPlayerTurnEvent> DecodeNextPlayerTurn(const EventContent& content, int seatCount) {
  if (content.kind != EventContent::Kind::Int)
    return Decoded<NextPlayerTurnEvent>::Fail(std::string("expected an integer, got ") +
                                              KindName(content.kind));
  // With a seat count of 0 every integer is refused, so no separate check for an empty match is
  // needed.
  if (content.intValue < 0 || content.intValue >= seatCount)
    return Decoded<NextPlayerTurnEvent>::Fail("seat " + std::to_string(content.intValue) +
                                              " is outside the " + std::to_string(seatCount) +
                                              " seats");
  return NextPlayerTurnEvent{content.intValue};
}

Decoded<ChatMessageEvent> DecodeChatMessage(const EventContent& content) {
  std::string error;
  auto fields = TextFields(content, 2, error);
  // Only the sender id must be filled in; an empty message is accepted.
  if (!fields || !PlayerIdField((*fields)[1], "senderId", error))
    return Decoded<ChatMessageEvent>::Fail(error);
  return ChatMessageEvent{(*fields)[0], (*fields)[1]};
}

Decoded<ChatEmojiEvent> DecodeChatEmoji(const EventContent& content) {
  return DecodeEmoji<ChatEmojiEvent>(content);
}

Decoded<ChatAnimEmojiEvent> DecodeChatAnimEmoji(const EventContent& content) {
  return DecodeEmoji<ChatAnimEmojiEvent>(content);
}

Decoded<AddFriendEvent> DecodeAddFriend(const EventContent& content) {
  std::string error;
  auto fields = TextFields(content, 3, error);
  // Both ids are required, while the sender's name between them may be empty.
  if (!fields || !PlayerIdField((*fields)[0], "senderId", error) ||
      !PlayerIdField((*fields)[2], "targetId", error))
    return Decoded<AddFriendEvent>::Fail(error);
  return AddFriendEvent{(*fields)[0], (*fields)[1], (*fields)[2]};
}

Decoded<FinishedGameEvent> DecodeFinishedGame(const EventContent& content) {
  std::string error;
  auto fields = TextFields(content, 1, error);
  if (!fields || !PlayerIdField((*fields)[0], "player id", error))
    return Decoded<FinishedGameEvent>::Fail(error);
  return FinishedGameEvent{(*fields)[0]};
}

Decoded<ReadyToPlayEvent> DecodeReadyToPlay(const EventContent& content) {
  if (content.kind != EventContent::Kind::Int)
    return Decoded<ReadyToPlayEvent>::Fail(std::string("expected an integer, got ") +
                                           KindName(content.kind));
  if (content.intValue != 0)
    return Decoded<ReadyToPlayEvent>::Fail("expected 0, got " + std::to_string(content.intValue));
  return ReadyToPlayEvent{};
}

Decoded<BeginPrivateGameEvent> DecodeBeginPrivateGame(const EventContent& content) {
  return DecodeNoContent<BeginPrivateGameEvent>(content);
}

Decoded<StartWithBotsEvent> DecodeStartWithBots(const EventContent& content) {
  return DecodeNoContent<StartWithBotsEvent>(content);
}

Decoded<StartGameEvent> DecodeStartGame(const EventContent& content) {
  return DecodeNoContent<StartGameEvent>(content);
}

// --- sender check -----------------------------------------------------------------------------

RoomPlayers PlayersOf(const services::RoomService& room) {
  RoomPlayers players;
  for (const auto& player : room.Players()) players[player.actorNumber] = player.name;
  return players;
}

MatchSeats SeatIdsOf(const std::vector<std::shared_ptr<PlayerObject>>& seats) {
  MatchSeats ids;
  // A missing seat becomes an empty id instead of being skipped, so that later seats keep their
  // index. MayActForSeat refuses such a seat.
  for (const auto& seat : seats) ids.push_back(seat ? seat->id : std::string());
  return ids;
}

bool MayActForSeat(const RoomPlayers& players, const MatchSeats& seats, int actor, int seat) {
  auto player = players.find(actor);
  // An unknown actor or a seat outside the list is refused before the list is indexed, so callers
  // may pass an unchecked seat.
  if (player == players.end() || seat < 0 || seat >= static_cast<int>(seats.size())) return false;
  const std::string& seatId = seats[static_cast<std::size_t>(seat)];
  // Computer players never send; every device plays them from the shared script.
  if (seatId.empty() || PlayerObject::IsBotId(seatId)) return false;
  return seatId == player->second;
}

// An empty id is refused even when the room lists the actor with an empty name, which would
// otherwise match.
bool MayActAsPlayer(const RoomPlayers& players, int actor, const std::string& playerId) {
  auto player = players.find(actor);
  return player != players.end() && !playerId.empty() && player->second == playerId;
}

}  // namespace kestrova
