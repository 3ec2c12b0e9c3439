// The game's network social client and downloads against a kestrova-server in this process on
// 127.0.0.1 serving the social network, with a scripted browser program as the system browser:
// the whole sign-in, graph reads, invitations and shares, the kept session, and what ends a
// sign-in without a token (a cancel, a wrong state, a browser that never comes back).
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>

#include "platform/engine/engine.h"
#include "platform/http/http_fetch.h"
#include "platform/net/net_downloads.h"
#include "platform/net/net_social_network.h"
#include "server/relay/room_server.h"
#include "server/social/external_verifier.h"
#include "server/social/social_service.h"
#include "tests/net/test_certificate.h"
#include "tests/social/social_fixture.h"

namespace kestrova::net {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Runs the social and downloads clients against a server started on the loopback address, with
// answers collected by ticking the engine. SocialServer owns the serving side, Client the game's
// side; a Client helper starts a call and then ticks until its callback has stored an answer. The
// session is kept in a plain string that a test can pass from one Client to another. Later tests
// put small handlers of their own in place of the social service to check routing, certificates
// and download limits. kBound caps each wait in real time, so a missing answer fails the test and
// does not hang it.
constexpr auto kBound = 20s;

// Serves the given hook, or, when that has no handler, a social service built on its own provider.
// With a given hook `service` stays null.
struct SocialServer {
  explicit SocialServer(relay::HttpHook hook = {}, const testing::TestCertificate* tls = nullptr) {
    if (!hook.handler) {
      service = std::make_unique<social::SocialService>(provider.provider);
      hook = service->Hook();
    }
    relay::ServerOptions options;
    options.serveRooms = false;
    options.chat.enabled = false;
    options.tokenSecret = std::string(32, 'k');
    options.http = std::move(hook);
    if (tls) {
      options.tlsCertFile = tls->certFile();
      options.tlsKeyFile = tls->keyFile();
    }
    server = std::make_unique<relay::RoomServer>(options);
    auto started = server->Start();
    // A constructor cannot use gtest's fatal assertions, so a failed start is thrown. The
    // destructor does not run in that case.
    if (!started) throw std::runtime_error(started.error().message);
    url = std::string(tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(started.value());
  }
  // Stops the server while the service and provider behind its hook still exist.
  ~SocialServer() { server->Stop(); }

  // The order of these members matters: service is built on provider and the server's hook comes
  // from service, so destruction in reverse takes the server away first.
  social::testing::ProviderFixture provider;
  std::unique_ptr<social::SocialService> service;
  std::unique_ptr<relay::RoomServer> server;
  std::string url;
};

// The game's side of a test: an engine, a social client on it, and helpers that turn callbacks
// into return values. The session callbacks hold `this`, so a Client must stay where it was built.
struct Client {
  Client(const std::string& providerUrl, std::vector<std::string> browser,
         std::chrono::milliseconds wait = 15s) {
    NetSocialOptions o;
    o.providerUrl = providerUrl;
    o.browserCommand = std::move(browser);
    o.loginWait = wait;
    // Reads `saved` at the moment of the call, so a test can still fill it after construction and
    // before Init.
    o.loadSession = [this] { return saved; };
    o.saveSession = [this](const std::string& s) { saved = s; };
    social = std::make_unique<NetSocialNetwork>(engine, o);
  }

  // Checks `done` before each tick and returns false once kBound has passed. A turn sleeps about 1
  // ms but reports 1/60 s to the engine, so engine time can run ahead of the real time that the
  // bound measures.
  bool RunUntil(const std::function<bool()>& done) {
    const auto until = std::chrono::steady_clock::now() + kBound;
    while (!done()) {
      if (std::chrono::steady_clock::now() >= until) return false;
      std::this_thread::sleep_for(1ms);
      engine.Tick(1.0 / 60.0);
    }
    return true;
  }

  std::string Init() {
    std::optional<std::string> error;
    // The second callback writes to a member because it is called again during LogIn, when the
    // locals of Init are gone.
    social->Init([&](const std::string& e) { error = e; },
                 [this](bool shown) { shownLog.push_back(shown); });
    // A fatal assertion cannot be used in a method that returns a value, so a timeout is recorded
    // here and the caller gets the fallback text "no answer".
    EXPECT_TRUE(RunUntil([&] { return error.has_value(); }));
    return error.value_or("no answer");
  }

