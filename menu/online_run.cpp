/*
 * Drives one online table from the menu through configuration and matchmaking to the results and
 * back, pressing the buttons a player would. Time passes through the caller's advance function,
 * while Tick(0.0) lets work that is already due, such as a scene load, happen without moving the
 * clock. Two RunUntil waits carry the run, one for the match scene and one for the results window,
 * and they share the budget in table.maxSeconds. Either wait can also end because something went
 * wrong, so the code after it looks at the scene and the online manager again to choose the
 * outcome.
 */
#include "menu/online_run.h"

#include <spdlog/spdlog.h>

#include "core/app.h"
#include "core/game_manager.h"
#include "match/game_gui.h"
#include "match/match_scene.h"
#include "match/scripted_human.h"
#include "menu/menu_controllers.h"
#include "menu/menu_scene.h"
#include "online/control_avatars.h"
#include "online/online_manager.h"
#include "platform/engine/engine.h"

namespace kestrova {
namespace {

std::int32_t Balance(App& app) {
  return app.session().myPlayerData.GetCoins().value_or(0);
}

// An object that exists but is inactive, or sits under an inactive parent, counts as not shown.
bool Shown(engine::Engine& engine, std::string_view name) {
  auto* object = engine.Find(name);
  return object && object->activeInHierarchy();
}

// Runs the clock until `done` holds, in steps of `step`; false when `seconds` pass first.
bool RunUntil(App& app, const std::function<void(double, bool)>& advance,
              const std::function<bool()>& done, double seconds, bool inMatch, double step = 0.01) {
  const double end = app.engine().Now() + seconds;
  // The condition is tested before the deadline, so one met by the last step still counts. With
  // zero or negative seconds it is tested once and no time passes.
  while (!done()) {
    if (app.engine().Now() >= end) return false;
    advance(step, inMatch);
  }
  return true;
}

}  // namespace

std::string_view OutcomeName(OnlineRun::Outcome outcome) {
  switch (outcome) {
    case OnlineRun::Outcome::Finished:
      return "finished";
    case OnlineRun::Outcome::NoMenu:
      return "no menu";
    case OnlineRun::Outcome::NotEnoughCoins:
      return "not enough coins";
    case OnlineRun::Outcome::NoRoom:
      return "no room";
    case OnlineRun::Outcome::NoMatch:
      return "no match";
    case OnlineRun::Outcome::Lost:
      return "connection lost";
    case OnlineRun::Outcome::TimedOut:
      return "timed out";
  }
  return "timed out";
}

OnlineRun PlayOnlineTable(App& app, const OnlineTable& table,
                          const std::function<void(double, bool)>& advance,
                          const OnlineRunReports& reports, const SnapshotFn& snapshot) {
  auto& engine = app.engine();
  auto& session = app.session();
  OnlineRun run;
  // Both a wrong scene and a missing online manager return the default outcome, NoMenu, before
  // anything is pressed.
  if (engine.sceneName() != kMenuSceneName || !session.onlineManager) return run;
  run.playerId = session.onlineManager->playerId;
  run.coinsBefore = Balance(app);
  const double began = engine.Now();
  if (snapshot) snapshot("menu");

  const bool isPrivate = table.kind != OnlineTable::Kind::Public;
  // A public table with any seat count other than 2 goes to the four-player entry.
  const char* entry = isPrivate          ? "PrivateRoom"
                      : table.seats == 2 ? "TwoPlayersOnline"
                                         : "FourPlayersOnline";
  if (!PressButton(engine, entry)) {
    spdlog::error("online run: the menu has no usable entry {}", entry);
    return run;
  }
  if (auto* row = engine.Find("Mode" + std::string(Name(table.mode))))
    if (auto* toggle = row->Find("Toggle"); toggle && toggle->Get<engine::Toggle>())
      engine.RunDeferred([&] { toggle->Get<engine::Toggle>()->SetIsOn(true); });
  // One press for each step of stakeIndex: 2 presses twice, 0 keeps the stake the screen opened
  // with.
  for (int i = 0; i < table.stakeIndex; ++i) PressButton(engine, "IncreaseBid");
  app.Tick(0.0);
  if (snapshot) snapshot("configuration");

  if (table.kind == OnlineTable::Kind::JoinPrivate) {
    PressButton(engine, "PrivateRoomJoin");
    auto* field = engine.Find("CodeInput");
    if (field && field->Get<engine::InputField>())
      engine.RunDeferred([&] { field->Get<engine::InputField>()->SetText(table.code); });
    app.Tick(0.0);
    if (snapshot) snapshot("code");
    PressButton(engine, "JoinByCode");
  } else {
    PressButton(engine, "ConfigPlay");
  }
  app.Tick(0.0);
  if (auto* dialog = DialogGUIController::Shared(engine); dialog && dialog->shown()) {
    run.outcome = OnlineRun::Outcome::NotEnoughCoins;
    return run;
  }
  // This catches only a refusal that is already on screen. A join that fails later shows another
  // window, which ends the matchmaking wait below with the same outcome.
  if (Shown(engine, "NoSuchRoom")) {
    run.outcome = OnlineRun::Outcome::NoRoom;
    return run;
  }

  // Matchmaking, until the match scene is there.
  bool shotMatchmaking = false;
  // These flags live outside the condition because it is called again on every step; they make
  // each report, snapshot and start happen once.
  bool announced = false;
  bool started = false;
  const bool inMatch = RunUntil(
      app, advance,
      [&] {
        if (engine.sceneName() == kGameSceneName) return true;
        // True means only that waiting is over. The scene is checked after the wait to tell a
        // match from a failure.
        if (!app.session().onlineManager || Shown(engine, "FailedToJoinRoomWindow")) return true;
        auto& s = app.session();
        if (!announced && app.room().InRoom()) {
          announced = true;
          const auto room = app.room().CurrentRoom();
          // Only a created room has its code taken from the room; a joiner already brought the
          // code in table.code.
          if (table.kind == OnlineTable::Kind::CreatePrivate && room) run.code = room->name;
          if (reports.inRoom && room) reports.inRoom(room->name);
          app.Tick(0.0);
          if (snapshot) snapshot("searching");
        }
        if (snapshot && !shotMatchmaking && s.currentPlayersCount >= 2) {
          shotMatchmaking = true;
          snapshot("matchmaking");
        }
        if (table.kind == OnlineTable::Kind::CreatePrivate && !started &&
            s.currentPlayersCount >= table.startWith) {
          // Set by the result of the press, so a button that is not usable yet is tried again on
          // the next step.
          started = PressButton(engine, "StartPrivate");
        }
        return false;
      },
      table.maxSeconds, false);
  app.Tick(0.0);
  if (!inMatch || engine.sceneName() != kGameSceneName) {
    // Without an online manager the connection was lost. With one, a wait that ended by its
    // condition means the join failed, and one that ran out means a timeout.
    run.outcome = app.session().onlineManager
                      ? (inMatch ? OnlineRun::Outcome::NoRoom : OnlineRun::Outcome::TimedOut)
                      : OnlineRun::Outcome::Lost;
    return run;
  }

  auto* guiObject = engine.Find("GameGui");
  auto* gui = guiObject ? guiObject->Get<GameGUIController>() : nullptr;
  if (!gui) {
    run.outcome = OnlineRun::Outcome::NoMatch;
    return run;
  }
  ScriptedHuman::Attach(engine, table.thinkSeconds);
  if (reports.matchLoaded) reports.matchLoaded();
  const double matchStart = engine.Now();
  // The match gets what matchmaking left over: with 600 s in all and 90 s spent before the match
  // loaded, 510 s remain. Steps are 0.05 s here against 0.01 s while searching.
  const bool finished = RunUntil(
      app, advance,
      [&] {
        // The scene name comes first so that gui, which belongs to the match scene, is not read
        // once that scene is gone.
        return engine.sceneName() != kGameSceneName || !app.session().onlineManager ||
               gui->FinishWindowActive;
      },
      table.maxSeconds - (matchStart - began), true, 0.05);
  run.matchSeconds = engine.Now() - matchStart;
  // Tested before `finished`, because a lost scene or manager also ends the wait as fulfilled, and
  // because gui is read further down.
  if (engine.sceneName() != kGameSceneName || !app.session().onlineManager) {
    run.outcome = OnlineRun::Outcome::Lost;
    return run;
  }
  if (!finished) {
    run.outcome = OnlineRun::Outcome::TimedOut;
    return run;
  }
  run.seats = static_cast<int>(gui->playerObjects.size());
  // The list gives the finishing order, so index 0 is place 1. The local player's place stays 0
  // when the id is not in it.
  for (std::size_t i = 0; i < gui->playersFinished.size(); ++i) {
    run.finishOrder.push_back(gui->playersFinished[i]->id);
    if (gui->playersFinished[i]->id == gui->myId) run.place = static_cast<int>(i) + 1;
  }
  advance(1.0, true);  // the window's rows and prizes settle
  if (snapshot) snapshot("results");
  PressButton(engine, "Exit");
  app.Tick(0.0);
  // From the exit on, advance is told that the match is over.
  advance(0.5, false);
  run.coinsAfter = Balance(app);
  run.outcome = engine.sceneName() == kMenuSceneName ? OnlineRun::Outcome::Finished
                                                     : OnlineRun::Outcome::NoMenu;
  return run;
}

}  // namespace kestrova
