// The rule core of a running match scene: the match's MatchFlow, with the scheduler and event
// sink through which the controllers drive it. The controllers tell it every roll, tap, timed
// step, landing and room event; it answers with what the core decided (a roll's decision, the
// walk of a move, a landing's outcome) and keeps what the match controller has to show (match
// notes). Where the board shown and the core part ways at a hand-over, the device says so
// loudly. It can also keep the core's room digest at every hand-over, which every device of a
// match must share.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "rules/core/flow.h"

namespace kestrova::rules {

class MatchCore final : public core::Scheduler, public core::EventSink {
 public:
  // What the controllers show when a turn is handed over, to hold against the core.
  struct View {
    int seat = -1;
    std::array<std::array<int, core::kPawns>, core::kMaxSeats> route{};
    std::array<std::array<int, core::kPawns>, core::kMaxSeats> partner{};
    std::array<std::uint8_t, core::kMaxSeats> mainMask{};  // bit p: pawn p leads its pair
    std::array<int, core::kMaxSeats> pawnsHome{};
    std::array<bool, core::kMaxSeats> canEnterHome{};
    friend bool operator==(const View&, const View&) = default;
  };

  // The script's values must outlive the check (the session's bot script does).
  MatchCore(const core::Board& board, const core::MatchSetup& setup);
  MatchCore(const MatchCore&) = delete;
  MatchCore& operator=(const MatchCore&) = delete;

  core::MatchFlow& flow() { return flow_; }
  const core::MatchFlow& flow() const { return flow_; }

  // What the match controller shows of the flow: turns begun and handed over, the timer's end,
  // finishes, departures and the end, in the order the core reported them. Kept only once the
  // match controller follows the core.
  struct MatchNote {
    core::Event event;
    bool ranked = false;  // a Finish: a place given by the board position at a match's end
  };
  void FollowMatch() { followed_ = true; }
  std::optional<MatchNote> TakeMatchNote();

  int disagreements() const { return disagreements_; }
  const std::string& firstDisagreement() const { return first_; }
  // Keep the room digest and the script position at every hand-over from now on.
  void KeepDigests() { keepDigests_ = true; }
  // The core's room digest at each of its hand-overs, in order, once kept.
  const std::vector<std::uint64_t>& digests() const { return digests_; }
  // The bot script's position at each of the core's hand-overs, in order.
  const std::vector<int>& handOverScripts() const { return scripts_; }

  // What the core decided when a roll was shown, for the controllers to carry out.
  struct RollDecision {
    enum class Kind : std::uint8_t {
      NotPlayed,  // not the current seat's own dice, or a remote player's roll: only shown
      Choose,     // the local player taps one of `legal`
      Move,       // `move` walks at once
      BotMove,    // the computer's `move` (its pawn) walks after `delay`
      ThirdSix,   // the turn ends after its pause
      NoMove,     // no pawn may play it: the turn ends after its pause
    };
    Kind kind = Kind::NotPlayed;
    std::uint8_t legal = 0;  // the seat's pawns that may play the roll
    int pawn = -1;           // BotMove: the computer's pawn
    float delay = 0.f;
  };
  // A move the core started: the pawn that walks (a pair's non-main pawn), by how many squares,
  // and the roll it plays (before a pair's halving).
  struct Walk {
    int seat = -1, pawn = -1, walk = 0, rolled = 0;
  };
  // A landing's board events, held without an allocation: at most every other pawn captured,
  // and a pair formed or broken, and the pawn home.
  struct LandingEvents {
    std::array<core::Event, 4 * core::kMaxSeats + 2> items{};
    std::size_t count = 0;
    void push_back(const core::Event& e) {
      if (count < items.size()) items[count++] = e;
    }
    const core::Event* begin() const { return items.data(); }
    const core::Event* end() const { return items.data() + count; }
  };
  // What a landing made of the move, besides the board events it reported.
  struct LandingOutcome {
    bool ruled = false;      // the landing was judged (not a pair's non-main pawn's)
    bool seatDone = false;   // it brought home the seat's last pawn needed
    bool finished = false;   // and the seat finished with it here
    bool extraRoll = false;  // it rolls again
    bool turnEnds = false;   // the turn ends after its pause
    LandingEvents events;    // captures, pairs formed or broken, pawns home, in order
  };

