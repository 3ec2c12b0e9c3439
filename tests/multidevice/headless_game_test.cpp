// Whole online matches between game programs: kestrova-server on a free loopback port, and two to
// four `kestrova --headless --server` processes, each with its own data folder (its own device
// account and backend file), that find each other through a public search or a private code,
// play with their scripted players to the results window and print the finish order, their
// place and their coins. Matchmaking keeps real time; the match runs faster than real time.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "tests/multidevice/child_process.h"
#include "tests/multidevice/harness.h"

namespace kestrova::multidevice {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kSecret = "headless-game-secret-0123456789abcdef";
constexpr int kStartCoinsOfAGuest = 5000;
constexpr int kStake = 500;
// Forty times real time: a device whose match starts a few milliseconds after the others is
// behind them by forty times that, longer than a scripted player's think, so the rolls of the
// human after the computers' turns reach it before it has played those turns itself.
constexpr const char* kSpeed = "40";
constexpr auto kBound = 180s;

struct HeadlessCase {
  const char* name;
  int players;
  int table;        // public: seats of the table; 0: private room
  int startWith;    // private: the creator starts once this many are in
  int seats;        // seats of the match, computer players included
  int killed = -1;  // the player whose process is killed once the match is on
};
void PrintTo(const HeadlessCase& c, std::ostream* os) {
  *os << c.name;
}

const HeadlessCase kCases[] = {
    {"PublicTwo", 2, 2, 0, 2},   {"PublicThreeAndABot", 3, 4, 0, 4},
    {"PublicFour", 4, 4, 0, 4},  {"PublicTwoAndTwoBots", 2, 4, 0, 4},
    {"PrivateTwo", 2, 0, 2, 2},  {"PrivateThree", 3, 0, 3, 3},
    {"PrivateFour", 4, 0, 4, 4}, {"PublicFourOneKilledMidMatch", 4, 4, 0, 4, 2},
};

struct Printed {
  int place = 0;
  int seats = 0;
  std::string me;
  std::vector<std::string> order;
  int coinsBefore = 0;
  int coinsAfter = 0;
};

std::optional<Printed> ParseResult(const std::string& out) {
  static const std::regex line(
      "finished, place ([0-9-]+) of ([0-9]+), me ([0-9A-F]+), order ([0-9A-Z_ ]+), [0-9]+ s of "
      "play, coins ([0-9]+) -> (-?[0-9]+)");
  std::smatch m;
  if (!std::regex_search(out, m, line)) return std::nullopt;
  Printed p;
  p.place = m[1].str() == "-" ? 0 : std::stoi(m[1].str());
  p.seats = std::stoi(m[2].str());
  p.me = m[3].str();
  std::istringstream ids(m[4].str());
  for (std::string id; ids >> id;) p.order.push_back(id);
  p.coinsBefore = std::stoi(m[5].str());
  p.coinsAfter = std::stoi(m[6].str());
  return p;
}

class HeadlessGames : public ::testing::TestWithParam<HeadlessCase> {
 protected:
  void SetUp() override {
    std::random_device entropy;
    folder_ = fs::temp_directory_path() /
              ("kestrova-headless-" + std::to_string(getpid()) + "-" + std::to_string(entropy()));
    fs::create_directories(folder_);
  }
  void TearDown() override {
    if (!HasFailure()) fs::remove_all(folder_);
  }
  fs::path folder_;
};

TEST_P(HeadlessGames, FindEachOtherAndPlayToTheSameFinishOrder) {
  const HeadlessCase& c = GetParam();
  const auto until = Clock::now() + kBound;
  std::ofstream(folder_ / "server.conf") << "token_secret = " << kSecret << "\n"
                                         << "drain_timeout_seconds = 2\n";
  // Its own data folder: the accounts of one run must not meet another's, nor the user's.
  Child server(
      {KESTROVA_SERVER_BINARY, "--config", (folder_ / "server.conf").string(), "--data-dir",
       (folder_ / "server").string(), "--listen", "127.0.0.1:0", "--log-level", "info"},
      folder_ / "server.out", folder_ / "server.err");
  ASSERT_TRUE(server.started());
  const std::regex listening("listening on 127\\.0\\.0\\.1:([0-9]+)");
  std::smatch found;
  std::string log;
  ASSERT_TRUE(WaitUntil(Clock::now() + 10s, [&] {
    log = server.out() + server.err();
    return std::regex_search(log, found, listening) || server.Poll();
  }));
  ASSERT_EQ(found.size(), 2u) << "the server did not start:\n" << log;
  const std::string url = "ws://127.0.0.1:" + found[1].str();

  // One after the other, each once the one before is in its room, so that the first creates the
  // room and the others find it (two searches that start together may both create one).
  std::vector<std::unique_ptr<Child>> games;
  std::string code;
  for (int i = 0; i < c.players; ++i) {
    const fs::path data = folder_ / ("player" + std::to_string(i));
    fs::create_directories(data);
    std::ofstream(data / "kestrova.conf") << "token_secret = " << kSecret << "\n";
    std::vector<std::string> args = {KESTROVA_GAME_BINARY,
                                     "--headless",
                                     "--server",
                                     url,
                                     "--data-dir",
                                     data.string(),
                                     "--mode",
                                     "quick",
                                     "--speed",
                                     kSpeed,
                                     "--seed",
                                     std::to_string(100 + i),
                                     "--log-level",
                                     "warn"};
    if (c.table > 0) {
      args.insert(args.end(), {"--table", std::to_string(c.table)});
    } else if (i == 0) {
      args.insert(args.end(), {"--private", "create", "--start-with", std::to_string(c.startWith)});
    } else {
      args.insert(args.end(), {"--private", code});
    }
    games.push_back(std::make_unique<Child>(args, data / "out.txt", data / "err.txt"));
    ASSERT_TRUE(games.back()->started());
    Child& game = *games.back();
    std::smatch room;
    std::string out;
    ASSERT_TRUE(WaitUntil(Clock::now() + 20s,
                          [&] {
                            out = game.out();
                            return std::regex_search(out, room, std::regex("room ([^\\n]+)\\n")) ||
                                   game.Poll();
                          }))
        << "player " << i << " found no room:\n"
        << game.err();
    ASSERT_EQ(room.size(), 2u) << "player " << i << " ended:\n" << out << game.err();
    if (i == 0 && c.table == 0) code = room[1].str();
  }
  if (c.table == 0) {
    EXPECT_TRUE(std::regex_match(code, std::regex("[0-9]{4}"))) << code;
  }

  if (c.killed >= 0) {
    Child& victim = *games[static_cast<std::size_t>(c.killed)];
    ASSERT_TRUE(WaitUntil(Clock::now() + 30s, [&] {
      return victim.out().find("match\n") != std::string::npos || victim.Poll();
    }));
    std::this_thread::sleep_for(500ms);  // a few turns into the match
    victim.Signal(SIGKILL);
  }
  const bool allEnded = WaitUntil(until, [&] {
    bool all = true;
    for (auto& g : games) all = g->Poll().has_value() && all;
    return all;
  });
  ASSERT_TRUE(allEnded) << "still running after " << kBound.count() << " s";

  std::vector<Printed> results;
  for (int i = 0; i < c.players; ++i) {
    Child& g = *games[static_cast<std::size_t>(i)];
    SCOPED_TRACE("player " + std::to_string(i) + ":\n" + g.out() + g.err());
    if (i == c.killed) {
      EXPECT_EQ(g.Poll(), 128 + SIGKILL);
      continue;
    }
    ASSERT_EQ(g.Poll(), 0);
    auto printed = ParseResult(g.out());
    ASSERT_TRUE(printed);
    results.push_back(*printed);
  }
  const auto& first = results.front();
  for (const auto& r : results) {
    SCOPED_TRACE(r.me);
    // The same finish order everywhere, every seat still playing in it, the own place where it
    // stands, and the coins moved by the stake and the prize of that place.
    EXPECT_EQ(r.order, first.order);
    EXPECT_EQ(r.seats, c.seats);
    const auto me = std::find(r.order.begin(), r.order.end(), r.me);
    ASSERT_NE(me, r.order.end());
    EXPECT_EQ(r.place, me - r.order.begin() + 1);
    EXPECT_EQ(r.coinsBefore, kStartCoinsOfAGuest);
    EXPECT_EQ(r.coinsAfter, kStartCoinsOfAGuest - kStake + PrizeFor(c.seats, r.place, kStake));
  }
  const int bots = static_cast<int>(std::count_if(
      first.order.begin(), first.order.end(), [](auto& id) { return id.rfind("_BOT", 0) == 0; }));
  EXPECT_EQ(bots, c.table > 0 ? c.seats - c.players : 0);
  EXPECT_EQ(static_cast<int>(first.order.size()), c.seats - (c.killed >= 0 ? 1 : 0));

  server.Signal(SIGTERM);
  EXPECT_TRUE(WaitUntil(Clock::now() + 10s, [&] { return server.Poll().has_value(); }));
  EXPECT_EQ(server.Poll(), 0) << server.err();
}

INSTANTIATE_TEST_SUITE_P(Table, HeadlessGames, ::testing::ValuesIn(kCases),
                         [](const auto& test) { return std::string(test.param.name); });

}  // namespace
}  // namespace kestrova::multidevice
