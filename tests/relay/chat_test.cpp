// The chat path of kestrova-server through a raw WebSocket client: bad input on a chat
// connection gets the wire's error frame, is counted and closes only that connection while the
// room service on the same port goes on; the path is served only while the chat service runs.
#include <gtest/gtest.h>

#include <functional>

#include "relay_fixture.h"
#include "server/chat/wire.h"

namespace kestrova::relay::testing {
namespace {

ClientOptions ChatPath() {
  ClientOptions options;
  options.path = std::string(chat::wire::kChatPath);
  return options;
}

std::vector<std::uint8_t> ChatFrame(const chat::wire::ClientFrame& frame) {
  std::vector<std::uint8_t> bytes;
  chat::wire::Append(frame, bytes);
  return bytes;
}

chat::wire::HelloFrame ChatHello(int player, std::uint16_t version = chat::wire::kProtocolVersion) {
  chat::wire::HelloFrame hello{version, {kApp, "1.4", {}}};
  hello.connect.auth.AddParameter(services::kAuthUsernameParameter, RelayTest::Player(player));
  hello.connect.auth.AddParameter(services::kAuthTokenParameter,
                                  RelayTest::Token(RelayTest::Player(player)));
  hello.connect.auth.userId = RelayTest::Player(player);
  return hello;
}

struct BadChatInput {
  const char* name;
  std::vector<std::uint8_t> message;
  bool binary;
  wire::ErrorCode error;
  RefusedInput counted;
};

class ChatPathTest : public RelayTest {};

TEST_F(ChatPathTest, BadInputClosesOnlyItsConnection) {
  Start();
  // An honest room on the same port, which must keep relaying.
  auto a = Connect(1), b = Connect(2);
  const rooms::RoomView room = Create(*a, "r");
  Join(*b, "r");

  auto roomFrameOnChat = [] {
    std::vector<std::uint8_t> bytes;
    wire::AppendRequest(rooms::JoinLobbyRequest{}, bytes);
    return bytes;
  };
  const std::vector<BadChatInput> cases = {
      {"another protocol version", ChatFrame(ChatHello(3, chat::wire::kProtocolVersion + 1)), true,
       wire::ErrorCode::VersionMismatch, RefusedInput::VersionMismatch},
      {"a request before Hello",
       ChatFrame(chat::Request{chat::SubscribeRequest{1, {"invitationsChannel"}}}), true,
       wire::ErrorCode::NotAuthenticated, RefusedInput::NotAuthenticated},
      {"a room frame on the chat path", roomFrameOnChat(), true, wire::ErrorCode::UnknownKind,
       RefusedInput::UnknownKind},
      {"a text message", {'{', '}'}, false, wire::ErrorCode::Malformed, RefusedInput::Malformed},
  };
  for (const BadChatInput& c : cases) {
    const std::uint64_t before = server->Metrics().Refused(c.counted);
    auto attacker = Open(ChatPath());
    attacker->SendRaw(c.message, c.binary);
    auto error = attacker->Await<wire::ErrorFrame>();
    ASSERT_TRUE(error) << c.name;
    EXPECT_EQ(error->code, c.error) << c.name << ": " << error->text;
    EXPECT_TRUE(attacker->AwaitClosed()) << c.name;
    EXPECT_TRUE(AwaitMetrics([&](const MetricsSnapshot& m) {
      return m.Refused(c.counted) == before + 1;
    })) << c.name;
    ExpectRelay(*a, room, *b, 7);
  }
}

TEST_F(ChatPathTest, AValidHelloIsAnsweredWithTheChatsOwnFrames) {
  Start();
  auto client = Open(ChatPath());
  client->SendRaw(ChatFrame(ChatHello(1)));
  // The room codec cannot read the chat's Connected frame; it comes back as the one undecodable
  // frame, and nothing else (no error, no close).
  ASSERT_TRUE(net.RunUntil([&] { return client->decodeFaults() == 1; }));
  EXPECT_FALSE(client->closed());
  EXPECT_TRUE(AwaitMetrics([](const MetricsSnapshot& m) { return m.chat.connectsAccepted == 1; }));
}

TEST_F(ChatPathTest, WithoutTheChatServiceThePathIsNotServed) {
  ServerOptions options = TestOptions();
  options.chat.enabled = false;
  Start(options);
  TestClient client(net, port, ChatPath());
  EXPECT_FALSE(client.Open());
  EXPECT_FALSE(server->Metrics().chat.enabled);
  EXPECT_EQ(server->Metrics().ToPrometheus().find("kestrova_chat_"), std::string::npos);
}

}  // namespace
}  // namespace kestrova::relay::testing
