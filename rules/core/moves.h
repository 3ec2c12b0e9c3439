// The rules of single moves on a Position: which pawns may play a roll, the computer's score of
// a move, and walking and landing (captures, pairs, the home column, the final square). Pure
// functions of the position; what they do is told to an EventSink in the order it happens.
#pragma once

#include <cstdint>

#include "rules/core/position.h"

namespace kestrova::rules::core {

// One thing that happened in a match. Fields a kind does not use stay at their defaults.
struct Event {
  enum class Kind : std::uint8_t {
    Roll,          // seat's dice shows value
    Move,          // seat's pawn walks from -> to; a pair reports the pawn it walks through
    Capture,       // seat's pawn captured otherSeat's otherPawn at `to`
    PairFormed,    // seat's pawn and otherPawn formed a pair at `to`
    PairBroken,    // seat's pair (pawn, otherPawn) split on the protected square `to`
    PawnHome,      // seat's pawn reached its final square; value = pawns home now
    ExtraRoll,     // seat rolls again
    ThirdSix,      // seat's third six in a row: the turn passes without a move
    NoMove,        // seat had no legal pawn for value
    TurnStart,     // seat's turn begins
    HandOver,      // seat's turn ends
    TimerExpired,  // the local seat's turn time ran out
    Finish,        // seat took place with prize; value 1: ranked by the board, nothing is sent
    Departure,     // seat's player left
    End,           // the match is over here
  };
  Kind kind = Kind::Roll;
  std::int8_t seat = -1;
  std::int8_t pawn = -1;
  std::int8_t value = 0;
  std::int8_t from = -1;
  std::int8_t to = -1;
  std::int8_t otherSeat = -1;
  std::int8_t otherPawn = -1;
  std::int8_t place = 0;
  std::int32_t prize = 0;
};

class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual void On(const Event& event) = 0;
};

// Whether the seat's pawn may play the roll.
inline bool IsLegal(const Board& board, const Position& position, int seat, int pawn, int roll);
// Bit p set when pawn p of the seat may play the roll.
inline std::uint8_t LegalPawns(const Board& board, const Position& position, int seat, int roll);
// Whether any of the seats (bit s for seat s) has a legal move for some roll.
inline bool AnySeatCanMove(const Board& board, const Position& position, std::uint8_t seats);

// The computer's score of playing the pawn; `current` is the seat whose turn it is.
inline int MoveScore(const Board& board, const Position& position, int current, int seat, int pawn,
                     int roll);
// Of the legal pawns, the first with the highest score.
inline int BestPawn(const Board& board, const Position& position, int seat, std::uint8_t legal,
                    int roll);
// A pair walks through its non-main pawn, so that its main pawn lands first.
inline int ThroughNonMain(const Position& position, int seat, int pawn);

// Starts the move of the seat's pawn by `walk` squares (the roll, halved for a pair): takes the
// walking pawns off their squares and sets their route indices to the destination. `local`
// marks who decides what follows the landing. Reports the Move with `rolled`.
void StartMove(const Board& board, Position& position, int seat, int pawn, int rolled, int walk,
               bool local, EventSink& sink);

struct Landing {
  bool ruled = false;     // false: a pair's non-main pawn; its main pawn's landing did the rest
  bool flag = false;      // the landing decides the rest of the turn
  bool captured = false;  // earns another roll
  bool reachedFinal = false;
  bool seatDone = false;  // the seat has all the pawns home it needs
};

// One pawn settles on its square: pairs, captures or the split of a pair on a protected square,
// and the final square. A pair lands as two calls: first the pawn whose walk started first.
Landing Land(const Board& board, Position& position, int seat, int pawn, EventSink& sink);

// --- definitions: small and called on every roll, so they are inlined ----------------------

