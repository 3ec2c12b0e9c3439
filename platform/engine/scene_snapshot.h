// The state of an engine's objects at one moment (the scene and the objects kept across loads),
// to put them back there later instead of building them anew: the simulator plays match after
// match on one match scene this way. Every object's placement, activity and children order is
// kept, and every component by a copy of its fields, so a field added to a component later is
// put back with the others. A component of a kind not made known (Keep) makes the snapshot fail,
// so that its owner rebuilds instead of carrying state over.
//
// Putting back destroys the objects added since and takes off the components added since
// (running their destroy hooks), and leaves every controller to start again at the next frame,
// in the order of registration, as in a scene just built. What the controllers left outside
// the objects (timed calls, the session, services) is for the owner to reset: see
// Engine::StartOver.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include "platform/engine/math.h"
#include "platform/engine/scene_object.h"

namespace kestrova::engine {

class Engine;

class SceneSnapshot {
 public:
  // Saves one component and returns what puts it back.
  using Saver = std::function<std::function<void()>(Component& live)>;

  // Knows the engine's own components (pictures, texts, buttons, toggles, input fields, sound
  // sources, animators).
  SceneSnapshot();

  // Components of exactly this kind are kept by a copy, assigned back on Restore.
  template <class T>
  void Keep() {
    static_assert(std::is_copy_constructible_v<T> && std::is_copy_assignable_v<T>,
                  "a kind kept by copy must be copyable; give it a saver of its own");
    Keep(typeid(T), [](Component& live) -> std::function<void()> {
      auto& target = static_cast<T&>(live);
      return [&target, saved = std::make_shared<const T>(target)] { target = *saved; };
    });
  }
  // Components of exactly this kind are kept by the saver.
  void Keep(const std::type_info& kind, Saver saver);

  // Takes the engine's objects as they are now (between frames). False, with the reason, when
  // one has a component of a kind not made known; the snapshot is empty then.
  bool Take(Engine& engine, std::string* why = nullptr);
  bool taken() const { return engine_ != nullptr; }

  // Destroys the objects and takes off the components added since Take. False, with the
  // reason, when an object taken is gone or has another parent: the snapshot cannot put the
  // scene back then, and the caller rebuilds it.
  bool DiscardAdditions(std::string* why = nullptr);
  // DiscardAdditions, then every object and component as taken, and every controller to start
  // again at the next frame.
  bool Restore(std::string* why = nullptr);

 private:
  struct SavedObject {
    GameObject* object = nullptr;
    std::uint64_t id = 0;
    GameObject* parent = nullptr;
    bool active = true;
    bool blocksStart = false;
    Vec2 position;
    Vec3 scale;
    float rotation = 0.f;
    Vec2 size;
    std::vector<GameObject*> children;
    std::size_t componentCount = 0;
  };
  bool Save(GameObject& object, std::string* why);
  // Every object taken still exists, under the same parent.
  bool StillThere(std::string* why);

  std::unordered_map<std::type_index, Saver> kinds_;
  Engine* engine_ = nullptr;
  std::vector<SavedObject> objects_;
  std::vector<std::function<void()>> restorers_;
  std::size_t controllers_ = 0;
  // The engine's count of destroyed objects when every object taken was last seen alive: while
  // it stands, none can have gone.
  std::uint64_t gone_ = 0;
};

}  // namespace kestrova::engine
