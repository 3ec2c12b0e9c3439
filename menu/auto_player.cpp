/*
 * Plays by polling: Update asks NextTap for a button worth pressing and schedules one delayed
 * press, which asks again when it is due. The pending flag keeps at most one press scheduled, and
 * WakeIn asks for a frame only while a tap is possible and none is scheduled.
 */
#include "menu/auto_player.h"

#include "match/game_gui.h"
#include "platform/engine/engine.h"
#include "rules/dice.h"
#include "rules/ludo_game.h"

namespace kestrova {

engine::Button* AutoPlayer::NextTap() const {
  auto* guiObject = engine().Find("GameGui");
  auto* gui = guiObject ? guiObject->Get<GameGUIController>() : nullptr;
  if (!gui || gui->FinishWindowActive) return nullptr;
  for (auto* pawn : gui->PlayersPawns[0]) {
    auto* button = pawn ? pawn->Get<engine::Button>() : nullptr;
    if (button && button->interactable && pawn->activeInHierarchy()) return button;
  }
  auto* dice = gui->PlayersDices[0];
  auto* controller = dice ? dice->Get<rules::GameDiceController>() : nullptr;
  if (controller && controller->button && controller->button->interactable &&
      dice->activeInHierarchy())
    return controller->button;
  return nullptr;
}

void AutoPlayer::Update(double) {
  if (pending_ || !NextTap()) return;
  pending_ = true;
  Invoke("tap", thinkSeconds, [this] {
    // Cleared before the second look, so that a later Update can schedule a new tap even when no
    // button is found now.
    pending_ = false;
    // Asked again: the chance may have passed during the think (the turn timer ran out).
    if (auto* button = NextTap()) {
      ++taps_;
      button->Press();
    }
  });
}

std::optional<double> AutoPlayer::WakeIn() const {
  if (!pending_ && NextTap()) return 0.0;
  return std::nullopt;
}

bool AttachAutoPlayer(engine::Engine& engine, double thinkSeconds) {
  auto* guiObject = engine.Find("GameGui");
  if (!guiObject) return false;
  // A second call keeps the existing AutoPlayer with its think time and still returns true.
  if (!guiObject->Get<AutoPlayer>()) guiObject->Add<AutoPlayer>().thinkSeconds = thinkSeconds;
  return true;
}

}  // namespace kestrova
