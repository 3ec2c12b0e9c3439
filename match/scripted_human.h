// Plays the local seat of the loaded match by tapping, as a player would: the dice when it may
// be rolled, else one of the highlighted pawns, each after a think on the engine clock. It only
// presses the seat's buttons, and looks at them only when the engine says a control has been
// made tappable (and after its own taps), not every frame. Used by the simulator, the headless
// game, the window demo and the tests.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "platform/engine/random.h"
#include "platform/engine/scene_object.h"

namespace kestrova {

class ScriptedHuman : public engine::Controller {
 public:
  enum class Policy { First, Random, Choices };

  Policy policy = Policy::First;
  std::vector<int> choices;  // pawn indices used in turn (Choices); others fall back to First
  double thinkMin = 0.5;     // seconds; a think is drawn from [thinkMin, thinkMax]
  double thinkMax = 0.5;
  // Chance that a think outlasts the turn time, so the turn passes without the tap.
  double slowChance = 0.0;
  // The source of thinks and random picks; seed it for reproducible players.
  engine::Random random;

  int taps() const { return taps_; }
  // The tap the local seat would make now: a highlighted pawn, else a rollable dice.
  engine::Button* NextTap() const;

  void Update(double dt) override;
  std::optional<double> WakeIn() const override;

  // Adds one to the match scene of `engine` when one is loaded; nothing otherwise.
  static ScriptedHuman* Attach(engine::Engine& engine, double thinkSeconds = 0.5);

 private:
  std::vector<engine::Button*> TappablePawns() const;
  engine::Button* Pick();
  // Whether to look at the controls in this frame's update.
  bool LookDue() const;
  bool pending_ = false;
  bool lookAgain_ = true;
  std::uint64_t seenControls_ = 0;
  int taps_ = 0;
  std::size_t nextChoice_ = 0;
};

}  // namespace kestrova
