// Builds the board part of the match scene from the authored layout: the board picture with its
// squares, every slot's pawns, dice and home lock, and the board logic wired to them.
#pragma once

#include <array>
#include <vector>

#include "rules/board_layout.h"

namespace kestrova {
class PlayerObject;
}

namespace kestrova::engine {
class Engine;
class GameObject;
}  // namespace kestrova::engine

namespace kestrova::rules {

class GameDiceController;
class LudoGameController;
class LudoPathObjectController;
class LudoPawnController;

struct BoardObjects {
  engine::GameObject* root = nullptr;  // holds the board and the dice
  // The board: squares and pawns are its children, so fitting it scales them all.
  engine::GameObject* gameBoard = nullptr;
  // The printed board alone, drawn first; the match turns it so its colours follow the seats.
  engine::GameObject* boardPicture = nullptr;
  engine::GameObject* gameBoardScaler = nullptr;
  LudoGameController* logic = nullptr;
  std::vector<LudoPathObjectController*> squares;             // in layout order
  std::array<std::array<LudoPawnController*, 4>, 4> pawns{};  // by screen slot
  std::array<GameDiceController*, 4> dice{};
  std::array<engine::GameObject*, 4> homeLocks{};
};

// The pawns take the pair rule from the session's mode, so set the mode first.
BoardObjects BuildBoard(engine::Engine& engine, engine::GameObject& parent,
                        const BoardLayout& layout = BoardLayout::Standard());

// Length of the dice's rolling animation, seconds.
inline constexpr double kDiceRollSeconds = 0.5;

// Binds a seat to a screen slot: its dice, pawns and home lock, and the pawns' seat index.
void BindSeatToSlot(BoardObjects& board, PlayerObject& seat, int seatIndex, int slot);

}  // namespace kestrova::rules
