// kestrova-server as an operator runs it with a users file: its --hash-password helper makes the
// file's hashes, the game's network clients sign in through its social network with a scripted
// browser, and its backend takes the provider's tokens for social sign-in and linking while it
// refuses forged and revoked ones. Bad social settings stop the start with a message.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/engine/engine.h"
#include "platform/net/net_backend_client.h"
#include "platform/net/net_social_network.h"
#include "tests/server/server_process.h"

namespace kestrova::net {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct ProgramRun {
  int exit = -1;
  std::string output;
};

// A command's output (standard output and error) and exit code.
ProgramRun RunProgram(const std::string& command) {
  ProgramRun r;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return r;
  char buffer[4096];
  std::size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) r.output.append(buffer, n);
  const int status = ::pclose(pipe);
  r.exit = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

// The server program with `input` on its standard input.
ProgramRun RunServer(const std::string& arguments, const std::string& input = "") {
  return RunProgram("printf '%s' '" + input + "' | " + KESTROVA_SERVER_BINARY + " " + arguments +
                    " 2>&1");
}

class Folder {
 public:
  Folder() {
    char pattern[] = "/tmp/kestrova-social-XXXXXX";
    path_ = ::mkdtemp(pattern);
  }
  ~Folder() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }
  std::string Write(const std::string& name, const std::string& text) const {
    std::ofstream(path_ / name) << text;
    return (path_ / name).string();
  }

 private:
  std::filesystem::path path_;
};

// The server program on a free port; SIGTERM, then SIGKILL, when the test ends.
class ServerProgram {
 public:
  ServerProgram(const Folder& folder, const std::string& users)
      : process_(folder.path(),
                 {"--data-dir", (folder / "data").string(), "--social-users", users}),
        port_(process_.Port().value_or(0)) {}
  ~ServerProgram() { process_.Terminate(10s); }  // the process kills it if it is still there
  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string Log() const { return process_.Log(); }

 private:
  backend::testing::ServerProcess process_;
  int port_ = 0;
};

bool RunUntil(engine::Engine& engine, const std::function<bool()>& done) {
  const auto until = Clock::now() + 20s;
  while (!done()) {
    if (Clock::now() >= until) return false;
    std::this_thread::sleep_for(1ms);
    engine.Tick(1.0 / 60.0);
  }
  return true;
}

std::string HashOf(const std::string& password) {
  const ProgramRun r = RunServer("--hash-password", password + "\n");
  EXPECT_EQ(r.exit, 0) << r.output;
  std::string hash = r.output.substr(0, r.output.find('\n'));
  EXPECT_TRUE(hash.starts_with("$argon2id$")) << r.output;
  return hash;
}

TEST(SocialServerProgram, TheBackendSignsInWithTheProvidersTokensOnly) {
  Folder folder;
  const std::string alice = HashOf("alice-pw"), bob = HashOf("bob-pw");
  EXPECT_NE(alice, HashOf("alice-pw"));  // salted: the same password never hashes the same
  const std::string users =
      folder.Write("users.json",
                   R"({"users":[{"id":"1001","login":"alice","name":"Alice","password_hash":")" +
                       alice + R"(","friends":["1002"]},{"id":"1002","login":"bob","name":"Bob",)" +
                       R"("password_hash":")" + bob + "\"}]}");
  ServerProgram server(folder, users);
  ASSERT_GT(server.port(), 0) << server.Log();
  EXPECT_NE(server.Log().find("services rooms backend chat social"), std::string::npos)
      << server.Log();

  engine::Engine engine;
  auto signIn = [&](const std::string& login, const std::string& password) {
    NetSocialOptions o;
    o.providerUrl = server.url();
    o.browserCommand = {KESTROVA_SCRIPTED_BROWSER, login, password};
    auto social = std::make_unique<NetSocialNetwork>(engine, o);
    std::optional<std::string> init;
    social->Init([&](const std::string& e) { init = e; }, nullptr);
    EXPECT_TRUE(RunUntil(engine, [&] { return init.has_value(); }));
    std::optional<services::SocialLoginResult> done;
    social->LogIn({"public_profile"}, [&](const services::SocialLoginResult& r) { done = r; });
    EXPECT_TRUE(RunUntil(engine, [&] { return done.has_value(); }));
    EXPECT_TRUE(done && done->signedIn) << (done ? done->error : "no answer");
    return social;
  };
  const auto aliceSocial = signIn("alice", "alice-pw");
  ASSERT_TRUE(aliceSocial->IsLoggedIn());
  const std::string aliceToken = aliceSocial->CurrentAccessToken()->token;

  NetBackendClient backend(engine, server.url());
  struct Outcome {
    bool ok = false;
    services::LoginResult result;
    std::string code;
  };
  auto socialLogin = [&](const std::string& token, bool create) {
    std::optional<Outcome> out;
    backend.LoginWithSocialToken(
        "4E5A1", token, create,
        [&](services::LoginResult r) {
          out = Outcome{true, r, ""};
        },
        [&](const services::ServiceError& e) {
          out = Outcome{false, {}, e.code};
        });
    EXPECT_TRUE(RunUntil(engine, [&] { return out.has_value(); }));
    return out.value_or(Outcome{});
  };
  const Outcome created = socialLogin(aliceToken, true);
  ASSERT_TRUE(created.ok) << created.code;
  EXPECT_TRUE(created.result.newlyCreated);
  const Outcome again = socialLogin(aliceToken, false);
  ASSERT_TRUE(again.ok);
  EXPECT_FALSE(again.result.newlyCreated);
  EXPECT_EQ(again.result.playerId, created.result.playerId);
  EXPECT_EQ(socialLogin("forged-token", true).code, "SocialTokenRejected");

  // A guest links bob's social account; bob's sign-in then reaches the guest's account.
  std::optional<services::LoginResult> guest;
  backend.LoginWithDeviceKey(
      "4E5A1", "device-key-1", true, [&](services::LoginResult r) { guest = r; }, nullptr);
  ASSERT_TRUE(RunUntil(engine, [&] { return guest.has_value(); }));
  const auto bobSocial = signIn("bob", "bob-pw");
  std::optional<bool> linked;
  backend.LinkSocialAccount(
      bobSocial->CurrentAccessToken()->token, true, [&] { linked = true; },
      [&](const services::ServiceError&) { linked = false; });
  ASSERT_TRUE(RunUntil(engine, [&] { return linked.has_value(); }));
  EXPECT_TRUE(*linked);
  const Outcome asBob = socialLogin(bobSocial->CurrentAccessToken()->token, false);
  ASSERT_TRUE(asBob.ok);
  EXPECT_EQ(asBob.result.playerId, guest->playerId);

  // Signing out at the network revokes the token: the backend refuses it from then on.
  aliceSocial->LogOut();
  bool refused = false;
  for (int i = 0; i < 50 && !refused; ++i) {
    refused = socialLogin(aliceToken, false).code == "SocialTokenRejected";
    if (!refused) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(refused);
}

