// Visits the shown objects of an engine in draw order with their object-to-screen maps: the
// scene root's tree, then the objects kept across scene loads (drawn over the scene), each
// parent before its children and siblings in order. Inactive objects hide their whole subtree.
#pragma once

#include <functional>

#include "platform/sdl/viewport.h"

namespace kestrova::engine {
class Engine;
class GameObject;
}  // namespace kestrova::engine

namespace kestrova::sdl {

using SceneVisitor = std::function<void(engine::GameObject&, const Affine&)>;

void WalkScene(engine::Engine& engine, const Viewport& viewport, const SceneVisitor& visit);

// Whether an output pixel lies within the object's rectangle (its size, under its map).
bool Contains(const engine::GameObject& object, const Affine& toScreen, engine::Vec2 pixel);

}  // namespace kestrova::sdl
