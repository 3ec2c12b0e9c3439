// The long-lived online controller: created once, kept across scene loads, registered in the
// session. For now it acts on the room events that concern the whole device rather than one
// scene: the start of a match (load the match scene once) and the readiness of the other players.
// Sign-in, matchmaking and bot fill build on it later.
#pragma once

#include <cstdint>

#include "platform/engine/scene_object.h"
#include "platform/services/room_service.h"

namespace kestrova {

class OnlineManager : public engine::Controller {
 public:
  static constexpr const char* kObjectName = "OnlineManager";
  static constexpr const char* kGameSceneName = "GameScene";

  // The device's manager: the registered one, or a new one on its own object kept across loads.
  static OnlineManager& Create(engine::Engine& engine);

  // Registers in the session and listens to room events; a second copy removes itself.
  void Awake() override;
  void Start() override;
  void OnDestroy() override;

  void OnEvent(std::uint8_t code, const services::EventContent& content, int senderActor);
  // Loads the match scene, at most once until the session is reset.
  void LoadGameScene();

  bool duplicate() const { return duplicate_; }

 private:
  services::RoomService::ListenerId listener_ = 0;
  bool listening_ = false;
  bool duplicate_ = false;
};

}  // namespace kestrova
