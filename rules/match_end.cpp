#include "rules/match_end.h"

#include <algorithm>

namespace kestrova::rules {

std::string_view Name(MatchEnding ending) {
  switch (ending) {
    case MatchEnding::Finished:
      return "finished";
    case MatchEnding::NoMoves:
      return "no_moves";
    case MatchEnding::NoProgress:
      return "no_progress";
  }
  return "finished";
}

SeatProgress ProgressOf(int seat, const std::vector<int>& routeIndices, int routeLength) {
  SeatProgress progress{seat};
  for (int index : routeIndices) {
    if (index < 0) continue;
    progress.squaresAdvanced += index + 1;
    if (index == routeLength - 1) progress.pawnsHome += 1;
  }
  return progress;
}

std::vector<int> RankBoardPositions(std::vector<SeatProgress> seats) {
  std::sort(seats.begin(), seats.end(), [](const SeatProgress& a, const SeatProgress& b) {
    if (a.pawnsHome != b.pawnsHome) return a.pawnsHome > b.pawnsHome;
    if (a.squaresAdvanced != b.squaresAdvanced) return a.squaresAdvanced > b.squaresAdvanced;
    return a.seat < b.seat;
  });
  std::vector<int> order;
  for (const auto& s : seats) order.push_back(s.seat);
  return order;
}

void ProgressWatch::PawnLeftYard(int seat, int pawn) {
  if (seat < 0 || seat > 3 || pawn < 0 || pawn > 3) return;
  auto& left = left_[static_cast<std::size_t>(seat)][static_cast<std::size_t>(pawn)];
  if (left) return;
  left = true;
  turns_ = 0;
}

}  // namespace kestrova::rules
