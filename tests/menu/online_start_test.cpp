// Start-up with a shared room service: after the device sign-in the backend's token connects the
// room service as the player, and the menu opens only once it is on its master server and in the
// lobby; a service that refuses the token or cannot be reached fails the start with its reason.
#include <gtest/gtest.h>

#include <memory>
#include <optional>

#include "core/app.h"
#include "core/static_strings.h"
#include "menu/game_start.h"
#include "menu/menu_scene.h"
#include "menu_fixture.h"
#include "online/connection_windows.h"
#include "online/online_manager.h"
#include "platform/engine/device.h"
#include "platform/local/in_process_backend.h"
#include "platform/local/room_hub.h"
#include "server/backend/token_signer.h"

namespace kestrova {
namespace {

constexpr const char* kSecret = "a-secret-of-at-least-sixteen-bytes";

struct OnlineStart {
  explicit OnlineStart(local::RoomHub::TokenVerifier verifier) : hub(std::move(verifier)) {
    App::Services services;
    services.room = [this](engine::Engine& engine) {
      auto made = hub.CreateClient(engine);
      client = made.get();
      return made;
    };
    app = std::make_unique<App>(App::Options{}, services);
    scope.emplace(app->engine());
    driver.Add(app->engine());
    hub.SetClientDelay(*client, 0.4, 0.4);
    StartGame(
        *app, std::make_shared<local::InProcessBackend>(app->engine(), MemoryStore()), Settings{},
        [this](const StartResult& r) { started = r; }, RoomConnection::Online);
  }

  // Runs until the start has an answer; checks at every step that the menu never opens before
  // the room service is in the lobby.
  void RunToAnswer() {
    for (int i = 0; i < 2000 && !started; ++i) {
      driver.StepToNextEvent(0.05);
      if (app->engine().sceneName() == kMenuSceneName) {
        auto* manager = app->session().onlineManager;
        ASSERT_TRUE(manager && manager->isInMaster && manager->isInLobby);
      }
    }
  }

  local::RoomHub hub;
  local::RoomHubDriver driver{hub};
  local::RoomHubClient* client = nullptr;
  std::unique_ptr<App> app;
  std::optional<engine::EngineScope> scope;
  std::optional<StartResult> started;
};

bool SignedBySecret(const std::string& player, const std::string& token, const std::string& app) {
  const backend::TokenSigner signer(kSecret, nullptr, 3600);
  auto verified = signer.Verify(token, app);
  return verified && verified.value() == player;
}

TEST(OnlineStart, TheTokenConnectsThePlayerAndTheMenuWaitsForTheLobby) {
  OnlineStart start(SignedBySecret);
  start.RunToAnswer();
  ASSERT_TRUE(start.started);
  EXPECT_EQ(start.started->error, "");
  start.app->Tick(0.0);
  EXPECT_EQ(start.app->engine().sceneName(), kMenuSceneName);
  EXPECT_TRUE(start.client->IsConnected());
  EXPECT_TRUE(start.client->InLobby());
  EXPECT_EQ(start.client->LocalPlayerName(), start.started->playerId);
  const auto* manager = start.app->session().onlineManager;
  ASSERT_NE(manager, nullptr);
  EXPECT_EQ(manager->playerId, start.started->playerId);
  EXPECT_FALSE(manager->authToken.empty());
  EXPECT_EQ(start.client->BackgroundTimeout(), StaticStrings::roomDisconnectTimeoutLong);
  ASSERT_NE(start.app->session().connectionLost, nullptr);
  EXPECT_FALSE(start.app->session().connectionLost->shown());
  EXPECT_TRUE(start.app->engine().Resolve(start.app->session().reconnectWindow));
}

// The record is in long before the room service reaches its lobby; the menu waits for both the
// master server and the lobby.
TEST(OnlineStart, TheMenuWaitsForTheLobbyLongAfterTheRecordArrived) {
  OnlineStart start(SignedBySecret);
  start.hub.SetClientDelay(*start.client, 3.0, 3.0);
  double recordAt = -1.0;
  double masterAt = -1.0;
  double menuAt = -1.0;
  for (int i = 0; i < 4000 && !start.started; ++i) {
    start.driver.StepToNextEvent(0.05);
    const double now = start.app->engine().Now();
    auto* manager = start.app->session().onlineManager;
    if (recordAt < 0 && start.app->session().myPlayerData.loaded()) recordAt = now;
    if (masterAt < 0 && manager && manager->isInMaster) masterAt = now;
    if (menuAt < 0 && start.app->engine().sceneName() == kMenuSceneName) {
      menuAt = now;
      ASSERT_TRUE(manager && manager->isInMaster && manager->isInLobby);
    }
  }
  ASSERT_TRUE(start.started && start.started->signedIn) << start.started->error;
  start.app->Tick(0.0);
  if (menuAt < 0) menuAt = start.app->engine().Now();
  ASSERT_GE(recordAt, 0.0);
  ASSERT_GE(masterAt, 0.0);
  EXPECT_GT(masterAt - recordAt, 4.0);  // connecting took two long trips
  EXPECT_GT(menuAt - masterAt, 5.0);    // and the lobby two more
  EXPECT_EQ(start.app->engine().sceneName(), kMenuSceneName);
}

TEST(OnlineStart, AServiceThatCannotBeUsedFailsTheStartWithItsReason) {
  struct Case {
    const char* name;
    local::RoomHub::TokenVerifier verifier;
    bool cut;
    const char* reason;
  };
  const Case cases[] = {
      {"refused token", [](auto&, auto&, auto&) { return false; }, false, "refused"},
      {"unreachable", SignedBySecret, true, "could not be reached"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OnlineStart start(c.verifier);
    if (c.cut) start.hub.CutOff(*start.client);
    start.RunToAnswer();
    ASSERT_TRUE(start.started);
    EXPECT_NE(start.started->error.find(c.reason), std::string::npos) << start.started->error;
    EXPECT_NE(start.app->engine().sceneName(), kMenuSceneName);
    // The connection-lost window says so; its button quits.
    auto* window = start.app->session().connectionLost;
    ASSERT_NE(window, nullptr);
    EXPECT_TRUE(window->shown());
    start.app->engine().RunDeferred(
        [&] { window->gameObject().Find("QuitButton")->Get<engine::Button>()->Press(); });
    EXPECT_TRUE(static_cast<engine::NullDevice&>(start.app->engine().device()).quitRequested);
  }
}

}  // namespace
}  // namespace kestrova
