// Timed calls, step sequences and tweens of the scheduler, driven by a pushed-in clock.
#include "platform/engine/scheduler.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace kestrova::engine {
namespace {

// Due times are sums and products of doubles such as 0.1 and 0.13, which rarely land exactly, so
// times are compared within this margin.
constexpr double kTime = 1e-9;

// What ran, and the scheduler's clock when it ran.
struct Entry {
  std::string what;
  double at;
};

// The notes handed out hold a pointer to this object and a reference to the scheduler, so the
// scheduler must not run them once the log is gone. Each test declares the log right after its
// scheduler and runs its frames while both live.
class Log {
 public:
  explicit Log(const Scheduler& s) : s_(s) {}
  std::function<void()> Note(std::string what) {
    // The name is copied into the callback, but the clock is read only when the callback runs, so
    // an entry shows the moment the scheduler gave to that call.
    return [this, what] { entries.push_back({what, s_.Now()}); };
  }
  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    for (const auto& e : entries) names.push_back(e.what);
    return names;
  }
  double At(const std::string& what) const {
    // Only the first entry of that name counts. A missing one fails the test without ending it,
    // hence the impossible time of -1 as a result.
    for (const auto& e : entries)
      if (e.what == what) return e.at;
    ADD_FAILURE() << what << " never ran";
    return -1.0;
  }
  std::vector<Entry> entries;

 private:
  const Scheduler& s_;
};

// One frame of the engine's loop, as far as the scheduler sees it.
void Frame(Scheduler& s, double time) {
  // Due calls go first because they may start tweens, which the update after them then already
  // sees in the same frame.
  s.RunDue(time);
  s.UpdateTweens();
}

void RunFrames(Scheduler& s, double step, double until) {
  // Multiplying keeps rounding errors from adding up over many frames. The margin keeps the last
  // frame: 3 * 0.1 comes out slightly above 0.3 and would otherwise be dropped. Counting starts
  // from one step again on each call, whatever time the scheduler has reached.
  for (int i = 1; i * step <= until + kTime; ++i) Frame(s, i * step);
}

TEST(TimedCalls, RunInOrderOfDueTimeThenOfSchedulingEachAtItsOwnTime) {
  Scheduler s;
  Log log(s);
  // Scheduled ahead of "b" for the same 0.3, so it must run first: neither the name nor the owner
  // number decides a tie.
  s.Invoke(1, "c", 0.3, log.Note("c"));
  s.Invoke(2, "a", 0.1, log.Note("a"));
  s.Invoke(1, "b", 0.3, log.Note("b"));
  s.Invoke(3, "d", 0.1, [&] {
    log.Note("d")();
    s.Invoke(3, "e", 0.0, log.Note("e"));  // due at once: still in this frame, after d
    // Inside "d" the clock stands at 0.1, the due time, and not at the frame's 1.0. So this falls
    // due at 0.35, still within the frame and after "c" and "b".
    s.Invoke(3, "f", 0.25, log.Note("f"));
  });
  Frame(s, 1.0);  // one long frame holds them all
  EXPECT_EQ(log.Names(), (std::vector<std::string>{"a", "d", "e", "c", "b", "f"}));
  EXPECT_NEAR(log.At("a"), 0.1, kTime);
  EXPECT_NEAR(log.At("e"), 0.1, kTime);
  EXPECT_NEAR(log.At("b"), 0.3, kTime);
  EXPECT_NEAR(log.At("f"), 0.35, kTime);
  EXPECT_NEAR(s.Now(), 1.0, kTime);
  EXPECT_EQ(s.PendingCalls(), 0u);
}

TEST(TimedCalls, NotDueYetWaitsForItsFrame) {
  Scheduler s;
  Log log(s);
  s.Invoke(1, "x", 0.5, log.Note("x"));
  Frame(s, 0.49);
  EXPECT_TRUE(log.entries.empty());
  // A call due exactly at the frame's time belongs to that frame.
  Frame(s, 0.5);
  EXPECT_EQ(log.Names(), (std::vector<std::string>{"x"}));
}

