// The long-lived online controller: one per device, kept across scene loads and registered in
// the session; it loads the match scene once when a match starts and counts ready players.
#include "online/online_manager.h"

#include <gtest/gtest.h>

#include <ostream>

#include "core/app.h"
#include "core/game_manager.h"
#include "platform/services/offline_room.h"

namespace kestrova {
namespace {

using services::EventContent;

// Drives one OnlineManager in a full App and reads the outcome from the session, the room's
// listener count and matchLoads. The constructor registers both scenes before it creates the
// manager, then runs one frame, so a test begins with a manager that has already started. Tests
// then hand events straight to OnEvent or load scenes, with no second device involved. matchLoads
// is raised by the match scene's own callback, so it counts loads that really ran, not requests.
class ManagerFixture {
 public:
  ManagerFixture() : scope_(app.MakeCurrent()) {
    app.engine().RegisterScene(OnlineManager::kGameSceneName,
                               [this](engine::Engine&) { ++matchLoads; });
    app.engine().RegisterScene("MenuScene", [](engine::Engine&) {});
    manager = &OnlineManager::Create(app.engine());
    app.Tick(0.0);
  }
  GameManagerController& session() { return app.session(); }
  services::OfflineRoom& room() { return static_cast<services::OfflineRoom&>(app.room()); }

  // Declared before scope_, which is built from it and so must also be destroyed before it.
  App app;
  engine::EngineScope scope_;
  OnlineManager* manager = nullptr;
  int matchLoads = 0;
};

TEST(OnlineManager, OneCopyPerDeviceLivesAcrossScenesInTheSession) {
  ManagerFixture f;
  auto& engine = f.app.engine();
  EXPECT_EQ(f.session().onlineManager, f.manager);
  // Asking again returns the same address, so Create can be called repeatedly without making a
  // second controller.
  EXPECT_EQ(&OnlineManager::Create(engine), f.manager);
  EXPECT_EQ(f.room().listenerCount(), 1u);

  // A second copy removes itself on its first frame and never listens.
  engine.CreateObject("Another").Add<OnlineManager>();
  f.app.Tick(0.0);
  EXPECT_EQ(engine.Find("Another"), nullptr);
  EXPECT_EQ(f.session().onlineManager, f.manager);
  EXPECT_EQ(f.room().listenerCount(), 1u);

  engine.LoadScene("MenuScene");
  f.app.Tick(0.0);
  ASSERT_NE(engine.Find(OnlineManager::kObjectName), nullptr);
  EXPECT_EQ(f.session().onlineManager, f.manager);

  engine.Find(OnlineManager::kObjectName)->Destroy();
  f.app.Tick(0.0);
  EXPECT_EQ(f.session().onlineManager, nullptr);
  EXPECT_EQ(f.room().listenerCount(), 0u);
}

struct EventCase {
  const char* name;
  std::uint8_t code;
  EventContent content;
  int readyAdded;
  int matchLoads;
};

void PrintTo(const EventCase& c, std::ostream* os) {
  *os << c.name;
}

// The last two columns are the changes expected from one event. Code and content must both fit:
// 179 with the integer 0 adds one ready player, while 179 with 1 or with the text "0" adds none.
const EventCase kEvents[] = {
    {"ReadyToPlayIsCounted", 179, EventContent::Int(0), 1, 0},
    {"ReadyToPlayOfAnotherValue", 179, EventContent::Int(1), 0, 0},
    {"ReadyToPlayAsText", 179, EventContent::Text("0"), 0, 0},
    {"StartGameLoadsTheMatch", 174, EventContent::None(), 0, 1},
    {"StartGameWithContent", 174, EventContent::Int(0), 0, 0},
    {"BeginPrivateGameLoadsTheMatch", 171, EventContent::None(), 0, 1},
    {"BeginPrivateGameWithText", 171, EventContent::Text(""), 0, 0},
    {"StartWithBotsOutsideARoomLoadsNothing", 173, EventContent::None(), 0, 0},
    {"ABoardEventIsNotItsOwn", 50, EventContent::Text("6;0"), 0, 0},
};

class ManagerEvents : public ::testing::TestWithParam<EventCase> {};

TEST_P(ManagerEvents, ActsOnlyOnWellFormedEventsOfItsOwn) {
  const EventCase& c = GetParam();
  ManagerFixture f;
  f.manager->OnEvent(c.code, c.content, 2);
  f.app.Tick(0.0);
  // The count starts at 1 in a fresh session, so the row with readyAdded 1 expects 2 and the
  // others expect 1.
  EXPECT_EQ(f.session().readyPlayersCount, 1 + c.readyAdded);
  EXPECT_EQ(f.matchLoads, c.matchLoads);
  EXPECT_EQ(f.session().gameSceneStarted, c.matchLoads > 0);
}

INSTANTIATE_TEST_SUITE_P(Table, ManagerEvents, ::testing::ValuesIn(kEvents),
                         [](const auto& test) { return std::string(test.param.name); });

TEST(OnlineManager, LoadsTheMatchOnceUntilTheSessionIsReset) {
  ManagerFixture f;
  f.manager->OnEvent(174, EventContent::None(), 2);
  f.manager->OnEvent(171, EventContent::None(), 3);
  f.manager->LoadGameScene();
  // Two events and a direct call ask for the match, yet only the first loads it. After
  // resetAllData the next event loads again, which makes 2.
  EXPECT_EQ(f.matchLoads, 1);
  EXPECT_EQ(f.session().GameScene, "GameScene");
  f.session().resetAllData();  // the match was left
  f.manager->OnEvent(171, EventContent::None(), 2);
  EXPECT_EQ(f.matchLoads, 2);
}

}  // namespace
}  // namespace kestrova
