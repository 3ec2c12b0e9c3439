/*
 * Folds match state into one 64-bit number by packing small fields into words and feeding them to
 * a Hasher in a fixed order. The position digest also forms the first part of the match flow's
 * digest, which adds turn, finish and departure state. The room digest is built separately from
 * fields that do not depend on which side a device views the board from. Reordering or repacking
 * any word changes the results, so devices that compare digests need the same layout.
 */
#include "rules/core/digest.h"

#include "rules/core/flow.h"

#include <array>

namespace kestrova::rules::core {

namespace {

// Eight bytes as one little-endian word, the same on every machine.
template <class Bytes>
std::uint64_t Pack(const Bytes& bytes, std::size_t from = 0) {
  std::uint64_t w = 0;
  // Stops at the array's end and leaves missing bytes zero: bytes 1, 2 give 0x0201.
  for (std::size_t i = 0; i < 8 && from + i < bytes.size(); ++i)
    w |= static_cast<std::uint64_t>(static_cast<std::uint8_t>(bytes[from + i])) << (8 * i);
  return w;
}

}  // namespace

void HashInto(Hasher& h, const Position& p) {
  h.Word(static_cast<std::uint64_t>(p.mode) | static_cast<std::uint64_t>(p.captureRule) << 8 |
         static_cast<std::uint64_t>(p.seats) << 16);
  // Each array gets 32 bits, so a fifth byte in the first would overlap the second.
  h.Word(Pack(p.slot) | Pack(p.mainMask) << 32);
  h.Word(Pack(p.myTurnMask) | Pack(p.pawnsHome) << 32);
  h.Word(Pack(p.canEnterHome));
  for (int s = 0; s < kMaxSeats; ++s) {
    h.Word(Pack(p.route[s]) | Pack(p.partner[s]) << 32);
  }
  // The order of arrival on each square (it decides blockades, pairs and captures).
  for (int q = 0; q < kMaxSquares; ++q) {
    const Square& square = p.squares[q];
    if (square.count == 0) continue;
    // The shift by 16 pushes the last two of Pack's eight bytes out, so six pawns fit here and the
    // next word starts at index 6.
    h.Word(static_cast<std::uint64_t>(q) | static_cast<std::uint64_t>(square.count) << 8 |
           Pack(square.pawns) << 16);
    if (square.count > 6) h.Word(Pack(square.pawns, 6));
    if (square.count > 14) h.Word(Pack(square.pawns, 14));
  }
}

std::uint64_t Digest(const Position& position) {
  Hasher h;
  HashInto(h, position);
  return h.value();
}

// Includes local dice and highlight state, so two devices in one match can differ here.
std::uint64_t MatchFlow::Digest() const {
  Hasher h;
  HashInto(h, position_);
  h.Int(current_);
  h.Int(steps_);
  h.Bool(nextShotPossible_);
  h.Bool(diceShot_);
  h.Int(sixes_);
  h.Int(botCounter_);
  h.Bool(localDiceRollable_);
  h.Int(localHighlighted_);
  for (int s = 0; s < seats_; ++s) {
    h.Bool(active_[s]);
    h.Bool(finished_[s]);
    h.Bool(diceShown_[s]);
  }
  // The count goes in first, marking where the variable-length list ends.
  h.Int(finishCount_);
  for (int i = 0; i < finishCount_; ++i) h.Int(finishOrder_[i]);
  h.Int(activePlayers_);
  h.Bool(iFinished_);
  h.Bool(finishWindowActive_);
  h.Bool(allPlayersReady_);
  h.Int(static_cast<int>(ending_));
  h.Int(turnsWithoutProgress_);
  h.Int(leftYard_);
  h.Int(leaveOnPassingCount_);
  for (int i = 0; i < leaveOnPassingCount_; ++i) h.Int(leaveOnPassing_[i]);
  return h.value();
}

std::uint64_t MatchFlow::RoomDigest() const {
  const Position& p = position_;
  Hasher h;
  h.Word(static_cast<std::uint64_t>(p.mode) | static_cast<std::uint64_t>(p.captureRule) << 8 |
         static_cast<std::uint64_t>(p.seats) << 16);
  h.Word(Pack(p.mainMask) | Pack(p.pawnsHome) << 32);
  h.Word(Pack(p.canEnterHome));
  for (int s = 0; s < p.seats; ++s) {
    h.Word(Pack(p.route[s]) | Pack(p.partner[s]) << 32);
    // Each device numbers the squares from its own side of the board; the order of arrival is
    // the same everywhere, so each pawn gives its place among the pawns on its square.
    std::array<std::uint8_t, kPawns> place{};
    for (int pawn = 0; pawn < kPawns; ++pawn) {
      const int q = p.SquareOf(*board_, s, pawn);
      // A pawn on no square keeps place 0, which is why places start at 1.
      if (q < 0) continue;
      const Square& square = p.squares[q];
      for (int i = 0; i < square.count; ++i)
        if (square.pawns[i] == MakePawnId(s, pawn)) place[pawn] = static_cast<std::uint8_t>(i + 1);
    }
    h.Word(Pack(place));
  }
  h.Int(current_);
  h.Int(sixes_);
  h.Int(botCounter_);
  return h.value();
}

}  // namespace kestrova::rules::core
