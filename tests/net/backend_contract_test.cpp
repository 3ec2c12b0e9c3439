// The backend contract through the network client against a kestrova-server in this process on
// 127.0.0.1 (room service and backend API on one port, plain and TLS), and what only the wire
// shows: the room connection of an ended session is disconnected, refused input is answered
// with a clear error while the server keeps serving, keep-alive, the body limit, the limits on
// sign-in attempts, and the metrics.
#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <thread>

#include "platform/engine/engine.h"
#include "platform/net/net_backend_client.h"
#include "platform/net/net_room_client.h"
#include "server/api/backend_api.h"
#include "server/backend/backend_store.h"
#include "server/pgstore/open_store.h"
#include "server/relay/room_server.h"
#include "tests/contract/backend_contract.h"
#include "tests/net/test_certificate.h"
#include "tests/pgstore/pg_test_cluster.h"

namespace kestrova::net {
namespace {

using namespace std::chrono_literals;
using contract::BackendContract;
namespace beast = boost::beast;
namespace http = beast::http;

// Runs the shared backend contract and a set of wire-level tests against a room server started
// inside the test process. ServerDriver puts one store behind both the HTTP API and the room
// server, so sign-ins and room connections are judged against the same sessions, and it passes
// each ended session from the store on to the room server. Clients are built on one engine, which
// RunUntil ticks while it waits. RawHttp goes around the client where a test needs exact requests.
// Waits use real time up to this bound, while the store reads a clock that the test sets by hand.
constexpr auto kBound = 10s;

// kestrova-server's composition in miniature: one store, the API on the room server's port,
// rooms checking tokens against the store's sessions, an ended session disconnected.
class ServerDriver final : public contract::BackendDriver {
 public:
  // On makes the constructor create a certificate and turns both URLs to https and wss; the tests
  // themselves stay the same.
  enum class Tls { Off, On };

  // Both kinds are opened with the same BackendConfig, so a case that passes on one and fails on
  // the other points at the store.
  enum class Store { Sqlite, Postgres };

  // Builds from the inside out: the store, the API on it, the server that carries the API, and
  // last the listener, whose lambda calls server_. If the server does not start, the test is
  // marked as failed and the constructor returns early with port_ still 0 and no URLs.
  explicit ServerDriver(Tls tls = Tls::Off, api::ApiOptions apiOptions = Unlimited(),
                        Store kind = Store::Sqlite) {
    backend::BackendConfig config;
    config.titleId = contract::kBackendTitle;
    config.tokenSecret = contract::kBackendSecret;
    // A token issued at the starting clock of 1'700'000'000 runs out at 1'700'003'600; a test can
    // move now() past that instead of waiting an hour.
    config.tokenLifetimeSeconds = 3600;
    // The lowest hashing cost, so that sign-ups and sign-ins do not spend the test's time on
    // passwords.
    config.passwordCost = backend::PasswordHashCost::Minimum();
    // Captures its own copy of the shared pointer, so the clock stays valid for as long as the
    // store keeps the function, and a change made through now() shows at the next read.
    config.clock = [now = now_] { return *now; };
    // A fixed seed gives the store the same random sequence on each run.
    config.random = backend::SeededRandom(11);
    // Failures in this branch throw instead of being recorded, because everything built below
    // needs store_.
    if (kind == Store::Postgres) {
      // A schema of its own in the throwaway cluster that the test run starts.
      pg_ = std::make_unique<backend::testing::PgSchema>();
      if (!pg_->ok()) throw std::runtime_error(pg_->error());
      auto opened = backend::OpenStore(pg_->url(), config);
      if (!opened.ok()) throw std::runtime_error(opened.error().message);
      store_ = std::move(opened).value();
    } else {
      store_ = std::move(backend::BackendStore::Open(config)).value();
    }
    api_ = std::make_unique<api::BackendApi>(store_, std::move(apiOptions));

    relay::ServerOptions options;
    options.verifier = api::SessionTokenVerifier(store_);
    options.http = api_->Hook();
    if (tls == Tls::On) {
      certificate_ =
          std::make_unique<testing::TestCertificate>(std::vector<std::string>{"127.0.0.1"});
      options.tlsCertFile = certificate_->certFile();
      options.tlsKeyFile = certificate_->keyFile();
      // The certificate was made for this test, so no system trust store knows it. Both kinds of
      // client get it as extra trust; otherwise their TLS handshakes would fail.
      clientOptions_.extraTrustFile = certificate_->certFile();
      roomOptions_.extraTrustFile = certificate_->certFile();
    }
    server_ = std::make_unique<relay::RoomServer>(options);
    // The options set no port, so the one in use is learned from Start and the URLs can only be
    // built afterwards.
    auto port = server_->Start();
    if (!port) {
      ADD_FAILURE() << "the server did not start: " << port.error().message;
      return;
    }
    port_ = port.value();
    const std::string host = "127.0.0.1:" + std::to_string(port_);
    httpUrl_ = (tls == Tls::On ? "https://" : "http://") + host;
    wsUrl_ = (tls == Tls::On ? "wss://" : "ws://") + host;
    // The id is recorded before the disconnect, so a test that sees the room connection drop
    // already finds the id in EndedSessions(). The inner scope releases the mutex first, so
    // DisconnectPlayer does not run while it is held.
    store_->SetSessionEndedListener([this](const std::string& id) {
      {
        std::lock_guard lock(mutex_);
        ended_.push_back(id);
      }
      server_->DisconnectPlayer(id);
    });
  }
  // The listener goes first, because it captures this driver and calls server_. The server stops
  // before the API, whose hook it calls for HTTP requests.
  ~ServerDriver() override {
    store_->SetSessionEndedListener({});
    server_->Stop();
    api_->Stop();
  }

