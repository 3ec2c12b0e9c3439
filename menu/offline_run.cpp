/*
 * Plays one offline table from the menu to the results window and back by pressing the same
 * buttons a player would, and collects coins, place and ending in an OfflineRun. PlayOfflineTable
 * works strictly in order: settle old writes, read the balance, open the table, play, exit, settle
 * again, read the balance again. An early return hands back what was gathered so far with the
 * outcome that fits. The waits move the engine's own clock, so a match takes simulated rather than
 * real time.
 */
#include "menu/offline_run.h"

#include <spdlog/spdlog.h>

#include "core/app.h"
#include "core/game_manager.h"
#include "match/game_gui.h"
#include "match/match_scene.h"
#include "match/scripted_human.h"
#include "menu/menu_controllers.h"
#include "menu/menu_scene.h"
#include "platform/engine/engine.h"
#include "rules/ludo_path.h"
#include "rules/ludo_pawn.h"

namespace kestrova {
namespace {

// A record without a coin value reads as 0, the same as an empty purse.
std::int32_t Balance(App& app) {
  return app.session().myPlayerData.GetCoins().value_or(0);
}

// Runs the clock until every record write has been answered (and a failed one read back), for
// at most a minute of simulated time; whether it settled.
bool SettleRecordWrites(App& app) {
  const auto& sync = app.session().recordSync;
  // 600 steps of 0.1 s make up the minute. The state is tested before each step, so no time passes
  // when nothing is outstanding.
  for (int i = 0; i < 600 && (sync.pending > 0 || sync.reloadWanted || sync.reloading); ++i)
    app.engine().RunFor(0.1);
  return sync.pending == 0 && !sync.reloadWanted && !sync.reloading;
}

// A square of the ring or a home column where two pawns stand; the final squares, where
// finished pawns gather, do not count.
bool AnySquareShared(const engine::GameObject& object) {
  if (auto* square = object.Get<rules::LudoPathObjectController>()) {
    int standing = 0;
    // Only positions before the last of the route count: with a route length of 10, positions 0 to
    // 8 do and 9 does not. A negative position is left out as well.
    for (auto* pawn : square->pawns)
      if (pawn && pawn->currentPosition >= 0 && pawn->currentPosition < pawn->routeLength() - 1)
        ++standing;
    if (standing >= 2) return true;
  }
  for (const auto& child : object.children())
    if (AnySquareShared(*child)) return true;
  return false;
}

}  // namespace

bool PressButton(engine::Engine& engine, std::string_view name) {
  auto* object = engine.Find(name);
  if (!object) {
    // Objects kept across scene loads are searched one by one when the first lookup finds nothing,
    // so a button on a kept window can be pressed too.
    for (const auto& kept : engine.keptRoot().children())
      if ((object = kept->Find(name))) break;
  }
  auto* button = object ? object->Get<engine::Button>() : nullptr;
  if (!button) return false;
  bool pressed = false;
  // The callback writes the local through a reference, which relies on RunDeferred having run it
  // before it returns.
  engine.RunDeferred([&] { pressed = button->Press(); });
  return pressed;
}

std::string_view OutcomeName(OfflineRun::Outcome outcome) {
  switch (outcome) {
    case OfflineRun::Outcome::Finished:
      return "finished";
    case OfflineRun::Outcome::NoMenu:
      return "no menu";
    case OfflineRun::Outcome::NotEnoughCoins:
      return "not enough coins";
    case OfflineRun::Outcome::NoMatch:
      return "no match";
    case OfflineRun::Outcome::TimedOut:
      return "timed out";
  }
  // Reached only by a value outside the enumeration. Leaving out a default case lets compilers
  // warn when a new outcome is not handled above.
  return "timed out";
}

bool PawnsShareASquare(engine::Engine& engine) {
  return AnySquareShared(engine.sceneRoot());
}

OfflineRun PlayOfflineTable(App& app, int seats, MyGameMode mode, double maxSeconds,
                            const SnapshotFn& snapshot) {
  auto& engine = app.engine();
  OfflineRun run;
  run.seats = seats;
  if (engine.sceneName() != kMenuSceneName) return run;
  SettleRecordWrites(app);
  // The failure count runs for the whole session, so the run reports a difference: 3 before and 5
  // after gives 2. Settling first keeps failures of earlier writes out of it.
  const int failedBefore = app.session().recordSync.failed;
  run.coinsBefore = Balance(app);
  if (snapshot) snapshot("menu");

  app.session().mode = mode;
  const bool opened = PressButton(engine, "PlayOffline");
  if (snapshot && opened) snapshot("tables");
  // The table is not tried when its screen did not open. Both cases return with the default
  // outcome, NoMenu.
  if (!opened || !PressButton(engine, TableButtonName(seats))) {
    spdlog::error("offline run: the menu has no usable table for {} seats", seats);
    return run;
  }
  app.Tick(0.0);  // the scene load the table asked for
  if (engine.sceneName() != kGameSceneName) {
    // Still outside the match scene: a visible dialog is taken as the coin refusal, and anything
    // else as a match that did not load.
    auto* dialog = DialogGUIController::Shared(engine);
    run.outcome = dialog && dialog->shown() ? OfflineRun::Outcome::NotEnoughCoins
                                            : OfflineRun::Outcome::NoMatch;
    return run;
  }
  auto* gui = engine.Find("GameGui")->Get<GameGUIController>();
  ScriptedHuman::Attach(engine, 0.4);

  const double start = engine.Now();
  bool sharedShown = false;
  // The limit is tested between steps of 0.25 s, so a match can run over it by up to one step.
  // Shared squares are looked for at the same moments, and sharedShown limits that snapshot to
  // one.
  while (!gui->FinishWindowActive && engine.Now() - start < maxSeconds) {
    engine.RunFor(0.25);
    if (snapshot && !sharedShown && PawnsShareASquare(engine)) {
      sharedShown = true;
      snapshot("match");
    }
  }
  run.matchSeconds = engine.Now() - start;
  if (!gui->FinishWindowActive) {
    run.outcome = OfflineRun::Outcome::TimedOut;
    return run;
  }
  // Index 0 is first place. A local player who is not in the list keeps place 0.
  for (std::size_t i = 0; i < gui->playersFinished.size(); ++i)
    if (gui->playersFinished[i]->id == gui->myId) run.place = static_cast<int>(i) + 1;
  engine.RunFor(1.0);  // the window's rows and prizes settle
  if (snapshot) snapshot("results");

  PressButton(engine, "Exit");
  app.Tick(0.0);
  engine.RunFor(0.5);  // the coin counter catches up
  // A write that failed is not a balance: what counts is what the backend holds.
  run.writesPending = !SettleRecordWrites(app);
  // Read after the second settling. If writesPending is set, this is only what the session held
  // when the wait ran out.
  run.coinsAfter = Balance(app);
  run.writesFailed = app.session().recordSync.failed - failedBefore;
  run.writeError = app.session().recordSync.lastError;
  run.outcome = engine.sceneName() == kMenuSceneName ? OfflineRun::Outcome::Finished
                                                     : OfflineRun::Outcome::NoMenu;
  return run;
}

}  // namespace kestrova
