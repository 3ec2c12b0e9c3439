// The matchmaking screen: the own avatar, one seat per opponent slot that fills as players and
// computer players arrive, the private room's code with its share and start controls, the
// cancel controls and the join-failed window. It counts the players present and, on the room's
// master, decides whether to wait for more or to start. It registers itself in the session
// while it exists, so the online manager can tell matchmaking (screen present) from the match.
#pragma once

#include <array>
#include <string>

#include "platform/engine/scene_object.h"

namespace kestrova {

namespace engine {
class Engine;
class GameObject;
}  // namespace engine

class ControlAvatars : public engine::Controller {
 public:
  static constexpr const char* kObjectName = "MatchPlayersCanvas";
  static constexpr const char* kFetchingCode = "Fetching...";
  static constexpr const char* kShareChooserTitle = "Share via";
  static constexpr double kCancelDelay = 3.0;

  void Awake() override;
  void OnDestroy() override;

  // Opens the screen for the own player (the back control shown or not) and prepares it.
  void MatchPlayer(bool showBackButton);
  void reset();
  void updateRoomID(const std::string& code);
  void setCancelButton();
  void PlayerJoined(int slot, const std::string& id);
  void PlayerDisconnected(int slot);
  void ShowJoinFailed(const std::string& reason);
  // The text handed to the share sheet for the shown code.
  std::string ShareText() const;
  void ShareCode();
  void StartGamePrivate();
  void cancelMatching();
  void CancelWaitingForPlayer();
  // Hides the screen (the join-failed window's close control, or after a cancel).
  void Hide();
  // The app pauses or resumes: what is queued goes out now.
  void OnApplicationPause(bool paused);

  // Screen elements; the layout sets them (any may be missing).
  engine::GameObject* matchPlayersCanvas = nullptr;
  engine::GameObject* myAvatar = nullptr;  // has a Picture
  std::array<engine::GameObject*, 3> OppoAvatar{};
  std::array<engine::GameObject*, 3> OppoAvatarImage{};  // has a Picture
  std::array<engine::GameObject*, 3> OppoName{};         // has a Text
  std::array<engine::GameObject*, 3> OppoProgressBar{};
  std::array<engine::GameObject*, 3> InviteToJoinButtons{};
  engine::GameObject* RoomIDObject = nullptr;
  engine::GameObject* RoomIDText = nullptr;          // has a Text
  engine::GameObject* startButtonPrivate = nullptr;  // has a Button
  engine::GameObject* CancelButton = nullptr;
  engine::GameObject* cancelGameButton = nullptr;
  engine::GameObject* backButton = nullptr;
  engine::GameObject* FailedToJoinRoomWindow = nullptr;
  engine::GameObject* messageBubble = nullptr;  // has a Text
  engine::SoundSource* playerJoin = nullptr;
  engine::SoundSource* playerLeft = nullptr;

  // What the share sheet was last handed, for tests and the log.
  std::string lastShared;

 private:
  void SetShown(engine::GameObject* object, bool shown);
};

// Builds the matchmaking screen (hidden) under `parent`, on the 720 x 1280 portrait screen.
ControlAvatars& BuildMatchmakingScreen(engine::GameObject& parent);

}  // namespace kestrova
