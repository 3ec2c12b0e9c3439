// Timed calls by name, step sequences with waits, and linear position tweens, all owned by an
// owner id so that destroying an owner cancels everything it started.
//
// Time is pushed in: the frame loop calls RunDue and UpdateTweens with the frame's time. While a
// timed call runs, Now() is the moment it was due, and while a tween's completion runs, the
// moment the tween ended; so chains of delays and tweens keep exact timings whatever the frame
// step.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/engine/math.h"
#include "platform/engine/small_function.h"

namespace kestrova::engine {

using OwnerId = std::uint64_t;
inline constexpr OwnerId kEngineOwner = 0;

// A list of waits and actions run one after the other. A short one (the usual wait and action)
// is kept without an allocation.
class Sequence {
 public:
  Sequence& Wait(double seconds) &;
  Sequence& Then(Callback action) &;
  // On a temporary, so that Sequence().Wait(1).Then(f) moves into Start instead of copying.
  Sequence&& Wait(double seconds) && { return std::move(Wait(seconds)); }
  Sequence&& Then(Callback action) && { return std::move(Then(std::move(action))); }

 private:
  friend class Scheduler;
  struct Step {
    double wait = 0.0;
    Callback action;
  };
  static constexpr std::size_t kInlineSteps = 4;
  Step& step(std::size_t i) { return i < kInlineSteps ? first_[i] : more_[i - kInlineSteps]; }
  void Add(Step step);
  std::array<Step, kInlineSteps> first_;
  std::vector<Step> more_;
  std::size_t size_ = 0;
};

class Scheduler {
 public:
  using TweenId = std::uint64_t;

  double Now() const { return now_; }

  void Invoke(OwnerId owner, std::string_view name, double delay, Callback fn);
  void InvokeRepeating(OwnerId owner, std::string_view name, double delay, double period,
                       Callback fn);
  // Cancels every pending call of that owner with that name.
  void CancelInvoke(OwnerId owner, std::string_view name);
  bool IsInvoking(OwnerId owner, std::string_view name) const;

  // Starts a sequence; its first steps run at once up to the first wait. Returns its id.
  std::uint64_t Start(OwnerId owner, Sequence sequence);
  void Stop(std::uint64_t sequenceId);

  // Tweens a position linearly; onUpdate gets every value, onComplete runs once at the end.
  TweenId TweenPosition(OwnerId owner, Vec2 from, Vec2 to, double duration,
                        SmallFunction<void(Vec2)> onUpdate, Callback onComplete);
  // A walk of `legs` legs of `legSeconds` each as one tween: leg i runs from
  // start + i * legSeconds for legSeconds, as if each were a tween started by a timed call at
  // that moment. onLeg gets the leg under way and how far along it is (0..1) at every update,
  // after a 1 for every leg finished since the last update, so each leg is seen, in order,
  // however coarse the frames; onComplete runs once, at the end of the last leg.
  TweenId TweenLegs(OwnerId owner, int legs, double legSeconds,
                    SmallFunction<void(int leg, float t)> onLeg, Callback onComplete);
  void CancelTween(TweenId id);

  // Cancels every timed call, sequence and tween of the owner.
  void CancelAll(OwnerId owner);

  // Runs the timed calls due up to frameTime, in order of due time and then of scheduling.
  void RunDue(double frameTime);
  // Advances every tween to Now(), in the order they were started; completions run in that
  // order too, so of two walks with equal timings the one started first completes first.
  void UpdateTweens();

  // Nothing is scheduled: no call, sequence or tween. Lets a frame pass an unused scheduler by
  // with AdvanceIdle instead of running it.
  bool Idle() const { return calls_.empty() && tweens_.empty(); }
  void AdvanceIdle(double frameTime) { now_ = now_ < frameTime ? frameTime : now_; }

  // Seconds from Now() to the next due call or tween end; nothing when idle.
  std::optional<double> TimeToNextEvent() const;
  bool HasActiveTweens() const;
  std::size_t PendingCalls() const;

  // Back to a new scheduler's state: no call, sequence or tween, the clock at 0, ids from the
  // start. The names seen stay known (they mean nothing by themselves).
  void Clear();

 private:
  // Names of timed calls, kept once: a call holds its name's index (0 for none), so scheduling
  // a call by a name seen before allocates nothing.
  using NameId = std::uint32_t;
  NameId Intern(std::string_view name);
  NameId Find(std::string_view name) const;

  struct Call {
    double due;
    std::uint64_t seq;
    OwnerId owner;
    NameId name;
    Callback fn;
    double period = -1.0;  // repeating when >= 0
    std::uint64_t sequenceId = 0;
  };
  struct Tween {
    TweenId id;
    OwnerId owner;
    Vec2 from, to;
    double start, duration;
    SmallFunction<void(Vec2)> onUpdate;
    Callback onComplete;
    bool done = false;
    // A walk of legs (TweenLegs): `legs` legs of `duration` each from `start`; the next leg to
    // report and the start of the last one, when it is a timed call's moment.
    int legs = 0;
    int leg = 0;
    double lastLegStart = 0.0;
    SmallFunction<void(int, float)> onLeg;
  };
  // When the tween ends.
  static double End(const Tween& t) { return (t.legs > 0 ? t.lastLegStart : t.start) + t.duration; }
  struct RunningSequence {
    std::uint64_t id;
    OwnerId owner;
    Sequence sequence;
    std::size_t next = 0;
  };

  void Push(Call call);
  void Continue(std::uint64_t sequenceId);
  // Reports the legs of tween i up to now; true when its last leg has ended.
  bool AdvanceLegs(std::size_t i);
  void Complete(std::size_t i);
  RunningSequence* FindSequence(std::uint64_t id);

  double now_ = 0.0;
  std::vector<std::string> names_{""};
  std::uint64_t nextSeq_ = 1;
  std::vector<Call> calls_;  // min-heap on (due, seq)
  std::vector<Tween> tweens_;
  std::vector<RunningSequence> sequences_;
  TweenId nextTween_ = 1;
  std::uint64_t nextSequence_ = 1;
};

}  // namespace kestrova::engine
