/*
 * Runs callbacks at set moments on a clock that the caller moves forward. Timed calls and the
 * waits of sequences share one heap: a wait is a call that carries a sequence id instead of a
 * callback, and when RunDue takes it out, Continue runs the steps up to the next wait. Tweens sit
 * in a vector of their own, which UpdateTweens walks by index. Callbacks may schedule or cancel
 * while these loops run, so a call leaves the heap before it runs, sequences are looked up by id,
 * and a cancelled tween is only flagged until the walk ends.
 */
#include "platform/engine/scheduler.h"

#include <algorithm>
#include <utility>

namespace kestrova::engine {
namespace {

// Later-or-equal ordering for std heap functions (which build max-heaps).
struct Later {
  template <class C>
  bool operator()(const C& a, const C& b) const {
    // The sequence number breaks ties: of two calls due at 2.0 with seq 3 and 5, the one with 3
    // runs first.
    return a.due != b.due ? a.due > b.due : a.seq > b.seq;
  }
};

// Slack for rounding in sums of delays: 0.1 + 0.2 comes out just above 0.3 and must still count as
// due at 0.3.
constexpr double kEpsilon = 1e-9;

}  // namespace

void Sequence::Add(Step step) {
  if (size_ < kInlineSteps) {
    first_[size_] = std::move(step);
  } else {
    more_.push_back(std::move(step));
  }
  ++size_;
}

Sequence& Sequence::Wait(double seconds) & {
  Add({seconds, nullptr});
  return *this;
}

// An empty action marks a wait, so Then with an empty callback acts as a wait of 0 seconds.
Sequence& Sequence::Then(Callback action) & {
  Add({0.0, std::move(action)});
  return *this;
}

// 0 stands both for the empty name, kept at index 0, and for a name not seen yet; callers tell the
// two apart by name.empty().
Scheduler::NameId Scheduler::Find(std::string_view name) const {
  for (std::size_t i = 0; i < names_.size(); ++i)
    if (names_[i] == name) return static_cast<NameId>(i);
  return 0;
}

Scheduler::NameId Scheduler::Intern(std::string_view name) {
  if (name.empty()) return 0;
  if (const NameId id = Find(name); id != 0) return id;
  names_.emplace_back(name);
  return static_cast<NameId>(names_.size() - 1);
}

void Scheduler::Push(Call call) {
  // Numbers are given here, in the order of pushing, so callers leave seq at 0.
  call.seq = nextSeq_++;
  calls_.push_back(std::move(call));
  std::push_heap(calls_.begin(), calls_.end(), Later{});
}

void Scheduler::Invoke(OwnerId owner, std::string_view name, double delay, Callback fn) {
  // Counted from now_, which inside a timed call is its due moment: a call due at 1.0 that asks
  // for 0.5 more gets 1.5, even when the frame is at 1.2.
  Push({now_ + std::max(0.0, delay), 0, owner, Intern(name), std::move(fn)});
}

void Scheduler::InvokeRepeating(OwnerId owner, std::string_view name, double delay, double period,
                                Callback fn) {
  Call call{now_ + std::max(0.0, delay), 0, owner, Intern(name), std::move(fn)};
  // RunDue repeats a call until it is due past the frame's time, so a period of 0 would keep it
  // looping forever.
  call.period = std::max(period, 1e-3);
  Push(std::move(call));
}

void Scheduler::CancelInvoke(OwnerId owner, std::string_view name) {
  const NameId id = Find(name);
  if (id == 0 && !name.empty()) return;  // never scheduled
  const auto removed = std::remove_if(calls_.begin(), calls_.end(), [&](const Call& c) {
    // Waits of sequences also carry name 0. Without the sequenceId test, cancelling an owner's
    // unnamed calls would take them too and leave their sequences stuck.
    return c.owner == owner && c.name == id && c.sequenceId == 0;
  });
  if (removed == calls_.end()) return;
  calls_.erase(removed, calls_.end());
  // Removal breaks the heap order, which RunDue and TimeToNextEvent rely on to find the earliest
  // call in front.
  std::make_heap(calls_.begin(), calls_.end(), Later{});
}

bool Scheduler::IsInvoking(OwnerId owner, std::string_view name) const {
  const NameId id = Find(name);
  if (id == 0 && !name.empty()) return false;
  return std::any_of(calls_.begin(), calls_.end(), [&](const Call& c) {
    return c.owner == owner && c.name == id && c.sequenceId == 0;
  });
}

std::uint64_t Scheduler::Start(OwnerId owner, Sequence sequence) {
  const std::uint64_t id = nextSequence_++;
  sequences_.push_back({id, owner, std::move(sequence), 0});
  // The sequence must be stored first, as Continue finds it by id. One without waits is over and
  // removed by the time its id is returned.
  Continue(id);
  return id;
}

Scheduler::RunningSequence* Scheduler::FindSequence(std::uint64_t id) {
  for (auto& s : sequences_)
    if (s.id == id) return &s;
  return nullptr;
}

void Scheduler::Continue(std::uint64_t sequenceId) {
  for (;;) {
    RunningSequence* seq = FindSequence(sequenceId);
    if (seq == nullptr) return;
    if (seq->next >= seq->sequence.size_) {
      Stop(sequenceId);
      return;
    }
    // Counted on before the step runs, so a resumed sequence goes on after its wait.
    // Wait(1).Then(f) started at 5 pushes a call due at 6; that call comes back here with next at
    // 1 and runs f.
    Sequence::Step& step = seq->sequence.step(seq->next++);
    if (!step.action) {
      Call call{now_ + std::max(0.0, step.wait), 0, seq->owner, 0, nullptr};
      call.sequenceId = sequenceId;
      Push(std::move(call));
      return;
    }
    // The action may stop this sequence or start others; look it up again afterwards.
    auto action = step.action;
    action();
  }
}

void Scheduler::Stop(std::uint64_t sequenceId) {
  std::erase_if(sequences_, [&](const RunningSequence& s) { return s.id == sequenceId; });
  // A wait left in the heap would resume nothing, but would keep Idle false until it was due.
  const auto removed = std::remove_if(calls_.begin(), calls_.end(),
                                      [&](const Call& c) { return c.sequenceId == sequenceId; });
  if (removed != calls_.end()) {
    calls_.erase(removed, calls_.end());
    std::make_heap(calls_.begin(), calls_.end(), Later{});
  }
}

Scheduler::TweenId Scheduler::TweenPosition(OwnerId owner, Vec2 from, Vec2 to, double duration,
                                            SmallFunction<void(Vec2)> onUpdate,
                                            Callback onComplete) {
  const TweenId id = nextTween_++;
  tweens_.push_back({id, owner, from, to, now_, std::max(0.0, duration), std::move(onUpdate),
                     std::move(onComplete)});
  return id;
}

Scheduler::TweenId Scheduler::TweenLegs(OwnerId owner, int legs, double legSeconds,
                                        SmallFunction<void(int, float)> onLeg,
                                        Callback onComplete) {
  const TweenId id = nextTween_++;
  Tween t{id, owner, {}, {}, now_, std::max(0.0, legSeconds), nullptr, std::move(onComplete)};
  // At least one leg, because legs above 0 is what marks a walk for UpdateTweens and End.
  t.legs = std::max(1, legs);
  // As the timed call of the last leg would have computed its moment.
  t.lastLegStart = now_ + std::max(0.0, static_cast<double>(t.legs - 1) * t.duration);
  t.onLeg = std::move(onLeg);
  tweens_.push_back(std::move(t));
  return id;
}

// With 3 legs of 0.5 from 0 and the clock at 0.7, this reports leg 0 at 1, then leg 1 at 0.4, and
// returns false.
bool Scheduler::AdvanceLegs(std::size_t i) {
  // Leg k starts when its timed call would have run and ends a leg's time later.
  for (;;) {
    Tween& t = tweens_[i];
    const double legStart = t.leg == t.legs - 1
                                ? t.lastLegStart
                                : t.start + std::max(0.0, static_cast<double>(t.leg) * t.duration);
    const double elapsed = std::max(0.0, now_ - legStart);
    const bool finished = elapsed + kEpsilon >= t.duration;
    const float along = finished ? 1.f : static_cast<float>(elapsed / t.duration);
    // Copied because t may dangle once onLeg has started another tween; after the callback the
    // tween is reached by index again.
    const int leg = t.leg;
    if (finished) ++t.leg;
    // Taken out while it runs and put back, as onUpdate in UpdateTweens.
    auto onLeg = std::move(t.onLeg);
    if (onLeg) onLeg(leg, along);
    tweens_[i].onLeg = std::move(onLeg);
    if (tweens_[i].done) return false;  // cancelled by the update
    if (!finished) return false;
    if (tweens_[i].leg == tweens_[i].legs) return true;
  }
}

// Only flagged, since erasing would shift the indexes UpdateTweens is working with. The completion
// of a cancelled tween does not run.
void Scheduler::CancelTween(TweenId id) {
  for (auto& t : tweens_)
    if (t.id == id) t.done = true;
}

void Scheduler::CancelAll(OwnerId owner) {
  const auto removed =
      std::remove_if(calls_.begin(), calls_.end(), [&](const Call& c) { return c.owner == owner; });
  if (removed != calls_.end()) {
    calls_.erase(removed, calls_.end());
    std::make_heap(calls_.begin(), calls_.end(), Later{});
  }
  std::erase_if(sequences_, [&](const RunningSequence& s) { return s.owner == owner; });
  for (auto& t : tweens_)
    if (t.owner == owner) t.done = true;
}

void Scheduler::RunDue(double frameTime) {
  while (!calls_.empty() && calls_.front().due <= frameTime + kEpsilon) {
    std::pop_heap(calls_.begin(), calls_.end(), Later{});
    // Moved out of the heap before it runs, so the callback may push or cancel calls. What it
    // schedules up to frameTime still runs in this loop.
    Call call = std::move(calls_.back());
    calls_.pop_back();
    now_ = std::max(now_, call.due);
    if (call.sequenceId != 0) {
      Continue(call.sequenceId);
      continue;
    }
    if (call.period >= 0.0) {
      // Counted from the due time and not the frame, so the rhythm does not drift: due at 1.0 with
      // period 0.5, a frame at 2.2 runs it for 1.0, 1.5 and 2.0 and leaves 2.5 pending. Pushed
      // before the callback runs, so the callback can cancel its own repetition.
      Call again{call.due + call.period, 0, call.owner, call.name, call.fn};
      again.period = call.period;
      Push(std::move(again));
    }
    if (call.fn) call.fn();
  }
  now_ = std::max(now_, frameTime);
}

void Scheduler::UpdateTweens() {
  // Index loop: completions may start new tweens, which wait for the next update.
  const std::size_t count = tweens_.size();
  for (std::size_t i = 0; i < count && i < tweens_.size(); ++i) {
    if (tweens_[i].done) continue;
    if (tweens_[i].legs > 0) {
      if (AdvanceLegs(i)) Complete(i);
      continue;
    }
    const double elapsed = now_ - tweens_[i].start;
    // A duration of 0 counts as finished here, which keeps it out of the division below.
    const bool finished = elapsed + kEpsilon >= tweens_[i].duration;
    const float t = finished ? 1.f : static_cast<float>(elapsed / tweens_[i].duration);
    const Vec2 value = Lerp(tweens_[i].from, tweens_[i].to, t);
    // Taken out while it runs, as it may start tweens and so move the vector, and put back:
    // a callable with state keeps it from one update to the next.
    auto onUpdate = std::move(tweens_[i].onUpdate);
    if (onUpdate) onUpdate(value);
    tweens_[i].onUpdate = std::move(onUpdate);
    // Not when the update cancelled it (by destroying its owner, say).
    if (!finished || tweens_[i].done) continue;
    Complete(i);
  }
  std::erase_if(tweens_, [](const Tween& t) { return t.done; });
}

void Scheduler::Complete(std::size_t i) {
  // Flagged before the callback, so that HasActiveTweens and TimeToNextEvent no longer count this
  // tween while it completes.
  tweens_[i].done = true;
  auto onComplete = std::move(tweens_[i].onComplete);
  if (!onComplete) return;
  // Like a timed call, the completion runs at its own moment, so that what it starts keeps
  // exact timings whatever the frame step.
  const double frameTime = now_;
  // A tween ending at 2.00 in a frame at 2.03 completes with the clock at 2.00. The minimum
  // matters when kEpsilon ended it a hair early: the clock must not pass the frame.
  now_ = std::min(frameTime, End(tweens_[i]));
  onComplete();
  // The tweens still to come in this update are measured against the frame's time again.
  now_ = frameTime;
}

std::optional<double> Scheduler::TimeToNextEvent() const {
  std::optional<double> next;
  // The heap's front is its earliest call; an overdue one gives 0 rather than a negative time.
  if (!calls_.empty()) next = std::max(0.0, calls_.front().due - now_);
  for (const auto& t : tweens_) {
    if (t.done) continue;
    const double left = std::max(0.0, End(t) - now_);
    if (!next || left < *next) next = left;
  }
  return next;
}

bool Scheduler::HasActiveTweens() const {
  return std::any_of(tweens_.begin(), tweens_.end(), [](const Tween& t) { return !t.done; });
}

// Includes the waits of sequences; a repeating call counts once.
std::size_t Scheduler::PendingCalls() const {
  return calls_.size();
}

// Tween and sequence ids start over, so ids held from before must be dropped: they will be given
// out again.
void Scheduler::Clear() {
  now_ = 0.0;
  nextSeq_ = 1;
  calls_.clear();
  tweens_.clear();
  sequences_.clear();
  nextTween_ = 1;
  nextSequence_ = 1;
}

}  // namespace kestrova::engine
