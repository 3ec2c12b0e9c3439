/*
 * Keeps the two records of where pawns stand, the route indices and the squares' arrival lists,
 * together with the pair links. PlaceAt updates both records, while SendToYard and Unpair leave
 * the lists to their caller.
 */
#include "rules/core/position.h"

namespace kestrova::rules::core {

void Square::Add(PawnId id) {
  if (count < kMaxOnSquare) pawns[count++] = id;
}

void Square::Remove(PawnId id) {
  for (int i = 0; i < count; ++i) {
    if (pawns[i] != id) continue;
    // Closing the gap by shifting keeps the order of arrival.
    for (int j = i + 1; j < count; ++j) pawns[j - 1] = pawns[j];
    pawns[--count] = 0;  // the tail stays zero, so equal squares compare and hash equal
    return;
  }
}

Position Position::Start(Mode mode, int seats, const std::array<std::uint8_t, kMaxSeats>& slots) {
  Position p;
  p.mode = mode;
  p.captureRule = mode != Mode::Classic;
  p.seats = static_cast<std::uint8_t>(seats);
  p.slot = slots;
  // Zero would mean route index 0 and partner pawn 0, so both arrays need -1 from the start.
  for (auto& seat : p.route) seat.fill(kYard);
  for (auto& seat : p.partner) seat.fill(-1);
  return p;
}

void Position::PlaceAt(const Board& board, int seat, int pawn, int routeIndex) {
  if (const int from = SquareOf(board, seat, pawn); from >= 0)
    squares[from].Remove(MakePawnId(seat, pawn));
  route[seat][pawn] = static_cast<std::int8_t>(routeIndex);
  if (routeIndex >= 0) squares[SquareAt(board, seat, routeIndex)].Add(MakePawnId(seat, pawn));
}

void Position::Unpair(int seat, int pawn) {
  const int other = partner[seat][pawn];
  if (other >= 0) {
    partner[seat][other] = -1;
    mainMask[seat] = static_cast<std::uint8_t>(mainMask[seat] & ~(1U << other));
  }
  partner[seat][pawn] = -1;
  mainMask[seat] = static_cast<std::uint8_t>(mainMask[seat] & ~(1U << pawn));
}

void Position::SendToYard(int seat, int pawn) {
  route[seat][pawn] = kYard;
  // Read before Unpair, which erases the link needed to send the partner home as well.
  const int other = partner[seat][pawn];
  Unpair(seat, pawn);
  if (other >= 0) route[seat][other] = kYard;
}

}  // namespace kestrova::rules::core
