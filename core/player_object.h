// One seat of a match: who sits there, the seat's pieces on the match screen, and the two pieces
// of rule state that belong to a seat (whether it has captured, how many pawns are home).
// The screen pieces belong to the match scene and are valid while it is loaded.
#pragma once

#include <array>
#include <string>

#include "core/my_player_data.h"

namespace kestrova {

namespace engine {
class GameObject;
class Random;
}  // namespace engine

class PlayerObject {
 public:
  // Computer players' ids contain this.
  static constexpr const char* kBotMarker = "_BOT";
  static bool IsBotId(const std::string& id) { return id.find(kBotMarker) != std::string::npos; }

  PlayerObject(std::string name, std::string id, std::string avatar);

  engine::GameObject* dice = nullptr;
  std::array<engine::GameObject*, 4> pawns{};
  engine::GameObject* homeLockObjects = nullptr;
  bool canEnterHome = false;
  std::string name;
  std::string avatar;  // picture name; empty for none
  std::string id;
  engine::GameObject* timer = nullptr;
  engine::GameObject* AvatarObject = nullptr;
  engine::GameObject* ChatBubble = nullptr;
  engine::GameObject* ChatBubbleText = nullptr;
  engine::GameObject* ChatbubbleImage = nullptr;
  MyPlayerData data;
  const bool isBot;
  int finishedPawns = 0;

  // The made-up record a computer seat shows in the information window.
  static MyPlayerData MakeBotRecord(engine::Random& random);
};

}  // namespace kestrova
