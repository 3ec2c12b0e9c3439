// Small helpers for code that builds a scene's objects: a child placed in its parent, a
// picture, a text, a button with its caption, and the interface's text colours. The scenes'
// builders share them instead of keeping their own copies.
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

// A pressable picture with a caption (none when empty).
template <class Fn>
GameObject& ButtonWith(GameObject& parent, std::string name, Vec2 position, Vec2 size,
                       const char* sprite, const std::string& caption, int fontSize, Fn onPress) {
  auto& object = Child(parent, std::move(name), position, size);
  Pic(object, sprite);
  if (!caption.empty()) Label(object, "Label", {0.f, 3.f}, size, caption, fontSize);
  object.Add<Button>().AddListener(std::move(onPress));
  return object;
}

// Text colours of the interface: dark ink on the light panels, gold and a muted brown.
inline const Color kInk{0.16f, 0.12f, 0.08f, 1.f};
inline const Color kGold = Color::FromBytes(255, 214, 92);
inline const Color kMuted = Color::FromBytes(120, 98, 70);

}  // namespace kestrova::engine
