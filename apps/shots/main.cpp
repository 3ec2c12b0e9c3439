// kestrova-shots: draws moments of a match that a player rarely catches on purpose (a pawn that
// may leave its yard, a stack of three, the leave question, the results with every coin change)
// and the profile window with its picture chooser, and the login scene's screens and dialogs with
// their notices, with the real scenes and the software renderer, and saves them as PNG pictures.
// The moments are staged through the same operations the rules and the buttons use.
#include <spdlog/spdlog.h>
#include <CLI/CLI.hpp>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <random>
#include <stdexcept>

#include "account/picture_chooser.h"
#include "account/preferences.h"
#include "account/profile.h"
#include "account/profile_window.h"
#include "core/app.h"
#include "core/game_manager.h"
#include "core/player_pictures.h"
#include "match/board_looks.h"
#include "match/game_gui.h"
#include "match/match_scene.h"
#include "match/offline_match.h"
#include "menu/game_start.h"
#include "menu/menu_controllers.h"
#include "menu/menu_scene.h"
#include "menu/offline_run.h"
#include "platform/imaging/imaging.h"
#include "platform/local/in_process_backend.h"
#include "platform/sdl/assets.h"
#include "platform/sdl/offscreen.h"
#include "rules/dice.h"
#include "rules/ludo_game.h"
#include "rules/ludo_pawn.h"
#include "server/backend/backend_store.h"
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
    gui->board->ResyncCore();  // the rule core takes the board as placed
  }

  std::unique_ptr<App> app;
  std::unique_ptr<engine::EngineScope> scope;
  GameGUIController* gui = nullptr;
};

// One device at the login scene on an in-memory backend that knows one e-mail account.
struct Login {
  explicit Login(sdl::Offscreen& screen, bool remembered = false) {
    backend::BackendConfig config;
    // Pictures only: this backend lives and dies with the picture.
    config.tokenSecret =
        "kestrova-shots-" + std::to_string(std::random_device{}()) + "-picture-only-secret";
    auto opened = backend::BackendStore::Open(config);
    if (!opened) throw std::runtime_error("no backend for the login pictures");
    std::shared_ptr<backend::BackendStore> store(std::move(opened).value());
    (void)store->RegisterWithEmail("4E5A1", "ann@example.com", "secret1");
    app = std::make_unique<App>(App::Options{});
    scope = std::make_unique<engine::EngineScope>(app->engine());
    screen.Attach(app->engine());
    if (remembered) app->storage().SetString("LoggedType", "Guest");
    // A remembered sign-in stays on the splash while the backend thinks.
    auto client =
        std::make_shared<local::InProcessBackend>(app->engine(), store, remembered ? 60.0 : 0.0);
    StartOptions options;
    options.plan.kind = LoginPlan::Kind::Player;
    StartGame(
        *app, client, Settings{}, [](const StartResult&) {}, options);
    app->engine().RunFor(0.5);
  }
  void Press(std::string_view name) {
    PressButton(app->engine(), name);
    app->engine().RunFor(0.3);
  }
  void Type(std::string_view name, const std::string& text) {
    if (auto* object = app->engine().Find(name))
      if (auto* field = object->Get<engine::InputField>())
        app->engine().RunDeferred([&] { field->SetText(text); });
  }

  std::unique_ptr<App> app;
  std::unique_ptr<engine::EngineScope> scope;
};

// A made-up photo: sky, sun and hills, with a tint of its own.
kestrova::imaging::Image Landscape(int width, int height, int tint) {
  kestrova::imaging::Image image{width, height, {}};
  image.rgba.reserve(static_cast<std::size_t>(width) * height * 4);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      const double u = static_cast<double>(x) / width;
      const double v = static_cast<double>(y) / height;
      const double hill = 0.62 + 0.08 * std::sin(u * 6.3 + tint) + 0.05 * std::sin(u * 17.0);
      const double sun = std::hypot(u - 0.72, v - 0.25);
      int r, g, b;
      if (v > hill) {
        r = 40 + 30 * tint;
        g = 120 + static_cast<int>(60 * (1.0 - v));
        b = 50;
      } else if (sun < 0.09) {
        r = 255;
        g = 220;
        b = 90;
      } else {
        r = 90 + 25 * tint;
        g = 150 + static_cast<int>(60 * v);
        b = 230 - 20 * tint;
      }
      image.rgba.insert(image.rgba.end(), {static_cast<std::uint8_t>(std::clamp(r, 0, 255)),
                                           static_cast<std::uint8_t>(std::clamp(g, 0, 255)),
                                           static_cast<std::uint8_t>(std::clamp(b, 0, 255)), 255});
    }
  return image;
}

// The menu of a signed-in player with a folder of holiday photos, and its profile window open.
struct ProfileScreen {
  ProfileScreen(sdl::Offscreen& screen, const std::filesystem::path& folder) {
    App::Options options;
    options.playerId = "me";
    app = std::make_unique<App>(options);
    scope = std::make_unique<engine::EngineScope>(app->engine());
    screen.Attach(app->engine());
    auto& s = app->session();
    s.nameMy = "Marta";
    s.avatarMy = assets::Avatar(2);
    s.myPlayerData = MyPlayerData(MyPlayerData::Map{{"Coins", "12500"},
                                                    {"AvatarIndex", "2"},
                                                    {"GamesPlayed", "3"},
                                                    {"TotalEarnings", "0"},
                                                    {"TwoPlayerWins", "0"},
                                                    {"FourPlayerWins", "0"}});
    Settings settings;
    settings.picturesFolder = folder.string();
    RegisterMenuScene(app->engine(), settings);
    app->engine().LoadScene(kMenuSceneName);
    app->Tick(0.0);
    Press("AvatarFrame");
  }
  void Press(std::string_view name) {
    PressButton(app->engine(), name);
    app->Tick(0.0);
  }

