// Matches that cannot finish end at once: no seat can move any more, or too many turns pass
// without progress. The seats still playing are ranked by their board positions.
#include <gtest/gtest.h>

#include "match/simulation.h"
#include "match_fixture.h"
#include "rules/core/flow.h"
#include "rules/match_end.h"

namespace kestrova {
namespace {

using services::EventContent;

struct DeadlockCase {
  const char* name;
  MyGameMode mode;
  sim::Position position;
  std::vector<int> dice;
  std::vector<int> order;
  int rolls;  // rolls played before the end
};

// Every pawn waits before its locked home column (index 50, no capture yet).
TEST(MatchEnd, TheSimulatedMatchEndsWhenNobodyCanMoveAndRanksTheBoard) {
  const DeadlockCase cases[] = {
      // Stuck from the start: ended before anyone rolls. Equal boards: seat order.
      {"at the start",
       MyGameMode::Quick,
       {{{{50, 50, 50, 50}}, {{50, 50, 50, 50}}}},
       {1},
       {0, 1},
       0},
      // The local seat's one free pawn plays its 1; the landing leaves nobody a move.
      {"after a move",
       MyGameMode::Master,
       {{{{56, 49, 50, 50}}, {{50, 50, 50, 50}}}},
       {1},
       {0, 1},
       -1},
      {"the other seat has a pawn home",
       MyGameMode::Master,
       {{{{49, 50, 50, 50}}, {{56, 50, 50, 50}}}},
       {1},
       {1, 0},
       -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim::Options options;
    options.seats = 2;
    options.mode = c.mode;
    options.position = c.position;
    options.humanDice = c.dice;
    const auto result = sim::PlayMatch(options);
    EXPECT_EQ(result.end, sim::Result::End::NoMoves);
    EXPECT_EQ(result.finishOrder, c.order);
    if (c.rolls >= 0) {
      EXPECT_EQ(result.rolls, c.rolls);
    } else {
      EXPECT_GT(result.rolls, 0);
    }
    // The local player is seat 0; first place in two seats wins twice the stake of 500.
    EXPECT_EQ(result.coinsAfter, 100000 - 500 + (c.order.front() == 0 ? 1000 : 0));
  }
}

TEST(MatchEnd, ASeatPlacedWithAllItsPawnsHomeHasFinishedBeforeTheFirstTurn) {
  sim::Options options;
  options.seats = 2;
  options.position = sim::Position{{{{56, 56, 56, 56}}}};  // the local seat, 0
  auto result = sim::PlayMatch(options);
  EXPECT_EQ(result.end, sim::Result::End::Finished);
  EXPECT_EQ(result.finishOrder, (std::vector<int>{0, 1}));
  EXPECT_EQ(result.rolls, 0);
  EXPECT_EQ(result.coinsAfter, 100000 - 500 + 1000);

  options.seats = 3;  // a computer seat home: first place, and the others play on
  options.position = sim::Position{{{{-1, -1, -1, -1}}, {{56, 56, 56, 56}}}};
  result = sim::PlayMatch(options);
  EXPECT_EQ(result.end, sim::Result::End::Finished);
  ASSERT_EQ(result.finishOrder.size(), 3u);
  EXPECT_EQ(result.finishOrder.front(), 1);
  EXPECT_GT(result.rolls, 0);
}

TEST(MatchEnd, TheSimulatorReportsAMatchWithoutProgressAsSuch) {
  // The local seat's dice only ever shows 5, so its pawns never leave the yard; the computer's
  // last pawn waits before its locked home column with nothing to capture. Moves exist (a 6
  // would do), so this is no deadlock: the turn bound ends it.
  sim::Options options;
  options.seats = 2;
  options.mode = MyGameMode::Master;
  options.position = sim::Position{{{{-1, -1, -1, -1}}, {{56, 56, 56, 50}}}};
  options.humanDice = {5};
  options.log = true;
  const auto result = sim::PlayMatch(options);
  EXPECT_EQ(result.end, sim::Result::End::NoProgress);
  EXPECT_EQ(sim::EndName(result.end), "no_progress");
  EXPECT_EQ(result.finishOrder, (std::vector<int>{1, 0}));  // three pawns home rank first
  EXPECT_NE(result.log.find("\"ending\":\"no_progress\""), std::string::npos);
  EXPECT_EQ(result.coinsAfter, 100000 - 500);
}

TEST(MatchEnd, TurnsWithoutProgressEndTheMatchAndRankTheBoard) {
  // Two humans who only let their timers run out; the opponent is further along.
  MatchFixture f({{"a3", "Ann"}}, MyGameMode::Classic, MyGameType::TwoPlayer);
  f.pawn(0, 0).PlaceAt(20);
  f.pawn(1, 0).PlaceAt(10);
  f.session().readyPlayersCount += 1;  // Ann's ReadyToPlay
  f.Run(0.11);
  ASSERT_TRUE(f.gui->AllPlayersReady());
  const int limit = rules::core::kTurnsWithoutProgressPerSeat * 2;
  for (int turn = 0; turn < limit; ++turn) {
    ASSERT_FALSE(f.gui->FinishWindowActive) << "after " << turn << " turns";
    if (f.gui->currentPlayerIndex() == f.gui->myIndex) {
      f.gui->OnLocalTimerExpired();
    } else {
      f.gui->OnEvent(172, EventContent::Int(f.gui->currentPlayerIndex()), 2);
    }
  }
  EXPECT_TRUE(f.gui->FinishWindowActive)
      << f.gui->board->matchCore()->flow().turnsWithoutProgress();
  EXPECT_EQ(f.gui->ending, rules::MatchEnding::NoProgress);
  ASSERT_EQ(f.gui->playersFinished.size(), 2u);
  EXPECT_EQ(f.gui->playersFinished[0]->id, "a3");
  EXPECT_EQ(f.gui->playersFinished[1]->id, "me");
  EXPECT_EQ(f.session().myPlayerData.Value("Coins"), "4500");  // second of two: no prize
  EXPECT_TRUE(f.gui->iFinished());
}

}  // namespace
}  // namespace kestrova
