// Relaying in rooms through the real server: order and senders, several event loops, the master's
// hand-over when its connection ends, a reader that does not read, rate budgets and heartbeats.
#include <gtest/gtest.h>

#include <algorithm>

#include "relay_fixture.h"

namespace kestrova::relay::testing {
namespace {

// The room number of a room-scoped message, if it is one.
std::optional<rooms::RoomSeq> SeqOf(const wire::ServerFrame& frame) {
  const auto* message = std::get_if<rooms::Message>(&frame);
  if (!message) return std::nullopt;
  return std::visit(
      [](const auto& m) -> std::optional<rooms::RoomSeq> {
        if constexpr (requires { m.seq; }) {
          return m.seq;
        } else {
          return std::nullopt;
        }
      },
      *message);
}

// Takes frames until `count` events have come; every room-scoped message on the way must be
// above the one before it.
std::vector<rooms::EventMessage> EventsInRoomOrder(TestClient& client, std::size_t count,
                                                   rooms::RoomSeq after) {
  std::vector<rooms::EventMessage> events;
  rooms::RoomSeq last = after;
  while (events.size() < count) {
    auto frame = client.Next();
    if (!frame) break;
    if (auto seq = SeqOf(*frame)) {
      EXPECT_GT(*seq, last) << Describe(*frame);
      last = *seq;
    }
    const auto* message = std::get_if<rooms::Message>(&*frame);
    if (const auto* event = message ? std::get_if<rooms::EventMessage>(message) : nullptr)
      events.push_back(*event);
  }
  return events;
}

// Sends a ping and waits for its pong: everything the client's earlier requests caused for it
// has arrived by then.
bool Barrier(TestClient& client, std::uint32_t id) {
  client.Send(wire::ClientFrame{wire::PingFrame{id}});
  while (auto frame = client.Next()) {
    if (const auto* pong = std::get_if<wire::PongFrame>(&*frame); pong && pong->id == id)
      return true;
    EXPECT_FALSE(std::holds_alternative<rooms::Message>(*frame) &&
                 std::holds_alternative<rooms::EventMessage>(std::get<rooms::Message>(*frame)))
        << "an event before the pong: " << Describe(*frame);
  }
  return false;
}

struct LoopCase {
  int threads;
  int busyPollMicroseconds;
};

class Loops : public RelayTest, public ::testing::WithParamInterface<LoopCase> {
 protected:
  void SetUp() override {
    ServerOptions options = TestOptions();
    options.threads = GetParam().threads;
    options.busyPollMicroseconds = GetParam().busyPollMicroseconds;
    Start(options);
  }
};

TEST_P(Loops, EventsReachTheOtherMembersInOrderWithTheirSenders) {
  auto a = Connect(1);
  auto b = Connect(2);
  auto c = Connect(3);
  const rooms::RoomView viewA = Create(*a, "table");
  const rooms::RoomView viewB = Join(*b, "table");
  const rooms::RoomView viewC = Join(*c, "table");
  EXPECT_EQ(viewB.serial, viewA.serial);
  EXPECT_GT(viewC.seq, viewB.seq);
  ASSERT_TRUE(Barrier(*a, 1));  // a has seen both arrive
  ASSERT_TRUE(Barrier(*b, 2));

  // a and b raise in turns; several of a's go in one WebSocket message.
  constexpr int kRounds = 20;
  for (int i = 0; i < kRounds; ++i) {
    a->Send({wire::ClientFrame{rooms::Request{
                 rooms::RaiseEventRequest{viewA.serial, 50, services::EventContent::Int(2 * i)}}},
             wire::ClientFrame{rooms::Request{rooms::RaiseEventRequest{
                 viewA.serial, 51, services::EventContent::Text("a" + std::to_string(i))}}}});
    Raise(*b, viewB.serial, 52, services::EventContent::Int(i));
  }

  const auto atC = EventsInRoomOrder(*c, 3 * kRounds, viewC.seq);
  ASSERT_EQ(atC.size(), 3u * kRounds);
  std::vector<int> fromA, fromB;
  for (const auto& event : atC) {
    EXPECT_EQ(event.room, viewA.serial);
    if (event.sender == viewA.localActor) {
      if (event.code == 50) fromA.push_back(event.content.intValue);
    } else {
      EXPECT_EQ(event.sender, viewB.localActor);
      fromB.push_back(event.content.intValue);
    }
  }
  std::vector<int> expectedA, expectedB;
  for (int i = 0; i < kRounds; ++i) {
    expectedA.push_back(2 * i);
    expectedB.push_back(i);
  }
  EXPECT_EQ(fromA, expectedA);
  EXPECT_EQ(fromB, expectedB);

  // b sees a's and a sees b's, each in the room's order; nobody gets its own back.
  const auto atB = EventsInRoomOrder(*b, 2 * kRounds, viewB.seq);
  EXPECT_EQ(atB.size(), 2u * kRounds);
  for (const auto& event : atB) EXPECT_EQ(event.sender, viewA.localActor);
  const auto atA = EventsInRoomOrder(*a, kRounds, viewA.seq);
  EXPECT_EQ(atA.size(), 1u * kRounds);
  for (const auto& event : atA) EXPECT_EQ(event.sender, viewB.localActor);
  EXPECT_TRUE(Barrier(*a, 3));
  EXPECT_TRUE(Barrier(*b, 4));

  const MetricsSnapshot metrics = server->Metrics();
  EXPECT_EQ(metrics.eventsRelayed, 3u * kRounds);
  EXPECT_GE(metrics.deliveries, 6u * kRounds);
  EXPECT_EQ(metrics.rooms, 1u);
  EXPECT_EQ(metrics.clients, 3u);
}

TEST_P(Loops, APongFollowsEverythingTheClientsRequestsCausedForIt) {
  auto a = Connect(1);
  auto b = Connect(2);
  Create(*a, "barrier");
  // b's join and its ping go in one message; the entered-room answer comes from the core's
  // loop, the pong must still come after it.
  b->Send({wire::ClientFrame{rooms::Request{rooms::JoinRoomRequest{"barrier", "", {}}}},
           wire::ClientFrame{wire::PingFrame{77}}});
  auto first = b->Next();
  ASSERT_TRUE(first);
  const auto* message = std::get_if<rooms::Message>(&*first);
  EXPECT_TRUE(message && std::holds_alternative<rooms::EnteredRoomMessage>(*message))
      << Describe(*first);
  auto second = b->Next();
  ASSERT_TRUE(second);
  const auto* pong = std::get_if<wire::PongFrame>(&*second);
  ASSERT_NE(pong, nullptr) << Describe(*second);
  EXPECT_EQ(pong->id, 77u);
}

INSTANTIATE_TEST_SUITE_P(Threads, Loops,
                         ::testing::Values(LoopCase{1, 0}, LoopCase{4, 0}, LoopCase{2, 500}),
                         [](const auto& c) {
                           return "Threads" + std::to_string(c.param.threads) +
                                  (c.param.busyPollMicroseconds > 0 ? "BusyPolling" : "");
                         });

struct HandOverCase {
  const char* name;
  int threads;
  bool silent;  // the master stops answering (else its socket closes)
};

class MasterHandOver : public RelayTest, public ::testing::WithParamInterface<HandOverCase> {};

TEST_P(MasterHandOver, ExactlyOneNewMasterReportedToEveryRemainingMemberInTheRoomsOrder) {
  ServerOptions options = TestOptions();
  options.threads = GetParam().threads;
  options.timeouts.pingAfter = 100ms;
  options.timeouts.idle = 400ms;
  Start(options);
  auto master = Connect(1);
  auto b = Connect(2);
  auto c = Connect(3);
  const rooms::RoomView viewA = Create(*master, "hand-over");
  const rooms::RoomView viewB = Join(*b, "hand-over");
  const rooms::RoomView viewC = Join(*c, "hand-over");
  ASSERT_EQ(viewC.master, viewA.localActor);
  ASSERT_TRUE(Barrier(*b, 1));  // c's arrival taken
  master->inbox().clear();

  if (GetParam().silent) {
    master->SetAnswerPings(false);
  } else {
    master->Cut();
  }

  // What b and c hear until the hand-over, and for a while after it.
  struct Heard {
    std::vector<std::pair<rooms::RoomSeq, std::string>> log;
    std::vector<int> masters;
  };
  auto listen = [&](TestClient& member, rooms::RoomSeq after, Heard& heard) {
    rooms::RoomSeq last = after;
    while (heard.masters.empty()) {
      auto frame = member.Next(2 * kWait);
      if (!frame) return;
      const auto* message = std::get_if<rooms::Message>(&*frame);
      if (!message) continue;
      if (auto seq = SeqOf(*frame)) {
        EXPECT_GT(*seq, last);
        last = *seq;
      }
      if (const auto* left = std::get_if<rooms::PlayerLeftMessage>(message)) {
        heard.log.emplace_back(left->seq, "left " + std::to_string(left->actor));
      } else if (const auto* switched = std::get_if<rooms::MasterSwitchedMessage>(message)) {
        heard.log.emplace_back(switched->seq, "master " + std::to_string(switched->master));
        heard.masters.push_back(switched->master);
      }
    }
  };
  Heard atB, atC;
  listen(*b, viewB.seq, atB);
  listen(*c, viewC.seq, atC);
  ASSERT_EQ(atB.masters.size(), 1u);
  EXPECT_EQ(atB.masters[0], viewB.localActor);  // the lowest remaining actor
  EXPECT_EQ(atB.log, atC.log);
  ASSERT_FALSE(atB.log.empty());
  EXPECT_EQ(atB.log.front().second, "left " + std::to_string(viewA.localActor));

  if (GetParam().silent) {
    auto error = master->Await<wire::ErrorFrame>();
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, wire::ErrorCode::IdleTimeout);
    EXPECT_TRUE(AwaitMetrics(
        [](const MetricsSnapshot& m) { return m.Closed(CloseCause::IdleTimeout) == 1; }));
  }
  // The two go on in the room, past the idle time-out, and nobody else takes over.
  net.RunFor(2 * options.timeouts.idle);
  ExpectRelay(*b, viewB, *c, 5);
  ExpectRelay(*c, viewC, *b, 6);
  for (auto* member : {b.get(), c.get()})
    for (const auto& frame : member->inbox())
      EXPECT_FALSE(
          std::holds_alternative<rooms::Message>(frame) &&
          std::holds_alternative<rooms::MasterSwitchedMessage>(std::get<rooms::Message>(frame)));
}

INSTANTIATE_TEST_SUITE_P(Departures, MasterHandOver,
                         ::testing::Values(HandOverCase{"SocketClosed", 1, false},
                                           HandOverCase{"SocketClosedFourLoops", 4, false},
                                           HandOverCase{"Silent", 1, true},
                                           HandOverCase{"SilentFourLoops", 4, true}),
                         [](const auto& c) { return std::string(c.param.name); });

TEST_F(RelayTest, AClientThatNeverReadsIsDroppedWhileItsRoomGoesOn) {
  ServerOptions options = TestOptions();
  options.limits.maxPendingBytes = 128 * 1024;
  options.limits.socketSendBufferBytes = 4096;  // so the kernel holds little for the sleeper
  options.timeouts.closeGrace = 300ms;          // the sleeper never answers the close either
  Start(options);
  auto sender = Connect(1);
  auto reader = Connect(2);
  ClientOptions small;
  small.receiveBufferBytes = 4096;
  auto sleeper = Connect(3, small);
  const rooms::RoomView room = Create(*sender, "busy");
  const rooms::RoomView readerView = Join(*reader, "busy");
  const rooms::RoomView sleeperView = Join(*sleeper, "busy");
  sleeper->SetReading(false);

  // 1.2 MB in steps the reader takes as they come, far over what waits for the sleeper.
  constexpr int kSteps = 30;
  constexpr int kPerStep = 10;
  const std::string text(4000, 'x');
  std::size_t events = 0;
  bool sleeperLeft = false;
  rooms::RoomSeq last = readerView.seq;
  for (int step = 0; step < kSteps; ++step) {
    for (int i = 0; i < kPerStep; ++i)
      Raise(*sender, room.serial, 60,
            services::EventContent::Text(text + std::to_string(step * kPerStep + i)));
    // The reader gets every event in order, and hears when the sleeper leaves.
    while (events < static_cast<std::size_t>((step + 1) * kPerStep)) {
      auto frame = reader->Next();
      ASSERT_TRUE(frame) << "the reader got " << events << " events";
      if (auto seq = SeqOf(*frame)) {
        EXPECT_GT(*seq, last);
        last = *seq;
      }
      const auto* message = std::get_if<rooms::Message>(&*frame);
      if (!message) continue;
      if (const auto* event = std::get_if<rooms::EventMessage>(message)) {
        EXPECT_EQ(event->content.text, text + std::to_string(events));
        ++events;
      } else if (const auto* left = std::get_if<rooms::PlayerLeftMessage>(message)) {
        EXPECT_EQ(left->actor, sleeperView.localActor);
        sleeperLeft = true;
      }
    }
  }
  EXPECT_FALSE(reader->closed());
  EXPECT_TRUE(sleeperLeft);
  EXPECT_TRUE(AwaitMetrics([](const MetricsSnapshot& m) {
    return m.Closed(CloseCause::SlowReader) == 1 && m.clients == 2;
  }));
  // Once it reads again it finds its connection closed.
  sleeper->SetReading(true);
  EXPECT_TRUE(sleeper->AwaitClosed());
}

class RateLimits : public RelayTest {
 protected:
  void SetUp() override {
    ServerOptions options = TestOptions();
    // Budgets that do not refill within a test.
    options.limits.requestsPerSecond = 0.001;
    options.limits.requestBurst = 3;
    options.limits.eventsPerSecond = 0.001;
    options.limits.eventBurst = 5;
    options.limits.rateStrikes = 4;
    Start(options);
    flooder = Connect(1);
    other = Connect(2);
    room = Create(*flooder, "flood");
    Join(*other, "flood");
    ASSERT_TRUE(Barrier(*flooder, 1));
  }
  void TearDown() override {
    flooder.reset();
    other.reset();
    RelayTest::TearDown();
  }
  std::unique_ptr<TestClient> flooder, other;
  rooms::RoomView room;
};

TEST_F(RateLimits, OverTheBudgetARequestIsDroppedWithAnErrorAndTheConnectionStays) {
  std::vector<wire::ClientFrame> burst;
  for (int i = 0; i < 7; ++i)
    burst.push_back(wire::ClientFrame{
        rooms::Request{rooms::RaiseEventRequest{room.serial, 9, services::EventContent::Int(i)}}});
  flooder->Send(burst);

  const auto relayed = Events(*other, 5);
  ASSERT_EQ(relayed.size(), 5u);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(relayed[i].content.intValue, i);
  int limited = 0;
  while (auto error = flooder->Await<wire::ErrorFrame>(500ms)) {
    EXPECT_EQ(error->code, wire::ErrorCode::RateLimited);
    ++limited;
  }
  EXPECT_EQ(limited, 2);
  EXPECT_FALSE(flooder->closed());
  // The request budget is separate from the events': a request still passes.
  flooder->Send(
      wire::ClientFrame{rooms::Request{rooms::SetRoomFlagsRequest{room.serial, false, {}}}});
  auto flags = other->Await<rooms::RoomFlagsMessage>();
  ASSERT_TRUE(flags);
  EXPECT_FALSE(flags->open);
  EXPECT_EQ(server->Metrics().Refused(RefusedInput::RateLimited), 2u);
}

TEST_F(RateLimits, APersistentFloodIsClosed) {
  for (int i = 0; i < 30; ++i) Raise(*flooder, room.serial, 9, services::EventContent::Int(i));
  EXPECT_TRUE(flooder->AwaitClosed());
  EXPECT_TRUE(AwaitMetrics(
      [](const MetricsSnapshot& m) { return m.Closed(CloseCause::RateLimited) == 1; }));
  // Its room goes on without it.
  auto left = other->Await<rooms::PlayerLeftMessage>();
  EXPECT_TRUE(left);
}

TEST_F(RelayTest, AClientThatAnswersPingsOutlivesTheIdleTimeOut) {
  ServerOptions options = TestOptions();
  options.timeouts.pingAfter = 50ms;
  options.timeouts.idle = 200ms;
  Start(options);
  auto client = Connect(1);
  net.RunFor(1000ms);
  EXPECT_FALSE(client->closed());
  EXPECT_GE(client->pingsReceived(), 3u);
  EXPECT_EQ(server->Metrics().Closed(CloseCause::IdleTimeout), 0u);
}

}  // namespace
}  // namespace kestrova::relay::testing
