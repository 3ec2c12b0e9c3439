// Getting in: tokens, protocol versions, the connection caps, handshake and Hello time-outs, TLS.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include <unistd.h>

#include "relay_fixture.h"
#include "test_tls.h"

namespace kestrova::relay::testing {
namespace {

// Puts clients through the server's way in and checks who is admitted and what the others are
// told. A test sets its options before Start, because the server reads them there, then uses
// Connect for a client that should get in or Open for a socket that has not yet said Hello. The
// answer is read first, then the close is awaited, and the counters come last. AwaitMetrics polls
// where a counter may settle only after the client has seen the close.
TEST_F(RelayTest, AValidTokenConnects) {
  Start();
  auto client = Connect(1);
  EXPECT_FALSE(client->closed());
  EXPECT_EQ(server->Metrics().clients, 1u);
}

// The token is a function because the player's name is chosen in the test body. It also means the
// token is made when the test runs, not when the table is built.
struct TokenCase {
  const char* name;
  std::function<std::string(const std::string& player)> token;
  std::string clientApp = kApp;
  std::string servedApp;  // the server's application id; empty: any
};

class RefusedToken : public RelayTest, public ::testing::WithParamInterface<TokenCase> {};

// A refused token is answered with a room message, DisconnectedMessage, and not with the
// ErrorFrame a wrong protocol version gets. Next takes the very first frame, so anything sent
// ahead of the refusal fails the test.
TEST_P(RefusedToken, IsToldAndClosed) {
  ServerOptions options = TestOptions();
  // Empty in all cases but the last, so there the token alone decides. In AppNotServedHere the
  // token and the client agree on "another-app", and the refusal can only come from the server
  // serving kApp.
  options.appId = GetParam().servedApp;
  Start(options);
  auto client = Open();
  const std::string player = Player(1);
  client->Hello(player, GetParam().token(player), GetParam().clientApp);

  auto answer = client->Next();
  ASSERT_TRUE(answer) << "no answer";
  const auto* message = std::get_if<rooms::Message>(&*answer);
  // The null check comes first because the frame may be of another kind. Either mismatch ends in a
  // null pointer, and the assertion then prints the frame that did arrive.
  const auto* disconnected = message ? std::get_if<rooms::DisconnectedMessage>(message) : nullptr;
  ASSERT_NE(disconnected, nullptr) << Describe(*answer);
  EXPECT_EQ(disconnected->cause, services::DisconnectCause::AuthenticationRefused);
  EXPECT_TRUE(client->AwaitClosed());

  EXPECT_TRUE(AwaitMetrics([](const MetricsSnapshot& m) {
    return m.Refused(RefusedInput::CoreAuthRefused) == 1 &&
           m.Closed(CloseCause::AuthRefused) == 1 && m.clients == 0;
  }));
}

// The last argument turns each name into part of the test's name, so names must be unique and made
// of letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Tokens, RefusedToken,
    ::testing::Values(
        TokenCase{"None", [](const std::string&) { return std::string(); }},
        TokenCase{"Garbage", [](const std::string&) { return std::string("not.a-token"); }},
        TokenCase{"OtherSecret",
                  [](const std::string& p) {
                    return RelayTest::Token(p, kApp, 3600, 0, "another-secret-0123456789");
                  }},
        TokenCase{"Expired",
                  [](const std::string& p) { return RelayTest::Token(p, kApp, 60, 120); }},
        TokenCase{"IssuedForAnotherApp",
                  [](const std::string& p) { return RelayTest::Token(p, "another-app"); }},
        TokenCase{"OfAnotherPlayer",
                  [](const std::string&) { return RelayTest::Token(RelayTest::Player(2)); }},
        TokenCase{"AppNotServedHere",
                  [](const std::string& p) { return RelayTest::Token(p, "another-app"); },
                  "another-app", kApp}),
    [](const auto& c) { return std::string(c.param.name); });

TEST_F(RelayTest, AnotherProtocolVersionIsToldBothVersionsAndClosed) {
  Start();
  auto client = Open();
  client->Hello(Player(1), Token(Player(1)), kApp, wire::kProtocolVersion + 1);
  auto error = client->Await<wire::ErrorFrame>();
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code, wire::ErrorCode::VersionMismatch);
  EXPECT_NE(error->text.find("version " + std::to_string(wire::kProtocolVersion + 1)),
            std::string::npos)
      << error->text;
  // The two numbers are searched for separately, so the message may name them in either order.
  EXPECT_NE(error->text.find("version " + std::to_string(wire::kProtocolVersion)),
            std::string::npos)
      << error->text;
  EXPECT_TRUE(client->AwaitClosed());
  EXPECT_EQ(server->Metrics().Refused(RefusedInput::VersionMismatch), 1u);
  EXPECT_EQ(server->Metrics().clients, 0u);
}

// Each case sets one cap to 2 and leaves the other at 100, so the third connection can trip only
// the cap under test.
struct CapCase {
  const char* name;
  std::size_t maxConnections;
  std::size_t maxPerAddress;
};

class ConnectionCap : public RelayTest, public ::testing::WithParamInterface<CapCase> {};

