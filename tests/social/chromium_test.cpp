// The sign-in through a real browser: headless Chromium, driven over the DevTools protocol
// (a WebSocket, Boost.Beast), loads the provider's login page on a kestrova-server in this
// process, fills the form and submits it, and follows the redirect to the game's loopback
// listener; the game's network social client then holds a token and reads the user's name.
//
// Chromium runs with --no-sandbox only when the test runs as root (its sandbox refuses root).
// When Chromium cannot start here, the test fails and says why: it is never skipped.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "platform/engine/engine.h"
#include "platform/net/net_social_network.h"
#include "server/relay/room_server.h"
#include "server/social/social_service.h"
#include "tests/social/social_fixture.h"

extern char** environ;

namespace kestrova::net {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace websocket = beast::websocket;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr auto kStartBound = 30s;
constexpr auto kStepBound = 20s;

std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// A headless Chromium of its own: a fresh profile folder, DevTools on a free port, its own
// process group, stopped (the whole group) when the test ends.
class HeadlessChromium {
 public:
  HeadlessChromium() {
    char pattern[] = "/tmp/kestrova-chromium-XXXXXX";
    if (!mkdtemp(pattern)) {
      error_ = "cannot make a profile folder";
      return;
    }
    folder_ = pattern;
    std::vector<std::string> args{"chromium",
                                  "--headless",
                                  "--disable-gpu",
                                  "--disable-dev-shm-usage",
                                  "--no-first-run",
                                  "--no-default-browser-check",
                                  "--disable-extensions",
                                  "--remote-debugging-port=0",
                                  "--user-data-dir=" + folder_.string()};
    // Chromium's sandbox does not run as root (CI containers): only then it goes.
    if (geteuid() == 0) args.push_back("--no-sandbox");
    args.push_back("about:blank");
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    const std::string log = (folder_ / "stderr.log").string();
    posix_spawn_file_actions_addopen(&files, STDERR_FILENO, log.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&files, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
    const int rc = posix_spawnp(&pid_, "chromium", &files, &attributes, argv.data(), environ);
    posix_spawn_file_actions_destroy(&files);
    posix_spawnattr_destroy(&attributes);
    if (rc != 0) {
      pid_ = 0;
      error_ = std::string("cannot run chromium (the Debian package chromium, scripts/deps.sh): ") +
               std::strerror(rc);
      return;
    }
    // DevTools writes its port (and the browser's path) into the profile folder when it listens.
    const auto until = Clock::now() + kStartBound;
    const auto file = folder_ / "DevToolsActivePort";
    while (Clock::now() < until) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = 0;
        error_ = "chromium exited at start: " + Tail();
        return;
      }
      std::istringstream lines(ReadFile(file));
      int port = 0;
      if (lines >> port && port > 0) {
        port_ = static_cast<std::uint16_t>(port);
        return;
      }
      std::this_thread::sleep_for(50ms);
    }
    error_ = "chromium did not open DevTools in time: " + Tail();
  }

  ~HeadlessChromium() {
    if (pid_ > 0) {
      kill(-pid_, SIGTERM);
      const auto until = Clock::now() + 5s;
      int status = 0;
      while (waitpid(pid_, &status, WNOHANG) == 0 && Clock::now() < until)
        std::this_thread::sleep_for(20ms);
      if (waitpid(pid_, &status, WNOHANG) == 0) {
        kill(-pid_, SIGKILL);
        waitpid(pid_, &status, 0);
      }
    }
    std::error_code ec;
    if (!folder_.empty()) std::filesystem::remove_all(folder_, ec);
  }

  const std::string& error() const { return error_; }
  std::uint16_t port() const { return port_; }
  std::string Tail() const {
    const std::string text = ReadFile(folder_ / "stderr.log");
    return text.size() > 2000 ? text.substr(text.size() - 2000) : text;
  }

 private:
  std::filesystem::path folder_;
  pid_t pid_ = 0;
  std::uint16_t port_ = 0;
  std::string error_;
};

