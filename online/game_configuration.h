// The configuration screen before an online match (rule set and stake, then search, create a
// private room, or open the code dialog) and the dialog that joins a private room by its code.
// They decide nothing about rooms: they set the session's mode, stake and join flag, check the
// stake against the balance and hand over to the online manager and the matchmaking screen.
#pragma once

#include <array>
#include <string>
#include <vector>

#include "core/game_types.h"
#include "platform/engine/scene_object.h"

namespace kestrova {

namespace engine {
class GameObject;
}

class EnterPrivateCodeDialogController;

class GameConfigrationController : public engine::Controller {
 public:
  // Screen elements; the layout sets them.
  engine::Text* TitleText = nullptr;
  engine::Text* ButtonTextPrivate = nullptr;
  engine::Text* bidText = nullptr;
  engine::Button* MinusButton = nullptr;
  engine::Button* PlusButton = nullptr;
  std::vector<engine::Toggle*> Toggles;
  std::vector<MyGameMode> modes = {MyGameMode::Classic, MyGameMode::Quick, MyGameMode::Master};
  engine::GameObject* privateRoomJoin = nullptr;
  EnterPrivateCodeDialogController* codeDialog = nullptr;  // opened by privateRoomJoin
  int currentBidIndex = 0;

  // The screen is shown / hidden: stake 500 and the first mode, labelled by the session's type.
  void Show();
  void HideThisScreen();
  void ChangeGameMode(bool on, MyGameMode mode);
  void IncreaseBid();
  void DecreaseBid();
  void SetbidIndex(int index);
  void UpdateBid(bool apply);
  // The main button: the coin check, then search, create or (after a join by code) only open
  // the matchmaking screen.
  void startGame();
  void setCreatedProvateRoom();
};

class EnterPrivateCodeDialogController : public engine::Controller {
 public:
  engine::InputField* field = nullptr;
  engine::GameObject* confirmationText = nullptr;
  engine::Button* join = nullptr;
  GameConfigrationController* GameConfiguration = nullptr;
  engine::GameObject* failedDialog = nullptr;

  void Show();
  void onValueChanged(const std::string& text);
  void JoinByRoomID();
};

// Shows the session's not-enough-coins dialog.
void ShowNotEnoughCoins(engine::Engine& engine);

// Builds the configuration screen with its code dialog (both hidden) under `parent`, on the
// 720 x 1280 portrait screen.
GameConfigrationController& BuildGameConfigurationScreen(engine::GameObject& parent);

}  // namespace kestrova
