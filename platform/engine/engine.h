// One device's engine: the frame loop, the scheduler, the scenes and their objects, the random
// source, and the device services. Several engines may live in one process (one per App).
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/engine/device.h"
#include "platform/engine/permissions.h"
#include "platform/engine/pictures.h"
#include "platform/engine/random.h"
#include "platform/engine/scene_object.h"
#include "platform/engine/scheduler.h"

namespace kestrova::engine {

// A reference to an object that may be destroyed before its user: resolving a stale handle
// gives nothing instead of a dangling pointer.
struct ObjectHandle {
  std::uint64_t id = 0;
  explicit operator bool() const { return id != 0; }
  friend bool operator==(ObjectHandle, ObjectHandle) = default;
};

class Engine {
 public:
  using SceneBuilder = std::function<void(Engine&)>;

  explicit Engine(std::uint64_t seed = 1);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  Scheduler& scheduler() { return scheduler_; }
  const Scheduler& scheduler() const { return scheduler_; }
  Random& random() { return random_; }
  // The game's clock: timed calls, tweens, animations and the frame time of Update hooks run on
  // it, at the pace of the time scale.
  double Now() const { return scheduler_.Now(); }

  // How fast the game's clock runs against the device's: 1 (the default) at the pace of the
  // frames, 0 holds the game while something of the platform covers it. Negative values are
  // taken as 0. Service answers and the device's own clock go on whatever the scale.
  void SetTimeScale(double scale);
  double timeScale() const { return timeScale_; }
  // The device's clock, which the time scale never slows, with timed calls of its own: where
  // the in-process stand-ins of outside services schedule their answers, so that they answer
  // while the game is held, as the real services would.
  Scheduler& realtime() { return realtime_; }
  double RealNow() const { return realtime_.Now(); }
  std::uint64_t frameCount() const { return frameCount_; }
  double lastFrameTime() const { return lastDt_; }

  AudioSink& audio() { return *audio_; }
  void SetAudio(std::unique_ptr<AudioSink> audio) { audio_ = std::move(audio); }
  Device& device() { return *device_; }
  void SetDevice(std::unique_ptr<Device> device) { device_ = std::move(device); }
  // Pictures added at run time, by name (pictures.h).
  Pictures& pictures() { return pictures_; }
  // Runtime permission requests, answered on a later frame (permissions.h).
  Permissions& permissions() { return permissions_; }

  // Objects of the current scene, and those kept across scene loads.
  GameObject& CreateObject(std::string name);
  GameObject* Find(std::string_view name);
  void KeepAcrossLoads(GameObject& object);
  GameObject& sceneRoot() { return *sceneRoot_; }
  ObjectHandle HandleOf(const GameObject* object) const { return {object ? object->id() : 0}; }
  GameObject* Resolve(ObjectHandle handle) const;

  // The App (or other owner) this engine serves; the game's accessors find their app here.
  void* context = nullptr;
  GameObject& keptRoot() { return *keptRoot_; }

  void RegisterScene(std::string name, SceneBuilder builder);
  // Loads at the end of the frame (or at once outside a frame): every object of the old scene
  // is destroyed except those kept across loads, then the new scene is built.
  void LoadScene(std::string name);
  const std::string& sceneName() const { return sceneName_; }
  bool HasScene(const std::string& name) const { return builders_.count(name) != 0; }

  // Thread-safe: queues work (a service answer) for the start of the next frame.
  void Post(std::function<void()> fn);
  // Runs input between frames (a press, a toggle, typed text) as a frame would run it: the
  // destroys and the scene load it asks for wait until it returns.
  void RunDeferred(const std::function<void()>& fn);

  // One frame: queued answers, due timed calls, Start and Update hooks, tweens, then the
  // destroys and the scene load requested during the frame.
  void Tick(double dt);
  // Seconds of the device's clock to the next timed call, tween end or controller wake-up;
  // nothing when idle (a held game's own events never come).
  std::optional<double> TimeToNextEvent() const;
  // Advances the device's clock by `seconds` in frames of at most maxStep, stopping at every
  // event; the game's clock advances by as much times the time scale.
  void RunFor(double seconds, double maxStep = 1.0 / 60.0);
  bool inFrame() const { return inFrame_; }
  // Destroys every object (running OnDestroy hooks) while the owner's other parts still exist.
  void Shutdown();
  // For another run on the same objects (the simulator's next match on the same scene): both
  // clocks with their timed calls and tweens, the random source (seeded with `seed`), the frame
  // count, posted work, the time scale, the input state, the pictures added at run time and the
  // permission answers are as a new engine's. Objects and controllers stay as they are (a
  // SceneSnapshot puts those back). Not inside a frame.
  void StartOver(std::uint64_t seed);