TEST(TimedCalls, CancelInvokeRemovesOnlyThatNameOfThatOwner) {
  Scheduler s;
  Log log(s);
  s.Invoke(1, "x", 0.1, log.Note("1x first"));
  s.Invoke(1, "x", 0.2, log.Note("1x second"));
  s.InvokeRepeating(1, "x", 0.1, 0.1, log.Note("1x repeating"));
  s.Invoke(1, "y", 0.1, log.Note("1y"));
  s.Invoke(2, "x", 0.1, log.Note("2x"));
  s.Start(1, Sequence().Wait(0.1).Then(log.Note("1 sequence")));
  // One cancel takes out both single calls and the repeating one, since they share owner and name.
  s.CancelInvoke(1, "x");
  s.CancelInvoke(1, "");  // a sequence's waits are not named calls
  EXPECT_FALSE(s.IsInvoking(1, "x"));
  EXPECT_TRUE(s.IsInvoking(1, "y"));
  EXPECT_TRUE(s.IsInvoking(2, "x"));
  Frame(s, 1.0);
  EXPECT_EQ(log.Names(), (std::vector<std::string>{"1y", "2x", "1 sequence"}));
}

TEST(TimedCalls, RepeatingCallKeepsItsPeriodUntilCancelledFromInside) {
  // The short step leaves several frames between ticks. The long one puts the ticks at 0.5, 0.75
  // and 1.0 into its first frame and the one at 1.25 into its second.
  for (const double step : {0.05, 1.0}) {
    SCOPED_TRACE(step);
    Scheduler s;
    std::vector<double> times;
    s.InvokeRepeating(1, "tick", 0.5, 0.25, [&] {
      times.push_back(s.Now());
      // The fourth tick cancels the call that is running it. If that failed, ticks would go on to
      // 3.0 and there would be 11 of them.
      if (times.size() == 4) s.CancelInvoke(1, "tick");
    });
    RunFrames(s, step, 3.0);
    ASSERT_EQ(times.size(), 4u);
    for (std::size_t i = 0; i < times.size(); ++i)
      EXPECT_NEAR(times[i], 0.5 + 0.25 * static_cast<double>(i), kTime);
    EXPECT_FALSE(s.IsInvoking(1, "tick"));
  }
}

TEST(Sequences, StepsRunAfterTheirWaitsAndStopEndsThem) {
  Scheduler s;
  Log log(s);
  // Declared ahead of the sequence because a step captures it by reference. The leading wait
  // matters: steps before the first wait run inside Start, when the id has not been assigned yet.
  std::uint64_t stopped = 0;
  s.Start(
      1,
      Sequence().Then(log.Note("a")).Wait(0.2).Then(log.Note("b")).Wait(0.3).Then(log.Note("c")));
  stopped = s.Start(2, Sequence()
                           .Wait(0.1)
                           .Then(log.Note("x"))
                           .Then([&] { s.Stop(stopped); })  // stops itself
                           .Then(log.Note("never"))
                           .Wait(0.1)
                           .Then(log.Note("never either")));
  const auto outside = s.Start(3, Sequence().Wait(0.4).Then(log.Note("stopped from outside")));
  EXPECT_EQ(log.Names(), (std::vector<std::string>{"a"}));  // up to the first wait at once
  RunFrames(s, 0.1, 0.3);
  // The clock is at 0.3 here, so this sequence is still in its 0.4 wait when it is stopped.
  s.Stop(outside);
  RunFrames(s, 0.1, 1.0);
  EXPECT_EQ(log.Names(), (std::vector<std::string>{"a", "x", "b", "c"}));
  EXPECT_NEAR(log.At("b"), 0.2, kTime);
  EXPECT_NEAR(log.At("c"), 0.5, kTime);
  EXPECT_EQ(s.PendingCalls(), 0u);
}

