/*
 * Drives the menu's coin counter, pulsing button and delayed sparkle through a real App whose
 * simulated clock is moved by Tick and RunFor. A zero-length Tick first starts the controllers,
 * and the timed refreshes and delays are then reached by running the clock just short of the
 * moment and then onto it. The counter reads the balance from the session's player record, so
 * tests change that record and wait for the next refresh. The sparkle draws from the app's seeded
 * random source, which lets its test predict the delay and speed.
 */
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <sstream>
#include <string>
#include <vector>

#include "core/app.h"
#include "core/game_manager.h"
#include "economy/coin_counter.h"
#include "economy/menu_effects.h"
#include "platform/engine/random.h"

namespace kestrova {
namespace {

// A menu's coin counter: a text authored with a placeholder, the counter on the same object.
class CoinCounterTest : public testing::Test {
 protected:
  // The placeholder makes it visible whether the counter has written yet. The text is added before
  // the counter, and both sit on one object.
  CoinCounterTest() {
    engine::GameObject& object = app.engine().CreateObject("CoinsText");
    text = &object.Add<engine::Text>();
    text->text = "placeholder";
    object.Add<UpdateCoinsFrameValue>();
  }
  // Replaces the whole record, so the counter has to read the session anew at each refresh to see
  // the change.
  void SetCoins(const std::string& value) {
    app.session().myPlayerData = MyPlayerData(MyPlayerData::Map{{"Coins", value}});
  }

