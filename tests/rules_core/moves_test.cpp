// The rules of single moves on a position: legality, landing, scores.
#include <gtest/gtest.h>

#include "rules/core/digest.h"
#include "tests/rules_core/core_fixture.h"

namespace kestrova::rules::core {
namespace {

const Board& board() {
  return StandardCoreBoard();
}

// A protected and an ordinary ring square on seat 0's route, found from the board.
int FirstRouteIndex(bool isProtected, int from) {
  const Position p = TwoSeats(Mode::Classic);
  for (int k = from; k < kRouteLength - 6; ++k)
    if (board().isProtected[p.SquareAt(board(), 0, k)] == isProtected) return k;
  return -1;
}

struct LegalCase {
  const char* name;
  Mode mode;
  int at;         // seat 0 pawn 0's route index
  bool captured;  // seat 0 has captured
  int roll;
  bool legal;
};

class CoreLegality : public testing::TestWithParam<LegalCase> {};

TEST_P(CoreLegality, SinglePawn) {
  const LegalCase& c = GetParam();
  Position p = TwoSeats(c.mode);
  p.PlaceAt(board(), 0, 0, c.at);
  p.canEnterHome[0] = c.captured;
  EXPECT_EQ(IsLegal(board(), p, 0, 0, c.roll), c.legal);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CoreLegality,
    testing::Values(LegalCase{"YardOnSix", Mode::Classic, -1, false, 6, true},
                    LegalCase{"YardNotOnFive", Mode::Classic, -1, false, 5, false},
                    LegalCase{"TwoBeforeFinalPlaysTwo", Mode::Classic, 54, false, 2, true},
                    LegalCase{"TwoBeforeFinalNotThree", Mode::Classic, 54, false, 3, false},
                    LegalCase{"OnFinalNever", Mode::Classic, 56, false, 1, false},
                    LegalCase{"HomeColumnLockedWithoutCapture", Mode::Master, 48, false, 3, false},
                    LegalCase{"LastSquareBeforeColumnIsFine", Mode::Master, 48, false, 2, true},
                    LegalCase{"HomeColumnOpenAfterCapture", Mode::Quick, 48, true, 3, true},
                    LegalCase{"ClassicHasNoLock", Mode::Classic, 48, false, 3, true}),
    [](const auto& test) { return test.param.name; });

TEST(CorePairs, BlockEveryoneAndMoveByHalfTheRoll) {
  Position p = TwoSeats(Mode::Master);
  Recorder r;
  const int ordinary = FirstRouteIndex(false, 5);
  ASSERT_GE(ordinary, 5);
  // Seat 0 forms a pair on an ordinary square: the arriving pawn is main.
  p.PlaceAt(board(), 0, 0, ordinary);
  p.PlaceAt(board(), 0, 1, ordinary - 2);
  Play(board(), p, 0, 1, 2, r);
  ASSERT_EQ(r.Count(Event::Kind::PairFormed), 1);
  EXPECT_TRUE(p.isMain(0, 1));
  EXPECT_EQ(p.partner[0][0], 1);
  EXPECT_EQ(ThroughNonMain(p, 0, 1), 0);
  // A pair plays even rolls only, as half.
  for (int roll : {1, 3, 5}) EXPECT_FALSE(IsLegal(board(), p, 0, 0, roll)) << roll;
  // A single pawn can neither land on nor pass the pair, its own seat's included.
  p.PlaceAt(board(), 0, 2, ordinary - 3);
  EXPECT_FALSE(IsLegal(board(), p, 0, 2, 3));
  EXPECT_FALSE(IsLegal(board(), p, 0, 2, 5));
  const int theirs = SameSquare(board(), p, 0, ordinary - 1, 1);
  ASSERT_GE(theirs, 0);
  p.PlaceAt(board(), 1, 0, theirs);
  EXPECT_FALSE(IsLegal(board(), p, 1, 0, 1));
  EXPECT_FALSE(IsLegal(board(), p, 1, 0, 4));
}

TEST(CorePairs, APairCapturesAnotherSeatsPairAndOpensTheHomeColumn) {
  Position p = TwoSeats(Mode::Master);
  Recorder r;
  const int target = FirstRouteIndex(false, 4);
  const int theirs = SameSquare(board(), p, 0, target, 1);
  ASSERT_GE(theirs, 0);
  p.PlaceAt(board(), 1, 0, theirs);
  p.PlaceAt(board(), 1, 1, theirs - 1);
  Play(board(), p, 1, 1, 1, r);  // seat 1's pair on the target square
  p.PlaceAt(board(), 0, 0, target - 2);
  p.PlaceAt(board(), 0, 1, target - 3);
  Play(board(), p, 0, 1, 1, r);  // seat 0's pair two squares before it
  ASSERT_EQ(r.Count(Event::Kind::PairFormed), 2);
  // It may land on another seat's pair (4 plays as 2), through its non-main pawn.
  const int mover = ThroughNonMain(p, 0, 1);
  ASSERT_TRUE(IsLegal(board(), p, 0, mover, 4));
  r.events.clear();
  Play(board(), p, 0, mover, 4, r);
  EXPECT_EQ(r.Count(Event::Kind::Capture), 2);
  EXPECT_EQ(p.route[1][0], kYard);
  EXPECT_EQ(p.route[1][1], kYard);
  EXPECT_FALSE(p.paired(1, 0));
  EXPECT_TRUE(p.canEnterHome[0]);
  EXPECT_EQ(p.squares[p.SquareAt(board(), 0, target)].count, 2);
}

TEST(CoreLanding, ClassicCapturesALonePawnButNotTwoOfOneSeat) {
  const int target = FirstRouteIndex(false, 4);
  for (int defenders : {1, 2}) {
    Position p = TwoSeats(Mode::Classic);
    Recorder r;
    const int theirs = SameSquare(board(), p, 0, target, 1);
    for (int k = 0; k < defenders; ++k) p.PlaceAt(board(), 1, k, theirs);
    p.PlaceAt(board(), 0, 0, target - 3);
    const Landing landing = [&] {
      StartMove(board(), p, 0, 0, 3, 3, false, r);
      return Land(board(), p, 0, 0, r);
    }();
    EXPECT_EQ(landing.captured, defenders == 1) << defenders;
    EXPECT_EQ(r.Count(Event::Kind::Capture), defenders == 1 ? 1 : 0);
    EXPECT_EQ(p.route[1][0] == kYard, defenders == 1);
  }
}

TEST(CoreLanding, AProtectedSquareCapturesNothingAndSplitsAPair) {
  Position p = TwoSeats(Mode::Master);
  Recorder r;
  const int safe = FirstRouteIndex(true, 1);
  ASSERT_GE(safe, 3);
  const int theirs = SameSquare(board(), p, 0, safe, 1);
  p.PlaceAt(board(), 1, 0, theirs);
  p.PlaceAt(board(), 0, 0, safe - 2);
  p.PlaceAt(board(), 0, 1, safe - 3);
  Play(board(), p, 0, 1, 1, r);
  ASSERT_TRUE(p.paired(0, 0));
  r.events.clear();
  Play(board(), p, 0, ThroughNonMain(p, 0, 0), 4, r);
  EXPECT_EQ(r.Count(Event::Kind::Capture), 0);
  EXPECT_EQ(r.Count(Event::Kind::PairBroken), 1);
  EXPECT_FALSE(p.paired(0, 0));
  EXPECT_FALSE(p.paired(0, 1));
  EXPECT_EQ(p.route[1][0], theirs);
  EXPECT_EQ(p.squares[p.SquareAt(board(), 0, safe)].count, 3);
}

TEST(CoreLanding, QuickFinishesWithTheFirstPawnHomeOthersWithTheFourth) {
  for (Mode mode : {Mode::Quick, Mode::Classic}) {
    Position p = TwoSeats(mode);
    p.canEnterHome[0] = true;
    Recorder r;
    p.PlaceAt(board(), 0, 0, 55);
    StartMove(board(), p, 0, 0, 1, 1, false, r);
    const Landing landing = Land(board(), p, 0, 0, r);
    EXPECT_TRUE(landing.reachedFinal);
    EXPECT_EQ(landing.seatDone, mode == Mode::Quick);
    EXPECT_EQ(p.pawnsHome[0], 1);
  }
}

TEST(CoreScores, FirstHighestWinsAndQuickAfterACaptureScoresEveryBoardPawnAlike) {
  Position p = TwoSeats(Mode::Classic);
  const int ordinary = FirstRouteIndex(false, 10);
  // Pawn 0 scores 0 (open square), pawns 1 and 2 score 700 (onto an own pawn).
  p.PlaceAt(board(), 0, 3, ordinary + 8);
  p.PlaceAt(board(), 0, 0, ordinary);
  p.PlaceAt(board(), 0, 1, ordinary + 6);
  p.PlaceAt(board(), 0, 2, ordinary + 6);
  ASSERT_FALSE(board().isProtected[p.SquareAt(board(), 0, ordinary + 8)]);
  ASSERT_FALSE(board().isProtected[p.SquareAt(board(), 0, ordinary + 2)]);
  EXPECT_EQ(MoveScore(board(), p, 0, 0, 1, 2), 700);
  EXPECT_EQ(BestPawn(board(), p, 0, 0b0111, 2), 1);
  // The yard pawn on a six scores 300; reaching the final square 1000 beats it.
  Position q = TwoSeats(Mode::Quick);
  q.PlaceAt(board(), 0, 1, 50);
  EXPECT_EQ(MoveScore(board(), q, 0, 0, 0, 6), 300);
  EXPECT_EQ(MoveScore(board(), q, 0, 0, 1, 6), 1000);
  // In Quick, once the seat has captured, every legal board pawn scores 500.
  q.canEnterHome[0] = true;
  EXPECT_EQ(MoveScore(board(), q, 0, 0, 1, 6), 500);
  EXPECT_EQ(MoveScore(board(), q, 0, 0, 0, 6), 300);
}

TEST(CoreDigest, EqualStatesHashEqualAndEveryRuleFieldCounts) {
  Position a = TwoSeats(Mode::Master);
  a.PlaceAt(board(), 0, 0, 10);
  Position b = a;
  EXPECT_EQ(Digest(a), Digest(b));
  // A pawn that came and went leaves its square as it was.
  b.PlaceAt(board(), 0, 1, 10);
  b.PlaceAt(board(), 0, 1, kYard);
  EXPECT_EQ(Digest(a), Digest(b));
  Position c = a;
  c.canEnterHome[1] = true;
  EXPECT_NE(Digest(a), Digest(c));
  Position d = a;
  d.PlaceAt(board(), 0, 1, 10);
  Position e = d;
  e.partner[0][0] = 1;
  e.partner[0][1] = 0;
  e.mainMask[0] = 0b10;
  EXPECT_NE(Digest(d), Digest(e));
  // Arrival order on a square counts.
  Position f = TwoSeats(Mode::Classic);
  Position g = f;
  f.PlaceAt(board(), 0, 0, 10);
  f.PlaceAt(board(), 0, 1, 10);
  g.PlaceAt(board(), 0, 1, 10);
  g.PlaceAt(board(), 0, 0, 10);
  EXPECT_NE(Digest(f), Digest(g));
}

}  // namespace
}  // namespace kestrova::rules::core
