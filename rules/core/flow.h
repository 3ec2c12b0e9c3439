// The flow of a match as one state machine: the current seat and what it may do next, sixes and
// the third six, extra rolls, the computer's rolls and moves read from the bot script, the
// hand-over, finishes, departures and the end. It owns all rule and turn state (with the
// Position it holds); whoever drives it supplies time: it asks for delays through its
// Scheduler and is told when they are over.
#pragma once

#include <array>
#include <cstdint>

#include "rules/core/moves.h"
#include "rules/core/position.h"

namespace kestrova::rules::core {

// The shared bot script, read by position; the flow does not own the values.
struct BotScriptView {
  const std::int32_t* diceValues = nullptr;
  int diceCount = 0;
  const float* delays = nullptr;
  int delayCount = 0;
};

// What the flow asks of whoever gives it time. Each request is answered by one call back into
// the flow when its moment has come.
class Scheduler {
 public:
  virtual ~Scheduler() = default;
  // A computer's roll after `delay` seconds: call BotRollDue().
  virtual void ScheduleBotRoll(float delay) = 0;
  // The computer's chosen move after `delay` seconds: call BotMoveDue(seat, pawn).
  virtual void ScheduleBotMove(int seat, int pawn, float delay) = 0;
  // The dice of `seat` rolls `value`; when its animation ends call RollShown(seat, value).
  virtual void RollStarted(int seat, int value) = 0;
  // The seat's pawn walks `walk` squares (or enters from its yard); when it arrives call
  // Landed(seat, pawn).
  virtual void MoveStarted(int seat, int pawn, int walk, bool fromYard) = 0;
  // The turn ends after the usual one-second pause: call TurnEndDue().
  virtual void ScheduleTurnEnd() = 0;
  // Told as each pawn of an arrived move is landed, before what its landing makes happen (a
  // pair's two pawns land one after the other), for a view that shows each landing on its own.
  virtual void Landing(int /*seat*/, int /*pawn*/) {}
};

// How a match ended.
enum class Ending : std::uint8_t {
  Finished,    // the seats finished (or left) as usual
  NoMoves,     // no seat still playing can move for any roll
  NoProgress,  // too many turns without a pawn reaching home or first leaving its yard
};

// What a receiver makes of a remote player's turn event.
enum class Verdict : std::uint8_t {
  Applied,
  NotItsTurn,   // the seat is not the current one, or is not a remote player's
  MayNotRoll,   // a roll waits to be played, or the turn has no roll left
  NoSuchRoll,   // no unplayed roll of that value
  IllegalMove,  // the pawn may not play the roll
  Over,         // the match is over here
};
const char* Describe(Verdict verdict);

// Turns (hand-overs) per seat at the table a match may go without progress.
inline constexpr int kTurnsWithoutProgressPerSeat = 150;

struct MatchSetup {
  Mode mode = Mode::Classic;
  // The match ends by itself when it cannot finish: at once when no seat still playing can move
  // for any roll, and after kTurnsWithoutProgressPerSeat turns per seat without progress; the
  // seats still playing then take the remaining places by their board positions.
  bool endStuckMatches = false;
  int seats = 2;
  int localSeat = 0;
  std::array<bool, kMaxSeats> isBot{};
  std::array<std::uint8_t, kMaxSeats> slots{};
  int firstSeat = 0;
  std::int32_t firstPlacePrize = 0;
  std::int32_t secondPlacePrize = 0;
  BotScriptView script;
};

class MatchFlow {
 public:
  MatchFlow(const Board& board, const MatchSetup& setup, Scheduler& scheduler, EventSink& sink);

  // Positions for tests and tools, before the first turn.
  Position& position() { return position_; }
  const Position& position() const { return position_; }
  const Board& board() const { return *board_; }

  // Everybody is ready: the first turn begins.
  void StartFirstTurn();

  // Answers to the scheduler's requests.
  void BotRollDue();
  void BotMoveDue(int seat, int pawn);
  void RollShown(int seat, int value);
  void Landed(int seat, int pawn);
  void TurnEndDue();

  // The local player's taps; each is ignored unless the dice or that pawn is tappable.
  void LocalRoll(int value);
  void LocalTapPawn(int pawn);
  // The local player's turn timer ran out.
  void LocalTimerExpired();

  // The player of the seat left the match.
  void Depart(int seat);

  // A remote player's events, checked by the rules its own device plays: it rolls at the start
  // of its turn and again after a landing that earns it, plays each roll once with a pawn that
  // may play it, and hands over once no roll is left (or its turn time ran out there).
  Verdict RemoteRoll(int seat, int value);
  Verdict RemoteMove(int seat, int pawn, int rolled);
  Verdict RemoteHandOver(int seat);
  // A remote player's finish as its device reported it.
  void RemoteFinish(int seat);
  // The local player's finish as a caller recorded it without its landing (tools and tests).
  void FinishLocal() { SetFinishGame(local_, true); }
  // Whether a reported finish of the seat may be recorded now: its pawns are home, or nobody
  // else still plays (the last one playing finishes without them).
  bool FinishIsDue(int seat) const;
  // The seat's turn has begun here.
  bool TurnBegun(int seat) const {
    return allPlayersReady_ && current_ == seat && !finishWindowActive_;
  }

