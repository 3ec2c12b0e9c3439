#include "online/online_manager.h"

#include <spdlog/spdlog.h>

#include "core/app.h"
#include "core/events.h"
#include "core/game_manager.h"
#include "core/room_events.h"
#include "platform/engine/engine.h"

namespace kestrova {

OnlineManager& OnlineManager::Create(engine::Engine& engine) {
  auto& session = App::Of(engine).session();
  if (session.onlineManager) return *session.onlineManager;
  auto& object = engine.CreateObject(kObjectName);
  auto& manager = object.Add<OnlineManager>();
  engine.KeepAcrossLoads(object);
  return manager;
}

void OnlineManager::Awake() {
  auto& app = App::Of(engine());
  auto& session = app.session();
  if (session.onlineManager && session.onlineManager != this) {
    // Removed on its first frame: destroying it inside its own creation would pull the object
    // away from under the code that is adding it.
    duplicate_ = true;
    spdlog::warn("a second online manager was created; it removes itself");
    return;
  }
  session.onlineManager = this;
  listener_ =
      app.room().AddEventListener([this](std::uint8_t code, const services::EventContent& content,
                                         int sender) { OnEvent(code, content, sender); });
  listening_ = true;
}

void OnlineManager::Start() {
  if (duplicate_) gameObject().Destroy();
}

void OnlineManager::OnDestroy() {
  if (!listening_) return;
  auto& app = App::Of(engine());
  app.room().RemoveEventListener(listener_);
  listening_ = false;
  if (app.session().onlineManager == this) app.session().onlineManager = nullptr;
}

void OnlineManager::LoadGameScene() {
  auto& session = App::Of(engine()).session();
  session.GameScene = kGameSceneName;
  if (session.gameSceneStarted) return;
  session.gameSceneStarted = true;
  engine().LoadScene(session.GameScene);
}

void OnlineManager::OnEvent(std::uint8_t code, const services::EventContent& content,
                            int senderActor) {
  const auto refuse = [&](const std::string& reason) {
    spdlog::error("room event {} from actor {} ignored: {}", code, senderActor, reason);
  };
  auto& app = App::Of(engine());
  if (code == Code(EnumRoom::BeginPrivateGame)) {
    if (auto decoded = DecodeBeginPrivateGame(content); !decoded) return refuse(decoded.error());
    LoadGameScene();
  } else if (code == Code(EnumRoom::StartGame)) {
    if (auto decoded = DecodeStartGame(content); !decoded) return refuse(decoded.error());
    LoadGameScene();
  } else if (code == Code(EnumRoom::StartWithBots)) {
    if (auto decoded = DecodeStartWithBots(content); !decoded) return refuse(decoded.error());
    // The sender's own copy never comes back; a client that sends it acts on its own.
    if (senderActor == app.room().LocalActorNumber()) return;
    spdlog::info("StartWithBots from actor {}: bot fill is not built yet", senderActor);
  } else if (code == Code(EnumRoom::ReadyToPlay)) {
    if (auto decoded = DecodeReadyToPlay(content); !decoded) return refuse(decoded.error());
    app.session().readyPlayersCount += 1;
  }
}

}  // namespace kestrova
