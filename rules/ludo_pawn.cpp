#include "rules/ludo_pawn.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <array>
#include <cassert>

#include "core/app.h"
#include "core/events.h"
#include "core/game_manager.h"
#include "core/room_events.h"
#include "rules/dice.h"
#include "rules/ludo_game.h"
#include "rules/ludo_path.h"
#include "rules/match_control.h"

namespace kestrova::rules {

GameManagerController& LudoPawnController::session() const {
  return App::Of(engine()).session();
}

PlayerObject& LudoPawnController::seat() const {
  auto& seats = session().playerObjects;
  assert(playerIndex >= 0 && playerIndex < static_cast<int>(seats.size()));
  return *seats[static_cast<std::size_t>(playerIndex)];
}

void LudoPawnController::Init(engine::GameObject* diceObject, LudoGameController* board) {
  pawn = &gameObject();
  dice = diceObject;
  diceController = diceObject ? diceObject->Get<GameDiceController>() : nullptr;
  ludoController = board;
  initPosition = gameObject().position;
  initScale = gameObject().scale;
  // Components are only ever added: the pawn's button stays the one found here.
  button_ = gameObject().Get<engine::Button>();
  if (auto* button = button_) {
    button->SetInteractable(false);
    button->RemoveAllListeners();
    button->AddListener([this] { OnTapped(); });
  }
  canMakeJoint = session().mode == MyGameMode::Master;
}

LudoPathObjectController* LudoPawnController::square() const {
  if (currentPosition < 0 || currentPosition >= routeLength()) return nullptr;
  return path[static_cast<std::size_t>(currentPosition)];
}

void LudoPawnController::PlayClip(assets::SoundName clip) {
  engine().audio().Play(clip, 1.f, false);
}

bool LudoPawnController::standing() const {
  const auto* on = square();
  return on && std::find(on->pawns.begin(), on->pawns.end(), this) != on->pawns.end();
}

bool LudoPawnController::CheckIfCanMove(int rolled) {
  const bool can = IsLegal(rolled);
  if (can) Highlight(Highlighting::On);
  return can;
}

bool LudoPawnController::IsLegal(int rolled) const {
  const int L = routeLength();
  return [&] {
    if (currentPosition < 0) return rolled == 6;
    if (paired() && rolled % 2 != 0) return false;
    const int s = paired() ? rolled / 2 : rolled;
    if (currentPosition >= L - 1 || currentPosition + s > L - 1) return false;
    // Landing on a pair: only a pair may, and only on another seat's pair. Such a landing is
    // then exempt from the blockade check of its destination, or it could never happen.
    bool landsOnEnemyPair = false;
    {
      const auto& there = path[static_cast<std::size_t>(currentPosition + s)]->pawns;
      if (there.size() == 2 && there.front()->paired()) {
        if (!paired() || there.front()->playerIndex == playerIndex) return false;
        landsOnEnemyPair = true;
      }
    }
    // No pawn passes or lands on a square where a pair stands, whoever owns it.
    for (int i = 1; i <= s; ++i) {
      if (i == s && landsOnEnemyPair) break;
      const auto& there = path[static_cast<std::size_t>(currentPosition + i)]->pawns;
      if (there.size() > 1 && there.front()->paired()) return false;
    }
    if (currentPosition + s <= L - 7) return true;
    return !session().needToKillOpponentToEnterHome || seat().canEnterHome;
  }();
}

void LudoPawnController::Highlight(Highlighting active) {
  bool on = false;
  if (active == Highlighting::On) {
    const auto& current = session().currentPlayer;
    on = current && !current->isBot;
  }
  if (auto* button = button_ ? button_ : gameObject().Get<engine::Button>())
    button->SetInteractable(on);
  if (highlight) highlight->SetActive(on);
}

void LudoPawnController::OnTapped() {
  LudoPawnController* mover = ThroughNonMain(this);
  mover->MakeMove();
}

void LudoPawnController::MakeMove() {
  auto& board = *ludoController;
  // Steps as rolled, before a pair's halving: the receivers halve it themselves.
  Raise(App::Of(engine()).room(), PawnMoveEvent{index, board.CurrentSeatIndex(), board.steps});
  StartMove(true);
}

void LudoPawnController::MakeMovePC() {
  StartMove(false);
}

void LudoPawnController::StartMove(bool local) {
  auto& board = *ludoController;
  const int rolled = board.steps;
  if (paired()) board.steps /= 2;
  const int walk = board.steps;
  if (local) {
    session().diceShot = true;
    myTurn = true;
  } else {
    myTurn = false;
  }
  if (board.gUIController) board.gUIController->PauseTimers();
  if (local) board.Unhighlight();
  if (auto* core = board.coreCheck()) core->PawnWalks(playerIndex, index, walk, local);
  walking_ = true;
  if (paired()) pawnInJoint->walking_ = true;
  board.Report({BoardEvent::Kind::Move, playerIndex, index, rolled, currentPosition,
                currentPosition < 0 ? 0 : currentPosition + walk});
  if (currentPosition < 0) {
    GoToStartPosition();
  } else {
    if (paired()) pawnInJoint->MoveBySteps(walk);
    MoveBySteps(walk);
  }
  isOnBoard = true;
}

void LudoPawnController::MoveBySteps(int count) {
  if (auto* from = square()) {
    from->RemovePawn(this);
    if (!paired()) RepositionPawns(static_cast<int>(from->pawns.size()), currentPosition);
  }
  gameObject().SetAsLastSibling();
  if (count <= 0) return;
  const int first = currentPosition;
  currentPosition += count;
  assert(currentPosition < routeLength() && "a move never passes the final square");
  gameObject().scale = initScale * 1.2f;
  // One tween for the whole walk, a leg per square, each with its step sound as it begins.
  PlayStepSound();
  TweenLegs(
      count, singlePathSpeed,
      [this, first, sounded = 0](int leg, float t) mutable {
        if (leg > sounded) {
          PlayStepSound();
          sounded = leg;
        }
        const auto at = static_cast<std::size_t>(first + leg);
        UpdatePosition(engine::Lerp(path[at]->position(), path[at + 1]->position(), t));
      },
      [this] { MoveFinished(); });
}

void LudoPawnController::PlayStepSound() {
  if (sound.empty()) return;
  PlayClip(sound[static_cast<std::size_t>(currentAudioSource) % sound.size()]);
  ++currentAudioSource;
}

void LudoPawnController::MoveTo(engine::Vec2 from, engine::Vec2 to, float time, bool playSound) {
  gameObject().scale = initScale * 1.2f;
  if (playSound) PlayStepSound();
  TweenPosition(
      from, to, time, [this](engine::Vec2 p) { UpdatePosition(p); }, [this] { MoveFinished(); });
}

void LudoPawnController::GoToStartPosition() {
  gameObject().SetAsLastSibling();
  currentPosition = 0;
  MoveTo(initPosition, path.front()->position(), MoveToStartPositionSpeed, true);
}

void LudoPawnController::GoToInitPosition(bool) {
  PlayClip(killedPawnSound);
  gameObject().SetAsLastSibling();
  isOnBoard = false;
  currentPosition = -1;
  ShowPairFigure(false);
  MoveTo(gameObject().position, initPosition, MoveToStartPositionSpeed, false);
  if (LudoPawnController* partner = pawnInJoint) {
    partner->pawnInJoint = nullptr;
    partner->mainInJoint = false;
    partner->GoToInitPosition();
    pawnInJoint = nullptr;
    mainInJoint = false;
  }
}

void LudoPawnController::ShowPairFigure(bool pairFigure) {
  if (pawnTop) pawnTop->SetActive(!pairFigure);
  if (pawnTopMultiple) pawnTopMultiple->SetActive(pairFigure);
}

void LudoPawnController::Unpair() {
  if (LudoPawnController* partner = pawnInJoint) {
    partner->pawnInJoint = nullptr;
    partner->mainInJoint = false;
    partner->ShowPairFigure(false);
  }
  pawnInJoint = nullptr;
  mainInJoint = false;
  ShowPairFigure(false);
}

void LudoPawnController::MoveFinished() {
  resetScale();
  walking_ = false;
  if (currentPosition >= 0) {
    // The core lands the whole move (a pair's two pawns) when the pawn that walked ends it.
    if (auto* core = ludoController ? ludoController->coreCheck() : nullptr)
      core->Landed(playerIndex, index);
    Land();
  }
#if KESTROVA_VALIDATE
  if (ludoController) {
    const std::string problem = ludoController->Validate();
    if (!problem.empty()) spdlog::critical("board invariant broken: {}", problem);
    assert(problem.empty() && "board invariant broken");
  }
#endif
  // The match may have come to a standstill; it ends before what waited would apply.
  if (ludoController && ludoController->gUIController && ludoController->Settled())
    ludoController->gUIController->BoardSettled();
  // Room events that waited for the board to settle apply now, in their order.
  if (ludoController) ludoController->RunWaiting();
}

void LudoPawnController::Land() {
  auto& board = *ludoController;
  auto& game = session();
  LudoPathObjectController& S = *path[static_cast<std::size_t>(currentPosition)];
  S.AddPawn(this);
  if (paired() && !mainInJoint) return;  // the main pawn's landing does the rest

  const int n = static_cast<int>(S.pawns.size());
  bool flag = true;
  if (!S.isProtectedPlace) {
    for (int i = n - 2; i >= 0; --i) {
      if (i >= static_cast<int>(S.pawns.size())) continue;
      LudoPawnController* P = S.pawns[static_cast<std::size_t>(i)];
      if (P == this) continue;
      if (P->playerIndex == playerIndex) {
        // A pawn pairs only with an own pawn that is not already paired.
        if (canMakeJoint && !paired() && !P->paired()) {
          pawnInJoint = P;
          mainInJoint = true;
          P->pawnInJoint = this;
          P->mainInJoint = false;
          ShowPairFigure(true);
          P->ShowPairFigure(true);
          board.Report({BoardEvent::Kind::PairFormed, playerIndex, index, 0, -1, currentPosition,
                        P->playerIndex, P->index});
        }
        continue;
      }
      int sameSeat = 0;
      for (auto* other : S.pawns) sameSeat += other->playerIndex == P->playerIndex ? 1 : 0;
      if (sameSeat == 1 || canMakeJoint) {
        board.nextShotPossible = true;
        PlayerObject& mover = seat();
        mover.canEnterHome = true;
        if (mover.homeLockObjects) mover.homeLockObjects->SetActive(false);
        board.Report({BoardEvent::Kind::Capture, playerIndex, index, 0, -1, currentPosition,
                      P->playerIndex, P->index});
        // A pair's second pawn was already sent home with its partner; it only leaves the square.
        if (P->currentPosition >= 0) P->GoToInitPosition();
        S.RemovePawn(P);
      }
    }
  } else if (paired()) {
    board.Report({BoardEvent::Kind::PairBroken, playerIndex, index, 0, -1, currentPosition,
                  pawnInJoint->playerIndex, pawnInJoint->index});
    Unpair();
    flag = false;
  }

  if (!paired()) RepositionPawns(static_cast<int>(S.pawns.size()), currentPosition);
  const int L = routeLength();
  if (currentPosition == L - 1) PlayClip(inHomeSound);

  // Whose move this was is the pawn's own seat, not whichever seat is current by now: a remote
  // move can land just after that seat's hand-over has arrived.
  PlayerObject& mover = seat();
  const bool botMove = mover.isBot;
  if (currentPosition == L - 1) {
    // Every device counts every seat's pawns home; whether a human seat has finished is decided
    // by its own client, whose finish arrives as an event.
    mover.finishedPawns += 1;
    board.Report({BoardEvent::Kind::PawnHome, playerIndex, index, mover.finishedPawns});
    const bool finished =
        game.mode == MyGameMode::Quick ? mover.finishedPawns == 1 : mover.finishedPawns == 4;
    if (finished) {
      if ((myTurn || botMove) && board.gUIController) board.gUIController->FinishedGame();
      return;
    }
    board.nextShotPossible = true;
  }

  const bool active = myTurn ? (game.diceShot || botMove) : botMove;
  if (active && flag) {
    if (!board.nextShotPossible) {
      Invoke("CheckTurnDelay", 1.0, [&board] { board.sendFinishTurnWithDelay(); });
    } else {
      board.Report({BoardEvent::Kind::ExtraRoll, board.CurrentSeatIndex()});
      if (mover.dice)
        if (auto* d = mover.dice->Get<GameDiceController>()) d->EnableShot();
      if (board.gUIController) board.gUIController->restartTimer();
    }
  } else if (board.gUIController) {
    board.gUIController->restartTimer();
  }
}

void LudoPawnController::RepositionPawns(int otherCount, int position) {
  if (otherCount <= 0 || position < 0 || position >= routeLength()) return;
  LudoPathObjectController& S = *path[static_cast<std::size_t>(position)];
  const int myIndex = session().myPlayerIndex;
  // The local seat's pawns last in arrival order, the others before them in reverse arrival
  // order; at most the sixteen pawns of a match share a square, so no allocation.
  std::array<LudoPawnController*, 16> order{};
  std::size_t firstMine = 0;
  for (auto* p : S.pawns)
    if (p->playerIndex != myIndex && firstMine < order.size()) ++firstMine;
  std::size_t mine = firstMine, other = firstMine;
  for (auto* p : S.pawns) {
    if (p->playerIndex == myIndex) {
      if (mine < order.size()) order[mine++] = p;
    } else if (other > 0) {
      order[--other] = p;
    }
  }
  const std::size_t placed = std::min<std::size_t>(S.pawns.size(), order.size());
  const float n = static_cast<float>(otherCount);
  const float w = 20.f / n;
  const float s = 1.f - 0.05f * n + 0.05f;
  const engine::Vec2 centre = S.position();
  for (int k = 0; k < otherCount && k < static_cast<int>(placed); ++k) {
    LudoPawnController* p = order[static_cast<std::size_t>(k)];
    p->gameObject().position = {centre.x + w * static_cast<float>(k) + (w / 2.f) * (1.f - n),
                                centre.y};
    p->gameObject().scale = {s * initScale.x, s * initScale.y, p->gameObject().scale.z};
    p->gameObject().SetAsLastSibling();
  }
}

int LudoPawnController::GetMoveScore(int rolled) const {
  if (currentPosition < 0) return rolled == 6 ? 300 : 0;
  const auto& game = session();
  if (game.mode == MyGameMode::Quick && game.currentPlayer && game.currentPlayer->canEnterHome)
    return 500;
  const int s = paired() ? rolled / 2 : rolled;
  const int L = routeLength();
  const int to = currentPosition + s;
  if (to == L - 1) return 1000;
  if (to > L - 1) return 0;
  const LudoPathObjectController& here = *path[static_cast<std::size_t>(currentPosition)];
  const LudoPathObjectController& there = *path[static_cast<std::size_t>(to)];
  if (!here.isProtectedPlace && there.isProtectedPlace) return 400;
  bool own = false;
  bool other = false;
  for (const auto* p : there.pawns) (p->playerIndex == playerIndex ? own : other) = true;
  if (own) return 700;
  if (other) return 500;
  if (here.isProtectedPlace) return -100;
  return 0;
}

void LudoPawnController::PlaceAt(int routeIndex) {
  if (auto* from = square()) from->RemovePawn(this);
  currentPosition = routeIndex;
  isOnBoard = routeIndex >= 0;
  if (routeIndex < 0) {
    gameObject().position = initPosition;
    return;
  }
  LudoPathObjectController& S = *path[static_cast<std::size_t>(routeIndex)];
  S.AddPawn(this);
  gameObject().position = S.position();
}

LudoPawnController* ThroughNonMain(LudoPawnController* pawn) {
  return pawn->paired() && pawn->mainInJoint ? pawn->pawnInJoint : pawn;
}

}  // namespace kestrova::rules
