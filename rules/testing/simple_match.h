// A small stand-in for the match controller, so the board logic can be driven and tested on its
// own: seats in slot order, a plain turn cycle that skips finished seats, and a finish order.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/game_types.h"
#include "platform/engine/scene_object.h"
#include "rules/board_builder.h"
#include "rules/match_control.h"

namespace kestrova {
class App;
}

namespace kestrova::rules::testing {

class SimpleMatch : public engine::Controller, public IMatchControl {
 public:
  void SendFinishTurn() override;
  void FinishedGame() override;
  void restartTimer() override { ++timerRestarts; }
  void PauseTimers() override { ++timerPauses; }
  int GetCurrentPlayerIndex() const override { return current; }
  void PlayMyTurnSound() override { ++myTurnSounds; }

  void SetTurn();

  int current = 0;
  std::vector<int> finishOrder;
  std::vector<bool> finished;
  bool over = false;
  int turns = 0;
  int timerRestarts = 0;
  int timerPauses = 0;
  int myTurnSounds = 0;
};

struct MatchSetup {
  MyGameMode mode = MyGameMode::Classic;
  // One entry per seat: ids containing "_BOT" are computer players. Seat i sits in slot i.
  std::vector<std::string> ids = {"_BOT0", "_BOT1"};
  std::uint64_t scriptSeed = 7;
  int firstSeat = 0;
};

struct Match {
  BoardObjects board;
  SimpleMatch* control = nullptr;
};

// Builds a board and the stand-in in the app's current scene, publishes the seats in the
// session, draws a bot script, starts the rule core at the first seat, and (with start)
// starts the first turn.
Match StartMatch(App& app, const MatchSetup& setup, bool start = true);
// Starts the match's rule core afresh with the turn at `firstSeat` and the pawns as they stand.
void StartCore(App& app, Match& match, int firstSeat);

}  // namespace kestrova::rules::testing