  // What the controllers do, as it happens; each tells the core first and returns what the
  // core made of it.
  void FirstTurn();
  // The local dice was tapped: whether the core let it roll.
  bool LocalRoll(int seat, int value);
  // A computer's roll is due: its value, or nothing when the core has none due.
  std::optional<int> BotRollDue(int seat);
  // The delay of the computer's roll the core asked for at its turn or extra roll.
  std::optional<float> TakeBotRoll();
  RollDecision RollShown(int seat, int value);
  // The local player tapped the pawn: the move the core started, if any.
  std::optional<Walk> LocalTap(int pawn);
  // The computer's move after its delay.
  std::optional<Walk> BotMoveDue(int seat, int pawn);
  // A remote player's roll and move, judged by the core.
  core::Verdict RemoteRoll(int seat, int value);
  core::Verdict RemoteMove(int seat, int pawn, int rolled, std::optional<Walk>* started);
  // The move's started walk, for a move decided at the roll (RollDecision::Kind::Move).
  std::optional<Walk> TakeMove();
  // A pawn of the walking move arrived: the first of a pair's two lands the move in the core;
  // each gets what its own landing made happen.
  LandingOutcome Landed(int seat, int pawn);
  void TurnEndDue();
  void LocalTimerExpired();
  void Departed(int seat);
  void RemoteFinish(int seat);
  // The controllers handed the turn over in this state.
  void HandedOver(const View& controllers);
  // Board positions put in place directly (tools and tests), before or between turns.
  void Resync(const View& controllers, const std::vector<std::vector<std::uint8_t>>& squares);

  // The controllers and the core part ways: logged as critical and counted.
  void Disagree(const std::string& what);

  // core::Scheduler
  void ScheduleBotRoll(float delay) override;
  void ScheduleBotMove(int seat, int pawn, float delay) override;
  void RollStarted(int seat, int value) override;
  void MoveStarted(int seat, int pawn, int walk, bool fromYard) override;
  void ScheduleTurnEnd() override;
  void Landing(int seat, int pawn) override;
  // core::EventSink
  void On(const core::Event& event) override;

 private:
  View CoreView(int seat) const;

  core::MatchFlow flow_;
  // What the core asked for and the controllers have yet to do.
  std::vector<float> botRolls_;                 // delays, in the order asked
  std::optional<std::pair<int, int>> botMove_;  // seat, pawn
  float botMoveDelay_ = 0.f;
  std::optional<std::pair<int, int>> roll_;  // seat, value
  std::optional<Walk> move_;                 // started by the core, not yet by the controllers
  std::optional<Walk> walking_;              // started by both, not yet landed
  int walkingPartner_ = -1;                  // the walking pair's other pawn
  int lastRolled_ = 0;                       // the roll of the core's last move event
  bool turnEndAsked_ = false;
  bool thirdSix_ = false;
  // The landings of the arriving move, per pawn, as the core judged them; a pair's second pawn
  // takes its own when it arrives.
  std::array<LandingOutcome, core::kPawns> landings_{};
  int landingSeat_ = -1;
  int landingPawn_ = -1;  // whose landing the core reports now; -1 outside a landing
  std::optional<std::pair<int, int>> pending_;  // seat, pawn: landed in the core, not yet here
  int turnEnds_ = 0;
  std::vector<View> handOvers_;  // the core's, not yet matched by the controllers'
  std::vector<std::uint64_t> digests_;
  std::vector<int> scripts_;
  bool keepDigests_ = false;
  bool followed_ = false;
  std::deque<MatchNote> notes_;
  int disagreements_ = 0;
  std::string first_;
};

}  // namespace kestrova::rules
