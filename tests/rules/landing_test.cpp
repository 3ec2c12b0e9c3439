// What happens when a pawn lands: captures, pairs, protected squares, finishing, and timings.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/engine/device.h"
#include "rules_fixture.h"

namespace kestrova::rules {
namespace {

// Plays single moves on a hand-placed board and checks the state after the pawn lands. Opp turns a
// route index of seat 0 into the index at which another slot stands on the same ring square: for
// 23 the ring square is (47 + 23) % 52 = 18, which slot 1 reaches at 18 - 8 = 10. Play starts a
// turn for seat 0, rolls, moves and runs the clock until the landing is over. The later tests
// measure the walk's timing, its sounds and the layout of a shared square.
int Opp(int seat0Route, int slot = 1) {
  return RouteIndex(slot, (kStartRing[0] + seat0Route) % 52);
}

// Seat 0 (the local player) plays its pawn with `roll` in a turn of its own and lets it land.
void Play(BoardFixture& f, int pawn, int roll) {
  // Starts the rule core afresh at seat 0, so a second Play in one test carries nothing over from
  // the turn before.
  f.SetCurrent(0);
  f.Move(pawn, roll);
  // Longer than the longest walk: six steps of 0.13 s take 0.78 s.
  f.Run(2.0);
}

TEST(Landing, ClassicCapturesALonePawnAndEarnsARoll) {
  BoardFixture f(MyGameMode::Classic);
  f.pawn(0, 0).PlaceAt(20);
  f.pawn(1, 0).PlaceAt(Opp(23));
  Play(f, 0, 3);
  EXPECT_EQ(f.pawn(1, 0).currentPosition, -1);
  EXPECT_EQ(f.pawn(1, 0).gameObject().position, f.pawn(1, 0).initPosition);
  EXPECT_TRUE(f.MayRollAgain());
  EXPECT_TRUE(f.seat(0).canEnterHome);
  // Only the mover is left in the list, so the captured pawn was taken off the square as well as
  // sent back.
  EXPECT_EQ(f.pawn(0, 0).square()->pawns.size(), 1u);
}

// The two opponents are not joined as a pair; standing together is enough in Classic. Nothing is
// captured, so no extra roll is earned and all three pawns share the square.
TEST(Landing, ClassicTwoPawnsOfOneSeatAreSafe) {
  BoardFixture f(MyGameMode::Classic);
  f.pawn(0, 0).PlaceAt(20);
  f.pawn(1, 0).PlaceAt(Opp(23));
  f.pawn(1, 1).PlaceAt(Opp(23));
  Play(f, 0, 3);
  EXPECT_EQ(f.pawn(1, 0).currentPosition, Opp(23));
  EXPECT_EQ(f.pawn(1, 1).currentPosition, Opp(23));
  EXPECT_FALSE(f.MayRollAgain());
  EXPECT_EQ(f.pawn(0, 0).square()->pawns.size(), 3u);
}

TEST(Landing, ProtectedSquareCapturesNothing) {
  BoardFixture f(MyGameMode::Classic);
  const int star = 8;  // seat 0's star square
  ASSERT_TRUE(f.pawn(0, 0).path[star]->isProtectedPlace);
  f.pawn(0, 0).PlaceAt(star - 2);
  f.pawn(1, 0).PlaceAt(Opp(star));
  Play(f, 0, 2);
  EXPECT_EQ(f.pawn(1, 0).currentPosition, Opp(star));
  EXPECT_EQ(f.pawn(0, 0).square()->pawns.size(), 2u);
}

TEST(Landing, MasterPairFormsAndCapturesAnOpponentPair) {
  BoardFixture f(MyGameMode::Master);
  f.pawn(0, 0).PlaceAt(20);
  f.pawn(0, 1).PlaceAt(18);
  // The pawn that arrives becomes the main one, and the pawn already standing there becomes its
  // partner.
  Play(f, 1, 2);  // lands on pawn 0 at 20: a pair, pawn 1 main
  ASSERT_EQ(f.pawn(0, 1).pawnInJoint, &f.pawn(0, 0));
  EXPECT_TRUE(f.pawn(0, 1).mainInJoint);
  EXPECT_FALSE(f.pawn(0, 0).mainInJoint);
  EXPECT_TRUE(f.pawn(0, 0).pawnTopMultiple->activeSelf());

  f.PlacePair(1, 2, 3, Opp(22));
  // A pair walks half the roll, so 4 takes it from 20 to 22. The move is played through pawn 0,
  // the non-main pawn, and must carry both.
  Play(f, 0, 4);  // the pair walks 2 squares onto the opponent pair
  EXPECT_EQ(f.pawn(0, 0).currentPosition, 22);
  EXPECT_EQ(f.pawn(0, 1).currentPosition, 22);
  EXPECT_EQ(f.pawn(1, 2).currentPosition, -1);
  EXPECT_EQ(f.pawn(1, 3).currentPosition, -1);
  // Captured pawns must lose their link too, or they would still count as a pair in the yard.
  EXPECT_FALSE(f.pawn(1, 2).paired());
  EXPECT_TRUE(f.seat(0).canEnterHome);
  EXPECT_TRUE(f.pawn(0, 0).paired());
  EXPECT_EQ(f.pawn(0, 0).square()->pawns.size(), 2u);
}

TEST(Landing, MasterPairSplitsOnAProtectedSquare) {
  BoardFixture f(MyGameMode::Master);
  f.PlacePair(0, 0, 1, 6);
  f.pawn(1, 0).PlaceAt(Opp(8));
  // The pair goes from 6 to 8, where it splits; the opponent there is not captured, which leaves
  // three pawns listed.
  Play(f, 0, 4);  // two squares onto the star
  EXPECT_FALSE(f.pawn(0, 0).paired());
  EXPECT_FALSE(f.pawn(0, 1).paired());
  EXPECT_TRUE(f.pawn(0, 0).pawnTop->activeSelf());
  EXPECT_EQ(f.pawn(1, 0).currentPosition, Opp(8));
  EXPECT_EQ(f.pawn(0, 0).square()->pawns.size(), 3u);
}

TEST(Landing, AThirdPawnNeverJoinsAPair) {
  BoardFixture f(MyGameMode::Master);
  f.PlacePair(0, 0, 1, 10);
  // The blockade rule keeps a single pawn off a pair, so drive the landing itself.
  f.pawn(0, 2).currentPosition = 10;
  f.pawn(0, 2).isOnBoard = true;
  // Calling the landing step directly skips the roll and the walk, so the position and the board
  // flag have to be set by hand first.
  f.pawn(0, 2).MoveFinished();
  EXPECT_FALSE(f.pawn(0, 2).paired());
  // Both directions of the link are checked, since a third pawn could break just one of them.
  EXPECT_EQ(f.pawn(0, 0).pawnInJoint, &f.pawn(0, 1));
  EXPECT_EQ(f.pawn(0, 1).pawnInJoint, &f.pawn(0, 0));
}

struct FinishCase {
  const char* name;
  MyGameMode mode;
  int alreadyHome;
  bool seatFinishes;
};

class Finishing : public ::testing::TestWithParam<FinishCase> {};

TEST_P(Finishing, LastNeededPawnFinishesTheSeat) {
  const FinishCase& c = GetParam();
  BoardFixture f(c.mode);
  // Master and Quick keep the home column closed until the seat has captured, so the move below
  // would not be legal there without this.
  f.seat(0).canEnterHome = true;
  // Only the count is preset; the other pawns stay where the fixture left them.
  f.seat(0).finishedPawns = c.alreadyHome;
  // With a roll of 2 the pawn goes from kL - 3 to kL - 1, the last index of its route.
  f.pawn(0, 0).PlaceAt(kL - 3);
  f.Move(0, 2);
  f.Run(2.0);
  EXPECT_EQ(f.pawn(0, 0).currentPosition, kL - 1);
  EXPECT_EQ(f.seat(0).finishedPawns, c.alreadyHome + 1);
  EXPECT_EQ(f.match.control->finishOrder.empty(), !c.seatFinishes);
  // A pawn home without finishing the seat earns another roll instead of a hand-over.
  EXPECT_EQ(f.MayRollAgain(), !c.seatFinishes);
}

const FinishCase kFinish[] = {
    {"QuickFirstPawnFinishes", MyGameMode::Quick, 0, true},
    {"ClassicFirstPawnDoesNot", MyGameMode::Classic, 0, false},
    {"ClassicFourthPawnFinishes", MyGameMode::Classic, 3, true},
    {"MasterFourthPawnFinishes", MyGameMode::Master, 3, true},
};
INSTANTIATE_TEST_SUITE_P(Rules, Finishing, ::testing::ValuesIn(kFinish),
                         [](const auto& tc) { return std::string(tc.param.name); });

TEST(Timing, StepsTakePointThirteenSecondsAndEntryAQuarter) {
  BoardFixture f(MyGameMode::Classic);
  auto& pawn = f.pawn(0, 0);
  pawn.PlaceAt(10);
  const double start = f.app.engine().Now();
  f.Move(0, 5);
  EXPECT_FLOAT_EQ(pawn.gameObject().scale.x, 1.2f);
  f.app.engine().RunFor(0.64);
  EXPECT_EQ(pawn.square(), pawn.path[15]);  // the destination is known while walking
  EXPECT_TRUE(pawn.square()->pawns.empty());
  EXPECT_FLOAT_EQ(pawn.gameObject().scale.x, 1.2f);
  f.app.engine().RunFor(0.02);
  ASSERT_EQ(pawn.square()->pawns.size(), 1u);
  EXPECT_NEAR(f.app.engine().Now() - start, 0.66, 1e-9);
  EXPECT_FLOAT_EQ(pawn.gameObject().scale.x, 1.f);

  auto& entering = f.pawn(0, 1);
  f.Move(1, 6);
  f.app.engine().RunFor(0.24);
  EXPECT_TRUE(entering.path[0]->pawns.empty());
  f.app.engine().RunFor(0.02);
  EXPECT_EQ(entering.path[0]->pawns.size(), 1u);
  EXPECT_EQ(entering.gameObject().position, entering.path[0]->position());
}

TEST(Timing, AWalkPlaysOneStepSoundPerSquareInTurnWhateverTheFrames) {
  // The last frame length covers the whole 0.65 s walk at once, so steps falling within one frame
  // must still each play their sound, in order.
  for (const double frame : {1.0 / 60.0, 0.05, 2.0}) {
    SCOPED_TRACE(frame);
    BoardFixture f(MyGameMode::Classic);
    auto* audio = dynamic_cast<engine::NullAudio*>(&f.app.engine().audio());
    ASSERT_NE(audio, nullptr);
    auto& pawn = f.pawn(0, 0);
    pawn.PlaceAt(10);
    // Drops whatever was played while the board was set up.
    audio->Clear();
    f.Move(0, 5);
    f.app.engine().RunFor(2.0, frame);
    std::vector<std::string> steps;
    for (const auto& played : audio->played())
      if (played.clip.rfind("pawn_step_", 0) == 0) steps.push_back(played.clip);
    // Three clips are used in rotation, so the fourth and fifth steps start again at the first
    // clip.
    EXPECT_EQ(steps, (std::vector<std::string>{"pawn_step_1", "pawn_step_2", "pawn_step_3",
                                               "pawn_step_1", "pawn_step_2"}));
    EXPECT_EQ(pawn.gameObject().position, pawn.path[15]->position());
  }
}

TEST(Layout, SharedSquareDrawsOpponentsFirstAndLocalOnTop) {
  BoardFixture f(MyGameMode::Classic, {"me", "_BOT1", "_BOT2"});
  auto& square = *f.pawn(0, 0).path[10];
  // Arrivals: an opponent, the local pawn, a second opponent.
  f.pawn(1, 0).PlaceAt(Opp(10, 1));
  f.pawn(0, 0).PlaceAt(10);
  f.pawn(2, 0).PlaceAt(Opp(10, 2));
  f.pawn(0, 0).RepositionPawns(3, 10);
  // Three pawns stand 20/3 apart around the centre of the square. The later opponent is leftmost
  // and the local pawn rightmost, although it arrived second.
  const float x = square.position().x;
  EXPECT_NEAR(f.pawn(2, 0).gameObject().position.x, x - 20.f / 3, 1e-4);
  EXPECT_NEAR(f.pawn(1, 0).gameObject().position.x, x, 1e-4);
  EXPECT_NEAR(f.pawn(0, 0).gameObject().position.x, x + 20.f / 3, 1e-4);
  EXPECT_FLOAT_EQ(f.pawn(0, 0).gameObject().scale.x, 0.9f);
  // A higher sibling index is drawn later, and so on top.
  EXPECT_GT(f.pawn(0, 0).gameObject().SiblingIndex(), f.pawn(1, 0).gameObject().SiblingIndex());

  f.pawn(2, 0).PlaceAt(-1);
  square.RemovePawn(&f.pawn(2, 0));  // absent: no change
  f.pawn(0, 0).RepositionPawns(2, 10);
  // Two pawns stand 5 to either side of the centre and shrink less, to 0.95 instead of 0.9.
  EXPECT_NEAR(f.pawn(1, 0).gameObject().position.x, x - 5.f, 1e-4);
  EXPECT_NEAR(f.pawn(0, 0).gameObject().position.x, x + 5.f, 1e-4);
  EXPECT_FLOAT_EQ(f.pawn(0, 0).gameObject().scale.x, 0.95f);
  const auto before = f.pawn(0, 0).gameObject().position;
  // A count of zero must leave the pawn where it is.
  f.pawn(0, 0).RepositionPawns(0, 10);
  EXPECT_EQ(f.pawn(0, 0).gameObject().position, before);
}

}  // namespace
}  // namespace kestrova::rules
