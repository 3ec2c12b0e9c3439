/*
 * Turns pointer and key input into actions on the scene's controls, keeping two handles between
 * events: the control pressed and the field focused. A press just records what lies under it; the
 * release looks again and acts if it finds the same control. Both go through one hit search, and
 * the focus changes in a single method that keeps the fields' flags and the text-input callback in
 * step. Typing and erasing then act on whichever field holds the focus.
 */
#include "platform/sdl/input.h"

#include <SDL.h>

#include "platform/sdl/scene_walk.h"

namespace kestrova::sdl {
namespace {

bool IsControl(const engine::GameObject& o) {
  return o.Get<engine::Button>() || o.Get<engine::Toggle>() || o.Get<engine::InputField>();
}

bool IsHitTarget(const engine::GameObject& o) {
  if (IsControl(o)) return true;
  const auto* picture = o.Get<engine::Picture>();
  return picture && picture->raycastTarget;
}

bool Usable(const engine::GameObject& o) {
  if (const auto* b = o.Get<engine::Button>()) return b->interactable;
  if (const auto* t = o.Get<engine::Toggle>()) return t->interactable;
  return o.Get<engine::InputField>() != nullptr;
}

}  // namespace

engine::GameObject* ControlAt(engine::Engine& engine, const Viewport& viewport,
                              engine::Vec2 pixel) {
  engine::GameObject* top = nullptr;
  // A later hit replaces an earlier one, so finding the topmost object relies on the walk going in
  // drawing order, from back to front.
  WalkScene(engine, viewport, [&](engine::GameObject& object, const Affine& m) {
    if (IsHitTarget(object) && Contains(object, m, pixel)) top = &object;
  });
  // The climb ends at the first control found: a disabled button inside a toggle gives null
  // instead of passing the tap up to the toggle.
  for (engine::GameObject* o = top; o; o = o->parent())
    if (IsControl(*o)) return Usable(*o) ? o : nullptr;
  return nullptr;
}

void Input::PointerDown(engine::Engine& engine, const Viewport& viewport, engine::Vec2 pixel) {
  engine::GameObject* control = ControlAt(engine, viewport, pixel);
  pressed_ = engine.HandleOf(control);
}

void Input::PointerUp(engine::Engine& engine, const Viewport& viewport, engine::Vec2 pixel) {
  engine::GameObject* held = engine.Resolve(pressed_);
  // Cleared before anything acts, so a release ends the press whatever it lands on.
  pressed_ = {};
  engine::GameObject* control = ControlAt(engine, viewport, pixel);
  engine::EngineScope scope(engine);
  if (!control || control != held) {
    // A release on a field that was not the one pressed leaves the focus alone; one on empty space
    // or another kind of control drops it.
    if (!control || !control->Get<engine::InputField>()) Focus(engine, nullptr);
    return;
  }
  if (auto* field = control->Get<engine::InputField>()) {
    Focus(engine, control);
    (void)field;
    return;
  }
  Focus(engine, nullptr);
  if (auto* toggle = control->Get<engine::Toggle>()) {
    toggle->SetIsOn(!toggle->isOn());
    return;
  }
  if (auto* button = control->Get<engine::Button>()) button->Press();
}

void Input::Focus(engine::Engine& engine, engine::GameObject* field) {
  engine::GameObject* previous = engine.Resolve(focused_);
  if (previous == field) return;
  if (previous)
    if (auto* f = previous->Get<engine::InputField>()) f->focused = false;
  focused_ = engine.HandleOf(field);
  if (field) field->Get<engine::InputField>()->focused = true;
  // Reports only a change between no focus and some focus; moving from one field straight to
  // another stays silent, so text input is not stopped and restarted.
  if (onTextInput && (previous == nullptr) != (field == nullptr)) onTextInput(field != nullptr);
}

void Input::TypeText(engine::Engine& engine, const std::string& utf8) {
  engine::GameObject* object = engine.Resolve(focused_);
  if (!object) return;
  auto* field = object->Get<engine::InputField>();
  if (!field || !object->activeInHierarchy()) return;
  engine::EngineScope scope(engine);
  field->SetText(field->text + utf8);
}

void Input::Backspace(engine::Engine& engine) {
  engine::GameObject* object = engine.Resolve(focused_);
  if (!object) return;
  auto* field = object->Get<engine::InputField>();
  if (!field || field->text.empty()) return;
  std::string text = field->text;
  // Drop the whole last UTF-8 character, continuation bytes first.
  std::size_t end = text.size() - 1;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  // For "aé", three bytes long, the scan starts at index 2 on the continuation byte, steps back to
  // the lead byte at 1, and the cut leaves "a".
  text.resize(end);
  engine::EngineScope scope(engine);
  field->SetText(std::move(text));
}

bool Input::Handle(engine::Engine& engine, const Viewport& viewport, const SDL_Event& event,
                   engine::Vec2 pointScale) {
  switch (event.type) {
    case SDL_MOUSEBUTTONDOWN:
    case SDL_MOUSEBUTTONUP: {
      // Touches arrive as finger events too; the mouse copies SDL makes of them are skipped.
      if (event.button.which == SDL_TOUCH_MOUSEID || event.button.button != SDL_BUTTON_LEFT)
        return false;
      const engine::Vec2 p{static_cast<float>(event.button.x) * pointScale.x,
                           static_cast<float>(event.button.y) * pointScale.y};
      if (event.type == SDL_MOUSEBUTTONDOWN) {
        PointerDown(engine, viewport, p);
      } else {
        PointerUp(engine, viewport, p);
      }
      return true;
    }
    case SDL_FINGERDOWN:
    case SDL_FINGERUP: {
      // SDL gives finger positions as fractions of the window, so 0.5 across a 720-pixel viewport
      // is pixel 360 and pointScale plays no part.
      const engine::Vec2 p{event.tfinger.x * static_cast<float>(viewport.width),
                           event.tfinger.y * static_cast<float>(viewport.height)};
      if (event.type == SDL_FINGERDOWN) {
        PointerDown(engine, viewport, p);
      } else {
        PointerUp(engine, viewport, p);
      }
      return true;
    }
    case SDL_KEYDOWN:
      switch (event.key.keysym.sym) {
        case SDLK_ESCAPE:
        case SDLK_AC_BACK:
          engine.PressBackKey();
          return true;
        case SDLK_BACKSPACE:
          Backspace(engine);
          return true;
        case SDLK_RETURN:
        case SDLK_KP_ENTER: {
          engine::EngineScope scope(engine);
          Focus(engine, nullptr);
          return true;
        }
        default:
          return false;
      }
    case SDL_TEXTINPUT:
      TypeText(engine, event.text.text);
      return true;
    default:
      return false;
  }
}

}  // namespace kestrova::sdl