  App app;
  // Points into an object owned by the app's engine, so it is valid only while that object lives.
  engine::Text* text = nullptr;
};

// Stopping at 0.19 and then adding 0.01 pins the refresh to 0.2 seconds, for the first showing as
// well as for a later change.
TEST_F(CoinCounterTest, ShowsTheBalanceAfterAFifthOfASecondAndFollowsIt) {
  SetCoins("1234567");
  app.Tick(0.0);  // the screen starts
  app.engine().RunFor(0.19);
  EXPECT_EQ(text->text, "placeholder");
  app.engine().RunFor(0.01);
  EXPECT_EQ(text->text, "1 234 567");

  SetCoins("5");
  app.engine().RunFor(0.19);
  EXPECT_EQ(text->text, "1 234 567");
  app.engine().RunFor(0.01);
  EXPECT_EQ(text->text, "05");
}

// Zero must be written like any other balance and not be taken for "nothing to show", which would
// leave the old 500 on screen.
TEST_F(CoinCounterTest, ABalanceSpentToZeroShowsZero) {
  SetCoins("500");
  app.Tick(0.0);
  app.engine().RunFor(0.2);
  ASSERT_EQ(text->text, "500");

  SetCoins("0");
  app.engine().RunFor(0.2);
  EXPECT_EQ(text->text, "0");
}

TEST_F(CoinCounterTest, UnreadableBalanceShowsADashLoggedOnceThenRecovers) {
  // The default logger is swapped for one that writes to this stream, and is put back before the
  // checks so that later tests log as usual.
  std::ostringstream log;
  auto previous = spdlog::default_logger();
  spdlog::set_default_logger(std::make_shared<spdlog::logger>(
      "capture", std::make_shared<spdlog::sinks::ostream_sink_mt>(log)));

  SetCoins("800");
  app.Tick(0.0);
  app.engine().RunFor(0.2);
  // The middle character is the letter O, so the text is not a number.
  SetCoins("8O0");
  app.engine().RunFor(1.0);  // five refreshes
  const std::string shownWhileDamaged = text->text;
  const std::string logged = log.str();
  // The same number as before the damage: a counter that compared only with the last good value
  // would see no change and leave the dash standing.
  SetCoins("800");  // the value shown before the damage
  app.engine().RunFor(0.2);
  spdlog::set_default_logger(previous);

  EXPECT_EQ(shownWhileDamaged, "-");
  // Counts the lines by their marker text. Five refreshes met the bad value, but only the first
  // may report it.
  std::size_t lines = 0;
  for (std::size_t at = logged.find("coin counter"); at != std::string::npos;
       at = logged.find("coin counter", at + 1))
    ++lines;
  EXPECT_EQ(lines, 1u) << logged;
  EXPECT_EQ(text->text, "800");
}

TEST(CoinCounter, WithoutATextItDoesNothing) {
  App app;
  auto& counter = app.engine().CreateObject("NoText").Add<UpdateCoinsFrameValue>();
  app.session().myPlayerData = MyPlayerData(MyPlayerData::Map{{"Coins", "10"}});
  app.Tick(0.0);
  app.engine().RunFor(1.0);
  // With nowhere to write, the counter also leaves its remembered value at 0, although the balance
  // is 10.
  EXPECT_EQ(counter.currentValue, 0);
}

// Start and target are not stored: each run begins at scale 1 and growing, and the frames list
// what must follow.
struct PulseCase {
  const char* name;
  double dt;
  // Horizontal scale after each frame, and whether it is growing after that frame.
  std::vector<std::pair<float, bool>> frames;
};

class MenuPulse : public testing::TestWithParam<PulseCase> {};

// Each frame covers the fraction dt of the remaining distance, at most all of it, towards 1.2 or
// 1.0. At dt 0.5 the scale goes 1.0, 1.1, 1.15 and so on. It turns at 1.19375 going up, and at
// 1.0060546875 coming down, since 1.012109375 is not yet close enough.
TEST_P(MenuPulse, TurnsJustBeforeEachEnd) {
  App app;
  engine::GameObject& object = app.engine().CreateObject("PlayButton");
  object.scale = {1.f, 1.f, 0.5f};
  auto& pulse = object.Add<MenuAnimation>();

  for (std::size_t i = 0; i < GetParam().frames.size(); ++i) {
    app.Tick(GetParam().dt);
    const auto [scale, growing] = GetParam().frames[i];
    EXPECT_NEAR(object.scale.x, scale, 1e-5) << "frame " << i;
    EXPECT_EQ(pulse.growing(), growing) << "frame " << i;
    // All three axes head for the same target.
    EXPECT_EQ(object.scale.y, object.scale.x);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Steps, MenuPulse,
    testing::Values(
        // Half the remaining distance per frame: 1.19375 is the first value at or above 1.19.
        PulseCase{"HalfStep",
                  0.5,
                  {{1.1f, true},
                   {1.15f, true},
                   {1.175f, true},
                   {1.1875f, true},
                   {1.19375f, false},
                   {1.096875f, false},
                   {1.0484375f, false},
                   {1.02421875f, false},
                   {1.012109375f, false},
                   {1.0060546875f, true},
                   {1.10302734375f, true}}},
        // A frame longer than a second moves the whole way, never past the end.
        PulseCase{"LongFrame", 2.0, {{1.2f, false}, {1.0f, true}, {1.2f, false}}}),
    [](const testing::TestParamInfo<PulseCase>& c) { return std::string(c.param.name); });

// A fixed seed makes the delay the same on every run, so the checks just before and just after it
// are repeatable.
TEST(MenuEffect, ShowsAfterARandomDelayAndPlaysSlowly) {
  constexpr std::uint64_t kSeed = 77;
  App app(App::Options{.seed = kSeed});
  engine::GameObject& object = app.engine().CreateObject("Sparkle");
  object.Add<engine::Picture>();
  auto& animator = object.Add<engine::Animator>();
  animator.AddState(MenuEffect::EffectState, 1.0);
  object.Add<MenuEffect>();
  // The same draws the effect makes from the app's random source.
  engine::Random expected(kSeed);
  // The order matters: the delay is the first draw and the speed the second. Any extra draw from
  // the app's source before them would shift both.
  const float delay = expected.Range(0.0f, 1.0f);
  const float speed = expected.Range(0.1f, 0.3f);

  // The first frame hides the object. The wait must therefore go on while the object is inactive,
  // or it would never be shown.
  app.Tick(0.0);
  EXPECT_FALSE(object.activeSelf());
  app.engine().RunFor(delay - 0.01);
  EXPECT_FALSE(object.activeSelf());
  EXPECT_FALSE(animator.playing());
  app.engine().RunFor(0.01);

  EXPECT_TRUE(object.activeSelf());
  EXPECT_TRUE(animator.playing());
  EXPECT_EQ(animator.currentState(), "Menu_Effect");
  EXPECT_FLOAT_EQ(animator.speed, speed);
}

}  // namespace
}  // namespace kestrova