  // Input state of the current frame, set by the window (or a test) before Tick.
  void PressBackKey() { backKeyDown_ = true; }
  bool backKeyDown() const { return backKeyDown_; }

  // Bookkeeping used by components.
  void RegisterController(Controller* controller);
  void UnregisterController(Controller* controller);
  void RequestDestroy(GameObject* object);
  std::uint64_t RegisterObject(GameObject* object);
  void UnregisterObject(std::uint64_t id);
  std::size_t ControllerCount() const { return controllers_.size(); }
  // An object that kept a controller from starting was activated, an object moved, or a
  // controller added: a controller that could not start may start now.
  void NoteHierarchyChanged() { ++hierarchyVersion_; }
  // A control was made tappable (Button::SetInteractable): those who would otherwise look at
  // the controls every frame look again only when this has moved on.
  void NoteControlsChanged() { ++controlsVersion_; }
  std::uint64_t controlsVersion() const { return controlsVersion_; }

 private:
  friend class SceneSnapshot;
  // Every controller as if just registered: none started, all to start at the next frame in
  // the order of registration.
  void RestartControllers();
  // Takes a component off its object, running its destroy hook first when it is a controller.
  void RemoveComponent(GameObject& object, std::size_t index);
  // Destroys and scene loads wait: inside a frame, deferred input, a destroy or a teardown.
  bool Deferring() const { return inFrame_ || deferring_ || flushing_ || tearingDown_; }
  void CancelScheduled(GameObject& object);
  void FlushDestroys();
  void DestroyNow(GameObject* object);
  void CallOnDestroy(GameObject& object);
  void ApplySceneLoad();
  void DrainPosted();

  // Declared first: the root objects register themselves here while being constructed.
  std::unordered_map<std::uint64_t, GameObject*> objects_;
  std::uint64_t nextObjectId_ = 1;
  std::uint64_t objectsGone_ = 0;  // objects destroyed so far
  Scheduler scheduler_;
  Scheduler realtime_;
  Random random_;
  std::unique_ptr<AudioSink> audio_;
  std::unique_ptr<Device> device_;
  Pictures pictures_;
  Permissions permissions_{[this](std::function<void()> fn) { Post(std::move(fn)); }};
  std::unique_ptr<GameObject> sceneRoot_;
  std::unique_ptr<GameObject> keptRoot_;
  std::map<std::string, SceneBuilder> builders_;
  std::string sceneName_;
  std::optional<std::string> pendingScene_;
  std::vector<Controller*> controllers_;
  // Those not started yet, in the order of registration.
  std::vector<Controller*> unstarted_;
  // Started controllers that may have per-frame work or a wake-up time (see Controller), in the
  // order of registration.
  std::vector<Controller*> updating_;
  std::vector<Controller*> waking_;
  // A WakeIn turned out to be the default since the waking list was last tidied.
  mutable bool defaultWakeIn_ = false;
  std::uint64_t nextRegistration_ = 0;
  std::vector<GameObject*> pendingDestroy_;
  std::mutex postedMutex_;
  std::vector<std::function<void()>> posted_;
  std::atomic<bool> anyPosted_{false};  // posted_ is not empty
  std::uint64_t frameCount_ = 0;
  // Unstarted controllers are looked at again only when the hierarchy changed since the last
  // look, which found every one of them unable to start.
  std::uint64_t hierarchyVersion_ = 0;
  std::uint64_t startScanVersion_ = ~std::uint64_t{0};
  std::uint64_t controlsVersion_ = 0;
  double clock_ = 0.0;
  double realClock_ = 0.0;
  double timeScale_ = 1.0;
  double lastDt_ = 0.0;
  bool inFrame_ = false;
  bool deferring_ = false;
  bool flushing_ = false;
  bool backKeyDown_ = false;
  bool tearingDown_ = false;
};

// The engine the calling code runs under; set while an engine builds a scene or runs a frame,
// so components created by scene code find their engine without being handed it.
Engine* CurrentEngine();

class EngineScope {
 public:
  explicit EngineScope(Engine& engine);
  ~EngineScope();
  EngineScope(const EngineScope&) = delete;
  EngineScope& operator=(const EngineScope&) = delete;

 private:
  Engine* previous_;
};

}  // namespace kestrova::engine
