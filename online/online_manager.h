// The long-lived online controller: created once, kept across scene loads, registered in the
// session. It connects the room service with the backend's token and follows the connection to
// the master server and the lobby, and it acts on the room events that concern the whole device
// rather than one scene: the start of a match (load the match scene once) and the readiness of
// the other players. Matchmaking and bot fill build on it later.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "platform/engine/scene_object.h"
#include "platform/services/room_service.h"

namespace kestrova {

class OnlineManager : public engine::Controller, public services::RoomListener {
 public:
  static constexpr const char* kObjectName = "OnlineManager";
  static constexpr const char* kGameSceneName = "GameScene";
  // Clients meet only with the same version.
  static constexpr const char* kGameVersion = "1.4";

  // The device's manager: the registered one, or a new one on its own object kept across loads.
  static OnlineManager& Create(engine::Engine& engine);

  // Registers in the session and listens to room events; a second copy removes itself.
  void Awake() override;
  void Start() override;
  void OnDestroy() override;

  void OnEvent(std::uint8_t code, const services::EventContent& content, int senderActor);
  // Loads the match scene, at most once until the session is reset.
  void LoadGameScene();

  // After sign-in: asks the backend for the room service's token for `appId` (trimmed of blanks)
  // and, with it, connects the room service as `ownPlayerId`. A failure is logged and kept in
  // `connectFailure`.
  void GetRoomServiceToken(const std::string& ownPlayerId, const std::string& appId);
  void OnRoomServiceTokenReceived(const std::string& token);
  // Every 0.1 s: once the room service is on its master server and in the lobby, `ready` runs;
  // if it cannot get there, `failed` runs with the reason. Either runs once.
  void loadSceneMenu(std::function<void()> ready, std::function<void(const std::string&)> failed);

  // Room reports: connected to master (then join the lobby), joined and left the lobby,
  // disconnected.
  void OnConnectedToMaster() override;
  void OnJoinedLobby() override;
  void OnLeftLobby() override;
  void OnDisconnected(services::DisconnectCause cause) override;

  bool duplicate() const { return duplicate_; }

  bool isInMaster = false;
  bool isInLobby = false;
  std::string playerId;
  std::string authToken;
  // Why the room service could not be reached (no token, refused, lost); empty while it can.
  std::optional<std::string> connectFailure;

 private:
  std::string appId_;
  services::RoomService::ListenerId listener_ = 0;
  bool listening_ = false;
  bool duplicate_ = false;
};

}  // namespace kestrova
