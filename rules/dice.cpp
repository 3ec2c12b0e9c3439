/*
 * Plays a roll in two stages: the start stores the value and runs the animation, and the finish
 * shows the picture and hands the value to the board. Local taps, computer rolls and remote rolls
 * share both stages, so the board plays a value only once it is on display. A local tap must first
 * be accepted by the rule core, and it is the one kind of roll sent to the room from here.
 */
#include "rules/dice.h"

#include <algorithm>

#include "core/app.h"
#include "core/events.h"
#include "core/game_manager.h"
#include "core/room_events.h"
#include "core/static_strings.h"
#include "rules/ludo_game.h"
#include "rules/match_control.h"

namespace kestrova::rules {
namespace {

void SetActive(engine::GameObject* object, bool active) {
  if (object) object->SetActive(active);
}

}  // namespace

void GameDiceController::Init(LudoGameController* board) {
  controller = board;
  LudoController = board ? &board->gameObject() : nullptr;
  if (!button) button = gameObject().Get<engine::Button>();
  if (button) {
    button->SetInteractable(false);
    // Old listeners go first, so that calling Init again does not make one tap roll twice.
    button->RemoveAllListeners();
    button->AddListener([this] { RollDice(); });
  }
}

void GameDiceController::EnableShot() {
  auto& app = App::Of(engine());
  const auto& current = app.session().currentPlayer;
  // On a computer's turn the board schedules the roll through BotTurn; the button, arrow, sound
  // and vibration are for a human's turn.
  if (current && current->isBot) {
    if (app.session().miniGame) app.session().miniGame->BotTurn(false);
    DisableDiceShadow();
    return;
  }
  static const std::string kVibrations(StaticStrings::VibrationsKey);  // read at every turn
  // A missing key reads as 0, so vibration is on until some other value is stored.
  if (app.storage().GetInt(kVibrations, 0) == 0) engine().device().Vibrate();
  if (controller && controller->gUIController) controller->gUIController->PlayMyTurnSound();
  DisableDiceShadow();
  if (button) button->SetInteractable(true);
  SetActive(arrowObject, true);
}

void GameDiceController::DisableShot() {
  EnableDiceShadow();
  if (button) button->SetInteractable(false);
  SetActive(arrowObject, false);
}

void GameDiceController::EnableDiceShadow() {
  SetActive(notInteractable, true);
}
void GameDiceController::DisableDiceShadow() {
  SetActive(notInteractable, false);
}

void GameDiceController::RollDice() {
  if (!isMyDice || !controller) return;
  // A forced value is brought into range: 9 becomes 6 and 0 becomes 1.
  const int value = valueSource ? std::clamp(valueSource(), 1, 6) : engine().random().Range(1, 7);
  auto* core = controller->matchCore();
  // The core is asked before anything visible changes, so a refused tap leaves the dice, the
  // timers and the room as they were.
  if (!core || !core->LocalRoll(controller->CurrentSeatIndex(), value)) return;
  if (controller->gUIController) controller->gUIController->PauseTimers();
  if (button) button->SetInteractable(false);
  SetActive(arrowObject, false);
  RollDiceStart(value);
  Raise(App::Of(engine()).room(), DiceRollEvent{value, controller->CurrentSeatIndex()});
}

void GameDiceController::RollDiceBot(int value) {
  if (controller && controller->gUIController) controller->gUIController->PauseTimers();
  RollDiceStart(value);
}

void GameDiceController::RollDiceStart(int value) {
  engine().audio().Play(rollSound, 1.f, false);
  // Set before the animation starts, because SetDiceValue reads it when the animation ends.
  steps = value;
  SetActive(diceValueObject, false);
  SetActive(diceAnim, true);
  if (diceAnim) {
    if (auto* animator = diceAnim->Get<engine::Animator>()) {
      animator->Play(kRollState);
      // The rest of the roll now depends on DiceController2::FinishAnim, which calls SetDiceValue.
      return;
    }
  }
  SetDiceValue();  // a dice without an animation shows the value at once
}

bool GameDiceController::rolling() const {
  if (!diceAnim || !diceAnim->activeSelf()) return false;
  auto* animator = diceAnim->Get<engine::Animator>();
  return animator && animator->playing();
}

void GameDiceController::SetDiceValue() {
  if (steps < 1 || steps > 6) return;  // only values that were rolled are shown
  if (diceValueObject) {
    if (auto* picture = diceValueObject->Get<engine::Picture>())
      picture->sprite = diceValueSprites[static_cast<std::size_t>(steps - 1)];
  }
  SetActive(diceValueObject, true);
  SetActive(diceAnim, false);
  if (!controller) return;
  const auto& session = App::Of(engine()).session();
  // The seat is found by whose dice this object is. When no player owns it, seat stays -1: the
  // roll is still reported to observers, but the board does not play it.
  int seat = -1;
  for (std::size_t i = 0; i < session.playerObjects.size(); ++i)
    if (session.playerObjects[i]->dice == &gameObject()) seat = static_cast<int>(i);
  controller->Report({BoardEvent::Kind::Roll, seat, -1, steps});
  // The core plays it when it is the current seat's own roll; a remote human's is only shown.
  if (seat >= 0) controller->RollShown(seat, steps);
}

void DiceController2::FinishAnim() {
  if (mainDice) mainDice->SetDiceValue();
}

}  // namespace kestrova::rules
