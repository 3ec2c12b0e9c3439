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
namespace {

// The third six in a row in one turn ends it without a move.
constexpr int kSixesThatEndATurn = 3;

}  // namespace

GameManagerController& LudoGameController::session() const {
  return App::Of(engine()).session();
}

void LudoGameController::Awake() {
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
  if (session().miniGame == this) session().miniGame = nullptr;
  if (listening_) App::Of(engine()).room().RemoveEventListener(listener_);
  listening_ = false;
  waiting_.clear();
}

// --- room events ------------------------------------------------------------------------------

bool LudoGameController::Settled() const {
  bool settled = true;
  ForEachPawn([&](const LudoPawnController& pawn) { settled = settled && !pawn.walking(); });
  return settled;
}

void LudoGameController::WhenSettled(std::function<void()> fn) {
  WhenTurnReached(-1, std::move(fn));
}

bool LudoGameController::HeldForTurn(int seat) const {
  if (seat < 0) return false;
  // Begun here: the current seat, and its turn has started.
  if (seat == CurrentSeatIndex() && remote_.seat == seat) return false;
  return gUIController && gUIController->ReachesTurnByItself(seat);
}

void LudoGameController::Keep(int seat, std::function<void()> fn) {
  if (waiting_.size() >= kMaxWaiting) {
    // Only a sender far out of step sends this much ahead; the rest of its turn is lost here.
    spdlog::error("room event for seat {} dropped: {} events wait already", seat, waiting_.size());
    return;
  }
  waiting_.push_back({seat, std::move(fn)});
}

void LudoGameController::WhenTurnReached(int seat, std::function<void()> fn) {
  if (waiting_.empty() && Settled() && !runningWaiting_ && !HeldForTurn(seat)) {
    fn();
    return;
  }
  if (waiting_.empty() && HeldForTurn(seat))
    spdlog::info("room event for seat {} waits until that seat's turn begins here", seat);
  Keep(seat, std::move(fn));
}

void LudoGameController::RunWaiting() {
  if (runningWaiting_) return;
  if (remote_.next == RemoteTurn::Next::Walk && Settled()) EndRemoteWalk();
  runningWaiting_ = true;
  while (!waiting_.empty() && Settled() && !HeldForTurn(waiting_.front().seat)) {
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
  int seat = -1;
  if (code == Code(EnumGame::DiceRoll)) {
    if (auto roll = DecodeDiceRoll(content, seatCount)) seat = roll->seat;
    WhenTurnReached(seat, [this, content, senderActor] { OnDiceRoll(content, senderActor); });
  } else {
    if (auto move = DecodePawnMove(content, seatCount)) seat = move->seat;
    WhenTurnReached(seat, [this, content, senderActor] { OnPawnMove(content, senderActor); });
  }
}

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
  bool may = remote_.seat == roll->seat && remote_.next == RemoteTurn::Next::Roll;
  if (core_) {
    // The core judges; the controllers' own view of the turn must agree with it.
    const auto verdict = core_->flow().RemoteRoll(roll->seat, roll->steps);
    if ((verdict == core::Verdict::Applied) != may)
      core_->Disagree("a roll of " + std::to_string(roll->steps) + " for seat " +
                      std::to_string(roll->seat) + ": the core says " + core::Describe(verdict));
    may = verdict == core::Verdict::Applied;
  }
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
  // As on the sender: a six earns another roll, and the third six in a row ends the turn.
  remote_.sixes = roll->steps == 6 ? remote_.sixes + 1 : 0;
  const bool thirdSix = remote_.sixes == kSixesThatEndATurn;
  nextShotPossible = roll->steps == 6 && !thirdSix;
  remote_.next = thirdSix ? RemoteTurn::Next::HandOver : RemoteTurn::Next::Move;
  remote_.steps = roll->steps;
  if (gUIController) gUIController->PauseTimers();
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
  auto* object =
      seats[static_cast<std::size_t>(move->seat)]->pawns[static_cast<std::size_t>(move->pawn)];
  auto* pawn = object ? object->Get<LudoPawnController>() : nullptr;
  const bool rolled = remote_.seat == move->seat && remote_.next == RemoteTurn::Next::Move &&
                      remote_.steps == move->steps;
  bool legal = pawn && pawn->IsLegal(move->steps);
  bool hasRoll = rolled;
  if (core_) {
    // The core judges (and starts the move in itself when it applies).
    const auto verdict = core_->flow().RemoteMove(move->seat, move->pawn, move->steps);
    const bool ours = rolled && legal;
    if ((verdict == core::Verdict::Applied) != ours)
      core_->Disagree("a move of pawn " + std::to_string(move->pawn) + " of seat " +
                      std::to_string(move->seat) + " by " + std::to_string(move->steps) +
                      ": the core says " + core::Describe(verdict));
    hasRoll = verdict != core::Verdict::NoSuchRoll && verdict != core::Verdict::NotItsTurn;
    legal = verdict == core::Verdict::Applied;
  }
  if (!hasRoll) {
    spdlog::error("PawnMove from actor {} ignored: seat {} has no unplayed roll of {}", senderActor,
                  move->seat, move->steps);
    return;
  }
  if (!pawn || !legal) {
    // Applying it would walk a pawn where the sender's own rules never would.
    spdlog::error("PawnMove from actor {} ignored: pawn {} of seat {} may not play {}", senderActor,
                  move->pawn, move->seat, move->steps);
    return;
  }
  remote_.next = RemoteTurn::Next::Walk;
  steps = move->steps;
  // A pair walks through its non-main pawn, as on the sender, so its main pawn lands first.
  ThroughNonMain(pawn)->MakeMovePC();
}

