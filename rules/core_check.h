// The rule core beside a running match: a MatchFlow fed every roll, move, landing, hand-over,
// finish and departure that the controllers apply (the local player's, the computers' and the
// remote players'), so that a remote player's event is judged by the core, and so that where
// the controllers and the core part ways the device says so loudly. It also keeps the core's
// room digest at every hand-over, which every device of a match must share.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "rules/core/flow.h"

namespace kestrova::rules {

class CoreCheck final : public core::Scheduler, public core::EventSink {
 public:
  // What the controllers show when a turn is handed over, to hold against the core.
  struct View {
    int seat = -1;
    std::array<std::array<int, core::kPawns>, core::kMaxSeats> route{};
    std::array<std::array<int, core::kPawns>, core::kMaxSeats> partner{};
    std::array<int, core::kMaxSeats> pawnsHome{};
    std::array<bool, core::kMaxSeats> canEnterHome{};
    int botCounter = 0;
    friend bool operator==(const View&, const View&) = default;
  };

  // The script's values must outlive the check (the session's bot script does).
  CoreCheck(const core::Board& board, const core::MatchSetup& setup);
  CoreCheck(const CoreCheck&) = delete;
  CoreCheck& operator=(const CoreCheck&) = delete;

  core::MatchFlow& flow() { return flow_; }
  const core::MatchFlow& flow() const { return flow_; }

  // Told of every disagreement between the controllers and the core (besides the log).
  using Observer = std::function<void(const std::string&)>;
  void OnDisagreement(Observer observer) { observers_.push_back(std::move(observer)); }
  int disagreements() const { return disagreements_; }
  const std::string& firstDisagreement() const { return first_; }
  // The core's room digest at each of its hand-overs, in order.
  const std::vector<std::uint64_t>& digests() const { return digests_; }

  // What the controllers do, as it happens.
  void FirstTurn();
  void LocalRoll(int seat, int value);
  void BotRoll(int seat, int value);
  void RollShown(int seat, int value);
  void PawnWalks(int seat, int pawn, int walk, bool local);
  // A pawn's walk ended on its square; true when it was the end of a move the core walked.
  void Landed(int seat, int pawn);
  void TurnEndDue();
  void LocalTimerExpired();
  void Departed(int seat);
  void RemoteFinish(int seat);
  // The controllers handed the turn over in this state.
  void HandedOver(const View& controllers);
  // Board positions put in place directly (tools and tests), before or between turns.
  void Resync(const View& controllers, const std::vector<std::vector<std::uint8_t>>& squares);

  // The controllers and the core part ways: logged as critical, and told to the observers.
  void Disagree(const std::string& what);

  // core::Scheduler
  void ScheduleBotRoll(float delay) override;
  void ScheduleBotMove(int seat, int pawn, float delay) override;
  void RollStarted(int seat, int value) override;
  void MoveStarted(int seat, int pawn, int walk, bool fromYard) override;
  void ScheduleTurnEnd() override;
  // core::EventSink
  void On(const core::Event& event) override;

 private:
  View CoreView(int seat) const;

  core::MatchFlow flow_;
  // What the core asked for and the controllers have yet to do.
  int botRolls_ = 0;
  std::optional<std::pair<int, int>> botMove_;  // seat, pawn
  std::optional<std::pair<int, int>> roll_;     // seat, value
  struct Walk {
    int seat, pawn, walk;
  };
  std::optional<Walk> move_;     // started by the core, not yet by the controllers
  std::optional<Walk> walking_;  // started by both, not yet landed
  int turnEnds_ = 0;
  std::vector<View> handOvers_;  // the core's, not yet matched by the controllers'
  std::vector<std::uint64_t> digests_;
  std::vector<Observer> observers_;
  int disagreements_ = 0;
  std::string first_;
};

}  // namespace kestrova::rules
