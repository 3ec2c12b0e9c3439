// What the board asks of the match controller. The match layer implements it; tests and the
// simulator may use a small stand-in.
#pragma once

namespace kestrova::rules {

class IMatchControl {
 public:
  virtual ~IMatchControl() = default;
  // End the current turn (local human or computer) and start the next.
  virtual void SendFinishTurn() = 0;
  // The current seat has brought home its last needed pawn.
  virtual void FinishedGame() = 0;
  virtual void restartTimer() = 0;
  virtual void PauseTimers() = 0;
  virtual int GetCurrentPlayerIndex() const = 0;
  // The sound that tells the local player it is their turn.
  virtual void PlayMyTurnSound() = 0;
  // No pawn walks any more after a landing (or a pawn's return to its yard).
  virtual void BoardSettled() {}
  // Whether this device will start the turn of `seat` without hearing from anyone first: the
  // match has yet to begin at that seat, or only computer seats play before it. A remote
  // player's event for such a seat came early and waits for that turn.
  virtual bool ReachesTurnByItself(int) const { return false; }
};

}  // namespace kestrova::rules
