// A board with seats bound to slots (seat i in slot i), pawns placed by hand, nothing started.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "core/app.h"
#include "core/game_manager.h"
#include "rules/board_layout.h"
#include "rules/core/moves.h"
#include "rules/dice.h"
#include "rules/ludo_game.h"
#include "rules/ludo_path.h"
#include "rules/ludo_pawn.h"
#include "rules/match_core.h"
#include "rules/testing/simple_match.h"

namespace kestrova::rules {

inline constexpr int kL = BoardLayout::kRouteLength;
inline constexpr std::array<int, 4> kStartRing = {47, 8, 21, 34};

// The route index of slot `slot` that stands on ring square `ring`.
inline int RouteIndex(int slot, int ring) {
  return (ring - kStartRing[static_cast<std::size_t>(slot)] + 52) % 52;
}

class BoardFixture {
 public:
  explicit BoardFixture(MyGameMode mode, std::vector<std::string> ids = {"me", "_BOT1"})
      : scope_(app.MakeCurrent()) {
    testing::MatchSetup setup;
    setup.mode = mode;
    setup.ids = std::move(ids);
    match = testing::StartMatch(app, setup, /*start=*/false);
    session().currentPlayer = session().playerObjects[0];
  }

  GameManagerController& session() { return app.session(); }
  LudoPawnController& pawn(int seat, int index) {
    return *match.board.pawns[static_cast<std::size_t>(seat)][static_cast<std::size_t>(index)];
  }
  LudoGameController& logic() { return *match.board.logic; }
  PlayerObject& seat(int i) { return *session().playerObjects[static_cast<std::size_t>(i)]; }
  // The turn at the seat, in the stand-in and in a rule core started afresh there.
  void SetCurrent(int seatIndex) {
    session().currentPlayer = session().playerObjects[static_cast<std::size_t>(seatIndex)];
    match.control->current = seatIndex;
    logic().CancelInvoke("RollDiceWithDelay");  // a computer's roll of the turn before
    testing::StartCore(app, match, seatIndex);
  }
  MatchCore& core() { return *logic().matchCore(); }
  const core::Position& position() { return core().flow().position(); }
  // The rule core takes the pawns as they were placed by hand.
  void Sync() { logic().ResyncCore(); }
  bool Legal(int seatIndex, int pawnIndex, int roll) {
    Sync();
    return core::IsLegal(core().flow().board(), position(), seatIndex, pawnIndex, roll);
  }
  int Score(int seatIndex, int pawnIndex, int roll) {
    Sync();
    return core::MoveScore(core().flow().board(), position(), core().flow().current(), seatIndex,
                           pawnIndex, roll);
  }
  // The current seat's dice shows `roll`, as after its animation.
  void Roll(int roll) {
    Sync();
    const int seat = core().flow().current();
    if (seat == core().flow().localSeat() && core().flow().LocalMayRoll())
      core().LocalRoll(seat, roll);
    logic().RollShown(seat, roll);
  }
  // The local seat plays the pawn with `roll`: a move of its own when it is the only one,
  // otherwise a tap.
  void Move(int pawnIndex, int roll) {
    Roll(roll);
    if (!pawn(core().flow().localSeat(), pawnIndex).walking()) logic().LocalTap(pawnIndex);
  }
  // Whether the local player may roll again (an extra roll).
  bool MayRollAgain() { return core().flow().LocalMayRoll(); }
  // Two pawns of one seat on one square, joined as a pair (b is the main pawn).
  void Pair(LudoPawnController& a, LudoPawnController& b) {
    a.pawnInJoint = &b;
    b.pawnInJoint = &a;
    b.mainInJoint = true;
    a.mainInJoint = false;
  }
  // Places pawns a and b of a seat on one route index as a pair (b is the main pawn).
  void PlacePair(int seat, int a, int b, int route) {
    pawn(seat, a).PlaceAt(route);
    pawn(seat, b).PlaceAt(route);
    Pair(pawn(seat, a), pawn(seat, b));
  }
  void Run(double seconds) { app.engine().RunFor(seconds); }

  App app;
  engine::EngineScope scope_;
  testing::Match match;
};

}  // namespace kestrova::rules
