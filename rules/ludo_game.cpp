#include "rules/ludo_game.h"

#include <spdlog/spdlog.h>

#include <cassert>

#include "core/app.h"
#include "core/game_manager.h"
#include "rules/dice.h"
#include "rules/ludo_pawn.h"
#include "rules/match_control.h"

namespace kestrova::rules {

GameManagerController& LudoGameController::session() const {
  return App::Of(engine()).session();
}

void LudoGameController::Awake() {
  session().miniGame = this;
}

void LudoGameController::Start() {
  FitBoard(1.f, engine().device().ScreenWidth());
  if (!gUIController && GameGui) {
    for (const auto& component : GameGui->components())
      if (auto* control = dynamic_cast<IMatchControl*>(component.get())) gUIController = control;
  }
}

void LudoGameController::OnDestroy() {
  if (session().miniGame == this) session().miniGame = nullptr;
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

std::vector<LudoPawnController*> LudoGameController::PawnsOfSeat(int seatIndex) const {
  std::vector<LudoPawnController*> pawns;
  const auto& seats = session().playerObjects;
  if (seatIndex < 0 || seatIndex >= static_cast<int>(seats.size())) return pawns;
  for (auto* object : seats[static_cast<std::size_t>(seatIndex)]->pawns)
    if (object)
      if (auto* pawn = object->Get<LudoPawnController>()) pawns.push_back(pawn);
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
    if (++SixStepsCount == 3) {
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

bool LudoGameController::AnySeatCanMove(const std::vector<int>& seats) const {
  for (int seatIndex : seats)
    for (auto* pawn : PawnsOfSeat(seatIndex))
      for (int roll = 1; roll <= 6; ++roll)
        if (pawn->IsLegal(roll)) return true;
  return false;
}

void LudoGameController::Unhighlight() {
  for (const auto& slot : Pawns)
    for (auto* object : slot)
      if (object)
        if (auto* pawn = object->Get<LudoPawnController>()) pawn->Highlight(Highlighting::Off);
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
  if (gUIController) gUIController->SendFinishTurn();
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

}  // namespace kestrova::rules
