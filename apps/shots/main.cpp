// kestrova-shots: draws moments of a match that a player rarely catches on purpose (a pawn that
// may leave its yard, a stack of three, the leave question, the results with every coin change)
// with the real match scene and the software renderer, and saves them as PNG pictures. The
// moments are staged through the same operations the rules and the buttons use.
#include <spdlog/spdlog.h>
#include <CLI/CLI.hpp>

#include <cmath>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>

#include "account/preferences.h"
#include "core/app.h"
#include "core/game_manager.h"
#include "match/board_looks.h"
#include "match/game_gui.h"
#include "match/match_scene.h"
#include "match/offline_match.h"
#include "platform/sdl/assets.h"
#include "platform/sdl/offscreen.h"
#include "rules/dice.h"
#include "rules/ludo_game.h"
#include "rules/ludo_pawn.h"
#include "social/friends_menu.h"

namespace {

using namespace kestrova;

// One device in a four-seat offline match against three computer seats, local seat yellow.
struct Table {
  // socialPlayer: the local player signed in with the social network (the link share is shown).
  explicit Table(sdl::Offscreen& screen, bool socialPlayer = false) {
    // Seeds until the colour draw makes the local (bottom-left) seat yellow.
    for (std::uint64_t seed = 1; seed < 64; ++seed) {
      App::Options options;
      options.playerId = "me";
      options.seed = seed;
      app = std::make_unique<App>(options);
      scope = std::make_unique<engine::EngineScope>(app->engine());
      screen.Attach(app->engine());
      auto& s = app->session();
      s.nameMy = "You";
      s.avatarMy = "avatar_0";
      s.mode = MyGameMode::Classic;
      s.type = MyGameType::FourPlayer;
      s.payoutCoins = 2000;
      s.myPlayerData = MyPlayerData(MyPlayerData::Map{{"Coins", "20000"},
                                                      {"GamesPlayed", "3"},
                                                      {"TotalEarnings", "0"},
                                                      {"TwoPlayerWins", "0"},
                                                      {"FourPlayerWins", "0"}});
      if (socialPlayer) Preferences(*app).SetLoggedType(LoggedType::Facebook);
      PrepareOfflineMatch(*app, 4);
      s.firstPlayerInGame = 3;  // "me" sorts after the "_BOT" ids
      RegisterMatchScene(app->engine());
      app->engine().RegisterScene("MenuScene", [](engine::Engine&) {});
      app->engine().LoadScene(kGameSceneName);
      app->Tick(0.0);
      gui = app->engine().Find("GameGui")->Get<GameGUIController>();
      if (gui->colorArrangement == 0) break;
      scope.reset();
      app.reset();
    }
    app->engine().RunFor(0.2);  // everyone ready; the local turn begins
  }

  rules::LudoPawnController& Pawn(int seat, int i) {
    return *gui->playerObjects.at(static_cast<std::size_t>(seat))
                ->pawns[static_cast<std::size_t>(i)]
                ->Get<rules::LudoPawnController>();
  }
  void Press(std::string_view name) {
    auto* button = app->engine().Find(name)->Get<engine::Button>();
    app->engine().RunDeferred([&] { button->Press(); });
    app->Tick(0.0);
  }
  // Lets the clock reach the middle of a pulse beat.
  void ToMidBeat() {
    const double t = std::fmod(app->engine().Now(), kPulsePeriod);
    app->engine().RunFor(kPulsePeriod / 2 - t + (t > kPulsePeriod / 2 ? kPulsePeriod : 0.0));
  }
  // Computer pawns out on the ring, so the board looks like a match under way.
  void SpreadComputerPawns() {
    Pawn(0, 0).PlaceAt(14);
    Pawn(1, 0).PlaceAt(5);
    Pawn(1, 1).PlaceAt(22);
    Pawn(2, 0).PlaceAt(30);
  }

  std::unique_ptr<App> app;
  std::unique_ptr<engine::EngineScope> scope;
  GameGUIController* gui = nullptr;
};

}  // namespace