inline bool IsLegal(const Board& board, const Position& pos, int seat, int pawn, int roll) {
  constexpr int L = kRouteLength;
  const int at = pos.route[seat][pawn];
  if (at < 0) return roll == 6;
  const bool paired = pos.paired(seat, pawn);
  if (paired && roll % 2 != 0) return false;
  const int s = paired ? roll / 2 : roll;
  if (at >= L - 1 || at + s > L - 1) return false;
  // Pairs form only in Master; without them nothing blocks.
  if (!pos.pairsForm()) return at + s <= L - 7 || !pos.captureRule || pos.canEnterHome[seat];
  // Landing on a pair: only a pair may, and only on another seat's pair; that landing is then
  // exempt from the blockade check of its destination.
  bool landsOnEnemyPair = false;
  {
    const Square& there = pos.squares[pos.SquareAt(board, seat, at + s)];
    if (there.count == 2 && pos.paired(there.front())) {
      if (!paired || SeatOf(there.front()) == seat) return false;
      landsOnEnemyPair = true;
    }
  }
  // No pawn passes or lands on a square where a pair stands, whoever owns it.
  for (int i = 1; i <= s; ++i) {
    if (i == s && landsOnEnemyPair) break;
    const Square& there = pos.squares[pos.SquareAt(board, seat, at + i)];
    if (there.count > 1 && pos.paired(there.front())) return false;
  }
  if (at + s <= L - 7) return true;
  return !pos.captureRule || pos.canEnterHome[seat];
}

inline std::uint8_t LegalPawns(const Board& board, const Position& pos, int seat, int roll) {
  std::uint8_t legal = 0;
  for (int p = 0; p < kPawns; ++p)
    if (IsLegal(board, pos, seat, p, roll)) legal = static_cast<std::uint8_t>(legal | (1U << p));
  return legal;
}

inline bool AnySeatCanMove(const Board& board, const Position& pos, std::uint8_t seats) {
  // A pawn in its yard can always enter on a six.
  for (int seat = 0; seat < pos.seats; ++seat) {
    if (!((seats >> seat) & 1U)) continue;
    for (int p = 0; p < kPawns; ++p)
      if (pos.route[seat][p] < 0) return true;
  }
  for (int seat = 0; seat < pos.seats; ++seat) {
    if (!((seats >> seat) & 1U)) continue;
    for (int p = 0; p < kPawns; ++p)
      for (int roll = 1; roll <= 6; ++roll)
        if (IsLegal(board, pos, seat, p, roll)) return true;
  }
  return false;
}

inline int MoveScore(const Board& board, const Position& pos, int current, int seat, int pawn,
                     int roll) {
  constexpr int L = kRouteLength;
  const int at = pos.route[seat][pawn];
  if (at < 0) return roll == 6 ? 300 : 0;
  if (pos.mode == Mode::Quick && current >= 0 && pos.canEnterHome[current]) return 500;
  const int s = pos.paired(seat, pawn) ? roll / 2 : roll;
  const int to = at + s;
  if (to == L - 1) return 1000;
  if (to > L - 1) return 0;
  const int here = pos.SquareAt(board, seat, at);
  const int there = pos.SquareAt(board, seat, to);
  if (!board.isProtected[here] && board.isProtected[there]) return 400;
  bool own = false;
  bool other = false;
  const Square& square = pos.squares[there];
  for (int i = 0; i < square.count; ++i) (SeatOf(square.pawns[i]) == seat ? own : other) = true;
  if (own) return 700;
  if (other) return 500;
  if (board.isProtected[here]) return -100;
  return 0;
}

inline int BestPawn(const Board& board, const Position& pos, int seat, std::uint8_t legal,
                    int roll) {
  int best = -1;
  int bestScore = 0;
  for (int p = 0; p < kPawns; ++p) {
    if (!((legal >> p) & 1U)) continue;
    const int score = MoveScore(board, pos, seat, seat, p, roll);
    if (best < 0 || score > bestScore) {
      best = p;
      bestScore = score;
    }
  }
  return best;
}

inline int ThroughNonMain(const Position& pos, int seat, int pawn) {
  return pos.paired(seat, pawn) && pos.isMain(seat, pawn) ? pos.partner[seat][pawn] : pawn;
}

}  // namespace kestrova::rules::core
