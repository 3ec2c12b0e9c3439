// The board of a match as the rule core's view: it tells the core of every roll shown, tap and
// room event, and carries out what the core decides (highlights, moves, the computer's timed
// rolls and moves, the turn's end); the remote humans' rolls and moves are replayed as they
// arrive from the room, once the core has judged them.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/game_types.h"
#include "platform/engine/scene_object.h"
#include "platform/services/room_service.h"
#include "rules/match_core.h"

namespace kestrova {
class GameManagerController;
}

namespace kestrova::rules {

class GameDiceController;
class IMatchControl;
class LudoPawnController;

// One thing the board did, for match logs and invariant checks. Reported synchronously.
struct BoardEvent {
  enum class Kind {
    Roll,        // seat rolled value
    Move,        // seat's pawn walks from -> to (a pair reports its non-main pawn)
    Capture,     // seat captured pawn of seat `other`
    PairFormed,  // seat's pawns pawn and other pawn formed a pair
    PairBroken,  // a pair of seat split on a protected square
    PawnHome,    // seat's pawn reached its final square
    ExtraRoll,   // seat rolls again
    ThirdSix,    // seat's third six in a row, turn passes
    NoMove,      // seat had no legal pawn for value
  };
  Kind kind;
  int seat = -1;
  int pawn = -1;
  int value = 0;
  int from = -1;
  int to = -1;
  int otherSeat = -1;
  int otherPawn = -1;
};

class LudoGameController : public engine::Controller, public IMiniGame {
 public:
  std::array<engine::GameObject*, 4> dice{};
  engine::GameObject* GameGui = nullptr;
  IMatchControl* gUIController = nullptr;
  std::array<std::array<engine::GameObject*, 4>, 4> Pawns{};  // Pawns1 .. Pawns4 by screen slot
  engine::GameObject* gameBoard = nullptr;
  engine::GameObject* gameBoardScaler = nullptr;
  engine::GameObject* background = nullptr;

  void Awake() override;
  void Start() override;
  void OnDestroy() override;

  // A roll's value is shown on the seat's dice: the core plays it (when it is the current seat's
  // own dice), and the board carries out what it decided: highlights for the local player's
  // choice, a move at once or after the computer's delay, or the turn's end.
  void RollShown(int seat, int value);
  // The local player tapped the pawn: the move the core starts for it, sent to the room.
  void LocalTap(int pawn);
  // Walks the pawn of a move the core started.
  void Walk(const MatchCore::Walk& walk, bool local);
  void Unhighlight();

  void setMyTurn() override;
  void setOpponentTurn() override;
  void CheckShot() override;
  void BotTurn(bool first) override;
  void RollDiceWithDelay();
  void sendFinishTurnWithDelay();

  // Board events from the room: DiceRoll and PawnMove are replayed, PawnRemove is logged and
  // ignored; other codes are not ours.
  void OnEvent(std::uint8_t code, const services::EventContent& content, int senderActor);

  // Whether no pawn is walking. Room events that arrive while one walks wait until it has
  // landed, in arrival order, so that each applies to the board its sender acted on.
  bool Settled() const;
  // Runs `fn` now when the board is settled and nothing waits; otherwise after what waits.
  void WhenSettled(std::function<void()> fn);
  // As WhenSettled, for an event of `seat`'s turn: it also waits while this device has yet to
  // start that turn by itself (the sender's device played the computers' turns before it
  // sooner), and applies once the turn has begun. What waits keeps the room's order.
  void WhenTurnReached(int seat, std::function<void()> fn);
  // A pawn has landed or a turn has begun: runs what waits, until a pawn walks again or the
  // first waiting event is for a turn still to come.
  void RunWaiting();
  std::size_t waitingCount() const { return waiting_.size(); }
  // Events kept at most; one more is logged and dropped.
  static constexpr std::size_t kMaxWaiting = 64;

  // Fits the board picture to its frame and to the screen width.
  void FitBoard(float canvasScaleX, int screenWidth);

  // Observers of what happens on the board (the match log, invariant checks).
  using Observer = std::function<void(const BoardEvent&)>;
  void AddObserver(Observer observer) { observers_.push_back(std::move(observer)); }
  void Report(const BoardEvent& event) const;

  int CurrentSeatIndex() const;
  // Whether any of these seats has a legal move for some roll; when none has, the match can
  // never end.
  bool AnySeatCanMove(std::span<const int> seats) const;
  // Checks the board's state: route indices in range, every pair two pawns of one seat with one
  // main pawn, no pawn on two squares or twice on one. Empty when sound, else what is wrong.
  // Run after every landing in builds with KESTROVA_VALIDATE.
  std::string Validate() const;
  // The seat's pawn; null when there is none.
  LudoPawnController* PawnAt(int seat, int pawn) const;

  // The rule core of this match (see MatchCore), once the match controller has set the
  // seats up; null before, and on boards without one.
  void StartMatchCore(const core::MatchSetup& setup);
  // The core keeps its room digest at every hand-over (the multi-device checks compare them).
  bool keepDigests = false;
  MatchCore* matchCore() const { return core_.get(); }
  // What the controllers show now, for the core.
  MatchCore::View ViewOfControllers(int seat) const;
  // Pawns were placed directly (tools and tests): the core takes the board as it stands.
  void ResyncCore();

 private:
  GameManagerController& session() const;
  void OnDiceRoll(const services::EventContent& content, int senderActor);
  void OnPawnMove(const services::EventContent& content, int senderActor);
  void RaiseMove(const MatchCore::Walk& walk);
  // Whether the actor may act for the seat (now, when it must be the current one); logs why not.
  bool MayApply(const char* what, int senderActor, int seat, bool mustBeCurrent) const;

  struct Waiting {
    int seat = -1;  // the seat whose turn it belongs to; -1: only the board must settle
    std::function<void()> fn;
  };
  // Whether the first waiting event must wait for its seat's turn.
  bool HeldForTurn(int seat) const;
  void Keep(int seat, std::function<void()> fn);

  // The pawns' controllers by slot, looked up once at Start: the board asks all sixteen at
  // every landing and hand-over. Before Start they are looked up each time.
  template <class Fn>
  void ForEachPawn(Fn&& fn) const;
  std::array<LudoPawnController*, 16> pawnControllers_{};
  // The pawns by seat, once the seats are bound (the core's outcomes name them so).
  std::array<std::array<LudoPawnController*, 4>, 4> seatPawns_{};
  bool seatPawnsCached_ = false;
  bool pawnsCached_ = false;

  std::vector<Observer> observers_;
  std::deque<Waiting> waiting_;
  std::unique_ptr<MatchCore> core_;
  bool runningWaiting_ = false;
  services::RoomService::ListenerId listener_ = 0;
  bool listening_ = false;

 public:
  // Back to how the scene's builder and Awake left it, for another match on the same scene
  // (the simulator's): the match's state goes; the wiring, the first `observersKept` observers
  // (the scene's own) and the room listener stay; the session's mini game is this one again.
  void ResetForNewMatch(std::size_t observersKept);
  std::size_t observerCount() const { return observers_.size(); }
};

// A pair's non-main pawn, through which both walk so the main pawn lands first.
LudoPawnController* ThroughNonMain(LudoPawnController* pawn);

}  // namespace kestrova::rules
