// One device of a multi-device match in a process of its own, for the test that runs every
// device as one against a kestrova-server program. Every device process derives the same plan
// from the case on its command line (player ids, bot script, first seat, per-device seeds),
// connects, joins the one room (the first device creates it), and the first device starts the
// match once every player is in and has its session ready. The engine then runs on a simulated
// clock at a fixed multiple of real time, with no barrier across processes, until the match
// ends and every device has said so; then the device prints what it saw (harness.h, Format) to
// stdout and exits 0. Any phase that does not finish within its bound ends the process with 1
// and says which on stderr.
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include <CLI/CLI.hpp>
#include <chrono>
#include <cstdio>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "match/game_gui.h"
#include "platform/net/net_room_client.h"
#include "tests/multidevice/harness.h"

using namespace kestrova;
using namespace kestrova::multidevice;
using Clock = std::chrono::steady_clock;

namespace {

// Player properties: the session is filled (the master may start), the match has ended here.
constexpr const char* kReady = "ready";
constexpr const char* kDone = "done";
// Before a match ends after this many hand-overs, it is taken for one that never does.
constexpr std::size_t kMaxHandOvers = 3000;

template <class Enum>
std::optional<Enum> EnumNamed(const std::string& name, std::initializer_list<Enum> values) {
  for (Enum value : values)
    if (Name(value) == name) return value;
  return std::nullopt;
}

// Reports the room requests this device waits on.
struct RoomReports : services::RoomListener {
  bool joinFailed = false;
  // Actors seen at their end. Heard as it happens: a player may leave in the same frame as its
  // last property, before anyone looks at the room again.
  std::set<int> done;
  void OnJoinRoomFailed(services::RoomError, const std::string&) override { joinFailed = true; }
  void OnPlayerPropertiesChanged(const services::PlayerInfo& player,
                                 const services::Properties& changed) override {
    const auto it = changed.find(kDone);
    if (it != changed.end() && it->second.asInt() == 1) done.insert(player.actorNumber);
  }
};

bool EveryPlayerHas(const services::RoomService& room, const char* property, std::size_t count) {
  const auto players = room.Players();
  if (players.size() != count) return false;
  for (const auto& p : players) {
    const auto it = p.properties.find(property);
    if (it == p.properties.end() || it->second.asInt() != 1) return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App cli{"one device of a multi-device match, in its own process"};
  Config config;
  config.transport = Transport::Server;
  std::string url, secret, mode = "Classic", type = "FourPlayer";
  int index = 0;
  double speed = 50.0;
  double bound = 60.0;
  cli.add_option("--url", url, "the room service, ws://HOST:PORT")->required();
  cli.add_option("--secret", secret, "the server's token secret")->required();
  cli.add_option("--index", index, "this device, in joining order")->required();
  cli.add_option("--humans", config.humans, "devices")->required()->check(CLI::Range(1, 4));
  cli.add_option("--bots", config.bots, "computer seats")->check(CLI::Range(0, 3));
  cli.add_option("--mode", mode, "Classic, Master or Quick");
  cli.add_option("--type", type, "TwoPlayer, FourPlayer or Private");
  cli.add_option("--seed", config.seed, "the seed every device derives the plan from");
  cli.add_option("--think-min", config.thinkMin, "shortest think of a human (s)");
  cli.add_option("--think-max", config.thinkMax, "longest think of a human (s)");
  cli.add_option("--speed", speed, "simulated seconds per real second")->check(CLI::PositiveNumber);
  cli.add_option("--bound", bound, "real seconds the whole run may take")
      ->check(CLI::PositiveNumber);
  CLI11_PARSE(cli, argc, argv);

  const auto parsedMode =
      EnumNamed(mode, {MyGameMode::Classic, MyGameMode::Master, MyGameMode::Quick});
  const auto parsedType =
      EnumNamed(type, {MyGameType::TwoPlayer, MyGameType::FourPlayer, MyGameType::Private});
  if (!parsedMode || !parsedType || index < 0 || index >= config.humans ||
      config.humans + config.bots > 4) {
    std::fprintf(stderr, "not a case: mode %s, type %s, device %d of %d with %d computers\n",
                 mode.c_str(), type.c_str(), index, config.humans, config.bots);
    return 2;
  }
  config.mode = *parsedMode;
  config.type = *parsedType;
  // Logs go to stderr; stdout carries the outcome alone.
  spdlog::set_default_logger(spdlog::stderr_color_mt("device"));
  spdlog::set_level(spdlog::level::warn);

  const Plan plan = MakePlan(config);
  // Declared before the device, which may report while it goes.
  RoomReports reports;
  auto device = MakeDevice(config, plan, index, [&](engine::Engine& engine) {
    return std::make_unique<net::NetRoomClient>(engine, url);
  });
  auto& room = *device->room;
  auto& engine = device->app->engine();
  room.AddRoomListener(&reports);

  const auto started = Clock::now();
  const auto deadline = started + std::chrono::duration<double>(bound);
  // Runs the engine at `speed` times real time until `done` holds; false past the deadline.
  const auto runUntil = [&](const std::function<bool()>& done) {
    while (!done()) {
      if (Clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      const double target = speed * std::chrono::duration<double>(Clock::now() - started).count();
      if (target > engine.Now()) engine.RunFor(target - engine.Now(), 0.05);
    }
    return true;
  };
  const auto fail = [&](const char* phase) {
    std::fprintf(stderr, "device %d: %s within %.0f s\n", index, phase, bound);
    std::fputs(Format(device->outcome()).c_str(), stdout);
    return 1;
  };

  const std::string& id = plan.devices[static_cast<std::size_t>(index)].id;
  Connect(room, id, SignedToken(secret, id));
  if (!runUntil([&] { return room.IsConnected(); })) return fail("not connected");

  if (index == 0) {
    room.CreateRoom(RoomName(), RoomOptionsFor(config, plan));
  } else {
    room.JoinRoom(RoomName());
  }
  // The first device may not have created the room yet: ask again until it has.
  const bool joined = runUntil([&] {
    if (reports.joinFailed) {
      reports.joinFailed = false;
      room.JoinRoom(RoomName());
    }
    return room.InRoom();
  });
  if (!joined) return fail("not in the room");

  FillSession(config, plan, *device);
  room.SetLocalPlayerProperties({{kReady, services::PropertyValue::Int(1)}});
  const auto humans = static_cast<std::size_t>(config.humans);
  if (index == 0) {
    if (!runUntil([&] { return EveryPlayerHas(room, kReady, humans); }))
      return fail("not every player ready");
    StartMatch(config, *device);
  }
  if (!runUntil([&] { return device->gui && device->gui->started(); }))
    return fail("no match set up");

  const bool ended =
      runUntil([&] { return device->ended() || device->handOvers.size() > kMaxHandOvers; });
  if (!ended || !device->ended()) return fail("the match not ended");
  // Leaving before the others have ended would be a departure in their matches.
  room.SetLocalPlayerProperties({{kDone, services::PropertyValue::Int(1)}});
  const auto everyoneDone = [&] {
    for (const auto& p : room.Players()) {
      const auto it = p.properties.find(kDone);
      if (it != p.properties.end() && it->second.asInt() == 1) reports.done.insert(p.actorNumber);
    }
    return reports.done.size() == humans;
  };
  if (!runUntil(everyoneDone)) return fail("not every device at its end");
  // Our own last property may still be on its way (the client shows it at once); the others
  // wait for it, so it must reach the service before this process goes.
  if (auto* net = dynamic_cast<net::NetRoomClient*>(&room)) net->Sync(std::chrono::seconds(5));

  std::fputs(Format(device->outcome()).c_str(), stdout);
  std::fflush(stdout);
  return 0;
}
