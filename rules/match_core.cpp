/*
 * Runs the rule core beside the board's controllers, turns its callbacks into answers they can
 * collect, and checks that both sides agree. A controller calls in, flow_ applies the rules and
 * calls back here, and the callbacks fill slots such as roll_, move_ and landings_, which are then
 * read and returned. Slots are cleared before such a call so that an old answer is not taken for a
 * new one. A move runs from MoveStarted through TakeMove to Landed. Hand-overs are compared
 * through a queue of snapshots, and a mismatch is logged while play goes on.
 */
#include "rules/match_core.h"

#include <spdlog/spdlog.h>

#include <sstream>

namespace kestrova::rules {
namespace {

// Formats a view for the log. A pawn shown as 12+3 is at route index 12, paired with pawn 3; under
// home, 2c means two pawns home and canEnterHome set.
std::string Describe(const MatchCore::View& v, int seats) {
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
  return out.str();
}

}  // namespace

MatchCore::MatchCore(const core::Board& board, const core::MatchSetup& setup)
    : flow_(board, setup, *this, *this) {}

void MatchCore::Disagree(const std::string& what) {
  // first_ keeps the earliest message, while the counter covers them all.
  if (disagreements_++ == 0) first_ = what;
  spdlog::critical("the rule core and the match disagree: {}", what);
}

// --- what the core asks for ---------------------------------------------------------------------

void MatchCore::ScheduleBotRoll(float delay) {
  // Bot rolls queue up and TakeBotRoll hands them out oldest first, whereas a bot move has a
  // single slot that a later request overwrites.
  botRolls_.push_back(delay);
}

void MatchCore::ScheduleBotMove(int seat, int pawn, float delay) {
  botMove_ = {seat, pawn};
  botMoveDelay_ = delay;
}

void MatchCore::RollStarted(int seat, int value) {
  roll_ = {seat, value};
}

void MatchCore::MoveStarted(int seat, int pawn, int walk, bool) {
  // The roll is the one On stored from the latest Move event, so that event has to come before
  // this call.
  move_ = Walk{seat, pawn, walk, lastRolled_};
}

// Recorded for three readers: turnEnds_ counts the ends TurnEndDue may still carry out,
// turnEndAsked_ tells RollShown that the roll led to no move, and an open landing is marked as
// ending the turn.
void MatchCore::ScheduleTurnEnd() {
  ++turnEnds_;
  turnEndAsked_ = true;
  if (landingPawn_ >= 0) landings_[static_cast<std::size_t>(landingPawn_)].turnEnds = true;
}

// Opens a fresh outcome for one pawn. Events are credited to it until another Landing opens or
// Landed closes it. The slots are indexed by pawn alone, so they serve one seat's move at a time.
void MatchCore::Landing(int seat, int pawn) {
  landingSeat_ = seat;
  landingPawn_ = pawn;
  auto& landing = landings_[static_cast<std::size_t>(pawn)];
  landing = LandingOutcome{};
  // As the core's landing: a pair's non-main pawn only arrives, its main pawn's landing rules.
  const core::Position& p = flow_.position();
  landing.ruled = p.route[seat][pawn] >= 0 && !(p.paired(seat, pawn) && !p.isMain(seat, pawn));
  turnEndAsked_ = false;
}

std::optional<MatchCore::MatchNote> MatchCore::TakeMatchNote() {
  if (notes_.empty()) return std::nullopt;
  MatchNote note = notes_.front();
  notes_.pop_front();
  return note;
}

void MatchCore::On(const core::Event& event) {
  using K = core::Event::Kind;
  switch (event.kind) {
    case K::TurnStart:
    case K::HandOver:
    case K::TimerExpired:
    case K::Finish:
    case K::Departure:
    case K::End:
      if (followed_) notes_.push_back({event, event.kind == K::Finish && event.value == 1});
      break;
    default:
      break;
  }
  switch (event.kind) {
    case K::Move:
      lastRolled_ = event.value;
      break;
    case K::Capture:
    case K::PairFormed:
    case K::PairBroken:
    case K::PawnHome:
      if (landingPawn_ >= 0) {
        auto& landing = landings_[static_cast<std::size_t>(landingPawn_)];
        landing.events.push_back(event);
        // The event's value is the seat's total of pawns home, compared with what the match
        // requires.
        if (event.kind == K::PawnHome && event.value >= flow_.position().pawnsNeeded())
          landing.seatDone = true;
      }
      break;
    case K::ExtraRoll:
      if (landingPawn_ >= 0) landings_[static_cast<std::size_t>(landingPawn_)].extraRoll = true;
      break;
    case K::ThirdSix:
      thirdSix_ = true;
      break;
    case K::Finish:
      // Only the landing's own seat finishes by it, not the seats ranked when the match then
      // ends for want of moves (value 1).
      if (landingPawn_ >= 0 && event.seat == landingSeat_ && event.value != 1) {
        auto& landing = landings_[static_cast<std::size_t>(landingPawn_)];
        // Copies seatDone, so PawnHome has to be reported before Finish within the same landing.
        landing.finished = landing.seatDone;
      }
      break;
    case K::HandOver:
      // The snapshot is taken now, because the core may have moved on by the time the controllers
      // reach this hand-over and call HandedOver.
      handOvers_.push_back(CoreView(event.seat));
      if (keepDigests_) {
        // Both lists grow together, so an index names the same hand-over in each.
        digests_.push_back(flow_.RoomDigest());
        scripts_.push_back(flow_.botCounter());
      }
      break;
    default:
      break;
  }
}

// Copies the core's position into the form the controllers also use. Seats beyond p.seats keep the
// View defaults.
MatchCore::View MatchCore::CoreView(int seat) const {
  const core::Position& p = flow_.position();
  View v;
  v.seat = seat;
  for (int s = 0; s < p.seats; ++s) {
    for (int pawn = 0; pawn < core::kPawns; ++pawn) {
      v.route[s][pawn] = p.route[s][pawn];
      v.partner[s][pawn] = p.partner[s][pawn];
    }
    v.mainMask[s] = p.mainMask[s];
    v.pawnsHome[s] = p.pawnsHome[s];
    v.canEnterHome[s] = p.canEnterHome[s];
  }
  return v;
}

// --- what the controllers do --------------------------------------------------------------------

void MatchCore::FirstTurn() {
  flow_.StartFirstTurn();
}

// Returns true only when the core answered through RollStarted with this same seat and value. A
// refused or different roll is logged as a disagreement.
bool MatchCore::LocalRoll(int seat, int value) {
  if (!flow_.LocalMayRoll()) {
    Disagree("seat " + std::to_string(seat) + " rolled " + std::to_string(value) +
             " while the core has its dice still");
    return false;
  }
  roll_.reset();
  flow_.LocalRoll(value);
  const bool started = roll_ && roll_->first == seat && roll_->second == value;
  if (!started)
    Disagree("the local roll of " + std::to_string(value) + " did not start in the core");
  roll_.reset();
  return started;
}

std::optional<float> MatchCore::TakeBotRoll() {
  if (botRolls_.empty()) return std::nullopt;
  const float delay = botRolls_.front();
  botRolls_.erase(botRolls_.begin());
  return delay;
}

std::optional<int> MatchCore::BotRollDue(int seat) {
  roll_.reset();
  flow_.BotRollDue();
  if (!roll_) return std::nullopt;  // its dice is hidden: the seat finished or left meanwhile
  // A wrong seat is only logged; the core's value is still returned.
  if (roll_->first != seat)
    Disagree("computer seat " + std::to_string(seat) + " rolls in the match, seat " +
             std::to_string(roll_->first) + " in the core");
  const int value = roll_->second;
  roll_.reset();
  return value;
}

// The flow is told of each roll shown, but a decision is worked out only for the current seat,
// when it is local or a bot and the value is 1 to 6. Otherwise the default decision comes back.
MatchCore::RollDecision MatchCore::RollShown(int seat, int value) {
  RollDecision d;
  const bool played = seat == flow_.current() && (seat == flow_.localSeat() || flow_.isBot(seat)) &&
                      value >= 1 && value <= 6;
  // Computed before flow_.RollShown, which may already act on the roll and change the position.
  if (played) d.legal = core::LegalPawns(flow_.board(), flow_.position(), seat, value);
  move_.reset();
  botMove_.reset();
  turnEndAsked_ = false;
  thirdSix_ = false;
  flow_.RollShown(seat, value);
  if (!played) return d;
  // The third six is tested first, so that it is not reported as NoMove if it also asked for the
  // turn's end. move_ and botMove_ stay set for TakeMove and BotMoveDue to use up.
  if (thirdSix_) {
    d.kind = RollDecision::Kind::ThirdSix;
  } else if (move_) {
    d.kind = RollDecision::Kind::Move;
  } else if (botMove_) {
    d.kind = RollDecision::Kind::BotMove;
    d.pawn = botMove_->second;
    d.delay = botMoveDelay_;
  } else if (turnEndAsked_) {
    d.kind = RollDecision::Kind::NoMove;
  } else {
    d.kind = RollDecision::Kind::Choose;
  }
  return d;
}

std::optional<MatchCore::Walk> MatchCore::TakeMove() {
  if (!move_) return std::nullopt;
  walking_ = move_;
  // Noted now because the landing may change the pairing; negative when the pawn walks alone.
  walkingPartner_ = flow_.position().partner[move_->seat][move_->pawn];
  move_.reset();
  return walking_;
}

std::optional<MatchCore::Walk> MatchCore::LocalTap(int pawn) {
  move_.reset();
  flow_.LocalTapPawn(pawn);
  return TakeMove();
}

std::optional<MatchCore::Walk> MatchCore::BotMoveDue(int seat, int pawn) {
  // The seat and pawn must be exactly those stored by ScheduleBotMove. Anything else is logged and
  // the core is not asked to move.
  if (!botMove_ || botMove_->first != seat || botMove_->second != pawn) {
    Disagree("computer seat " + std::to_string(seat) + " moves pawn " + std::to_string(pawn) +
             " without that move due in the core");
    return std::nullopt;
  }
  botMove_.reset();
  move_.reset();
  flow_.BotMoveDue(seat, pawn);
  return TakeMove();
}

core::Verdict MatchCore::RemoteRoll(int seat, int value) {
  return flow_.RemoteRoll(seat, value);
}

// The started pointer must not be null and is written on each call: it holds a walk only if the
// verdict is Applied.
core::Verdict MatchCore::RemoteMove(int seat, int pawn, int rolled, std::optional<Walk>* started) {
  move_.reset();
  const core::Verdict verdict = flow_.RemoteMove(seat, pawn, rolled);
  *started = verdict == core::Verdict::Applied ? TakeMove() : std::nullopt;
  return verdict;
}

MatchCore::LandingOutcome MatchCore::Landed(int seat, int pawn) {
  // The second pawn of a pair: its outcome was made when its partner landed and has been waiting
  // in its slot.
  if (pending_ && pending_->first == seat && pending_->second == pawn) {
    pending_.reset();
    return std::move(landings_[static_cast<std::size_t>(pawn)]);
  }
  // A pawn that is not part of the current walk gets an empty outcome, and the core is left alone.
  if (!walking_ || walking_->seat != seat || (walking_->pawn != pawn && walkingPartner_ != pawn))
    return LandingOutcome{};
  // The first of the move's pawns to arrive lands the whole move in the core (a pair's main
  // pawn, which walked first); its partner takes its own landing when it arrives.
  const Walk walk = *walking_;
  const int partner = walkingPartner_;
  flow_.Landed(walk.seat, walk.pawn);
  // Closes the landing, so that later events are no longer credited to this pawn.
  landingPawn_ = -1;
  walking_.reset();
  walkingPartner_ = -1;
  // Say pawn 2 was played with partner 0. If 0 arrives first, the core lands pawn 2's move, 0 gets
  // its own outcome and 2 becomes pending. A single pawn has partner -1, so nothing is left
  // pending.
  const int other = pawn == walk.pawn ? partner : walk.pawn;
  if (other >= 0) pending_ = {seat, other};
  // Moving empties the stored outcome; Landing writes a fresh one before the slot is filled again.
  return std::move(landings_[static_cast<std::size_t>(pawn)]);
}

void MatchCore::TurnEndDue() {
  // Each pause that runs out must match one ScheduleTurnEnd; an extra one is logged and not passed
  // on.
  if (turnEnds_ == 0) {
    Disagree("a turn ended after its pause without one due in the core");
    return;
  }
  --turnEnds_;
  flow_.TurnEndDue();
}

void MatchCore::LocalTimerExpired() {
  flow_.LocalTimerExpired();
}

void MatchCore::Departed(int seat) {
  flow_.Depart(seat);
}

void MatchCore::RemoteFinish(int seat) {
  flow_.RemoteFinish(seat);
}

// Uses up the oldest core snapshot for each hand-over of the match. Differences are logged, not
// corrected.
void MatchCore::HandedOver(const View& controllers) {
  const int seats = flow_.position().seats;
  if (handOvers_.empty()) {
    Disagree("the match handed over (" + Describe(controllers, seats) + "), the core did not");
    return;
  }
  const View ours = handOvers_.front();
  handOvers_.erase(handOvers_.begin());
  if (ours != controllers)
    Disagree("at a hand-over the match shows " + Describe(controllers, seats) + ", the core " +
             Describe(ours, seats));
}

// Overwrites the core's position with what the controllers show. Route and partner values are
// narrowed to eight bits, so they must lie within -128 to 127.
void MatchCore::Resync(const View& controllers,
                       const std::vector<std::vector<std::uint8_t>>& squares) {
  core::Position& p = flow_.position();
  const core::Board& board = flow_.board();
  // Emptied first, since the lists below only add pawns.
  for (auto& square : p.squares) square = core::Square{};
  for (int s = 0; s < p.seats; ++s) {
    for (int pawn = 0; pawn < core::kPawns; ++pawn) {
      p.route[s][pawn] = static_cast<std::int8_t>(controllers.route[s][pawn]);
      p.partner[s][pawn] = static_cast<std::int8_t>(controllers.partner[s][pawn]);
    }
    p.mainMask[s] = controllers.mainMask[s];
    p.pawnsHome[s] = static_cast<std::uint8_t>(controllers.pawnsHome[s]);
    p.canEnterHome[s] = controllers.canEnterHome[s];
  }
  for (const auto& order : squares) {
    if (order.empty()) continue;
    // The square is found through its first pawn's route, so the routes must be copied before
    // this. Each list must hold one square's pawns in the order to be kept; a pawn on no square
    // gives a negative index and its list is skipped.
    const int q = p.SquareOf(board, core::SeatOf(order.front()), core::PawnOf(order.front()));
    if (q < 0) continue;
    for (std::uint8_t id : order) p.squares[q].Add(id);
  }
}

}  // namespace kestrova::rules
