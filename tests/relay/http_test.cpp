// HTTP on the room port (health, metrics, paths) and the in-process stop: goodbyes, the drain,
// and what a newcomer meets meanwhile.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "relay_fixture.h"

namespace kestrova::relay::testing {
namespace {

// Asks the room port for its HTTP pages and takes the server through its end of life: Stop, the
// drain and starts that must fail. Clients first bring about a known state, and the answers and
// counters are then compared with it. Stop runs on a second thread through std::async, because the
// test thread has to keep reading what the clients receive meanwhile. The future is waited for
// before the final state is read.
bool Contains(const std::string& text, const std::string& line) {
  return text.find(line) != std::string::npos;
}

TEST_F(RelayTest, HealthAndPaths) {
  Start();
  // A null body means the text is not compared. The ASSERT leaves only this lambda, so the
  // remaining targets are still tried after a failure.
  auto good = [&](const char* target, int status, const char* body) {
    auto answer = HttpGet(net, port, target);
    ASSERT_TRUE(answer) << target;
    EXPECT_EQ(answer->status, status) << target;
    if (body) {
      EXPECT_EQ(answer->body, body) << target;
    }
  };
  good("/healthz", 200, "ok\n");
  good("/healthz?probe=1", 200, "ok\n");
  good("/", 404, nullptr);
  good("/metricsx", 404, nullptr);
  good(std::string(wire::kRoomPath).c_str(), 426, nullptr);  // a room connection without upgrade
  const MetricsSnapshot metrics = server->Metrics();
  // The two are "/" and "/metricsx"; the latter shows that paths match whole and not by prefix.
  // The 426 for the room path is counted as a bad request instead.
  EXPECT_EQ(metrics.Refused(RefusedInput::HttpNotFound), 2u);
  EXPECT_EQ(metrics.Refused(RefusedInput::HttpBadRequest), 1u);
}

TEST_F(RelayTest, MetricsCountWhatHappened) {
  Start();
  auto a = Connect(1);
  auto b = Connect(2);
  const rooms::RoomView view = Create(*a, "counted");
  Join(*b, "counted");
  ExpectRelay(*a, view, *b, 1);
  auto stale = Open();
  stale->Hello(Player(3), Token(Player(3)), kApp, wire::kProtocolVersion + 1);
  EXPECT_TRUE(stale->AwaitClosed());
  auto texter = Connect(4);
  texter->SendRaw({'h', 'i'}, false);
  EXPECT_TRUE(texter->AwaitClosed());
  // One of the two is the client with the wrong version, the other the one that sent text. Waiting
  // for both keeps them out of the client and connection gauges scraped next.
  ASSERT_TRUE(AwaitMetrics(
      [](const MetricsSnapshot& m) { return m.Closed(CloseCause::ProtocolError) == 2; }));

  auto answer = HttpGet(net, port, "/metrics");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  const std::string& text = answer->body;
  // Each sample ends in a newline so that a value of 1 cannot match 10. The rate_limited line
  // expects 0, which shows that reasons are listed even when nothing was counted.
  for (const char* line : {
           "# TYPE kestrova_relay_connections gauge\n",
           "kestrova_relay_rooms 1\n",
           "kestrova_relay_clients 2\n",
           "kestrova_relay_events_relayed_total 1\n",
           "kestrova_relay_refused_inputs_total{reason=\"version_mismatch\"} 1\n",
           "kestrova_relay_refused_inputs_total{reason=\"malformed\"} 1\n",
           "kestrova_relay_refused_inputs_total{reason=\"rate_limited\"} 0\n",
           "kestrova_relay_disconnects_total{cause=\"protocol_error\"} 2\n",
           "kestrova_relay_draining 0\n",
       })
    EXPECT_TRUE(Contains(text, line)) << line << "in\n" << text;
  // Connections: a and b, and this HTTP request itself.
  EXPECT_TRUE(Contains(text, "kestrova_relay_connections 3\n")) << text;
  const MetricsSnapshot metrics = server->Metrics();
  EXPECT_GT(metrics.bytesIn, 0u);
  EXPECT_GT(metrics.bytesOut, 0u);
  EXPECT_GE(metrics.deliveries, 1u);
}

TEST_F(RelayTest, StopSaysGoodbyeToEveryClientAndEnds) {
  ServerOptions options = TestOptions();
  options.threads = 2;
  Start(options);
  auto a = Connect(1);
  auto b = Connect(2);
  auto c = Connect(3);
  Create(*a, "closing");
  Join(*b, "closing");

  // Stop is still at work while the goodbyes are read below, so it cannot run on this thread.
  auto stopped = std::async(std::launch::async, [this] { server->Stop(); });
  for (auto* client : {a.get(), b.get(), c.get()}) {
    auto goodbye = client->Await<wire::GoodbyeFrame>();
    ASSERT_TRUE(goodbye);
    EXPECT_FALSE(goodbye->reason.empty());
    EXPECT_TRUE(client->AwaitClosed());
    EXPECT_EQ(client->closeCode(), 1001);  // going away
  }
  ASSERT_EQ(stopped.wait_for(kWait), std::future_status::ready);
  EXPECT_FALSE(server->Running());
  const MetricsSnapshot last = server->Metrics();
  EXPECT_EQ(last.Closed(CloseCause::Shutdown), 3u);
  EXPECT_TRUE(last.draining);
  // Nothing listens any more.
  TestClient late(net, port);
  EXPECT_FALSE(late.Open(500ms));
}

TEST_F(RelayTest, WhileDrainingHealthSays503AndNewcomersAreTurnedAway) {
  ServerOptions options = TestOptions();
  // The close grace is shorter than the drain limit, so the silent client is given up within the
  // drain. That leaves about 1.5 seconds in which to probe the draining server.
  options.timeouts.closeGrace = 1500ms;
  options.timeouts.drain = 3000ms;
  Start(options);
  auto sleeper = Connect(1);
  sleeper->SetReading(false);  // never answers the close, so the drain lasts the close grace

  auto stopped = std::async(std::launch::async, [this] { server->Stop(); });
  std::optional<HttpAnswer> health;
  // Stop may not have begun when the first request goes out, so a 200 is possible at first and the
  // request is repeated until 503 comes.
  net.RunUntil([&] {
    health = HttpGet(net, port, "/healthz");
    return health && health->status == 503;
  });
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 503);
  EXPECT_EQ(health->body, "draining\n");

