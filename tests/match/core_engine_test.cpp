// kestrova-sim's two engines, the match scene and the rule core alone, play the same matches:
// the same options give byte for byte the same log; and so does the match scene reused from
// match to match (MatchRunner) against one built for each match. And the core's state digests
// of a few seeded matches are pinned, so that any change of behaviour fails loudly.
#include <gtest/gtest.h>

#include <cstdio>
#include <iterator>

#include "match/simulation.h"

namespace kestrova::sim {
namespace {

struct Case {
  const char* name;
  MyGameMode mode;
  int seats;
  HumanPolicy human;
  int seeds;
  // Forced dice, starting positions, a given bot script, a low roll cap; nothing but ones (no
  // pawn ever leaves its yard); seats placed with their pawns home.
  enum class Extra { None, Dice, Position, Script, Cap, Ones, Home } extra = Extra::None;
};

Options OptionsFor(const Case& c, std::uint64_t seed) {
  Options o;
  o.mode = c.mode;
  o.seats = c.seats;
  o.human = c.human;
  o.seed = seed;
  o.log = true;
  if (c.human == HumanPolicy::Choices) o.humanChoices = {3, 1, 0, 2, 2};
  switch (c.extra) {
    case Case::Extra::None:
      break;
    case Case::Extra::Dice:
      o.humanDice = {6, 6, 1, 5, 6, 2, 3, 6, 4};
      break;
    case Case::Extra::Position:
      o.position = Position::Parse("seat 0 -1 10 10 50\nseat 1 20 -1 54 -1 captured\n", nullptr);
      break;
    case Case::Extra::Script: {
      std::string text;
      for (int i = 0; i < 100; ++i) text += (i ? "," : "") + std::to_string(1 + (i * 7) % 6);
      text += ';';
      for (int i = 0; i < 100; ++i) text += (i ? "," : "") + std::to_string(2.0 + 0.005 * i);
      o.botScript = text;
      break;
    }
    case Case::Extra::Cap:
      o.maxRolls = 30;
      break;
    case Case::Extra::Ones: {
      std::string text;
      for (int i = 0; i < 100; ++i) text += i ? ",1" : "1";
      text += ';';
      for (int i = 0; i < 100; ++i) text += i ? ",2.25" : "2.25";
      o.botScript = text;
      o.humanDice = {1};
      o.maxRolls = 2000;
      break;
    }
    case Case::Extra::Home:
      o.position = Position::Parse("seat 1 56 -1 -1 -1\nseat 2 56 56 56 56\n", nullptr);
      break;
  }
  return o;
}

class Engines : public testing::TestWithParam<Case> {};

void ExpectSameMatch(const Result& expected, const Result& actual) {
  EXPECT_EQ(actual.end, expected.end);
  EXPECT_EQ(actual.finishOrder, expected.finishOrder);
  EXPECT_EQ(actual.turns, expected.turns);
  EXPECT_EQ(actual.rolls, expected.rolls);
  EXPECT_EQ(actual.coinsAfter, expected.coinsAfter);
  EXPECT_EQ(actual.seatIds, expected.seatIds);
  EXPECT_EQ(actual.localSeat, expected.localSeat);
}

TEST_P(Engines, WriteTheSameLog) {
  const Case& c = GetParam();
  // The case's seeds back to back on one match scene, put back between the matches.
  MatchRunner runner;
  for (int i = 0; i < c.seeds; ++i) {
    Options options = OptionsFor(c, 1000 + static_cast<std::uint64_t>(i) * 7919);
    options.engine = SimEngine::Game;
    const Result game = PlayMatch(options);
    const Result reused = runner.Play(options);
    ASSERT_EQ(reused.log, game.log) << "seed " << options.seed << ", match " << i;
    ExpectSameMatch(game, reused);
    EXPECT_DOUBLE_EQ(reused.gameSeconds, game.gameSeconds);
    EXPECT_EQ(reused.coreDisagreements, 0) << reused.coreDisagreement;
    options.engine = SimEngine::Core;
    const Result core = PlayMatch(options);
    ASSERT_FALSE(game.log.empty());
    ASSERT_EQ(core.log, game.log) << "seed " << options.seed;
    // The board the match scene showed agreed with its rule core all along.
    EXPECT_EQ(game.coreDisagreements, 0) << game.coreDisagreement;
    ExpectSameMatch(game, core);
  }
  // Every match after the first played on the scene as built by the first.
  EXPECT_EQ(runner.reusedMatches(), c.seeds - 1);
}

using H = HumanPolicy;
using X = Case::Extra;
INSTANTIATE_TEST_SUITE_P(
    EveryMode, Engines,
    testing::Values(Case{"Classic2", MyGameMode::Classic, 2, H::First, 12},
                    Case{"Classic3", MyGameMode::Classic, 3, H::Random, 12},
                    Case{"Classic4", MyGameMode::Classic, 4, H::Choices, 12},
                    Case{"Master2", MyGameMode::Master, 2, H::Random, 12},
                    Case{"Master3", MyGameMode::Master, 3, H::First, 12},
                    Case{"Master4", MyGameMode::Master, 4, H::Random, 12},
                    Case{"Quick2", MyGameMode::Quick, 2, H::Choices, 16},
                    Case{"Quick3", MyGameMode::Quick, 3, H::Random, 16},
                    Case{"Quick4", MyGameMode::Quick, 4, H::First, 16},
                    Case{"ClassicDice", MyGameMode::Classic, 4, H::First, 3, X::Dice},
                    Case{"MasterPosition", MyGameMode::Master, 4, H::Random, 3, X::Position},
                    Case{"QuickPosition", MyGameMode::Quick, 2, H::First, 3, X::Position},
                    Case{"MasterScript", MyGameMode::Master, 3, H::First, 3, X::Script},
                    Case{"ClassicCap", MyGameMode::Classic, 4, H::Random, 3, X::Cap},
                    Case{"MasterOnes", MyGameMode::Master, 2, H::First, 1, X::Ones},
                    Case{"QuickHome", MyGameMode::Quick, 4, H::First, 2, X::Home},
                    Case{"ClassicHome", MyGameMode::Classic, 4, H::Random, 2, X::Home}),
    [](const auto& test) { return test.param.name; });

// One runner through matches whose options change from one to the next: what a match set up
// (forced dice, a position, a bot script, a roll cap that stops a match halfway with walks and
// timed calls under way) must not reach the next, and a change of mode builds the scene anew.
TEST(MatchRunner, OptionsChangingBetweenMatchesPlayAsFreshMatches) {
  const Case sequence[] = {
      {"", MyGameMode::Classic, 4, H::Random, 1, X::Cap},
      {"", MyGameMode::Classic, 4, H::Random, 1, X::None},
      {"", MyGameMode::Classic, 2, H::First, 1, X::Dice},
      {"", MyGameMode::Classic, 3, H::Choices, 1, X::None},
      {"", MyGameMode::Classic, 4, H::First, 1, X::Position},
      {"", MyGameMode::Classic, 4, H::First, 1, X::Home},
      {"", MyGameMode::Classic, 4, H::Random, 1, X::Script},
      {"", MyGameMode::Classic, 2, H::First, 1, X::None},
      {"", MyGameMode::Master, 4, H::Random, 1, X::Cap},
      {"", MyGameMode::Master, 3, H::First, 1, X::None},
      {"", MyGameMode::Quick, 2, H::Random, 1, X::Ones},
      {"", MyGameMode::Quick, 4, H::First, 1, X::None},
      {"", MyGameMode::Classic, 4, H::First, 1, X::None},
  };
  MatchRunner runner;
  std::uint64_t seed = 77;
  for (const Case& c : sequence) {
    Options options = OptionsFor(c, seed++);
    options.humanThinkSeconds = c.human == H::Random ? 0.4 : 0.6;
    const Result fresh = PlayMatch(options);
    const Result reused = runner.Play(options);
    ASSERT_EQ(reused.log, fresh.log) << Name(c.mode) << " seed " << options.seed;
    ExpectSameMatch(fresh, reused);
  }
  // Three changes of mode; every other match reused the scene before it.
  EXPECT_EQ(runner.reusedMatches(), static_cast<int>(std::size(sequence)) - 4);
}

// The digests of three seeded four-seat matches per mode, folded over every hand-over. A change
// here is a change of what the rules do (or of how the state is digested): look at the logs.
TEST(GoldenDigests, SeededMatchesOfEveryMode) {
  struct Golden {
    MyGameMode mode;
    std::uint64_t seed;
    std::uint64_t digest;
  };
  const Golden golden[] = {
      {MyGameMode::Classic, 1, 0x54d15ee024b8bcddULL},
      {MyGameMode::Classic, 2, 0xeeba5fd3b65d3d61ULL},
      {MyGameMode::Classic, 3, 0xfe760f57bb314ccaULL},
      {MyGameMode::Master, 1, 0xd98e85eaf0165562ULL},
      {MyGameMode::Master, 2, 0x6ed6587c2c25d4d3ULL},
      {MyGameMode::Master, 3, 0x73380335fe9fde50ULL},
      {MyGameMode::Quick, 1, 0x55dd8e40f185a2f3ULL},
      {MyGameMode::Quick, 2, 0x7710bd6474e46f2bULL},
      {MyGameMode::Quick, 3, 0xaa930cc10cf64ebcULL},
  };

  for (const Golden& g : golden) {
    Options options;
    options.engine = SimEngine::Core;
    options.mode = g.mode;
    options.seed = g.seed;
    options.digest = true;
    const Result r = PlayMatch(options);
    char hex[32];
    std::snprintf(hex, sizeof hex, "0x%016llxULL", static_cast<unsigned long long>(r.digest));
    EXPECT_EQ(r.digest, g.digest) << Name(g.mode) << " seed " << g.seed << ": " << hex;
  }
}

}  // namespace
}  // namespace kestrova::sim