void LudoGameController::TurnStarted(int seat) {
  remote_ = RemoteTurn{seat, RemoteTurn::Next::Roll, 0, 0};
}

void LudoGameController::EndRemoteWalk() {
  // As on the sender: another roll after a six, a capture or a pawn brought home, unless that
  // pawn was the seat's last one needed.
  remote_.next = nextShotPossible && !SeatHasFinished(remote_.seat) ? RemoteTurn::Next::Roll
                                                                    : RemoteTurn::Next::HandOver;
}

bool LudoGameController::SeatHasFinished(int seat) const {
  const auto& seats = session().playerObjects;
  if (seat < 0 || seat >= static_cast<int>(seats.size())) return false;
  const int needed = session().mode == MyGameMode::Quick ? 1 : kPawnsPerSeat;
  return seats[static_cast<std::size_t>(seat)]->finishedPawns >= needed;
}

void LudoGameController::Report(const BoardEvent& event) const {
  for (const auto& observer : observers_) observer(event);
}

int LudoGameController::CurrentSeatIndex() const {
  if (gUIController) return gUIController->GetCurrentPlayerIndex();
  const auto& seats = session().playerObjects;
  for (std::size_t i = 0; i < seats.size(); ++i)
    if (seats[i] == session().currentPlayer) return static_cast<int>(i);
  return -1;
}

SeatPawns LudoGameController::PawnsOfSeat(int seatIndex) const {
  SeatPawns pawns;
  const auto& seats = session().playerObjects;
  if (seatIndex < 0 || seatIndex >= static_cast<int>(seats.size())) return pawns;
  for (auto* object : seats[static_cast<std::size_t>(seatIndex)]->pawns)
    if (object && pawns.count < pawns.pawns.size())
      if (auto* pawn = object->Get<LudoPawnController>()) pawns.pawns[pawns.count++] = pawn;
  return pawns;
}

