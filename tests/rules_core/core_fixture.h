// Small positions on the standard board for the rule core's tests.
#pragma once

#include <vector>

#include "rules/core/flow.h"
#include "rules/core/moves.h"
#include "rules/core_board.h"

namespace kestrova::rules::core {

// Records what happened, in order.
struct Recorder : EventSink {
  std::vector<Event> events;
  void On(const Event& e) override { events.push_back(e); }
  int Count(Event::Kind kind) const {
    int n = 0;
    for (const auto& e : events) n += e.kind == kind ? 1 : 0;
    return n;
  }
};

// Two seats opposite each other (slots 0 and 2), as a two-seat match seats them.
inline Position TwoSeats(Mode mode) {
  return Position::Start(mode, 2, {0, 2, 1, 3});
}

// Route index on seat `to`'s route of the square at `index` of seat `from`'s route.
inline int SameSquare(const Board& board, const Position& p, int from, int index, int to) {
  const int square = p.SquareAt(board, from, index);
  for (int k = 0; k < kRouteLength; ++k)
    if (p.SquareAt(board, to, k) == square) return k;
  return -1;
}

// Walks and lands a pawn as the flow does: the partner's landing first.
inline void Play(const Board& board, Position& p, int seat, int pawn, int roll, EventSink& sink) {
  const int walk = p.paired(seat, pawn) ? roll / 2 : roll;
  StartMove(board, p, seat, pawn, roll, walk, false, sink);
  if (const int partner = p.partner[seat][pawn]; partner >= 0) Land(board, p, seat, partner, sink);
  Land(board, p, seat, pawn, sink);
}

}  // namespace kestrova::rules::core