  std::unique_ptr<App> app;
  std::unique_ptr<engine::EngineScope> scope;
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
  sdl::Assets::Options artOptions;
  artOptions.artCache = sdl::ArtCache::UserFolder();
  sdl::Assets assets(artOptions);
  sdl::Offscreen screen(assets);
  if (!screen.ok()) {
    std::cerr << "kestrova-shots: no software renderer\n";
    return 1;
  }
  int failures = 0;
  const auto save = [&](App& app, const std::string& name) {
    const auto file = std::filesystem::path(out) / (name + ".png");
    screen.Draw(app.engine());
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
    table.gui->board->RollShown(table.gui->myIndex, 6);
    table.ToMidBeat();
    save(*table.app, "highlight");
  }
  {  // Three local pawns share a square.
    Table table(screen);
    table.SpreadComputerPawns();
    // Two stand there; the third walks up two squares and joins them, as a move does.
    for (int p = 0; p < 2; ++p) table.Pawn(table.gui->myIndex, p).PlaceAt(8);
    table.Pawn(table.gui->myIndex, 2).PlaceAt(6);
    table.gui->board->ResyncCore();
    table.gui->board->RollShown(table.gui->myIndex, 2);
    table.gui->board->LocalTap(2);
    table.app->engine().RunFor(1.0);
    save(*table.app, "stack");
  }
  {  // Leave during the match: the question, with the match going on behind it.
    Table table(screen);
    table.SpreadComputerPawns();
    table.Press("LeaveButton");
    table.app->engine().RunFor(0.5);
    save(*table.app, "leave");
  }
  {  // A computer seat wins, the local player is second: the results with every coin change.
    Table table(screen);
    auto& gui = *table.gui;
    gui.board->matchCore()->RemoteFinish(1);  // the computer seat finishes first
    gui.FollowCore();
    gui.SetFinishGame(gui.myId, true);
    gui.LeaveGame(false);  // after the local finish this opens the results
    table.app->engine().RunFor(0.5);
    save(*table.app, "results");
  }
  {  // The share controls beside Leave, for a player signed in with the social network.
    Table table(screen, /*socialPlayer=*/true);
    table.SpreadComputerPawns();
    table.app->engine().RunFor(0.5);
    save(*table.app, "match-share");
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
    save(app, "friends");
  }
  {  // The first start: the three ways to sign in, with the balances they start with.
    Login login(screen);
    save(*login.app, "login");
  }
  {  // A later start signs in by itself behind the splash.
    Login login(screen, true);
    save(*login.app, "login-splash");
  }
  {  // The e-mail dialog after a wrong password.
    Login login(screen);
    login.Press("EmailButton");
    login.Type("LoginEmail", "ann@example.com");
    login.Type("LoginPassword", "wrong-password");
    login.Press("LoginButton");
    save(*login.app, "login-email");
  }
  {  // The register dialog refusing an address with an upper-case first letter.
    Login login(screen);
    login.Press("EmailButton");
    login.Press("RegisterButton");
    login.Type("RegisterEmail", "Ann@example.com");
    login.Type("RegisterPassword", "secret1");
    login.Type("RegisterNickname", "Ann");
    login.Press("RegisterConfirm");
    save(*login.app, "login-register");
  }
  {  // The forgotten-password dialog once the mail went out.
    Login login(screen);
    login.Press("EmailButton");
    login.Press("ForgotButton");
    login.Type("ForgotEmail", "ann@example.com");
    login.Press("SendRecovery");
    save(*login.app, "login-forgot");
  }
  {  // The profile window, then its picture chooser over a folder of photos.
    const auto folder = std::filesystem::temp_directory_path() / "kestrova-shots-pictures";
    std::filesystem::remove_all(folder, error);
    std::filesystem::create_directories(folder, error);
    const char* names[] = {"beach.jpg",     "hills.jpg", "lake.png",  "market.jpg",
                           "mountain.jpeg", "river.jpg", "sunset.jpg"};
    int tint = 0;
    for (const char* name : names) {
      const auto image = Landscape(640, 480, tint++ % 4);
      const auto bytes = std::string_view(name).ends_with(".png") ? imaging::EncodePng(image)
                                                                  : imaging::EncodeJpeg(image, 85);
      std::ofstream(folder / name, std::ios::binary) << bytes.value();
    }
    ProfileScreen profile(screen, folder);
    save(*profile.app, "profile");
    profile.Press("Choice" + std::to_string(assets::kAvatarCount - 1));
    for (int i = 0; i < 20; ++i) profile.app->Tick(0.016);  // the previews, one a frame
    save(*profile.app, "picture-chooser");
    profile.Press("Cell1");  // hills.jpg
    save(*profile.app, "profile-own-picture");
    std::filesystem::remove_all(folder, error);
  }
  return failures == 0 ? 0 : 1;
}
