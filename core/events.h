// Event codes that travel between the devices of a room.
#pragma once

#include <cstdint>

namespace kestrova {

// Room-level events.
enum class EnumRoom : std::uint8_t {
  BeginPrivateGame = 171,
  NextPlayerTurn = 172,
  StartWithBots = 173,
  StartGame = 174,
  SendChatMessage = 175,
  SendChatEmojiMessage = 176,
  AddFriend = 177,
  FinishedGame = 178,
  ReadyToPlay = 179,
  SendChatAnimEmojiMessage = 180,
};

// Board events.
enum class EnumGame : std::uint8_t {
  DiceRoll = 50,
  PawnMove = 51,
  PawnRemove = 52,
};

constexpr std::uint8_t Code(EnumRoom e) {
  return static_cast<std::uint8_t>(e);
}
constexpr std::uint8_t Code(EnumGame e) {
  return static_cast<std::uint8_t>(e);
}

}  // namespace kestrova
