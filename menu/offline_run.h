// One offline match driven through the menu as a player would drive it, on the app's clock:
// "Play offline", a table, the local seat tapped by a ScriptedHuman, the results window, and its
// exit back to the menu. The headless program runs it; so can tools and tests.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "core/game_types.h"

namespace kestrova {

class App;
namespace engine {
class Engine;
}

// Presses the shown button of the object named `name` as a tap between frames would; false when
// there is no such usable button.
bool PressButton(engine::Engine& engine, std::string_view name);

struct OfflineRun {
  enum class Outcome { Finished, NoMenu, NotEnoughCoins, NoMatch, TimedOut };
  Outcome outcome = Outcome::NoMenu;
  int seats = 0;
  int place = 0;  // the local player's place, 0 when not placed
  std::int32_t coinsBefore = 0;
  std::int32_t coinsAfter = 0;
  double matchSeconds = 0.0;  // simulated
  // Record writes of this run that the backend refused or never took, and why the last one
  // failed. The balances above are the ones the backend holds once every write was answered.
  int writesFailed = 0;
  std::string writeError;
  bool writesPending = false;  // some write was still unanswered when the run ended
};
std::string_view OutcomeName(OfflineRun::Outcome outcome);

// Called at "menu", "tables", "match" (the first moment two pawns share a square) and "results".
using SnapshotFn = std::function<void(const std::string& moment)>;

// Needs the menu scene loaded. Runs the clock for at most maxSeconds of match time.
OfflineRun PlayOfflineTable(App& app, int seats, MyGameMode mode, double maxSeconds = 4 * 3600.0,
                            const SnapshotFn& snapshot = nullptr);

// Whether two pawns stand on one square of the loaded match scene.
bool PawnsShareASquare(engine::Engine& engine);

}  // namespace kestrova
