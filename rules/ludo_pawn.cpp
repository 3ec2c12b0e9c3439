/*
 * Animates a pawn on the board and shows what the rule core decided about its landing. Walk starts
 * a move, a tween carries the pawn along path, and MoveFinished asks the core for the outcome and
 * passes it to Land. During a walk currentPosition already names the destination, but the pawn is
 * on no square's list until it lands. Pairs, captures and turn changes follow the core's events
 * and are not judged here. Init has to run before any move, because the moves use the board, yard
 * position and scale it stores.
 */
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

// The range is checked by assert alone, so playerIndex must name an existing seat before this is
// called.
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
  // Clearing the listeners first leaves one tap handler however often Init runs. The button stays
  // off until Highlight turns it on.
  if (auto* button = button_) {
    button->SetInteractable(false);
    button->RemoveAllListeners();
    button->AddListener([this] { OnTapped(); });
  }
  canMakeJoint = session().mode == MyGameMode::Master;
}

// A currentPosition of -1, the yard, falls outside the range and gives null. During a walk this is
// already the destination, so standing() is the way to ask whether the pawn is listed there.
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

// Switches the glow and the button together. Asking for On still leaves both off when there is no
// current player or it is a bot, so pawns cannot be tapped during a computer's turn.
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
  // The core plays a pair through its non-main pawn, whichever of the two was tapped.
  if (ludoController) ludoController->LocalTap(index);
}

void LudoPawnController::Walk(int walk, int rolled, bool local) {
  auto& board = *ludoController;
  if (board.gUIController) board.gUIController->PauseTimers();
  if (local) board.Unhighlight();
  walking_ = true;
  if (paired()) pawnInJoint->walking_ = true;
  // Sent before currentPosition changes, so it holds the true start: from 5 with walk 3 it reports
  // 5 and 8, from the yard -1 and 0.
  board.Report({BoardEvent::Kind::Move, playerIndex, index, rolled, currentPosition,
                currentPosition < 0 ? 0 : currentPosition + walk});
  if (currentPosition < 0) {
    GoToStartPosition();
  } else {
    // Both pawns walk the same count, the partner starting first. Whichever arrives first makes
    // the core land the pair; the other collects its own result later.
    if (paired()) pawnInJoint->MoveBySteps(walk);
    MoveBySteps(walk);
  }
  isOnBoard = true;
}

