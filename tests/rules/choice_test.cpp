// The computer's choice by score, automatic moves, sixes, and the bot script's positions.
#include <gtest/gtest.h>

#include <set>

#include "platform/engine/device.h"
#include "platform/services/offline_room.h"
#include "rules/bot_script.h"
#include "rules_fixture.h"

namespace kestrova::rules {
namespace {

int Opp(int seat0Route) {
  return RouteIndex(1, (kStartRing[0] + seat0Route) % 52);
}

struct ScoreCase {
  const char* name;
  MyGameMode mode;
  int route;  // of seat 0's pawn 0
  int roll;
  int friendAt;  // route of seat 0's pawn 1, or -1
  int enemyAt;   // seat 0 route index where seat 1's pawn 0 stands, or -1
  bool captured;
  int score;
};

class Score : public ::testing::TestWithParam<ScoreCase> {};

TEST_P(Score, FirstMatchingRule) {
  const ScoreCase& c = GetParam();
  BoardFixture f(c.mode, {"_BOT0", "_BOT1"});
  f.pawn(0, 0).PlaceAt(c.route);
  if (c.friendAt >= 0) f.pawn(0, 1).PlaceAt(c.friendAt);
  if (c.enemyAt >= 0) f.pawn(1, 0).PlaceAt(Opp(c.enemyAt));
  f.seat(0).canEnterHome = c.captured;
  EXPECT_EQ(f.Score(0, 0, c.roll), c.score);
}

const ScoreCase kScores[] = {
    {"YardWithSix", MyGameMode::Classic, -1, 6, -1, -1, false, 300},
    {"YardOtherwise", MyGameMode::Classic, -1, 5, -1, -1, false, 0},
    {"QuickAfterCaptureEvenHome", MyGameMode::Quick, kL - 3, 2, -1, -1, true, 500},
    {"ReachesFinal", MyGameMode::Classic, kL - 3, 2, -1, -1, false, 1000},
    {"OntoProtected", MyGameMode::Classic, 5, 3, -1, -1, false, 400},
    {"OntoOwnPawn", MyGameMode::Classic, 10, 2, 12, -1, false, 700},
    {"OntoOpponent", MyGameMode::Classic, 20, 2, -1, 22, false, 500},
    {"LeavingProtected", MyGameMode::Classic, 8, 2, -1, -1, false, -100},
    {"Plain", MyGameMode::Classic, 10, 2, -1, -1, false, 0},
};
INSTANTIATE_TEST_SUITE_P(Rules, Score, ::testing::ValuesIn(kScores),
                         [](const auto& tc) { return std::string(tc.param.name); });

// A computer seat rolling `roll` with the given positions; returns the pawn that moved.
int BotMoves(BoardFixture& f, int roll) {
  f.SetCurrent(0);
  std::vector<int> before;
  for (int p = 0; p < 4; ++p) before.push_back(f.pawn(0, p).currentPosition);
  f.Roll(roll);
  f.Run(3.0);  // longer than any scripted delay
  for (int p = 0; p < 4; ++p)
    if (f.pawn(0, p).currentPosition != before[static_cast<std::size_t>(p)]) return p;
  return -1;
}

TEST(Choice, ComputerTakesTheFirstHighestScore) {
  BoardFixture f(MyGameMode::Classic, {"_BOT0", "_BOT1"});
  f.pawn(0, 0).PlaceAt(20);  // 0
  f.pawn(0, 1).PlaceAt(10);  // onto pawn 3: 700
  f.pawn(0, 2).PlaceAt(10);  // the same: 700, but later in pawn order
  f.pawn(0, 3).PlaceAt(12);  // 0
  EXPECT_EQ(BotMoves(f, 2), 1);
}

TEST(Choice, QuickShortcutMovesTheFirstLegalPawnOnTheBoard) {
  BoardFixture f(MyGameMode::Quick, {"_BOT0", "_BOT1"});
  f.seat(0).canEnterHome = true;
  f.pawn(0, 1).PlaceAt(20);
  f.pawn(0, 2).PlaceAt(kL - 2);  // would reach its final square with a 1, still only 500
  EXPECT_EQ(BotMoves(f, 1), 1);
}

TEST(Choice, ComputerPlaysAPairThroughItsNonMainPawn) {
  BoardFixture f(MyGameMode::Master, {"_BOT0", "_BOT1"});
  f.pawn(0, 0).PlaceAt(6);
  f.pawn(0, 1).PlaceAt(6);
  f.Pair(f.pawn(0, 1), f.pawn(0, 0));  // pawn 0 is main and scores first: 400 onto the star
  f.pawn(0, 2).PlaceAt(31);            // 0
  f.SetCurrent(0);
  f.Roll(4);
  f.Run(5.0);
  EXPECT_EQ(f.pawn(0, 0).currentPosition, 8);
  EXPECT_EQ(f.pawn(0, 1).currentPosition, 8);
  EXPECT_FALSE(f.pawn(0, 0).paired());
  // The pair split on the star and the turn went on; played through the main pawn it stalls.
  EXPECT_GE(f.match.control->turns, 1);
}

TEST(Choice, HumanWithOneLegalPawnMovesAtOnceAndSendsIt) {
  BoardFixture f(MyGameMode::Classic);
  f.pawn(0, 0).PlaceAt(10);
  f.Roll(3);
  EXPECT_EQ(f.pawn(0, 0).currentPosition, 13);
  auto& room = static_cast<services::OfflineRoom&>(f.app.room());
  ASSERT_FALSE(room.attempts.empty());
  EXPECT_EQ(room.attempts.back().code, 51);
  EXPECT_EQ(room.attempts.back().content.text, "0;0;3");
}

TEST(Choice, HumanPairMovesAutomaticallyAndATapOnTheMainPawnMovesThePairMainFirst) {
  BoardFixture f(MyGameMode::Master);
  f.PlacePair(0, 0, 1, 6);
  f.Roll(4);  // only the pair can play: it moves by itself
  EXPECT_EQ(f.pawn(0, 1).currentPosition, 8);
  auto& room = static_cast<services::OfflineRoom&>(f.app.room());
  EXPECT_EQ(room.attempts.back().content.text, "0;0;4");  // sent through the non-main pawn
  f.Run(2.0);
  EXPECT_EQ(f.match.control->turns, 1);  // the split on the star handed the turn on
  EXPECT_FALSE(f.pawn(0, 0).paired());

  BoardFixture g(MyGameMode::Master);
  g.PlacePair(0, 0, 1, kL - 3);
  g.pawn(0, 2).PlaceAt(10);
  g.seat(0).canEnterHome = true;
  g.Sync();
  // Both pawns of a local pair have been moved by this player.
  g.core().flow().position().myTurnMask[0] |= 1U << 1;
  g.Roll(4);  // three legal pawns: wait for a tap
  EXPECT_EQ(g.pawn(0, 1).currentPosition, kL - 3);
  ASSERT_TRUE(g.pawn(0, 1).gameObject().Get<engine::Button>()->Press());  // the main pawn
  g.Run(2.0);
  EXPECT_EQ(g.pawn(0, 0).currentPosition, kL - 1);
  EXPECT_EQ(g.pawn(0, 1).currentPosition, kL - 1);
  EXPECT_EQ(g.seat(0).finishedPawns, 2);  // both pawns of the pair count
  EXPECT_TRUE(g.MayRollAgain());
}

TEST(Choice, NoLegalPawnPausesAndPassesTheTurnAfterASecond) {
  BoardFixture f(MyGameMode::Classic);
  const int pauses = f.match.control->timerPauses;
  f.Roll(3);  // all pawns in the yard
  EXPECT_GT(f.match.control->timerPauses, pauses);
  f.app.engine().RunFor(0.99);
  EXPECT_EQ(f.match.control->turns, 0);
  f.app.engine().RunFor(0.02);
  EXPECT_EQ(f.match.control->turns, 1);
}

TEST(Choice, ThirdSixPassesWithoutAMoveAndSixesCountInARow) {
  BoardFixture f(MyGameMode::Classic);
  f.pawn(0, 0).PlaceAt(10);
  f.pawn(0, 1).PlaceAt(20);
  for (int roll : {6, 5, 6}) f.Roll(roll);
  EXPECT_EQ(f.core().flow().sixesInARow(), 1);  // a five in between starts the count again
  f.Roll(6);
  f.logic().Unhighlight();
  f.Roll(6);  // the third six in a row
  EXPECT_EQ(f.core().flow().sixesInARow(), 3);
  EXPECT_FALSE(f.pawn(0, 0).highlight->activeSelf());
  f.Run(0.99);
  EXPECT_EQ(f.match.control->turns, 0);
  f.Run(0.02);
  EXPECT_EQ(f.match.control->turns, 1);
}

TEST(BotScriptPositions, DelayAtCPlusOneAndValueAtCPlusTwo) {
  BoardFixture f(MyGameMode::Classic, {"_BOT0", "_BOT1"});
  ASSERT_TRUE(extractBotMoves(f.session(), "1,2,3,4,5,6;0.5,1.5,2.5,3.5,4.5,5.5"));
  f.SetCurrent(0);  // the counter stands at 0 and moves on as the turn asks for the roll
  f.logic().BotTurn(true);
  EXPECT_EQ(f.core().flow().botCounter(), 1);
  // The roll starts after entry (0 + 1) mod 6 = 1.5 s with value entry (0 + 2) mod 6 = 3.
  f.app.engine().RunFor(1.49);
  EXPECT_FALSE(f.match.board.dice[0]->rolling());
  f.app.engine().RunFor(0.02);
  EXPECT_TRUE(f.match.board.dice[0]->rolling());
  EXPECT_EQ(f.match.board.dice[0]->steps, 3);
}

TEST(Dice, TurnSignalsForHumanAndComputer) {
  BoardFixture f(MyGameMode::Classic);
  auto& device = static_cast<engine::NullDevice&>(f.app.engine().device());
  auto& dice = *f.match.board.dice[0];
  f.logic().setMyTurn();
  EXPECT_EQ(device.vibrations, 1);
  EXPECT_EQ(f.match.control->myTurnSounds, 1);
  EXPECT_TRUE(dice.button->interactable);
  EXPECT_TRUE(dice.arrowObject->activeSelf());
  EXPECT_FALSE(dice.notInteractable->activeSelf());

  f.app.storage().SetInt("EnableVibrations", 1);
  f.logic().setMyTurn();
  EXPECT_EQ(device.vibrations, 1);
  EXPECT_EQ(f.match.control->myTurnSounds, 2);

  f.SetCurrent(1);
  f.match.board.dice[1]->EnableShot();  // a computer's extra roll: no signals for the human
  EXPECT_EQ(f.match.control->myTurnSounds, 2);
  EXPECT_FALSE(f.match.board.dice[1]->button->interactable);
}

TEST(Dice, LocalRollDrawsOneToSixSendsItAndOtherSeatsDiceIgnoreTaps) {
  BoardFixture f(MyGameMode::Classic);
  auto& room = static_cast<services::OfflineRoom&>(f.app.room());
  std::set<int> seen;
  for (int i = 0; i < 200; ++i) {
    f.SetCurrent(0);  // a new turn: the dice may roll
    f.match.board.dice[0]->RollDice();
    const int v = f.match.board.dice[0]->steps;
    ASSERT_GE(v, 1);
    ASSERT_LE(v, 6);
    seen.insert(v);
    EXPECT_EQ(room.attempts.back().content.text, std::to_string(v) + ";0");
  }
  EXPECT_EQ(seen.size(), 6u);
  const auto sent = room.attempts.size();
  f.match.board.dice[1]->RollDice();
  EXPECT_EQ(room.attempts.size(), sent);
}

}  // namespace
}  // namespace kestrova::rules
