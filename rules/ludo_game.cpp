/*
 * Carries out on the board what the rule core decides. A shown roll is put to the core, whose
 * decision becomes highlights, a walk, or a delayed end of turn. Room events keep their arrival
 * order in a queue while a pawn walks or their turn has yet to begin, then pass a check of the
 * sender and a judgement by the core before a pawn or dice moves. The core and the table of pawns
 * by seat are made together, after the seats have their pawns; without a core, taps do nothing and
 * rolls are only shown.
 */
#include "rules/ludo_game.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cassert>

#include "core/app.h"
#include "core/events.h"
#include "core/game_manager.h"
#include "core/room_events.h"
#include "rules/core_board.h"
#include "rules/dice.h"
#include "rules/ludo_path.h"
#include "rules/ludo_pawn.h"
#include "rules/match_control.h"

namespace kestrova::rules {
GameManagerController& LudoGameController::session() const {
  return App::Of(engine()).session();
}

void LudoGameController::Awake() {
  // The dice reach BotTurn through this pointer when a computer's turn starts.
  session().miniGame = this;
  listener_ = App::Of(engine()).room().AddEventListener(
      [this](std::uint8_t code, const services::EventContent& content, int sender) {
        OnEvent(code, content, sender);
      });
  listening_ = true;
}

template <class Fn>
void LudoGameController::ForEachPawn(Fn&& fn) const {
  if (pawnsCached_) {
    for (auto* pawn : pawnControllers_)
      if (pawn) fn(*pawn);
    return;
  }
  for (const auto& slot : Pawns)
    for (auto* object : slot)
      if (object)
        if (auto* pawn = object->Get<LudoPawnController>()) fn(*pawn);
}

void LudoGameController::Start() {
  // Slots are laid out one after another, four pawns each: slot 2, pawn 3 (both from 0) goes to
  // entry 2 * 4 + 3 = 11.
  std::size_t i = 0;
  for (const auto& slot : Pawns)
    for (auto* object : slot)
      pawnControllers_[i++] = object ? object->Get<LudoPawnController>() : nullptr;
  pawnsCached_ = true;
  FitBoard(1.f, engine().device().ScreenWidth());
  if (!gUIController && GameGui) {
    for (const auto& component : GameGui->components())
      if (auto* control = dynamic_cast<IMatchControl*>(component.get())) gUIController = control;
  }
}

void LudoGameController::OnDestroy() {
  // Cleared only while it still points here, so that a board which has since taken over keeps its
  // place.
  if (session().miniGame == this) session().miniGame = nullptr;
  if (listening_) App::Of(engine()).room().RemoveEventListener(listener_);
  listening_ = false;
  // The queued functions capture this board, so none may outlive it.
  waiting_.clear();
}

// --- room events ------------------------------------------------------------------------------

bool LudoGameController::Settled() const {
  bool settled = true;
  ForEachPawn([&](const LudoPawnController& pawn) { settled = settled && !pawn.walking(); });
  return settled;
}

void LudoGameController::WhenSettled(std::function<void()> fn) {
  // Seat -1 belongs to no turn, so HeldForTurn does not hold it and only walking pawns or earlier
  // events delay it.
  WhenTurnReached(-1, std::move(fn));
}

bool LudoGameController::HeldForTurn(int seat) const {
  if (seat < 0) return false;
  // Begun here: the current seat, and its turn has started.
  if (seat == CurrentSeatIndex() && core_ && core_->flow().TurnBegun(seat)) return false;
  // An event for a turn this device will not reach by itself is not held, since it could block the
  // queue for good. Its handler runs instead, and MayApply refuses it if the seat is not the
  // current one.
  return gUIController && gUIController->ReachesTurnByItself(seat);
}

void LudoGameController::Keep(int seat, std::function<void()> fn) {
  // With 64 events waiting, the 65th is dropped; those already queued keep their places.
  if (waiting_.size() >= kMaxWaiting) {
    // Only a sender far out of step sends this much ahead; the rest of its turn is lost here.
    spdlog::error("room event for seat {} dropped: {} events wait already", seat, waiting_.size());
    return;
  }
  waiting_.push_back({seat, std::move(fn)});
}

void LudoGameController::WhenTurnReached(int seat, std::function<void()> fn) {
  // Even an event that could apply now queues behind earlier ones, or it would overtake them.
  // runningWaiting_ covers the moment when RunWaiting has taken out the last event and is still
  // running it: the queue looks empty, but a new event must not run inside that one.
  if (waiting_.empty() && Settled() && !runningWaiting_ && !HeldForTurn(seat)) {
    fn();
    return;
  }
  // Logged just for the event at the head of the queue; later ones wait behind it whatever their
  // seat.
  if (waiting_.empty() && HeldForTurn(seat))
    spdlog::info("room event for seat {} waits until that seat's turn begins here", seat);
  Keep(seat, std::move(fn));
}

void LudoGameController::RunWaiting() {
  // A waiting function can lead back here, for instance by beginning a turn. The inner call
  // returns at once and the outer loop carries on, so events do not nest.
  if (runningWaiting_) return;
  runningWaiting_ = true;
  // Checked again after each event, because a replayed move sets a pawn walking; the rest then
  // wait for the next call.
  while (!waiting_.empty() && Settled() && !HeldForTurn(waiting_.front().seat)) {
    // Taken out of the queue before it runs, so that the function may itself add to or clear the
    // queue.
    auto fn = std::move(waiting_.front().fn);
    waiting_.pop_front();
    fn();
  }
  runningWaiting_ = false;
}

void LudoGameController::OnEvent(std::uint8_t code, const services::EventContent& content,
                                 int senderActor) {
  if (code == Code(EnumGame::PawnRemove)) {
    // No client sends it: a pawn leaves the board only by the rules every device plays, so
    // applying it could only take this board away from the sender's.
    spdlog::warn("PawnRemove from actor {} ignored: receivers never apply it", senderActor);
    return;
  }
  const bool board = code == Code(EnumGame::DiceRoll) || code == Code(EnumGame::PawnMove);
  if (!board) return;
  // The seats are published when the match starts; before that the session may still hold
  // another match's.
  if (!started()) {
    spdlog::warn("board event {} from actor {} ignored: the match is not set up yet", code,
                 senderActor);
    return;
  }
  // The seat it names, when it names one: that seat's turn may not have begun here yet.
  const int seatCount = static_cast<int>(session().playerObjects.size());
  // Decoded here just to learn which turn to wait for. Content that fails to decode keeps seat -1,
  // takes its place in the order, and is refused with the decoder's error when its handler runs.
  int seat = -1;
  if (code == Code(EnumGame::DiceRoll)) {
    if (auto roll = DecodeDiceRoll(content, seatCount)) seat = roll->seat;
    // The content is captured by copy, as the handler may run long after this call has returned.
    WhenTurnReached(seat, [this, content, senderActor] { OnDiceRoll(content, senderActor); });
  } else {
    if (auto move = DecodePawnMove(content, seatCount)) seat = move->seat;
    WhenTurnReached(seat, [this, content, senderActor] { OnPawnMove(content, senderActor); });
  }
}

// Indexes the seats without a range check, so the seat must already be valid; both callers pass
// one decoded against the seat count. The tests go from the seat's kind to the sender's right to
// it, and last to whose turn it is.
bool LudoGameController::MayApply(const char* what, int senderActor, int seat,
                                  bool mustBeCurrent) const {
  const auto& seats = session().playerObjects;
  const PlayerObject& target = *seats[static_cast<std::size_t>(seat)];
  // Every device plays the computer players itself, so nobody speaks for them.
  if (target.isBot) {
    spdlog::error("{} from actor {} ignored: seat {} is a computer player's", what, senderActor,
                  seat);
    return false;
  }
  const auto& room = App::Of(engine()).room();
  if (!MayActForSeat(PlayersOf(room), SeatIdsOf(seats), senderActor, seat)) {
    spdlog::error("{} from actor {} ignored: the sender does not sit at seat {}", what, senderActor,
                  seat);
    return false;
  }
  if (mustBeCurrent && seat != CurrentSeatIndex()) {
    spdlog::warn("{} from actor {} ignored: seat {} is not the current seat {}", what, senderActor,
                 seat, CurrentSeatIndex());
    return false;
  }
  return true;
}

void LudoGameController::OnDiceRoll(const services::EventContent& content, int senderActor) {
  const auto& seats = session().playerObjects;
  const auto roll = DecodeDiceRoll(content, static_cast<int>(seats.size()));
  if (!roll) {
    spdlog::error("DiceRoll from actor {} ignored: {}", senderActor, roll.error());
    return;
  }
  if (!MayApply("DiceRoll", senderActor, roll->seat, /*mustBeCurrent=*/true)) return;
  // The core judges whether the seat may roll now.
  const bool may = core_ && core_->RemoteRoll(roll->seat, roll->steps) == core::Verdict::Applied;
  if (!may) {
    // Its own dice is not rollable now: a roll waits to be played, or the turn has no roll left.
    spdlog::error("DiceRoll from actor {} ignored: seat {} may not roll now", senderActor,
                  roll->seat);
    return;
  }
  const PlayerObject& seat = *seats[static_cast<std::size_t>(roll->seat)];
  auto* seatDice = seat.dice ? seat.dice->Get<GameDiceController>() : nullptr;
  if (!seatDice) {
    spdlog::error("DiceRoll for seat {} ignored: the seat has no dice", roll->seat);
    return;
  }
  if (gUIController) gUIController->PauseTimers();
  // This only starts the animation with the sender's value. The value is played when the dice
  // shows it and calls RollShown, the same way as for a local roll.
  seatDice->RollDiceStart(roll->steps);
}

void LudoGameController::OnPawnMove(const services::EventContent& content, int senderActor) {
  const auto& seats = session().playerObjects;
  const auto move = DecodePawnMove(content, static_cast<int>(seats.size()));
  if (!move) {
    spdlog::error("PawnMove from actor {} ignored: {}", senderActor, move.error());
    return;
  }
  if (!MayApply("PawnMove", senderActor, move->seat, /*mustBeCurrent=*/true)) return;
  // The core judges (and starts the move in itself when it applies).
  std::optional<MatchCore::Walk> walk;
  const auto verdict = core_ ? core_->RemoteMove(move->seat, move->pawn, move->steps, &walk)
                             : core::Verdict::NotItsTurn;
  // These verdicts mean there is no roll to play. Any other refusal leaves walk empty and is
  // caught below, where the log blames the pawn instead.
  if (verdict == core::Verdict::NoSuchRoll || verdict == core::Verdict::NotItsTurn ||
      verdict == core::Verdict::Over) {
    spdlog::error("PawnMove from actor {} ignored: seat {} has no unplayed roll of {}", senderActor,
                  move->seat, move->steps);
    return;
  }
  if (!walk) {
    // Applying it would walk a pawn where the sender's own rules never would.
    spdlog::error("PawnMove from actor {} ignored: pawn {} of seat {} may not play {}", senderActor,
                  move->pawn, move->seat, move->steps);
    return;
  }
  // A pair walks through its non-main pawn, as on the sender, so its main pawn lands first.
  Walk(*walk, /*local=*/false);
}

void LudoGameController::Report(const BoardEvent& event) const {
  for (const auto& observer : observers_) observer(event);
}

// The match controller's answer comes first; a board without one searches for the session's
// current player and gives -1 when that player has no seat.
int LudoGameController::CurrentSeatIndex() const {
  if (gUIController) return gUIController->GetCurrentPlayerIndex();
  const auto& seats = session().playerObjects;
  for (std::size_t i = 0; i < seats.size(); ++i)
    if (seats[i] == session().currentPlayer) return static_cast<int>(i);
  return -1;
}

LudoPawnController* LudoGameController::PawnAt(int seat, int pawn) const {
  // The table also holds null for seats without a player, such as seats 2 and 3 in a match of two.
  // Indices outside it fall through to the checks below.
  if (seatPawnsCached_ && seat >= 0 && seat < 4 && pawn >= 0 && pawn < 4)
    return seatPawns_[static_cast<std::size_t>(seat)][static_cast<std::size_t>(pawn)];
  const auto& seats = session().playerObjects;
  if (seat < 0 || seat >= static_cast<int>(seats.size()) || pawn < 0 || pawn >= 4) return nullptr;
  auto* object = seats[static_cast<std::size_t>(seat)]->pawns[static_cast<std::size_t>(pawn)];
  return object ? object->Get<LudoPawnController>() : nullptr;
}

// The walk carries two numbers: the squares to go and the value rolled. They differ for a pair,
// which goes half the roll: on a 4, walk.walk is 2 and walk.rolled is 4.
void LudoGameController::Walk(const MatchCore::Walk& walk, bool local) {
  if (auto* pawn = PawnAt(walk.seat, walk.pawn)) pawn->Walk(walk.walk, walk.rolled, local);
}

void LudoGameController::RaiseMove(const MatchCore::Walk& walk) {
  // Steps as rolled, before a pair's halving: the receivers halve it themselves.
  Raise(App::Of(engine()).room(), PawnMoveEvent{walk.pawn, walk.seat, walk.rolled});
}

void LudoGameController::LocalTap(int pawn) {
  if (!core_) return;
  // A tap the core refuses yields no walk, so nothing is sent and nothing moves; the room hears
  // only of moves the core has started.
  if (auto walk = core_->LocalTap(pawn)) {
    RaiseMove(*walk);
    Walk(*walk, /*local=*/true);
  }
}

void LudoGameController::RollShown(int seat, int value) {
  if (!core_) {
    spdlog::error("a roll of {} for seat {} is only shown: the board has no rule core", value,
                  seat);
    return;
  }
  const MatchCore::RollDecision d = core_->RollShown(seat, value);
  // The timers were paused when the roll began, so this comes before the decision is looked at and
  // also covers a roll the core does not play.
  if (gUIController) gUIController->restartTimer();
  using K = MatchCore::RollDecision::Kind;
  if (d.kind == K::NotPlayed) return;
  const bool local = seat == core_->flow().localSeat();
  // After a third six the value is not played, so no pawn may look tappable.
  if (local && d.kind != K::ThirdSix)
    for (int p = 0; p < 4; ++p)
      if ((d.legal >> p) & 1U)
        if (auto* pawn = PawnAt(seat, p)) pawn->Highlight(Highlighting::On);
  switch (d.kind) {
    case K::NotPlayed:
    case K::Choose:  // the local player taps one of the highlighted pawns
      break;
    case K::ThirdSix:
      Report({BoardEvent::Kind::ThirdSix, seat, -1, value});
      // The turn is ended through the match controller, so without one nothing is scheduled.
      if (gUIController)
        Invoke("sendFinishTurnWithDelay", 1.0, [this] { sendFinishTurnWithDelay(); });
      break;
    case K::NoMove:
      Report({BoardEvent::Kind::NoMove, seat, -1, value});
      if (gUIController) {
        gUIController->PauseTimers();
        Invoke("sendFinishTurnWithDelay", 1.0, [this] { sendFinishTurnWithDelay(); });
      }
      break;
    case K::Move:
      // The move needs no choice, so it starts at once. It is sent to the room only for the local
      // seat, as other seats' moves are not this device's to announce.
      if (auto walk = core_->TakeMove()) {
        if (local) RaiseMove(*walk);
        Walk(*walk, local);
      }
      break;
    case K::BotMove:
      // The computer's chosen move after the script's delay.
      StartSequence(engine::Sequence().Wait(d.delay).Then([this, seat, pawn = d.pawn] {
        if (auto walk = core_->BotMoveDue(seat, pawn)) Walk(*walk, /*local=*/false);
      }));
      break;
  }
}

// Stops at the first problem found, so the text names one fault even when there are several.
std::string LudoGameController::Validate() const {
  for (const auto& slot : Pawns)
    for (auto* object : slot) {
      const auto* pawn = object ? object->Get<LudoPawnController>() : nullptr;
      if (!pawn) continue;
      // For a route of n squares, -1 to n - 1 pass; -1 is a pawn that is not on its route.
      if (pawn->currentPosition < -1 || pawn->currentPosition >= pawn->routeLength())
        return "route index out of range";
      if (const auto* partner = pawn->pawnInJoint) {
        if (partner->pawnInJoint != pawn) return "a pair holds a third pawn";
        // Equal flags mean that both pawns or neither is the main one; a pair needs exactly one.
        if (partner->playerIndex != pawn->playerIndex || partner->mainInJoint == pawn->mainInJoint)
          return "a malformed pair";
      }
      if (auto* square = pawn->square()) {
        const auto count = std::count(square->pawns.begin(), square->pawns.end(), pawn);
        if (count > 1) return "a pawn is listed twice on its square";
      }
    }
  return {};
}

bool LudoGameController::AnySeatCanMove(std::span<const int> seats) const {
  // Without a core nothing can be ruled out, so the match is not taken to be stuck.
  if (!core_) return true;
  std::uint8_t mask = 0;
  // One bit for each seat: seats 0 and 2 give 1 | 4 = 5. A seat must lie between 0 and 7 to fit
  // the mask.
  for (int seat : seats) mask = static_cast<std::uint8_t>(mask | (1U << seat));
  return core::AnySeatCanMove(core_->flow().board(), core_->flow().position(), mask);
}

void LudoGameController::Unhighlight() {
  ForEachPawn([](LudoPawnController& pawn) { pawn.Highlight(Highlighting::Off); });
}

void LudoGameController::setMyTurn() {
  // EnableShot itself tells a computer's turn from a human's by the session's current player.
  if (dice[0])
    if (auto* d = dice[0]->Get<GameDiceController>()) d->EnableShot();
}

void LudoGameController::setOpponentTurn() {
  if (dice[0])
    if (auto* d = dice[0]->Get<GameDiceController>()) d->DisableShot();
  // Pawns left highlighted by the turn that ended would still look like a choice.
  Unhighlight();
}

void LudoGameController::CheckShot() {
  spdlog::error("LudoGameController::CheckShot is not implemented and must not be called");
  assert(false && "CheckShot is not implemented");
}

// The argument is ignored: whether a roll is due, and after what delay, comes from the core alone.
void LudoGameController::BotTurn(bool) {
  // The core asked for the computer's roll (at its turn or for an extra roll) after the
  // script's delay.
  const auto delay = core_ ? core_->TakeBotRoll() : std::nullopt;
  // No roll is started when the core has none due; rolling anyway would show a value the core
  // never gave.
  if (!delay) {
    if (core_) core_->Disagree("a computer's turn without a roll due in the core");
    return;
  }
  Invoke("RollDiceWithDelay", *delay, [this] { RollDiceWithDelay(); });
}

void LudoGameController::RollDiceWithDelay() {
  const auto& game = session();
  // The state is read afresh, because the current player may have changed during the delay.
  if (!core_ || !game.currentPlayer || !game.currentPlayer->dice) return;
  const auto value = core_->BotRollDue(CurrentSeatIndex());
  if (!value) return;  // its dice is hidden: the seat finished or left meanwhile
  if (auto* d = game.currentPlayer->dice->Get<GameDiceController>()) d->RollDiceBot(*value);
}

void LudoGameController::sendFinishTurnWithDelay() {
  // The core learns that the turn is over before the match controller starts handing it over.
  if (core_) core_->TurnEndDue();
  if (gUIController) gUIController->SendFinishTurn();
}

void LudoGameController::StartMatchCore(const core::MatchSetup& setup) {
  core_ = std::make_unique<MatchCore>(StandardCoreBoard(), setup);
  // Applies to the new core only, so it is repeated for every match.
  if (keepDigests) core_->KeepDigests();
  // The seats are bound to their pawns by now; the core's outcomes name pawns by seat.
  seatPawnsCached_ = false;
  for (int s = 0; s < 4; ++s)
    for (int p = 0; p < 4; ++p)
      seatPawns_[static_cast<std::size_t>(s)][static_cast<std::size_t>(p)] = PawnAt(s, p);
  seatPawnsCached_ = true;
}

// Missing pawns and missing partners read as -1. For a pair of pawns 1 and 3 with 3 as the main
// one, partner[1] is 3, partner[3] is 1 and mainMask has bit 3 set, which is 8.
MatchCore::View LudoGameController::ViewOfControllers(int seat) const {
  MatchCore::View v;
  v.seat = seat;
  const auto& seats = session().playerObjects;
  for (std::size_t s = 0; s < seats.size() && s < v.route.size(); ++s) {
    for (std::size_t p = 0; p < 4; ++p) {
      const auto* pawn = PawnAt(static_cast<int>(s), static_cast<int>(p));
      v.route[s][p] = pawn ? pawn->currentPosition : -1;
      v.partner[s][p] = pawn && pawn->pawnInJoint ? pawn->pawnInJoint->index : -1;
      if (pawn && pawn->pawnInJoint && pawn->mainInJoint)
        v.mainMask[s] = static_cast<std::uint8_t>(v.mainMask[s] | (1U << p));
    }
    v.pawnsHome[s] = seats[s]->finishedPawns;
    v.canEnterHome[s] = seats[s]->canEnterHome;
  }
  return v;
}

void LudoGameController::ResyncCore() {
  if (!core_) return;
  std::vector<std::vector<std::uint8_t>> squares;
  std::vector<const void*> seen;
  for (const auto& seat : session().playerObjects)
    for (auto* object : seat->pawns) {
      auto* pawn = object ? object->Get<LudoPawnController>() : nullptr;
      auto* square = pawn ? pawn->square() : nullptr;
      // Several pawns can share a square, so each square is listed once, when its first pawn is
      // met.
      if (!square || std::find(seen.begin(), seen.end(), square) != seen.end()) continue;
      seen.push_back(square);
      auto& order = squares.emplace_back();
      // Copies the square's own order of pawns, whichever seats they belong to; the route indices
      // in the view cannot express that order.
      for (auto* on : square->pawns) order.push_back(core::MakePawnId(on->playerIndex, on->index));
    }
  // Seat -1, because no turn is being handed over.
  core_->Resync(ViewOfControllers(-1), squares);
}

void LudoGameController::FitBoard(float canvasScaleX, int screenWidth) {
  // A board of zero width would divide by zero in the next step.
  if (!gameBoard || !gameBoardScaler || gameBoard->size.x <= 0.f) return;
  // One factor for both axes keeps the picture's proportions; it makes the board as wide as its
  // frame.
  const float s = gameBoardScaler->size.x / gameBoard->size.x;
  gameBoard->scale = {s, s, gameBoard->scale.z};
  const float W = gameBoardScaler->size.x * canvasScaleX;
  // A frame wider than the screen shrinks the board further. With a board of 600, a frame of 1200,
  // a canvas scale of 1 and a screen of 1080, s is 2, f is 0.9 and the final scale is 1.8.
  if (W > static_cast<float>(screenWidth)) {
    const float f = static_cast<float>(screenWidth) / W;
    gameBoard->scale = {gameBoard->scale.x * f, gameBoard->scale.y * f, gameBoard->scale.z};
  }
}

void LudoGameController::ResetForNewMatch(std::size_t observersKept) {
  gUIController = nullptr;
  pawnControllers_ = {};
  seatPawns_ = {};
  seatPawnsCached_ = false;
  // Until Start fills the table again, ForEachPawn looks the pawns up through their slots.
  pawnsCached_ = false;
  // Observers are kept in the order they were added, so cutting the tail removes the latest: of 5
  // with 2 kept, the last 3 go.
  if (observers_.size() > observersKept) observers_.resize(observersKept);
  // Events still waiting belong to the old match and must not run against the next one's core.
  waiting_.clear();
  core_.reset();
  runningWaiting_ = false;
  session().miniGame = this;
}

}  // namespace kestrova::rules
