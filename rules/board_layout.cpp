#include "rules/board_layout.h"

#include <utility>

namespace kestrova::rules {
namespace {

using Cell = std::pair<int, int>;  // column, row on the 15 x 15 grid; row 0 at the bottom

engine::Vec2 CellCentre(float col, float row) {
  return {(col - 7.f) * BoardLayout::kCell, (row - 7.f) * BoardLayout::kCell};
}

// The shared ring, clockwise, starting with the left arm's lower lane next to the centre.
std::vector<Cell> RingCells() {
  std::vector<Cell> ring;
  for (int c = 5; c >= 0; --c) ring.push_back({c, 6});  // left arm, outward
  ring.push_back({0, 7});
  for (int c = 0; c <= 5; ++c) ring.push_back({c, 8});   // left arm, inward
  for (int r = 9; r <= 14; ++r) ring.push_back({6, r});  // top arm, outward
  ring.push_back({7, 14});
  for (int r = 14; r >= 9; --r) ring.push_back({8, r});  // top arm, inward
  for (int c = 9; c <= 14; ++c) ring.push_back({c, 8});  // right arm, outward
  ring.push_back({14, 7});
  for (int c = 14; c >= 9; --c) ring.push_back({c, 6});  // right arm, inward
  for (int r = 5; r >= 0; --r) ring.push_back({8, r});   // bottom arm, outward
  ring.push_back({7, 0});
  for (int r = 0; r <= 5; ++r) ring.push_back({6, r});  // bottom arm, inward
  return ring;
}

struct SlotGeometry {
  Cell start;       // on the inward lane next to the slot's yard
  Cell homeStep;    // direction of the home column from the outer middle square
  Cell entry;       // outer middle square the home column starts from
  Cell yardCorner;  // lower-left cell of the 6 x 6 yard
};

constexpr std::array<SlotGeometry, 4> kSlots = {{
    {{6, 1}, {0, 1}, {7, 0}, {0, 0}},     // bottom-left yard, home column up the bottom arm
    {{1, 8}, {1, 0}, {0, 7}, {0, 9}},     // top-left yard, along the left arm
    {{8, 13}, {0, -1}, {7, 14}, {9, 9}},  // top-right yard, down the top arm
    {{13, 6}, {-1, 0}, {14, 7}, {9, 0}},  // bottom-right yard, along the right arm
}};

BoardLayout Build() {
  BoardLayout board;
  const auto ring = RingCells();
  for (std::size_t i = 0; i < ring.size(); ++i) {
    SquareData square;
    square.name = "Square" + std::to_string(i);
    square.position =
        CellCentre(static_cast<float>(ring[i].first), static_cast<float>(ring[i].second));
    board.squares.push_back(square);
  }
  for (int slot = 0; slot < BoardLayout::kSlots; ++slot) {
    const SlotGeometry& g = kSlots[static_cast<std::size_t>(slot)];
    int start = 0;
    for (std::size_t i = 0; i < ring.size(); ++i)
      if (ring[i] == g.start) start = static_cast<int>(i);
    auto& startSquare = board.squares[static_cast<std::size_t>(start)];
    startSquare.isProtected = true;
    startSquare.kind = SquareData::Kind::Start;
    startSquare.slot = slot;
    auto& star = board.squares[static_cast<std::size_t>((start + 8) % BoardLayout::kRingSquares)];
    star.isProtected = true;
    star.kind = SquareData::Kind::Star;

    auto& route = board.routes[static_cast<std::size_t>(slot)];
    const int ringSteps = BoardLayout::kRouteLength - BoardLayout::kHomeColumn;  // 51
    for (int i = 0; i < ringSteps; ++i)
      route[static_cast<std::size_t>(i)] = (start + i) % BoardLayout::kRingSquares;
    for (int k = 1; k <= BoardLayout::kHomeColumn; ++k) {
      SquareData square;
      const bool last = k == BoardLayout::kHomeColumn;
      square.name = "Home" + std::to_string(slot) + "_" + std::to_string(k - 1);
      square.position = CellCentre(static_cast<float>(g.entry.first + g.homeStep.first * k),
                                   static_cast<float>(g.entry.second + g.homeStep.second * k));
      // A final square must be protected: a pair settled there would otherwise bar its own seat.
      square.isProtected = last;
      square.kind = last ? SquareData::Kind::Final : SquareData::Kind::HomeColumn;
      square.slot = slot;
      route[static_cast<std::size_t>(ringSteps + k - 1)] = static_cast<int>(board.squares.size());
      board.squares.push_back(square);
    }

    const float cx = static_cast<float>(g.yardCorner.first) + 2.5f;
    const float cy = static_cast<float>(g.yardCorner.second) + 2.5f;
    board.yardCentres[static_cast<std::size_t>(slot)] = CellCentre(cx, cy);
    const std::array<std::pair<float, float>, 4> spots = {
        {{-1.f, -1.f}, {1.f, -1.f}, {-1.f, 1.f}, {1.f, 1.f}}};
    for (std::size_t p = 0; p < 4; ++p)
      board.yardSpots[static_cast<std::size_t>(slot)][p] =
          CellCentre(cx + spots[p].first, cy + spots[p].second);
  }
  return board;
}

}  // namespace

const BoardLayout& BoardLayout::Standard() {
  static const BoardLayout board = Build();
  return board;
}

}  // namespace kestrova::rules
