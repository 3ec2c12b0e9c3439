// The match flow: turns, sixes, the bot script's positions, hand-overs, departures, the digest.
#include <gtest/gtest.h>

#include <deque>

#include "tests/rules_core/core_fixture.h"

namespace kestrova::rules::core {
namespace {

// Keeps the flow's requests; the test answers them one by one.
struct Requests : Scheduler {
  struct Request {
    enum class Kind { BotRoll, BotMove, Roll, Move, TurnEnd } kind;
    int seat = -1, pawn = -1, value = 0;
    float delay = 0.f;
  };
  std::deque<Request> pending;
  void ScheduleBotRoll(float delay) override {
    pending.push_back({Request::Kind::BotRoll, -1, -1, 0, delay});
  }
  void ScheduleBotMove(int seat, int pawn, float delay) override {
    pending.push_back({Request::Kind::BotMove, seat, pawn, 0, delay});
  }
  void RollStarted(int seat, int value) override {
    pending.push_back({Request::Kind::Roll, seat, -1, value});
  }
  void MoveStarted(int seat, int pawn, int, bool) override {
    pending.push_back({Request::Kind::Move, seat, pawn});
  }
  void ScheduleTurnEnd() override { pending.push_back({Request::Kind::TurnEnd}); }

  // Answers the oldest request.
  Request Answer(MatchFlow& flow) {
    const Request r = pending.front();
    pending.pop_front();
    switch (r.kind) {
      case Request::Kind::BotRoll:
        flow.BotRollDue();
        break;
      case Request::Kind::BotMove:
        flow.BotMoveDue(r.seat, r.pawn);
        break;
      case Request::Kind::Roll:
        flow.RollShown(r.seat, r.value);
        break;
      case Request::Kind::Move:
        flow.Landed(r.seat, r.pawn);
        break;
      case Request::Kind::TurnEnd:
        flow.TurnEndDue();
        break;
    }
    return r;
  }
};

struct Match {
  std::vector<std::int32_t> dice;
  std::vector<float> delays;
  Requests requests;
  Recorder events;
  std::unique_ptr<MatchFlow> flow;