TEST(SocialServerProgram, BadSocialSettingsStopTheStart) {
  Folder folder;
  const std::string plain =
      folder.Write("plain.json", R"({"users":[{"id":"a","password_hash":"hunter2"}]})");
  const std::string both = folder.Write(
      "both.conf", "social_users = " + plain + "\nsocial_external_userinfo_url = https://x/\n");
  struct Case {
    std::string arguments;
    const char* message;
  };
  const Case cases[] = {
      {"--services social", "the social service needs a users file"},
      {"--social-users " + plain, "must be an Argon2id hash"},
      {"--config " + both, "exclude each other"},
      {"--services rooms,friends", "unknown service 'friends'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments);
    const ProgramRun r =
        RunServer(c.arguments + " --listen 127.0.0.1:0 --data-dir " + (folder / "data").string());
    EXPECT_EQ(r.exit, 2) << r.output;
    EXPECT_NE(r.output.find(c.message), std::string::npos) << r.output;
  }
  EXPECT_EQ(RunServer("--hash-password", "").exit, 2);
}

}  // namespace
// The game program itself signs in socially (kestrova --headless --social) through the server's
// social network with the scripted browser as its browser, and a guest who links the social
// account from the menu gets the linking reward on the server.
TEST(SocialServerProgram, TheGameSignsInSociallyAndALinkedGuestGetsItsReward) {
  Folder folder;
  const std::string hash = HashOf("alice-pw");
  const std::string users = folder.Write(
      "users.json", R"({"users":[{"id":"1001","login":"alice","name":"Alice","password_hash":")" +
                        hash + R"("},{"id":"1002","login":"bob","name":"Bob","password_hash":")" +
                        hash + "\"}]}");
  ServerProgram server(folder, users);
  ASSERT_GT(server.port(), 0) << server.Log();
  auto game = [&](const std::string& device, const std::string& login, const std::string& options) {
    const auto data = folder / device;
    std::filesystem::create_directories(data);
    std::ofstream(data / "kestrova.conf")
        << "social_browser = \"" << KESTROVA_SCRIPTED_BROWSER << "\" " << login << " alice-pw\n"
        << "social_login_wait_seconds = 30\n";
    return RunProgram(std::string(KESTROVA_GAME_BINARY) +
                      " --headless --server ws://127.0.0.1:" + std::to_string(server.port()) +
                      " --data-dir " + data.string() + " --log-level warn " + options + " 2>&1");
  };
  const ProgramRun social = game("phone", "alice", "--social");
  ASSERT_EQ(social.exit, 0) << social.output;
  EXPECT_NE(social.output.find("name Alice, coins 20000, new account"), std::string::npos)
      << social.output;
  EXPECT_EQ(social.output.find("alice-pw"), std::string::npos);  // never in the log

  const ProgramRun linked = game("tablet", "bob", "--link-social");
  ASSERT_EQ(linked.exit, 0) << linked.output;
  EXPECT_NE(linked.output.find("coins 5000, new account"), std::string::npos) << linked.output;
  EXPECT_NE(linked.output.find("linked: coins 20000"), std::string::npos) << linked.output;

  // The reward is on the server: the next start signs in socially by itself and reads it there.
  const ProgramRun again = game("tablet", "bob", "--sign-out");
  ASSERT_EQ(again.exit, 0) << again.output;
  EXPECT_NE(again.output.find("name Bob, coins 20000"), std::string::npos) << again.output;
}

}  // namespace kestrova::net
