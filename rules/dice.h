// A seat's dice: local taps, remote rolls replayed with the sender's value, and computer rolls
// from the bot script; the value is shown after the rolling animation and only then played.
// It also carries the turn signals: dimming overlay, arrow, vibration and the my-turn sound.
#pragma once

#include <array>
#include <functional>
#include <string>

#include "assets/asset_names.h"
#include "platform/engine/scene_object.h"

namespace kestrova::rules {

class LudoGameController;

class GameDiceController : public engine::Controller {
 public:
  static constexpr const char* kRollState = "RollDiceAnimation";

  std::array<std::string, 6> diceValueSprites = {"dice_1", "dice_2", "dice_3",
                                                 "dice_4", "dice_5", "dice_6"};
  engine::GameObject* arrowObject = nullptr;
  engine::GameObject* diceValueObject = nullptr;
  engine::GameObject* diceAnim = nullptr;
  bool isMyDice = false;
  engine::GameObject* LudoController = nullptr;
  LudoGameController* controller = nullptr;
  int player = 1;
  engine::Button* button = nullptr;
  engine::GameObject* notInteractable = nullptr;
  int steps = 0;
  assets::SoundName rollSound = "dice_roll";
  // Where a local roll's value comes from; the engine's random source when unset. Tools and
  // tests use it to force dice values.
  std::function<int()> valueSource;

  // Finds the button and the board logic; the button starts not tappable.
  void Init(LudoGameController* board);

  void EnableShot();
  void DisableShot();
  void EnableDiceShadow();
  void DisableDiceShadow();
  void RollDice();
  void RollDiceStart(int value);
  void RollDiceBot(int value);
  void SetDiceValue();
  bool rolling() const;
};

// Sits on the rolling animation and tells its dice when the animation ends.
class DiceController2 : public engine::Controller {
 public:
  GameDiceController* mainDice = nullptr;
  void FinishAnim();
};

}  // namespace kestrova::rules