TEST(Sequences, CancelAllStopsTheOwnersSequencesCallsAndTweens) {
  Scheduler s;
  Log log(s);
  s.Start(1, Sequence().Wait(0.1).Then(log.Note("sequence")));
  s.Invoke(1, "call", 0.1, log.Note("call"));
  s.TweenPosition(1, {}, {1.f, 1.f}, 0.1, nullptr, log.Note("tween"));
  // Due at the same 0.1 as the cancelled work, which shows that the cancel goes by owner and not
  // by time.
  s.Invoke(2, "other", 0.1, log.Note("other owner"));
  s.CancelAll(1);
  RunFrames(s, 0.05, 0.5);
  EXPECT_EQ(log.Names(), (std::vector<std::string>{"other owner"}));
  EXPECT_FALSE(s.HasActiveTweens());
}

TEST(Tweens, LinearValuesThenOneCompletion) {
  Scheduler s;
  std::vector<Vec2> values;
  int completions = 0;
  s.TweenPosition(
      1, {0.f, 0.f}, {4.f, -8.f}, 1.0, [&](Vec2 v) { values.push_back(v); },
      [&] { ++completions; });
  for (int i = 1; i <= 4; ++i) {
    // Each quarter second covers a quarter of the way: x goes 1, 2, 3, 4 and y goes -2, -4, -6,
    // -8, with the completion only on the fourth frame.
    Frame(s, 0.25 * i);
    EXPECT_EQ(completions, i == 4 ? 1 : 0);
  }
  RunFrames(s, 0.25, 3.0);  // later frames neither move nor complete it again
  ASSERT_EQ(values.size(), 4u);
  for (int i = 0; i < 4; ++i) {
    EXPECT_FLOAT_EQ(values[static_cast<std::size_t>(i)].x, 1.f * static_cast<float>(i + 1));
    EXPECT_FLOAT_EQ(values[static_cast<std::size_t>(i)].y, -2.f * static_cast<float>(i + 1));
  }
  // Compared exactly: the last value has to be the target itself and not something a rounding
  // error away.
  EXPECT_EQ(values.back(), (Vec2{4.f, -8.f}));
  EXPECT_EQ(completions, 1);
  EXPECT_FALSE(s.HasActiveTweens());
}

TEST(Tweens, CancelledTweenNeverCompletes) {
  Scheduler s;
  int completions = 0;
  const auto id = s.TweenPosition(1, {}, {1.f, 0.f}, 0.5, nullptr, [&] { ++completions; });
  Frame(s, 0.25);
  s.CancelTween(id);
  RunFrames(s, 0.25, 2.0);
  EXPECT_EQ(completions, 0);
}

TEST(Tweens, TwoEndingInOneFrameCompleteInStartOrder) {
  Scheduler s;
  Log log(s);
  s.TweenPosition(1, {}, {1.f, 0.f}, 0.5, nullptr, log.Note("first started"));
  // Starts later but ends earlier (0.45); both end within the frame at 0.5.
  s.Invoke(2, "start", 0.1, [&] {
    s.TweenPosition(2, {}, {1.f, 0.f}, 0.35, nullptr, log.Note("second started"));
  });
  // This frame starts the second tween at 0.1 and leaves both under way, so that both ends, 0.45
  // and 0.5, fall into the next one. Completion then follows the order of starting, even though
  // the second ends earlier.
  Frame(s, 0.25);
  Frame(s, 0.5);
  EXPECT_EQ(log.Names(), (std::vector<std::string>{"first started", "second started"}));
}

TEST(TimedCalls, NamesAreKeptPerOwnerAndAnUnknownNameCancelsNothing) {
  Scheduler s;
  Log log(s);
  s.Invoke(1, "roll", 0.1, log.Note("1 roll"));
  s.Invoke(2, "roll", 0.1, log.Note("2 roll"));
  s.Invoke(1, "", 0.1, log.Note("1 unnamed"));
  s.Invoke(1, "a name long enough to need the heap", 0.1, log.Note("1 long"));
  s.CancelInvoke(1, "never used");
  // The name is in use, but not by this owner, so the calls of owners 1 and 2 must stay.
  s.CancelInvoke(3, "roll");
  EXPECT_FALSE(s.IsInvoking(1, "never used"));
  EXPECT_TRUE(s.IsInvoking(1, "a name long enough to need the heap"));
  s.CancelInvoke(1, "roll");
  EXPECT_FALSE(s.IsInvoking(1, "roll"));
  EXPECT_TRUE(s.IsInvoking(2, "roll"));
  Frame(s, 0.2);
  EXPECT_EQ(log.Names(), (std::vector<std::string>{"2 roll", "1 unnamed", "1 long"}));
  // The same name again, after its calls ran.
  s.Invoke(1, "roll", 0.1, log.Note("1 roll again"));
  EXPECT_TRUE(s.IsInvoking(1, "roll"));
}