TEST_P(ConnectionCap, OneOverIsToldOverloadedAndAPlaceFreedIsTakenAgain) {
  ServerOptions options = TestOptions();
  options.limits.maxConnections = GetParam().maxConnections;
  options.limits.maxConnectionsPerAddress = GetParam().maxPerAddress;
  Start(options);
  auto first = Connect(1);
  auto second = Connect(2);

  // This client never says Hello, yet it gets Overloaded: the caps count connections, not admitted
  // players. The upgrade still succeeds, since the error frame needs a WebSocket to travel on.
  auto third = Open();
  auto error = third->Await<wire::ErrorFrame>();
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code, wire::ErrorCode::Overloaded);
  EXPECT_TRUE(third->AwaitClosed());
  EXPECT_EQ(server->Metrics().Refused(RefusedInput::Overloaded), 1u);

  // The two inside keep relaying.
  const rooms::RoomView room = Create(*first, "capped");
  Join(*second, "capped");
  ExpectRelay(*first, room, *second, 1);

  // Once one leaves, a newcomer gets its place (the server frees it as the socket closes).
  first->Close();
  ASSERT_TRUE(first->AwaitClosed());
  bool admitted = false;
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  // The client can see its close before the server has given up the place, so a first attempt may
  // still be refused. Such an attempt reads an error frame, leaves admitted false and is dropped
  // at the end of the pass; kWait bounds the retries.
  while (!admitted && std::chrono::steady_clock::now() < deadline) {
    auto again = Open();
    again->Hello(Player(3), Token(Player(3)), kApp);
    auto answer = again->Next();
    admitted = answer && std::holds_alternative<rooms::Message>(*answer) &&
               std::holds_alternative<rooms::ConnectedMessage>(std::get<rooms::Message>(*answer));
  }
  EXPECT_TRUE(admitted);
}

INSTANTIATE_TEST_SUITE_P(Caps, ConnectionCap,
                         ::testing::Values(CapCase{"PerServer", 2, 100},
                                           CapCase{"PerAddress", 100, 2}),
                         [](const auto& c) { return std::string(c.param.name); });

TEST_F(RelayTest, AConnectionThatNeverFinishesItsHandshakeIsClosed) {
  ServerOptions options = TestOptions();
  options.timeouts.handshake = 200ms;
  Start(options);
  RawConnection silent(net, port);
  ASSERT_TRUE(silent.Open());
  RawConnection halfRequest(net, port);
  ASSERT_TRUE(halfRequest.Open());
  // The blank line that ends the headers is left out, so the request stays incomplete. Sending
  // something must not spare a connection from the time-out, hence the count of 2 below.
  halfRequest.Send("GET /rooms HTTP/1.1\r\nHost: 127.0.0.1\r\n");
  EXPECT_TRUE(silent.AwaitClosed());
  EXPECT_TRUE(halfRequest.AwaitClosed());
  EXPECT_EQ(server->Metrics().Closed(CloseCause::HandshakeTimeout), 2u);
}

// Open completes the WebSocket handshake, so only the Hello time-out can fire here. The client is
// told IdleTimeout, while the server records the close under the narrower HelloTimeout.
TEST_F(RelayTest, AConnectionThatNeverSaysHelloIsToldAndClosed) {
  ServerOptions options = TestOptions();
  options.timeouts.hello = 200ms;
  Start(options);
  auto client = Open();
  auto error = client->Await<wire::ErrorFrame>();
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code, wire::ErrorCode::IdleTimeout);
  EXPECT_TRUE(client->AwaitClosed());
  EXPECT_TRUE(AwaitMetrics(
      [](const MetricsSnapshot& m) { return m.Closed(CloseCause::HelloTimeout) == 1; }));
}

TEST_F(RelayTest, AnotherPathIsNotUpgraded) {
  Start();
  ClientOptions elsewhere;
  elsewhere.path = "/elsewhere";  // /chat is the chat service's
  TestClient client(net, port, elsewhere);
  EXPECT_FALSE(client.Open());
  EXPECT_EQ(server->Metrics().Refused(RefusedInput::HttpNotFound), 1u);
}

class RelayTlsTest : public RelayTest {
 protected:
  void SetUp() override {
    // The process id keeps test processes running at the same time from sharing, and deleting,
    // each other's files.
    folder = std::filesystem::temp_directory_path() /
             ("kestrova-relay-tls-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    certificate = MakeTestCertificate(folder);
  }
  // The base class is torn down before the folder goes, so the certificate files outlast the
  // fixture's own clean-up.
  void TearDown() override {
    RelayTest::TearDown();
    std::filesystem::remove_all(folder);
  }
  std::filesystem::path folder;
  TestCertificate certificate;
};

TEST_F(RelayTlsTest, WithACertificateThePortSpeaksTlsOnly) {
  ServerOptions options = TestOptions();
  options.tlsCertFile = certificate.certFile;
  options.tlsKeyFile = certificate.keyFile;
  Start(options);
  ClientOptions tls;
  tls.tls = true;
  auto a = Connect(1, tls);
  auto b = Connect(2, tls);
  const rooms::RoomView room = Create(*a, "secure");
  Join(*b, "secure");
  ExpectRelay(*a, room, *b, 42);

  auto health = HttpGet(net, port, "/healthz", true);
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);

  // The same port must turn down both kinds of unencrypted client, WebSocket here and HTTP on the
  // line after.
  TestClient plain(net, port);
  EXPECT_FALSE(plain.Open());
  EXPECT_FALSE(HttpGet(net, port, "/healthz", false));
}

TEST_F(RelayTlsTest, UnusableTlsFilesStopTheStart) {
  ServerOptions options = TestOptions();
  options.tlsCertFile = (folder / "missing.pem").string();
  options.tlsKeyFile = certificate.keyFile;
  // A server of its own instead of the fixture's Start, so that the failed result can be
  // inspected. The key file is real, which leaves the certificate path as the only cause.
  RoomServer missing(options);
  auto started = missing.Start();
  ASSERT_FALSE(started.ok());
  EXPECT_NE(started.error().message.find("missing.pem"), std::string::npos)
      << started.error().message;
}

}  // namespace
}  // namespace kestrova::relay::testing
