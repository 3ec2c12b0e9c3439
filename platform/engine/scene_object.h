// The retained scene model: objects in a tree with components, and the controller hooks.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeinfo>
#include <utility>
#include <vector>

#include "platform/engine/math.h"
#include "platform/engine/scheduler.h"

namespace kestrova::engine {

class Engine;
class GameObject;

class Controller;

class Component {
 public:
  Component() = default;
  // A copy holds the fields only (scene snapshots keep them so); assigning one back keeps the
  // target on its own object.
  Component(const Component&) = default;
  Component& operator=(const Component&) { return *this; }
  virtual ~Component() = default;
  GameObject& gameObject() const { return *gameObject_; }
  Engine& engine() const;
  // This component as a controller, if it is one (cheaper than a dynamic_cast, asked for every
  // component when objects come and go).
  virtual Controller* AsController() { return nullptr; }

 private:
  friend class GameObject;
  GameObject* gameObject_ = nullptr;
};

// Game logic attached to an object. Its timed calls, sequences and tweens belong to it and are
// cancelled when it is destroyed.
class Controller : public Component {
 public:
  Controller();
  // A copy is no one's: it is not registered, schedules nothing and owns nothing. Assigning one
  // back copies the derived class's fields and keeps the target's place in the engine (its
  // owner id, registration and start), which the engine alone changes.
  Controller(const Controller& other);
  Controller& operator=(const Controller&) { return *this; }
  ~Controller() override;
  Controller* AsController() final { return this; }

  virtual void Awake() {}
  virtual void Start() {}
  // Most controllers have no per-frame work. These defaults note that they were reached, which
  // means the hook is not overridden, so the engine stops visiting the controller for it.
  virtual void Update(double /*dt*/) { updates_ = false; }
  virtual void OnDestroy() {}
  // Seconds until this controller's per-frame update next changes state on its own; lets a
  // simulated clock jump ahead without stepping over it. Nothing means "no such moment".
  virtual std::optional<double> WakeIn() const {
    wakes_ = false;
    return std::nullopt;
  }

  OwnerId ownerId() const { return ownerId_; }
  bool started() const { return started_; }

  void Invoke(std::string_view name, double delay, Callback fn);
  void InvokeRepeating(std::string_view name, double delay, double period, Callback fn);
  void CancelInvoke(std::string_view name);
  bool IsInvoking(std::string_view name) const;
  std::uint64_t StartSequence(Sequence sequence);
  void StopSequence(std::uint64_t id);
  Scheduler::TweenId TweenPosition(Vec2 from, Vec2 to, double duration,
                                   SmallFunction<void(Vec2)> onUpdate, Callback onComplete);
  Scheduler::TweenId TweenLegs(int legs, double legSeconds,
                               SmallFunction<void(int leg, float t)> onLeg, Callback onComplete);

 private:
  friend class Engine;
  OwnerId ownerId_;
  bool started_ = false;
  bool destroyed_ = false;
  std::uint64_t registration_ = 0;  // the engine visits controllers in this order
  std::size_t slot_ = 0;            // where it is in the engine's list of controllers
  bool updates_ = true;             // false once the default Update ran
  mutable bool wakes_ = true;       // false once the default WakeIn ran
};

class Picture : public Component {
 public:
  std::string sprite;
  Color color;
  bool filled = false;  // drawn as a radial fill of fillAmount
  float fillAmount = 1.f;
  bool raycastTarget = true;
};

class Text : public Component {
 public:
  std::string text;
  Color color{0.1f, 0.1f, 0.1f, 1.f};
  int fontSize = 24;
};

class Button : public Component {
 public:
  bool interactable = true;
  // Sets interactable; turning it on tells the engine that a control may have become
  // tappable (Engine::controlsVersion), so that a scripted player need not look every frame.
  void SetInteractable(bool on);
  void AddListener(std::function<void()> fn) { listeners_.push_back(std::move(fn)); }
  void RemoveAllListeners() { listeners_.clear(); }
  std::size_t ListenerCount() const { return listeners_.size(); }
  // A tap: runs the actions when the button is usable and its object is shown.
  bool Press();

 private:
  std::vector<std::function<void()>> listeners_;
};

class Toggle : public Component {
 public:
  bool isOn() const { return isOn_; }
  void SetIsOn(bool on);  // notifies listeners on a change
  void SetIsOnWithoutNotify(bool on) { isOn_ = on; }
  void AddListener(std::function<void(bool)> fn) { listeners_.push_back(std::move(fn)); }
  void RemoveAllListeners() { listeners_.clear(); }
  bool interactable = true;

 private:
  bool isOn_ = true;
  std::vector<std::function<void(bool)>> listeners_;
};

class InputField : public Component {
 public:
  std::string text;
  std::string placeholder;
  int characterLimit = 0;  // 0: no limit (counted in code points)
  bool focused = false;
  bool masked = false;              // a password: drawn as one mark per character
  void SetText(std::string value);  // applies the limit, notifies listeners
  void AddListener(std::function<void(const std::string&)> fn) {
    listeners_.push_back(std::move(fn));
  }