int main(int argc, char** argv) {
  CLI::App cli{"kestrova-shots: saves pictures of staged match moments, drawn off screen."};
  std::string out;
  cli.add_option("--out", out, "folder for the pictures (created if missing)")->required();
  CLI11_PARSE(cli, argc, argv);
  spdlog::set_level(spdlog::level::warn);

  std::error_code error;
  std::filesystem::create_directories(out, error);
  if (error) {
    std::cerr << "kestrova-shots: cannot create " << out << ": " << error.message() << "\n";
    return 1;
  }
  sdl::Assets assets;
  sdl::Offscreen screen(assets);
  if (!screen.ok()) {
    std::cerr << "kestrova-shots: no software renderer\n";
    return 1;
  }
  int failures = 0;
  const auto save = [&](Table& table, const std::string& name) {
    const auto file = std::filesystem::path(out) / (name + ".png");
    screen.Draw(table.app->engine());
    if (screen.SavePng(file)) {
      std::cout << "saved " << file.string() << "\n";
    } else {
      std::cerr << "kestrova-shots: cannot save " << file.string() << "\n";
      ++failures;
    }
  };

  {  // The local seat rolled a 6: its yard pawns may move and pulse.
    Table table(screen);
    table.SpreadComputerPawns();
    auto& seat = *table.gui->playerObjects[static_cast<std::size_t>(table.gui->myIndex)];
    if (auto* dice = seat.dice->Get<rules::GameDiceController>())
      if (auto* face =
              dice->diceValueObject ? dice->diceValueObject->Get<engine::Picture>() : nullptr)
        face->sprite = dice->diceValueSprites[5];  // the dice shows the 6
    // As the dice reports its roll and plays it.
    table.gui->board->Report({rules::BoardEvent::Kind::Roll, table.gui->myIndex, -1, 6});
    table.gui->board->HighlightPawnsToMove(table.gui->myIndex, 6);
    table.ToMidBeat();
    save(table, "highlight");
  }
  {  // Three local pawns share a square.
    Table table(screen);
    table.SpreadComputerPawns();
    // Two stand there; the third walks up two squares and joins them, as a move does.
    for (int p = 0; p < 2; ++p) table.Pawn(table.gui->myIndex, p).PlaceAt(8);
    table.Pawn(table.gui->myIndex, 2).PlaceAt(6);
    table.gui->board->steps = 2;
    table.Pawn(table.gui->myIndex, 2).MakeMovePC();
    table.app->engine().RunFor(1.0);
    save(table, "stack");
  }
  {  // Leave during the match: the question, with the match going on behind it.
    Table table(screen);
    table.SpreadComputerPawns();
    table.Press("LeaveButton");
    table.app->engine().RunFor(0.5);
    save(table, "leave");
  }
  {  // A computer seat wins, the local player is second: the results with every coin change.
    Table table(screen);
    auto& gui = *table.gui;
    gui.currentPlayerIndex = 1;
    gui.FinishedGame();
    gui.SetFinishGame(gui.myId, true);
    gui.LeaveGame(false);  // after the local finish this opens the results
    table.app->engine().RunFor(0.5);
    save(table, "results");
  }
  {  // The share controls beside Leave, for a player signed in with the social network.
    Table table(screen, /*socialPlayer=*/true);
    table.SpreadComputerPawns();
    table.app->engine().RunFor(0.5);
    save(table, "match-share");
  }
  {  // The friends screen with friends of the social network who may be invited.
    App app;
    auto scope = app.MakeCurrent();
    screen.Attach(app.engine());
    auto& root = app.engine().CreateObject("Menu");
    root.size = {720.f, 1280.f};
    root.Add<engine::Picture>().sprite = "background";
    auto& friends = BuildFriendsScreen(root);
    friends.showFriends();
    for (const char* name : {"Ada", "Benedikt Lindqvist", "Chloe", "Dmitri", "Esther Okonkwo"})
      friends.AddSocialFriend(name, name, "");
    app.Tick(0.0);
    screen.Draw(app.engine());
    const auto file = std::filesystem::path(out) / "friends.png";
    if (screen.SavePng(file)) {
      std::cout << "saved " << file.string() << "\n";
    } else {
      std::cerr << "kestrova-shots: cannot save " << file.string() << "\n";
      ++failures;
    }
  }
  return failures == 0 ? 0 : 1;
}
