// One online match driven through the menu as a player would drive it: an online entry of the
// menu, the rule set and stake on the configuration screen, then a public search, a private
// room created (and started once enough players are in) or joined by its code, the local seat
// tapped by a ScriptedHuman, the results window and its exit back to the menu. The headless
// program runs it against a shared room service, so machines can play each other unattended.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/game_types.h"
#include "menu/offline_run.h"

namespace kestrova {

class App;

struct OnlineTable {
  enum class Kind { Public, CreatePrivate, JoinPrivate };
  Kind kind = Kind::Public;
  int seats = 2;  // public: 2 or 4
  MyGameMode mode = MyGameMode::Classic;
  int stakeIndex = 0;  // into the stake list
  std::string code;    // JoinPrivate: the room's code
  int startWith = 2;   // CreatePrivate: press start once this many players are in
  double thinkSeconds = 0.4;
  double maxSeconds = 4 * 3600.0;  // of game time, from the search to the results
};

struct OnlineRun {
  enum class Outcome { Finished, NoMenu, NotEnoughCoins, NoRoom, NoMatch, Lost, TimedOut };
  Outcome outcome = Outcome::NoMenu;
  std::string code;  // the private room's code, once created
  int seats = 0;
  int place = 0;
  std::vector<std::string> finishOrder;  // player ids
  std::string playerId;
  std::int32_t coinsBefore = 0;
  std::int32_t coinsAfter = 0;
  double matchSeconds = 0.0;
};
std::string_view OutcomeName(OnlineRun::Outcome outcome);

// What the run reports as it goes: the room it is in (for a created private room, the name is
// the code), and the moment the match scene is loaded.
struct OnlineRunReports {
  std::function<void(const std::string& room)> inRoom;
  std::function<void()> matchLoaded;
};

// Snapshots: "menu", "configuration", "code" (joining by code), "searching" (in the room),
// "matchmaking" (another player is in) and "results". `advance` moves the app's clock by the given
// seconds, told whether the match is on (a program lets real time pass with it, for a room service
// that answers in real time).
OnlineRun PlayOnlineTable(App& app, const OnlineTable& table,
                          const std::function<void(double seconds, bool inMatch)>& advance,
                          const OnlineRunReports& reports = {},
                          const SnapshotFn& snapshot = nullptr);

}  // namespace kestrova