 private:
  std::vector<std::function<void(const std::string&)>> listeners_;
};

// Named animation states of a fixed length; the end of a state is announced to its listeners.
class Animator : public Controller {
 public:
  void AddState(std::string name, double length, bool loop = false);
  void Play(std::string_view state);  // from the beginning
  void OnStateEnd(const std::string& state, std::function<void()> fn);
  const std::string& currentState() const { return current_; }
  // 0..1 through the current state.
  double normalizedTime() const;
  bool playing() const { return playing_; }
  float speed = 1.f;

  void Update(double dt) override;
  std::optional<double> WakeIn() const override;

 private:
  struct State {
    double length = 1.0;
    bool loop = false;
    std::vector<std::function<void()>> onEnd;
  };
  std::map<std::string, State, std::less<>> states_;
  std::string current_;
  double time_ = 0.0;
  bool playing_ = false;
  // Seconds since the current state was played, while its first update is still to come;
  // negative otherwise.
  double SincePlayed() const;
  // When the current state was played (clock and frame), until its first update.
  std::optional<double> playedAt_;
  std::uint64_t playedFrame_ = 0;
};

class SoundSource : public Component {
 public:
  std::string clip;
  float volume = 1.f;
  bool loop = false;
  void Play();
  void Stop();
  bool isPlaying() const;

 private:
  std::uint64_t voice_ = 0;
};

class SceneSnapshot;

class GameObject {
 public:
  GameObject(Engine& engine, std::string name, GameObject* parent);
  ~GameObject();
  GameObject(const GameObject&) = delete;
  GameObject& operator=(const GameObject&) = delete;

  Engine& engine() const { return *engine_; }
  const std::string& name() const { return name_; }
  std::uint64_t id() const { return id_; }

  bool activeSelf() const { return active_; }
  bool activeInHierarchy() const { return InactiveAncestor() == nullptr; }
  // Active in the hierarchy and not being destroyed: what a frame hook needs, in one walk.
  bool LiveInHierarchy() const {
    for (const GameObject* o = this; o != nullptr; o = o->parent_)
      if (!o->active_ || o->destroyPending_) return false;
    return true;
  }
  // The nearest object, this one or a parent, that is not active; null when all are.
  const GameObject* InactiveAncestor() const;
  GameObject* InactiveAncestor();
  void SetActive(bool active);

  // Placement relative to the parent.
  Vec2 position;
  Vec3 scale;
  float rotation = 0.f;     // degrees about the axis facing the viewer
  Vec2 size{100.f, 100.f};  // extent for drawing and hit tests, in the parent's units

  GameObject* parent() const { return parent_; }
  const std::vector<std::unique_ptr<GameObject>>& children() const { return children_; }
  GameObject& AddChild(std::string name);
  int SiblingIndex() const;
  void SetAsLastSibling();  // drawn on top of its siblings
  void SetSiblingIndex(int index);
  // Position in the root's space, composing the parents' placement.
  Vec2 WorldPosition() const;
  Vec3 WorldScale() const;

  // Depth-first search of the descendants, this object included.
  GameObject* Find(std::string_view name);
  // Slash-separated path below this object ("Board/Square12").
  GameObject* FindPath(std::string_view path);

  template <class T, class... Args>
  T& Add(Args&&... args);
  // The first component that is a T. Components are only ever added, so each answer is kept
  // until the next one is: game code asks the same objects for the same kinds every frame.
  template <class T>
  T* Get() const {
    const std::type_info* kind = &typeid(T);
    for (const auto& [k, found] : lookups_)
      if (k == kind) return static_cast<T*>(found);
    T* result = nullptr;
    for (const auto& c : components_) {
      if (auto* t = dynamic_cast<T*>(c.get())) {
        result = t;
        break;
      }
    }
    lookups_.emplace_back(kind, result);
    return result;
  }
  template <class T>
  T* GetInChildren() const {
    if (auto* t = Get<T>()) return t;
    for (const auto& child : children_)
      if (auto* t = child->GetInChildren<T>()) return t;
    return nullptr;
  }
  const std::vector<std::unique_ptr<Component>>& components() const { return components_; }

  // Destroyed at the end of the frame, with its children.
  void Destroy();
  // This object or one of its parents is being destroyed: it is gone for lookups, presses and
  // frame hooks even while it still exists.
  bool destroyPending() const;

 private:
  friend class Engine;
  friend class SceneSnapshot;
  void Attach(std::unique_ptr<Component> component);
  std::unique_ptr<GameObject> Detach(GameObject* child);
  void AdoptChild(std::unique_ptr<GameObject> child);

  Engine* engine_;
  std::string name_;
  std::uint64_t id_;
  GameObject* parent_;
  bool active_ = true;
  bool destroyPending_ = false;
  // Inactive, and the reason a controller at or below it has not started: activating it is the
  // only change of the tree (besides moves and new controllers) that can let one start.
  bool blocksStart_ = false;
  std::vector<std::unique_ptr<GameObject>> children_;
  std::vector<std::unique_ptr<Component>> components_;
  mutable std::vector<std::pair<const std::type_info*, void*>> lookups_;  // see Get
};

template <class T, class... Args>
T& GameObject::Add(Args&&... args) {
  auto component = std::make_unique<T>(std::forward<Args>(args)...);
  T& ref = *component;
  Attach(std::move(component));
  return ref;
}

}  // namespace kestrova::engine
