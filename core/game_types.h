// The two enumerations that describe a match, and the interface the match drives the board by.
#pragma once

#include <string_view>

namespace kestrova {

enum class MyGameMode { Classic = 0, Master = 1, Quick = 2 };
enum class MyGameType { TwoPlayer = 0, FourPlayer = 1, Private = 2 };

// The names as they appear in room properties ("QuickFourPlayer10000").
std::string_view Name(MyGameMode mode);
std::string_view Name(MyGameType type);

// How the match controller drives the board logic.
class IMiniGame {
 public:
  virtual ~IMiniGame() = default;
  virtual void setMyTurn() = 0;
  virtual void setOpponentTurn() = 0;
  // Part of the interface but never used by this game; implementations report it.
  virtual void CheckShot() = 0;
  virtual void BotTurn(bool first) = 0;
};

}  // namespace kestrova