  // What the local player may tap now.
  bool LocalMayRoll() const {
    return localDiceRollable_ && diceShown_[static_cast<std::size_t>(local_)] &&
           !finishWindowActive_;
  }
  std::uint8_t LocalTappablePawns() const { return finishWindowActive_ ? 0 : localHighlighted_; }

  int current() const { return current_; }
  // Every player was ready and the first turn began (here, or on the device that handed over).
  bool allPlayersReady() const { return allPlayersReady_; }
  // The local player has a place.
  bool localFinished() const { return iFinished_; }
  // Players still playing (neither finished nor gone).
  int activePlayers() const { return activePlayers_; }
  bool hasFinished(int seat) const { return finished_[static_cast<std::size_t>(seat)]; }
  // A departed seat whose pawns leave the board when the turn passes it.
  bool leavesOnPassing(int seat) const { return LeavesOnPassing(seat); }
  int localSeat() const { return local_; }
  bool over() const { return finishWindowActive_; }
  bool isBot(int seat) const { return isBot_[static_cast<std::size_t>(seat)]; }
  // Seats still playing (neither finished nor gone), bit s for seat s.
  std::uint8_t activeSeats() const { return activeMask_; }
  int finishedCount() const { return finishCount_; }
  const std::array<std::int8_t, kMaxSeats>& finishOrder() const { return finishOrder_; }
  // The local player's place, 0 while it has none.
  int localPlace() const;
  int botCounter() const { return botCounter_; }
  Ending ending() const { return ending_; }
  int turnsWithoutProgress() const { return turnsWithoutProgress_; }
  int sixesInARow() const { return sixes_; }

  // A stable 64-bit digest of the whole match state.
  std::uint64_t Digest() const;
  // A digest of what every device of the match agrees on when a turn is handed over: the
  // board seen from the seats (route indices, pair links, the capture flags, pawns home, the
  // order of arrival on shared squares, not the screen slots or who moved a pawn locally),
  // the seat, its sixes in a row and the bot script's position.
  std::uint64_t RoomDigest() const;

 private:
  void Emit(Event::Kind kind, int seat, int value = 0);
  void SetTurn();
  void BotTurn(bool first);
  void EnableShot(int diceSeat);
  void HighlightPawnsToMove(int value);
  void Play(int pawn, bool delay);
  void Move(int seat, int pawn, bool local);
  void AfterLanding(int seat, int pawn, const Landing& landing);
  void SendFinishTurn();
  void SetOpponentTurn();
  void SetCurrentPlayerIndex(int from);
  void FinishedGame();
  void SetFinishGame(int seat, bool me);
  void CheckPlayersIfShouldFinishGame();
  void StopAndFinishGame();
  void ShowGameFinishWindow();
  void SendPawnsHome(int seat);
  bool LeavesOnPassing(int seat) const;
  // A turn was handed over: true when the match ended there (no progress for too long, or no
  // moves left).
  bool TurnHandedOver();
  bool EndIfNoMoves();
  void EndWithoutFinish(Ending why);
  void FinishSeatsAlreadyHome();
  void RecordPlace(int seat);
  float NextBotDelay(bool* present) const;
  void AdvanceBotCounter();

  const Board* board_;
  Scheduler* scheduler_;
  EventSink* sink_;
  Position position_;
  BotScriptView script_;
  int seats_;
  int local_;
  std::array<bool, kMaxSeats> isBot_{};
  std::int32_t prizes_[2] = {0, 0};

  // Turn state.
  int current_ = 0;
  int steps_ = 5;  // the roll being played (halved for a pair)
  bool nextShotPossible_ = false;
  bool diceShot_ = false;  // the local player has moved in this turn
  int sixes_ = 0;
  int botCounter_ = 0;
  int botNext_ = 0;  // (botCounter_ + 1) mod the script's length: the entry read next
  bool localDiceRollable_ = false;
  std::uint8_t localHighlighted_ = 0;
  // What the current remote player may do next.
  enum class RemoteNext : std::uint8_t { Roll, Move, Walk, HandOver };
  RemoteNext remoteNext_ = RemoteNext::HandOver;

  // Seats and the finish order.
  std::array<bool, kMaxSeats> active_{};
  std::uint8_t activeMask_ = 0;  // active_ as bits
  void SetInactive(int seat);
  std::array<bool, kMaxSeats> finished_{};
  std::array<bool, kMaxSeats> diceShown_{};
  std::array<std::int8_t, kMaxSeats> finishOrder_{};
  int finishCount_ = 0;
  int activePlayers_ = 0;
  bool iFinished_ = false;
  bool finishWindowActive_ = false;
  bool allPlayersReady_ = false;
  // Stuck matches.
  bool endStuckMatches_ = false;
  Ending ending_ = Ending::Finished;
  int turnsWithoutProgress_ = 0;
  std::uint16_t leftYard_ = 0;  // bit seat * 4 + pawn: has left its yard once in this match
  // Departed seats whose pawns leave the board when the turn passes them, in departure order.
  std::array<std::int8_t, kMaxSeats> leaveOnPassing_{};
  int leaveOnPassingCount_ = 0;
};

}  // namespace kestrova::rules::core