void LudoGameController::HighlightPawnsToMove(int, int value) {
  auto& game = session();
  botPawns.clear();
  if (gUIController) gUIController->restartTimer();
  steps = value;
  const int seatIndex = CurrentSeatIndex();
  const bool bot = game.currentPlayer && game.currentPlayer->isBot;

  if (value == 6) {
    nextShotPossible = true;
    if (++SixStepsCount == kSixesThatEndATurn) {
      nextShotPossible = false;
      Report({BoardEvent::Kind::ThirdSix, seatIndex, -1, value});
      if (gUIController)
        Invoke("sendFinishTurnWithDelay", 1.0, [this] { sendFinishTurnWithDelay(); });
      return;
    }
  } else {
    SixStepsCount = 0;
    nextShotPossible = false;
  }

  LudoPawnController* last = nullptr;
  for (auto* pawn : PawnsOfSeat(seatIndex)) {
    if (pawn->CheckIfCanMove(value)) {
      botPawns.push_back(pawn);
      last = pawn;
    }
  }

  const auto play = [&](LudoPawnController* pawn, bool delay) {
    if (bot) {
      movePawn(pawn, delay);
    } else {
      pawn->MakeMove();
    }
  };
  if (botPawns.size() == 2 && last->paired()) {
    play(ThroughNonMain(last), false);
  } else if (botPawns.size() == 1) {
    play(last, false);
  } else if (botPawns.size() > 1) {
    if (!bot) return;  // the local player taps one of the highlighted pawns
    LudoPawnController* best = botPawns.front();
    int bestScore = best->GetMoveScore(value);
    for (std::size_t i = 1; i < botPawns.size(); ++i) {
      const int score = botPawns[i]->GetMoveScore(value);
      if (score > bestScore) {
        best = botPawns[i];
        bestScore = score;
      }
    }
    // A pair is played through its non-main pawn so that the main pawn lands first.
    movePawn(ThroughNonMain(best), true);
  } else {
    Report({BoardEvent::Kind::NoMove, seatIndex, -1, value});
    if (gUIController) {
      gUIController->PauseTimers();
      Invoke("sendFinishTurnWithDelay", 1.0, [this] { sendFinishTurnWithDelay(); });
    }
  }
}