// Five 0.13 s steps end at 0.65 s and what the last one starts is timed from there, however
// coarse the frames are.
struct StepCase {
  // Becomes the suffix of the test's name, so it must be unique and made of letters, digits or
  // underscores.
  const char* name;
  double frame;
};

class FrameStep : public ::testing::TestWithParam<StepCase> {};

TEST_P(FrameStep, ChainOfDelayedCalls) {
  Scheduler s;
  double end = -1.0;
  // A std::function can be called from within its own body through the captured reference. It must
  // therefore outlive the calls it schedules, while the count left is copied into each.
  std::function<void(int)> step = [&](int left) {
    if (left == 0) {
      end = s.Now();
      return;
    }
    s.Invoke(1, "step", 0.13, [&step, left] { step(left - 1); });
  };
  step(5);
  RunFrames(s, GetParam().frame, 2.0);
  // With half-second frames, the steps at 0.13, 0.26 and 0.39 run in the first frame and those at
  // 0.52 and 0.65 in the second. Timed from the frame instead, each step would cost a whole frame
  // and the chain would need 2.5 s.
  EXPECT_NEAR(end, 0.65, kTime);
}

TEST_P(FrameStep, WalkOfDelayedTweens) {
  // The walk of a pawn: step i waits i steps, then tweens one square.
  Scheduler s;
  double end = -1.0, after = -1.0;
  Vec2 last;
  for (int i = 0; i < 5; ++i) {
    const bool final = i == 4;
    // The index and the flag are copied because most of these run long after their loop pass is
    // over; the results are captured by reference and outlive the frames.
    auto walk = [&, i, final] {
      s.TweenPosition(
          1, {static_cast<float>(i), 0.f}, {static_cast<float>(i + 1), 0.f}, 0.13,
          [&](Vec2 v) { last = v; },
          [&, final] {
            if (!final) return;
            end = s.Now();
            // The clock in a completion is the tween's own end, 0.65, so this one-second call is
            // expected at 1.65 whatever frame noticed the end.
            s.Invoke(1, "next turn", 1.0, [&] { after = s.Now(); });
          });
    };
    if (i == 0) {
      walk();
    } else {
      s.Start(1, Sequence().Wait(0.13 * i).Then(walk));
    }
  }
  RunFrames(s, GetParam().frame, 3.0);
  EXPECT_NEAR(end, 0.65, kTime);
  EXPECT_NEAR(after, 1.65, kTime);
  EXPECT_EQ(last, (Vec2{5.f, 0.f}));
}

TEST_P(FrameStep, TweensChainedByTheirCompletions) {
  Scheduler s;
  double end = -1.0;
  std::function<void(int)> tween = [&](int left) {
    if (left == 0) {
      end = s.Now();
      return;
    }
    // Each tween has to begin where the one before ended. Any time lost between an end and the
    // next start would add up over the five.
    s.TweenPosition(1, {}, {1.f, 0.f}, 0.13, nullptr, [&tween, left] { tween(left - 1); });
  };
  tween(5);
  RunFrames(s, GetParam().frame, 3.0);
  EXPECT_NEAR(end, 0.65, kTime);
}

