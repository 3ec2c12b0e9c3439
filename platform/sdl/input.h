// Turns pointer, touch and key events into the scene model's own actions, between frames:
//   - a press and release over the same control taps it: Button::Press, a Toggle flips, an
//     InputField takes the focus (the others lose it); a release elsewhere taps nothing;
//   - the control under the pointer is found like this: the topmost shown object whose
//     rectangle holds the pointer and that is a hit target (a picture with raycastTarget, a
//     button, toggle or input field) takes the hit, and the tap goes to the nearest control on
//     it or above it in the tree. So a window's panel keeps taps off the board beneath it, and
//     a tap on a dice's face reaches the dice's button;
//   - Escape (or the back key of a phone) calls engine.PressBackKey();
//   - typed text goes to the focused field (SetText, so its character limit holds); Backspace
//     removes the last character; Return ends the editing.
// Tests feed it SDL_Event values they build themselves; no window is needed.
#pragma once

#include <functional>

#include "platform/engine/engine.h"
#include "platform/sdl/viewport.h"

union SDL_Event;

namespace kestrova::sdl {

class Input {
 public:
  // `pointScale` maps window coordinates of mouse events to output pixels (high-DPI screens).
  // Returns whether the event was used.
  bool Handle(engine::Engine& engine, const Viewport& viewport, const SDL_Event& event,
              engine::Vec2 pointScale = {1.f, 1.f});

  // The same steps without SDL events, in output pixels.
  void PointerDown(engine::Engine& engine, const Viewport& viewport, engine::Vec2 pixel);
  void PointerUp(engine::Engine& engine, const Viewport& viewport, engine::Vec2 pixel);
  void TypeText(engine::Engine& engine, const std::string& utf8);
  void Backspace(engine::Engine& engine);

  // The control held down (drawn pressed) and the focused input field.
  engine::ObjectHandle pressed() const { return pressed_; }
  engine::ObjectHandle focused() const { return focused_; }

  // Called when a field gains (true) or loses (false) the focus: the window starts or stops the
  // platform's text input there.
  std::function<void(bool)> onTextInput;

 private:
  void Focus(engine::Engine& engine, engine::GameObject* field);

  engine::ObjectHandle pressed_;
  engine::ObjectHandle focused_;
};

// The control that a tap at `pixel` reaches, or null.
engine::GameObject* ControlAt(engine::Engine& engine, const Viewport& viewport, engine::Vec2 pixel);

}  // namespace kestrova::sdl
