// Signing in end to end: kestrova-server on a free loopback port with a data folder of its own,
// and `kestrova --headless --server` runs that register an e-mail account, sign out, and sign in
// with the same credentials from another data folder (another device): the same player, name and
// coins come back. A wrong password is refused with the login screen's notice, and a signed-out
// device starts over as a new guest.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "tests/multidevice/child_process.h"

namespace kestrova::multidevice {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kSecret = "sign-in-process-secret-0123456789abcdef";

struct GameRun {
  int exit = -1;
  std::string out;
  std::string err;
};

struct SignedIn {
  std::string player;
  std::string name;
  int coins = 0;
  bool newAccount = false;
};

std::optional<SignedIn> ParseSignedIn(const std::string& out) {
  static const std::regex line(
      "signed in: player ([0-9A-F]+), name ([^,]*), coins (-?[0-9]+)(, "
      "new account)?");
  std::smatch m;
  if (!std::regex_search(out, m, line)) return std::nullopt;
  return SignedIn{m[1].str(), m[2].str(), std::stoi(m[3].str()), m[4].matched};
}

class SignInProcesses : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device entropy;
    folder_ = fs::temp_directory_path() /
              ("kestrova-sign-in-" + std::to_string(getpid()) + "-" + std::to_string(entropy()));
    fs::create_directories(folder_);
    std::ofstream(folder_ / "server.conf") << "token_secret = " << kSecret << "\n"
                                           << "drain_timeout_seconds = 2\n";
    server_ = std::make_unique<Child>(
        std::vector<std::string>{KESTROVA_SERVER_BINARY, "--config",
                                 (folder_ / "server.conf").string(), "--data-dir",
                                 (folder_ / "server").string(), "--listen", "127.0.0.1:0"},
        folder_ / "server.out", folder_ / "server.err");
    ASSERT_TRUE(server_->started());
    const std::regex listening("listening on 127\\.0\\.0\\.1:([0-9]+)");
    std::smatch found;
    std::string log;
    ASSERT_TRUE(WaitUntil(Clock::now() + 10s, [&] {
      log = server_->out() + server_->err();
      return std::regex_search(log, found, listening) || server_->Poll();
    }));
    ASSERT_EQ(found.size(), 2u) << "the server did not start:\n" << log;
    url_ = "ws://127.0.0.1:" + found[1].str();
  }
  void TearDown() override {
    server_.reset();
    if (!HasFailure()) fs::remove_all(folder_);
  }

  // One run of the game on the device of that data folder.
  GameRun Game(const std::string& device, std::vector<std::string> options,
               const std::string& logLevel = "warn") {
    const fs::path data = folder_ / device;
    fs::create_directories(data);
    std::vector<std::string> args = {KESTROVA_GAME_BINARY, "--headless",  "--server",    url_,
                                     "--data-dir",         data.string(), "--log-level", logLevel};
    args.insert(args.end(), options.begin(), options.end());
    const auto tag = std::to_string(runs_++);
    Child game(args, folder_ / ("game" + tag + ".out"), folder_ / ("game" + tag + ".err"));
    GameRun run;
    if (!game.started()) return run;
    WaitUntil(Clock::now() + 60s, [&] { return game.Poll().has_value(); });
    run.exit = game.Poll().value_or(-1);
    run.out = game.out();
    run.err = game.err();
    return run;
  }

  fs::path folder_;
  std::unique_ptr<Child> server_;
  std::string url_;
  int runs_ = 0;
};