TEST_P(FrameStep, WalkOfLegsEndsWhenTheWalkOfDelayedTweensWould) {
  // A pawn's walk as one tween of legs against the same walk as a delayed tween per square:
  // the end falls on the same moment to the last bit, so what it starts keeps its timings.
  const double leg = static_cast<double>(0.13f);
  for (const int legs : {1, 2, 5, 6}) {
    SCOPED_TRACE(legs);
    Scheduler delayed;
    double delayedEnd = -1.0;
    for (int i = 0; i < legs; ++i) {
      auto walk = [&, i] {
        delayed.TweenPosition(1, {}, {1.f, 0.f}, leg, nullptr, [&, i] {
          if (i == legs - 1) delayedEnd = delayed.Now();
        });
      };
      if (i == 0) {
        walk();
      } else {
        delayed.Start(1, Sequence().Wait(static_cast<double>(i) * leg).Then(walk));
      }
    }
    Scheduler s;
    double end = -1.0;
    std::vector<std::pair<int, float>> seen;
    s.TweenLegs(
        1, legs, leg, [&](int k, float t) { seen.emplace_back(k, t); }, [&] { end = s.Now(); });
    RunFrames(delayed, GetParam().frame, 2.0);
    RunFrames(s, GetParam().frame, 2.0);
    // Exact on purpose. The delayed walk ends after a wait of (legs - 1) * leg plus one more leg,
    // and that sum may round differently from legs * leg.
    EXPECT_EQ(end, delayedEnd);
    // Every leg is seen, in order, and ends at 1 however many a frame passes.
    int next = 0;
    // The expected leg moves on only after a 1 was seen for it. For five legs and a first frame at
    // 0.5, the pairs (0, 1), (1, 1), (2, 1) and (3, about 0.85) fit, as three legs end by 0.39.
    for (const auto& [k, t] : seen) {
      ASSERT_EQ(k, next);
      if (t == 1.f) ++next;
      EXPECT_GE(t, 0.f);
      EXPECT_LE(t, 1.f);
    }
    EXPECT_EQ(next, legs);
    EXPECT_FALSE(s.HasActiveTweens());
  }
}

TEST_P(FrameStep, WalkOfLegsKeepsTheStateOfItsCallbackBetweenUpdates) {
  // A pawn plays a step sound as each leg begins, counting legs in its callback.
  Scheduler s;
  std::vector<int> begun;
  s.TweenLegs(
      1, 6, 0.13,
      [&begun, last = -1](int leg, float) mutable {
        // Works only if the same callback object is called on each update. A fresh copy each time
        // would start from -1 again and count a leg once per update.
        if (leg != last) begun.push_back(leg);
        last = leg;
      },
      nullptr);
  RunFrames(s, GetParam().frame, 2.0);
  EXPECT_EQ(begun, (std::vector<int>{0, 1, 2, 3, 4, 5}));
}

TEST_P(FrameStep, WalkOfLegsStoppedWithItsOwnerNeitherMovesOnNorEnds) {
  Scheduler s;
  int updates = 0;
  bool ended = false;
  s.TweenLegs(
      7, 6, 0.13, [&](int, float) { ++updates; }, [&] { ended = true; });
  // Falls in the third leg, between 0.26 and 0.39. It belongs to another owner than the walk, so
  // the cancel is not aimed at the owner of the call running it.
  s.Invoke(8, "stop", 0.3, [&] { s.CancelAll(7); });
  RunFrames(s, GetParam().frame, 2.0);
  // How many updates came before the stop depends on the frame length, so the test only checks
  // that the number no longer grows.
  const int before = updates;
  RunFrames(s, GetParam().frame, 2.0);
  EXPECT_FALSE(ended);
  EXPECT_EQ(updates, before);
  EXPECT_FALSE(s.HasActiveTweens());
}

// Against steps of 0.13 s, these are a frame much shorter, one slightly longer, and one that holds
// several steps.
const StepCase kSteps[] = {{"Sixtieth", 1.0 / 60.0}, {"Seventh", 1.0 / 7.0}, {"Half", 0.5}};
INSTANTIATE_TEST_SUITE_P(Scheduler, FrameStep, ::testing::ValuesIn(kSteps),
                         [](const auto& tc) { return std::string(tc.param.name); });

}  // namespace
}  // namespace kestrova::engine
