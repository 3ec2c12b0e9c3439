// The core's outbox on loop 0, with stand-in connections: a message fanned out is encoded once
// and shared, a room list too large for one frame is cut to fit, and messages for another loop's
// clients wait in that loop's batch for the end of the pass.
#include <gtest/gtest.h>

#include "server/relay/core_host.h"
#include "server/relay/server_state.h"
#include "server/rooms/wire.h"

namespace kestrova::relay {
namespace {

namespace wire = rooms::wire;

// Tests how the core's messages become frames on connections, with no sockets involved. OutboxTest
// builds the server state, its loops and a CoreHost on loop 0, and Add places a
// RecordingConnection on a chosen loop. The tests call Fanout or Send and then look at the
// recorded frames and close causes. The loops do not run by themselves: the two-loop test polls
// their contexts by hand, so it can look between one loop's pass and the next.
class RecordingConnection final : public Connection {
 public:
  explicit RecordingConnection(rooms::ClientId id) : id_(id) {}
  rooms::ClientId id() const override { return id_; }
  // Keeps the reference and not a copy of the bytes, so that tests can compare pointers to see
  // whether a frame was shared.
  void Deliver(const FrameRef& frame) override { frames.push_back(frame); }
  void CloseFromCore(CloseCause cause) override { closed = cause; }
  void Flush() override {}
  void BeginShutdown() override {}
  void ForceClose() override {}
  std::size_t PendingBytes() const override { return 0; }
  std::size_t PendingFrames() const override { return frames.size(); }

  std::vector<FrameRef> frames;
  std::optional<CloseCause> closed;

 private:
  rooms::ClientId id_;
};

class OutboxTest : public ::testing::Test {
 protected:
  explicit OutboxTest(int loops = 1) {
    ServerOptions options;
    options.threads = loops;
    server = std::make_unique<ServerState>(options);
    for (int i = 0; i < loops; ++i)
      server->loops.push_back(std::make_unique<Loop>(*server, i, loops));
    // The host is built on loop 0, so the loops must exist first; SetCore then makes the link
    // back. The callback accepts any arguments and answers true.
    host = std::make_unique<CoreHost>(
        *server, *server->loops[0], [](auto&&...) { return true; }, rooms::Limits{});
    server->loops[0]->SetCore(host.get());
  }
  // The order matters: the loops let go of their connections while the host is still alive, the
  // host goes before the loops it refers to, and the contexts are destroyed last.
  ~OutboxTest() override {
    for (auto& loop : server->loops) loop->ForgetConnections();
    host.reset();
    for (auto& loop : server->loops) loop->DestroyContext();
  }

  std::shared_ptr<RecordingConnection> Add(int loop) {
    Loop& l = *server->loops[static_cast<std::size_t>(loop)];
    // The id comes from the loop that will hold the connection, so a message addressed to it can
    // be routed there. The test and the loop share ownership.
    auto connection = std::make_shared<RecordingConnection>(l.NextClientId());
    l.Add(connection);
    return connection;
  }

  static wire::ServerFrame Decode(const FrameRef& frame) {
    wire::FrameReader reader(frame.bytes(), wire::kMaxServerFrameBytes);
    wire::Fault fault;
    auto body = reader.Next(fault);
    EXPECT_TRUE(body) << fault.detail;
    auto decoded = wire::DecodeServerFrame(*body, fault);
    EXPECT_TRUE(decoded) << fault.detail;
    // A second read must find nothing: each reference holds exactly one frame.
    EXPECT_FALSE(reader.Next(fault));
    return decoded ? *decoded : wire::ServerFrame{};
  }

