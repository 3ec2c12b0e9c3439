// Putting a scene back as it was taken, and an engine starting over: what the simulator's
// back-to-back matches on one match scene rest on.
#include "platform/engine/scene_snapshot.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/engine/engine.h"

namespace kestrova::engine {
namespace {

// A controller with wiring (set when built) and state (changed by the run).
class Walker : public Controller {
 public:
  std::vector<std::string>* log = nullptr;
  std::string tag;
  GameObject* target = nullptr;
  int steps = 0;
  std::vector<int> seen;

  void Start() override {
    log->push_back(tag + " start");
    InvokeRepeating("step", 1.0, 1.0, [this] {
      ++steps;
      seen.push_back(steps);
      target->position.x += 1.f;
    });
  }
};

// A controller whose destroy hook is seen from outside.
class Leaver : public Controller {
 public:
  std::vector<std::string>* log = nullptr;
  void OnDestroy() override { log->push_back("leaver destroyed"); }
};

struct Scene {
  explicit Scene(Engine& engine, std::vector<std::string>& log) {
    root = &engine.CreateObject("Root");
    a = &root->AddChild("A");
    b = &root->AddChild("B");
    c = &root->AddChild("C");
    a->position = {10.f, 20.f};
    picture = &a->Add<Picture>();
    picture->sprite = "pawn";
    button = &a->Add<Button>();
    button->AddListener([this] { ++presses; });
    first = &a->Add<Walker>();
    first->log = &log;
    first->tag = "first";
    first->target = a;
    second = &c->Add<Walker>();
    second->log = &log;
    second->tag = "second";
    second->target = c;
    b->SetActive(false);
  }
  GameObject* root;
  GameObject *a, *b, *c;
  Picture* picture;
  Button* button;
  Walker *first, *second;
  int presses = 0;
};

SceneSnapshot SnapshotOf(Engine& engine) {
  SceneSnapshot snapshot;
  snapshot.Keep<Walker>();
  std::string why;
  EXPECT_TRUE(snapshot.Take(engine, &why)) << why;
  return snapshot;
}

TEST(SceneSnapshot, PutsObjectsAndComponentsBackAsTaken) {
  std::vector<std::string> log;
  Engine engine;
  Scene scene(engine, log);
  SceneSnapshot snapshot = SnapshotOf(engine);

  engine.RunFor(3.5);
  EXPECT_EQ(scene.first->steps, 3);
  scene.a->SetAsLastSibling();
  scene.b->SetActive(true);
  scene.c->scale = {2.f, 2.f, 1.f};
  scene.picture->sprite = "pawn_pair";
  scene.button->SetInteractable(false);
  scene.button->AddListener([&scene] { scene.presses += 100; });
  // Added since: an object with a controller of a kind the snapshot does not know, and a
  // component on a taken object.
  auto& added = scene.a->AddChild("Added");
  added.Add<Leaver>().log = &log;
  scene.c->Add<Text>().text = "late";
  ASSERT_NE(scene.c->Get<Text>(), nullptr);

  log.clear();
  std::string why;
  ASSERT_TRUE(snapshot.Restore(&why)) << why;
  EXPECT_EQ(log, std::vector<std::string>{"leaver destroyed"});
  EXPECT_EQ(scene.a->Find("Added"), nullptr);
  EXPECT_EQ(scene.c->Get<Text>(), nullptr);  // no kept answer to a component gone
  EXPECT_EQ(scene.c->components().size(), 1u);
  ASSERT_EQ(scene.root->children().size(), 3u);
  EXPECT_EQ(scene.root->children()[0].get(), scene.a);
  EXPECT_EQ(scene.root->children()[2].get(), scene.c);
  EXPECT_FALSE(scene.b->activeSelf());
  EXPECT_FLOAT_EQ(scene.a->position.x, 10.f);
  EXPECT_FLOAT_EQ(scene.c->scale.x, 1.f);
  EXPECT_EQ(scene.picture->sprite, "pawn");
  EXPECT_TRUE(scene.button->interactable);
  EXPECT_EQ(scene.first->steps, 0);
  EXPECT_TRUE(scene.first->seen.empty());
  EXPECT_EQ(scene.first->target, scene.a);
  EXPECT_TRUE(scene.button->Press());
  EXPECT_EQ(scene.presses, 1);  // the listener added during the run is gone
}

TEST(SceneSnapshot, ControllersStartAgainInOrderAndNothingOfTheRunBeforeGoesOn) {
  std::vector<std::string> log;
  Engine engine(7);
  Scene scene(engine, log);
  SceneSnapshot snapshot = SnapshotOf(engine);
  engine.RunFor(2.5);  // the repeating steps are under way: the next is due at 3
  ASSERT_EQ(log, (std::vector<std::string>{"first start", "second start"}));

  log.clear();
  ASSERT_TRUE(snapshot.Restore());
  engine.StartOver(7);
  engine.RunFor(0.5);
  EXPECT_EQ(log, (std::vector<std::string>{"first start", "second start"}));
  EXPECT_EQ(scene.first->steps, 0);  // the step due at 3 of the run before never comes
  engine.RunFor(1.0);
  EXPECT_EQ(scene.first->seen, std::vector<int>{1});  // its own, one second after its start
  EXPECT_NEAR(engine.Now(), 1.5, 1e-9);
}

TEST(SceneSnapshot, RestoresAgainAndAgain) {
  std::vector<std::string> log;
  Engine engine;
  Scene scene(engine, log);
  SceneSnapshot snapshot = SnapshotOf(engine);
  for (int run = 0; run < 3; ++run) {
    engine.RunFor(2.5 + run);
    EXPECT_EQ(scene.first->steps, 2 + run) << "run " << run;
    EXPECT_FLOAT_EQ(scene.a->position.x, 12.f + static_cast<float>(run));
    ASSERT_TRUE(snapshot.Restore());
    engine.StartOver(1);
  }
  EXPECT_EQ(engine.ControllerCount(), 2u);
}

TEST(SceneSnapshot, RefusesWhatItCannotPutBack) {
  std::vector<std::string> log;
  struct Case {
    const char* name;
    void (*change)(Engine&, Scene&);
  };
  const Case cases[] = {
      {"a taken object destroyed", [](Engine&, Scene& s) { s.b->Destroy(); }},
      {"a taken object moved", [](Engine& e, Scene& s) { e.KeepAcrossLoads(*s.c); }},
  };
  for (const Case& c : cases) {
    Engine engine;
    Scene scene(engine, log);
    SceneSnapshot snapshot = SnapshotOf(engine);
    c.change(engine, scene);
    std::string why;
    EXPECT_FALSE(snapshot.Restore(&why)) << c.name;
    EXPECT_FALSE(why.empty()) << c.name;
  }
  // A kind of component it was not told how to keep: no snapshot rather than one that would
  // carry the component's state over.
  Engine engine;
  Scene scene(engine, log);
  scene.b->Add<Leaver>().log = &log;
  SceneSnapshot snapshot;
  snapshot.Keep<Walker>();
  std::string why;
  EXPECT_FALSE(snapshot.Take(engine, &why));
  EXPECT_NE(why.find("'B'"), std::string::npos) << why;
  EXPECT_FALSE(snapshot.taken());
  EXPECT_FALSE(snapshot.Restore());
}

TEST(EngineStartOver, IsANewEngineForTheSameObjects) {
  Engine engine(42);
  auto& object = engine.CreateObject("Thing");
  auto& walker = object.Add<Walker>();
  std::vector<std::string> log;
  walker.log = &log;
  walker.target = &object;
  engine.RunFor(1.5);
  walker.TweenPosition(
      {0.f, 0.f}, {5.f, 0.f}, 4.0, [](Vec2) {}, [&log] { log.push_back("tween"); });
  engine.realtime().Invoke(kEngineOwner, "answer", 3.0, [&log] { log.push_back("answer"); });
  engine.Post([&log] { log.push_back("posted"); });
  engine.SetTimeScale(0.5);
  engine.pictures().Put("photo", "bytes");
  for (int i = 0; i < 5; ++i) engine.random().NextU64();

  engine.StartOver(42);
  Engine fresh(42);
  EXPECT_DOUBLE_EQ(engine.Now(), 0.0);
  EXPECT_DOUBLE_EQ(engine.RealNow(), 0.0);
  EXPECT_EQ(engine.frameCount(), 0u);
  EXPECT_DOUBLE_EQ(engine.timeScale(), 1.0);
  EXPECT_EQ(engine.pictures().Find("photo"), nullptr);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(engine.random().NextU64(), fresh.random().NextU64());
  // The started walker has nothing due: its repeating step, the tween, the device's timed
  // answer and the posted work all went with the run before.
  EXPECT_FALSE(engine.TimeToNextEvent().has_value());
  log.clear();
  engine.RunFor(10.0);
  EXPECT_TRUE(log.empty());
  EXPECT_EQ(walker.steps, 1);
}

}  // namespace
}  // namespace kestrova::engine
