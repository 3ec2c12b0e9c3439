/*
 * Builds two full-screen windows, one for a lost connection and one for reconnecting, and
 * registers them in the session so that the rest of the app can reach them. Each Create returns
 * the registered window if there is one and otherwise builds a hidden one that survives scene
 * loads. Awake enters a controller in the session, and OnDestroy removes the entry only if it
 * still refers to that controller. The session holds the first window as a plain pointer and the
 * second as a handle that must be resolved before use.
 */
#include "online/connection_windows.h"

#include "assets/asset_names.h"
#include "core/app.h"
#include "core/game_manager.h"
#include "platform/engine/device.h"
#include "platform/engine/engine.h"

namespace kestrova {
namespace {

using engine::Color;
using engine::GameObject;

GameObject& Child(GameObject& parent, const char* name, engine::Vec2 position, engine::Vec2 size) {
  auto& object = parent.AddChild(name);
  object.position = position;
  object.size = size;
  return object;
}

engine::Text& Label(GameObject& parent, const char* name, engine::Vec2 position, engine::Vec2 size,
                    const char* text, int fontSize) {
  auto& label = Child(parent, name, position, size).Add<engine::Text>();
  label.text = text;
  label.fontSize = fontSize;
  label.color = Color{0.16f, 0.12f, 0.08f, 1.f};
  return label;
}

// A full-screen window: a dimmed backdrop with a panel, a title and a text.
GameObject& Window(engine::Engine& engine, const char* name, const char* title, const char* text) {
  auto& backdrop = engine.CreateObject(name);
  backdrop.size = {720.f, 1280.f};
  backdrop.Add<engine::Picture>().color = Color{0.f, 0.f, 0.f, 0.6f};
  auto& panel = Child(backdrop, "Panel", {0.f, 0.f}, {600.f, 420.f});
  panel.Add<engine::Picture>().sprite = assets::kPanel;
  Label(panel, "Title", {0.f, 120.f}, {520.f, 56.f}, title, 40);
  Label(panel, "Text", {0.f, 30.f}, {520.f, 80.f}, text, 26);
  // Hiding and keeping are both applied to the backdrop, the root of the window, so the panel and
  // its labels follow it.
  backdrop.SetActive(false);
  engine.KeepAcrossLoads(backdrop);
  return backdrop;
}

}  // namespace

ConnectionLostController& ConnectionLostController::Create(engine::Engine& engine) {
  auto& session = App::Of(engine).session();
  if (session.connectionLost) return *session.connectionLost;
  auto& window =
      Window(engine, kObjectName, "No connection", "The game could not reach its services.");
  auto& controller = window.Add<ConnectionLostController>();
  // Window has just created the panel under this name, so the lookup can be dereferenced directly.
  auto& quit = Child(*window.Find("Panel"), "QuitButton", {0.f, -120.f}, {240.f, 86.f});
  quit.Add<engine::Picture>().sprite = assets::kButtonRed;
  auto& caption = Child(quit, "Label", {0.f, 3.f}, quit.size).Add<engine::Text>();
  caption.text = "Quit";
  caption.fontSize = 34;
  // The button sits below the controller's own object, so the captured reference stays valid while
  // the button exists.
  quit.Add<engine::Button>().AddListener([&controller] { controller.closeApp(); });
  return controller;
}

void ConnectionLostController::Awake() {
  auto& session = App::Of(engine()).session();
  // The first controller to register stays; a later one does not replace it.
  if (!session.connectionLost) session.connectionLost = this;
}

void ConnectionLostController::OnDestroy() {
  auto& session = App::Of(engine()).session();
  // May run twice, once from destroy() and once when the object goes. The comparison keeps the
  // second call from clearing a window registered in between.
  if (session.connectionLost == this) session.connectionLost = nullptr;
}

void ConnectionLostController::showDialog() {
  gameObject().SetActive(true);
}

bool ConnectionLostController::shown() const {
  // The cast only serves to reach gameObject() from a const method; nothing is changed.
  return const_cast<ConnectionLostController*>(this)->gameObject().activeSelf();
}

void ConnectionLostController::closeApp() {
  engine().device().Quit();
}

void ConnectionLostController::destroy() {
  OnDestroy();  // gone for the session at once; the object goes at the end of the frame
  gameObject().Destroy();
}

ReconnectWindowController& ReconnectWindowController::Create(engine::Engine& engine) {
  auto& session = App::Of(engine).session();
  // A handle that does not resolve, or an object without this controller, leads to a new window.
  if (auto* existing = engine.Resolve(session.reconnectWindow))
    if (auto* controller = existing->Get<ReconnectWindowController>()) return *controller;
  auto& window = Window(engine, kObjectName, "Reconnecting", "One moment, please.");
  return window.Add<ReconnectWindowController>();
}

void ReconnectWindowController::Awake() {
  auto& session = App::Of(engine()).session();
  // Unlike the connection-lost window, the latest one to wake takes over the entry.
  session.reconnectWindow = engine().HandleOf(&gameObject());
}

void ReconnectWindowController::OnDestroy() {
  auto& session = App::Of(engine()).session();
  if (session.reconnectWindow == engine().HandleOf(&gameObject())) session.reconnectWindow = {};
}

void ReconnectWindowController::destroy() {
  // Clearing the handle first means a Create later in the same frame builds a new window instead
  // of returning this one.
  OnDestroy();
  gameObject().Destroy();
}

}  // namespace kestrova
