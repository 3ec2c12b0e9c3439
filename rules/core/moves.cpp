/*
 * A move changes the position in two steps. StartMove takes the walking pawns off their squares
 * and writes their destination indices at once; Land, called as each pawn arrives, adds it to the
 * square's arrival list and settles pairs, captures and the final square. In between, a walking
 * pawn already has its new route index but stands in no square list.
 */
#include "rules/core/moves.h"

namespace kestrova::rules::core {

void StartMove(const Board& board, Position& pos, int seat, int pawn, int rolled, int walk,
               bool local, EventSink& sink) {
  const std::uint8_t bit = static_cast<std::uint8_t>(1U << pawn);
  pos.myTurnMask[seat] =
      static_cast<std::uint8_t>(local ? pos.myTurnMask[seat] | bit : pos.myTurnMask[seat] & ~bit);
  const int from = pos.route[seat][pawn];
  Event move;
  move.kind = Event::Kind::Move;
  move.seat = static_cast<std::int8_t>(seat);
  move.pawn = static_cast<std::int8_t>(pawn);
  move.value = static_cast<std::int8_t>(rolled);
  move.from = static_cast<std::int8_t>(from);
  // Entering ignores `walk`: a pawn in its yard goes from -1 to index 0, not to 5, on a six.
  move.to = static_cast<std::int8_t>(from < 0 ? 0 : from + walk);
  sink.On(move);
  if (from < 0) {
    pos.route[seat][pawn] = 0;  // a pawn in its yard is never paired
    return;
  }
  // The partner walks first: its walk completes first, so it lands first.
  const int partner = pos.partner[seat][pawn];
  for (const int p : {partner, pawn}) {
    if (p < 0) continue;
    // The square is looked up before the route index changes below, because SquareOf derives it
    // from that index.
    if (const int square = pos.SquareOf(board, seat, p); square >= 0)
      pos.squares[square].Remove(MakePawnId(seat, p));
    pos.route[seat][p] = static_cast<std::int8_t>(pos.route[seat][p] + walk);
  }
}

Landing Land(const Board& board, Position& pos, int seat, int pawn, EventSink& sink) {
  Landing out;
  const int at = pos.route[seat][pawn];
  if (at < 0) return out;  // back in the yard
  const int squareIndex = pos.SquareAt(board, seat, at);
  Square& S = pos.squares[squareIndex];
  const PawnId self = MakePawnId(seat, pawn);
  S.Add(self);
  if (pos.paired(seat, pawn) && !pos.isMain(seat, pawn)) return out;
  out.ruled = true;
  const auto event = [&](Event::Kind kind, int otherSeat, int otherPawn) {
    Event e;
    e.kind = kind;
    e.seat = static_cast<std::int8_t>(seat);
    e.pawn = static_cast<std::int8_t>(pawn);
    e.to = static_cast<std::int8_t>(at);
    e.otherSeat = static_cast<std::int8_t>(otherSeat);
    e.otherPawn = static_cast<std::int8_t>(otherPawn);
    sink.On(e);
  };

  // The arriving pawn was just added at n - 1, so the scan starts one below it. Removing a
  // captured pawn shifts only entries above i, which have been visited already.
  const int n = S.count;
  out.flag = true;
  if (!board.isProtected[squareIndex]) {
    // Most recent arrival first.
    for (int i = n - 2; i >= 0; --i) {
      if (i >= S.count) continue;
      const PawnId P = S.pawns[i];
      if (P == self) continue;
      const int pSeat = SeatOf(P);
      const int pPawn = PawnOf(P);
      if (pSeat == seat) {
        // A pawn pairs only with an own pawn that is not already paired.
        if (pos.pairsForm() && !pos.paired(seat, pawn) && !pos.paired(P)) {
          pos.partner[seat][pawn] = static_cast<std::int8_t>(pPawn);
          pos.partner[seat][pPawn] = static_cast<std::int8_t>(pawn);
          // The arriving pawn becomes the main one: pawn 2 joining pawn 0 turns an empty mask into
          // 4.
          pos.mainMask[seat] =
              static_cast<std::uint8_t>((pos.mainMask[seat] | (1U << pawn)) & ~(1U << pPawn));
          event(Event::Kind::PairFormed, seat, pPawn);
        }
        continue;
      }
      int sameSeat = 0;
      for (int k = 0; k < S.count; ++k) sameSeat += SeatOf(S.pawns[k]) == pSeat ? 1 : 0;
      // Outside Master, two pawns of one seat shelter each other: if seat 0 lands where seats 1, 1
      // and 2 stand, only seat 2's pawn is captured.
      if (sameSeat == 1 || pos.pairsForm()) {
        out.captured = true;
        pos.canEnterHome[seat] = true;
        event(Event::Kind::Capture, pSeat, pPawn);
        // A pair's second pawn was already sent home with its partner; it only leaves the square.
        if (pos.route[pSeat][pPawn] >= 0) pos.SendToYard(pSeat, pPawn);
        S.Remove(P);
      }
    }
  } else if (pos.paired(seat, pawn)) {
    event(Event::Kind::PairBroken, seat, pos.partner[seat][pawn]);
    pos.Unpair(seat, pawn);
    // The partner is now single, so its own landing passes the pair test above and decides the
    // turn; this one must not decide it too.
    out.flag = false;
  }

  if (at == kRouteLength - 1) {
    out.reachedFinal = true;
    pos.pawnsHome[seat] = static_cast<std::uint8_t>(pos.pawnsHome[seat] + 1);
    Event home;
    home.kind = Event::Kind::PawnHome;
    home.seat = static_cast<std::int8_t>(seat);
    home.pawn = static_cast<std::int8_t>(pawn);
    home.value = static_cast<std::int8_t>(pos.pawnsHome[seat]);
    sink.On(home);
    // True only on the landing that makes the count equal pawnsNeeded(): 1 in Quick, 4 otherwise.
    out.seatDone = pos.pawnsHome[seat] == pos.pawnsNeeded();
  }
  return out;
}

}  // namespace kestrova::rules::core