  // The default for tests that are not about limits: repeated sign-ins from one address do not
  // turn into 429 answers.
  static api::ApiOptions Unlimited() {
    api::ApiOptions o;
    o.limits.disabled = true;
    return o;
  }

  // Every client shares engine_, so one RunUntil moves them all. Tests declare their clients after
  // the driver, so that they are destroyed before the engine they work on.
  std::unique_ptr<services::BackendService> NewClient() override {
    return std::make_unique<NetBackendClient>(engine_, httpUrl_, clientOptions_);
  }
  // Asks done() before the first tick, so a condition that already holds costs no time. Each round
  // sleeps 1 ms and gives the engine 1/60 s, so engine time runs ahead of real time: 60 rounds are
  // one engine second. Returns false once kBound has passed.
  bool RunUntil(const std::function<bool()>& done) override {
    const auto until = std::chrono::steady_clock::now() + kBound;
    while (!done()) {
      if (std::chrono::steady_clock::now() >= until) return false;
      std::this_thread::sleep_for(1ms);
      engine_.Tick(1.0 / 60.0);
    }
    return true;
  }
  backend::BackendStore& store() override { return *store_; }
  // Hands out the store's clock itself; writing to it moves the time for the store without a
  // restart.
  std::int64_t& now() override { return *now_; }

  // A room client connects with the token: in (on the master server) or refused.
  bool RoomAccepts(const std::string& playerId, const std::string& token) override {
    // The room lives only in this function, so its connection is given up again when the answer is
    // returned.
    auto room = ConnectRoom(playerId, token);
    return room.connected;
  }
  // Copies under the lock that the listener takes, so the caller's list cannot change while it is
  // being read.
  std::vector<std::string> EndedSessions() override {
    std::lock_guard lock(mutex_);
    return ended_;
  }

  // Keeps what the client reported. `connected` is not cleared by a later disconnection, so it
  // means the player was let in at some point; whether the connection is still up has to be asked
  // of the client.
  struct Room : services::RoomListener {
    void OnConnectedToMaster() override { connected = true; }
    void OnDisconnected(services::DisconnectCause c) override { causes.push_back(c); }
    std::unique_ptr<NetRoomClient> client;
    bool connected = false;
    std::vector<services::DisconnectCause> causes;
  };
  Room ConnectRoom(const std::string& playerId, const std::string& token) {
    Room room;
    room.client = std::make_unique<NetRoomClient>(engine_, wsUrl_, roomOptions_);
    room.client->AddRoomListener(&room);
    services::RoomServiceSettings settings;
    settings.appId = contract::kBackendApp;
    room.client->ApplySettings(settings);
    services::AuthValues auth;
    auth.AddParameter(services::kAuthUsernameParameter, playerId);
    auth.AddParameter(services::kAuthTokenParameter, token);
    auth.userId = playerId;
    room.client->SetAuthValues(auth);
    room.client->SetLocalPlayerName(playerId);
    // True only means that the attempt began; the outcome arrives through the listener.
    EXPECT_TRUE(room.client->ConnectUsingSettings("1.0"));
    // Ends on acceptance or refusal alike, so a refused token returns normally with `connected`
    // false and a cause. Only silence for the whole bound fails the test here.
    EXPECT_TRUE(RunUntil([&] { return room.connected || !room.causes.empty(); }));
    return room;
  }

