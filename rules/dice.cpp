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
    button->RemoveAllListeners();
    button->AddListener([this] { RollDice(); });
  }
}

void GameDiceController::EnableShot() {
  auto& app = App::Of(engine());
  const auto& current = app.session().currentPlayer;
  if (current && current->isBot) {
    if (app.session().miniGame) app.session().miniGame->BotTurn(false);
    DisableDiceShadow();
    return;
  }
  static const std::string kVibrations(StaticStrings::VibrationsKey);  // read at every turn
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
  controller->nextShotPossible = false;
  if (controller->gUIController) controller->gUIController->PauseTimers();
  if (button) button->SetInteractable(false);
  SetActive(arrowObject, false);
  const int value = valueSource ? std::clamp(valueSource(), 1, 6) : engine().random().Range(1, 7);
  if (auto* core = controller->coreCheck()) core->LocalRoll(controller->CurrentSeatIndex(), value);
  RollDiceStart(value);
  Raise(App::Of(engine()).room(), DiceRollEvent{value, controller->CurrentSeatIndex()});
}

void GameDiceController::RollDiceBot(int value) {
  if (controller) {
    if (auto* core = controller->coreCheck()) core->BotRoll(controller->CurrentSeatIndex(), value);
    controller->nextShotPossible = false;
    if (controller->gUIController) controller->gUIController->PauseTimers();
  }
  RollDiceStart(value);
}

void GameDiceController::RollDiceStart(int value) {
  engine().audio().Play(rollSound, 1.f, false);
  steps = value;
  SetActive(diceValueObject, false);
  SetActive(diceAnim, true);
  if (diceAnim) {
    if (auto* animator = diceAnim->Get<engine::Animator>()) {
      animator->Play(kRollState);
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
  int seat = -1;
  for (std::size_t i = 0; i < session.playerObjects.size(); ++i)
    if (session.playerObjects[i]->dice == &gameObject()) seat = static_cast<int>(i);
  controller->Report({BoardEvent::Kind::Roll, seat, -1, steps});
  if (auto* core = controller->coreCheck(); core && seat >= 0) core->RollShown(seat, steps);
  if (controller->gUIController) controller->gUIController->restartTimer();
  // Only a roll of the current seat's own dice is played: a dice whose seat has lost the turn
  // meanwhile only shows its value. A remote human's roll is only shown; its move follows.
  const auto& current = session.currentPlayer;
  if (!current || current->dice != &gameObject()) return;
  if (isMyDice || current->isBot) controller->HighlightPawnsToMove(player, steps);
}

void DiceController2::FinishAnim() {
  if (mainDice) mainDice->SetDiceValue();
}

}  // namespace kestrova::rules
