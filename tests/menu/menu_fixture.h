// One device started the way the program starts: the in-process backend client over a backend
// store (in memory unless given), a device sign-in, the record in the session and the menu scene
// loaded, all on the simulated clock.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>

#include "core/app.h"
#include "core/game_manager.h"
#include "menu/game_start.h"
#include "menu/menu_controllers.h"
#include "menu/menu_scene.h"
#include "menu/offline_run.h"
#include "platform/engine/device.h"
#include "platform/engine/engine.h"
#include "platform/local/in_process_backend.h"
#include "server/backend/backend_store.h"

namespace kestrova {

inline std::shared_ptr<backend::BackendStore> MemoryStore() {
  backend::BackendConfig config;
  config.tokenSecret = "a-secret-of-at-least-sixteen-bytes";
  auto store = backend::BackendStore::Open(config);
  EXPECT_TRUE(store);
  return store ? std::shared_ptr<backend::BackendStore>(std::move(store).value()) : nullptr;
}

class MenuFixture {
 public:
  explicit MenuFixture(std::filesystem::path dataDir = {},
                       std::shared_ptr<backend::BackendStore> store = MemoryStore(),
                       std::uint64_t seed = 3)
      : app(Options(std::move(dataDir), seed)), scope_(app.MakeCurrent()) {
    StartGame(app, std::make_shared<local::InProcessBackend>(app.engine(), std::move(store)),
              Settings{}, [this](const StartResult& r) { started = r; });
    for (int i = 0; i < 20 && !started; ++i) app.engine().RunFor(0.1);
    app.Tick(0.0);  // the menu's Start hooks
  }

  static App::Options Options(std::filesystem::path dataDir, std::uint64_t seed) {
    App::Options o;
    o.dataDir = std::move(dataDir);
    o.seed = seed;
    return o;
  }

  engine::Engine& engine() { return app.engine(); }
  GameManagerController& session() { return app.session(); }
  void SetCoins(std::int32_t coins) {
    session().myPlayerData = MyPlayerData(MyPlayerData::Map{{"Coins", std::to_string(coins)},
                                                            {"GamesPlayed", "0"},
                                                            {"TotalEarnings", "0"},
                                                            {"TwoPlayerWins", "0"},
                                                            {"FourPlayerWins", "0"}});
  }
  // Presses and lets the frame that follows apply what the press asked for.
  bool Press(std::string_view name) {
    const bool pressed = PressButton(engine(), name);
    app.Tick(0.0);
    return pressed;
  }
  engine::Text* TextOf(std::string_view name) {
    auto* object = engine().Find(name);
    return object ? object->Get<engine::Text>() : nullptr;
  }
  bool Shown(std::string_view name) {
    auto* object = engine().Find(name);
    return object && object->activeInHierarchy();
  }
  DialogGUIController* dialog() { return DialogGUIController::Shared(engine()); }
  engine::NullDevice& device() { return static_cast<engine::NullDevice&>(engine().device()); }

  App app;
  engine::EngineScope scope_;
  std::optional<StartResult> started;
};

}  // namespace kestrova