void LudoPawnController::MoveBySteps(int count) {
  // Leaving comes before currentPosition changes, because square() depends on it. The pawns left
  // behind are then spread out again, except when a pair leaves.
  if (auto* from = square()) {
    from->RemovePawn(this);
    if (!paired()) RepositionPawns(static_cast<int>(from->pawns.size()), currentPosition);
  }
  gameObject().SetAsLastSibling();
  if (count <= 0) return;
  const int first = currentPosition;
  // Set to the destination at once, while first keeps the start for the tween. From 5 with count 3
  // it becomes 8, and the legs run 5 to 6, 6 to 7 and 7 to 8.
  currentPosition += count;
  assert(currentPosition < routeLength() && "a move never passes the final square");
  gameObject().scale = initScale * 1.2f;
  // One tween for the whole walk, a leg per square, each with its step sound as it begins.
  PlayStepSound();
  TweenLegs(
      count, singlePathSpeed,
      [this, first, sounded = 0](int leg, float t) mutable {
        // Leg 0 had its sound before the tween, so only a higher leg number plays one, once per
        // leg however many updates the leg gets.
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
  // The counter keeps growing and the remainder picks the clip: with three clips, a counter of 4
  // plays index 1.
  PlayClip(sound[static_cast<std::size_t>(currentAudioSource) % sound.size()]);
  ++currentAudioSource;
}

void LudoPawnController::MoveTo(engine::Vec2 from, engine::Vec2 to, float time, bool playSound) {
  // The pawn stays a fifth larger until MoveFinished restores initScale.
  gameObject().scale = initScale * 1.2f;
  if (playSound) PlayStepSound();
  TweenPosition(
      from, to, time, [this](engine::Vec2 p) { UpdatePosition(p); }, [this] { MoveFinished(); });
}

void LudoPawnController::GoToStartPosition() {
  gameObject().SetAsLastSibling();
  // Set before the tween starts, so that MoveFinished treats the arrival as a landing on the first
  // square of path.
  currentPosition = 0;
  MoveTo(initPosition, path.front()->position(), MoveToStartPositionSpeed, true);
}

// Sends the pawn, and its partner if paired, back to the yard. currentPosition becomes -1 before
// the tween, so MoveFinished skips the landing. The square's list is not touched here; the caller
// has to take the pawn off it.
void LudoPawnController::GoToInitPosition(bool) {
  PlayClip(killedPawnSound);
  gameObject().SetAsLastSibling();
  isOnBoard = false;
  currentPosition = -1;
  ShowPairFigure(false);
  MoveTo(gameObject().position, initPosition, MoveToStartPositionSpeed, false);
  if (LudoPawnController* partner = pawnInJoint) {
    // The partner's link back is cut before the call below, otherwise the two would keep sending
    // each other home without end.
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

// Shared end of walks, entries and returns to the yard. A landing has to be applied before the
// settled check, which looks at the board it leaves behind.
void LudoPawnController::MoveFinished() {
  resetScale();
  walking_ = false;
  if (currentPosition >= 0) {
    // The core lands the whole move (a pair's two pawns) when its first pawn arrives.
    MatchCore::LandingOutcome outcome;
    if (auto* core = ludoController ? ludoController->matchCore() : nullptr)
      outcome = core->Landed(playerIndex, index);
    Land(outcome);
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

void LudoPawnController::Land(const MatchCore::LandingOutcome& outcome) {
  auto& board = *ludoController;
  LudoPathObjectController& S = *path[static_cast<std::size_t>(currentPosition)];
  // The pawn joins the list before the ruled test, so both pawns of a pair are listed although
  // only one of them shows the events.
  S.AddPawn(this);
  if (!outcome.ruled) return;  // a pair's second pawn: its partner's landing did the rest

  // What the core made of the landing, shown in its order.
  PlayerObject& mover = seat();
  using K = core::Event::Kind;
  for (const core::Event& e : outcome.events) {
    switch (e.kind) {
      case K::PairFormed: {
        LudoPawnController* P = board.PawnAt(e.seat, e.otherPawn);
        if (!P) break;
        // The arriving pawn becomes the main one and its new partner the non-main one, through
        // which later moves of the pair are played.
        pawnInJoint = P;
        mainInJoint = true;
        P->pawnInJoint = this;
        P->mainInJoint = false;
        ShowPairFigure(true);
        P->ShowPairFigure(true);
        board.Report({BoardEvent::Kind::PairFormed, playerIndex, index, 0, -1, currentPosition,
                      P->playerIndex, P->index});
        break;
      }
      case K::Capture: {
        LudoPawnController* P = board.PawnAt(e.otherSeat, e.otherPawn);
        if (!P) break;
        // Repeating this on later captures has no further effect.
        mover.canEnterHome = true;
        if (mover.homeLockObjects) mover.homeLockObjects->SetActive(false);
        board.Report({BoardEvent::Kind::Capture, playerIndex, index, 0, -1, currentPosition,
                      P->playerIndex, P->index});
        // A pair's second pawn was already sent home with its partner; it only leaves the square.
        if (P->currentPosition >= 0) P->GoToInitPosition();
        // S is used rather than P->square(), which is null once GoToInitPosition has set
        // currentPosition to -1.
        S.RemovePawn(P);
        break;
      }
      case K::PairBroken:
        // Reported before Unpair, which clears the partner named in the report.
        if (pawnInJoint)
          board.Report({BoardEvent::Kind::PairBroken, playerIndex, index, 0, -1, currentPosition,
                        pawnInJoint->playerIndex, pawnInJoint->index});
        Unpair();
        break;
      case K::PawnHome:
        // Every device counts every seat's pawns home; whether a human seat has finished is
        // decided by its own client, whose finish arrives as an event.
        mover.finishedPawns = e.value;
        break;
      default:
        break;
    }
  }

  if (!paired()) RepositionPawns(static_cast<int>(S.pawns.size()), currentPosition);
  // The event loop has already stored the new total, so the report carries it.
  if (currentPosition == routeLength() - 1) {
    PlayClip(inHomeSound);
    board.Report({BoardEvent::Kind::PawnHome, playerIndex, index, mover.finishedPawns});
  }
  if (outcome.finished) {
    if (board.gUIController) board.gUIController->FinishedGame();
    return;
  }
  // The seat's last needed pawn is home but the core raised no finish with this landing, so
  // neither the turn's end nor the timer is started here.
  if (outcome.seatDone) return;
  if (outcome.turnEnds) {
    // The lambda refers to the board controller, not to a local, so it outlasts this call; the
    // controller itself must live through the one-second pause.
    Invoke("CheckTurnDelay", 1.0, [&board] { board.sendFinishTurnWithDelay(); });
  } else if (outcome.extraRoll) {
    board.Report({BoardEvent::Kind::ExtraRoll, board.CurrentSeatIndex()});
    if (mover.dice)
      if (auto* d = mover.dice->Get<GameDiceController>()) d->EnableShot();
    if (board.gUIController) board.gUIController->restartTimer();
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
  // Others fill downwards from firstMine, local pawns upwards. With arrivals A (other), M (local),
  // B (other), firstMine is 2: A takes slot 1, M slot 2, B slot 0, giving B, A, M.
  for (auto* p : S.pawns) {
    if (p->playerIndex == myIndex) {
      if (mine < order.size()) order[mine++] = p;
    } else if (other > 0) {
      order[--other] = p;
    }
  }
  const std::size_t placed = std::min<std::size_t>(S.pawns.size(), order.size());
  const float n = static_cast<float>(otherCount);
  // Spacing and size shrink with the count. Two pawns get w 10, s 0.95 and offsets -5 and 5; four
  // get w 5, s 0.85 and offsets -7.5, -2.5, 2.5 and 7.5. One pawn stays centred at full size.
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

// Changes only the view: the core is not told, nothing is reported and no landing runs. The old
// square is left first, while currentPosition still names it. routeIndex must be below
// routeLength().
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

// A pair's main pawn gives its partner; a single or non-main pawn comes back unchanged.
LudoPawnController* ThroughNonMain(LudoPawnController* pawn) {
  return pawn->paired() && pawn->mainInJoint ? pawn->pawnInJoint : pawn;
}

}  // namespace kestrova::rules
