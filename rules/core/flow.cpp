#include "rules/core/flow.h"

#include <algorithm>
#include <utility>

namespace kestrova::rules::core {
namespace {

// The third six in a row in one turn ends it without a move.
constexpr int kSixesThatEndATurn = 3;
// The wait for a computer's roll or move when there is no bot script.
constexpr float kDelayWithoutScript = 2.f;

}  // namespace

MatchFlow::MatchFlow(const Board& board, const MatchSetup& setup, Scheduler& scheduler,
                     EventSink& sink)
    : board_(&board),
      scheduler_(&scheduler),
      sink_(&sink),
      position_(Position::Start(setup.mode, setup.seats, setup.slots)),
      script_(setup.script),
      seats_(setup.seats),
      local_(setup.localSeat),
      isBot_(setup.isBot),
      prizes_{setup.firstPlacePrize, setup.secondPlacePrize},
      endStuckMatches_(setup.endStuckMatches) {
  finishOrder_.fill(-1);
  leaveOnPassing_.fill(-1);
  for (int s = 0; s < seats_; ++s) active_[s] = diceShown_[s] = true;
  activeMask_ = static_cast<std::uint8_t>((1U << seats_) - 1);
  if (script_.delayCount > 0) botNext_ = 1 % script_.delayCount;
  activePlayers_ = seats_;
  current_ = seats_ > 0 ? ((setup.firstSeat % seats_) + seats_) % seats_ : 0;
  CheckPlayersIfShouldFinishGame();
}

void MatchFlow::Emit(Event::Kind kind, int seat, int value) {
  Event e;
  e.kind = kind;
  e.seat = static_cast<std::int8_t>(seat);
  e.value = static_cast<std::int8_t>(value);
  sink_->On(e);
}

void MatchFlow::SetInactive(int seat) {
  active_[seat] = false;
  activeMask_ = static_cast<std::uint8_t>(activeMask_ & ~(1U << seat));
}

int MatchFlow::localPlace() const {
  for (int i = 0; i < finishCount_; ++i)
    if (finishOrder_[i] == local_) return i + 1;
  return 0;
}

float MatchFlow::NextBotDelay(bool* present) const {
  *present = script_.delayCount > 0;
  if (!*present) return kDelayWithoutScript;
  return script_.delays[botNext_];
}

void MatchFlow::AdvanceBotCounter() {
  ++botCounter_;
  if (script_.delayCount > 0 && ++botNext_ == script_.delayCount) botNext_ = 0;
}

// --- turns ------------------------------------------------------------------------------------

void MatchFlow::StartFirstTurn() {
  if (finishWindowActive_ || allPlayersReady_) return;
  allPlayersReady_ = true;
  if (endStuckMatches_) {
    FinishSeatsAlreadyHome();
    if (finishWindowActive_ || EndIfNoMoves()) return;
  }
  SetTurn();
}

void MatchFlow::SetTurn() {
  Emit(Event::Kind::TurnStart, current_);
  remoteNext_ = RemoteNext::HandOver;
  if (current_ != local_ && !isBot_[current_]) {
    sixes_ = 0;
    remoteNext_ = RemoteNext::Roll;
  }
  if (current_ == local_) {
    sixes_ = 0;
    diceShot_ = false;
    EnableShot(local_);
  } else if (isBot_[current_]) {
    BotTurn(true);
  }
  // A remote human's own device plays its turn.
}

void MatchFlow::EnableShot(int diceSeat) {
  // Whatever dice is meant, a computer's turn gets its next roll from the script.
  if (isBot_[current_]) {
    BotTurn(false);
    return;
  }
  if (diceSeat == local_) localDiceRollable_ = true;
}

void MatchFlow::BotTurn(bool first) {
  if (first) sixes_ = 0;
  bool present = false;
  const float delay = NextBotDelay(&present);
  scheduler_->ScheduleBotRoll(delay);
  AdvanceBotCounter();
}

void MatchFlow::BotRollDue() {
  int value = 1 + botCounter_ % 6;  // only without a script, the same on every device
  if (script_.delayCount > 0 && script_.diceCount == script_.delayCount)
    value = script_.diceValues[botNext_];
  nextShotPossible_ = false;
  // A hidden dice (its seat has finished or left) never ends its animation.
  if (diceShown_[current_]) scheduler_->RollStarted(current_, value);
}

void MatchFlow::LocalRoll(int value) {
  if (!LocalMayRoll()) return;
  nextShotPossible_ = false;
  localDiceRollable_ = false;
  scheduler_->RollStarted(local_, value);
}

void MatchFlow::RollShown(int seat, int value) {
  if (value < 1 || value > 6) return;
  Emit(Event::Kind::Roll, seat, value);
  // Only a roll of the current seat's own dice is played; a remote human's is only shown.
  if (seat != current_) return;
  if (seat == local_ || isBot_[current_]) HighlightPawnsToMove(value);
}

void MatchFlow::HighlightPawnsToMove(int value) {
  steps_ = value;
  const bool bot = isBot_[current_];
  if (value == 6) {
    nextShotPossible_ = true;
    if (++sixes_ == kSixesThatEndATurn) {
      nextShotPossible_ = false;
      Emit(Event::Kind::ThirdSix, current_, value);
      scheduler_->ScheduleTurnEnd();
      return;
    }
  } else {
    sixes_ = 0;
    nextShotPossible_ = false;
  }
  const std::uint8_t legal = LegalPawns(*board_, position_, current_, value);
  if (!bot) localHighlighted_ = static_cast<std::uint8_t>(localHighlighted_ | legal);
  int count = 0;
  int last = -1;
  for (int p = 0; p < kPawns; ++p) {
    if (!((legal >> p) & 1U)) continue;
    ++count;
    last = p;
  }
  if (count == 2 && position_.paired(current_, last)) {
    // The two legal pawns are one pair: it moves at once.
    Play(ThroughNonMain(position_, current_, last), false);
  } else if (count == 1) {
    Play(last, false);
  } else if (count > 1) {
    if (!bot) return;  // the local player taps one of the highlighted pawns
    const int best = BestPawn(*board_, position_, current_, legal, value);
    Play(ThroughNonMain(position_, current_, best), true);
  } else {
    Emit(Event::Kind::NoMove, current_, value);
    scheduler_->ScheduleTurnEnd();
  }
}

void MatchFlow::Play(int pawn, bool delay) {
  if (!isBot_[current_]) {
    Move(current_, pawn, true);
  } else if (!delay) {
    Move(current_, pawn, false);
  } else {
    bool present = false;
    scheduler_->ScheduleBotMove(current_, pawn, NextBotDelay(&present));
  }
}

void MatchFlow::BotMoveDue(int seat, int pawn) {
  AdvanceBotCounter();
  Move(seat, pawn, false);
}

void MatchFlow::LocalTapPawn(int pawn) {
  if (pawn < 0 || pawn >= kPawns || !((LocalTappablePawns() >> pawn) & 1U)) return;
  Move(local_, ThroughNonMain(position_, local_, pawn), true);
}

void MatchFlow::Move(int seat, int pawn, bool local) {
  const int rolled = steps_;
  if (position_.paired(seat, pawn)) steps_ /= 2;
  const int walk = steps_;
  if (local) {
    diceShot_ = true;
    localHighlighted_ = 0;
  }
  const bool fromYard = position_.route[seat][pawn] < 0;
  if (fromYard) {
    // Progress: a pawn leaving its yard for the first time in the match.
    const auto bit = static_cast<std::uint16_t>(1U << (seat * kPawns + pawn));
    if (!(leftYard_ & bit)) turnsWithoutProgress_ = 0;
    leftYard_ = static_cast<std::uint16_t>(leftYard_ | bit);
  }
  StartMove(*board_, position_, seat, pawn, rolled, walk, local, *sink_);
  scheduler_->MoveStarted(seat, pawn, walk, fromYard);
}

void MatchFlow::Landed(int seat, int pawn) {
  // The partner's walk started first, so it lands first.
  const int partner = position_.partner[seat][pawn];
  if (partner >= 0) {
    scheduler_->Landing(seat, partner);
    const Landing first = Land(*board_, position_, seat, partner, *sink_);
    AfterLanding(seat, partner, first);
  }
  scheduler_->Landing(seat, pawn);
  const Landing landing = Land(*board_, position_, seat, pawn, *sink_);
  AfterLanding(seat, pawn, landing);
  if (remoteNext_ == RemoteNext::Walk && seat == current_) {
    // As on the sender: another roll after a six, a capture or a pawn brought home, unless that
    // pawn was the seat's last one needed.
    const bool done = position_.pawnsHome[seat] >= position_.pawnsNeeded();
    remoteNext_ = nextShotPossible_ && !done ? RemoteNext::Roll : RemoteNext::HandOver;
  }
  // No pawn walks any more: the match may have come to a standstill.
  if (endStuckMatches_ && allPlayersReady_) EndIfNoMoves();
}

void MatchFlow::AfterLanding(int seat, int pawn, const Landing& landing) {
  if (!landing.ruled) return;
  if (landing.reachedFinal) turnsWithoutProgress_ = 0;
  if (landing.captured) nextShotPossible_ = true;
  // Whose move this was is the pawn's own seat, not whichever seat is current by now.
  const bool botMove = isBot_[seat];
  const bool myTurn = position_.myTurn(seat, pawn);
  if (landing.reachedFinal) {
    if (landing.seatDone) {
      // Only the seat's own device (every device, for a computer) decides that it finished.
      if (myTurn || botMove) FinishedGame();
      return;
    }
    nextShotPossible_ = true;  // a pawn brought home earns another roll
  }
  const bool decides = myTurn ? (diceShot_ || botMove) : botMove;
  if (!decides || !landing.flag) return;
  if (!nextShotPossible_) {
    scheduler_->ScheduleTurnEnd();
  } else {
    Emit(Event::Kind::ExtraRoll, current_);
    EnableShot(seat);
  }
}

void MatchFlow::TurnEndDue() {
  SendFinishTurn();
}

void MatchFlow::LocalTimerExpired() {
  if (finishWindowActive_ || current_ != local_) return;
  Emit(Event::Kind::TimerExpired, current_);
  SendFinishTurn();
}

void MatchFlow::SendFinishTurn() {
  if (finishWindowActive_ || activePlayers_ < 2) return;
  if (isBot_[current_]) {
    Emit(Event::Kind::HandOver, current_);
    SetCurrentPlayerIndex(current_);
    if (!TurnHandedOver()) SetTurn();
    return;
  }
  if (current_ != local_) return;  // a remote human's device ends its own turn
  Emit(Event::Kind::HandOver, current_);
  SetCurrentPlayerIndex(local_);
  if (!TurnHandedOver()) SetTurn();
  SetOpponentTurn();
}

bool MatchFlow::TurnHandedOver() {
  ++turnsWithoutProgress_;
  if (!endStuckMatches_) return false;
  if (finishWindowActive_) return true;
  if (turnsWithoutProgress_ >= kTurnsWithoutProgressPerSeat * seats_ && activePlayers_ >= 2) {
    EndWithoutFinish(Ending::NoProgress);
    return true;
  }
  return EndIfNoMoves();
}

bool MatchFlow::EndIfNoMoves() {
  if (finishWindowActive_) return true;
  // Nothing this device may learn later than another: pawns of a departed seat leave the board
  // only when the turn passes it.
  if (activePlayers_ < 2 || leaveOnPassingCount_ > 0) return false;
  std::uint8_t playing = 0;
  int count = 0;
  for (int s = 0; s < seats_; ++s) {
    if (!active_[s] || finished_[s]) continue;
    playing = static_cast<std::uint8_t>(playing | (1U << s));
    ++count;
  }
  if (count < 2 || AnySeatCanMove(*board_, position_, playing)) return false;
  EndWithoutFinish(Ending::NoMoves);
  return true;
}

void MatchFlow::EndWithoutFinish(Ending why) {
  if (finishWindowActive_) return;
  // The seats still playing by pawns home, then squares advanced, then seat order.
  std::array<std::int8_t, kMaxSeats> order{};
  std::array<int, kMaxSeats> home{};
  std::array<int, kMaxSeats> advanced{};
  int count = 0;
  for (int s = 0; s < seats_; ++s) {
    if (!active_[s] || finished_[s]) continue;
    for (int p = 0; p < kPawns; ++p) {
      const int r = position_.route[s][p];
      if (r < 0) continue;
      advanced[s] += r + 1;
      home[s] += r == kRouteLength - 1 ? 1 : 0;
    }
    order[count++] = static_cast<std::int8_t>(s);
  }
  const auto before = [&](int a, int b) {
    if (home[a] != home[b]) return home[a] > home[b];
    if (advanced[a] != advanced[b]) return advanced[a] > advanced[b];
    return a < b;
  };
  for (int i = 1; i < count; ++i)
    for (int j = i; j > 0 && before(order[j], order[j - 1]); --j) std::swap(order[j], order[j - 1]);
  ending_ = why;
  SetOpponentTurn();
  for (int i = 0; i < count; ++i) RecordPlace(order[i]);
  ShowGameFinishWindow();
}

void MatchFlow::RecordPlace(int seat) {
  // Every device ranks the same board the same way: nothing is sent.
  activePlayers_ -= 1;
  finishOrder_[finishCount_++] = static_cast<std::int8_t>(seat);
  const int place = finishCount_;
  SetInactive(seat);
  finished_[seat] = true;
  diceShown_[seat] = false;
  Event e;
  e.kind = Event::Kind::Finish;
  e.seat = static_cast<std::int8_t>(seat);
  e.value = 1;
  e.place = static_cast<std::int8_t>(place);
  e.prize = place == 1 ? prizes_[0] : place == 2 ? prizes_[1] : 0;
  sink_->On(e);
  if (seat == local_) iFinished_ = true;
}

void MatchFlow::FinishSeatsAlreadyHome() {
  // A position set up with a seat's pawns home: that seat has finished, in seat order.
  bool any = false;
  for (int s = 0; s < seats_; ++s) {
    if (!active_[s] || finished_[s]) continue;
    int home = 0;
    for (int p = 0; p < kPawns; ++p) home += position_.route[s][p] == kRouteLength - 1 ? 1 : 0;
    position_.pawnsHome[s] = static_cast<std::uint8_t>(std::max<int>(position_.pawnsHome[s], home));
    if (home < position_.pawnsNeeded()) continue;
    RecordPlace(s);
    any = true;
  }
  if (!any) return;
  if (!active_[current_]) SetCurrentPlayerIndex(current_);
  CheckPlayersIfShouldFinishGame();
}

void MatchFlow::SetOpponentTurn() {
  sixes_ = 0;
  diceShot_ = false;
  localDiceRollable_ = false;
  localHighlighted_ = 0;
}

void MatchFlow::SetCurrentPlayerIndex(int from) {
  if (seats_ == 0) return;
  int next = from >= 0 && from < seats_ ? from : 0;
  for (int k = 0; k < seats_; ++k) {
    next = next + 1 == seats_ ? 0 : next + 1;
    current_ = next;
    if (active_[current_]) return;
    if (LeavesOnPassing(current_)) SendPawnsHome(current_);
  }
}

// --- finishes, departures and the end ---------------------------------------------------------

void MatchFlow::FinishedGame() {
  SetFinishGame(current_, current_ == local_);
}

void MatchFlow::SetFinishGame(int seat, bool me) {
  if (me && iFinished_) return;
  for (int i = 0; i < finishCount_; ++i)
    if (finishOrder_[i] == seat) return;
  activePlayers_ -= 1;
  finishOrder_[finishCount_++] = static_cast<std::int8_t>(seat);
  const int place = finishCount_;
  SetInactive(seat);
  finished_[seat] = true;
  diceShown_[seat] = false;
  Event e;
  e.kind = Event::Kind::Finish;
  e.seat = static_cast<std::int8_t>(seat);
  e.place = static_cast<std::int8_t>(place);
  e.prize = place == 1 ? prizes_[0] : place == 2 ? prizes_[1] : 0;
  sink_->On(e);
  if (!me) {
    // A computer seat that finished in its own turn passes it on here.
    if (isBot_[current_] && current_ == seat) SendFinishTurn();
  } else {
    iFinished_ = true;
    if (activePlayers_ >= 0) SendFinishTurn();
  }
  CheckPlayersIfShouldFinishGame();
}

void MatchFlow::CheckPlayersIfShouldFinishGame() {
  if (finishWindowActive_) return;
  if (activePlayers_ <= 0) {
    StopAndFinishGame();
  } else if (activePlayers_ == 1) {
    if (!iFinished_) {
      StopAndFinishGame();
      return;
    }
    // The local player has finished and one computer seat is left: it takes the next place.
    int bot = -1;
    for (int s = 0; s < seats_ && bot < 0; ++s)
      if (isBot_[s] && active_[s]) bot = s;
    if (bot < 0) return;  // the last human's own device ends its match
    finished_[bot] = true;
    for (int s = 0; s < seats_; ++s) {
      if (!isBot_[s] || !active_[s]) continue;
      finishOrder_[finishCount_++] = static_cast<std::int8_t>(s);
      Event e;
      e.kind = Event::Kind::Finish;
      e.seat = static_cast<std::int8_t>(s);
      e.place = static_cast<std::int8_t>(finishCount_);
      sink_->On(e);
    }
    StopAndFinishGame();
  }
}

void MatchFlow::StopAndFinishGame() {
  SetFinishGame(local_, true);
  ShowGameFinishWindow();
}

void MatchFlow::ShowGameFinishWindow() {
  if (finishWindowActive_) return;
  finishWindowActive_ = true;
  // The match is over here: the board need no longer agree with anyone's.
  while (leaveOnPassingCount_ > 0) SendPawnsHome(leaveOnPassing_[0]);
  Emit(Event::Kind::End, -1, static_cast<int>(ending_));
}

bool MatchFlow::LeavesOnPassing(int seat) const {
  for (int i = 0; i < leaveOnPassingCount_; ++i)
    if (leaveOnPassing_[i] == seat) return true;
  return false;
}

void MatchFlow::SendPawnsHome(int seat) {
  int kept = 0;
  for (int i = 0; i < leaveOnPassingCount_; ++i)
    if (leaveOnPassing_[i] != seat) leaveOnPassing_[kept++] = leaveOnPassing_[i];
  for (int i = kept; i < leaveOnPassingCount_; ++i) leaveOnPassing_[i] = -1;
  leaveOnPassingCount_ = kept;
  // Off the squares first: sending a paired pawn home takes its partner along.
  for (int p = 0; p < kPawns; ++p)
    if (const int square = position_.SquareOf(*board_, seat, p); square >= 0)
      position_.squares[square].Remove(MakePawnId(seat, p));
  for (int p = 0; p < kPawns; ++p)
    if (position_.route[seat][p] >= 0) position_.SendToYard(seat, p);
}

void MatchFlow::Depart(int seat) {
  if (!finishWindowActive_ && seat >= 0 && seat < seats_) {
    const bool hadFinished = finished_[seat];
    if (!hadFinished) activePlayers_ -= 1;
    Emit(Event::Kind::Departure, seat);
    const bool wasCurrent = seat == current_;
    if (!hadFinished) SetInactive(seat);
    diceShown_[seat] = false;
    if (!hadFinished) {
      // The pawns stay until the turn passes the departed seat, a point every device reaches in
      // the same state; in its own turn that point is now, and so it is when nobody else plays.
      if (wasCurrent || activePlayers_ < 2) {
        SendPawnsHome(seat);
      } else if (!LeavesOnPassing(seat)) {
        leaveOnPassing_[leaveOnPassingCount_++] = static_cast<std::int8_t>(seat);
      }
    }
    if (wasCurrent && activePlayers_ >= 2) {
      SetCurrentPlayerIndex(seat);
      if (allPlayersReady_ && !(endStuckMatches_ && EndIfNoMoves())) SetTurn();
    }
  }
  CheckPlayersIfShouldFinishGame();
}

// --- a remote player's turn --------------------------------------------------------------------

const char* Describe(Verdict verdict) {
  switch (verdict) {
    case Verdict::Applied:
      return "applied";
    case Verdict::NotItsTurn:
      return "not that seat's turn";
    case Verdict::MayNotRoll:
      return "the seat may not roll now";
    case Verdict::NoSuchRoll:
      return "the seat has no unplayed roll of that value";
    case Verdict::IllegalMove:
      return "the pawn may not play the roll";
    case Verdict::Over:
      return "the match is over";
  }
  return "?";
}

Verdict MatchFlow::RemoteRoll(int seat, int value) {
  if (finishWindowActive_) return Verdict::Over;
  if (seat < 0 || seat >= seats_ || seat == local_ || isBot_[seat] || !TurnBegun(seat))
    return Verdict::NotItsTurn;
  if (value < 1 || value > 6 || remoteNext_ != RemoteNext::Roll) return Verdict::MayNotRoll;
  // As on the sender: a six earns another roll, and the third six in a row ends the turn.
  sixes_ = value == 6 ? sixes_ + 1 : 0;
  const bool thirdSix = sixes_ == kSixesThatEndATurn;
  nextShotPossible_ = value == 6 && !thirdSix;
  remoteNext_ = thirdSix ? RemoteNext::HandOver : RemoteNext::Move;
  steps_ = value;
  return Verdict::Applied;
}

Verdict MatchFlow::RemoteMove(int seat, int pawn, int rolled) {
  if (finishWindowActive_) return Verdict::Over;
  if (seat < 0 || seat >= seats_ || seat == local_ || isBot_[seat] || !TurnBegun(seat))
    return Verdict::NotItsTurn;
  if (remoteNext_ != RemoteNext::Move || steps_ != rolled) return Verdict::NoSuchRoll;
  if (pawn < 0 || pawn >= kPawns || !IsLegal(*board_, position_, seat, pawn, rolled))
    return Verdict::IllegalMove;
  remoteNext_ = RemoteNext::Walk;
  // A pair walks through its non-main pawn, as on the sender, so its main pawn lands first.
  Move(seat, ThroughNonMain(position_, seat, pawn), false);
  return Verdict::Applied;
}

Verdict MatchFlow::RemoteHandOver(int seat) {
  if (finishWindowActive_) return Verdict::Over;
  // A seat that has just finished still hands on the turn it finished in; a departed one does
  // not (its departure passed the turn on).
  if (seat < 0 || seat >= seats_ || seat == local_ || isBot_[seat] || current_ != seat ||
      (!active_[seat] && !finished_[seat]))
    return Verdict::NotItsTurn;
  allPlayersReady_ = true;
  Emit(Event::Kind::HandOver, seat);
  SetCurrentPlayerIndex(seat);
  if (!TurnHandedOver()) SetTurn();
  return Verdict::Applied;
}

void MatchFlow::RemoteFinish(int seat) {
  if (seat < 0 || seat >= seats_ || seat == local_) return;
  SetFinishGame(seat, false);
}

bool MatchFlow::FinishIsDue(int seat) const {
  if (seat < 0 || seat >= seats_) return false;
  if (position_.pawnsHome[seat] >= position_.pawnsNeeded()) return true;
  for (int s = 0; s < seats_; ++s)
    if (s != seat && active_[s]) return false;
  return true;
}

}  // namespace kestrova::rules::core
