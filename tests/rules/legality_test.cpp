// Which pawns may play which roll, from hand-placed positions, per rule set.
#include <gtest/gtest.h>

#include "rules_fixture.h"

namespace kestrova::rules {
namespace {

struct Placement {
  int seat, pawn, route;
};

struct LegalityCase {
  const char* name;
  MyGameMode mode;
  std::vector<Placement> placed;
  std::vector<std::array<int, 3>> pairs;  // seat, pawn a, pawn b (the main pawn)
  bool seat0Captured = false;
  int pawn = 0;  // of seat 0
  std::vector<int> legalRolls;
};

class Legality : public ::testing::TestWithParam<LegalityCase> {};

TEST_P(Legality, ExactLegalRolls) {
  const LegalityCase& c = GetParam();
  BoardFixture f(c.mode);
  for (const auto& p : c.placed) f.pawn(p.seat, p.pawn).PlaceAt(p.route);
  for (const auto& [seat, a, b] : c.pairs) f.Pair(f.pawn(seat, a), f.pawn(seat, b));
  f.seat(0).canEnterHome = c.seat0Captured;
  std::vector<int> legal;
  for (int roll = 1; roll <= 6; ++roll)
    if (f.Legal(0, c.pawn, roll)) legal.push_back(roll);
  EXPECT_EQ(legal, c.legalRolls);
}

// Seat 1's route index on the ring square that seat 0 reaches at route index r (every colour's
// route skips the one ring square between its entry and its start: seat 0's 12 is not on it).
int Opp(int r) {
  return RouteIndex(1, (kStartRing[0] + r) % 52);
}

const LegalityCase kCases[] = {
    {"YardEntersOnSixOnly", MyGameMode::Classic, {}, {}, false, 0, {6}},
    {"TwoBeforeFinalPlaysOneOrTwo", MyGameMode::Classic, {{0, 0, kL - 3}}, {}, false, 0, {1, 2}},
    {"OnFinalNeverMoves", MyGameMode::Classic, {{0, 0, kL - 1}}, {}, false, 0, {}},
    {"ClassicEntersHomeColumnFreely",
     MyGameMode::Classic,
     {{0, 0, 48}},
     {},
     false,
     0,
     {1, 2, 3, 4, 5, 6}},
    // With the capture rule, index L-7 (50) is the last reachable square before capturing.
    {"MasterHomeColumnNeedsCapture", MyGameMode::Master, {{0, 0, 48}}, {}, false, 0, {1, 2}},
    {"QuickHomeColumnNeedsCapture", MyGameMode::Quick, {{0, 0, 47}}, {}, false, 0, {1, 2, 3}},
    {"MasterHomeColumnAfterCapture",
     MyGameMode::Master,
     {{0, 0, 48}},
     {},
     true,
     0,
     {1, 2, 3, 4, 5, 6}},
    // An opponent pair three squares ahead blocks passing and landing.
    {"SingleCannotPassOrLandOnPair",
     MyGameMode::Master,
     {{0, 0, 20}, {1, 0, Opp(23)}, {1, 1, Opp(23)}},
     {{1, 0, 1}},
     false,
     0,
     {1, 2}},
    {"SingleCannotPassOwnPair",
     MyGameMode::Master,
     {{0, 0, 10}, {0, 1, 12}, {0, 2, 12}},
     {{0, 1, 2}},
     false,
     0,
     {1}},
    // A pair plays even rolls only, as half the squares.
    {"PairPlaysEvenRollsOnly",
     MyGameMode::Master,
     {{0, 0, 10}, {0, 1, 10}},
     {{0, 0, 1}},
     false,
     0,
     {2, 4, 6}},
    {"PairLandsOnOpponentPairOnly",
     MyGameMode::Master,
     {{0, 0, 20}, {0, 1, 20}, {1, 0, Opp(22)}, {1, 1, Opp(22)}},
     {{0, 0, 1}, {1, 0, 1}},
     false,
     0,
     {2, 4}},
    {"TwoClassicPawnsDoNotBlock",
     MyGameMode::Classic,
     {{0, 0, 20}, {1, 0, Opp(22)}, {1, 1, Opp(22)}},
     {},
     false,
     0,
     {1, 2, 3, 4, 5, 6}},
};

INSTANTIATE_TEST_SUITE_P(Rules, Legality, ::testing::ValuesIn(kCases),
                         [](const auto& tc) { return std::string(tc.param.name); });

TEST(LegalityPairs, OwnPairBlocksAnotherOwnPair) {
  BoardFixture f(MyGameMode::Master);
  for (int p : {0, 1}) f.pawn(0, p).PlaceAt(10);
  for (int p : {2, 3}) f.pawn(0, p).PlaceAt(12);
  f.Pair(f.pawn(0, 0), f.pawn(0, 1));
  f.Pair(f.pawn(0, 2), f.pawn(0, 3));
  EXPECT_FALSE(f.Legal(0, 0, 4));  // would land on its own pair
  EXPECT_FALSE(f.Legal(0, 0, 6));  // would pass it
  EXPECT_TRUE(f.Legal(0, 0, 2));
}

TEST(LegalityHighlight, LegalPawnsAreHighlightedForHumansOnly) {
  BoardFixture f(MyGameMode::Classic);
  f.pawn(0, 0).PlaceAt(10);
  f.Roll(6);  // the pawn on the board and those in the yard may play it: the player taps one
  for (int p = 0; p < 4; ++p) {
    EXPECT_TRUE(f.pawn(0, p).highlight->activeSelf()) << p;
    EXPECT_TRUE(f.pawn(0, p).gameObject().Get<engine::Button>()->interactable) << p;
  }
  f.SetCurrent(1);  // a computer seat's legal pawns are not made tappable
  f.Roll(6);
  for (int p = 0; p < 4; ++p) EXPECT_FALSE(f.pawn(1, p).highlight->activeSelf()) << p;
}

}  // namespace
}  // namespace kestrova::rules
