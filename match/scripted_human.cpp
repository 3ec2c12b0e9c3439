#include "match/scripted_human.h"

#include "match/game_gui.h"
#include "platform/engine/engine.h"
#include "rules/dice.h"
#include "rules/ludo_pawn.h"

namespace kestrova {
namespace {

// The player sits on the match controller's object; asked on every frame, so no scene search.
GameGUIController* MatchOf(const engine::GameObject& object) {
  return object.Get<GameGUIController>();
}

bool Tappable(const engine::GameObject* object, const engine::Button* button) {
  return object && button && button->interactable && object->activeInHierarchy();
}

}  // namespace

std::vector<engine::Button*> ScriptedHuman::TappablePawns() const {
  std::vector<engine::Button*> pawns;
  auto* gui = MatchOf(gameObject());
  if (!gui || gui->FinishWindowActive) return pawns;
  for (auto* pawn : gui->PlayersPawns[0]) {
    auto* button = pawn ? pawn->Get<engine::Button>() : nullptr;
    if (Tappable(pawn, button)) pawns.push_back(button);
  }
  return pawns;
}

engine::Button* ScriptedHuman::NextTap() const {
  auto* gui = MatchOf(gameObject());
  if (!gui || gui->FinishWindowActive) return nullptr;
  for (auto* pawn : gui->PlayersPawns[0]) {
    auto* button = pawn ? pawn->Get<engine::Button>() : nullptr;
    if (Tappable(pawn, button)) return button;
  }
  auto* dice = gui->PlayersDices[0];
  auto* controller = dice ? dice->Get<rules::GameDiceController>() : nullptr;
  return controller && Tappable(dice, controller->button) ? controller->button : nullptr;
}

engine::Button* ScriptedHuman::Pick() {
  auto pawns = TappablePawns();
  if (pawns.empty()) return NextTap();
  if (policy == Policy::Random)
    return pawns[static_cast<std::size_t>(random.Range(0, static_cast<int>(pawns.size())))];
  if (policy == Policy::Choices && !choices.empty()) {
    const int want = choices[nextChoice_++ % choices.size()];
    for (auto* button : pawns)
      if (auto* pawn = button->gameObject().Get<rules::LudoPawnController>();
          pawn && pawn->index == want)
        return button;
  }
  return pawns.front();
}

bool ScriptedHuman::LookDue() const {
  return !pending_ && (lookAgain_ || engine().controlsVersion() != seenControls_);
}

void ScriptedHuman::Update(double) {
  // Controls become tappable only through Button::SetInteractable, which moves the engine's
  // controls version on: the player looks when it has, and after each of its own taps.
  if (!LookDue()) return;
  lookAgain_ = false;
  seenControls_ = engine().controlsVersion();
  if (!NextTap()) return;
  pending_ = true;
  double think = thinkMax > thinkMin
                     ? random.Range(static_cast<float>(thinkMin), static_cast<float>(thinkMax))
                     : thinkMin;
  if (slowChance > 0.0 && random.Uniform01() < slowChance) think = 21.0;
  Invoke("tap", think, [this] {
    pending_ = false;
    lookAgain_ = true;
    // Asked again: the chance may have passed during the think (the turn timer ran out).
    if (auto* button = Pick()) {
      ++taps_;
      button->Press();
    }
  });
}

std::optional<double> ScriptedHuman::WakeIn() const {
  // Something became tappable after this frame's look: the next frame sees it.
  if (LookDue() && NextTap()) return 0.0;
  return std::nullopt;
}

ScriptedHuman* ScriptedHuman::Attach(engine::Engine& engine, double thinkSeconds) {
  auto* object = engine.Find("GameGui");
  if (!object) return nullptr;
  if (auto* existing = object->Get<ScriptedHuman>()) return existing;
  auto& human = object->Add<ScriptedHuman>();
  human.thinkMin = human.thinkMax = thinkSeconds;
  return &human;
}

}  // namespace kestrova
