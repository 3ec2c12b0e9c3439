// Small helpers for code that builds a scene's objects: a child placed in its parent, a
// picture, a text. The scenes' builders share them instead of keeping their own copies.
#pragma once

#include <string>
#include <utility>

#include "platform/engine/scene_object.h"

namespace kestrova::engine {

inline GameObject& Child(GameObject& parent, std::string name, Vec2 position, Vec2 size,
                         bool active = true) {
  auto& object = parent.AddChild(std::move(name));
  object.position = position;
  object.size = size;
  object.SetActive(active);
  return object;
}

inline Picture& Pic(GameObject& object, std::string sprite,
                    Color colour = Color{1.f, 1.f, 1.f, 1.f}) {
  auto& picture = object.Add<Picture>();
  picture.sprite = std::move(sprite);
  picture.color = colour;
  return picture;
}

inline Text& Label(GameObject& parent, std::string name, Vec2 position, Vec2 size, std::string text,
                   int fontSize, Color colour = Color{1.f, 1.f, 1.f, 1.f}) {
  auto& object = Child(parent, std::move(name), position, size);
  auto& label = object.Add<Text>();
  label.text = std::move(text);
  label.fontSize = fontSize;
  label.color = colour;
  return label;
}

}  // namespace kestrova::engine
