// A remote player's turn as the rule core judges it: what it may roll and move when, its
// hand-over, and the room digest that every device of a match shares.
#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "tests/rules_core/core_fixture.h"

namespace kestrova::rules::core {
namespace {

// Lands every walk the flow starts; nothing else is answered.
struct Walks : Scheduler {
  std::deque<std::pair<int, int>> landings;
  void ScheduleBotRoll(float) override {}
  void ScheduleBotMove(int, int, float) override {}
  void RollStarted(int, int) override {}
  void MoveStarted(int seat, int pawn, int, bool) override { landings.emplace_back(seat, pawn); }
  void ScheduleTurnEnd() override {}
};

// Two humans: seat `local` plays on this device, the other seat's events arrive from the room.
struct TwoHumans {
  Walks walks;
  Recorder events;
  MatchFlow flow;
  TwoHumans(int local, int first, std::array<std::uint8_t, kMaxSeats> slots = {0, 2, 1, 3})
      : flow(StandardCoreBoard(), Setup(local, first, slots), walks, events) {}
  static MatchSetup Setup(int local, int first, std::array<std::uint8_t, kMaxSeats> slots) {
    MatchSetup setup;
    setup.seats = 2;
    setup.localSeat = local;
    setup.firstSeat = first;
    setup.slots = slots;
    return setup;
  }
  void LandAll() {
    while (!walks.landings.empty()) {
      const auto [seat, pawn] = walks.landings.front();
      walks.landings.pop_front();
      flow.Landed(seat, pawn);
    }
  }
};

struct Op {
  enum class Kind { Roll, Move, HandOver } kind;
  int seat = 1;
  int value = 0;  // the roll, or the move's length
  int pawn = 0;
  Verdict expected = Verdict::Applied;
};
Op Roll(int value, Verdict v = Verdict::Applied, int seat = 1) {
  return {Op::Kind::Roll, seat, value, 0, v};
}
Op Move(int pawn, int value, Verdict v = Verdict::Applied, int seat = 1) {
  return {Op::Kind::Move, seat, value, pawn, v};
}
Op HandOver(Verdict v = Verdict::Applied, int seat = 1) {
  return {Op::Kind::HandOver, seat, 0, 0, v};
}

struct RemoteCase {
  const char* name;
  std::vector<Op> ops;
  bool started = true;  // the first turn (seat 1's) has begun
};
void PrintTo(const RemoteCase& c, std::ostream* os) {
  *os << c.name;
}

const RemoteCase kCases[] = {
    {"RollAtTheStartOfItsTurn", {Roll(3)}},
    {"RollBeforeTheMatchBegan", {Roll(3, Verdict::NotItsTurn)}, false},
    {"RollForTheLocalSeat", {Roll(6, Verdict::NotItsTurn, 0)}},
    {"SecondRollWhileOneWaits", {Roll(6), Roll(5, Verdict::MayNotRoll)}},
    {"MoveWithoutARoll", {Move(0, 6, Verdict::NoSuchRoll)}},
    {"MoveOfAnotherLength", {Roll(6), Move(0, 5, Verdict::NoSuchRoll)}},
    {"MoveOfAPawnThatMayNotPlayTheRoll", {Roll(5), Move(0, 5, Verdict::IllegalMove)}},
    {"SecondMoveForOneRoll", {Roll(6), Move(0, 6), Move(1, 6, Verdict::NoSuchRoll)}},
    {"RollAgainAfterASixWasPlayed", {Roll(6), Move(0, 6), Roll(3), Move(0, 3)}},
    {"RollAfterALandingThatEarnedNothing",
     {Roll(6), Move(0, 6), Roll(3), Move(0, 3), Roll(2, Verdict::MayNotRoll)}},
    {"MoveAfterTheThirdSix",
     {Roll(6), Move(0, 6), Roll(6), Move(1, 6), Roll(6), Move(2, 6, Verdict::NoSuchRoll),
      Roll(6, Verdict::MayNotRoll)}},
    {"HandOverOfAnotherSeat", {HandOver(Verdict::NotItsTurn, 0)}},
    {"RollAfterItsHandOver", {Roll(2), HandOver(), Roll(6, Verdict::NotItsTurn)}},
};

class RemoteTurn : public ::testing::TestWithParam<RemoteCase> {};

TEST_P(RemoteTurn, IsJudgedByTheRulesItsOwnDevicePlays) {
  const RemoteCase& c = GetParam();
  TwoHumans m(/*local=*/0, /*first=*/1);
  if (c.started) m.flow.StartFirstTurn();
  for (std::size_t i = 0; i < c.ops.size(); ++i) {
    const Op& op = c.ops[i];
    Verdict got = Verdict::Over;
    if (op.kind == Op::Kind::Roll) got = m.flow.RemoteRoll(op.seat, op.value);
    if (op.kind == Op::Kind::Move) got = m.flow.RemoteMove(op.seat, op.pawn, op.value);
    if (op.kind == Op::Kind::HandOver) got = m.flow.RemoteHandOver(op.seat);
    EXPECT_EQ(got, op.expected) << "step " << i << ": " << Describe(got);
    m.LandAll();
  }
}

INSTANTIATE_TEST_SUITE_P(Table, RemoteTurn, ::testing::ValuesIn(kCases),
                         [](const auto& test) { return std::string(test.param.name); });

TEST(RemoteTurn, AnAcceptedMoveWalksThePawnAndItsHandOverStartsTheLocalTurn) {
  TwoHumans m(/*local=*/0, /*first=*/1);
  m.flow.StartFirstTurn();
  ASSERT_EQ(m.flow.RemoteRoll(1, 6), Verdict::Applied);
  ASSERT_EQ(m.flow.RemoteMove(1, 2, 6), Verdict::Applied);
  m.LandAll();
  EXPECT_EQ(m.flow.position().route[1][2], 0);
  ASSERT_EQ(m.flow.RemoteRoll(1, 4), Verdict::Applied);
  ASSERT_EQ(m.flow.RemoteMove(1, 2, 4), Verdict::Applied);
  m.LandAll();
  EXPECT_EQ(m.flow.position().route[1][2], 4);
  EXPECT_FALSE(m.flow.LocalMayRoll());
  ASSERT_EQ(m.flow.RemoteHandOver(1), Verdict::Applied);
  EXPECT_EQ(m.flow.current(), 0);
  EXPECT_TRUE(m.flow.LocalMayRoll());
}

TEST(RemoteTurn, AFinishIsDueWithThePawnsHomeOrAsTheLastOnePlaying) {
  TwoHumans m(/*local=*/0, /*first=*/1);
  EXPECT_FALSE(m.flow.FinishIsDue(1));
  m.flow.position().pawnsHome[1] = kPawns;
  EXPECT_TRUE(m.flow.FinishIsDue(1));
  TwoHumans alone(/*local=*/0, /*first=*/1);
  alone.flow.Depart(0);
  EXPECT_TRUE(alone.flow.FinishIsDue(1));
}

// Two devices of one match: each sits its own player in slot 0, so their squares are numbered
// differently, and each moved its own pawns locally. What they share digests the same.
TEST(RoomDigest, IsTheSameOnEveryDeviceAndFollowsTheOrderOfArrival) {
  TwoHumans a(/*local=*/0, /*first=*/0, {0, 2, 1, 3});
  TwoHumans b(/*local=*/1, /*first=*/0, {2, 0, 1, 3});
  TwoHumans reversed(/*local=*/1, /*first=*/0, {2, 0, 1, 3});
  const Board& board = StandardCoreBoard();
  const int shared = SameSquare(board, a.flow.position(), 0, 10, 1);
  ASSERT_GE(shared, 0);
  // Two pawns on one square of the ring: seat 0's arrived first.
  for (TwoHumans* m : {&a, &b}) {
    m->flow.position().PlaceAt(board, 0, 0, 10);
    m->flow.position().PlaceAt(board, 1, 3, shared);
  }
  reversed.flow.position().PlaceAt(board, 1, 3, shared);
  reversed.flow.position().PlaceAt(board, 0, 0, 10);
  a.flow.position().myTurnMask[0] = 1;  // moved by the local player here
  EXPECT_EQ(a.flow.RoomDigest(), b.flow.RoomDigest());
  EXPECT_NE(a.flow.Digest(), b.flow.Digest());
  EXPECT_NE(b.flow.RoomDigest(), reversed.flow.RoomDigest());
  b.flow.position().canEnterHome[1] = true;
  EXPECT_NE(a.flow.RoomDigest(), b.flow.RoomDigest());
}

}  // namespace
}  // namespace kestrova::rules::core