  std::uint16_t port() const { return port_; }
  api::BackendApi& api() { return *api_; }
  relay::RoomServer& server() { return *server_; }
  engine::Engine& engine() { return engine_; }

 private:
  std::shared_ptr<std::int64_t> now_ = std::make_shared<std::int64_t>(1'700'000'000);
  engine::Engine engine_;
  std::unique_ptr<backend::testing::PgSchema> pg_;  // before the store, which uses it
  std::shared_ptr<backend::BackendStore> store_;
  std::unique_ptr<api::BackendApi> api_;
  std::unique_ptr<testing::TestCertificate> certificate_;
  NetBackendOptions clientOptions_;
  NetOptions roomOptions_;
  // Declared after the API and the certificate, so it is destroyed before both.
  std::unique_ptr<relay::RoomServer> server_;
  std::uint16_t port_ = 0;
  std::string httpUrl_, wsUrl_;
  // Guards ended_, which the store's listener appends to and EndedSessions() copies.
  std::mutex mutex_;
  std::vector<std::string> ended_;
};

// Each factory call builds a new driver with its own server and store, so contract cases share no
// state.
INSTANTIATE_TEST_SUITE_P(
    net, BackendContract,
    ::testing::Values(
        contract::BackendTransport{
            "http", [] { return std::make_unique<ServerDriver>(ServerDriver::Tls::Off); }},
        contract::BackendTransport{
            "https", [] { return std::make_unique<ServerDriver>(ServerDriver::Tls::On); }},
        contract::BackendTransport{"httpPostgresql",
                                   [] {
                                     // The limits given here are the default; they are spelled out
                                     // only because the store kind comes after them in the
                                     // parameter list.
                                     return std::make_unique<ServerDriver>(
                                         ServerDriver::Tls::Off, ServerDriver::Unlimited(),
                                         ServerDriver::Store::Postgres);
                                   }}),
    contract::BackendTransportName);

// A raw HTTP/1.1 connection to the server, for what the game's client never sends.
class RawHttp {
 public:
  explicit RawHttp(std::uint16_t port) : stream_(ioc_) {
    stream_.expires_after(5s);
    stream_.connect(
        boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port));
  }
  // A request header that announces a body, without the body.
  http::response<http::string_body> SendHeaderOnly(const std::string& target,
                                                   std::size_t contentLength) {
    // Written by hand because Send() derives Content-Length from the body it holds, while this
    // length must be announced for a body that does not follow. The read below gets its answer
    // only if the server replies to the header alone.
    const std::string header =
        "POST " + target +
        " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(contentLength) +
        "\r\n\r\n";
    stream_.expires_after(5s);
    boost::asio::write(stream_.socket(), boost::asio::buffer(header));
    http::response<http::string_body> response;
    http::read(stream_, buffer_, response);
    return response;
  }
  http::response<http::string_body> Send(http::verb method, const std::string& target,
                                         std::string body, bool keepAlive = false,
                                         const std::string& ticket = {}) {
    // 11 is how Beast writes HTTP/1.1, where a connection stays open unless one side says
    // otherwise; keep_alive(false) therefore adds "Connection: close".
    http::request<http::string_body> request(method, target, 11);
    request.set(http::field::host, "127.0.0.1");
    request.keep_alive(keepAlive);
    if (!ticket.empty()) request.set(http::field::authorization, "Bearer " + ticket);
    request.body() = std::move(body);
    // Has to follow the body assignment, since it sets Content-Length from the body as it is now.
    request.prepare_payload();
    stream_.expires_after(5s);
    http::write(stream_, request);
    http::response<http::string_body> response;
    http::read(stream_, buffer_, response);
    return response;
  }

