// The game's own screens on the software renderer at 720 x 1280: one frame of a running offline
// match (clock tick and drawing, the local seat playing itself), and the time from nothing to
// the first drawn menu frame (catalogue, backend store, sign-in, record, menu scene, one draw).
#include <benchmark/benchmark.h>

#include "core/app.h"
#include "core/game_manager.h"
#include "match/match_scene.h"
#include "match/scripted_human.h"
#include "menu/game_start.h"
#include "menu/menu_scene.h"
#include "menu/offline_run.h"
#include "platform/local/in_process_backend.h"
#include "platform/sdl/assets.h"
#include "platform/sdl/offscreen.h"
#include "server/backend/backend_store.h"

namespace {

using namespace kestrova;

std::shared_ptr<backend::BackendStore> MemoryStore() {
  backend::BackendConfig config;
  config.tokenSecret = "bench-game-token-secret-0123456789";
  auto store = backend::BackendStore::Open(config);
  return store ? std::shared_ptr<backend::BackendStore>(std::move(store).value()) : nullptr;
}

// Starts the game on the simulated clock; true once the menu is loaded.
bool StartToMenu(App& app) {
  bool done = false;
  StartGame(app, std::make_shared<local::InProcessBackend>(app.engine(), MemoryStore()), Settings{},
            [&](const StartResult&) { done = true; });
  for (int i = 0; i < 50 && !done; ++i) app.engine().RunFor(0.02);
  app.Tick(0.0);
  return app.engine().sceneName() == kMenuSceneName;
}

void BM_MatchFrame(benchmark::State& state) {
  sdl::Assets assets;
  App app;
  auto scope = app.MakeCurrent();
  if (!StartToMenu(app)) {
    state.SkipWithError("the menu did not load");
    return;
  }
  app.session().myPlayerData =
      MyPlayerData(MyPlayerData::Map{{"Coins", "1000000"}, {"GamesPlayed", "0"}});
  PressButton(app.engine(), "PlayOffline");
  PressButton(app.engine(), TableButtonName(4));
  app.Tick(0.0);
  if (app.engine().sceneName() != kGameSceneName) {
    state.SkipWithError("the match did not load");
    return;
  }
  ScriptedHuman::Attach(app.engine(), 0.3);
  sdl::Offscreen screen(assets);
  app.engine().RunFor(20.0);  // a few turns in: pawns out, rolls and walks under way
  screen.Draw(app.engine());  // art and textures made once, outside the measurement
  for (auto _ : state) {
    app.Tick(1.0 / 60.0);
    screen.Draw(app.engine());
  }
  state.SetLabel("720x1280 software, 4 seats");
}
BENCHMARK(BM_MatchFrame)->Unit(benchmark::kMillisecond);

void BM_StartToFirstMenuFrame(benchmark::State& state) {
  for (auto _ : state) {
    sdl::Assets assets;
    App app;
    auto scope = app.MakeCurrent();
    if (!StartToMenu(app)) {
      state.SkipWithError("the menu did not load");
      return;
    }
    sdl::Offscreen screen(assets);
    screen.Draw(app.engine());
    benchmark::DoNotOptimize(screen.Pixel(360, 640));
  }
  state.SetLabel("720x1280 software");
}
BENCHMARK(BM_StartToFirstMenuFrame)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
