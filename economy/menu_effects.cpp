/*
 * Animates menu objects in two ways. MenuAnimation moves its object's scale toward one end on each
 * update and turns around near it; MenuEffect hides its object in Start and has a timed call show
 * it and play its animator.
 */
#include "economy/menu_effects.h"

#include <spdlog/spdlog.h>

#include <algorithm>

#include "platform/engine/engine.h"

namespace kestrova {

void MenuAnimation::Update(double dt) {
  const float target = growing_ ? maxScale : minScale;
  // Capped at 1 so that a long frame lands on the target and doesn't overshoot it.
  const float t = static_cast<float>(std::min(1.0, dt * static_cast<double>(zoomSpeed)));
  engine::Vec3& scale = gameObject().scale;
  scale.x += (target - scale.x) * t;
  scale.y += (target - scale.y) * t;
  scale.z += (target - scale.z) * t;
  // Easing covers a fraction of what is left, so the end may never be met exactly; with the
  // defaults the turns come at 1.19 and 1.01.
  if (growing_ && scale.x >= maxScale - 0.01f) {
    growing_ = false;
  } else if (!growing_ && scale.x <= minScale + 0.01f) {
    growing_ = true;
  }
}

void MenuEffect::Start() {
  gameObject().SetActive(false);
  // Timed calls run whether or not the object is shown, so the sparkle can show itself.
  Invoke("Show", engine().random().Range(0.0f, MaxDelay), [this] { Show(); });
}

void MenuEffect::Show() {
  gameObject().SetActive(true);
  auto* animator = gameObject().Get<engine::Animator>();
  if (!animator) {
    spdlog::error("menu effect on '{}' has no animator", gameObject().name());
    return;
  }
  animator->speed = engine().random().Range(MinSpeed, MaxSpeed);
  animator->Play(EffectState);
}

}  // namespace kestrova
