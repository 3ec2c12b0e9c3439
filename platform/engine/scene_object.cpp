/*
 * Keeps a tree of objects that own their children and components, and gives those components their
 * behaviour. A component reaches the engine through its object, so nothing here that needs the
 * engine works before Attach has set that link. Controllers pass timed work to the engine's
 * scheduler under their own owner id. Buttons, toggles and input fields run copies of their
 * listener lists through RunDeferred, so a listener may change the list it was called from.
 * Destroy only asks the engine; until the object goes, lookups by name and presses treat it as
 * gone.
 */
#include "platform/engine/scene_object.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cassert>
#include <cmath>
#include <utility>

#include "platform/engine/engine.h"

namespace kestrova::engine {
namespace {
// Atomic, so controllers built on different threads still get distinct ids.
std::atomic<OwnerId> gNextOwner{1};
}

Engine& Component::engine() const {
  return gameObject_->engine();
}

Controller::Controller() : ownerId_(gNextOwner++) {}
// Uses up no new id. Only the object pointer comes across; the started flag, registration and slot
// begin at their defaults.
Controller::Controller(const Controller& other) : Component(other), ownerId_(kEngineOwner) {}
Controller::~Controller() = default;

void Controller::Invoke(std::string_view name, double delay, Callback fn) {
  engine().scheduler().Invoke(ownerId_, name, delay, std::move(fn));
}
void Controller::InvokeRepeating(std::string_view name, double delay, double period, Callback fn) {
  engine().scheduler().InvokeRepeating(ownerId_, name, delay, period, std::move(fn));
}
void Controller::CancelInvoke(std::string_view name) {
  engine().scheduler().CancelInvoke(ownerId_, name);
}
bool Controller::IsInvoking(std::string_view name) const {
  return engine().scheduler().IsInvoking(ownerId_, name);
}
std::uint64_t Controller::StartSequence(Sequence sequence) {
  return engine().scheduler().Start(ownerId_, std::move(sequence));
}
void Controller::StopSequence(std::uint64_t id) {
  engine().scheduler().Stop(id);
}
Scheduler::TweenId Controller::TweenPosition(Vec2 from, Vec2 to, double duration,
                                             SmallFunction<void(Vec2)> onUpdate,
                                             Callback onComplete) {
  return engine().scheduler().TweenPosition(ownerId_, from, to, duration, std::move(onUpdate),
                                            std::move(onComplete));
}
Scheduler::TweenId Controller::TweenLegs(int legs, double legSeconds,
                                         SmallFunction<void(int, float)> onLeg,
                                         Callback onComplete) {
  return engine().scheduler().TweenLegs(ownerId_, legs, legSeconds, std::move(onLeg),
                                        std::move(onComplete));
}

void Button::SetInteractable(bool on) {
  // Noted only when going from off to on, as nothing else makes a control newly tappable. Writing
  // the public field directly skips this note.
  if (on && !interactable) engine().NoteControlsChanged();
  interactable = on;
}

// True means the press was accepted, even with no listeners. The lambdas capture locals by
// reference, so RunDeferred has to run them before Press returns.
bool Button::Press() {
  if (!interactable || !gameObject().activeInHierarchy() || gameObject().destroyPending())
    return false;
  // Copy: an action may clear or replace the listeners. A button has one or two, copied
  // without an allocation.
  constexpr std::size_t kFew = 4;
  if (listeners_.size() <= kFew) {
    std::array<std::function<void()>, kFew> few;
    const std::size_t n = listeners_.size();
    std::copy(listeners_.begin(), listeners_.end(), few.begin());
    engine().RunDeferred([&] {
      for (std::size_t i = 0; i < n; ++i) few[i]();
    });
    return true;
  }
  auto listeners = listeners_;
  engine().RunDeferred([&] {
    for (auto& fn : listeners) fn();
  });
  return true;
}

// A toggle begins on, so SetIsOn(true) on a fresh one notifies nobody. The field changes before
// the listeners run, so they read the new state, and each is handed `on` itself, even if an
// earlier listener flipped the toggle again.
void Toggle::SetIsOn(bool on) {
  if (on == isOn_) return;
  isOn_ = on;
  auto listeners = listeners_;
  engine().RunDeferred([&] {
    for (auto& fn : listeners) fn(on);
  });
}

namespace {
// Byte offset after `limit` UTF-8 code points.
std::size_t Utf8Prefix(const std::string& s, int limit) {
  // Each turn takes one lead byte and the continuation bytes (10xxxxxx) after it, so a character
  // is never cut in half. For the bytes C3 A9 61 a limit of 1 gives 2 and a limit of 2 gives 3.
  std::size_t i = 0;
  for (int n = 0; i < s.size() && n < limit; ++n) {
    ++i;
    while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
  }
  return i;
}
}  // namespace

void InputField::SetText(std::string value) {
  // Cut before the comparison, so typing past a full field notifies nobody: with a limit of 3 and
  // the text "abc", "abcd" becomes "abc" and returns below.
  if (characterLimit > 0) value.resize(Utf8Prefix(value, characterLimit));
  if (value == text) return;
  text = std::move(value);
  auto listeners = listeners_;
  const std::string typed = text;  // the field may be gone before the last listener
  engine().RunDeferred([&] {
    for (auto& fn : listeners) fn(typed);
  });
}

// Adding a known name again changes its length and loop but keeps its end listeners, so OnStateEnd
// may come first. The minimum length keeps the divisions by it away from zero.
void Animator::AddState(std::string name, double length, bool loop) {
  auto& state = states_[std::move(name)];
  state.length = std::max(length, 1e-3);
  state.loop = loop;
}

void Animator::Play(std::string_view state) {
  // An unknown state is made on the spot, one second long and not looping, so Play always has
  // something to run.
  if (states_.find(state) == states_.end()) AddState(std::string(state), 1.0);
  current_ = state;
  time_ = 0.0;
  playing_ = true;
  playedAt_ = engine().Now();
  playedFrame_ = engine().frameCount();
}

double Animator::SincePlayed() const {
  // Played during this frame or the one before (after its updates), or between frames.
  if (!playedAt_ || engine().frameCount() > playedFrame_ + 1) return -1.0;
  // Clamped, so that no real answer can be taken for the negative one that means there is no
  // recent Play.
  return std::max(0.0, engine().Now() - *playedAt_);
}

void Animator::OnStateEnd(const std::string& state, std::function<void()> fn) {
  if (!states_.count(state)) AddState(state, 1.0);
  states_[state].onEnd.push_back(std::move(fn));
}

double Animator::normalizedTime() const {
  auto it = states_.find(current_);
  if (it == states_.end()) return 0.0;
  // Capped because AddState can shorten a state that is already part-way through.
  return std::min(1.0, time_ / it->second.length);
}

void Animator::Update(double dt) {
  if (!playing_) return;
  auto it = states_.find(current_);
  if (it == states_.end()) return;
  // A state played part-way through a frame runs from that moment, not from the frame's start.
  const double since = SincePlayed();
  playedAt_.reset();
  // If Now() is 0.006 s past the Play while dt is 0.016, time_ gains 0.006 times speed. Later
  // updates find playedAt_ empty and use dt.
  time_ += (since >= 0.0 ? since : dt) * speed;
  // The tolerance absorbs rounding: ten steps of 0.1 add up to just under 1.0 and still end a
  // state of length 1.0.
  if (time_ + 1e-9 < it->second.length) return;
  if (it->second.loop) {
    // The overrun carries into the next turn: length 1 and time_ 2.3 give 0.3. The listeners run
    // once per update, however many turns were crossed.
    time_ = std::fmod(time_, it->second.length);
    if (time_ + 1e-9 >= it->second.length) time_ = 0.0;  // ended a hair short of the length
  } else {
    // Settled before the listeners run, so one that calls Play starts its state without being
    // overwritten here.
    time_ = it->second.length;
    playing_ = false;
  }
  // Those added by a listener wait for the next end; each is copied, as a listener may add more.
  State& state = it->second;
  // The reference to the state stays valid even if a listener adds states, since a std::map does
  // not move its nodes.
  for (std::size_t i = 0, n = state.onEnd.size(); i < n; ++i) {
    auto fn = state.onEnd[i];
    fn();
  }
}

std::optional<double> Animator::WakeIn() const {
  if (!playing_ || speed <= 0.f) return std::nullopt;
  auto it = states_.find(current_);
  if (it == states_.end()) return std::nullopt;
  // Without a recent Play the answer is -1, which would add a second to the wait if not raised to
  // zero. Length 1 at speed 2, played 0.1 s ago, gives 0.5 - 0.1 = 0.4 s.
  const double since = std::max(0.0, SincePlayed());
  return std::max(0.0, (it->second.length - time_) / speed - since);
}

void SoundSource::Play() {
  // A source remembers one voice only, so the earlier one is stopped before its handle is lost; 0
  // means no voice.
  if (voice_ != 0) engine().audio().Stop(voice_);
  voice_ = engine().audio().Play(clip, volume, loop);
}

void SoundSource::Stop() {
  if (voice_ != 0) engine().audio().Stop(voice_);
  voice_ = 0;
}

bool SoundSource::isPlaying() const {
  // voice_ keeps its value when a clip runs out by itself, so the audio side has to be asked.
  return voice_ != 0 && engine().audio().IsPlaying(voice_);
}

// Sets the upward link only; AddChild puts the object into its parent's list.
GameObject::GameObject(Engine& engine, std::string name, GameObject* parent)
    : engine_(&engine), name_(std::move(name)), id_(engine.RegisterObject(this)), parent_(parent) {}

GameObject::~GameObject() {
  // Children go first, while this object's components are still whole. The id is given up last,
  // after every component destructor has run.
  children_.clear();
  // A component going away must not find a gone one through a kept answer.
  lookups_.clear();
  components_.clear();
  // Cleared again, as a component's destructor may have called Get and filled it with pointers
  // that are now dead.
  lookups_.clear();
  engine_->UnregisterObject(id_);
}

const GameObject* GameObject::InactiveAncestor() const {
  for (const GameObject* o = this; o != nullptr; o = o->parent_)
    if (!o->active_) return o;
  return nullptr;
}
GameObject* GameObject::InactiveAncestor() {
  return const_cast<GameObject*>(std::as_const(*this).InactiveAncestor());
}

GameObject& GameObject::AddChild(std::string name) {
  children_.push_back(std::make_unique<GameObject>(*engine_, std::move(name), this));
  return *children_.back();
}

int GameObject::SiblingIndex() const {
  if (!parent_) return 0;
  const auto& siblings = parent_->children_;
  for (std::size_t i = 0; i < siblings.size(); ++i)
    if (siblings[i].get() == this) return static_cast<int>(i);
  return -1;
}

void GameObject::SetSiblingIndex(int index) {
  if (!parent_) return;
  auto& siblings = parent_->children_;
  const int from = SiblingIndex();
  // Out-of-range places mean the nearest end.
  index = std::clamp(index, 0, static_cast<int>(siblings.size()) - 1);
  // One pass over the siblings between the two places (pawns come to the top at every move).
  const auto at = siblings.begin();
  if (from < index) {
    // In A B C D, moving A to 2 gives B C A D; the other branch, moving D to 1, gives A D B C. The
    // siblings passed over keep their order.
    std::rotate(at + from, at + from + 1, at + index + 1);
  } else if (index < from) {
    std::rotate(at + index, at + from, at + from + 1);
  }
}

void GameObject::SetAsLastSibling() {
  if (!parent_ || parent_->children_.back().get() == this) return;
  // Looked for from the top: what comes to the top again (a walking pawn) is usually near it.
  auto& siblings = parent_->children_;
  const auto self = std::find_if(siblings.rbegin(), siblings.rend(),
                                 [this](const auto& child) { return child.get() == this; });
  if (self == siblings.rend()) return;
  // A reverse iterator's base() lies one past its element, so base() - 1 is this object. Moving B
  // in A B C D gives A C D B.
  std::rotate(self.base() - 1, self.base(), siblings.end());
}

Vec2 GameObject::WorldPosition() const {
  // Up the tree, each parent's scale, then its rotation, then its position: a rotated
  // grandparent turns everything below it, not only its own children.
  Vec2 p = position;
  // Starts at the parent, as an object's own scale and rotation do not move its own origin. A
  // child at (10, 0) under a parent at (5, 5) with scale 2 and rotation 90 lands at (5, 25).
  for (const GameObject* o = parent_; o != nullptr; o = o->parent_) {
    const float rad = o->rotation * 3.14159265358979f / 180.f;
    const float x = p.x * o->scale.x;
    const float y = p.y * o->scale.y;
    p = {o->position.x + x * std::cos(rad) - y * std::sin(rad),
         o->position.y + x * std::sin(rad) + y * std::cos(rad)};
  }
  return p;
}

Vec3 GameObject::WorldScale() const {
  if (!parent_) return scale;
  const Vec3 p = parent_->WorldScale();
  return {p.x * scale.x, p.y * scale.y, p.z * scale.z};
}

bool GameObject::destroyPending() const {
  for (const GameObject* o = this; o != nullptr; o = o->parent_)
    if (o->destroyPending_) return true;
  return false;
}

GameObject* GameObject::Find(std::string_view name) {
  if (destroyPending_) return nullptr;  // nor anything below it
  if (name_ == name) return this;
  // The first match in sibling order wins, so reordering siblings can change which of two
  // namesakes is found.
  for (auto& child : children_)
    if (auto* found = child->Find(name)) return found;
  return nullptr;
}

// This object's own name is not part of the path, and an empty path gives the object itself. A
// missing step ends the walk with null.
GameObject* GameObject::FindPath(std::string_view path) {
  GameObject* at = this;
  while (!path.empty() && at) {
    const auto slash = path.find('/');
    const std::string_view part = path.substr(0, slash);
    GameObject* next = nullptr;
    // There is no break, so among children of the same name the last one wins, unlike in Find.
    for (auto& child : at->children_)
      if (child->name_ == part && !child->destroyPending_) next = child.get();
    at = next;
    path = slash == std::string_view::npos ? std::string_view{} : path.substr(slash + 1);
  }
  return at;
}

void GameObject::Attach(std::unique_ptr<Component> component) {
  // Set first, because Awake below may call engine(), which goes through it.
  component->gameObject_ = this;
  Component* raw = component.get();
  components_.push_back(std::move(component));
  // A kept "none" answer may be wrong now that there is one more component.
  lookups_.clear();
  if (auto* controller = raw->AsController()) {
    engine_->RegisterController(controller);
    // Awake runs inside Add, before the caller has the reference, so fields set through that
    // reference are not there yet.
    controller->Awake();
  }
}

// Looks at direct children only and hands ownership to the caller; the object keeps its id.
std::unique_ptr<GameObject> GameObject::Detach(GameObject* child) {
  for (auto it = children_.begin(); it != children_.end(); ++it) {
    if (it->get() == child) {
      auto owned = std::move(*it);
      children_.erase(it);
      owned->parent_ = nullptr;
      return owned;
    }
  }
  return nullptr;
}

void GameObject::AdoptChild(std::unique_ptr<GameObject> child) {
  child->parent_ = this;
  children_.push_back(std::move(child));
  // A move can take a waiting controller out from under an inactive parent, so the engine has to
  // look again.
  engine_->NoteHierarchyChanged();
}

void GameObject::SetActive(bool active) {
  if (active_ == active) return;
  active_ = active;
  // Deactivating lets nothing start; activating matters only where a controller waits.
  if (active && blocksStart_) {
    blocksStart_ = false;
    engine_->NoteHierarchyChanged();
  }
}

void GameObject::Destroy() {
  engine_->RequestDestroy(this);
}

}  // namespace kestrova::engine
