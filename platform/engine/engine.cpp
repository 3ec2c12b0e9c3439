#include "platform/engine/engine.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cassert>

namespace kestrova::engine {
namespace {
thread_local Engine* gCurrent = nullptr;
}

Engine* CurrentEngine() {
  return gCurrent;
}

EngineScope::EngineScope(Engine& engine) : previous_(gCurrent) {
  gCurrent = &engine;
}
EngineScope::~EngineScope() {
  gCurrent = previous_;
}

std::uint64_t NullAudio::Play(const std::string& clip, float, bool loop) {
  played_.push_back({clip, clock_ ? *clock_ : 0.0});
  const std::uint64_t voice = next_++;
  // Only looping sounds are reported as still playing; one-shots are treated as instant, so
  // only the looping ones are kept.
  if (loop) voices_[voice] = true;
  return voice;
}
void NullAudio::Stop(std::uint64_t voice) {
  voices_.erase(voice);
}
bool NullAudio::IsPlaying(std::uint64_t voice) const {
  auto it = voices_.find(voice);
  return it != voices_.end() && it->second;
}
void NullAudio::SetMixerParameter(const std::string& name, float value) {
  mixer_[name] = value;
}
std::optional<float> NullAudio::GetMixerParameter(const std::string& name) const {
  auto it = mixer_.find(name);
  if (it == mixer_.end()) return std::nullopt;
  return it->second;
}
int NullAudio::CountOf(const std::string& clip) const {
  return static_cast<int>(std::count_if(played_.begin(), played_.end(),
                                        [&](const Played& p) { return p.clip == clip; }));
}

Engine::Engine(std::uint64_t seed)
    : random_(seed),
      audio_(std::make_unique<NullAudio>()),
      device_(std::make_unique<NullDevice>()),
      sceneRoot_(std::make_unique<GameObject>(*this, "SceneRoot", nullptr)),
      keptRoot_(std::make_unique<GameObject>(*this, "KeptAcrossLoads", nullptr)) {}

Engine::~Engine() {
  Shutdown();
}

void Engine::Shutdown() {
  if (tearingDown_) return;
  tearingDown_ = true;
  EngineScope scope(*this);
  for (auto* root : {sceneRoot_.get(), keptRoot_.get()}) CallOnDestroy(*root);
  sceneRoot_->children_.clear();
  keptRoot_->children_.clear();
  pendingDestroy_.clear();
}

void Engine::StartOver(std::uint64_t seed) {
  assert(!Deferring() && "an engine starts over between frames");
  scheduler_.Clear();
  realtime_.Clear();
  random_.Seed(seed);
  {
    std::lock_guard lock(postedMutex_);
    posted_.clear();
    anyPosted_.store(false, std::memory_order_relaxed);
  }
  pictures_ = Pictures{};
  permissions_ = Permissions{[this](std::function<void()> fn) { Post(std::move(fn)); }};
  frameCount_ = 0;
  hierarchyVersion_ = 0;
  startScanVersion_ = ~std::uint64_t{0};
  controlsVersion_ = 0;
  clock_ = 0.0;
  realClock_ = 0.0;
  timeScale_ = 1.0;
  lastDt_ = 0.0;
  backKeyDown_ = false;
  defaultWakeIn_ = false;
}

void Engine::RestartControllers() {
  for (Controller* c : controllers_) {
    c->started_ = false;
    c->updates_ = true;
    c->wakes_ = true;
  }
  unstarted_ = controllers_;
  std::sort(unstarted_.begin(), unstarted_.end(), [](const Controller* a, const Controller* b) {
    return a->registration_ < b->registration_;
  });
  updating_.clear();
  waking_.clear();
  defaultWakeIn_ = false;
  NoteHierarchyChanged();
}

void Engine::RemoveComponent(GameObject& object, std::size_t index) {
  if (index >= object.components_.size()) return;
  if (auto* c = object.components_[index]->AsController(); c && !c->destroyed_) {
    EngineScope scope(*this);
    c->destroyed_ = true;
    c->OnDestroy();
    scheduler_.CancelAll(c->ownerId_);
    realtime_.CancelAll(c->ownerId_);
    UnregisterController(c);
  }
  object.lookups_.clear();
  object.components_.erase(object.components_.begin() + static_cast<std::ptrdiff_t>(index));
}

GameObject& Engine::CreateObject(std::string name) {
  return sceneRoot_->AddChild(std::move(name));
}

GameObject* Engine::Find(std::string_view name) {
  if (auto* found = sceneRoot_->Find(name)) return found;
  return keptRoot_->Find(name);
}

void Engine::KeepAcrossLoads(GameObject& object) {
  if (object.parent() == keptRoot_.get()) return;
  GameObject* parent = object.parent();
  if (!parent) return;
  keptRoot_->AdoptChild(parent->Detach(&object));
}

void Engine::RegisterScene(std::string name, SceneBuilder builder) {
  builders_[std::move(name)] = std::move(builder);
}

void Engine::LoadScene(std::string name) {
  if (tearingDown_) return;
  pendingScene_ = std::move(name);
  if (!Deferring()) ApplySceneLoad();
}

void Engine::Post(std::function<void()> fn) {
  std::lock_guard lock(postedMutex_);
  posted_.push_back(std::move(fn));
  anyPosted_.store(true, std::memory_order_release);
}

void Engine::RunDeferred(const std::function<void()>& fn) {
  if (Deferring()) {
    fn();
    return;
  }
  EngineScope scope(*this);
  deferring_ = true;
  fn();
  deferring_ = false;
  FlushDestroys();
  if (pendingScene_) ApplySceneLoad();
}

void Engine::DrainPosted() {
  // Most frames have nothing posted: no lock for them.
  if (!anyPosted_.load(std::memory_order_acquire)) return;
  std::vector<std::function<void()>> batch;
  {
    std::lock_guard lock(postedMutex_);
    batch.swap(posted_);
    anyPosted_.store(false, std::memory_order_relaxed);
  }
  for (auto& fn : batch) fn();
}

void Engine::SetTimeScale(double scale) {
  timeScale_ = scale > 0.0 ? scale : 0.0;
}

void Engine::Tick(double dt) {
  EngineScope scope(*this);
  inFrame_ = true;
  const double frame = std::max(0.0, dt);
  // At the scale of 1 the game's clock takes exactly the frame's time, so the device's and the
  // game's clocks stay equal and a simulated run is the same with and without a scale.
  lastDt_ = frame * timeScale_;
  ++frameCount_;
  DrainPosted();
  realClock_ += frame;
  // The device's clock has timed calls only while a stand-in waits to answer: mostly idle.
  if (realtime_.Idle())
    realtime_.AdvanceIdle(realClock_);
  else
    realtime_.RunDue(realClock_);
  clock_ += lastDt_;
  scheduler_.RunDue(clock_);
  // Start hooks first (also for controllers that other Start hooks create), then updates.
  if (startScanVersion_ != hierarchyVersion_) {
    startScanVersion_ = hierarchyVersion_;
    bool anyStarted = false;
    for (std::size_t i = 0; i < unstarted_.size(); ++i) {
      Controller* c = unstarted_[i];
      if (c->started_ || c->destroyed_ || c->gameObject().destroyPending()) continue;
      if (GameObject* blocker = c->gameObject().InactiveAncestor()) {
        // Only activating this object can let the controller start (see SetActive).
        blocker->blocksStart_ = true;
        continue;
      }
      c->started_ = true;
      anyStarted = true;
      // Into the per-frame lists in the order of registration, whatever the order of starts.
      for (auto* list : {&updating_, &waking_}) {
        auto at = std::upper_bound(
            list->begin(), list->end(), c->registration_,
            [](std::uint64_t r, const Controller* other) { return r < other->registration_; });
        list->insert(at, c);
      }
      c->Start();
    }
    if (anyStarted) std::erase_if(unstarted_, [](const Controller* c) { return c->started_; });
  }
  const std::size_t count = updating_.size();
  bool defaultUpdate = false;
  for (std::size_t i = 0; i < count; ++i) {
    Controller* c = updating_[i];
    if (c->updates_ && !c->destroyed_ && c->gameObject().LiveInHierarchy()) {
      c->Update(lastDt_);
      defaultUpdate = defaultUpdate || !c->updates_;
    }
  }
  // Those whose hooks turned out to be the defaults leave the lists, in order.
  if (defaultUpdate) std::erase_if(updating_, [](const Controller* c) { return !c->updates_; });
  if (defaultWakeIn_) {
    std::erase_if(waking_, [](const Controller* c) { return !c->wakes_; });
    defaultWakeIn_ = false;
  }
  scheduler_.UpdateTweens();
  if (!realtime_.Idle()) realtime_.UpdateTweens();
  FlushDestroys();
  inFrame_ = false;
  if (pendingScene_) ApplySceneLoad();
  backKeyDown_ = false;
}

std::optional<double> Engine::TimeToNextEvent() const {
  if (anyPosted_.load(std::memory_order_acquire)) return 0.0;
  if (startScanVersion_ != hierarchyVersion_) {
    for (const Controller* c : unstarted_)
      if (!c->started_ && !c->destroyed_ && c->gameObject().activeInHierarchy()) return 0.0;
  }
  // The game's events, in the device's seconds; a held game has none to come.
  std::optional<double> next;
  if (timeScale_ > 0.0) {
    next = scheduler_.TimeToNextEvent();
    for (const Controller* c : waking_) {
      if (!c->wakes_ || c->destroyed_ || !c->gameObject().activeInHierarchy()) continue;
      if (auto wake = c->WakeIn(); wake && (!next || *wake < *next)) next = *wake;
      defaultWakeIn_ = defaultWakeIn_ || !c->wakes_;
    }
    if (next && timeScale_ != 1.0) *next /= timeScale_;
  }
  if (!realtime_.Idle())
    if (auto device = realtime_.TimeToNextEvent(); device && (!next || *device < *next))
      next = device;
  return next;
}

void Engine::RunFor(double seconds, double maxStep) {
  const double target = realClock_ + seconds;
  while (realClock_ + 1e-12 < target) {
    double step = std::min(maxStep, target - realClock_);
    if (auto next = TimeToNextEvent(); next && *next < step) step = std::max(*next, 1e-6);
    Tick(step);
  }
}

std::uint64_t Engine::RegisterObject(GameObject* object) {
  const std::uint64_t id = nextObjectId_++;
  objects_[id] = object;
  return id;
}

void Engine::UnregisterObject(std::uint64_t id) {
  objects_.erase(id);
  ++objectsGone_;
}

GameObject* Engine::Resolve(ObjectHandle handle) const {
  auto it = objects_.find(handle.id);
  if (it == objects_.end() || it->second->destroyPending()) return nullptr;
  return it->second;
}

void Engine::RegisterController(Controller* controller) {
  controller->registration_ = nextRegistration_++;
  controller->slot_ = controllers_.size();
  controllers_.push_back(controller);
  unstarted_.push_back(controller);
  NoteHierarchyChanged();
}

void Engine::UnregisterController(Controller* controller) {
  // The last one takes its place: the list's order means nothing (starts and frames follow
  // the order of registration through their own lists).
  if (controller->slot_ < controllers_.size() && controllers_[controller->slot_] == controller) {
    controllers_[controller->slot_] = controllers_.back();
    controllers_[controller->slot_]->slot_ = controller->slot_;
    controllers_.pop_back();
  }
  if (!controller->started_) std::erase(unstarted_, controller);
  std::erase(updating_, controller);
  std::erase(waking_, controller);
}

void Engine::RequestDestroy(GameObject* object) {
  // Already on its way out, or going with a parent (also while a destroy hook runs).
  if (tearingDown_ || object->destroyPending()) return;
  object->destroyPending_ = true;
  // What it started stops now rather than at the end of the frame, so that a coarse frame
  // step runs no more of it than a fine one.
  CancelScheduled(*object);
  pendingDestroy_.push_back(object);
  if (!Deferring()) FlushDestroys();
}

void Engine::CancelScheduled(GameObject& object) {
  for (auto& child : object.children_) CancelScheduled(*child);
  for (auto& component : object.components_)
    if (auto* c = component->AsController()) {
      scheduler_.CancelAll(c->ownerId_);
      if (!realtime_.Idle()) realtime_.CancelAll(c->ownerId_);
    }
}

void Engine::FlushDestroys() {
  flushing_ = true;
  while (!pendingDestroy_.empty()) {
    GameObject* object = pendingDestroy_.front();
    pendingDestroy_.erase(pendingDestroy_.begin());
    DestroyNow(object);
  }
  flushing_ = false;
}

void Engine::CallOnDestroy(GameObject& object) {
  // Indexes: a destroy hook may add objects or components.
  for (std::size_t i = 0; i < object.children_.size(); ++i) CallOnDestroy(*object.children_[i]);
  for (std::size_t i = 0; i < object.components_.size(); ++i) {
    auto* c = object.components_[i]->AsController();
    if (!c || c->destroyed_) continue;
    c->destroyed_ = true;
    c->OnDestroy();
    scheduler_.CancelAll(c->ownerId_);
    UnregisterController(c);
  }
}

void Engine::DestroyNow(GameObject* object) {
  // A parent destroyed earlier in this flush already took this object with it.
  std::erase_if(pendingDestroy_, [&](GameObject* o) {
    for (GameObject* p = o; p; p = p->parent_)
      if (p == object) return o != object;
    return false;
  });
  CallOnDestroy(*object);
  if (GameObject* parent = object->parent_) parent->Detach(object).reset();
}

void Engine::ApplySceneLoad() {
  std::string name = std::move(*pendingScene_);
  pendingScene_.reset();
  auto it = builders_.find(name);
  if (it == builders_.end()) {
    spdlog::error("scene '{}' is not registered; staying in '{}'", name, sceneName_);
    return;
  }
  if (tearingDown_) return;
  EngineScope scope(*this);
  // Through the destroy queue, so that destroy hooks destroying other objects are handled as
  // in a frame.
  while (!sceneRoot_->children_.empty()) {
    flushing_ = true;
    for (auto& child : sceneRoot_->children_) RequestDestroy(child.get());
    FlushDestroys();
  }
  sceneName_ = name;
  it->second(*this);
}

}  // namespace kestrova::engine