std::string LudoGameController::Validate() const {
  for (const auto& slot : Pawns)
    for (auto* object : slot) {
      const auto* pawn = object ? object->Get<LudoPawnController>() : nullptr;
      if (!pawn) continue;
      if (pawn->currentPosition < -1 || pawn->currentPosition >= pawn->routeLength())
        return "route index out of range";
      if (const auto* partner = pawn->pawnInJoint) {
        if (partner->pawnInJoint != pawn) return "a pair holds a third pawn";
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
  for (int seatIndex : seats)
    for (auto* pawn : PawnsOfSeat(seatIndex))
      for (int roll = 1; roll <= 6; ++roll)
        if (pawn->IsLegal(roll)) return true;
  return false;
}

void LudoGameController::Unhighlight() {
  ForEachPawn([](LudoPawnController& pawn) { pawn.Highlight(Highlighting::Off); });
}

void LudoGameController::setMyTurn() {
  SixStepsCount = 0;
  session().diceShot = false;
  if (dice[0])
    if (auto* d = dice[0]->Get<GameDiceController>()) d->EnableShot();
}

void LudoGameController::setOpponentTurn() {
  SixStepsCount = 0;
  session().diceShot = false;
  if (dice[0])
    if (auto* d = dice[0]->Get<GameDiceController>()) d->DisableShot();
  Unhighlight();
}

void LudoGameController::CheckShot() {
  spdlog::error("LudoGameController::CheckShot is not implemented and must not be called");
  assert(false && "CheckShot is not implemented");
}

std::optional<float> LudoGameController::NextBotDelay() const {
  const auto& delays = session().botDelays;
  if (delays.empty()) return std::nullopt;
  return delays[static_cast<std::size_t>(botCounter + 1) % delays.size()];
}

void LudoGameController::BotTurn(bool first) {
  if (first) SixStepsCount = 0;
  const auto delay = NextBotDelay();
  if (!delay) spdlog::error("computer turn without a bot script; rolling after 2 s");
  Invoke("RollDiceWithDelay", delay.value_or(2.f), [this] { RollDiceWithDelay(); });
  ++botCounter;
}

void LudoGameController::RollDiceWithDelay() {
  const auto& game = session();
  const auto& delays = game.botDelays;
  const auto& values = game.botDiceValues;
  int value = 1 + botCounter % 6;  // only without a script, the same on every device
  if (!delays.empty() && values.size() == delays.size())
    value = values[static_cast<std::size_t>(botCounter + 1) % delays.size()];
  if (!game.currentPlayer || !game.currentPlayer->dice) return;
  if (auto* d = game.currentPlayer->dice->Get<GameDiceController>()) d->RollDiceBot(value);
}

void LudoGameController::sendFinishTurnWithDelay() {
  if (core_) core_->TurnEndDue();
  if (gUIController) gUIController->SendFinishTurn();
}

void LudoGameController::StartCoreCheck(const core::MatchSetup& setup) {
  core_ = std::make_unique<CoreCheck>(StandardCoreBoard(), setup);
}

CoreCheck::View LudoGameController::ViewOfControllers(int seat) const {
  CoreCheck::View v;
  v.seat = seat;
  const auto& seats = session().playerObjects;
  for (std::size_t s = 0; s < seats.size() && s < v.route.size(); ++s) {
    for (std::size_t p = 0; p < 4; ++p) {
      auto* pawn = seats[s]->pawns[p] ? seats[s]->pawns[p]->Get<LudoPawnController>() : nullptr;
      v.route[s][p] = pawn ? pawn->currentPosition : -1;
      v.partner[s][p] = pawn && pawn->pawnInJoint ? pawn->pawnInJoint->index : -1;
    }
    v.pawnsHome[s] = seats[s]->finishedPawns;
    v.canEnterHome[s] = seats[s]->canEnterHome;
  }
  v.botCounter = botCounter;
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
      if (!square || std::find(seen.begin(), seen.end(), square) != seen.end()) continue;
      seen.push_back(square);
      auto& order = squares.emplace_back();
      for (auto* on : square->pawns) order.push_back(core::MakePawnId(on->playerIndex, on->index));
    }
  core_->Resync(ViewOfControllers(-1), squares);
}

void LudoGameController::movePawn(LudoPawnController* pawn, bool delay) {
  if (!delay) {
    pawn->MakeMovePC();
    return;
  }
  const float wait = NextBotDelay().value_or(2.f);
  StartSequence(engine::Sequence().Wait(wait).Then([this, pawn] {
    ++botCounter;
    pawn->MakeMovePC();
  }));
}

void LudoGameController::FitBoard(float canvasScaleX, int screenWidth) {
  if (!gameBoard || !gameBoardScaler || gameBoard->size.x <= 0.f) return;
  const float s = gameBoardScaler->size.x / gameBoard->size.x;
  gameBoard->scale = {s, s, gameBoard->scale.z};
  const float W = gameBoardScaler->size.x * canvasScaleX;
  if (W > static_cast<float>(screenWidth)) {
    const float f = static_cast<float>(screenWidth) / W;
    gameBoard->scale = {gameBoard->scale.x * f, gameBoard->scale.y * f, gameBoard->scale.z};
  }
}

void LudoGameController::ResetForNewMatch(std::size_t observersKept) {
  gUIController = nullptr;
  steps = 5;
  nextShotPossible = false;
  SixStepsCount = 0;
  botCounter = 0;
  botPawns.clear();
  pawnControllers_ = {};
  pawnsCached_ = false;
  if (observers_.size() > observersKept) observers_.resize(observersKept);
  remote_ = RemoteTurn{};
  waiting_.clear();
  core_.reset();
  runningWaiting_ = false;
  session().miniGame = this;
}

}  // namespace kestrova::rules