  // The server still accepts and upgrades a connection while draining, which is what lets it send
  // the reason before closing.
  auto newcomer = Open();
  auto error = newcomer->Await<wire::ErrorFrame>();
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code, wire::ErrorCode::ShuttingDown);
  EXPECT_TRUE(newcomer->AwaitClosed());

  ASSERT_EQ(stopped.wait_for(kWait), std::future_status::ready);
  sleeper->SetReading(true);
  EXPECT_TRUE(sleeper->AwaitClosed());
}

TEST_F(RelayTest, StartRefusesOptionsItCannotServe) {
  // Every case starts from options that work and changes one thing, so the refusal can be laid to
  // that change.
  auto bad = [](const char* what, std::function<void(ServerOptions&)> change) {
    ServerOptions options = TestOptions();
    change(options);
    RoomServer refused(options);
    auto started = refused.Start();
    EXPECT_FALSE(started.ok()) << what;
    EXPECT_FALSE(refused.Running()) << what;
  };
  bad("no secret", [](ServerOptions& o) { o.tokenSecret.clear(); });
  bad("short secret", [](ServerOptions& o) { o.tokenSecret = "short"; });
  bad("no threads", [](ServerOptions& o) { o.threads = 0; });
  bad("a key without a certificate", [](ServerOptions& o) { o.tlsKeyFile = "key.pem"; });
  // Equal values are refused too: the idle limit has to be longer than the wait before a ping.
  bad("idle before the ping", [](ServerOptions& o) { o.timeouts.idle = o.timeouts.pingAfter; });
  bad("no host", [](ServerOptions& o) { o.host = "no-such-host.invalid"; });

  // A taken port.
  Start();
  // The port is the one the running server holds, so the second server fails on it, and the
  // message has to name that port.
  ServerOptions same = TestOptions();
  same.port = port;
  RoomServer second(same);
  auto started = second.Start();
  ASSERT_FALSE(started.ok());
  EXPECT_NE(started.error().message.find(std::to_string(port)), std::string::npos)
      << started.error().message;
}

}  // namespace
}  // namespace kestrova::relay::testing
