// Every device its own process: the kestrova-server program on a free loopback port with a
// settings file in a temporary folder, and one device program (device_main.cpp) per device,
// each running its own engine at a multiple of real time with no barrier between them. Only
// the room service's one order keeps them alike; the test compares what they printed.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/multidevice/child_process.h"
#include "tests/multidevice/harness.h"

namespace kestrova::multidevice {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kSecret = "multidevice-process-secret-0123456789";

struct ProcessCase {
  const char* name;
  int humans;
  int bots;
  MyGameType type;
  MyGameMode mode;
  std::uint64_t seed;
};

void PrintTo(const ProcessCase& c, std::ostream* os) {
  *os << c.name;
}

// Quick matches with short thinks at 50 times real time: a few seconds of real time each.
constexpr double kSpeed = 50.0;
constexpr double kThinkMin = 0.3;
constexpr double kThinkMax = 0.8;
// The whole case, server start to server stop; a device process gets a little less. A dozen
// seconds on an idle machine; the bound leaves room for a sanitizer build on a loaded one.
constexpr auto kBound = 180s;

// The case as every device process reads it from its command line.
Config ConfigOf(const ProcessCase& c) {
  Config config;
  config.transport = Transport::Server;
  config.humans = c.humans;
  config.bots = c.bots;
  config.type = c.type;
  config.mode = c.mode;
  config.seed = c.seed;
  config.thinkMin = kThinkMin;
  config.thinkMax = kThinkMax;
  return config;
}

std::vector<std::string> DeviceArguments(const Config& config, int index, const std::string& url,
                                         double bound) {
  return {KESTROVA_DEVICE_BINARY,
          "--url",
          url,
          "--secret",
          kSecret,
          "--index",
          std::to_string(index),
          "--humans",
          std::to_string(config.humans),
          "--bots",
          std::to_string(config.bots),
          "--mode",
          std::string(Name(config.mode)),
          "--type",
          std::string(Name(config.type)),
          "--seed",
          std::to_string(config.seed),
          "--think-min",
          std::to_string(config.thinkMin),
          "--think-max",
          std::to_string(config.thinkMax),
          "--speed",
          std::to_string(kSpeed),
          "--bound",
          std::to_string(bound)};
}

const ProcessCase kProcessCases[] = {
    {"ThreeDevicesOneComputerQuick", 3, 1, MyGameType::FourPlayer, MyGameMode::Quick, 11},
};

class EveryDeviceAProcess : public ::testing::TestWithParam<ProcessCase> {
 protected:
  void SetUp() override {
    std::random_device entropy;
    folder_ = fs::temp_directory_path() / ("kestrova-multidevice-" + std::to_string(getpid()) +
                                           "-" + std::to_string(entropy()));
    fs::create_directories(folder_);
  }
  void TearDown() override {
    // Kept for a look when the case failed.
    if (!HasFailure()) fs::remove_all(folder_);
  }
  fs::path folder_;
};

TEST_P(EveryDeviceAProcess, AllPrintTheSameHandOversAndFinishOrder) {
  const ProcessCase& c = GetParam();
  const Config config = ConfigOf(c);
  const auto until = Clock::now() + kBound;
  std::ofstream(folder_ / "server.conf") << "# written by the multi-device test\n"
                                         << "token_secret = " << kSecret << "\n"
                                         << "services = rooms\n"
                                         << "drain_timeout_seconds = 2\n";
  // Its own data folder: the accounts of one run must not meet another's, nor the user's.
  Child server(
      {KESTROVA_SERVER_BINARY, "--config", (folder_ / "server.conf").string(), "--data-dir",
       (folder_ / "server").string(), "--listen", "127.0.0.1:0", "--log-level", "info"},
      folder_ / "server.out", folder_ / "server.err");
  ASSERT_TRUE(server.started());
  // Port 0 lets the system choose a free port; the start-up line names it.
  const std::regex listening("listening on 127\\.0\\.0\\.1:([0-9]+)");
  std::smatch found;
  std::string log;
  ASSERT_TRUE(WaitUntil(Clock::now() + 10s, [&] {
    log = server.out() + server.err();
    return std::regex_search(log, found, listening) || server.Poll();
  }));
  ASSERT_TRUE(found.size() == 2) << "the server did not start:\n" << log;
  const std::string url = "ws://127.0.0.1:" + found[1].str();

  const auto remaining = std::chrono::duration<double>(until - Clock::now()).count() - 5.0;
  std::vector<std::unique_ptr<Child>> devices;
  for (int i = 0; i < c.humans; ++i) {
    const std::string name = "device" + std::to_string(i);
    devices.push_back(std::make_unique<Child>(DeviceArguments(config, i, url, remaining),
                                              folder_ / (name + ".out"),
                                              folder_ / (name + ".err")));
    ASSERT_TRUE(devices.back()->started());
  }
  const bool allEnded = WaitUntil(until, [&] {
    bool all = true;
    for (auto& d : devices) all = d->Poll().has_value() && all;
    return all;
  });

  std::vector<Outcome> outcomes;
  for (int i = 0; i < c.humans; ++i) {
    Child& d = *devices[static_cast<std::size_t>(i)];
    SCOPED_TRACE("device " + std::to_string(i) + ", stderr:\n" + d.err());
    ASSERT_TRUE(allEnded) << "still running after " << kBound.count() << " s";
    ASSERT_EQ(d.Poll(), 0);
    std::string error;
    auto outcome = ParseOutcome(i, d.out(), &error);
    ASSERT_TRUE(outcome) << error;
    outcomes.push_back(std::move(*outcome));
  }
  EXPECT_TRUE(SameHandOvers(outcomes));
  EXPECT_TRUE(SameDigests(outcomes));
  EXPECT_TRUE(SameFinishOrder(outcomes));

  // Every seat has its place, and every device credited its own player the prize of its place.
  const Plan plan = MakePlan(config);
  const int seats = c.humans + c.bots;
  for (const Outcome& o : outcomes) {
    SCOPED_TRACE("device " + std::to_string(o.index));
    EXPECT_GT(o.handOvers.size(), 10u);
    EXPECT_EQ(static_cast<int>(o.finishOrder.size()), seats);
    const auto& id = plan.devices[static_cast<std::size_t>(o.index)].id;
    const auto me = std::find(o.finishOrder.begin(), o.finishOrder.end(), id);
    ASSERT_NE(me, o.finishOrder.end()) << id << " has no place";
    const int place = static_cast<int>(me - o.finishOrder.begin()) + 1;
    EXPECT_EQ(o.coins, kStartCoins - config.stake + PrizeFor(seats, place, config.stake))
        << "in place " << place;
  }

  server.Signal(SIGTERM);
  EXPECT_TRUE(WaitUntil(Clock::now() + 10s, [&] { return server.Poll().has_value(); }));
  EXPECT_EQ(server.Poll(), 0) << server.err();
}

INSTANTIATE_TEST_SUITE_P(Table, EveryDeviceAProcess, ::testing::ValuesIn(kProcessCases),
                         [](const auto& test) { return std::string(test.param.name); });

}  // namespace
}  // namespace kestrova::multidevice
