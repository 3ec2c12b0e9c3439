// Plays the local seat of a match by tapping, as a player would: the dice when it may be rolled,
// else the first highlighted pawn, each after a short think on the engine clock. Used by the
// headless program, the window demo and the tests; it only presses the seat's buttons.
#pragma once

#include <optional>

#include "platform/engine/scene_object.h"

namespace kestrova {

class AutoPlayer : public engine::Controller {
 public:
  double thinkSeconds = 0.5;
  int taps() const { return taps_; }

  void Update(double dt) override;
  std::optional<double> WakeIn() const override;
  // The tap the local seat would make now: a highlighted pawn, else a rollable dice.
  engine::Button* NextTap() const;

 private:
  bool pending_ = false;
  int taps_ = 0;
};

// Adds an AutoPlayer to the match scene of `engine` when one is loaded; false otherwise.
bool AttachAutoPlayer(engine::Engine& engine, double thinkSeconds = 0.5);

}  // namespace kestrova
