// The frame loop, scene objects and their controllers, scenes, input components, animations,
// the simulated clock, posted work and the random source.
#include "platform/engine/engine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace kestrova::engine {
namespace {

// Slack for comparing clock readings in seconds, which add up rounding errors over many frames.
constexpr double kTime = 1e-9;

// What happened to one controller; kept outside it, since it may be freed.
struct Counts {
  int starts = 0;
  int updates = 0;
  int destroys = 0;
  // Optional shared list. Several probes can write to one list, which shows their order relative
  // to each other; when null, only the counters move.
  std::vector<std::string>* log = nullptr;
  void Note(const std::string& what) const {
    if (log) log->push_back(what);
  }
};

// Reports each lifecycle call to counters held by the test. It keeps a reference, so the Counts
// must be declared before the engine: tearing the engine down destroys the remaining controllers
// and calls OnDestroy on them.
class Probe : public Controller {
 public:
  explicit Probe(Counts& counts, std::string tag = "") : counts_(counts), tag_(std::move(tag)) {}
  void Start() override {
    ++counts_.starts;
    counts_.Note(tag_ + " start");
  }
  void Update(double) override {
    ++counts_.updates;
    counts_.Note(tag_ + " update");
  }
  void OnDestroy() override {
    ++counts_.destroys;
    counts_.Note(tag_ + " destroy");
    // Runs after the counting, so a hook that destroys further objects finds this probe's own
    // destruction already recorded.
    if (onDestroy) onDestroy();
  }
  std::function<void()> onDestroy;

