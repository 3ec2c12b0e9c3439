// Several devices playing one match: an App per device, all on one simulated clock in one
// process, reaching the room service through the in-process room hub or a kestrova-server on
// loopback (transport.h). The devices join one room whose properties hold the bot script ("bt")
// and the first seat ("fp"), fill their opponent slots as matchmaking would leave them, load
// their own match scene when the room's master starts the match, and let scripted humans tap
// dice and pawns after delays drawn from a seeded source. Every turn hand-over is recorded on
// every device, so tests can compare them.
//
// Everything drawn from the seed is drawn up front into a Plan, so a device can also be built
// alone from the configuration (a device in a process of its own, device_main.cpp).
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "core/app.h"
#include "core/game_types.h"
#include "platform/engine/engine.h"
#include "rules/ludo_game.h"
#include "tests/multidevice/transport.h"

namespace kestrova {
class GameGUIController;
}

namespace kestrova::multidevice {

inline constexpr std::int32_t kStartCoins = 100000;

struct Config {
  Transport transport = Transport::Hub;
  int humans = 2;  // devices, in joining order
  int bots = 0;    // computer seats after the humans' opponent slots
  MyGameMode mode = MyGameMode::Classic;
  MyGameType type = MyGameType::FourPlayer;
  std::uint64_t seed = 1;
  // Every device gets its own delays to the room service and back, each uniform in
  // [0, maxLinkDelay / 2] seconds, so a sender -> receiver path spans 0 to maxLinkDelay. Hub only.
  double maxLinkDelay = 0.0;
  // A human's think before each tap; now and then (slowChance) it lets its turn timer run out.
  double thinkMin = 0.8;
  double thinkMax = 2.0;
  double slowChance = 0.0;
  bool scriptedHumans = true;
  std::vector<std::string> ids;  // player ids in joining order; drawn when empty
  std::optional<int> firstSeat;  // drawn when empty
  bool intruder = false;         // one more room player that has no seat
  std::int32_t stake = 500;
  // Route indices (-1 in the yard) of every seat's four pawns, in seat order, placed on every
  // device before the first turn; empty: the usual start.
  std::vector<std::array<int, 4>> position;
  // One device's link from the room turns slow and fast in turns (hub only): `delay` seconds
  // for `period` seconds of the match clock, then its planned delay for as long. What reaches
  // it during a slow spell starts its turns late; what follows a moment later arrives on time,
  // so another device's turn can run ahead of it by up to `delay`.
  struct Lag {
    int device = -1;
    double delay = 0.0;
    double period = 0.0;
  } lag;
};

// What every device must agree on when a turn is handed over.
struct Snapshot {
  int seat = -1;                   // the seat that hands the turn over
  std::vector<int> pawns;          // route index of every pawn (-1 in the yard), seat by seat
  std::vector<int> finishedPawns;  // by seat
  int botCounter = 0;              // position in the bot script
  friend bool operator==(const Snapshot&, const Snapshot&) = default;
};
void PrintTo(const Snapshot& snapshot, std::ostream* os);

// What a device saw of its match, to compare with the others'.
struct Outcome {
  int index = 0;
  std::vector<Snapshot> handOvers;
  std::vector<std::string> finishOrder;
  std::optional<std::int32_t> coins;
  std::vector<std::uint64_t> digests;  // the rule core's room digest at every hand-over
  std::string coreDisagreement;        // empty: the core and the controllers agreed
};
// One line per hand-over, one per core digest, then the finish order and the coins (and any
// disagreement of the core): the format a device process prints. Parse gives nothing (and `error`
// why) for text that is not in it.
std::string Format(const Outcome& outcome);
std::optional<Outcome> ParseOutcome(int index, const std::string& text, std::string* error);

// Everything the seed decides, drawn in one go from the configuration alone, so that every
// device process derives the same.
struct DevicePlan {
  std::string id;
  std::uint64_t appSeed = 0;
  std::uint64_t humanSeed = 0;  // its scripted human's thinks and picks
  double toService = 0.0;       // its link delays (hub only)
  double fromService = 0.0;
};
struct Plan {
  std::vector<DevicePlan> devices;  // in joining order
  std::optional<DevicePlan> intruder;
  std::string botScript;
  int firstSeat = 0;
};
Plan MakePlan(const Config& config);

// The prize of a place: two seats 2s and nothing; three 2s and s; four 3s and s.
std::int32_t PrizeFor(int seats, int place, std::int32_t stake);

struct Device {
  int index = 0;
  std::string id;
  std::unique_ptr<App> app;
  services::RoomService* room = nullptr;
  GameGUIController* gui = nullptr;
  rules::LudoGameController* board = nullptr;
  std::vector<Snapshot> handOvers;
  std::vector<rules::BoardEvent> boardEvents;
  bool gone = false;                    // left the match or cut off
  std::vector<std::uint64_t> digests_;  // kept when the device leaves its match

