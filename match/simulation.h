// Headless matches on the real match controller and board logic with a simulated clock: the
// local player is played by a scripted human, the other seats by computer players. Used by
// kestrova-sim, the benchmarks and the tests.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/game_types.h"
#include "match/scripted_human.h"

namespace kestrova::sim {

using HumanPolicy = ScriptedHuman::Policy;

struct Position {
  // Per seat (in seat order): four route indices (-1 in the yard) and the capture flag.
  struct Seat {
    std::vector<int> pawns;
    bool captured = false;
  };
  std::vector<Seat> seats;
  // "seat <i> <p0> <p1> <p2> <p3> [captured]" lines; '#' starts a comment. A seat not given
  // keeps the usual start (no pawns: an empty entry).
  static std::optional<Position> Parse(const std::string& text, std::string* error);
};

// Which code plays the match: the real match scene with its controllers on the engine's
// simulated clock, or the rule core and its match flow alone. Both write the same log.
enum class SimEngine { Game, Core };
// The core engine models no turn timer (20 s): thinks this long or longer, which could outlast
// a turn, play on the game engine.
inline constexpr double kCoreThinkLimit = 19.0;

struct Options {
  SimEngine engine = SimEngine::Game;
  int seats = 4;
  MyGameMode mode = MyGameMode::Classic;
  std::uint64_t seed = 1;
  HumanPolicy human = HumanPolicy::First;
  std::vector<int> humanChoices;  // pawn indices, used in turn (Choices)
  std::vector<int> humanDice;     // forced values of the human's rolls, used in turn
  std::optional<std::string> botScript;
  std::optional<Position> position;
  // A safety net only: every match ends by the game's own rules well before it.
  int maxRolls = 100000;
  double humanThinkSeconds = 0.6;  // see kCoreThinkLimit
  bool log = false;                // collect the JSON-lines log
  bool digest = false;             // core engine: fold the state digest over the hand-overs
};

struct Result {
  // Finished: the seats finished or left. NoMoves, NoProgress: the game ended a match that
  // could not finish (no seat could move; too long without progress). Unended: the roll cap of
  // the simulation was reached, which the game's own endings rule out.
  enum class End { Finished, NoMoves, NoProgress, Unended } end = End::Unended;
  std::vector<int> finishOrder;  // seat indices
  std::vector<std::string> seatIds;
  int localSeat = 0;
  int turns = 0;
  int rolls = 0;
  double gameSeconds = 0.0;
  std::int32_t coinsAfter = 0;
  std::string log;  // one JSON object per line
  // Core engine only: the match state's digest folded over every hand-over and the end.
  std::uint64_t digest = 0;
  // Game engine only: how often the match's rule core found the controllers doing
  // otherwise (the first time in `coreDisagreement`).
  int coreDisagreements = 0;
  std::string coreDisagreement;
};

// One match on an App of its own, built and torn down around it.
Result PlayMatch(const Options& options);

// Plays match after match on one App, one engine and one match scene: between matches the
// device starts over (clock, random source, scheduler, session, services) and the scene is put
// back to its state as built instead of being built anew. Each match is the one PlayMatch plays
// with the same options, log and result alike. A match of another mode builds the scene anew,
// and so does a match whose scene cannot be put back. Core-engine matches go to PlayMatchCore.
class MatchRunner {
 public:
  MatchRunner();
  ~MatchRunner();
  MatchRunner(MatchRunner&&) noexcept;
  MatchRunner& operator=(MatchRunner&&) noexcept;

  Result Play(const Options& options);
  // Matches played on a scene put back rather than built.
  int reusedMatches() const { return reused_; }

  struct Device;  // the App and its scene as built

 private:
  std::unique_ptr<Device> device_;
  int reused_ = 0;
};
// The rule core and its match flow alone, timed as the match scene times them.
Result PlayMatchCore(const Options& options);

std::string_view EndName(Result::End end);

}  // namespace kestrova::sim
