/*
 * Sets up a match without the real match controller and cycles its turns over the board logic.
 * StartMatch fills the session, builds the board and binds the seats before StartCore, which reads
 * mode, seats and bot script from the session. From then on a turn ends in SendFinishTurn, or in
 * FinishedGame when the seat is done; both lead to SetTurn unless the match is over, and SetTurn
 * publishes the current player and sets the computer or the local player going.
 */
#include "rules/testing/simple_match.h"

#include "core/app.h"
#include "core/game_manager.h"
#include "platform/engine/random.h"
#include "rules/bot_script.h"
#include "rules/dice.h"
#include "rules/ludo_game.h"

namespace kestrova::rules::testing {

void SimpleMatch::SetTurn() {
  auto& session = App::Of(engine()).session();
  auto* mini = session.miniGame;
  session.currentPlayer = session.playerObjects[static_cast<std::size_t>(current)];
  ++turns;
  // All shadows go on before the current seat's goes off, so the previous seat needs no tracking.
  // Other seats may lack dice, the current one may not.
  for (auto& seat : session.playerObjects)
    if (seat->dice) seat->dice->Get<GameDiceController>()->EnableDiceShadow();
  session.currentPlayer->dice->Get<GameDiceController>()->DisableDiceShadow();
  if (!mini) return;
  if (session.currentPlayer->isBot) {
    mini->BotTurn(true);
  } else {
    mini->setMyTurn();
  }
}

void SimpleMatch::SendFinishTurn() {
  if (over) return;
  auto& session = App::Of(engine()).session();
  if (!session.currentPlayer->isBot && session.miniGame) session.miniGame->setOpponentTurn();
  // The rule core has handed the turn on already.
  if (auto* board = dynamic_cast<LudoGameController*>(session.miniGame))
    if (auto* core = board->matchCore()) current = core->flow().current();
  SetTurn();
}

void SimpleMatch::FinishedGame() {
  finished[static_cast<std::size_t>(current)] = true;
  finishOrder.push_back(current);
  int left = 0;
  int last = -1;
  for (std::size_t i = 0; i < finished.size(); ++i)
    if (!finished[i]) {
      ++left;
      last = static_cast<int>(i);
    }
  // One seat left takes the last place without finishing: with finished = {true, false, true},
  // left and last are both 1, so seat 1 is appended.
  if (left <= 1) {
    if (last >= 0) finishOrder.push_back(last);
    over = true;
    return;
  }
  SendFinishTurn();
}

void StartCore(App& app, Match& match, int firstSeat) {
  auto& session = app.session();
  core::MatchSetup setup;
  setup.mode = session.mode == MyGameMode::Master  ? core::Mode::Master
               : session.mode == MyGameMode::Quick ? core::Mode::Quick
                                                   : core::Mode::Classic;
  setup.seats = static_cast<int>(session.playerObjects.size());
  setup.localSeat = session.myPlayerIndex;
  for (int i = 0; i < setup.seats; ++i) {
    const auto s = static_cast<std::size_t>(i);
    setup.isBot[s] = session.playerObjects[s]->isBot;
    setup.slots[s] = static_cast<std::uint8_t>(i);
  }
  setup.firstSeat = firstSeat;
  // The script points into the session's vectors, which must not be resized while the core runs.
  setup.script.diceValues = session.botDiceValues.data();
  setup.script.diceCount = static_cast<int>(session.botDiceValues.size());
  setup.script.delays = session.botDelays.data();
  setup.script.delayCount = static_cast<int>(session.botDelays.size());
  match.board.logic->StartMatchCore(setup);
  // The core takes over the pawns as they stand before its first turn begins.
  match.board.logic->ResyncCore();
  match.board.logic->matchCore()->FirstTurn();
}

Match StartMatch(App& app, const MatchSetup& setup, bool start) {
  auto scope = app.MakeCurrent();
  auto& session = app.session();
  session.mode = setup.mode;
  session.needToKillOpponentToEnterHome = setup.mode != MyGameMode::Classic;
  engine::Random scriptRandom(setup.scriptSeed);
  extractBotMoves(session, generateBotMoves(session, scriptRandom));

  Match match;
  auto& gui = app.engine().CreateObject("GameGui");
  match.control = &gui.Add<SimpleMatch>();
  match.board = BuildBoard(app.engine(), app.engine().sceneRoot());
  match.board.logic->GameGui = &gui;
  match.board.logic->gUIController = match.control;

  session.playerObjects.clear();
  for (std::size_t i = 0; i < setup.ids.size(); ++i) {
    auto seat = std::make_shared<PlayerObject>(setup.ids[i], setup.ids[i], "");
    BindSeatToSlot(match.board, *seat, static_cast<int>(i), static_cast<int>(i));
    session.playerObjects.push_back(seat);
    // With several human seats the last one becomes the local seat; with none, the index keeps its
    // earlier value.
    if (!seat->isBot) session.myPlayerIndex = static_cast<int>(i);
  }
  match.control->finished.assign(setup.ids.size(), false);
  match.control->current = setup.firstSeat;
  session.currentPlayer = session.playerObjects[static_cast<std::size_t>(setup.firstSeat)];
  StartCore(app, match, setup.firstSeat);
  // Without `start` the core's first turn has still begun; only SetTurn is left to the caller.
  if (start) match.control->SetTurn();
  return match;
}

}  // namespace kestrova::rules::testing