 private:
  boost::asio::io_context ioc_;
  beast::tcp_stream stream_;
  // Kept between calls, because a read may take in bytes beyond the response it returns, and those
  // belong to the next one.
  beast::flat_buffer buffer_;
};

// Parses without exceptions, so a body that is not JSON, or not an object, gives "(none)" and
// shows up as a plain mismatch in the calling test.
std::string CodeOf(const http::response<http::string_body>& r) {
  auto j = nlohmann::json::parse(r.body(), nullptr, false);
  return j.is_object() && j.contains("code") ? j["code"].get<std::string>() : "(none)";
}

TEST(BackendServerTest, TheRoomConnectionOfAnEndedSessionIsDisconnected) {
  ServerDriver driver;
  auto phone = driver.NewClient();
  std::optional<services::LoginResult> login;
  std::optional<std::string> token;
  // The failure callback is empty, so a failed sign-in shows as RunUntil timing out.
  phone->LoginWithDeviceKey(contract::kBackendTitle, "device", true,
                            [&](services::LoginResult r) { login = r; }, {});
  ASSERT_TRUE(driver.RunUntil([&] { return login.has_value(); }));
  phone->GetRoomServiceToken(contract::kBackendApp, [&](std::string t) { token = t; }, {});
  ASSERT_TRUE(driver.RunUntil([&] { return token.has_value(); }));
  auto room = driver.ConnectRoom(login->playerId, *token);
  ASSERT_TRUE(room.connected);

  auto tablet = driver.NewClient();
  bool again = false;
  // Signing in with the same device key ends the phone's session; the store's listener then has
  // the room server drop that player's connection.
  tablet->LoginWithDeviceKey(contract::kBackendTitle, "device", true,
                             [&](services::LoginResult) { again = true; }, {});
  // Waits for both, since the HTTP answer and the room disconnection travel over separate
  // connections and may arrive in either order.
  ASSERT_TRUE(driver.RunUntil([&] { return again && !room.causes.empty(); }));
  EXPECT_EQ(room.causes.front(), services::DisconnectCause::AuthenticationRefused);
  EXPECT_FALSE(room.client->IsConnected());
}

TEST(BackendServerTest, BadRequestsGetAClearErrorAndTheServerKeepsServing) {
  ServerDriver driver;
  struct Case {
    http::verb method;
    std::string target, body;
    unsigned status;
    std::string code;
  };
  // The first four bodies fail at different stages: not JSON, JSON but no object, a number where a
  // string belongs, and the byte 0xFF, which cannot occur in UTF-8. The last two tell an unknown
  // path (404) from a known path with the wrong method (405).
  const Case cases[] = {
      {http::verb::post, "/v1/sessions/device", "{not json", 400, "InvalidInput"},
      {http::verb::post, "/v1/sessions/device", "[1,2]", 400, "InvalidInput"},
      {http::verb::post, "/v1/sessions/device", R"({"titleId":5,"deviceKey":"k"})", 400,
       "InvalidInput"},
      {http::verb::post, "/v1/sessions/device", "{\"titleId\":\"4E5A1\",\"deviceKey\":\"\xff\"}",
       400, "InvalidInput"},
      {http::verb::patch, "/v1/me/record", R"({"changes":[]})", 401, "NotSignedIn"},
      {http::verb::get, "/v1/nothing-here", "", 404, "NotFound"},
      {http::verb::delete_, "/v1/sessions/device", "", 405, "MethodNotAllowed"},
  };
  for (const Case& c : cases) {
    // A new connection per case, because Send() asks the server to close after each answer unless
    // told otherwise.
    RawHttp raw(driver.port());
    auto r = raw.Send(c.method, c.target, c.body);
    EXPECT_EQ(r.result_int(), c.status) << c.target << " " << c.body.substr(0, 40);
    EXPECT_EQ(CodeOf(r), c.code) << c.target << " " << c.body.substr(0, 40);
  }
  {
    // A body over the limit is refused on its declared length, before it is sent.
    RawHttp raw(driver.port());
    // Announces 4,194,304 bytes. The code is the same InvalidInput as for a malformed body, so
    // only the status 413 tells the two apart.
    auto r = raw.SendHeaderOnly("/v1/sessions/device", 4 * 1024 * 1024);
    EXPECT_EQ(r.result_int(), 413u);
    EXPECT_EQ(CodeOf(r), "InvalidInput");
  }
  // Still serving, and several requests travel over one kept-alive connection.
  RawHttp raw(driver.port());
  auto login = raw.Send(http::verb::post, "/v1/sessions/device",
                        R"({"titleId":"4E5A1","deviceKey":"k","createIfMissing":true})", true);
  ASSERT_EQ(login.result_int(), 200u) << login.body();
  const std::string ticket = nlohmann::json::parse(login.body())["ticket"];
  for (int i = 0; i < 3; ++i) {
    // The value is spliced in as a JSON string: for i = 2 the body is
    // {"changes":[{"key":"Coins","value":"2"}]}.
    auto w = raw.Send(http::verb::patch, "/v1/me/record",
                      R"({"changes":[{"key":"Coins","value":")" + std::to_string(i) + "\"}]}", true,
                      ticket);
    EXPECT_EQ(w.result_int(), 200u) << w.body();
    EXPECT_TRUE(w.keep_alive());
  }
  auto health = raw.Send(http::verb::get, "/healthz", "");
  EXPECT_EQ(health.result_int(), 200u);
}

TEST(BackendServerTest, SignInLimitsEngageOverTheWireWithRetryAfter) {
  api::ApiOptions options;
  // The 2 lets two failures pass without a delay, and the 30 is the first delay in seconds, which
  // comes back below as Retry-After.
  options.limits.failuresPerAccount = {2, 30, 60, 900};
  ServerDriver driver(ServerDriver::Tls::Off, options);
  RawHttp raw(driver.port());
  const std::string body = R"({"titleId":"4E5A1","email":"ana@example.org","password":"secret1"})";
  ASSERT_EQ(raw.Send(http::verb::post, "/v1/accounts", body, true).result_int(), 200u);
  const std::string wrong = R"({"titleId":"4E5A1","email":"ana@example.org","password":"wrong!"})";
  // The third failure still gets InvalidCredentials; its delay applies from the next attempt on.
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(CodeOf(raw.Send(http::verb::post, "/v1/sessions/email", wrong, true)),
              "InvalidCredentials");
  // The third failure set a delay: even the right password waits for it.
  auto limited = raw.Send(http::verb::post, "/v1/sessions/email", body, true);
  EXPECT_EQ(limited.result_int(), 429u);
  EXPECT_EQ(CodeOf(limited), "RateLimited");
  EXPECT_EQ(limited[http::field::retry_after], "30");
}

TEST(BackendServerTest, MetricsCountRequestsByOperationAndStatus) {
  ServerDriver driver;
  {
    RawHttp raw(driver.port());
    // One accepted request and one refused for its empty key, so the same operation must show up
    // under two statuses, each counted once.
    raw.Send(http::verb::post, "/v1/sessions/device",
             R"({"titleId":"4E5A1","deviceKey":"k","createIfMissing":true})", true);
    raw.Send(http::verb::post, "/v1/sessions/device", R"({"titleId":"4E5A1","deviceKey":""})",
             true);
  }
  RawHttp raw(driver.port());
  auto metrics = raw.Send(http::verb::get, "/metrics", "");
  ASSERT_EQ(metrics.result_int(), 200u);
  EXPECT_NE(metrics.body().find(
                R"(kestrova_backend_requests_total{operation="login_device",status="200"} 1)"),
            std::string::npos)
      << metrics.body();
  EXPECT_NE(metrics.body().find(
                R"(kestrova_backend_requests_total{operation="login_device",status="400"} 1)"),
            std::string::npos);
  // Both sign-ins were answered before the metrics were asked for, so nothing is left in the
  // queue.
  EXPECT_NE(metrics.body().find("kestrova_backend_queue_depth 0"), std::string::npos);
}

TEST(BackendServerTest, DestroyingTheClientMidRequestRunsNoContinuation) {
  ServerDriver driver;
  bool ran = false;
  {
    // No frame runs between the request and the end of this scope, so the client is gone before
    // the engine ticks again.
    auto client = driver.NewClient();
    client->LoginWithDeviceKey(
        contract::kBackendTitle, "k", true, [&](services::LoginResult) { ran = true; },
        [&](const services::ServiceError&) { ran = true; });
  }
  // Whatever the server answers now has nobody to go to.
  driver.RunUntil([] { return false; });
  // The condition waited on above is constantly false, so the engine was ticked for the full ten
  // seconds. Success and failure both set `ran`, so neither may have been called.
  EXPECT_FALSE(ran);
}

TEST(BackendServerTest, AnUnreachableServerFailsTheRequestWithConnectionFailed) {
  engine::Engine engine;
  // A port nothing listens on: bind one, learn it, close it.
  std::uint16_t port = 0;
  {
    boost::asio::io_context ioc;
    // Port 0 lets the system pick a free port; leaving the scope closes the acceptor, and
    // connections to that port are then refused.
    boost::asio::ip::tcp::acceptor a(ioc, {boost::asio::ip::make_address("127.0.0.1"), 0});
    port = a.local_endpoint().port();
  }
  NetBackendClient client(engine, "http://127.0.0.1:" + std::to_string(port));
  std::optional<services::ServiceError> error;
  // The success callback does nothing, so an unexpected answer would end as a missing error after
  // the bound.
  client.GetRecord(
      "0000000000000001", [](services::Record) {},
      [&](const services::ServiceError& e) { error = e; });
  // The same loop as RunUntil, written out because this test has no driver.
  const auto until = std::chrono::steady_clock::now() + kBound;
  while (!error && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(1ms);
    engine.Tick(1.0 / 60.0);
  }
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->code, "ConnectionFailed");
}

}  // namespace
}  // namespace kestrova::net
