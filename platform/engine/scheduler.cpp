#include "platform/engine/scheduler.h"

#include <algorithm>
#include <utility>

namespace kestrova::engine {
namespace {

// Later-or-equal ordering for std heap functions (which build max-heaps).
struct Later {
  template <class C>
  bool operator()(const C& a, const C& b) const {
    return a.due != b.due ? a.due > b.due : a.seq > b.seq;
  }
};

constexpr double kEpsilon = 1e-9;

}  // namespace

Sequence& Sequence::Wait(double seconds) {
  steps_.push_back({seconds, nullptr});
  return *this;
}

Sequence& Sequence::Then(std::function<void()> action) {
  steps_.push_back({0.0, std::move(action)});
  return *this;
}

void Scheduler::Push(Call call) {
  call.seq = nextSeq_++;
  calls_.push_back(std::move(call));
  std::push_heap(calls_.begin(), calls_.end(), Later{});
}

void Scheduler::Invoke(OwnerId owner, std::string name, double delay, std::function<void()> fn) {
  Push({now_ + std::max(0.0, delay), 0, owner, std::move(name), std::move(fn)});
}

void Scheduler::InvokeRepeating(OwnerId owner, std::string name, double delay, double period,
                                std::function<void()> fn) {
  Call call{now_ + std::max(0.0, delay), 0, owner, std::move(name), std::move(fn)};
  call.period = std::max(period, 1e-3);
  Push(std::move(call));
}

void Scheduler::CancelInvoke(OwnerId owner, std::string_view name) {
  const auto removed = std::remove_if(calls_.begin(), calls_.end(), [&](const Call& c) {
    return c.owner == owner && c.name == name && c.sequenceId == 0;
  });
  if (removed == calls_.end()) return;
  calls_.erase(removed, calls_.end());
  std::make_heap(calls_.begin(), calls_.end(), Later{});
}

bool Scheduler::IsInvoking(OwnerId owner, std::string_view name) const {
  return std::any_of(calls_.begin(), calls_.end(), [&](const Call& c) {
    return c.owner == owner && c.name == name && c.sequenceId == 0;
  });
}

std::uint64_t Scheduler::Start(OwnerId owner, Sequence sequence) {
  const std::uint64_t id = nextSequence_++;
  sequences_.push_back({id, owner, std::move(sequence), 0});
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
    if (seq->next >= seq->sequence.steps_.size()) {
      Stop(sequenceId);
      return;
    }
    Sequence::Step& step = seq->sequence.steps_[seq->next++];
    if (!step.action) {
      Call call{now_ + std::max(0.0, step.wait), 0, seq->owner, {}, nullptr};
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
  const auto removed = std::remove_if(calls_.begin(), calls_.end(),
                                      [&](const Call& c) { return c.sequenceId == sequenceId; });
  if (removed != calls_.end()) {
    calls_.erase(removed, calls_.end());
    std::make_heap(calls_.begin(), calls_.end(), Later{});
  }
}

Scheduler::TweenId Scheduler::TweenPosition(OwnerId owner, Vec2 from, Vec2 to, double duration,
                                            std::function<void(Vec2)> onUpdate,
                                            std::function<void()> onComplete) {
  const TweenId id = nextTween_++;
  tweens_.push_back({id, owner, from, to, now_, std::max(0.0, duration), std::move(onUpdate),
                     std::move(onComplete)});
  return id;
}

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
    Call call = std::move(calls_.back());
    calls_.pop_back();
    now_ = std::max(now_, call.due);
    if (call.sequenceId != 0) {
      Continue(call.sequenceId);
      continue;
    }
    if (call.period >= 0.0) {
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
    const double elapsed = now_ - tweens_[i].start;
    const bool finished = elapsed + kEpsilon >= tweens_[i].duration;
    const float t = finished ? 1.f : static_cast<float>(elapsed / tweens_[i].duration);
    const Vec2 value = Lerp(tweens_[i].from, tweens_[i].to, t);
    // Copy the callbacks: they may start tweens and so move the vector.
    auto onUpdate = tweens_[i].onUpdate;
    if (onUpdate) onUpdate(value);
    // Not when the update cancelled it (by destroying its owner, say).
    if (!finished || tweens_[i].done) continue;
    tweens_[i].done = true;
    auto onComplete = std::move(tweens_[i].onComplete);
    if (!onComplete) continue;
    // Like a timed call, the completion runs at its own moment, so that what it starts keeps
    // exact timings whatever the frame step.
    const double frameTime = now_;
    now_ = std::min(frameTime, tweens_[i].start + tweens_[i].duration);
    onComplete();
    now_ = frameTime;
  }
  std::erase_if(tweens_, [](const Tween& t) { return t.done; });
}

std::optional<double> Scheduler::TimeToNextEvent() const {
  std::optional<double> next;
  if (!calls_.empty()) next = std::max(0.0, calls_.front().due - now_);
  for (const auto& t : tweens_) {
    if (t.done) continue;
    const double left = std::max(0.0, t.start + t.duration - now_);
    if (!next || left < *next) next = left;
  }
  return next;
}

bool Scheduler::HasActiveTweens() const {
  return std::any_of(tweens_.begin(), tweens_.end(), [](const Tween& t) { return !t.done; });
}

std::size_t Scheduler::PendingCalls() const {
  return calls_.size();
}

}  // namespace kestrova::engine