  int seat() const;
  bool ended() const;
  Snapshot State(int handingOver = -1) const;
  std::vector<std::string> FinishOrder() const;
  std::optional<std::int32_t> coins() const;
  Outcome outcome() const;
  // The rule core of the match: its room digest at every hand-over, and what it found
  // the controllers doing differently (empty: nothing).
  std::vector<std::uint64_t> digests() const;
  std::string coreDisagreement() const;
};

// The steps of one device's part, for a match run elsewhere than in MultiDeviceMatch.
// A device of the plan, its room client made on its engine by `makeRoom`; its match scene,
// once loaded, is observed and (Config::scriptedHumans) played by a scripted human.
std::unique_ptr<Device> MakeDevice(
    const Config& config, const Plan& plan, int index,
    const std::function<std::unique_ptr<services::RoomService>(engine::Engine&)>& makeRoom);
// Asks the room service to connect the client as that player.
void Connect(services::RoomService& room, const std::string& id, const std::string& token);
// The room the first device creates.
std::string RoomName();
services::RoomOptions RoomOptionsFor(const Config& config, const Plan& plan);
// Once the device is in the room: the session as matchmaking leaves it, from the room's
// properties.
void FillSession(const Config& config, const Plan& plan, Device& device);
// The master loads its match scene and tells the others to load theirs.
void StartMatch(const Config& config, Device& master);

class MultiDeviceMatch {
 public:
  // Connects, joins and starts the match; returns once every device has set its match up.
  explicit MultiDeviceMatch(const Config& config);
  ~MultiDeviceMatch();
  MultiDeviceMatch(const MultiDeviceMatch&) = delete;
  MultiDeviceMatch& operator=(const MultiDeviceMatch&) = delete;

  const Config& config() const { return config_; }
  const Plan& plan() const { return plan_; }
  double Now() const { return transport_->Now(); }
  int seats() const { return config_.humans + config_.bots; }

  Device& device(int index) { return *devices_.at(static_cast<std::size_t>(index)); }
  // Changes a device's link delays from now on (hub only); what is on its way keeps its order.
  void SetLinkDelay(Device& device, double toService, double fromService);
  std::vector<Device*> devices();
  // The devices still in the match.
  std::vector<Device*> present();
  // The device whose player sits at that seat, if a human does.
  Device* AtSeat(int seat);
  // The room player without a seat (Config::intruder) and the engine it runs on.
  services::RoomService& intruder() { return *intruder_; }
  engine::Engine& intruderEngine() { return intruderEngine_; }

  // One step of the shared clock, no further than the next turn of Config::lag.
  void Step(double maxWait = 1.0);
  void RunFor(double seconds);
  // Runs until `done` holds; false when `maxSeconds` pass first.
  bool RunUntil(const std::function<bool()>& done, double maxSeconds);
  enum class End {
    Finished,  // every present device has ended its match
    // The rules allow matches that never end: pawns that bar each other for good, or two seats
    // capturing each other's last pawn behind a blockade over and over.
    Endless,
    Stalled,  // nothing is handed over any more: the devices wait for each other
    TooLong,  // still running when the time was up
  };
  End RunToEnd(std::string* why = nullptr, double maxSeconds = 6 * 3600.0);

  // The device's player presses leave; the others hear of it through the room.
  void Leave(Device& device);
  // The device's network goes away; the others notice after the hub's detection delay. Hub only.
  void CutOff(Device& device);

 private:
  Config config_;
  Plan plan_;
  // Declared before the devices, which go first.
  std::unique_ptr<RoomTransport> transport_;
  std::vector<std::unique_ptr<Device>> devices_;
  engine::Engine intruderEngine_;
  std::unique_ptr<services::RoomService> intruder_;
};

// Every pair of devices saw the same hand-overs for as long as both were in the match.
::testing::AssertionResult SameHandOvers(const std::vector<Outcome>& outcomes);
::testing::AssertionResult SameHandOvers(const std::vector<Device*>& devices);
// Every device ended with the same finish order, which holds every seat still playing at the end.
::testing::AssertionResult SameFinishOrder(const std::vector<Outcome>& outcomes);
::testing::AssertionResult SameFinishOrder(const std::vector<Device*>& devices);
// Every pair of devices had the same rule-core digests at the hand-overs both saw, and on no
// device did the core and the controllers part ways.
::testing::AssertionResult SameDigests(const std::vector<std::vector<std::uint64_t>>& digests);
::testing::AssertionResult SameDigests(const std::vector<Outcome>& outcomes);
::testing::AssertionResult SameDigests(const std::vector<Device*>& devices);

}  // namespace kestrova::multidevice
