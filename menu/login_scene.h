// The login scene "LoginSplash": the login screen (social network, guest and e-mail buttons with
// their starting balances), the splash shown while signing in, and the e-mail login, register and
// forgotten-password dialogs, on the 720 x 1280 portrait screen in the menu's look.
// `StartScriptController` runs its start: permissions, the clear-storage option, the balances,
// the splash or the login screen; it makes the long-lived managers, whose social-network half
// signs in again the way the player signed in last.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "menu/game_start.h"
#include "online/social_network_manager.h"
#include "platform/engine/scene_object.h"

namespace kestrova {

namespace engine {
class Engine;
}

// What every build of the login scene needs: kept by the scene's builder, so the scene that is
// loaded again after a switch of user or a lost connection starts the same way.
struct LoginContext {
  Settings settings;
  StartOptions options;
  std::function<void(const StartResult&)> done;
  std::string notice;
  bool planUsed = false;
};

class StartScriptController : public engine::Controller {
 public:
  // The permissions the voice and video of a match need, asked in this order.
  static constexpr const char* kMicrophonePermission = "android.permission.RECORD_AUDIO";
  static constexpr const char* kCameraPermission = "android.permission.CAMERA";

  std::shared_ptr<LoginContext> context;
  LoginScreenElements elements;
  engine::Text* guestCoinsText = nullptr;
  engine::Text* socialCoinsText = nullptr;

  void Start() override;
  void OnDestroy() override { *alive_ = false; }

 private:
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  void AfterPermissions();
  void RunPlan();
};

StartScriptController& BuildLoginScene(engine::Engine& engine,
                                       std::shared_ptr<LoginContext> context);
// Registers the builder under "LoginSplash".
void RegisterLoginScene(engine::Engine& engine, std::shared_ptr<LoginContext> context);

}  // namespace kestrova
