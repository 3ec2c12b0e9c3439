// Typed payloads of the room events, their encoders and strict decoders, and the check that an
// actor speaks only for its own seat and its own player id. The layout of every payload is in
// docs/protocol.md.
//
// Text fields are joined with ';'. Inside a field, '\' and ';' are written as "\\" and "\;", so
// a text without those two characters travels exactly as it is. Decoders never throw: they give
// the event, or the reason it was refused (for the log).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/events.h"
#include "platform/services/room_service.h"

namespace kestrova {

class PlayerObject;

inline constexpr int kPawnsPerSeat = 4;
inline constexpr int kMinDice = 1;
inline constexpr int kMaxDice = 6;

// The event, or why the content was refused.
template <class T>
class Decoded {
 public:
  // Implicit, so that a decoder can simply return the event.
  Decoded(T value) : value_(std::move(value)) {}
  static Decoded Fail(std::string reason) { return Decoded(std::move(reason), 0); }

  explicit operator bool() const { return value_.has_value(); }
  bool ok() const { return value_.has_value(); }
  const T& operator*() const { return *value_; }
  const T* operator->() const { return &*value_; }
  const T& value() const { return *value_; }
  const std::string& error() const { return error_; }

 private:
  Decoded(std::string reason, int) : error_(std::move(reason)) {}
  std::optional<T> value_;
  std::string error_;
};

struct DiceRollEvent {
  static constexpr EnumGame kCode = EnumGame::DiceRoll;
  int steps = 0;
  int seat = 0;
  friend bool operator==(const DiceRollEvent&, const DiceRollEvent&) = default;
};

struct PawnMoveEvent {
  static constexpr EnumGame kCode = EnumGame::PawnMove;
  int pawn = 0;
  int seat = 0;
  int steps = 0;
  friend bool operator==(const PawnMoveEvent&, const PawnMoveEvent&) = default;
};

struct NextPlayerTurnEvent {
  static constexpr EnumRoom kCode = EnumRoom::NextPlayerTurn;
  int seat = 0;  // the sender's own seat
  friend bool operator==(const NextPlayerTurnEvent&, const NextPlayerTurnEvent&) = default;
};

struct ChatMessageEvent {
  static constexpr EnumRoom kCode = EnumRoom::SendChatMessage;
  std::string message;
  std::string senderId;
  friend bool operator==(const ChatMessageEvent&, const ChatMessageEvent&) = default;
};

// The emoji number is not bounded here: receivers show the last emoji for one beyond their list.
struct ChatEmojiEvent {
  static constexpr EnumRoom kCode = EnumRoom::SendChatEmojiMessage;
  std::int32_t emoji = 0;
  std::string senderId;
  friend bool operator==(const ChatEmojiEvent&, const ChatEmojiEvent&) = default;
};

struct ChatAnimEmojiEvent {
  static constexpr EnumRoom kCode = EnumRoom::SendChatAnimEmojiMessage;
  std::int32_t animEmoji = 0;
  std::string senderId;
  friend bool operator==(const ChatAnimEmojiEvent&, const ChatAnimEmojiEvent&) = default;
};

struct AddFriendEvent {
  static constexpr EnumRoom kCode = EnumRoom::AddFriend;
  std::string senderId;
  std::string senderName;
  std::string targetId;
  friend bool operator==(const AddFriendEvent&, const AddFriendEvent&) = default;
};

struct FinishedGameEvent {
  static constexpr EnumRoom kCode = EnumRoom::FinishedGame;
  std::string playerId;
  friend bool operator==(const FinishedGameEvent&, const FinishedGameEvent&) = default;
};

struct ReadyToPlayEvent {
  static constexpr EnumRoom kCode = EnumRoom::ReadyToPlay;
  friend bool operator==(const ReadyToPlayEvent&, const ReadyToPlayEvent&) = default;
};

// The three events without content.
struct BeginPrivateGameEvent {
  static constexpr EnumRoom kCode = EnumRoom::BeginPrivateGame;
  friend bool operator==(const BeginPrivateGameEvent&, const BeginPrivateGameEvent&) = default;
};
struct StartWithBotsEvent {
  static constexpr EnumRoom kCode = EnumRoom::StartWithBots;
  friend bool operator==(const StartWithBotsEvent&, const StartWithBotsEvent&) = default;
};
struct StartGameEvent {
  static constexpr EnumRoom kCode = EnumRoom::StartGame;
  friend bool operator==(const StartGameEvent&, const StartGameEvent&) = default;
};

services::EventContent Encode(const DiceRollEvent& event);
services::EventContent Encode(const PawnMoveEvent& event);
services::EventContent Encode(const NextPlayerTurnEvent& event);
services::EventContent Encode(const ChatMessageEvent& event);
services::EventContent Encode(const ChatEmojiEvent& event);
services::EventContent Encode(const ChatAnimEmojiEvent& event);
services::EventContent Encode(const AddFriendEvent& event);
services::EventContent Encode(const FinishedGameEvent& event);
services::EventContent Encode(const ReadyToPlayEvent& event);
services::EventContent Encode(const BeginPrivateGameEvent& event);
services::EventContent Encode(const StartWithBotsEvent& event);
services::EventContent Encode(const StartGameEvent& event);

// Raises the event with its own code; returns what the room service returns.
template <class Event>
bool Raise(services::RoomService& room, const Event& event) {
  return room.RaiseEvent(Code(Event::kCode), Encode(event));
}

// Seat indices must be below seatCount (the match's seat list); pawns below kPawnsPerSeat.
Decoded<DiceRollEvent> DecodeDiceRoll(const services::EventContent& content, int seatCount);
Decoded<PawnMoveEvent> DecodePawnMove(const services::EventContent& content, int seatCount);
Decoded<NextPlayerTurnEvent> DecodeNextPlayerTurn(const services::EventContent& content,
                                                  int seatCount);
Decoded<ChatMessageEvent> DecodeChatMessage(const services::EventContent& content);
Decoded<ChatEmojiEvent> DecodeChatEmoji(const services::EventContent& content);
Decoded<ChatAnimEmojiEvent> DecodeChatAnimEmoji(const services::EventContent& content);
Decoded<AddFriendEvent> DecodeAddFriend(const services::EventContent& content);
Decoded<FinishedGameEvent> DecodeFinishedGame(const services::EventContent& content);
Decoded<ReadyToPlayEvent> DecodeReadyToPlay(const services::EventContent& content);
Decoded<BeginPrivateGameEvent> DecodeBeginPrivateGame(const services::EventContent& content);
Decoded<StartWithBotsEvent> DecodeStartWithBots(const services::EventContent& content);
Decoded<StartGameEvent> DecodeStartGame(const services::EventContent& content);

// The field layer, for payloads that join texts with ';'.
std::string EscapeField(std::string_view text);
std::string JoinFields(const std::vector<std::string>& fields);
// Splits on unescaped ';' and undoes the escapes; nothing for a stray or unfinished escape.
std::optional<std::vector<std::string>> SplitFields(std::string_view payload);
// Plain decimal digits only (no sign, no spaces), within 0..2147483647.
std::optional<std::int32_t> ParseDecimal(std::string_view text);

// Who may speak for whom. Players: actor number -> player name (the player id) as the room
// service lists them. Seats: seat index -> player id as the match built them.
using RoomPlayers = std::map<int, std::string>;
using MatchSeats = std::vector<std::string>;

// The room's players as the room service lists them now (the local player included).
RoomPlayers PlayersOf(const services::RoomService& room);
// The ids of a match's seats, in seat order.
MatchSeats SeatIdsOf(const std::vector<std::shared_ptr<PlayerObject>>& seats);

// Whether the actor's player sits at that seat (never a computer player's seat).
bool MayActForSeat(const RoomPlayers& players, const MatchSeats& seats, int actor, int seat);
// Whether the actor is that player (senderId of the chat and friend events, the id of a finish).
bool MayActAsPlayer(const RoomPlayers& players, int actor, const std::string& playerId);

}  // namespace kestrova
