// Small animations of the menu screens around the coin displays: a slow pulse and a sparkle.
#pragma once

#include "platform/engine/scene_object.h"

namespace kestrova {

// Pulses its object's scale between minScale and maxScale, easing toward the end it is heading
// for and turning just before reaching it.
class MenuAnimation : public engine::Controller {
 public:
  float minScale = 1.0f;
  float maxScale = 1.2f;
  float zoomSpeed = 1.0f;

  bool growing() const { return growing_; }
  void Update(double dt) override;

 private:
  bool growing_ = true;
};

// A sparkle: its object starts hidden and, after a random moment within the first second,
// shows and plays its animator's "Menu_Effect" state at a random slow speed.
class MenuEffect : public engine::Controller {
 public:
  static constexpr const char* EffectState = "Menu_Effect";
  static constexpr float MaxDelay = 1.0f;
  static constexpr float MinSpeed = 0.1f;
  static constexpr float MaxSpeed = 0.3f;

  void Start() override;

 private:
  void Show();
};

}  // namespace kestrova
