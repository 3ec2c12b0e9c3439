// The fixture's helpers.
#include "relay_fixture.h"

#include "server/backend/token_signer.h"
#include "server/backend/validation.h"

namespace kestrova::relay::testing {

// Brings up a real server and drives clients against it, in a fixed order: Start() stores the
// port, Open() dials it, Connect() adds the Hello, and Create() or Join() returns the view whose
// serial later events need. Helpers that return a value record a failure and still return, so a
// test may get an empty view or a short list after a miss.
ServerOptions RelayTest::TestOptions() {
  ServerOptions options;
  options.tokenSecret = kSecret;
  return options;
}

void RelayTest::Start(ServerOptions options) {
  server = std::make_unique<RoomServer>(std::move(options));
  auto started = server->Start();
  // Leaves Start() on failure, before `port` is set.
  ASSERT_TRUE(started.ok()) << started.error().message;
  port = started.value();
}

void RelayTest::TearDown() {
  // The server is null when a test never called Start().
  if (server) server->Stop();
}

std::string RelayTest::Player(int n) {
  return backend::FormatPlayerId(0xC0FFEE000ull + static_cast<std::uint64_t>(n));
}

std::string RelayTest::Token(const std::string& player, const std::string& app,
                             std::int64_t lifetime, std::int64_t age, const std::string& secret) {
  const std::int64_t issued = backend::SystemClock()() - age;
  // The signer's clock is frozen at the issue time, so expired tokens need no waiting: age 7200
  // with lifetime 3600 gives one that ran out an hour ago.
  backend::TokenSigner signer(
      secret, [issued] { return issued; }, lifetime);
  return signer.Issue(player, app).value();
}

std::unique_ptr<TestClient> RelayTest::Open(ClientOptions options) {
  auto client = std::make_unique<TestClient>(net, port, std::move(options));
  // EXPECT, because GoogleTest's fatal assertions work only in functions returning void.
  EXPECT_TRUE(client->Open()) << client->error();
  return client;
}

std::unique_ptr<TestClient> RelayTest::Connect(int player, ClientOptions options) {
  auto client = Open(std::move(options));
  client->Hello(Player(player), Token(Player(player)), kApp);
  EXPECT_TRUE(client->Await<rooms::ConnectedMessage>()) << "player " << player;
  return client;
}

rooms::RoomView RelayTest::Create(TestClient& client, const std::string& room) {
  rooms::CreateRoomRequest request;
  request.name = room;
  request.options.maxPlayers = 4;
  client.Send(wire::ClientFrame{rooms::Request{request}});
  auto entered = client.Await<rooms::EnteredRoomMessage>();
  // Entering is not enough: the room must also be new, so a name already in use fails here.
  EXPECT_TRUE(entered && entered->created) << "creating " << room;
  return entered ? entered->view : rooms::RoomView{};
}

rooms::RoomView RelayTest::Join(TestClient& client, const std::string& room) {
  rooms::JoinRoomRequest request;
  request.name = room;
  client.Send(wire::ClientFrame{rooms::Request{request}});
  auto entered = client.Await<rooms::EnteredRoomMessage>();
  EXPECT_TRUE(entered) << "joining " << room;
  return entered ? entered->view : rooms::RoomView{};
}

void RelayTest::Raise(TestClient& client, rooms::RoomSerial room, std::uint8_t code,
                      services::EventContent content) {
  client.Send(wire::ClientFrame{rooms::Request{rooms::RaiseEventRequest{room, code, content}}});
}

std::vector<rooms::EventMessage> RelayTest::Events(TestClient& receiver, std::size_t count) {
  std::vector<rooms::EventMessage> events;
  while (events.size() < count) {
    auto event = receiver.Await<rooms::EventMessage>();
    // Each wait is bounded separately, and the first miss ends the loop, so callers should check
    // the size.
    if (!event) break;
    events.push_back(*event);
  }
  return events;
}

bool RelayTest::AwaitMetrics(const std::function<bool(const MetricsSnapshot&)>& holds) {
  return net.RunUntil([&] {
    if (holds(server->Metrics())) return true;
    // Runs the clients' side for 10 ms between looks, since the counters can change without any
    // traffic reaching a client.
    net.RunFor(10ms);
    return false;
  });
}

void RelayTest::ExpectRelay(TestClient& a, const rooms::RoomView& aView, TestClient& b,
                            std::int32_t value) {
  Raise(a, aView.serial, 7, services::EventContent::Int(value));
  // Takes the next event `b` has, so an older unread one would be compared instead.
  auto event = b.Await<rooms::EventMessage>();
  ASSERT_TRUE(event) << "event " << value << " was not relayed";
  EXPECT_EQ(event->content, services::EventContent::Int(value));
  EXPECT_EQ(event->sender, aView.localActor);
}

}  // namespace kestrova::relay::testing
