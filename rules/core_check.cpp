/*
 * Runs a MatchFlow beside the match's controllers and reports where the two differ. The object is
 * the flow's own scheduler and event sink: it records the flow's requests instead of timing them,
 * and the controllers' calls then claim those requests and compare seats, pawns and values.
 * Hand-overs are queued as snapshots and compared in order. A difference is reported without
 * stopping the match.
 */
#include "rules/core_check.h"

#include <spdlog/spdlog.h>

#include <sstream>

namespace kestrova::rules {
namespace {

// An index followed by + names the partner, and c after a home count means the seat may enter its
// home column: "12+2" is a pawn at index 12 paired with pawn 2, "1c" one pawn home with the flag
// set.
std::string Describe(const CoreCheck::View& v, int seats) {
  std::ostringstream out;
  out << "seat " << v.seat << " pawns";
  for (int s = 0; s < seats; ++s) {
    out << " |";
    for (int p = 0; p < core::kPawns; ++p) {
      out << " " << v.route[s][p];
      if (v.partner[s][p] >= 0) out << "+" << v.partner[s][p];
    }
  }
  out << " | home";
  for (int s = 0; s < seats; ++s) out << " " << v.pawnsHome[s] << (v.canEnterHome[s] ? "c" : "");
  out << " | script " << v.botCounter;
  return out.str();
}

}  // namespace

CoreCheck::CoreCheck(const core::Board& board, const core::MatchSetup& setup)
    : flow_(board, setup, *this, *this) {}

void CoreCheck::Disagree(const std::string& what) {
  // Only the first difference is kept in first_, as later ones may merely follow from it; each one
  // is still logged and passed to the observers.
  if (disagreements_++ == 0) first_ = what;
  spdlog::critical("the rule core and the match disagree: {}", what);
  for (const auto& observer : observers_) observer(what);
}

// --- what the core asks for ---------------------------------------------------------------------

void CoreCheck::ScheduleBotRoll(float) {
  // The delay is dropped because the controllers keep the time; the count lets BotRoll tell a due
  // roll from one the flow never asked for.
  ++botRolls_;
}

void CoreCheck::ScheduleBotMove(int seat, int pawn, float) {
  botMove_ = {seat, pawn};
}

void CoreCheck::RollStarted(int seat, int value) {
  roll_ = {seat, value};
}

void CoreCheck::MoveStarted(int seat, int pawn, int walk, bool) {
  move_ = Walk{seat, pawn, walk};
}

void CoreCheck::ScheduleTurnEnd() {
  ++turnEnds_;
}

void CoreCheck::On(const core::Event& event) {
  if (event.kind != core::Event::Kind::HandOver) return;
  // The snapshot is taken inside the event, since the flow may change the position again before
  // the controllers report their side to HandedOver.
  handOvers_.push_back(CoreView(event.seat));
  digests_.push_back(flow_.RoomDigest());
}

CoreCheck::View CoreCheck::CoreView(int seat) const {
  const core::Position& p = flow_.position();
  View v;
  v.seat = seat;
  for (int s = 0; s < p.seats; ++s) {
    for (int pawn = 0; pawn < core::kPawns; ++pawn) {
      v.route[s][pawn] = p.route[s][pawn];
      v.partner[s][pawn] = p.partner[s][pawn];
    }
    v.pawnsHome[s] = p.pawnsHome[s];
    v.canEnterHome[s] = p.canEnterHome[s];
  }
  v.botCounter = flow_.botCounter();
  return v;
}

// --- what the controllers do --------------------------------------------------------------------

void CoreCheck::FirstTurn() {
  flow_.StartFirstTurn();
}

void CoreCheck::LocalRoll(int seat, int value) {
  if (!flow_.LocalMayRoll()) {
    Disagree("seat " + std::to_string(seat) + " rolled " + std::to_string(value) +
             " while the core has its dice still");
    return;
  }
  // Cleared first, so that a roll found after the call can only have been started by it.
  roll_.reset();
  flow_.LocalRoll(value);
  if (!roll_ || roll_->first != seat || roll_->second != value)
    Disagree("the local roll of " + std::to_string(value) + " did not start in the core");
  roll_.reset();
}

void CoreCheck::BotRoll(int seat, int value) {
  if (botRolls_ == 0) {
    Disagree("computer seat " + std::to_string(seat) + " rolled without a roll due in the core");
    return;
  }
  --botRolls_;
  roll_.reset();
  flow_.BotRollDue();
  // BotRollDue takes no value: the flow reads its own roll from the script, so a mismatch here can
  // reveal that the two sides read different entries.
  if (!roll_ || roll_->first != seat || roll_->second != value)
    Disagree("computer seat " + std::to_string(seat) + " rolled " + std::to_string(value) +
             ", the core " +
             (roll_ ? std::to_string(roll_->second) + " for seat " + std::to_string(roll_->first)
                    : std::string("nothing")));
  roll_.reset();
}

void CoreCheck::RollShown(int seat, int value) {
  // An unclaimed older move is dropped first; one that the flow starts while handling this roll
  // stays in move_ for PawnWalks.
  move_.reset();
  flow_.RollShown(seat, value);
}

void CoreCheck::PawnWalks(int seat, int pawn, int walk, bool local) {
  // The flow may have started this move already. If not, a local walk is passed on as a tap, and a
  // scheduled computer move is declared due; each is tried only while move_ is empty, so one walk
  // does not start two moves.
  if (!move_ && local) flow_.LocalTapPawn(pawn);
  if (!move_ && botMove_ && botMove_->first == seat) {
    if (botMove_->second != pawn)
      Disagree("computer seat " + std::to_string(seat) + " moves pawn " + std::to_string(pawn) +
               ", the core chose pawn " + std::to_string(botMove_->second));
    botMove_.reset();
    // The controllers' pawn is passed on even if the core chose another, so the flow is asked to
    // follow the match after reporting the difference.
    flow_.BotMoveDue(seat, pawn);
  }
  if (!move_) {
    Disagree("seat " + std::to_string(seat) + " moves pawn " + std::to_string(pawn) + " by " +
             std::to_string(walk) + " without a move in the core");
    return;
  }
  if (move_->seat != seat || move_->pawn != pawn || move_->walk != walk)
    Disagree("seat " + std::to_string(seat) + " moves pawn " + std::to_string(pawn) + " by " +
             std::to_string(walk) + ", the core seat " + std::to_string(move_->seat) + " pawn " +
             std::to_string(move_->pawn) + " by " + std::to_string(move_->walk));
  walking_ = move_;
  move_.reset();
}

void CoreCheck::Landed(int seat, int pawn) {
  // Only the pawn recorded for the open walk counts; a landing of any other pawn, such as a pair's
  // partner, is ignored. Clearing walking_ makes a repeated report harmless too.
  if (!walking_ || walking_->seat != seat || walking_->pawn != pawn) return;
  walking_.reset();
  flow_.Landed(seat, pawn);
}

void CoreCheck::TurnEndDue() {
  if (turnEnds_ == 0) {
    Disagree("a turn ended after its pause without one due in the core");
    return;
  }
  --turnEnds_;
  flow_.TurnEndDue();
}

void CoreCheck::LocalTimerExpired() {
  flow_.LocalTimerExpired();
}

void CoreCheck::Departed(int seat) {
  flow_.Depart(seat);
}

void CoreCheck::RemoteFinish(int seat) {
  flow_.RemoteFinish(seat);
}

void CoreCheck::HandedOver(const View& controllers) {
  const int seats = flow_.position().seats;
  if (handOvers_.empty()) {
    Disagree("the match handed over (" + Describe(controllers, seats) + "), the core did not");
    return;
  }
  // The oldest queued hand-over belongs to this report. It is copied because the erase below would
  // invalidate a reference to it.
  const View ours = handOvers_.front();
  handOvers_.erase(handOvers_.begin());
  if (ours != controllers)
    Disagree("at a hand-over the match shows " + Describe(controllers, seats) + ", the core " +
             Describe(ours, seats));
}

// Replaces the flow's board with the controllers', so that one difference is not reported again at
// later hand-overs. The flow's turn state and script position stay as they are.
void CoreCheck::Resync(const View& controllers,
                       const std::vector<std::vector<std::uint8_t>>& squares) {
  core::Position& p = flow_.position();
  const core::Board& board = flow_.board();
  for (auto& square : p.squares) square = core::Square{};
  for (int s = 0; s < p.seats; ++s) {
    for (int pawn = 0; pawn < core::kPawns; ++pawn) {
      p.route[s][pawn] = static_cast<std::int8_t>(controllers.route[s][pawn]);
      p.partner[s][pawn] = static_cast<std::int8_t>(controllers.partner[s][pawn]);
    }
    p.pawnsHome[s] = static_cast<std::uint8_t>(controllers.pawnsHome[s]);
    p.canEnterHome[s] = controllers.canEnterHome[s];
  }
  for (const auto& order : squares) {
    if (order.empty()) continue;
    // Each list holds pawn ids in order of arrival, and its first pawn's route index, already
    // written above, tells which square it describes. For {5, 2}, seat 1's pawn 1 locates the
    // square and is added before seat 0's pawn 2. A list whose first pawn is in its yard is
    // skipped.
    const int q = p.SquareOf(board, core::SeatOf(order.front()), core::PawnOf(order.front()));
    if (q < 0) continue;
    for (std::uint8_t id : order) p.squares[q].Add(id);
  }
}

}  // namespace kestrova::rules
