// One device started through the login scene, on a backend store and a stand-in social network
// that outlive it, so a test can start the same device again (same data folder) or another one.
// The login screen waits for the test's taps unless a plan answers it.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "core/app.h"
#include "core/game_manager.h"
#include "menu/game_start.h"
#include "menu/menu_scene.h"
#include "menu/offline_run.h"
#include "platform/engine/engine.h"
#include "platform/imaging/imaging.h"
#include "platform/local/in_process_backend.h"
#include "platform/local/local_downloads.h"
#include "platform/local/notifications.h"
#include "platform/local/social_stand_in.h"
#include "server/backend/backend_store.h"

namespace kestrova::testing {

// The services every start of the test shares: the backend's logic and the social network.
struct World {
  // The store is opened first because the network takes its issuer from the store's own social
  // network. The check uses EXPECT, as gtest's fatal assertions return from the function and
  // cannot stand in a constructor.
  World() {
    backend::BackendConfig config;
    config.tokenSecret = "a-secret-of-at-least-sixteen-bytes";
    auto opened = backend::BackendStore::Open(config);
    EXPECT_TRUE(opened);
    store = std::shared_ptr<backend::BackendStore>(std::move(opened).value());
    network = std::make_shared<local::SocialStandInNetwork>(
        local::SocialStandInNetwork::IssuerOf(*store->socialNetwork()));
    network->AddUser({"sn-ann", "Ann Social", "https://pictures.test/ann.png", {}});
    imaging::Image face;  // a small picture of one colour
    face.width = 8;
    face.height = 8;
    face.rgba.assign(8 * 8 * 4, 0x80);
    // The address is the one in Ann's entry above, so the link in her profile leads to these
    // bytes. `web` is ready by now, since member initialisers run before the constructor's body.
    web->Serve("https://pictures.test/ann.png", imaging::EncodePng(face).value());
  }
  std::shared_ptr<backend::BackendStore> store;
  std::shared_ptr<local::SocialStandInNetwork> network;
  std::shared_ptr<local::LocalWeb> web = std::make_shared<local::LocalWeb>();
  double socialDelay = 0.2;  // the stand-in network's answers, seconds
};

// The process id keeps test processes that run side by side apart, and the counter separates two
// calls with the same tag. Leftovers of an earlier process with the same id are deleted first.
inline std::filesystem::path FreshFolder(const std::string& tag) {
  static int n = 0;
  const auto dir =
      std::filesystem::temp_directory_path() /
      ("kestrova-login-" + tag + "-" + std::to_string(::getpid()) + "-" + std::to_string(n++));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

// The World has to outlive the Device, since the service factories keep a reference to it. They
// also capture `this`, so a Device must stay where it was built.
class Device {
 public:
  Device(World& world, std::filesystem::path dir, std::uint64_t seed = 5,
         std::function<std::unique_ptr<services::RoomService>(engine::Engine&)> room = {},
         std::function<std::unique_ptr<services::ChatService>(engine::Engine&)> chat = {}) {
    App::Options options;
    options.dataDir = dir;
    options.seed = seed;
    App::Services services;
    services.room = std::move(room);
    services.chat = std::move(chat);
    // The data folder's path serves as the device's identity, so a second Device on the same
    // folder is the same device to the network. The raw pointer lets tests steer the service,
    // which is handed over to the app.
    services.social = [this, &world, dir](engine::Engine& engine) {
      local::SocialStandIn::Options o;
      o.device = dir.string();
      o.loginUser = "sn-ann";
      o.delay = world.socialDelay;
      auto made = std::make_unique<local::SocialStandIn>(engine, world.network, o);
      social = made.get();
      return made;
    };
    services.notifications = [this](engine::Engine&) {
      auto made = std::make_unique<local::InProcessNotifications>();
      notifications = made.get();
      return made;
    };
    services.downloads = [&world](engine::Engine& engine) {
      return std::make_unique<local::LocalDownloads>(engine, world.web);
    };
    app = std::make_unique<App>(options, services);
    scope.emplace(app->engine());
    backend = std::make_shared<local::InProcessBackend>(app->engine(), world.store);
  }

  // Starts as the program does; `plan` answers a login screen that shows.
  void Start(LoginPlan::Kind plan = LoginPlan::Kind::Player,
             RoomConnection connection = RoomConnection::Offline,
             std::shared_ptr<services::BackendService> client = nullptr) {
    StartOptions options;
    options.connection = connection;
    options.plan.kind = plan;
    // A report can come more than once, for instance after a disconnection or a switch of user:
    // `result` keeps the last one and `reports` counts them.
    StartGame(
        *app, client ? client : backend, Settings{},
        [this](const StartResult& r) {
          result = r;
          ++reports;
        },
        options);
    Run(0.5);
  }

  void Run(double seconds) { app->engine().RunFor(seconds, 0.05); }
  // Runs until the menu is up (or a report says otherwise), at most `seconds`.
  bool RunToMenu(double seconds = 5.0) {
    for (double t = 0; t < seconds; t += 0.1) {
      if (InMenu()) return true;
      Run(0.1);
    }
    return InMenu();
  }
  bool InMenu() { return app->engine().sceneName() == kMenuSceneName; }
  bool Press(std::string_view name) {
    const bool pressed = PressButton(app->engine(), name);
    // A tick of zero seconds handles what the press set off without moving the clock, so a test
    // can check the screen straight after Press.
    app->Tick(0.0);
    return pressed;
  }
  void Type(std::string_view name, const std::string& text) {
    auto* object = app->engine().Find(name);
    ASSERT_TRUE(object && object->Get<engine::InputField>()) << name;
    app->engine().RunDeferred([&] { object->Get<engine::InputField>()->SetText(text); });
  }
  std::string Field(std::string_view name) {
    auto* object = app->engine().Find(name);
    return object && object->Get<engine::InputField>() ? object->Get<engine::InputField>()->text
                                                       : "<none>";
  }
  bool Shown(std::string_view name) {
    auto* object = app->engine().Find(name);
    return object && object->activeInHierarchy();
  }
  std::string TextOf(std::string_view name) {
    auto* object = app->engine().Find(name);
    auto* text = object ? object->GetInChildren<engine::Text>() : nullptr;
    return text ? text->text : "<none>";
  }
  bool Usable(std::string_view name) {
    auto* object = app->engine().Find(name);
    auto* button = object ? object->Get<engine::Button>() : nullptr;
    return button && button->interactable;
  }
  GameManagerController& session() { return app->session(); }
  // -1 means that the record holds no balance, which keeps that case apart from a balance of 0.
  std::int32_t Coins() { return session().myPlayerData.GetCoins().value_or(-1); }

  // Members are destroyed in reverse order, so the backend and the scope, both built on the app's
  // engine, go before the app.
  std::unique_ptr<App> app;
  std::optional<engine::EngineScope> scope;
  std::shared_ptr<local::InProcessBackend> backend;
  local::SocialStandIn* social = nullptr;
  local::InProcessNotifications* notifications = nullptr;
  std::optional<StartResult> result;
  int reports = 0;
};

}  // namespace kestrova::testing
