// Several devices started the way the program starts them (device sign-in on one shared
// in-process backend, the room service's token, the menu once in the lobby), each with its own
// room client of one in-process room hub, all on one simulated clock. The match scene is the
// real one; every load of it is counted per device.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/app.h"
#include "core/game_manager.h"
#include "match/match_scene.h"
#include "menu/game_start.h"
#include "menu/menu_scene.h"
#include "online/control_avatars.h"
#include "online/online_manager.h"
#include "platform/local/in_process_backend.h"
#include "platform/local/local_downloads.h"
#include "platform/local/room_hub.h"
#include "server/backend/backend_store.h"
#include "server/backend/token_signer.h"

namespace kestrova::testing {

inline constexpr const char* kSecret = "a-secret-of-at-least-sixteen-bytes";

class Devices {
 public:
  struct Device {
    std::unique_ptr<App> app;
    local::RoomHubClient* client = nullptr;
    std::optional<StartResult> started;
    int matchLoads = 0;
    int starts = 0;  // start-up answers (a second one after signing in again)

    GameManagerController& session() { return app->session(); }
    OnlineManager& manager() { return *app->session().onlineManager; }
    ControlAvatars& screen() { return *app->session().controlAvatars; }
    std::string id() const { return started ? started->playerId : std::string(); }
    bool inMenu() { return app->engine().sceneName() == kMenuSceneName; }
  };

  explicit Devices(int count, double linkDelay = 0.05) : hub_(Verifier()) {
    backend::BackendConfig config;
    config.tokenSecret = kSecret;
    auto opened = backend::BackendStore::Open(config);
    if (!opened) throw std::runtime_error("no backend store");
    store_ = std::shared_ptr<backend::BackendStore>(std::move(opened).value());
    for (int i = 0; i < count; ++i) Add(linkDelay);
    RunUntil(
        [&] {
          for (auto& d : devices_)
            if (!d->started || !d->inMenu() || !d->app->session().controlAvatars) return false;
          return true;
        },
        30.0);
    for (auto& d : devices_)
      if (!d->started || !d->started->error.empty())
        throw std::runtime_error("a device did not start");
    RunFor(0.1);  // the menu's first frame runs its start steps
  }

  Device& operator[](int i) { return *devices_.at(static_cast<std::size_t>(i)); }
  local::RoomHub& hub() { return hub_; }
  // What every device's downloads find at each address.
  local::LocalWeb& web() { return *web_; }
  double Now() const { return hub_.Now(); }

  // Runs code of a device the way a tap does: between frames, on that device.
  void On(int i, const std::function<void()>& fn) {
    auto& app = *(*this)[i].app;
    auto scope = app.MakeCurrent();
    app.engine().RunDeferred(fn);
  }
  void Step(double maxWait = 0.01) { driver_.StepToNextEvent(maxWait); }
  void RunFor(double seconds) {
    const double end = Now() + seconds;
    while (Now() < end - 1e-9) driver_.StepToNextEvent(std::min(0.01, end - Now()));
  }
  bool RunUntil(const std::function<bool()>& done, double maxSeconds) {
    const double end = Now() + maxSeconds;
    while (!done()) {
      if (Now() >= end) return false;
      driver_.StepToNextEvent(std::min(0.01, end - Now()));
    }
    return true;
  }

  // Public matchmaking for a table, as the configuration screen's main button starts it.
  void Search(int i, MyGameMode mode, MyGameType type, std::int32_t stake) {
    On(i, [&] {
      auto& s = (*this)[i].session();
      s.mode = mode;
      s.type = type;
      s.payoutCoins = stake;
      (*this)[i].manager().startRandomGame();
    });
  }
  void CreatePrivate(int i, std::int32_t stake) {
    On(i, [&] {
      auto& s = (*this)[i].session();
      s.type = MyGameType::Private;
      s.payoutCoins = stake;
      s.JoinedByID = false;
      s.onlineManager->CreatePrivateRoom();
      s.controlAvatars->MatchPlayer(false);
    });
  }

 private:
  static local::RoomHub::TokenVerifier Verifier() {
    return [](const std::string& player, const std::string& token, const std::string& app) {
      const backend::TokenSigner signer(kSecret, nullptr, 3600);
      auto verified = signer.Verify(token, app);
      return verified && verified.value() == player;
    };
  }

  void Add(double linkDelay) {
    auto device = std::make_unique<Device>();
    Device* d = device.get();
    App::Services services;
    services.room = [this, d](engine::Engine& engine) {
      auto made = hub_.CreateClient(engine);
      d->client = made.get();
      return made;
    };
    services.downloads = [this](engine::Engine& engine) {
      return std::make_unique<local::LocalDownloads>(engine, web_);
    };
    App::Options options;
    options.seed = 1000 + devices_.size();
    d->app = std::make_unique<App>(options, services);
    driver_.Add(d->app->engine());
    hub_.SetClientDelay(*d->client, linkDelay, linkDelay);
    auto scope = d->app->MakeCurrent();
    StartGame(
        *d->app, std::make_shared<local::InProcessBackend>(d->app->engine(), store_), Settings{},
        [d](const StartResult& r) {
          d->started = r;
          d->starts += 1;
          // Counted loads of the real match scene.
          d->app->engine().RegisterScene(kGameSceneName, [d](engine::Engine& e) {
            d->matchLoads += 1;
            BuildMatchScene(e);
          });
        },
        RoomConnection::Online);
    devices_.push_back(std::move(device));
  }

  local::RoomHub hub_;
  local::RoomHubDriver driver_{hub_};
  std::shared_ptr<backend::BackendStore> store_;
  std::shared_ptr<local::LocalWeb> web_ = std::make_shared<local::LocalWeb>();
  std::vector<std::unique_ptr<Device>> devices_;
};

}  // namespace kestrova::testing
