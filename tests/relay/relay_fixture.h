// The in-process server tests' fixture: a RoomServer on 127.0.0.1 with a test secret, tokens,
// and clients that say Hello and enter rooms, every wait bounded.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "server/relay/room_server.h"
#include "test_client.h"

namespace kestrova::relay::testing {

inline constexpr const char* kSecret = "relay-test-secret-0123456789abcdef";
inline constexpr const char* kApp = "relay-test-app";

class RelayTest : public ::testing::Test {
 public:
  // Test defaults: the secret above; everything else as shipped unless a test shortens it.
  static ServerOptions TestOptions();
  static std::string Player(int n);
  // A token for `player` at `app`, issued `age` seconds ago for `lifetime` seconds.
  static std::string Token(const std::string& player, const std::string& app = kApp,
                           std::int64_t lifetime = 3600, std::int64_t age = 0,
                           const std::string& secret = kSecret);

 protected:
  void Start(ServerOptions options = TestOptions());
  void TearDown() override;

  std::unique_ptr<TestClient> Open(ClientOptions options = {});
  // Open, Hello with a valid token, and Connected.
  std::unique_ptr<TestClient> Connect(int player, ClientOptions options = {});
  // Creates (or joins) a room and returns the room as the client sees it on entering.
  rooms::RoomView Create(TestClient& client, const std::string& room);
  rooms::RoomView Join(TestClient& client, const std::string& room);
  static void Raise(TestClient& client, rooms::RoomSerial room, std::uint8_t code,
                    services::EventContent content);
  // Every relayed event `receiver` has got, until `count` of them have come (bounded).
  static std::vector<rooms::EventMessage> Events(TestClient& receiver, std::size_t count);

  // Polls the server's metrics until `holds` (bounded): the server counts a close when its own
  // side of the connection ends, which may be just after the client has seen it.
  bool AwaitMetrics(const std::function<bool(const MetricsSnapshot&)>& holds);

  // `a` raises an event that `b` must receive, with a's actor as sender.
  void ExpectRelay(TestClient& a, const rooms::RoomView& aView, TestClient& b, std::int32_t value);

  TestNet net;  // before the server and the clients: their handlers go with it
  std::unique_ptr<RoomServer> server;
  std::uint16_t port = 0;
};

}  // namespace kestrova::relay::testing