// One page of the browser over the DevTools protocol. Reads wait at most a second at a time,
// so every step ends by its own bound.
class DevToolsPage {
 public:
  explicit DevToolsPage(std::uint16_t port) : ws_(ioc_) {
    // The page Chromium opened at start.
    tcp::resolver resolver(ioc_);
    tcp::socket socket(ioc_);
    asio::connect(socket, resolver.resolve("127.0.0.1", std::to_string(port)));
    bhttp::request<bhttp::empty_body> list(bhttp::verb::get, "/json/list", 11);
    list.set(bhttp::field::host, "127.0.0.1");
    bhttp::write(socket, list);
    beast::flat_buffer buffer;
    bhttp::response<bhttp::string_body> answer;
    bhttp::read(socket, buffer, answer);
    std::string path;
    for (const json& target : json::parse(answer.body()))
      if (target.value("type", "") == "page") {
        const std::string url = target.value("webSocketDebuggerUrl", "");
        path = url.substr(url.find("/devtools/"));
        break;
      }
    if (path.empty()) throw std::runtime_error("chromium shows no page: " + answer.body());
    asio::connect(ws_.next_layer(), resolver.resolve("127.0.0.1", std::to_string(port)));
    timeval wait{1, 0};
    setsockopt(ws_.next_layer().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    ws_.handshake("127.0.0.1:" + std::to_string(port), path);
  }

  // A command and its result (or the protocol's error), within the step's bound.
  json Call(const std::string& method, json params = json::object()) {
    const int id = ++next_;
    ws_.write(asio::buffer(json{{"id", id}, {"method", method}, {"params", params}}.dump()));
    const auto until = Clock::now() + kStepBound;
    while (Clock::now() < until) {
      beast::flat_buffer buffer;
      beast::error_code ec;
      ws_.read(buffer, ec);
      if (ec == beast::error::timeout || ec == asio::error::would_block ||
          ec == asio::error::try_again)
        continue;
      if (ec) throw std::runtime_error("DevTools connection: " + ec.message());
      const json message = json::parse(beast::buffers_to_string(buffer.data()), nullptr, false);
      if (message.is_object() && message.value("id", 0) == id) return message;
    }
    throw std::runtime_error("DevTools did not answer " + method + " in time");
  }

  // The value of a JavaScript expression in the page.
  json Evaluate(const std::string& expression) {
    const json r = Call("Runtime.evaluate", {{"expression", expression}, {"returnByValue", true}});
    return r.contains("result") && r["result"].contains("result")
               ? r["result"]["result"].value("value", json())
               : json();
  }

  // Polls an expression until it is true, within the step's bound.
  bool WaitFor(const std::string& expression) {
    const auto until = Clock::now() + kStepBound;
    while (Clock::now() < until) {
      if (Evaluate(expression) == true) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

 private:
  asio::io_context ioc_;
  websocket::stream<tcp::socket> ws_;
  int next_ = 0;
};

TEST(RealBrowser, HeadlessChromiumSignsTheGameInThroughTheLoginPage) {
  // The provider on a server in this process.
  social::testing::ProviderFixture provider;
  social::SocialService service(provider.provider);
  relay::ServerOptions options;
  options.serveRooms = false;
  options.chat.enabled = false;
  options.tokenSecret = std::string(32, 'k');
  options.http = service.Hook();
  relay::RoomServer server(options);
  const auto port = server.Start();
  ASSERT_TRUE(port.ok()) << port.error().message;
  const std::string serverUrl = "http://127.0.0.1:" + std::to_string(port.value());

  HeadlessChromium chromium;
  ASSERT_EQ(chromium.error(), "") << "headless Chromium cannot start here";

  // The game's client opens "the browser" with the authorization address: here that hands the
  // address to the test, which shows it in Chromium.
  const std::filesystem::path handOver =
      std::filesystem::temp_directory_path() / ("kestrova-hand-over-" + std::to_string(getpid()));
  std::filesystem::remove(handOver);
  engine::Engine engine;
  NetSocialOptions o;
  o.providerUrl = serverUrl;
  o.browserCommand = {KESTROVA_SCRIPTED_BROWSER, "--hand-over", handOver.string()};
  o.loginWait = 60s;
  NetSocialNetwork social(engine, o);
  auto runUntil = [&engine](const std::function<bool()>& done) {
    const auto until = Clock::now() + kStepBound;
    while (!done()) {
      if (Clock::now() >= until) return false;
      std::this_thread::sleep_for(2ms);
      engine.Tick(1.0 / 60.0);
    }
    return true;
  };
  std::optional<std::string> initError;
  social.Init([&](const std::string& e) { initError = e; }, nullptr);
  ASSERT_TRUE(runUntil([&] { return initError.has_value(); }));
  ASSERT_EQ(*initError, "");

  std::optional<services::SocialLoginResult> login;
  social.LogIn({"public_profile"}, [&](const services::SocialLoginResult& r) { login = r; });
  ASSERT_TRUE(runUntil([&] { return std::filesystem::exists(handOver); }));
  const std::string authorizeUrl = ReadFile(handOver);
  std::filesystem::remove(handOver);
  ASSERT_TRUE(authorizeUrl.starts_with(serverUrl + "/oauth/authorize?")) << authorizeUrl;

  // Chromium does what a person does: open the page, type, press the button.
  std::unique_ptr<DevToolsPage> page;
  ASSERT_NO_THROW(page = std::make_unique<DevToolsPage>(chromium.port())) << chromium.Tail();
  page->Call("Page.enable");
  page->Call("Page.navigate", {{"url", authorizeUrl}});
  ASSERT_TRUE(page->WaitFor("document.getElementById('signin') !== null"))
      << "the login page did not load";
  EXPECT_EQ(page->Evaluate("document.title"), "Sign in");
  page->Evaluate(
      "document.getElementById('login').value = 'alice';"
      "document.getElementById('password').value = 'alice-pw';"
      "document.getElementById('signin').click(); true");

  // The redirect reaches the game's listener, which shows its page in the browser.
  ASSERT_TRUE(runUntil([&] { return login.has_value(); })) << "the game heard nothing";
  ASSERT_TRUE(login->signedIn) << login->error;
  EXPECT_TRUE(page->WaitFor("document.title === 'Signed in'"));
  EXPECT_TRUE(page->WaitFor("location.href.startsWith('http://127.0.0.1:')"));
  ASSERT_TRUE(social.CurrentAccessToken().has_value());
  EXPECT_EQ(social.CurrentAccessToken()->userId, "1001");

  std::optional<services::SocialAnswer> name;
  social.GraphRead("me?fields=name", [&](const services::SocialAnswer& a) { name = a; });
  ASSERT_TRUE(runUntil([&] { return name.has_value(); }));
  ASSERT_EQ(name->error, "");
  EXPECT_EQ(json::parse(name->raw).at("name"), "Alice <Ann> & Co");
  server.Stop();
}

}  // namespace
}  // namespace kestrova::net
