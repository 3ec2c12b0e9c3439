// How a match ends when its players cannot finish it: no seat still playing can move for any
// roll, or the match goes round without progress. Both end it at once and rank the seats still
// playing by what they have achieved on the board. Pure: everything comes in as numbers, so every
// device, given the same board, ranks the same.
#pragma once

#include <array>
#include <string_view>
#include <vector>

namespace kestrova::rules {

enum class MatchEnding {
  Finished,    // the seats finished (or left) as usual
  NoMoves,     // no seat still playing has a legal move for any roll
  NoProgress,  // too many turns without a pawn reaching home or first leaving its yard
};

std::string_view Name(MatchEnding ending);

// One seat still playing, as the board shows it.
struct SeatProgress {
  int seat = -1;
  int pawnsHome = 0;        // pawns on their route's final square
  int squaresAdvanced = 0;  // sum over pawns of route index + 1 (a yard pawn counts 0)
};

// A seat's progress from its pawns' route indices (-1 in the yard) and its route length.
SeatProgress ProgressOf(int seat, const std::vector<int>& routeIndices, int routeLength);

// The seats in the order they take the remaining places: more pawns home first, then more
// squares advanced, then the lower seat index.
std::vector<int> RankBoardPositions(std::vector<SeatProgress> seats);

// Turns (hand-overs) a match may go without progress: 150 per seat at the table, at least twice
// the longest stretch seen in 18,000 simulated matches of every mode and seat count.
constexpr int kTurnsWithoutProgressPerSeat = 150;
constexpr int TurnsWithoutProgressLimit(int seats) {
  return kTurnsWithoutProgressPerSeat * seats;
}

// Counts the turns since the last progress: a pawn reaching its final square, or a pawn leaving
// its yard for the first time in the match (a captured pawn's return is not progress, or two
// seats capturing each other could go round for ever). The total progress of a match is bounded
// (two steps per pawn), so with the limit every match ends.
class ProgressWatch {
 public:
  explicit ProgressWatch(int seats = 4) : limit_(TurnsWithoutProgressLimit(seats)) {}

  void PawnLeftYard(int seat, int pawn);
  void PawnHome() { turns_ = 0; }
  void TurnEnded() { ++turns_; }
  bool Exhausted() const { return turns_ >= limit_; }
  int turnsWithoutProgress() const { return turns_; }
  int limit() const { return limit_; }

 private:
  std::array<std::array<bool, 4>, 4> left_{};
  int turns_ = 0;
  int limit_;
};

}  // namespace kestrova::rules
