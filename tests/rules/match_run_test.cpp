// Whole computer-only matches through the board logic and the stand-in match controller.
#include <gtest/gtest.h>

#include <set>
#include <sstream>

#include "rules_fixture.h"

namespace kestrova::rules {
namespace {

#if defined(__SANITIZE_ADDRESS__)
// Plays whole matches between computer seats and checks that the board stays consistent and that
// each match comes to an end. RunMatch seeds the app and the bot script, logs the board events
// through an observer, and moves the clock on in slices, checking the pawns after each. The tests
// run it over modes, seat counts and seeds, and compare the logs of equal and different seeds.
// Builds with the address sanitizer play fewer of the long Master runs.
constexpr int kMasterMatches = 300;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
// The check has its own nested #if because a preprocessor without __has_feature could not parse
// the call.
constexpr int kMasterMatches = 300;
#else
constexpr int kMasterMatches = 3000;
#endif
#else
constexpr int kMasterMatches = 3000;
#endif

// An empty violation means that no check failed. The end stays Capped unless the match finishes or
// deadlocks.
struct Outcome {
  enum class End { Finished, Deadlock, Capped } end = End::Capped;
  std::vector<int> finishOrder;
  std::string log;
  std::string violation;
};

Outcome RunMatch(MyGameMode mode, int seats, std::uint64_t seed, int maxRolls = 5000) {
  std::vector<std::string> ids;
  for (int i = 0; i < seats; ++i) ids.push_back("_BOT" + std::to_string(i));
  App app(App::Options{seed, {}, {}});
  auto scope = app.MakeCurrent();
  testing::MatchSetup setup;
  setup.mode = mode;
  setup.ids = ids;
  setup.scriptSeed = seed;
  // Not started yet: the observer below has to be attached before SetTurn, or the first events
  // would be missing from the log.
  auto match = testing::StartMatch(app, setup, false);
  Outcome out;
  int rolls = 0;
  bool deadlock = false;
  std::ostringstream log;
  auto& control = *match.control;
  match.board.logic->AddObserver([&](const BoardEvent& e) {
    log << static_cast<int>(e.kind) << ' ' << e.seat << ' ' << e.pawn << ' ' << e.value << ' '
        << e.from << ' ' << e.to << ' ' << e.otherSeat << '\n';
    if (e.kind == BoardEvent::Kind::Roll) {
      ++rolls;
      std::vector<int> active;
      for (int s = 0; s < seats; ++s)
        if (!control.finished[static_cast<std::size_t>(s)]) active.push_back(s);
      // Looks only at seats still playing, since a seat that has finished must not hide a deadlock
      // among the rest.
      if (!match.board.logic->AnySeatCanMove(active)) deadlock = true;
    }
  });
  control.SetTurn();
  // These conditions are read once per five-second slice, so the count can run somewhat past
  // maxRolls.
  while (!control.over && !deadlock && rolls < maxRolls) {
    app.engine().RunFor(5.0, 1.0);
    // Route indices in range, pairs of exactly two pawns of one seat with one main pawn, and
    // no pawn on two squares' lists or twice on one.
    std::set<const LudoPawnController*> listed;
    // One set serves all squares, so it catches a pawn repeated on one square as well as one
    // listed on two.
    for (auto* square : match.board.squares)
      for (auto* p : square->pawns)
        if (!listed.insert(p).second) out.violation = "a pawn is listed twice";
    if (out.violation.empty()) out.violation = match.board.logic->Validate();
    // Leaving here can report Capped, so callers look at the violation before the end.
    if (!out.violation.empty()) break;
  }
  // Being over comes first, because a match may still finish in the slice in which a deadlock was
  // noted.
  out.end = control.over ? Outcome::End::Finished
            : deadlock   ? Outcome::End::Deadlock
                         : Outcome::End::Capped;
  out.finishOrder = control.finishOrder;
  out.log = log.str();
  return out;
}

TEST(MatchRun, EveryModeAndSeatCountEndsWithAFullFinishOrderOrADeadlock) {
  for (auto mode : {MyGameMode::Classic, MyGameMode::Master, MyGameMode::Quick})
    for (int seats = 2; seats <= 4; ++seats)
      for (std::uint64_t seed = 1; seed <= 20; ++seed) {
        const auto out = RunMatch(mode, seats, seed);
        SCOPED_TRACE(::testing::Message() << Name(mode) << " " << seats << " seed " << seed);
        EXPECT_TRUE(out.violation.empty()) << out.violation;
        ASSERT_NE(out.end, Outcome::End::Capped);
        if (out.end == Outcome::End::Finished) {
          // The set drops repeats, so a seat listed twice cannot stand in for a missing one.
          EXPECT_EQ(std::set<int>(out.finishOrder.begin(), out.finishOrder.end()).size(),
                    static_cast<std::size_t>(seats));
        } else {
          EXPECT_NE(mode, MyGameMode::Classic) << "only the capture rule can deadlock";
        }
      }
}

TEST(MatchRun, ManyFourSeatMasterMatchesKeepPairsAndRoutesSound) {
  int deadlocks = 0;
  for (int seed = 1; seed <= kMasterMatches; ++seed) {
    const auto out = RunMatch(MyGameMode::Master, 4, static_cast<std::uint64_t>(seed));
    ASSERT_TRUE(out.violation.empty()) << "seed " << seed << ": " << out.violation;
    ASSERT_NE(out.end, Outcome::End::Capped) << "seed " << seed;
    deadlocks += out.end == Outcome::End::Deadlock;
  }
  // Deadlocks are an accepted ending in Master, so they are counted and printed but not limited.
  std::cout << kMasterMatches << " four-seat Master matches, " << deadlocks << " deadlocked\n";
}

TEST(MatchRun, TheSameSeedPlaysTheSameMatch) {
  const auto a = RunMatch(MyGameMode::Master, 4, 42);
  const auto b = RunMatch(MyGameMode::Master, 4, 42);
  const auto c = RunMatch(MyGameMode::Master, 4, 43);
  EXPECT_FALSE(a.log.empty());
  EXPECT_EQ(a.log, b.log);
  EXPECT_EQ(a.finishOrder, b.finishOrder);
  // Without this, a log that ignored the seed would pass the comparisons above.
  EXPECT_NE(a.log, c.log);
}

}  // namespace
}  // namespace kestrova::rules