  std::unique_ptr<ServerState> server;
  std::unique_ptr<CoreHost> host;
};

TEST_F(OutboxTest, AFanOutIsEncodedOnceAndSharedByEveryReceiver) {
  auto a = Add(0), b = Add(0), c = Add(0);
  const std::vector<rooms::ClientId> to = {a->id(), b->id(), c->id()};
  const rooms::EventMessage event{9, 4, 50, 2, services::EventContent::Text("3;1")};
  host->Fanout(to, event);
  ASSERT_EQ(a->frames.size(), 1u);
  ASSERT_EQ(b->frames.size(), 1u);
  ASSERT_EQ(c->frames.size(), 1u);
  // Equal pointers, not just equal bytes, show that the event was encoded once.
  EXPECT_EQ(a->frames[0].get(), b->frames[0].get());
  EXPECT_EQ(a->frames[0].get(), c->frames[0].get());
  const auto decoded = Decode(a->frames[0]);
  ASSERT_TRUE(std::holds_alternative<rooms::Message>(decoded));
  const auto* got = std::get_if<rooms::EventMessage>(&std::get<rooms::Message>(decoded));
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got->content, event.content);
  EXPECT_EQ(got->seq, 4u);
  // Counts the event once, although three clients received it.
  EXPECT_EQ(server->loops[0]->stats().eventsRelayed, 1u);
}

TEST_F(OutboxTest, ARoomListTooLargeForOneFrameIsCutToFit) {
  auto lobby = Add(0);
  rooms::RoomListMessage list;
  for (int i = 0; i < 1500; ++i) {
    services::RoomInfo room;
    room.name = "room-" + std::to_string(i);
    room.maxPlayers = 4;
    room.properties["a"] = services::PropertyValue::Text(std::string(4000, 'a'));
    list.rooms.push_back(room);
  }
  host->Send(lobby->id(), list);  // about 6 MB whole
  ASSERT_EQ(lobby->frames.size(), 1u);
  EXPECT_LE(lobby->frames[0].size(), wire::kFrameHeaderBytes + wire::kMaxServerFrameBytes);
  const auto decoded = Decode(lobby->frames[0]);
  const auto* got = std::get_if<rooms::RoomListMessage>(&std::get<rooms::Message>(decoded));
  ASSERT_NE(got, nullptr);
  // Guards against cutting too much: with about 4,000 bytes a room, more than 500 rooms means at
  // least 2 MB was kept. The loop below then shows that the cut is made at the end of the list and
  // the order stays.
  EXPECT_GT(got->rooms.size(), 500u);
  EXPECT_LT(got->rooms.size(), 1500u);
  for (std::size_t i = 0; i < got->rooms.size(); ++i)
    EXPECT_EQ(got->rooms[i].name, "room-" + std::to_string(i));
}

TEST_F(OutboxTest, ADisconnectClosesTheConnectionAfterItsFrame) {
  auto client = Add(0);
  // No close is asked for here. Sending a DisconnectedMessage makes the host close the connection
  // itself, with a close cause that matches the message's.
  host->Send(client->id(),
             rooms::DisconnectedMessage{services::DisconnectCause::AuthenticationRefused});
  ASSERT_EQ(client->frames.size(), 1u);
  EXPECT_EQ(client->closed, CloseCause::AuthRefused);
}

// TEST_F needs a fixture that can be built without arguments, so the loop count is passed on here.
class TwoLoops : public OutboxTest {
 protected:
  TwoLoops() : OutboxTest(2) {}
};

TEST_F(TwoLoops, MessagesForAnotherLoopWaitInOneBatch) {
  auto local = Add(0);
  auto remote = Add(1);
  for (int seq = 1; seq <= 3; ++seq) {
    const std::vector<rooms::ClientId> to = {local->id(), remote->id()};
    host->Fanout(to, rooms::EventMessage{1, static_cast<rooms::RoomSeq>(seq), 7, 1, {}});
  }
  // Loop 0's own client has them at once; loop 1's get them with the batch at the end of the
  // pass, in order, and the frames are the ones loop 0's client holds.
  EXPECT_EQ(local->frames.size(), 3u);
  EXPECT_TRUE(remote->frames.empty());
  server->loops[0]->context().poll();  // loop 0's end of the pass hands the batch over
  EXPECT_TRUE(remote->frames.empty());
  server->loops[1]->context().poll();  // loop 1 drains it
  ASSERT_EQ(remote->frames.size(), 3u);
  // The same pointers on both loops show that the batch carries references and nothing is encoded
  // again for the second loop.
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(remote->frames[i].get(), local->frames[i].get());
}

}  // namespace
}  // namespace kestrova::relay
