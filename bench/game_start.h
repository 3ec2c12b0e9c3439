// The game's start on an in-memory backend and the simulated clock, for the benchmarks of the
// game's own screens.
#pragma once

#include <memory>
#include <utility>

#include "core/app.h"
#include "core/game_manager.h"
#include "match/match_scene.h"
#include "menu/game_start.h"
#include "menu/menu_scene.h"
#include "menu/offline_run.h"
#include "platform/local/in_process_backend.h"
#include "server/backend/backend_store.h"

namespace kestrova::bench {

inline std::shared_ptr<backend::BackendStore> MemoryStore() {
  backend::BackendConfig config;
  config.tokenSecret = "bench-game-token-secret-0123456789";
  auto store = backend::BackendStore::Open(config);
  return store ? std::shared_ptr<backend::BackendStore>(std::move(store).value()) : nullptr;
}

// Starts the game on the simulated clock; true once the menu is loaded.
inline bool StartToMenu(App& app) {
  bool done = false;
  StartGame(app, std::make_shared<local::InProcessBackend>(app.engine(), MemoryStore()), Settings{},
            [&](const StartResult&) { done = true; });
  for (int i = 0; i < 50 && !done; ++i) app.engine().RunFor(0.02);
  app.Tick(0.0);
  return app.engine().sceneName() == kMenuSceneName;
}

// From the menu to the match scene of the four-seat offline table; true once it is loaded.
inline bool MenuToMatch(App& app) {
  app.session().myPlayerData =
      MyPlayerData(MyPlayerData::Map{{"Coins", "1000000"}, {"GamesPlayed", "0"}});
  PressButton(app.engine(), "PlayOffline");
  PressButton(app.engine(), TableButtonName(4));
  app.Tick(0.0);
  return app.engine().sceneName() == kGameSceneName;
}

}  // namespace kestrova::bench