 private:
  Counts& counts_;
  std::string tag_;
};

// The first frame gives both the start and an update, so two frames log three entries.
TEST(Lifecycle, StartRunsOnceBeforeTheFirstUpdate) {
  std::vector<std::string> log;
  Counts counts{.log = &log};
  Engine engine;
  engine.CreateObject("Thing").Add<Probe>(counts, "thing");
  engine.Tick(0.1);
  engine.Tick(0.1);
  EXPECT_EQ(log, (std::vector<std::string>{"thing start", "thing update", "thing update"}));
}

// The child was never hidden itself; being below a hidden parent must be enough to hold it back.
TEST(Lifecycle, InactiveObjectsNeitherStartNorUpdateUntilShown) {
  Counts self, child;
  Engine engine;
  auto& hidden = engine.CreateObject("Hidden");
  hidden.Add<Probe>(self);
  hidden.AddChild("Child").Add<Probe>(child);
  hidden.SetActive(false);
  engine.RunFor(1.0);
  // A single sum is enough, since counters only grow: it is 0 only if all four are.
  EXPECT_EQ(self.starts + self.updates + child.starts + child.updates, 0);
  hidden.SetActive(true);
  engine.Tick(0.1);
  EXPECT_EQ(self.starts, 1);
  EXPECT_EQ(self.updates, 1);
  EXPECT_EQ(child.starts, 1);
}

TEST(Lifecycle, ControllerStartsOnceEveryInactiveObjectAboveItIsShown) {
  // Two hidden objects above a controller, shown in either order, with other objects shown
  // meanwhile and objects shown and hidden again before a frame sees them.
  struct Step {
    // Looked up by name, so Find must also return objects that are hidden at the time.
    const char* object;
    bool shown;
    int starts;  // after a frame that follows this step; -1: no frame
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  // In "outer blinks between frames" both objects are shown, then the outer is hidden again before
  // any frame runs, so the frame after the third step must start nothing. Only the fourth step,
  // with both shown, starts the controller. The count may never reach 2.
  const Case cases[] = {
      {"outer then inner", {{"Outer", true, 0}, {"Inner", true, 1}}},
      {"inner then outer", {{"Inner", true, 0}, {"Outer", true, 1}}},
      {"unrelated object shown", {{"Other", true, 0}, {"Inner", true, 0}, {"Outer", true, 1}}},
      {"outer blinks between frames",
       {{"Inner", true, -1}, {"Outer", true, -1}, {"Outer", false, 0}, {"Outer", true, 1}}},
      {"inner blinks, outer still hidden",
       {{"Inner", true, 0}, {"Inner", false, 0}, {"Inner", true, 0}, {"Outer", true, 1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Counts counts;
    Engine engine;
    // A third hidden object that is no ancestor of the probe: showing it must not start anything
    // below the other two.
    engine.CreateObject("Other").SetActive(false);
    auto& outer = engine.CreateObject("Outer");
    auto& inner = outer.AddChild("Inner");
    inner.AddChild("Leaf").Add<Probe>(counts);
    outer.SetActive(false);
    inner.SetActive(false);
    engine.Tick(0.1);
    ASSERT_EQ(counts.starts, 0);
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const Step& step = c.steps[i];
      GameObject* object = engine.Find(step.object);
      ASSERT_NE(object, nullptr);
      object->SetActive(step.shown);
      // Goes on without a frame, so that this step and the next one take effect together from the
      // engine's point of view.
      if (step.starts < 0) continue;
      engine.Tick(0.1);
      EXPECT_EQ(counts.starts, step.starts) << "after step " << i;
    }
  }
}

// The object appears while the frame is already starting controllers, so the start pass has to
// pick up newcomers, and do so before the update pass, because the child is updated in this frame
// too.
TEST(Lifecycle, ControllerCreatedByAStartHookStartsInTheSameFrame) {
  Counts spawned;
  Engine engine;
  class Spawner : public Controller {
   public:
    explicit Spawner(Counts& c) : c_(c) {}
    void Start() override { gameObject().AddChild("Spawned").Add<Probe>(c_); }
    Counts& c_;
  };
  engine.CreateObject("Spawner").Add<Spawner>(spawned);
  engine.Tick(0.1);
  EXPECT_EQ(spawned.starts, 1);
  EXPECT_EQ(spawned.updates, 1);
}

// A victim with a timed call, a sequence and a tween in flight, and a killer that destroys it
// part-way through a long frame.
class DestroyMidFrame : public ::testing::Test {
 protected:
  // The references are set up from the engine, so the engine must stay declared ahead of them:
  // members are initialized in declaration order.
  DestroyMidFrame()
      : victimObject(engine.CreateObject("Victim")),
        victim(victimObject.Add<Probe>(victimCounts, "victim")),
        killer(engine.CreateObject("Killer").Add<Probe>(killerCounts)) {
    engine.Tick(0.01);  // both started
    // Four kinds of pending work, all due after the kill at 0.1: a call at 0.15 inside the same
    // long frame, a tween lasting 0.2, a sequence step at 0.3 and a call at 0.5. Whichever
    // survives its owner leaves a mark in ran or tweenUpdates.
    victim.Invoke("same frame", 0.15, [this] { ran.push_back("call in the same frame"); });
    victim.Invoke("later", 0.5, [this] { ran.push_back("later call"); });
    victim.StartSequence(Sequence().Wait(0.3).Then([this] { ran.push_back("sequence"); }));
    victim.TweenPosition(
        {}, {1.f, 0.f}, 0.2, [this](Vec2) { ++tweenUpdates; },
        [this] { ran.push_back("tween completion"); });
  }
  Counts victimCounts, killerCounts;  // outlive the engine, whose teardown reports to them
  Engine engine;
  GameObject& victimObject;
  Probe& victim;
  Probe& killer;
  std::vector<std::string> ran;
  int tweenUpdates = 0;
};

TEST_F(DestroyMidFrame, DeferredToTheEndOfTheFrameAndCancelsWhatTheObjectStarted) {
  // Taken while the object lives, to check later that the handle goes dead and stays dead.
  const ObjectHandle handle = engine.HandleOf(&victimObject);
  bool sawDeferred = false;
  killer.Invoke("kill", 0.1, [&] {
    victimObject.Destroy();
    // Still allocated until the frame ends, but gone for every lookup.
    sawDeferred = victimCounts.destroys == 0 && engine.Resolve(handle) == nullptr &&
                  engine.Find("Victim") == nullptr;
  });
  // The victim must not be updated in the frame that destroys it, even though its memory lasts
  // until that frame ends.
  const int updatesBefore = victimCounts.updates;
  engine.Tick(0.25);  // holds the kill at 0.1 and the victim's call at 0.15
  EXPECT_TRUE(sawDeferred);
  EXPECT_EQ(victimCounts.destroys, 1);
  EXPECT_EQ(victimCounts.updates, updatesBefore);
  // Runs well past each of the victim's deadlines, so anything not cancelled would have fired by
  // now.
  engine.RunFor(2.0);
  EXPECT_TRUE(ran.empty()) << ran.front();
  EXPECT_EQ(tweenUpdates, 0);
  EXPECT_EQ(victimCounts.destroys, 1);
  EXPECT_EQ(engine.Resolve(handle), nullptr);
  // The killer's call has run and the victim's are cancelled. A call left in the queue would show
  // here even if it did nothing.
  EXPECT_EQ(engine.scheduler().PendingCalls(), 0u);
}

// Destroying is requested repeatedly and along two paths, directly and through the parent, but
// each hook may run just once.
TEST(Destroy, OnDestroyRunsOnceHoweverReached) {
  Counts parent, child, other;
  Engine engine;
  auto& p = engine.CreateObject("Parent");
  p.Add<Probe>(parent);
  auto& c = p.AddChild("Child");
  c.Add<Probe>(child);
  auto& o = engine.CreateObject("Other");
  o.Add<Probe>(other);
  engine.Tick(0.1);
  // Shares its counter with the object "Other". The killer itself survives the checks, so the
  // expected count of 1 comes from that object alone.
  auto& k = engine.CreateObject("Killer").Add<Probe>(other);
  // A delay of 0 is due in the next frame, which puts the requests inside a frame, where
  // destruction is deferred to its end.
  k.Invoke("kill", 0.0, [&] {
    c.Destroy();  // child first, then its parent, then the parent again
    p.Destroy();
    p.Destroy();
    o.Destroy();
    o.Destroy();
  });
  engine.Tick(0.1);
  EXPECT_EQ(parent.destroys, 1);
  EXPECT_EQ(child.destroys, 1);
  EXPECT_EQ(other.destroys, 1);
  EXPECT_EQ(engine.Find("Parent"), nullptr);
  EXPECT_EQ(engine.Find("Child"), nullptr);
}

// An owner whose destroy hook also destroys another object in the same tree, as an owner of a
// pop-up does.
TEST(Destroy, DestroyHookThatDestroysASiblingDuringTeardown) {
  // The same tree is torn down along two routes, as a deferred destroy within a frame and as a
  // scene load between frames, since both must cope with the hook.
  for (const bool inFrame : {false, true}) {
    SCOPED_TRACE(inFrame ? "destroyed by a timed call" : "destroyed by a scene load");
    Counts owner, popup, killer;
    Engine engine;
    engine.RegisterScene("Board", [&](Engine& e) {
      auto& root = e.CreateObject("Root");
      auto& ownerObject = root.AddChild("Owner");
      auto& popupObject = root.AddChild("Popup");
      popupObject.Add<Probe>(popup);
      popupObject.AddChild("PopupText");
      // While the root's tree is being taken down, the hook asks for the sibling to be destroyed
      // as well. The sibling is then reached twice, once by the hook and once through the root,
      // and must still report only one destruction.
      ownerObject.Add<Probe>(owner).onDestroy = [&popupObject] { popupObject.Destroy(); };
    });
    engine.RegisterScene("Empty", [](Engine&) {});
    engine.LoadScene("Board");
    engine.Tick(0.1);
    if (inFrame) {
      auto& k = engine.CreateObject("Killer").Add<Probe>(killer);
      k.Invoke("kill", 0.0, [&] { engine.Find("Root")->Destroy(); });
      engine.Tick(0.1);
    } else {
      engine.LoadScene("Empty");
    }
    EXPECT_EQ(owner.destroys, 1);
    EXPECT_EQ(popup.destroys, 1);
    EXPECT_EQ(engine.Find("PopupText"), nullptr);
  }
}

// A handle stands in for a pointer that may go stale: it gives the object while it exists and null
// afterwards. Destroying the parent also ends the child's handle.
TEST(Handles, ResolveToNothingOnceTheObjectIsDestroyed) {
  Engine engine;
  auto& object = engine.CreateObject("Thing");
  auto& child = object.AddChild("Child");
  const auto handle = engine.HandleOf(&object);
  const auto childHandle = engine.HandleOf(&child);
  EXPECT_EQ(engine.Resolve(handle), &object);
  // A default-made handle resolves to null, and the handle of a null object tests as false, so
  // callers need no separate check for "no object".
  EXPECT_EQ(engine.Resolve(ObjectHandle{}), nullptr);
  EXPECT_FALSE(engine.HandleOf(nullptr));
  object.Destroy();  // outside a frame: at once
  EXPECT_EQ(engine.Resolve(handle), nullptr);
  EXPECT_EQ(engine.Resolve(childHandle), nullptr);
  // A new object never takes over an old handle.
  engine.CreateObject("Thing");
  EXPECT_EQ(engine.Resolve(handle), nullptr);
}

TEST(Placement, WorldPositionComposesEveryParent) {
  // A board turned a quarter and doubled in size, a square on it, a marker on the square.
  Engine engine;
  // The square's offset (10, 0) is doubled to (20, 0), turned 90 degrees to (0, 20) and moved by
  // the board to (100, 20). The marker adds 5 along the same axis: 15 doubled is 30, giving (100,
  // 30). Its own scale of 3 does not move it; it only multiplies into the world scale, 2 times 3.
  auto& board = engine.CreateObject("Board");
  board.position = {100.f, 0.f};
  board.rotation = 90.f;
  board.scale = {2.f, 2.f, 1.f};
  auto& square = board.AddChild("Square");
  square.position = {10.f, 0.f};
  auto& marker = square.AddChild("Marker");
  marker.position = {5.f, 0.f};
  marker.scale = {3.f, 3.f, 1.f};
  const Vec2 squareAt = square.WorldPosition();
  const Vec2 markerAt = marker.WorldPosition();
  EXPECT_NEAR(squareAt.x, 100.f, 1e-4f);
  EXPECT_NEAR(squareAt.y, 20.f, 1e-4f);
  EXPECT_NEAR(markerAt.x, 100.f, 1e-4f);
  EXPECT_NEAR(markerAt.y, 30.f, 1e-4f);
  EXPECT_EQ(marker.WorldScale(), (Vec3{6.f, 6.f, 1.f}));
}

// Starts in the menu scene with one frame run, so its controllers are started. The manager is
// marked to be kept across loads, the button is not. The counters come before the engine because
// its teardown still reports to them.
class Scenes : public ::testing::Test {
 protected:
  Scenes() {
    engine.RegisterScene("Menu", [this](Engine& e) {
      e.CreateObject("MenuButton").Add<Probe>(menuCounts);
      auto& manager = e.CreateObject("Manager");
      managerController = &manager.Add<Probe>(managerCounts);
      e.KeepAcrossLoads(manager);
    });
    engine.RegisterScene("Game", [this](Engine& e) { e.CreateObject("Board").Add<Probe>(game); });
    engine.LoadScene("Menu");
    engine.Tick(0.1);
  }
  Counts menuCounts, managerCounts, game;
  Engine engine;
  Probe* managerController = nullptr;
};

TEST_F(Scenes, LoadDestroysTheOldSceneButKeepsObjectsKeptAcrossLoads) {
  const auto menuButton = engine.HandleOf(engine.Find("MenuButton"));
  int managerCalls = 0;
  managerController->Invoke("poll", 0.5, [&] { ++managerCalls; });
  // Belongs to the button, which goes with its scene, so the call must be cancelled; running it
  // fails the test.
  engine.Find("MenuButton")->Get<Probe>()->Invoke("menu call", 0.5, [&] { ADD_FAILURE(); });
  // Requested inside a frame: the old scene lasts until that frame ends.
  bool stillThere = false;
  // The lookup directly after the load request proves that the old scene is still complete for the
  // rest of the calling code.
  managerController->Invoke("load", 0.0, [&] {
    engine.LoadScene("Game");
    stillThere = engine.Find("MenuButton") != nullptr;
  });
  engine.Tick(0.1);
  EXPECT_TRUE(stillThere);
  EXPECT_EQ(engine.sceneName(), "Game");
  EXPECT_EQ(menuCounts.destroys, 1);
  EXPECT_EQ(engine.Resolve(menuButton), nullptr);
  EXPECT_NE(engine.Find("Board"), nullptr);
  EXPECT_NE(engine.Find("Manager"), nullptr);
  // The manager's call was set before the load and comes due after it. Kept objects must therefore
  // keep their timers, and must not be destroyed or set up again.
  engine.RunFor(1.0);
  EXPECT_EQ(managerCalls, 1);
  EXPECT_EQ(managerCounts.destroys, 0);
  EXPECT_EQ(game.starts, 1);
}

// An unregistered name must be refused before anything is torn down, otherwise the engine would be
// left with no scene.
TEST_F(Scenes, UnknownSceneLeavesTheCurrentOneAlone) {
  engine.LoadScene("Nowhere");
  EXPECT_EQ(engine.sceneName(), "Menu");
  EXPECT_NE(engine.Find("MenuButton"), nullptr);
  EXPECT_EQ(menuCounts.destroys, 0);
}

TEST(Buttons, PressRunsTheActionsOnlyWhenUsableAndShown) {
  struct Case {
    const char* name;
    // The last field is the expected answer of Press, which also has to match whether the action
    // ran.
    bool interactable, shown, parentShown, pressed;
  };
  const Case cases[] = {
      {"usable", true, true, true, true},
      {"not interactable", false, true, true, false},
      {"hidden", true, false, true, false},
      {"parent hidden", true, true, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Engine engine;
    auto& parent = engine.CreateObject("Panel");
    auto& object = parent.AddChild("Button");
    auto& button = object.Add<Button>();
    int presses = 0;
    button.AddListener([&] { ++presses; });
    button.interactable = c.interactable;
    object.SetActive(c.shown);
    parent.SetActive(c.parentShown);
    // The return value and the action are checked separately: a refused press returns false and
    // runs nothing.
    EXPECT_EQ(button.Press(), c.pressed);
    EXPECT_EQ(presses, c.pressed ? 1 : 0);
  }
}

// The version moves only when a control turns from not tappable to tappable. Turning one off, or
// setting the state it already has, leaves it alone.
TEST(Buttons, MakingOneTappableMovesTheControlsVersionOn) {
  Engine engine;
  auto& button = engine.CreateObject("Button").Add<Button>();
  button.interactable = false;
  const auto start = engine.controlsVersion();
  button.SetInteractable(false);
  EXPECT_EQ(engine.controlsVersion(), start);
  button.SetInteractable(true);
  EXPECT_TRUE(button.interactable);
  EXPECT_EQ(engine.controlsVersion(), start + 1);
  button.SetInteractable(true);  // already tappable: nothing new to see
  EXPECT_EQ(engine.controlsVersion(), start + 1);
  button.SetInteractable(false);
  EXPECT_FALSE(button.interactable);
  EXPECT_EQ(engine.controlsVersion(), start + 1);
}

TEST(Buttons, ActionsMayReplaceTheListenersWhilePressed) {
  Engine engine;
  auto& button = engine.CreateObject("Button").Add<Button>();
  std::vector<std::string> ran;
  // The first action empties the list it is being called from. The press under way must still run
  // "second", as listed when it began, and leave "added" for the next press, which then runs
  // alone.
  button.AddListener([&] {
    ran.push_back("first");
    button.RemoveAllListeners();
    button.AddListener([&] { ran.push_back("added"); });
  });
  button.AddListener([&] { ran.push_back("second"); });
  button.Press();
  button.Press();
  EXPECT_EQ(ran, (std::vector<std::string>{"first", "second", "added"}));
}

// The action destroys its own button twice over, by loading a scene and by destroying the owner.
// Both have to wait until the action returns, or the rest of it would run on freed objects.
TEST(Buttons, PressThatTearsDownItsSceneFinishesItsActionsFirst) {
  std::vector<std::string> log;
  Counts counts{.log = &log};
  Engine engine;
  engine.RegisterScene("Menu", [&](Engine& e) {
    auto& object = e.CreateObject("PlayButton");
    auto& owner = object.Add<Probe>(counts, "menu");
    object.Add<Button>().AddListener([&e, &owner, &log] {
      e.LoadScene("Game");
      owner.gameObject().Destroy();
      log.push_back("action finished");
    });
  });
  engine.RegisterScene("Game", [](Engine& e) { e.CreateObject("Board"); });
  engine.LoadScene("Menu");
  engine.Tick(0.1);
  // Drops the start and update entries, so the log holds only what the press causes.
  log.clear();
  // Pressed the way a window or a test does: between frames.
  EXPECT_TRUE(engine.Find("PlayButton")->Get<Button>()->Press());
  // One destroy entry although two requests were made, and it comes after the action's last line.
  EXPECT_EQ(log, (std::vector<std::string>{"action finished", "menu destroy"}));
  EXPECT_EQ(engine.sceneName(), "Game");
  EXPECT_EQ(engine.Find("PlayButton"), nullptr);
}

// Listeners hear changes of state, not calls. Of the five notifying calls, only the two that turn
// it from on to off are heard.
TEST(Toggles, NotifyOnlyRealChanges) {
  Engine engine;
  auto& toggle = engine.CreateObject("Toggle").Add<Toggle>();
  std::vector<bool> heard;
  toggle.AddListener([&](bool on) { heard.push_back(on); });
  ASSERT_TRUE(toggle.isOn());
  toggle.SetIsOn(true);  // no change
  toggle.SetIsOn(false);
  toggle.SetIsOn(false);
  // Changes the state without telling anyone, so the next SetIsOn(true) finds it already on and
  // stays silent.
  toggle.SetIsOnWithoutNotify(true);
  EXPECT_TRUE(toggle.isOn());
  toggle.SetIsOn(true);  // already on after the silent set
  toggle.SetIsOn(false);
  EXPECT_EQ(heard, (std::vector<bool>{false, false}));
}

TEST(InputFields, LimitCountsCharactersNotBytes) {
  Engine engine;
  auto& field = engine.CreateObject("Name").Add<InputField>();
  std::vector<std::string> heard;
  field.AddListener([&](const std::string& t) { heard.push_back(t); });
  field.characterLimit = 3;
  // Cut to three characters, which take five bytes here. A limit counted in bytes would keep two
  // characters at most and could split one in half.
  field.SetText("\xC3\xA9t\xC3\xA9s");  // four characters, two of them two bytes long
  field.SetText("\xC3\xA9t\xC3\xA9");   // the same after the limit: no notice
  EXPECT_EQ(field.text, "\xC3\xA9t\xC3\xA9");
  // The cut is applied before comparing with the current text. The second call therefore brings
  // nothing new and is not announced.
  EXPECT_EQ(heard.size(), 1u);
}

// An animation player with one state; records the clock at every end notice.
class Animations : public ::testing::Test {
 protected:
  Animations() : animator(engine.CreateObject("Dice").Add<Animator>()) {
    animator.AddState("roll", 0.5);
    animator.AddState("spin", 0.4, /*loop=*/true);
    // The listeners stay registered for the whole test, so a state played again adds another
    // entry.
    animator.OnStateEnd("roll", [this] { ends.push_back(engine.Now()); });
    animator.OnStateEnd("spin", [this] { ends.push_back(engine.Now()); });
  }
  Engine engine;
  Animator& animator;
  std::vector<double> ends;
};

TEST_F(Animations, OneShotStateEndsOnceAtItsLength) {
  animator.Play("roll");
  // WakeIn tells the clock how soon this controller needs a frame. It must shrink as the state
  // plays and be empty once nothing is left to wait for, or the engine would keep stopping for it.
  EXPECT_NEAR(*animator.WakeIn(), 0.5, kTime);
  engine.RunFor(0.2);
  EXPECT_NEAR(*animator.WakeIn(), 0.3, 1e-6);
  engine.RunFor(2.0);
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_NEAR(ends[0], 0.5, 1e-6);
  EXPECT_FALSE(animator.playing());
  // A finished one-shot state rests at its end instead of going back to the start.
  EXPECT_DOUBLE_EQ(animator.normalizedTime(), 1.0);
  EXPECT_FALSE(animator.WakeIn());
}

TEST_F(Animations, LoopingStateEndsEveryLength) {
  // Double speed halves the length on the clock: 0.4 becomes 0.2, so 0.7 seconds hold the ends at
  // 0.2, 0.4 and 0.6 and part of a fourth round.
  animator.speed = 2.f;
  animator.Play("spin");
  EXPECT_NEAR(*animator.WakeIn(), 0.2, kTime);
  engine.RunFor(0.7);
  ASSERT_EQ(ends.size(), 3u);
  for (std::size_t i = 0; i < ends.size(); ++i)
    EXPECT_NEAR(ends[i], 0.2 * static_cast<double>(i + 1), 1e-6);
  EXPECT_TRUE(animator.playing());
}

TEST_F(Animations, StatePlayedPartWayThroughAFrameRunsFromThatMoment) {
  // Played by a timed call at 0.8, after a long idle frame: ends at 1.3 whatever the step.
  for (const double maxStep : {1.0 / 60.0, 1.0}) {
    SCOPED_TRACE(maxStep);
    ends.clear();
    // The second round goes on with the same engine and clock, so times are taken relative to this
    // point.
    const double start = engine.Now();
    animator.Invoke("roll", 0.8, [this] { animator.Play("roll"); });
    engine.RunFor(3.0, maxStep);
    ASSERT_EQ(ends.size(), 1u);
    EXPECT_NEAR(ends[0] - start, 1.3, 1e-6);
  }
}

TEST(SimulatedClock, RunForStopsAtEveryEvent) {
  Engine engine;
  class Watcher : public Controller {
   public:
    void Update(double) override { frames.push_back(engine().Now()); }
    // Asks for a frame at 0.9 and for none after that. The small margin stops it from asking for a
    // sliver of time when rounding leaves the clock just short.
    std::optional<double> WakeIn() const override {
      if (engine().Now() < 0.9 - 1e-9) return 0.9 - engine().Now();
      return std::nullopt;
    }
    std::vector<double> frames;
  };
  auto& object = engine.CreateObject("Watcher");
  auto& watcher = object.Add<Watcher>();
  // This frame is recorded as well, at time 0.
  engine.Tick(0.0);  // started; the clock stands at 0
  // Each kind of event gets its own moment: a timed call at 0.3, the end of a tween at 0.45, the
  // end of an animation at 0.7 and the controller's own wish at 0.9.
  watcher.Invoke("call", 0.3, [] {});
  watcher.TweenPosition({}, {1.f, 0.f}, 0.45, nullptr, nullptr);
  auto& animator = object.AddChild("Anim").Add<Animator>();
  animator.AddState("a", 0.7);
  animator.Play("a");
  engine.RunFor(1.0, /*maxStep=*/1.0);
  auto saw = [&](double t) {
    return std::any_of(watcher.frames.begin(), watcher.frames.end(),
                       [t](double f) { return std::abs(f - t) < 1e-5; });
  };
  for (const double t : {0.3, 0.45, 0.7, 0.9, 1.0}) EXPECT_TRUE(saw(t)) << t;
  // Six frames are needed: the one at 0, the four events and the end at 1.0. One more is allowed
  // for rounding.
  EXPECT_LE(watcher.frames.size(), 7u);  // no stepping in between
  EXPECT_NEAR(engine.Now(), 1.0, kTime);
}

// With nothing pending, only the step limit divides the time: 5 seconds in steps of 1 make five
// frames.
TEST(SimulatedClock, IdleEngineJumpsStraightToTheEnd) {
  Engine engine;
  engine.RunFor(5.0, 1.0);
  EXPECT_EQ(engine.frameCount(), 5u);
  EXPECT_NEAR(engine.Now(), 5.0, kTime);
}

TEST(TimeScale, HeldGameStandsStillWhileTheDevicesClockAndPostedWorkGoOn) {
  Engine engine;
  class Frames : public Controller {
   public:
    void Update(double dt) override { time += dt; }
    double time = 0.0;
  };
  auto& frames = engine.CreateObject("Frames").Add<Frames>();
  engine.Tick(0.0);
  int game = 0, device = 0, posted = 0;
  // Two calls with the same delay on two clocks: the scheduler follows game time, the other
  // follows the device's time.
  engine.scheduler().Invoke(kEngineOwner, "game", 0.5, [&] { ++game; });
  engine.realtime().Invoke(kEngineOwner, "device", 0.5, [&] { ++device; });
  engine.SetTimeScale(0.0);
  engine.Post([&] { ++posted; });
  // While game time is held, the pending game call must not count as an event to step to,
  // otherwise the run could wait for it without end.
  engine.RunFor(2.0, 0.25);  // ends although the game's own events never come
  EXPECT_EQ(game, 0);
  EXPECT_EQ(device, 1);
  EXPECT_EQ(posted, 1);
  EXPECT_EQ(engine.Now(), 0.0);
  EXPECT_EQ(frames.time, 0.0);
  EXPECT_NEAR(engine.RealNow(), 2.0, kTime);

  engine.SetTimeScale(1.0);
  // The held game call was kept, not dropped. Game time still stood at 0, so its full delay of 0.5
  // passes now.
  engine.RunFor(0.5, 1.0);
  EXPECT_EQ(game, 1);
  EXPECT_NEAR(engine.Now(), 0.5, kTime);
  EXPECT_NEAR(frames.time, 0.5, kTime);
  engine.SetTimeScale(-3.0);  // taken as held
  EXPECT_EQ(engine.timeScale(), 0.0);
}

// The comparison is exact, without slack: at a scale of one, both clocks must be advanced by the
// same arithmetic, or they would drift apart by rounding.
TEST(TimeScale, AtOneBothClocksAreTheSameNumbersFrameByFrame) {
  Engine engine;
  std::vector<double> due;
  engine.scheduler().InvokeRepeating(kEngineOwner, "tick", 0.13, 0.13,
                                     [&] { due.push_back(engine.Now()); });
  for (int i = 0; i < 50; ++i) {
    // Each frame is slightly longer than the one before, so that equality is not just a product of
    // even steps.
    engine.Tick(1.0 / 60.0 + 1e-4 * i);
    ASSERT_EQ(engine.Now(), engine.RealNow()) << "frame " << i;
  }
  engine.RunFor(3.0);
  EXPECT_EQ(engine.Now(), engine.RealNow());
  // The call comes at each multiple of 0.13, so the count is the whole number of periods passed:
  // about 3.956 seconds give 30. The small addend keeps a quotient just under a whole number from
  // being cut down by one.
  EXPECT_EQ(due.size(), static_cast<std::size_t>(engine.Now() / 0.13 + 1e-9));
}

// Half speed: the game's events come at twice their delay on the device's clock.
TEST(TimeScale, ScaledGameEventsArriveAtTheirScaledMoments) {
  Engine engine;
  // Stays negative if the call never runs, which then fails the check at the end.
  double at = -1.0;
  engine.scheduler().Invoke(kEngineOwner, "game", 1.0, [&] { at = engine.RealNow(); });
  engine.SetTimeScale(0.5);
  ASSERT_TRUE(engine.TimeToNextEvent());
  EXPECT_NEAR(*engine.TimeToNextEvent(), 2.0, kTime);
  // The step limit is longer than the whole run, so the call is on time only if the clock stops at
  // the scaled moment by itself.
  engine.RunFor(3.0, 10.0);
  EXPECT_NEAR(at, 2.0, 1e-6);
}

TEST(Posting, WorkPostedFromAnotherThreadRunsAtTheStartOfTheNextFrame) {
  Engine engine;
  std::vector<std::string> ran;
  // Due at once and queued first, yet it must run after the posted work, which goes at the start
  // of the frame.
  engine.scheduler().Invoke(kEngineOwner, "due", 0.0, [&] { ran.push_back("timed call"); });
  std::thread worker([&] {
    for (int i = 0; i < 3; ++i)
      engine.Post([&ran, i] { ran.push_back("answer " + std::to_string(i)); });
  });
  // Waiting for the thread makes the order certain: its three answers are queued before the next
  // post.
  worker.join();
  EXPECT_TRUE(ran.empty());
  // Posted work counts as due immediately, so a clock that skips idle time does not sleep past it.
  EXPECT_EQ(engine.TimeToNextEvent(), 0.0);
  // Work posted from within posted work is held for the following frame. This keeps an answer that
  // posts again from trapping the engine in a single frame.
  engine.Post([&] {
    engine.Post([&] { ran.push_back("posted by an answer"); });  // waits for the frame after
  });
  engine.Tick(0.1);
  EXPECT_EQ(ran, (std::vector<std::string>{"answer 0", "answer 1", "answer 2", "timed call"}));
  engine.Tick(0.1);
  EXPECT_EQ(ran.back(), "posted by an answer");
}

TEST(Posting, ManyThreadsPostingWhileFramesRun) {
  Engine engine;
  // A plain int is enough: the other threads only post, and the counting happens in Tick on this
  // thread.
  int received = 0;
  std::vector<std::thread> workers;
  for (int t = 0; t < 4; ++t)
    workers.emplace_back([&] {
      // Four threads with 500 posts each make the 2000 that the loop below waits for.
      for (int i = 0; i < 500; ++i) engine.Post([&] { ++received; });
    });
  while (received < 2000) engine.Tick(0.01);
  for (auto& w : workers) w.join();
  // One more frame after all threads have ended would bring out any work that was queued twice.
  engine.Tick(0.01);
  EXPECT_EQ(received, 2000);
}

// A seed fixes the whole sequence, whether given when the source is made, set again later, or
// handed to an engine.
TEST(RandomSource, SameSeedSameSequence) {
  Random a(42), b(42), c(43);
  std::vector<std::uint64_t> first, second;
  bool differs = false;
  for (int i = 0; i < 100; ++i) {
    first.push_back(a.NextU64());
    second.push_back(b.NextU64());
    // One differing value among the hundred is enough; single values of two sequences may well
    // coincide.
    differs = differs || c.NextU64() != first.back();
  }
  EXPECT_EQ(first, second);
  EXPECT_TRUE(differs);
  a.Seed(42);
  EXPECT_EQ(a.NextU64(), first[0]);
  Engine e1(7), e2(7);
  EXPECT_EQ(e1.random().Range(1, 7), e2.random().Range(1, 7));
}

// A half-open range: the minimum can be drawn, the maximum cannot. A die is therefore written 1 to
// 7.
struct IntRange {
  const char* name;
  int min, max;
};
class IntRanges : public ::testing::TestWithParam<IntRange> {};

// The set holds each value once, so its size equals max minus min only if every value came up. The
// widest range has 100 values, about 50 draws for each, and the fixed seed keeps the outcome the
// same on each run.
TEST_P(IntRanges, NeverReachesTheMaximumAndCoversEveryValue) {
  const auto& c = GetParam();
  Random random(99);
  std::set<int> seen;
  for (int i = 0; i < 5000; ++i) {
    const int v = random.Range(c.min, c.max);
    ASSERT_GE(v, c.min);
    ASSERT_LT(v, c.max);
    seen.insert(v);
  }
  EXPECT_EQ(static_cast<int>(seen.size()), c.max - c.min);
}

const IntRange kIntRanges[] = {
    {"Dice", 1, 7}, {"Single", 5, 6}, {"AroundZero", -3, 3}, {"Slots", 0, 100}};
INSTANTIATE_TEST_SUITE_P(Random, IntRanges, ::testing::ValuesIn(kIntRanges),
                         [](const auto& tc) { return std::string(tc.param.name); });

// A range with equal or swapped bounds has nothing to draw from and gives its first argument: 9 to
// 2 gives 9.
TEST(RandomSource, EmptyIntRangeGivesItsMinimum) {
  Random random;
  EXPECT_EQ(random.Range(4, 4), 4);
  EXPECT_EQ(random.Range(9, 2), 9);
}

// The width of this range, 4294967295, does not fit an int, so computing it in int arithmetic
// would overflow. Seeing both signs shows that the draws do not collapse into one half.
TEST(RandomSource, FullIntRangeStaysInBounds) {
  Random random(3);
  bool negative = false, positive = false;
  for (int i = 0; i < 1000; ++i) {
    const int v = random.Range(INT32_MIN, INT32_MAX);
    EXPECT_LT(v, INT32_MAX);
    negative = negative || v < 0;
    positive = positive || v > 0;
  }
  EXPECT_TRUE(negative && positive);
}

TEST(RandomSource, FloatRangeWithinBoundsAndSpread) {
  Random random(5);
  // Both start outside the range on the far side, so the first draw replaces them.
  float low = 10.f, high = -10.f;
  for (int i = 0; i < 10000; ++i) {
    const float v = random.Range(-1.5f, 2.5f);
    ASSERT_GE(v, -1.5f);
    // Unlike the integer range, the float one may give its upper bound, as rounding can land on
    // it.
    ASSERT_LE(v, 2.5f);
    low = std::min(low, v);
    high = std::max(high, v);
  }
  // Ten thousand draws over a width of 4 must come within 0.1 of each end, which shows that the
  // whole range is used.
  EXPECT_LT(low, -1.4f);
  EXPECT_GT(high, 2.4f);
  EXPECT_EQ(random.Range(2.f, 2.f), 2.f);
  // The unit draw can be 0 but not 1, so scaling it by a count and cutting it to an integer gives
  // a valid index.
  for (int i = 0; i < 1000; ++i) {
    const double u = random.Uniform01();
    ASSERT_GE(u, 0.0);
    ASSERT_LT(u, 1.0);
  }
}

}  // namespace
}  // namespace kestrova::engine
