/*
 * Copies an authored layout into the fixed-size arrays the rule core reads, and shares one
 * standard board built on first use.
 */
#include "rules/core_board.h"

#include <cassert>

namespace kestrova::rules {

core::Board CoreBoard(const BoardLayout& layout) {
  static_assert(BoardLayout::kRouteLength == core::kRouteLength);
  static_assert(BoardLayout::kSlots == core::kSlots);
  core::Board board;
  // isProtected has room for 80 squares, and indices below that also fit the bytes of squareOf.
  assert(layout.squares.size() <= static_cast<std::size_t>(core::kMaxSquares));
  board.squareCount = static_cast<int>(layout.squares.size());
  for (std::size_t q = 0; q < layout.squares.size(); ++q)
    board.isProtected[q] = layout.squares[q].isProtected;
  for (std::size_t s = 0; s < core::kSlots; ++s)
    for (std::size_t k = 0; k < core::kRouteLength; ++k)
      board.squareOf[s][k] = static_cast<std::uint8_t>(layout.routes[s][k]);
  return board;
}

const core::Board& StandardCoreBoard() {
  static const core::Board board = CoreBoard(BoardLayout::Standard());
  return board;
}

}  // namespace kestrova::rules
