// Timed calls by name, step sequences with waits, and linear position tweens, all owned by an
// owner id so that destroying an owner cancels everything it started.
//
// Time is pushed in: the frame loop calls RunDue and UpdateTweens with the frame's time. While a
// timed call runs, Now() is the moment it was due, and while a tween's completion runs, the
// moment the tween ended; so chains of delays and tweens keep exact timings whatever the frame
// step.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/engine/math.h"

namespace kestrova::engine {

using OwnerId = std::uint64_t;
inline constexpr OwnerId kEngineOwner = 0;

// A list of waits and actions run one after the other.
class Sequence {
 public:
  Sequence& Wait(double seconds);
  Sequence& Then(std::function<void()> action);

 private:
  friend class Scheduler;
  struct Step {
    double wait = 0.0;
    std::function<void()> action;
  };
  std::vector<Step> steps_;
};

class Scheduler {
 public:
  using TweenId = std::uint64_t;

  double Now() const { return now_; }

  void Invoke(OwnerId owner, std::string name, double delay, std::function<void()> fn);
  void InvokeRepeating(OwnerId owner, std::string name, double delay, double period,
                       std::function<void()> fn);
  // Cancels every pending call of that owner with that name.
  void CancelInvoke(OwnerId owner, std::string_view name);
  bool IsInvoking(OwnerId owner, std::string_view name) const;

  // Starts a sequence; its first steps run at once up to the first wait. Returns its id.
  std::uint64_t Start(OwnerId owner, Sequence sequence);
  void Stop(std::uint64_t sequenceId);

  // Tweens a position linearly; onUpdate gets every value, onComplete runs once at the end.
  TweenId TweenPosition(OwnerId owner, Vec2 from, Vec2 to, double duration,
                        std::function<void(Vec2)> onUpdate, std::function<void()> onComplete);
  void CancelTween(TweenId id);

  // Cancels every timed call, sequence and tween of the owner.
  void CancelAll(OwnerId owner);

  // Runs the timed calls due up to frameTime, in order of due time and then of scheduling.
  void RunDue(double frameTime);
  // Advances every tween to Now(), in the order they were started; completions run in that
  // order too, so of two walks with equal timings the one started first completes first.
  void UpdateTweens();

  // Seconds from Now() to the next due call or tween end; nothing when idle.
  std::optional<double> TimeToNextEvent() const;
  bool HasActiveTweens() const;
  std::size_t PendingCalls() const;

 private:
  struct Call {
    double due;
    std::uint64_t seq;
    OwnerId owner;
    std::string name;
    std::function<void()> fn;
    double period = -1.0;  // repeating when >= 0
    std::uint64_t sequenceId = 0;
  };
  struct Tween {
    TweenId id;
    OwnerId owner;
    Vec2 from, to;
    double start, duration;
    std::function<void(Vec2)> onUpdate;
    std::function<void()> onComplete;
    bool done = false;
  };
  struct RunningSequence {
    std::uint64_t id;
    OwnerId owner;
    Sequence sequence;
    std::size_t next = 0;
  };

  void Push(Call call);
  void Continue(std::uint64_t sequenceId);
  RunningSequence* FindSequence(std::uint64_t id);

  double now_ = 0.0;
  std::uint64_t nextSeq_ = 1;
  std::vector<Call> calls_;  // min-heap on (due, seq)
  std::vector<Tween> tweens_;
  std::vector<RunningSequence> sequences_;
  TweenId nextTween_ = 1;
  std::uint64_t nextSequence_ = 1;
};

}  // namespace kestrova::engine
