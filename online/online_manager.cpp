#include "online/online_manager.h"

#include <spdlog/spdlog.h>

#include "core/app.h"
#include "core/events.h"
#include "core/game_manager.h"
#include "core/room_events.h"
#include "core/static_strings.h"
#include "platform/engine/engine.h"
#include "platform/services/backend_service.h"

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
  app.room().AddRoomListener(this);
  listening_ = true;
}

void OnlineManager::Start() {
  if (duplicate_) {
    gameObject().Destroy();
    return;
  }
  App::Of(engine()).room().SetBackgroundTimeout(StaticStrings::roomDisconnectTimeoutLong);
}

void OnlineManager::OnDestroy() {
  if (!listening_) return;
  auto& app = App::Of(engine());
  app.room().RemoveEventListener(listener_);
  app.room().RemoveRoomListener(this);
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

namespace {

std::string Trimmed(const std::string& text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

const char* CauseText(services::DisconnectCause cause) {
  switch (cause) {
    case services::DisconnectCause::ClientRequest:
      return "disconnected on request";
    case services::DisconnectCause::AuthenticationRefused:
      return "the room service refused the sign-in token";
    case services::DisconnectCause::ConnectFailed:
      return "the room service could not be reached";
    case services::DisconnectCause::ConnectionLost:
      return "the connection to the room service was lost";
    case services::DisconnectCause::BackgroundTimeout:
      return "the app stayed in the background too long";
  }
  return "disconnected";
}

}  // namespace

void OnlineManager::GetRoomServiceToken(const std::string& ownPlayerId, const std::string& appId) {
  auto& app = App::Of(engine());
  playerId = ownPlayerId;
  appId_ = Trimmed(appId);
  connectFailure.reset();
  services::BackendService* backend = app.backend();
  if (!backend) {
    connectFailure = "no backend to ask for the room service's token";
    spdlog::error("room service: {}", *connectFailure);
    return;
  }
  backend->GetRoomServiceToken(
      appId_, [this](std::string token) { OnRoomServiceTokenReceived(token); },
      [this](const services::ServiceError& e) {
        connectFailure = "no room service token: " + e.code + " " + e.message;
        spdlog::error("room service: {}", *connectFailure);
      });
}

void OnlineManager::OnRoomServiceTokenReceived(const std::string& token) {
  auto& room = App::Of(engine()).room();
  authToken = token;
  services::RoomServiceSettings settings;
  settings.appId = appId_;
  settings.useHostedCloud = true;
  settings.preferredRegion = "eu";
  settings.transport = services::Transport::Udp;
  room.ApplySettings(settings);
  services::AuthValues auth;
  auth.type = services::AuthType::Custom;
  auth.AddParameter(services::kAuthUsernameParameter, playerId);
  auth.AddParameter(services::kAuthTokenParameter, token);
  auth.userId = playerId;
  room.SetAuthValues(std::move(auth));
  if (!room.ConnectUsingSettings(kGameVersion)) {
    connectFailure = "this device has no room service to connect to";
    spdlog::error("room service: {}", *connectFailure);
    return;
  }
  room.SetLocalPlayerName(playerId);
}

void OnlineManager::loadSceneMenu(std::function<void()> ready,
                                  std::function<void(const std::string&)> failed) {
  InvokeRepeating("loadSceneMenu", 0.1, 0.1,
                  [this, ready = std::move(ready), failed = std::move(failed)] {
                    if (isInMaster && isInLobby) {
                      CancelInvoke("loadSceneMenu");
                      ready();
                    } else if (connectFailure) {
                      CancelInvoke("loadSceneMenu");
                      failed(*connectFailure);
                    }
                  });
}

void OnlineManager::OnConnectedToMaster() {
  isInMaster = true;
  App::Of(engine()).room().JoinLobby();
}

void OnlineManager::OnJoinedLobby() {
  isInLobby = true;
}

void OnlineManager::OnLeftLobby() {
  isInLobby = false;
  isInMaster = false;
}

void OnlineManager::OnDisconnected(services::DisconnectCause cause) {
  isInLobby = false;
  isInMaster = false;
  connectFailure = CauseText(cause);
  spdlog::warn("room service: {}", *connectFailure);
}

}  // namespace kestrova