  services::SocialLoginResult LogIn() {
    std::optional<services::SocialLoginResult> result;
    social->LogIn({"public_profile", "email", "user_friends"},
                  [&](const services::SocialLoginResult& r) { result = r; });
    EXPECT_TRUE(RunUntil([&] { return result.has_value(); }));
    return result.value_or(services::SocialLoginResult{false, false, "no answer"});
  }

  // Takes the call to start as a function and hands it the callback, so one helper serves graph
  // reads, requests and shares alike.
  services::SocialAnswer Wait(const std::function<void(services::SocialCallback)>& call) {
    std::optional<services::SocialAnswer> answer;
    call([&](const services::SocialAnswer& a) { answer = a; });
    EXPECT_TRUE(RunUntil([&] { return answer.has_value(); }));
    return answer.value_or(services::SocialAnswer{"no answer", "", false, ""});
  }

  // Declared before `social`, and so destroyed after it, as are the string and the log that its
  // callbacks write to.
  engine::Engine engine;
  std::string saved;
  std::vector<bool> shownLog;
  std::unique_ptr<NetSocialNetwork> social;
};

std::vector<std::string> Browser(const std::string& login, const std::string& password,
                                 const std::string& mode = "") {
  std::vector<std::string> argv{KESTROVA_SCRIPTED_BROWSER, login, password};
  // An empty mode is left out, not passed on as an empty argument.
  if (!mode.empty()) argv.push_back(mode);
  return argv;
}

TEST(NetSocialNetwork, SignsInThroughTheBrowserAndReadsTheGraph) {
  SocialServer server;
  Client c(server.url, Browser("alice", "alice-pw"));
  EXPECT_FALSE(c.social->IsLoggedIn());
  ASSERT_EQ(c.Init(), "");
  const auto login = c.LogIn();
  ASSERT_TRUE(login.signedIn) << login.error;
  ASSERT_TRUE(c.social->CurrentAccessToken().has_value());
  EXPECT_EQ(c.social->CurrentAccessToken()->userId, "1001");
  // Asks the provider itself, so a token that only the client believes in would not pass.
  EXPECT_TRUE(server.provider.provider->Verify(c.social->CurrentAccessToken()->token).ok());
  // The browser covered the game while the sign-in ran.
  EXPECT_EQ(c.shownLog, (std::vector<bool>{false, true}));

  const auto name = c.Wait([&](auto done) { c.social->GraphRead("me?fields=name", done); });
  ASSERT_EQ(name.error, "");
  EXPECT_EQ(json::parse(name.raw).at("name"), "Alice <Ann> & Co");

  const auto picture = c.Wait(
      [&](auto done) { c.social->GraphRead("me?fields=picture.width(200).height(200)", done); });
  ASSERT_EQ(picture.error, "");
  const std::string url = json::parse(picture.raw)["picture"]["data"]["url"];
  // The address is absolute, and the width and height asked for in the field list return as w=200
  // and h=200.
  EXPECT_EQ(url, server.url + "/social/pictures/1001?w=200&h=200");

  // The picture's address answers through the downloads client.
  NetDownloads downloads(c.engine);
  std::optional<std::string> bytes;
  // Both callbacks fill the same variable, so one wait covers both outcomes and a failure shows
  // its text in the check below.
  downloads.Get(
      url, [&](std::string b) { bytes = std::move(b); },
      [&](const std::string& e) { bytes = "failed: " + e; });
  ASSERT_TRUE(c.RunUntil([&] { return bytes.has_value(); }));
  // A PNG file starts with the byte 0x89 and the letters PNG. The escape ends before the P, which
  // is no hex digit.
  EXPECT_TRUE(bytes->starts_with("\x89PNG")) << bytes->substr(0, 40);

  const auto friends = c.Wait([&](auto done) {
    c.social->GraphRead(
        "me/invitable_friends?limit=5000&fields=id,name,picture.width(100).height(100)", done);
  });
  ASSERT_EQ(friends.error, "");
  EXPECT_EQ(json::parse(friends.raw)["data"][0]["name"], "Bob");

  const auto invite = c.Wait(
      [&](auto done) { c.social->AppRequest("Come play this great game!", {"1002"}, done); });
  ASSERT_EQ(invite.error, "");
  EXPECT_EQ(json::parse(invite.raw)["to"], json::array({"1002"}));
  // Looks at what the provider recorded, not only at the answer the client got.
  EXPECT_EQ(server.provider.provider->RequestsTo("1002").size(), 1u);
  EXPECT_NE(c.Wait([&](auto done) { c.social->AppRequest("hi", {"1003"}, done); }).error, "");

  const auto share = c.Wait([&](auto done) {
    c.social->ShareLink("https://example.org/store", "I'm playing", "", "", done);
  });
  EXPECT_EQ(share.error, "");
  // A share without a post id still counts as a success.
  EXPECT_EQ(share.postId, "");
}

TEST(NetSocialNetwork, ALaterStartStaysSignedInUntilLogOut) {
  SocialServer server;
  std::string saved;
  {
    Client c(server.url, Browser("bob", "bob-pw"));
    ASSERT_EQ(c.Init(), "");
    ASSERT_TRUE(c.LogIn().signedIn);
    // Copied out before the block ends: this string is all that passes from the first client to
    // the next.
    saved = c.saved;
  }
  EXPECT_FALSE(saved.empty());
  // The command `false` only exits with an error, so a token here can come only from the kept
  // session.
  Client next(server.url, {"false"});  // no browser needed
  // Has to be set before Init, after which the client is expected to be signed in already.
  next.saved = saved;
  ASSERT_EQ(next.Init(), "");
  ASSERT_TRUE(next.social->IsLoggedIn());
  EXPECT_EQ(next.social->CurrentAccessToken()->userId, "1002");
  const auto me = next.Wait([&](auto done) { next.social->GraphRead("me?fields=name", done); });
  EXPECT_EQ(me.error, "");
  // Kept in a copy, because after LogOut the client no longer holds a token to check.
  const std::string token = next.social->CurrentAccessToken()->token;
  next.social->LogOut();
  EXPECT_FALSE(next.social->IsLoggedIn());
  // Logging out also overwrites the kept session with an empty string, so a later start has
  // nothing to restore.
  EXPECT_EQ(next.saved, "");
  // The provider hears of it and the token stops working.
  EXPECT_TRUE(next.RunUntil([&] { return !server.provider.provider->Verify(token).ok(); }));
}

TEST(NetSocialNetwork, SignInsThatBringNoToken) {
  struct Case {
    const char* name;
    std::vector<std::string> browser;
    std::chrono::milliseconds wait;
    bool cancelled;
    const char* error;
  };
  // `true` exits at once without opening the address. Rows that must run into the time limit have
  // a short wait, 400 ms or 1500 ms; the others end long before their 15 s.
  const Case cases[] = {
      {"the user cancels", Browser("alice", "", "--cancel"), 15s, true, ""},
      {"the browser never comes back", {"true"}, 400ms, false, "in time"},
      {"no such browser", {"/nonexistent/browser"}, 15s, false, "cannot start the browser"},
      {"wrong password, then nothing", Browser("alice", "wrong"), 1500ms, false, "in time"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server for each row, so the token count at the end belongs to this row alone.
    SocialServer server;
    Client client(server.url, c.browser, c.wait);
    ASSERT_EQ(client.Init(), "");
    const auto r = client.LogIn();
    EXPECT_FALSE(r.signedIn);
    EXPECT_EQ(r.cancelled, c.cancelled);
    // An empty expected text is found at position 0 of any string, so the cancel row accepts
    // whatever the error says.
    EXPECT_NE(r.error.find(c.error), std::string::npos) << r.error;
    EXPECT_FALSE(client.social->IsLoggedIn());
    EXPECT_EQ(client.saved, "");
    // Also catches a token that the provider issued but the game never received.
    EXPECT_EQ(server.provider.provider->TokenCount(), 0u);
  }
}

TEST(NetSocialNetwork, AnAnswerWithAnotherStateIsRefusedAndTheRightOneSignsIn) {
  SocialServer server;
  // The state ties an answer to the sign-in that asked for it. A wrong one must not end the wait,
  // or the right answer that follows would find nobody listening.
  Client c(server.url, Browser("alice", "alice-pw", "--wrong-state-first"));
  ASSERT_EQ(c.Init(), "");
  const auto r = c.LogIn();
  EXPECT_TRUE(r.signedIn) << r.error;
}

TEST(NetSocialNetwork, CancelAllDropsTheSignInUnderWay) {
  SocialServer server;
  // `true` brings no answer, so the sign-in is still pending when CancelAll is called.
  Client c(server.url, {"true"}, 500ms);
  ASSERT_EQ(c.Init(), "");
  bool called = false;
  c.social->LogIn({}, [&](const services::SocialLoginResult&) { called = true; });
  // A non-empty address shows that the sign-in is really under way before it is cancelled.
  EXPECT_FALSE(c.social->redirectUri().empty());
  c.social->CancelAll();
  EXPECT_EQ(c.social->redirectUri(), "");
  // Past the sign-in's wait: still nothing, and a new sign-in may start.
  const auto until = std::chrono::steady_clock::now() + 900ms;
  // 900 ms is longer than the 500 ms wait, so a timeout answer that had survived the cancel would
  // arrive in this time.
  c.RunUntil([&] { return std::chrono::steady_clock::now() >= until; });
  EXPECT_FALSE(called);
  // The new sign-in runs to its own time limit, which shows that it was not turned away because of
  // the cancelled one.
  EXPECT_NE(c.LogIn().error.find("in time"), std::string::npos);
}

TEST(NetSocialNetwork, AServerWithoutTheSocialNetworkFailsInitialisation) {
  relay::HttpHook other;
  other.prefix = "/v1/";
  // Having a handler is what keeps SocialServer from building its social service.
  other.handler = [](relay::HttpRequest, std::function<void(relay::HttpResponse)> reply) {
    reply({404, "{}"});
  };
  SocialServer server(other);
  Client c(server.url, {"true"});
  EXPECT_NE(c.Init().find("offers no social network"), std::string::npos);
  EXPECT_FALSE(c.social->IsInitialized());
  // After a failed Init a sign-in must still answer, with an error, and not leave its caller
  // waiting.
  EXPECT_NE(c.LogIn().error, "");
  // Graph requests before a sign-in fail, later and once.
  EXPECT_NE(c.Wait([&](auto done) { c.social->GraphRead("me?fields=name", done); }).error, "");
}

// An outside provider named by its endpoints (no metadata, no graph): the game signs in, and
// the server's check of such tokens asks the provider's userinfo endpoint.
TEST(NetSocialNetwork, AnOutsideProviderByItsEndpoints) {
  SocialServer server;
  // Built for its engine and helpers; the social client made here is replaced below.
  Client c("", Browser("alice", "alice-pw"));
  NetSocialOptions o;
  o.authorizationUrl = server.url + "/oauth/authorize";
  o.tokenUrl = server.url + "/oauth/token";
  o.scope = "openid profile";
  o.browserCommand = Browser("alice", "alice-pw");
  // The replacement gets no session callbacks, so `c.saved` stays empty in this test. It is built
  // before the old client is destroyed, and both use the same engine for that moment.
  c.social = std::make_unique<NetSocialNetwork>(c.engine, o);
  ASSERT_EQ(c.Init(), "");
  ASSERT_TRUE(c.LogIn().signedIn);
  const std::string token = c.social->CurrentAccessToken()->token;
  EXPECT_EQ(c.social->CurrentAccessToken()->userId, "1001");
  EXPECT_NE(c.Wait([&](auto done) { c.social->GraphRead("me?fields=name", done); }).error, "");

  const auto verify = social::UserInfoVerifier(server.url + "/oauth/userinfo", {});
  const auto known = verify(token);
  ASSERT_TRUE(known.ok()) << known.error().message;
  EXPECT_EQ(known.value(), "1001");
  EXPECT_EQ(verify("forged").error().code, backend::ErrorCode::SocialTokenRejected);
  EXPECT_EQ(verify("").error().code, backend::ErrorCode::SocialTokenRejected);
  // Empty text and text with a space get the same code as an unknown token.
  EXPECT_EQ(verify("a b").error().code, backend::ErrorCode::SocialTokenRejected);
  const auto unreachable = social::UserInfoVerifier("http://127.0.0.1:1/userinfo", {})(token);
  // A provider that cannot be reached has said nothing about the token, so the code is Busy and
  // not a rejection.
  EXPECT_EQ(unreachable.error().code, backend::ErrorCode::Busy);
}

// Two services on one port: each request reaches the service whose paths it names, within that
// service's body limit; other paths are the server's own.
TEST(CombinedHooks, RouteByPathWithEachPartsLimit) {
  // The reply holds the prefix and the body size, so it shows both which hook answered and that
  // the whole body arrived.
  auto hookFor = [](std::string prefix, std::size_t limit) {
    relay::HttpHook h;
    h.prefix = prefix;
    h.maxBodyBytes = limit;
    // The prefix is captured by value, because the handler runs long after hookFor has returned.
    h.handler = [prefix](relay::HttpRequest r, std::function<void(relay::HttpResponse)> reply) {
      reply({200, prefix + " " + std::to_string(r.body.size())});
    };
    return h;
  };
  relay::HttpHook graph = hookFor("/graph/", 1000);
  // One hook carries its own path test and the other only a prefix, so both ways of choosing are
  // covered.
  graph.matches = [](std::string_view path) { return path.starts_with("/graph/"); };
  SocialServer server(relay::CombineHooks({hookFor("/v1/", 100000), graph}));
  http::Fetcher fetcher;
  auto post = [&](const std::string& path, std::size_t bytes) {
    http::Request r;
    r.method = "POST";
    r.url = server.url + path;
    r.body = std::string(bytes, 'x');
    const http::Response a = fetcher.FetchAndWait(r, {});
    // The body is shown only for status 200; a refusal therefore reads as the number and a space,
    // such as "413 ".
    return std::to_string(a.status) + " " + (a.status == 200 ? a.body : "");
  };
  EXPECT_EQ(post("/v1/x", 5000), "200 /v1/ 5000");
  EXPECT_EQ(post("/graph/me", 500), "200 /graph/ 500");
  // 5000 bytes exceed this hook's 1000 but would fit the 100000 of the other, so the limits are
  // not shared.
  EXPECT_EQ(post("/graph/me", 5000), "413 ");
  EXPECT_EQ(post("/other", 1), "400 ");  // not a hook's: the server's own refusal of a body
  http::Request health;
  health.url = server.url + "/healthz";
  EXPECT_EQ(fetcher.FetchAndWait(health, {}).status, 200);
}

// Over https the server's certificate must be trusted and name the host.
TEST(NetDownloads, HttpsChecksTheCertificate) {
  relay::HttpHook files;
  files.prefix = "/d/";
  files.handler = [](relay::HttpRequest, std::function<void(relay::HttpResponse)> reply) {
    reply({200, "secret-picture"});
  };
  const testing::TestCertificate loopback({"127.0.0.1"}), elsewhere({"example.org"});
  ASSERT_FALSE(loopback.certFile().empty());
  struct Case {
    const char* name;
    // A reference, so the certificates above must outlive the table.
    const testing::TestCertificate& served;
    std::string trusted;
    bool ok;
  };
  const Case cases[] = {
      {"trusted and for this host", loopback, loopback.certFile(), true},
      {"not trusted", loopback, "", false},
      {"trusted but for another host", elsewhere, elsewhere.certFile(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SocialServer server(files, &c.served);
    engine::Engine engine;
    NetDownloadsOptions o;
    o.extraTrustFile = c.trusted;
    NetDownloads downloads(engine, o);
    std::optional<std::string> bytes, error;
    downloads.Get(
        server.url + "/d/x", [&](std::string b) { bytes = std::move(b); },
        [&](const std::string& e) { error = e; });
    const auto until = std::chrono::steady_clock::now() + kBound;
    while (!bytes && !error && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(1ms);
      engine.Tick(1.0 / 60.0);
    }
    if (c.ok) {
      // The argument of value_or is evaluated even on success, when `error` is empty, so it must
      // not use error.value(), which would throw.
      EXPECT_EQ(bytes.value_or("failed: " + error.value_or("")), "secret-picture");
    } else {
      ASSERT_TRUE(error.has_value());
      // The failure must come from TLS; an ordinary connection error would not prove that the
      // certificate was checked.
      EXPECT_NE(error->find("TLS"), std::string::npos) << *error;
    }
  }
}

TEST(NetDownloads, FetchesWithinItsBounds) {
  relay::HttpHook files;
  files.prefix = "/d/";
  files.handler = [](relay::HttpRequest r, std::function<void(relay::HttpResponse)> reply) {
    relay::HttpResponse a;
    a.contentType = "application/octet-stream";
    const std::string path = r.target;
    if (path == "/d/ok") {
      a.body = "picture-bytes";
    } else if (path == "/d/big") {
      a.body = std::string(300 * 1024, 'x');
    } else if (path == "/d/hop") {
      a.status = 302;
      // A Location without a host, which the client has to resolve against the address it asked.
      a.headers = {{"Location", "/d/ok"}};
    } else if (path == "/d/loop") {
      a.status = 302;
      a.headers = {{"Location", "/d/loop"}};
    } else if (path == "/d/ftp") {
      a.status = 301;
      a.headers = {{"Location", "ftp://127.0.0.1/x"}};
    } else {
      a.status = 404;
    }
    reply(std::move(a));
  };
  SocialServer server(files);
  engine::Engine engine;
  NetDownloadsOptions o;
  // 256 KiB, below the 300 KiB that "/d/big" serves.
  o.maxBytes = 256 * 1024;
  // "/d/hop" needs one redirect and passes; "/d/loop" points to itself and so exceeds any limit.
  o.maxRedirects = 3;
  NetDownloads downloads(engine, o);
  struct Case {
    std::string url;
    // Each row sets either this or `error`; the null pointer selects the branch after the wait.
    const char* body;   // expected bytes, or
    const char* error;  // expected part of the failure
  };
  const Case cases[] = {
      {server.url + "/d/ok", "picture-bytes", nullptr},
      {server.url + "/d/hop", "picture-bytes", nullptr},
      {server.url + "/d/big", nullptr, "too large"},
      {server.url + "/d/loop", nullptr, "too many redirects"},
      {server.url + "/d/ftp", nullptr, "not http or https"},
      {server.url + "/d/none", nullptr, "404"},
      {"file:///etc/passwd", nullptr, "only http"},
      {"http://127.0.0.1:1/x", nullptr, "connect"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    std::optional<std::string> bytes, error;
    downloads.Get(
        c.url, [&](std::string b) { bytes = std::move(b); },
        [&](const std::string& e) { error = e; });
    const auto until = std::chrono::steady_clock::now() + kBound;
    while (!bytes && !error && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(1ms);
      engine.Tick(1.0 / 60.0);
    }
    if (c.body) {
      EXPECT_EQ(bytes.value_or("(none) " + error.value_or("")), c.body);
    } else {
      ASSERT_TRUE(error.has_value());
      EXPECT_NE(error->find(c.error), std::string::npos) << *error;
    }
  }
  // A cancelled download never answers.
  bool answered = false;
  downloads.Get(
      server.url + "/d/ok", [&](std::string) { answered = true; },
      [&](const std::string&) { answered = true; });
  // Called before any tick has run for this download, so its answer cannot have been delivered
  // through the engine yet.
  downloads.CancelAll();
  // Keeps ticking for at least 200 ms, so that an answer which was not dropped has time to show
  // up.
  for (int i = 0; i < 200; ++i) {
    std::this_thread::sleep_for(1ms);
    engine.Tick(1.0 / 60.0);
  }
  EXPECT_FALSE(answered);
}

}  // namespace
}  // namespace kestrova::net
