// A match scene on one device: the local player "me" plus opponents as matchmaking leaves them.
#pragma once

#include <gtest/gtest.h>

#include <functional>

#include "core/app.h"
#include "core/game_manager.h"
#include "match/game_gui.h"
#include "match/match_scene.h"
#include "match/offline_match.h"
#include "match/seat_widgets.h"
#include "platform/engine/device.h"
#include "platform/services/offline_room.h"
#include "rules/bot_script.h"
#include "rules/dice.h"
#include "rules/ludo_game.h"
#include "rules/ludo_path.h"
#include "rules/ludo_pawn.h"

namespace kestrova {

// Tests mark a computer seat by an id starting with "_BOT", and any other id is a human.
struct Opponent {
  std::string id;
  std::string name;
};

// A room in which the given opponents are present (the match counts absent humans as gone).
class PresentRoom : public services::OfflineRoom {
 public:
  PresentRoom(std::string self, std::vector<std::string> present)
      : services::OfflineRoom(std::move(self)), present_(std::move(present)) {}
  // The local player is actor 1, the present opponents 2, 3, ... in the given order.
  std::vector<services::PlayerInfo> OtherPlayers() const override {
    std::vector<services::PlayerInfo> players;
    // Numbers run over the present opponents only, so an absent one leaves no gap: with p1 absent
    // and p2 present, p2 is actor 2. An actor number is therefore not a seat index.
    int actor = 2;
    for (const auto& id : present_) players.push_back({actor++, id});
    return players;
  }
  std::vector<services::PlayerInfo> Players() const override {
    auto players = OtherPlayers();
    // Put in front to keep the list in actor order: 1 for the local player, then 2, 3 and so on.
    players.insert(players.begin(), {1, LocalPlayerName(), false, true});
    return players;
  }

 private:
  std::vector<std::string> present_;
};

// The constructor does the whole setup, so a test starts with the scene loaded and its Start hooks
// run. Room and session are filled before the scene loads, because the match sets itself up from
// them.
class MatchFixture {
 public:
  MatchFixture(std::vector<Opponent> opponents, MyGameMode mode = MyGameMode::Classic,
               MyGameType type = MyGameType::FourPlayer, int firstSeat = 0,
               std::vector<std::string> absent = {},
               const std::function<void(App&)>& beforeScene = nullptr)
      : app(Options()), scope_(app.MakeCurrent()) {
    // An absent opponent is missing only from the room. It still gets its entry in the session and
    // counts towards the required players.
    std::vector<std::string> present;
    for (const auto& o : opponents)
      if (std::find(absent.begin(), absent.end(), o.id) == absent.end()) present.push_back(o.id);
    app.SetRoom(std::make_unique<PresentRoom>("me", present));
    auto& s = app.session();
    s.mode = mode;
    s.type = type;
    s.payoutCoins = 500;
    s.requiredPlayers = static_cast<int>(opponents.size()) + 1;
    s.nameMy = "Me";
    s.firstPlayerInGame = firstSeat;
    // With the stake of 500 above, a match without a prize leaves 4500 coins, the figure the tests
    // look for.
    s.myPlayerData = MyPlayerData(MyPlayerData::Map{{"Coins", "5000"},
                                                    {"GamesPlayed", "3"},
                                                    {"TotalEarnings", "100"},
                                                    {"TwoPlayerWins", "1"},
                                                    {"FourPlayerWins", "2"}});
    for (std::size_t i = 0; i < opponents.size(); ++i) {
      s.opponentsIDs[i] = opponents[i].id;
      s.opponentsNames[i] = opponents[i].name;
    }
    // The same script in every fixture, so two of them can stand for two devices in one match.
    rules::extractBotMoves(s, "3,5,2,6,1,4;2.0,2.1,2.2,2.3,2.4,2.5");
    // Runs after the defaults, so it can replace them, and before the scene loads, so the match
    // sees the change.
    if (beforeScene) beforeScene(app);
    RegisterMatchScene(app.engine());
    // An empty scene, there so that leaving the match has somewhere to go.
    app.engine().RegisterScene("MenuScene", [](engine::Engine&) {});
    app.engine().LoadScene(kGameSceneName);
    gui = app.engine().Find("GameGui")->Get<GameGUIController>();
    app.Tick(0.0);  // Start hooks: the match sets itself up
  }

  // Static because it is called while app, the first member, is still being built. The id must be
  // the same "me" that the room gets.
  static App::Options Options() {
    App::Options o;
    o.playerId = "me";
    return o;
  }

  GameManagerController& session() { return app.session(); }
  // An unchecked cast: it holds as long as the room is the one set in the constructor or another
  // OfflineRoom.
  services::OfflineRoom& room() { return static_cast<services::OfflineRoom&>(app.room()); }
  PlayerAvatarController& avatar(int seat) {
    return *gui->AvatarOf(*gui->playerObjects.at(static_cast<std::size_t>(seat)));
  }
  // A wrong seat throws through at(), but the pawn index is not checked and must be 0 to 3.
  rules::LudoPawnController& pawn(int seat, int i) {
    return *gui->playerObjects.at(static_cast<std::size_t>(seat))
                ->pawns[static_cast<std::size_t>(i)]
                ->Get<rules::LudoPawnController>();
  }
  void Run(double seconds) { app.engine().RunFor(seconds); }
  // Look seats up by id, as the local player need not be seat 0: against "_BOT0" alone it is seat
  // 1.
  int SeatOf(const std::string& id) { return gui->GetPlayerPosition(id); }

  // The order of these members matters: the scope is made from app, so app has to be built first
  // and destroyed last.
  App app;
  engine::EngineScope scope_;
  // Points into the loaded scene and is not owned here. After a change to MenuScene, use app or
  // session() instead.
  GameGUIController* gui = nullptr;
};

}  // namespace kestrova
