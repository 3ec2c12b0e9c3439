// The board position of a match as a plain value: per seat the four route indices, pair links,
// the capture flag and the pawns brought home, and per square the pawns standing on it in order
// of arrival (which pawn came first decides blockades, pairs and captures). Integers only; no
// scene objects, no strings, no allocation.
#pragma once

#include <array>
#include <cstdint>

namespace kestrova::rules::core {

inline constexpr int kMaxSeats = 4;
inline constexpr int kPawns = 4;
inline constexpr int kSlots = 4;
inline constexpr int kRouteLength = 57;  // the last six are the home column
inline constexpr int kMaxSquares = 80;
inline constexpr int kMaxOnSquare = kMaxSeats * kPawns;
inline constexpr int kYard = -1;

enum class Mode : std::uint8_t { Classic = 0, Master = 1, Quick = 2 };

// Which square each route index of each screen slot's pawns stands on, and which squares are
// protected. Routes of different slots share the ring squares, which is where pawns meet.
struct Board {
  int squareCount = 0;
  std::array<std::array<std::uint8_t, kRouteLength>, kSlots> squareOf{};
  std::array<bool, kMaxSquares> isProtected{};
};

// A pawn as one byte: seat * 4 + pawn.
using PawnId = std::uint8_t;
constexpr PawnId MakePawnId(int seat, int pawn) {
  return static_cast<PawnId>(seat * kPawns + pawn);
}
constexpr int SeatOf(PawnId id) {
  return id / kPawns;
}
constexpr int PawnOf(PawnId id) {
  return id % kPawns;
}

// The pawns standing on one square, in order of arrival; entries past `count` are zero.
struct Square {
  std::uint8_t count = 0;
  std::array<PawnId, kMaxOnSquare> pawns{};

  void Add(PawnId id);
  // Removes the first occurrence; nothing happens when the pawn is not here.
  void Remove(PawnId id);
  PawnId front() const { return pawns[0]; }
};

struct Position {
  Mode mode = Mode::Classic;
  // A seat enters its home column only after it has captured (every mode but Classic).
  bool captureRule = false;
  std::uint8_t seats = 0;
  std::array<std::uint8_t, kMaxSeats> slot{};
  std::array<std::array<std::int8_t, kPawns>, kMaxSeats> route{};
  std::array<std::array<std::int8_t, kPawns>, kMaxSeats> partner{};  // -1 when single
  std::array<std::uint8_t, kMaxSeats> mainMask{};    // bit p: pawn p is its pair's main pawn
  std::array<std::uint8_t, kMaxSeats> myTurnMask{};  // bit p: pawn p was last moved locally
  std::array<bool, kMaxSeats> canEnterHome{};
  std::array<std::uint8_t, kMaxSeats> pawnsHome{};
  std::array<Square, kMaxSquares> squares{};

  // Every pawn in its yard; seat i's pawns walk the routes of screen slot slots[i].
  static Position Start(Mode mode, int seats, const std::array<std::uint8_t, kMaxSeats>& slots);

  bool paired(int seat, int pawn) const { return partner[seat][pawn] >= 0; }
  bool paired(PawnId id) const { return paired(SeatOf(id), PawnOf(id)); }
  bool isMain(int seat, int pawn) const { return (mainMask[seat] >> pawn) & 1U; }
  bool myTurn(int seat, int pawn) const { return (myTurnMask[seat] >> pawn) & 1U; }
  bool pairsForm() const { return mode == Mode::Master; }
  int pawnsNeeded() const { return mode == Mode::Quick ? 1 : kPawns; }

  int SquareAt(const Board& board, int seat, int routeIndex) const {
    return board.squareOf[slot[seat]][routeIndex];
  }
  // The square the pawn stands on, or -1 in the yard.
  int SquareOf(const Board& board, int seat, int pawn) const {
    const int r = route[seat][pawn];
    return r < 0 ? -1 : SquareAt(board, seat, r);
  }

  // Puts a pawn on a route index at once (positions for tests and tools); forms no pair.
  void PlaceAt(const Board& board, int seat, int pawn, int routeIndex);
  // Clears the pawn's pair link and its partner's.
  void Unpair(int seat, int pawn);
  // Back to the yard; a paired pawn takes its partner along. Leaves the square lists alone
  // (the caller takes the pawns off).
  void SendToYard(int seat, int pawn);
};

}  // namespace kestrova::rules::core
