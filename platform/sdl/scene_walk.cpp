/*
 * Walks the object tree depth-first, composing each object's local transform onto its parent's map
 * so that the visitor receives a finished object-to-screen map. The roots start from the
 * viewport's design-to-screen map. The hit test goes the other way, taking a pixel back into local
 * units.
 */
#include "platform/sdl/scene_walk.h"

#include <algorithm>

#include "platform/engine/engine.h"

namespace kestrova::sdl {
namespace {

void Visit(engine::GameObject& object, const Affine& parent, const SceneVisitor& visit) {
  if (!object.activeSelf() || object.destroyPending()) return;
  const Affine here = parent * LocalTransform(object);
  visit(object, here);
  // Index loop: a visitor must not change the tree, but stays safe if it appends.
  const auto& children = object.children();
  for (std::size_t i = 0; i < children.size(); ++i) Visit(*children[i], here, visit);
}

}  // namespace

// Scale applies first, then rotation, then position. At 90 degrees with scale (2, 1), local (1, 0)
// lands at offset (0, 2).
Affine LocalTransform(const engine::GameObject& object) {
  const float rad = object.rotation * 3.14159265358979f / 180.f;
  const float cs = std::cos(rad);
  const float sn = std::sin(rad);
  const float sx = object.scale.x;
  const float sy = object.scale.y;
  return {cs * sx, sn * sx, -sn * sy, cs * sy, object.position.x, object.position.y};
}

Viewport Viewport::Fit(int outputWidth, int outputHeight) {
  Viewport v;
  v.width = std::max(1, outputWidth);
  v.height = std::max(1, outputHeight);
  // The smaller ratio fits the whole design area; the other axis's leftover is split into two
  // equal bars.
  v.scale = std::min(static_cast<float>(v.width) / kDesignWidth,
                     static_cast<float>(v.height) / kDesignHeight);
  v.offsetX = (static_cast<float>(v.width) - kDesignWidth * v.scale) / 2.f;
  v.offsetY = (static_cast<float>(v.height) - kDesignHeight * v.scale) / 2.f;
  return v;
}

void WalkScene(engine::Engine& engine, const Viewport& viewport, const SceneVisitor& visit) {
  const Affine screen = viewport.DesignToScreen();
  Visit(engine.sceneRoot(), screen, visit);
  Visit(engine.keptRoot(), screen, visit);
}

bool Contains(const engine::GameObject& object, const Affine& toScreen, engine::Vec2 pixel) {
  // A map with zero scale has no inverse, so no pixel hits that object.
  const auto inverse = toScreen.Inverse();
  if (!inverse) return false;
  const engine::Vec2 local = (*inverse)(pixel);
  return std::abs(local.x) <= object.size.x / 2.f && std::abs(local.y) <= object.size.y / 2.f;
}

}  // namespace kestrova::sdl