  Match(int seats, std::vector<std::int32_t> diceValues, int first = 0, int local = 0,
        Mode mode = Mode::Classic, bool endStuck = false)
      : dice(std::move(diceValues)) {
    for (std::size_t i = 0; i < dice.size(); ++i)
      delays.push_back(2.f + 0.01f * static_cast<float>(i));
    MatchSetup setup;
    setup.mode = mode;
    setup.endStuckMatches = endStuck;
    setup.seats = seats;
    setup.localSeat = local;
    for (int s = 0; s < seats; ++s) {
      setup.isBot[static_cast<std::size_t>(s)] = s != local;
      setup.slots[static_cast<std::size_t>(s)] = static_cast<std::uint8_t>(s);
    }
    setup.firstSeat = first;
    setup.script = {dice.data(), static_cast<int>(dice.size()), delays.data(),
                    static_cast<int>(delays.size())};
    flow = std::make_unique<MatchFlow>(StandardCoreBoard(), setup, requests, events);
  }
  std::vector<int> SeatsOf(Event::Kind kind) const {
    std::vector<int> seats;
    for (const auto& e : events.events)
      if (e.kind == kind) seats.push_back(e.seat);
    return seats;
  }
};

TEST(CoreFlow, TheBotScriptIsReadAtTheCountersNextPositions) {
  // Counter c: the roll waits delay (c + 1) mod n, then rolls value (c + 2) mod n.
  Match m(2, {1, 2, 3, 4, 5}, /*first=*/1);
  m.flow->StartFirstTurn();
  ASSERT_EQ(m.requests.pending.size(), 1u);
  EXPECT_FLOAT_EQ(m.requests.pending.front().delay, m.delays[1]);
  m.requests.Answer(*m.flow);  // the roll is due
  ASSERT_EQ(m.requests.pending.front().kind, Requests::Request::Kind::Roll);
  EXPECT_EQ(m.requests.pending.front().value, m.dice[2]);
  EXPECT_EQ(m.flow->botCounter(), 1);
}

TEST(CoreFlow, TheThirdSixInARowPassesTheTurnWithoutAMove) {
  // Seat 1 is a computer; every value is a six. Pawns enter on the first two.
  Match m(2, {6, 6, 6, 6, 6, 6, 6, 6}, /*first=*/1);
  m.flow->StartFirstTurn();
  for (int step = 0; step < 40 && m.events.Count(Event::Kind::ThirdSix) == 0; ++step)
    m.requests.Answer(*m.flow);
  EXPECT_EQ(m.events.Count(Event::Kind::Roll), 3);
  EXPECT_EQ(m.events.Count(Event::Kind::Move), 2);
  EXPECT_EQ(m.flow->current(), 1);
  // Nothing moves after it; the turn passes after the pause.
  ASSERT_EQ(m.requests.pending.size(), 1u);
  EXPECT_EQ(m.requests.Answer(*m.flow).kind, Requests::Request::Kind::TurnEnd);
  EXPECT_EQ(m.SeatsOf(Event::Kind::HandOver), std::vector<int>{1});
  EXPECT_EQ(m.flow->current(), 0);
  EXPECT_TRUE(m.flow->LocalMayRoll());
}

TEST(CoreFlow, ADepartedSeatIsSkippedAndItsPawnsLeaveWhenTheTurnPassesIt) {
  Match m(4, {6, 1, 2, 3, 4, 5, 1, 2}, /*first=*/1);
  m.flow->position().PlaceAt(StandardCoreBoard(), 2, 0, 20);
  m.flow->StartFirstTurn();
  m.flow->Depart(2);                              // during seat 1's turn
  EXPECT_EQ(m.flow->position().route[2][0], 20);  // still there while another seat plays
  EXPECT_EQ(m.flow->activeSeats(), 0b1011);
  for (int step = 0; step < 60 && m.SeatsOf(Event::Kind::HandOver).empty(); ++step)
    m.requests.Answer(*m.flow);
  EXPECT_EQ(m.SeatsOf(Event::Kind::HandOver), std::vector<int>{1});
  EXPECT_EQ(m.flow->current(), 3);
  EXPECT_EQ(m.flow->position().route[2][0], kYard);
  EXPECT_EQ(
      m.flow->position().squares[m.flow->position().SquareAt(StandardCoreBoard(), 2, 20)].count, 0);
}

TEST(CoreFlow, TheLastOnePlayingTakesTheNextPlaceWhenEveryoneElseLeaves) {
  Match m(3, {1, 2, 3, 4}, /*first=*/1);
  m.flow->StartFirstTurn();
  m.flow->Depart(1);
  EXPECT_FALSE(m.flow->over());
  m.flow->Depart(2);
  EXPECT_TRUE(m.flow->over());
  EXPECT_EQ(m.flow->localPlace(), 1);
  EXPECT_EQ(m.events.Count(Event::Kind::End), 1);
}

TEST(CoreFlow, TheDigestFollowsSixesAndTheScriptPosition) {
  Match a(2, {4, 4, 6, 4}, /*first=*/1);
  Match b(2, {4, 4, 6, 4}, /*first=*/1);
  a.flow->StartFirstTurn();
  b.flow->StartFirstTurn();
  EXPECT_EQ(a.flow->Digest(), b.flow->Digest());
  a.requests.Answer(*a.flow);  // the roll starts: nothing in the rules has changed yet
  EXPECT_EQ(a.flow->Digest(), b.flow->Digest());
  a.requests.Answer(*a.flow);  // a six is shown: one six in a row, a pawn enters
  EXPECT_EQ(a.flow->sixesInARow(), 1);
  EXPECT_NE(a.flow->Digest(), b.flow->Digest());
  b.requests.Answer(*b.flow);
  b.requests.Answer(*b.flow);
  EXPECT_EQ(a.flow->Digest(), b.flow->Digest());
}

TEST(CoreFlow, AStuckMatchEndsAtOnceRankedByTheBoardWhenStuckMatchesEnd) {
  // Master, nobody has captured: every pawn waits before its home column and none may enter;
  // seat 1 has one pawn home, so it ranks first.
  for (bool endStuck : {false, true}) {
    Match m(2, {1, 2, 3, 4}, /*first=*/1, /*local=*/0, Mode::Master, endStuck);
    for (int s = 0; s < 2; ++s)
      for (int p = 0; p < kPawns; ++p) m.flow->position().PlaceAt(StandardCoreBoard(), s, p, 50);
    m.flow->position().PlaceAt(StandardCoreBoard(), 1, 3, kRouteLength - 1);
    m.flow->StartFirstTurn();
    EXPECT_EQ(m.flow->over(), endStuck);
    if (!endStuck) {
      EXPECT_EQ(m.SeatsOf(Event::Kind::TurnStart), std::vector<int>{1});
      continue;
    }
    EXPECT_EQ(m.flow->ending(), Ending::NoMoves);
    EXPECT_EQ(m.SeatsOf(Event::Kind::Finish), (std::vector<int>{1, 0}));
    EXPECT_EQ(m.flow->localPlace(), 2);
    EXPECT_TRUE(m.events.Count(Event::Kind::TurnStart) == 0);
  }
}

TEST(CoreFlow, ASeatPlacedWithItsPawnsHomeHasFinishedBeforeTheFirstTurn) {
  Match m(3, {1, 2, 3, 4}, /*first=*/2, /*local=*/0, Mode::Quick, /*endStuck=*/true);
  m.flow->position().PlaceAt(StandardCoreBoard(), 2, 1, kRouteLength - 1);
  m.flow->StartFirstTurn();
  EXPECT_EQ(m.SeatsOf(Event::Kind::Finish), std::vector<int>{2});
  EXPECT_EQ(m.flow->position().pawnsHome[2], 1);
  EXPECT_FALSE(m.flow->over());
  EXPECT_EQ(m.SeatsOf(Event::Kind::TurnStart), std::vector<int>{0});  // the next seat plays
}

TEST(CoreFlow, TurnsWithoutProgressEndTheMatchAtTheirBound) {
  // Nothing but ones: no pawn ever leaves its yard, yet one could on a six, so only the bound
  // on turns without progress ends the match.
  Match m(2, {1, 1, 1}, /*first=*/1, /*local=*/0, Mode::Classic, /*endStuck=*/true);
  m.flow->StartFirstTurn();
  for (int step = 0; step < 10000 && !m.flow->over(); ++step) {
    if (m.flow->LocalMayRoll()) {
      m.flow->LocalRoll(1);
    } else {
      ASSERT_FALSE(m.requests.pending.empty());
      m.requests.Answer(*m.flow);
    }
  }
  ASSERT_TRUE(m.flow->over());
  EXPECT_EQ(m.flow->ending(), Ending::NoProgress);
  EXPECT_EQ(m.SeatsOf(Event::Kind::HandOver).size(),
            static_cast<std::size_t>(kTurnsWithoutProgressPerSeat * 2));
  EXPECT_EQ(m.SeatsOf(Event::Kind::Finish), (std::vector<int>{0, 1}));
}

}  // namespace
}  // namespace kestrova::rules::core