TEST_F(SignInProcesses, AnEmailAccountComesBackOnAnotherDeviceWithItsRecord) {
  const GameRun registered =
      Game("phone", {"--register", "--email", "ann@example.com", "--password", "secret1",
                     "--nickname", "Ann", "--sign-out"});
  ASSERT_EQ(registered.exit, 0) << registered.out << registered.err;
  const auto first = ParseSignedIn(registered.out);
  ASSERT_TRUE(first) << registered.out;
  EXPECT_TRUE(first->newAccount);
  EXPECT_EQ(first->name, "Ann");
  EXPECT_EQ(first->coins, 5000);
  EXPECT_NE(registered.out.find("signed out"), std::string::npos) << registered.out;
  // Credentials are never written to the log, whatever its level.
  EXPECT_EQ((registered.out + registered.err).find("secret1"), std::string::npos);

  const GameRun tablet = Game("tablet", {"--email", "ann@example.com", "--password", "secret1"});
  ASSERT_EQ(tablet.exit, 0) << tablet.out << tablet.err;
  const auto again = ParseSignedIn(tablet.out);
  ASSERT_TRUE(again) << tablet.out;
  EXPECT_FALSE(again->newAccount);
  EXPECT_EQ(again->player, first->player);
  EXPECT_EQ(again->name, "Ann");
  EXPECT_EQ(again->coins, 5000);

  // That device remembers its account: another one on the command line is refused until it
  // signs out.
  const GameRun other = Game("tablet", {"--email", "bob@example.com", "--password", "secret1"});
  EXPECT_EQ(other.exit, 2) << other.out << other.err;
  EXPECT_NE(other.err.find("sign it out first"), std::string::npos) << other.err;

  // A later start of that device signs in by itself, with the remembered credentials.
  const GameRun later = Game("tablet", {"--sign-out"});
  ASSERT_EQ(later.exit, 0) << later.out << later.err;
  const auto remembered = ParseSignedIn(later.out);
  ASSERT_TRUE(remembered) << later.out;
  EXPECT_EQ(remembered->player, first->player);

  // The phone signed out: its next start is a new guest.
  const GameRun guest = Game("phone", {"--sign-out"});
  ASSERT_EQ(guest.exit, 0) << guest.out << guest.err;
  const auto fresh = ParseSignedIn(guest.out);
  ASSERT_TRUE(fresh) << guest.out;
  EXPECT_TRUE(fresh->newAccount);
  EXPECT_NE(fresh->player, first->player);
  EXPECT_TRUE(std::regex_match(fresh->name, std::regex("Guest[0-8]{6}"))) << fresh->name;
}

TEST_F(SignInProcesses, RefusalsAreSaidAndSignNothingIn) {
  ASSERT_EQ(Game("phone", {"--register", "--email", "bob@example.com", "--password", "secret1",
                           "--nickname", "Bob"})
                .exit,
            0);
  struct Case {
    const char* name;
    std::vector<std::string> options;
    const char* said;
  };
  const Case cases[] = {
      {"wrong password", {"--email", "bob@example.com", "--password", "secret2"}, "refused"},
      {"taken address",
       {"--register", "--email", "bob@example.com", "--password", "secret1", "--nickname", "B"},
       "registration refused"},
      {"invalid address",
       {"--register", "--email", "Bob@example.com", "--password", "secret1", "--nickname", "B"},
       "Invalid input specified"},
  };
  int device = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const GameRun run = Game("other" + std::to_string(device++), c.options);
    EXPECT_EQ(run.exit, 1) << run.out << run.err;
    EXPECT_NE(run.err.find(c.said), std::string::npos) << run.err;
    EXPECT_FALSE(ParseSignedIn(run.out)) << run.out;
  }
  const GameRun known = Game("other9", {"--recover", "bob@example.com"});
  EXPECT_EQ(known.exit, 0) << known.out << known.err;
  EXPECT_NE(known.out.find("Email sent to your address. Check your inbox"), std::string::npos)
      << known.out;
  const GameRun unknown = Game("other9", {"--recover", "nobody@example.com"});
  EXPECT_EQ(unknown.exit, 1) << unknown.out << unknown.err;
  EXPECT_NE(unknown.out.find("Account with specified email doesn't exist"), std::string::npos)
      << unknown.out;
}

}  // namespace
}  // namespace kestrova::multidevice
