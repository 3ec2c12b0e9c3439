/*
 * Builds a session for a match with no room: computer players fill all seats but one, then the bot
 * script and the first player are drawn. Everything random comes from the engine's one source, so
 * reordering the draws changes what a given seed yields.
 */
#include "match/offline_match.h"

#include <algorithm>

#include "core/app.h"
#include "core/game_manager.h"
#include "match/seat_widgets.h"
#include "rules/bot_script.h"

namespace kestrova {

void PrepareOfflineMatch(App& app, int seats) {
  auto& session = app.session();
  auto& random = app.engine().random();
  seats = std::clamp(seats, 2, 4);
  session.offlineMode = true;
  session.requiredPlayers = seats;
  session.opponentsIDs = {};
  session.opponentsNames = {};
  session.opponentsAvatars = {};
  const auto& avatars = StaticGameVariablesController::Get(app.engine()).avatars;
  // With three seats, i runs over 0 and 1, giving "_BOT0" and "_BOT1"; the remaining seat is the
  // local player's.
  for (int i = 0; i + 1 < seats; ++i) {
    const auto slot = static_cast<std::size_t>(i);
    session.opponentsIDs[slot] = "_BOT" + std::to_string(i);
    session.opponentsNames[slot] = "Guest" + std::to_string(random.Range(100000, 999999));
    // The last built-in picture is the gallery choice, never a computer player's face.
    if (avatars.size() > 1)
      session.opponentsAvatars[slot] =
          avatars[static_cast<std::size_t>(random.Range(0, static_cast<int>(avatars.size()) - 1))];
  }
  rules::extractBotMoves(session, rules::generateBotMoves(session, random));
  session.firstPlayerInGame = random.Range(0, seats);
  session.readyPlayersCount = 1;
}

}  // namespace kestrova
