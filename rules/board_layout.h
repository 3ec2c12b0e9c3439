// The standard cross-shaped board as authored data: a ring of 52 squares shared by all colours,
// a six-square home column per screen slot ending in its final square, protected squares, yard
// spots, and the route of each slot's pawns. Positions are in board units with the origin at the
// board's centre and y pointing up; one cell is 40 units.
#pragma once

#include <array>
#include <string>
#include <vector>

#include "platform/engine/math.h"

namespace kestrova::rules {

struct SquareData {
  std::string name;
  engine::Vec2 position;
  bool isProtected = false;
  enum class Kind { Ring, Start, Star, HomeColumn, Final } kind = Kind::Ring;
  int slot = -1;  // owning screen slot of a start, home-column or final square
};

struct BoardLayout {
  static constexpr int kSlots = 4;
  static constexpr int kRingSquares = 52;
  static constexpr int kHomeColumn = 6;
  static constexpr int kRouteLength = 57;  // 51 ring squares, then the home column
  static constexpr float kCell = 40.f;
  static constexpr float kBoardSize = 15 * kCell;

  std::vector<SquareData> squares;  // ring squares first, then each slot's home column
  std::array<std::array<int, kRouteLength>, kSlots> routes{};  // indices into squares
  std::array<std::array<engine::Vec2, 4>, kSlots> yardSpots{};
  std::array<engine::Vec2, kSlots> yardCentres{};

  // The board every match uses. Slot 0 is the bottom-left yard, then clockwise.
  static const BoardLayout& Standard();
};

}  // namespace kestrova::rules
