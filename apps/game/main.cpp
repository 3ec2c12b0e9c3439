// kestrova: the game. A window with the menu and offline matches against computer players, on
// an embedded backend whose SQLite file lives in the data folder (or, with --server, on the
// shared server's backend and room service); or, with --headless, one
// offline match played through the menu on a simulated clock, optionally saved as PNG frames.
// This main puts the device together: it chooses every service implementation the game uses.
#include <spdlog/spdlog.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <iostream>
#include <limits>
#include <random>
#include <thread>

#include "account/preferences.h"
#include "account/protected_store.h"
#include "apps/common/data_folder.h"
#include "core/app.h"
#include "core/game_manager.h"
#include "core/static_strings.h"
#include "match/match_scene.h"
#include "match/scripted_human.h"
#include "menu/game_start.h"
#include "menu/offline_run.h"
#include "menu/online_run.h"
#include "online/connection_windows.h"
#include "platform/http/http_fetch.h"
#include "platform/local/in_process_backend.h"
#include "platform/net/net_backend_client.h"
#include "platform/net/net_chat_client.h"
#include "platform/net/net_downloads.h"
#include "platform/net/net_room_client.h"
#include "platform/net/net_social_network.h"
#include "platform/sdl/assets.h"
#include "platform/sdl/audio.h"
#include "platform/sdl/desktop_share_sheet.h"
#include "platform/sdl/offscreen.h"
#include "platform/sdl/window.h"
#include "platform/services/notifications.h"
#include "platform/services/offline_room.h"

using namespace kestrova;

namespace {

// Scripts depend on these numbers, and the footer of --help lists them, so a change here must be
// made there as well.
constexpr int kExitFailed = 1;      // start-up failed, or a folder or file cannot be used
constexpr int kExitBadOption = 2;   // the command line is wrong
constexpr int kExitUnfinished = 3;  // headless: the match did not finish
constexpr int kExitNotSaved = 4;    // headless: finished, but the coins are not all stored

// The defaults are live: an option that is not given leaves its field alone, and --help prints
// many of them. An empty text means "not given", and a seed or --quit-after of 0 means "choose
// one" or "never".
struct Cli {
  int width = 0;
  int height = 0;
  bool fullscreen = false;
  std::string dataDir;
  bool headless = false;
  int table = 2;
  std::string mode = "classic";
  std::string snapshots;
  bool autoplay = false;
  double quitAfter = 0.0;
  std::string screenshotDir;
  double screenshotPeriod = 2.0;
  std::uint64_t seed = 0;
  std::string logLevel = "info";
  std::string server;
  std::string socialProvider;
  std::string pictures;
  // Headless online: the kind of table, the stake and the pace.
  std::string privateRoom;
  int startWith = 2;
  int stake = 500;
  double speed = 1.0;
  // Headless sign-in runs: how the login screen is answered, and what follows.
  std::string email;
  std::string password;
  bool registerAccount = false;
  std::string nickname;
  std::string recover;
  bool signOut = false;
  bool social = false;
  bool linkSocial = false;
  // Tells RunHeadless to stop after the account steps instead of playing. Password and nickname
  // need no test, as the parser accepts them only together with an e-mail account.
  bool SignInRun() const {
    return !email.empty() || registerAccount || !recover.empty() || signOut || social || linkSocial;
  }
};

std::filesystem::path DefaultDataDir() {
  // A variable that is set but empty counts as unset; otherwise the folder would become the
  // relative path "kestrova". With HOME=/home/player the result is
  // /home/player/.local/share/kestrova.
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg)
    return std::filesystem::path(xdg) / "kestrova";
  if (const char* home = std::getenv("HOME"); home && *home)
    return std::filesystem::path(home) / ".local" / "share" / "kestrova";
  return std::filesystem::current_path() / "kestrova-data";
}

// Starts the game; `started` is set once the menu is up, the start failed, or the login screen
// answered what the plan asked.
void Start(App& app, std::shared_ptr<services::BackendService> backend, const Settings& settings,
           StartOptions options, std::optional<StartResult>& started) {
  // The callback holds a reference to `started`, so the caller's variable must outlive every
  // engine step that can still deliver an answer. A later answer replaces an earlier one.
  StartGame(
      app, std::move(backend), settings, [&](const StartResult& r) { started = r; },
      std::move(options));
}

// Who answers the login screen of a first start: the player at the window; headless, the
// command line (a guest unless it names an account).
LoginPlan PlanOf(const Cli& cli) {
  LoginPlan plan;
  if (!cli.headless) {
    plan.kind = LoginPlan::Kind::Player;
  } else if (cli.registerAccount) {
    // Register is tested before the plain e-mail sign-in because it carries an e-mail address too;
    // in the other order no account would ever be registered.
    plan = {LoginPlan::Kind::Register, cli.email, cli.password, cli.nickname};
  } else if (!cli.email.empty()) {
    plan = {LoginPlan::Kind::Email, cli.email, cli.password, ""};
  } else if (!cli.recover.empty()) {
    plan = {LoginPlan::Kind::Recover, cli.recover, "", ""};
  } else if (cli.social) {
    plan.kind = LoginPlan::Kind::Social;
  }
  return plan;
}

// The social network's client: the provider of the settings (or --social-provider), else the
// shared server's own; nothing when neither is there. Its sign-in is kept in the protected
// store, so a later start stays signed in.
std::function<std::unique_ptr<services::SocialNetwork>(engine::Engine&)> SocialChoice(
    const Settings& settings, std::string* error) {
  // An empty result has two meanings, told apart by `error`: with a text the settings are refused,
  // without one there is simply no social network. The caller has to look at the text.
  net::NetSocialOptions o;
  o.providerUrl = settings.socialProvider;
  if (o.providerUrl.empty() && !settings.roomServer.empty()) {
    // ws://host:port names the same server as http://host:port.
    std::string url = settings.roomServer;
    if (url.starts_with("ws://")) url = "http://" + url.substr(5);
    if (url.starts_with("wss://")) url = "https://" + url.substr(6);
    o.providerUrl = url.substr(0, url.find('/', url.find("//") + 2));
  }
  o.authorizationUrl = settings.socialAuthorizationUrl;
  o.tokenUrl = settings.socialTokenUrl;
  o.graphUrl = settings.socialGraphUrl;
  o.clientId = settings.socialClientId;
  o.scope = settings.socialScope;
  o.browserCommand = net::SplitCommand(settings.socialBrowser);
  double wait = 0;
  const std::string& waitText = settings.socialLoginWaitSeconds;
  // The whole text has to be a number: "300s" stops at the "s" and is refused, and so is an empty
  // text. Writing the test as !(wait > 0) also catches NaN, which fails every comparison.
  const auto [end, ec] = std::from_chars(waitText.data(), waitText.data() + waitText.size(), wait);
  if (ec != std::errc{} || end != waitText.data() + waitText.size() || !(wait > 0) ||
      wait > 86400) {
    *error = "social_login_wait_seconds: expected seconds from 0 to 86400, got '" + waitText + "'";
    return nullptr;
  }
  // Multiplied before the cast so that fractions survive: 2.5 seconds become 2500 ms. The limit of
  // 86400 keeps the product far inside the integer's range.
  o.loginWait = std::chrono::milliseconds(static_cast<long long>(wait * 1000));
  if (o.browserCommand.empty()) {
    *error = "social_browser: the browser command is empty";
    return nullptr;
  }
  // Each address is optional, so empty ones pass. The others are parsed now, which turns a typing
  // error into a start-up message instead of a failed sign-in later.
  for (const std::string* url : {&o.providerUrl, &o.authorizationUrl, &o.tokenUrl, &o.graphUrl}) {
    std::string why;
    if (!url->empty() && !http::ParseUrl(*url, &why)) {
      *error = "the social network's address '" + *url + "' is not usable: " + why;
      return nullptr;
    }
  }
  // True when exactly one of the two is given; both or neither is accepted.
  if (o.authorizationUrl.empty() != o.tokenUrl.empty()) {
    *error = "social_authorization_url and social_token_url go together";
    return nullptr;
  }
  // Reached with valid settings that name no network. `error` stays empty, so the game starts
  // without the feature.
  if (o.providerUrl.empty() && o.tokenUrl.empty()) return nullptr;
  spdlog::info("social network at {}", o.tokenUrl.empty() ? o.providerUrl : o.tokenUrl);
  // The options are captured by copy because this function has returned by the time the factory
  // runs. The factory copies them again to add the two session callbacks, leaving the captured set
  // unchanged.
  return [o](engine::Engine& engine) -> std::unique_ptr<services::SocialNetwork> {
    net::NetSocialOptions options = o;
    static constexpr const char* kKey = "social_session";
    options.loadSession = [&engine] {
      // No stored session reads as an empty text, which matches saving: there an empty text erases
      // the entry.
      return ProtectedStore::For(App::Of(engine)).Get(kKey).value_or("");
    };
    options.saveSession = [&engine](const std::string& text) {
      ProtectedStore& store = ProtectedStore::For(App::Of(engine));
      if (text.empty()) {
        store.Erase(kKey);
      } else {
        store.Set({{kKey, text}});
      }
    };
    return std::make_unique<net::NetSocialNetwork>(engine, std::move(options));
  };
}

// The built-in pictures are kept in the user's cache folder, so later starts read them back
// instead of drawing them again.
sdl::Assets::Options ArtOptions() {
  sdl::Assets::Options options;
  options.artCache = sdl::ArtCache::UserFolder();
  return options;
}

// The server address alone decides this, and Run picks the room service and backend by the same
// test, so the login, the rooms and the backend agree on being online.
RoomConnection ConnectionOf(const Settings& settings) {
  return settings.roomServer.empty() ? RoomConnection::Offline : RoomConnection::Online;
}

// One online match through the menu, the engine's clock kept at `speed` times real time, since
// the room service answers in real time.
int RunOnlineHeadless(App& app, const Cli& cli, MyGameMode mode, const SnapshotFn& snapshot) {
  OnlineTable table;
  table.mode = mode;
  table.seats = cli.table;
  table.startWith = cli.startWith;
  const auto& stakes = StaticStrings::bidValues;
  const auto stake = std::find(stakes.begin(), stakes.end(), cli.stake);
  // The parser accepts only members of bidValues, so the search succeeds. An unknown stake would
  // give an index one past the last entry.
  table.stakeIndex = static_cast<int>(stake - stakes.begin());
  if (!cli.privateRoom.empty()) {
    // The word "create" is compared exactly, in lower case; any other text is taken as the code of
    // a room to join.
    table.kind = cli.privateRoom == "create" ? OnlineTable::Kind::CreatePrivate
                                             : OnlineTable::Kind::JoinPrivate;
    table.code = cli.privateRoom;
  }
  // Matchmaking keeps real time, so that the bot wait means the same to every player who is
  // still starting up; the match runs at --speed.
  // The pace follows the scene at once: a device whose match starts later in real time than
  // the others' falls behind them by that time times the speed.
  const auto advance = [&app, speed = cli.speed](double dt, bool) {
    app.engine().RunFor(dt);
    // Read after the step, so the step that loads the match scene is already paced as play. At
    // speed 4 a step of 0.1 s then sleeps 0.025 s, and outside the match the full 0.1 s.
    const bool inMatch = app.engine().sceneName() == kGameSceneName;
    std::this_thread::sleep_for(std::chrono::duration<double>(dt / (inMatch ? speed : 1.0)));
  };
  OnlineRunReports reports;
  // std::endl flushes at once, so a script reading the pipe can hand the code to another player
  // while this run is still waiting for them.
  reports.inRoom = [](const std::string& room) { std::cout << "room " << room << std::endl; };
  reports.matchLoaded = [] { std::cout << "match" << std::endl; };
  const OnlineRun run = PlayOnlineTable(app, table, advance, reports, snapshot);
  std::cout << "online table " << cli.table << " (" << Name(mode) << ", stake " << cli.stake
            << (cli.privateRoom.empty() ? ", public" : ", private")
            << "): " << OutcomeName(run.outcome);
  if (run.outcome == OnlineRun::Outcome::Finished) {
    // A place of 0 or less means none was reached and prints as "-".
    std::cout << ", place " << (run.place > 0 ? std::to_string(run.place) : "-") << " of "
              << run.seats << ", me " << run.playerId << ", order";
    for (const auto& id : run.finishOrder) std::cout << " " << id;
    std::cout << ", " << static_cast<int>(run.matchSeconds) << " s of play, coins "
              << run.coinsBefore << " -> " << run.coinsAfter;
  }
  std::cout << std::endl;
  return run.outcome == OnlineRun::Outcome::Finished ? 0 : kExitUnfinished;
}

// Prints who is signed in, so that a script can compare two runs.
void PrintSignedIn(App& app, const StartResult& started) {
  const auto& session = app.session();
  std::cout << "signed in: player " << started.playerId << ", name " << session.nameMy.value_or("")
            << ", coins " << session.myPlayerData.GetCoins().value_or(0)
            << (started.newAccount ? ", new account" : "") << std::endl;
}

// Presses the menu's link button and waits (in real time: the browser and the services answer
// in it) until the reward is stored or the link failed; prints the balance.
int LinkSocial(App& app) {
  auto& session = app.session();
  // Taken before the button is pressed, since success is judged by how far the balance has risen
  // above this value.
  const std::int64_t before = session.myPlayerData.GetCoins().value_or(0);
  if (!PressButton(app.engine(), "LinkButton")) {
    std::cerr << "kestrova: the menu has no link button (already linked?)\n";
    return kExitFailed;
  }
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // The balance alone is not enough: no record write may be pending either, so that "linked" is
  // not printed before the reward's write was answered.
  auto linked = [&] {
    return session.myPlayerData.GetCoins().value_or(0) >=
               before + StaticStrings::CoinsForLinkToSocial &&
           session.recordSync.pending == 0;
  };
  // Either sign ends the wait early: the connection-lost window is showing, or a record write
  // failed.
  auto failed = [&] {
    return (session.connectionLost && session.connectionLost->shown()) ||
           session.recordSync.failed > 0;
  };
  while (!linked() && !failed() && std::chrono::steady_clock::now() < giveUp) {
    // Each round gives the engine 0.1 s for about 5 ms of real time, roughly twenty times faster.
    // The deadline is in real time, because that is what the services answer in.
    app.engine().RunFor(0.1);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // The balance is tested again instead of asking why the loop ended, so a reward that arrives in
  // the last step still counts.
  if (!linked()) {
    std::cerr << "kestrova: linking failed"
              << (session.recordSync.lastError.empty() ? "" : ": " + session.recordSync.lastError)
              << "\n";
    return kExitFailed;
  }
  std::cout << "linked: coins " << session.myPlayerData.GetCoins().value_or(0) << std::endl;
  return 0;
}

// Signs in according to the command line, then does one of three things: prints a recovery answer,
// performs the account steps, or plays a single match. The exit status comes from whichever of
// these ran.
int RunHeadless(App& app, std::shared_ptr<services::BackendService> backend,
                const Settings& settings, const Cli& cli, MyGameMode mode) {
  std::optional<StartResult> started;
  const RoomConnection connection = ConnectionOf(settings);
  StartOptions options;
  options.connection = connection;
  options.plan = PlanOf(cli);
  // A device that remembers how it signed in does so again; the command line's account waits.
  const bool remembered = Preferences(app).HasLoggedType();
  // PlanOf answers the login screen, which a remembered sign-in passes by. Without this refusal
  // the account on the command line would be ignored and the run would use another one.
  if (remembered &&
      (!cli.email.empty() || cli.registerAccount || !cli.recover.empty() || cli.social)) {
    std::cerr << "kestrova: this data folder signs in by itself the way it did last; sign it out "
                 "first (--sign-out) to use another account\n";
    return kExitBadOption;
  }
  Start(app, std::move(backend), settings, options, started);
  // The room service answers in real time, so the simulated clock waits for it meanwhile.
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Offline there is no sleep, so the simulated clock runs as fast as it can. Online each 0.1 s
  // step waits 5 ms, and after 20 real seconds the run gives up.
  while (!started && std::chrono::steady_clock::now() < giveUp) {
    app.engine().RunFor(0.1);
    if (connection == RoomConnection::Online)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // A recovery never signs in: the login screen shows its answer and stays open for another try.
  // This has to be handled before the next test, which takes "not signed in" as a failed start.
  if (!cli.recover.empty() && started && started->canRetry && !started->signedIn) {
    std::cout << "recovery: " << started->screenText << std::endl;
    return started->error.empty() ? 0 : kExitFailed;
  }
  // `started` is still empty if the wait ran out, hence the separate "no answer" text.
  if (!started || !started->signedIn || !started->error.empty()) {
    std::cerr << "kestrova: start-up failed: " << (started ? started->error : "no answer") << "\n";
    return kExitFailed;
  }
  if (!started->notice.empty()) std::cerr << "kestrova: " << started->notice << "\n";
  app.Tick(0.0);
  app.engine().RunFor(0.5);  // the menu's first frames: the coin counter shows the balance
  if (cli.SignInRun()) {
    PrintSignedIn(app, *started);
    if (cli.linkSocial) {
      const int status = LinkSocial(app);
      // A failed link returns before the sign-out below, so the data folder stays signed in and
      // the link can be tried again.
      if (status != 0) return status;
    }
    if (cli.signOut) {
      if (!PressButton(app.engine(), "SwitchUserButton")) {
        std::cerr << "kestrova: the menu has no switch-user entry\n";
        return kExitFailed;
      }
      // Gives the engine half a simulated second to act on the button before the scene name is
      // read.
      app.engine().RunFor(0.5);
      std::cout << "signed out: the local keys are deleted"
                << (app.engine().sceneName() == kLoginSceneName ? ", the login screen shows" : "")
                << std::endl;
    }
    return 0;
  }

  // Declared before `screen`, which is built on these assets, so that it is destroyed after it.
  // The snapshot function refers to both, and they outlive the match because it is played inside
  // this function.
  std::unique_ptr<sdl::Assets> assets;
  std::unique_ptr<sdl::Offscreen> screen;
  SnapshotFn snapshot;
  if (!cli.snapshots.empty()) {  // checked at start
    assets = std::make_unique<sdl::Assets>(ArtOptions());
    screen = std::make_unique<sdl::Offscreen>(*assets);
    screen->Attach(app.engine());
    snapshot = [&](const std::string& moment) {
      // The name of the moment becomes the file name: "menu" is saved as menu.png. A picture that
      // cannot be saved is logged and the match goes on.
      const auto file = std::filesystem::path(cli.snapshots) / (moment + ".png");
      screen->Draw(app.engine());
      if (screen->SavePng(file))
        spdlog::info("saved {}", file.string());
      else
        spdlog::error("could not save {}", file.string());
    };
  }
  if (connection == RoomConnection::Online) return RunOnlineHeadless(app, cli, mode, snapshot);
  const OfflineRun run = PlayOfflineTable(app, cli.table, mode, 4 * 3600.0, snapshot);
  std::cout << "table " << cli.table << " (" << Name(mode) << "): " << OutcomeName(run.outcome);
  if (run.outcome == OfflineRun::Outcome::Finished) {
    std::cout << ", place " << (run.place > 0 ? std::to_string(run.place) : "-") << " of "
              << run.seats << ", " << static_cast<int>(run.matchSeconds) << " s of play, coins "
              << run.coinsBefore << " -> " << run.coinsAfter;
    // Pending is reported before failed, because while a write is unanswered the stored balance
    // cannot be stated.
    if (run.writesPending) {
      std::cout << " (a record write is still unanswered: the stored balance may differ)";
    } else if (run.writesFailed > 0) {
      std::cout << " (" << run.writesFailed << " record write" << (run.writesFailed > 1 ? "s" : "")
                << " failed: " << run.writeError << "; " << run.coinsAfter
                << " is the balance stored)";
    }
  } else if (run.outcome == OfflineRun::Outcome::NotEnoughCoins) {
    std::cout << " (balance " << run.coinsBefore << ")";
  }
  std::cout << "\n";
  // An unfinished match outranks unsaved coins, so exit code 4 always means the match itself was
  // played to its end.
  if (run.outcome != OfflineRun::Outcome::Finished) return kExitUnfinished;
  return run.writesPending || run.writesFailed > 0 ? kExitNotSaved : 0;
}

// Opens the window before starting the game, then runs one loop that polls input, advances the
// clock, handles the start's answer and draws. The start is answered from inside the loop, some
// frames after it was asked for.
int RunWindow(App& app, std::shared_ptr<services::BackendService> backend, const Settings& settings,
              const Cli& cli) {
  // Declared before the window, which is opened on these assets, so that the window is destroyed
  // first.
  sdl::Assets assets(ArtOptions());
  sdl::Window::Options options;
  options.width = cli.width;
  options.height = cli.height;
  options.fullscreen = cli.fullscreen;
  sdl::Window::OpenError openError;
  auto window = sdl::Window::Open(assets, options, &openError);
  if (!window) {
    if (openError.noDisplay) {
      std::cerr << "kestrova: cannot open a window: no display is available.\n"
                   "Run it with --headless to play an offline match without a window, e.g.\n"
                   "  kestrova --headless --table 2 --snapshots frames/\n";
    } else {
      std::cerr << "kestrova: cannot open a window"
                << (cli.width > 0 || cli.height > 0
                        ? " of " + std::to_string(cli.width) + " x " + std::to_string(cli.height)
                        : std::string())
                << ": " << openError.message << "\n";
    }
    return kExitFailed;
  }
  window->Attach(app.engine());
  // Sound is optional: if no audio can be opened, the engine keeps the sink it already has and the
  // game goes on.
  if (auto audio = sdl::MixerAudio::Open(assets)) app.engine().SetAudio(std::move(audio));

  std::optional<StartResult> started;
  StartOptions startOptions;
  startOptions.connection = ConnectionOf(settings);
  startOptions.plan = PlanOf(cli);
  Start(app, std::move(backend), settings, startOptions, started);

  using Clock = std::chrono::steady_clock;
  const auto begin = Clock::now();
  auto last = begin;
  // Shots are due at multiples of the period counted from the start of the loop; with 2.0 the
  // first one comes after two seconds.
  double nextShot = cli.screenshotPeriod;
  int shots = 0;
  bool failedShown = false;
  while (window->PollInput(app.engine())) {
    const auto now = Clock::now();
    // Capped so that a pause, such as a stalled window, does not become one huge step: after 3
    // seconds of standstill the game advances by only 0.1 s.
    const double dt = std::min(0.1, std::chrono::duration<double>(now - last).count());
    last = now;
    // A match may run faster than real time (--speed); menus and matchmaking keep real time.
    if (cli.speed != 1.0 && app.engine().sceneName() == kGameSceneName)
      app.engine().RunFor(dt * cli.speed);
    else
      app.Tick(dt);
    // A refusal on the login screen is the player's to answer there.
    if (started && started->canRetry) started.reset();
    // Refusals that can be retried were removed just above, so what is left here without a
    // sign-in, or with an error, is final.
    if (started && (!started->signedIn || !started->error.empty())) {
      std::cerr << "kestrova: start-up failed: " << started->error << "\n";
      // The connection-lost window tells the player and its button quits; without it there is
      // nothing to show.
      const auto* lost = app.session().connectionLost;
      // The pointer is null until there is such a window, and it may exist without being shown;
      // either way nobody would see the failure, so the program ends.
      if (!lost || !lost->shown()) return kExitFailed;
      // Remembered because the loop goes on and ends normally when the player quits; the exit code
      // still has to say that the start failed.
      failedShown = true;
      // Cleared so that the failure is printed once and not on every frame.
      started.reset();
    }
    if (started && !started->notice.empty()) {
      std::cerr << "kestrova: " << started->notice << "\n";
      started->notice.clear();
    }
    if (cli.autoplay && app.engine().sceneName() == kGameSceneName)
      ScriptedHuman::Attach(app.engine(), 0.4);
    window->Present(app.engine());
    const double elapsed = std::chrono::duration<double>(now - begin).count();
    if (!cli.screenshotDir.empty() && elapsed >= nextShot) {
      // Advanced from the due time and not from now, so small delays do not add up: 2, 4, 6
      // seconds. After a long stall the shots missed are taken one per frame until the schedule is
      // met.
      nextShot += cli.screenshotPeriod;
      char name[32];
      std::snprintf(name, sizeof name, "shot-%03d.png", shots++);
      if (!window->SaveScreenshot(app.engine(), std::filesystem::path(cli.screenshotDir) / name))
        spdlog::error("screenshot {} not saved in {}", name, cli.screenshotDir);
    }
    // Tested after drawing, so the last frame is shown and a screenshot due at the same moment is
    // still saved.
    if (cli.quitAfter > 0.0 && elapsed >= cli.quitAfter) break;
  }
  return failedShown ? kExitFailed : 0;
}

// A whole number from `low` to `high`, said in plain numbers when the value is not one.
CLI::Validator WholeNumber(std::uint64_t low, std::uint64_t high) {
  // The limits are captured by copy because the validator is used after this function has
  // returned. An empty result means the value is accepted, any other text is the complaint.
  return CLI::Validator(
      [low, high](std::string& value) -> std::string {
        std::uint64_t n = 0;
        const auto* end = value.data() + value.size();
        // Parsing into an unsigned number refuses "-1" and "+5", and a value too large for 64 bits
        // sets `ec`. For "12x" it stops before the "x", so `at` differs from `end`.
        const auto [at, ec] = std::from_chars(value.data(), end, n);
        if (value.empty() || ec != std::errc() || at != end || n < low || n > high)
          return "'" + value + "' is not a whole number from " + std::to_string(low) + " to " +
                 std::to_string(high);
        return {};
      },
      "", "whole number");
}

std::string Plain(double value) {
  char buffer[32];
  // %g drops trailing zeros, so the limits read as 0.1 and 3600 where std::to_string would give
  // 0.100000 and 3600.000000.
  std::snprintf(buffer, sizeof buffer, "%g", value);
  return buffer;
}

// Seconds from `low` to `high`.
CLI::Validator Seconds(double low, double high) {
  return CLI::Validator(
      [low, high](std::string& value) -> std::string {
        char* end = nullptr;
        const double n = std::strtod(value.c_str(), &end);
        // strtod also accepts "nan" and "inf". NaN would slip through both range comparisons, so
        // finiteness is tested on its own. Forms such as "1e3" are accepted and mean 1000.
        if (value.empty() || end != value.c_str() + value.size() || !std::isfinite(n) || n < low ||
            n > high)
          return "'" + value + "' is not a number of seconds from " + Plain(low) + " to " +
                 Plain(high);
        return {};
      },
      "", "seconds");
}

CLI::Validator OneOf(std::vector<std::string> names) {
  return CLI::Validator(
      [names](std::string& value) -> std::string {
        // Only the comparison ignores case; the value keeps its spelling. "Quick" passes and stays
        // "Quick", which is why Run lowers the mode and the log level again. The names given to
        // this function must be in lower case.
        const std::string lower = CLI::detail::to_lower(value);
        for (const auto& n : names)
          if (n == lower) return {};
        std::string list;
        // The last name is joined with "or" and the others with commas: three names give "classic,
        // master or quick".
        for (std::size_t i = 0; i < names.size(); ++i)
          list += (i == 0 ? "" : i + 1 == names.size() ? " or " : ", ") + names[i];
        return "'" + value + "' is not one of " + list;
      },
      "", "name");
}

// Parses and checks the command line; the exit code when the program should stop here.
std::optional<int> ParseCommandLine(int argc, char** argv, Cli& cli) {
  CLI::App parser{
      "Kestrova: Ludo for two to four players, against computer players offline or "
      "on a shared kestrova-server."};
  parser.footer(
      "Exit codes: 0 done; 1 the start-up failed, or a folder or file cannot be used (or another "
      "copy uses the data folder); 2 a bad option, or a setting of kestrova.conf that is refused; "
      "3 (headless) the match did not finish; "
      "4 (headless) the match finished but a record write failed or is unanswered.");
  // Options copy these settings when they are added, so this must stand before the first
  // add_option for the defaults to appear in --help.
  parser.option_defaults()->always_capture_default();
  parser.add_option("--width", cli.width, "window width in pixels (0: fit the display)")
      ->check(WholeNumber(0, 16384));
  parser.add_option("--height", cli.height, "window height in pixels (0: fit the display)")
      ->check(WholeNumber(0, 16384));
  parser.add_flag("--fullscreen", cli.fullscreen, "window: use the whole display");
  // The field stays empty when the option is absent and Run fills in the default; the text given
  // here is only what --help shows.
  parser
      .add_option("--data-dir", cli.dataDir,
                  "folder of preferences.json, device.key, the backend database and "
                  "kestrova.conf")
      ->default_str(DefaultDataDir().string());
  parser.add_flag("--headless", cli.headless,
                  "no window: play one match through the menu on a simulated clock (offline, or "
                  "online with --server), with the account of the data folder, print the result "
                  "and exit");
  parser.add_option("--table", cli.table, "headless: seats at the table (online: 2 or 4)")
      ->check(WholeNumber(2, 4));
  parser.add_option("--mode", cli.mode, "headless: rule set: classic, master or quick")
      ->check(OneOf({"classic", "master", "quick"}));
  parser
      .add_option("--snapshots", cli.snapshots,
                  "headless: save menu.png, tables.png, match.png and results.png in this folder "
                  "(online: menu.png, configuration.png, code.png, searching.png, "
                  "matchmaking.png and results.png)")
      ->default_str("none");
  parser.add_flag("--autoplay", cli.autoplay, "window: the local seat plays itself");
  parser
      .add_option("--screenshot-dir", cli.screenshotDir,
                  "window: save a screenshot here every --screenshot-period seconds")
      ->default_str("none");
  parser
      .add_option("--screenshot-period", cli.screenshotPeriod,
                  "window: seconds between screenshots")
      ->check(Seconds(0.1, 3600));
  parser
      .add_option("--quit-after", cli.quitAfter,
                  "window: quit after this many seconds (0: when the window is closed)")
      ->check(Seconds(0, 86400));
  parser.add_option("--seed", cli.seed, "random seed (0: a new one each start)")
      ->check(WholeNumber(0, std::numeric_limits<std::uint64_t>::max()));
  parser.add_option("--log-level", cli.logLevel, "trace, debug, info, warn, error or off")
      ->check(OneOf({"trace", "debug", "info", "warn", "error", "off"}));
  parser
      .add_option("--server", cli.server,
                  "the shared kestrova-server, ws://HOST:PORT or wss://HOST:PORT (also the "
                  "'server' line of kestrova.conf): its room and chat services, and its backend "
                  "at the same host and port over http (https for wss); without it the game "
                  "stays offline on the embedded backend")
      ->default_str("none");
  parser
      .add_option("--social-provider", cli.socialProvider,
                  "the social network's provider, http(s)://HOST:PORT (also 'social_provider' "
                  "in kestrova.conf); the sign-in opens the system browser on its login page "
                  "(default: the --server's own social network, when it offers one)")
      ->default_str("the server's");
  parser
      .add_option("--pictures", cli.pictures,
                  "the folder whose pictures the profile window offers as an own picture (also "
                  "the 'pictures' line of kestrova.conf)")
      ->check(CLI::ExistingDirectory)
      ->default_str("XDG_PICTURES_DIR of ~/.config/user-dirs.dirs, else ~/Pictures");
  parser
      .add_option("--private", cli.privateRoom,
                  "headless online: 'create' a private room (its code is printed as its room), "
                  "or join the one with this code; without it a public search for --table seats")
      ->default_str("none");
  parser
      .add_option("--start-with", cli.startWith,
                  "headless online, private room created: start once this many players are in")
      ->check(WholeNumber(2, 4));
  // The accepted stakes are taken from the game's own table, which guarantees that
  // RunOnlineHeadless finds the index of the one chosen.
  parser.add_option("--stake", cli.stake, "headless online: the stake of the table")
      ->check(CLI::IsMember(
          std::vector<int>(StaticStrings::bidValues.begin(), StaticStrings::bidValues.end())));
  parser
      .add_option("--speed", cli.speed,
                  "game seconds per second of real time during a match, headless online or in the "
                  "window (all players of an online match should use the same); menus and "
                  "matchmaking keep real time")
      ->check(CLI::Range(0.1, 100.0));
  parser.add_option("--email", cli.email,
                    "headless: sign in with this e-mail account (with --password), print the "
                    "player id, name and coins and exit without a match");
  parser.add_option("--password", cli.password, "headless: the password of --email");
  parser.add_flag("--register", cli.registerAccount,
                  "headless: register --email with --password and --nickname first");
  parser.add_option("--nickname", cli.nickname, "headless: the name of a --register account");
  parser.add_option("--recover", cli.recover,
                    "headless: ask for the recovery mail of this e-mail account, print the "
                    "answer and exit");
  parser.add_flag("--sign-out", cli.signOut,
                  "headless: after signing in, switch the user from the menu (every local key "
                  "is deleted, so the next start shows the login screen)");
  parser.add_flag("--link-social", cli.linkSocial,
                  "headless: after signing in, link the account to the social network from the "
                  "menu, print the balance with the reward and exit");
  parser.add_flag("--social", cli.social,
                  "headless: sign in with the social network (needs a social network client)");
  try {
    parser.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    std::cout << parser.help();
    return 0;
  } catch (const CLI::ParseError& e) {
    std::cerr << "kestrova: " << e.what() << "\nRun kestrova --help for the options.\n";
    return kExitBadOption;
  }
  const auto bad = [](const std::string& why) {
    std::cerr << "kestrova: " << why << "\nRun kestrova --help for the options.\n";
    return kExitBadOption;
  };
  // The count tells an option given with an empty text from one not given at all. A script passing
  // an unset variable would otherwise silently use the default folder.
  if (parser.count("--data-dir") > 0 && cli.dataDir.empty())
    return bad("--data-dir: the folder name is empty");
  // Both names start with "--s", so the fourth character decides which field to look at: "n" for
  // --snapshots, "c" for --screenshot-dir.
  for (const char* name : {"--snapshots", "--screenshot-dir"})
    if (parser.count(name) > 0 &&
        (name[2] == 's' && name[3] == 'n' ? cli.snapshots.empty() : cli.screenshotDir.empty()))
      return bad(std::string(name) + ": the folder name is empty");
  // An option in neither list works with and without a window, as --seed, --server and --speed do.
  // A new option that suits only one of the two has to be added to its list, or it is accepted and
  // ignored in the other.
  static const char* const kWindowOnly[] = {"--width",          "--height",
                                            "--fullscreen",     "--autoplay",
                                            "--screenshot-dir", "--screenshot-period",
                                            "--quit-after"};
  static const char* const kHeadlessOnly[] = {
      "--table",   "--mode",     "--snapshots", "--private",    "--start-with",
      "--stake",   "--email",    "--password",  "--register",   "--nickname",
      "--recover", "--sign-out", "--social",    "--link-social"};
  // Each run is checked against the other kind's list, and the first offending option in list
  // order is the one named.
  for (const char* name :
       cli.headless ? std::vector<const char*>(std::begin(kWindowOnly), std::end(kWindowOnly))
                    : std::vector<const char*>(std::begin(kHeadlessOnly), std::end(kHeadlessOnly)))
    if (parser.count(name) > 0)
      return bad(std::string(name) + (cli.headless
                                          ? " is a window option; it cannot be used with --headless"
                                          : " is a headless option; it needs --headless"));
  // Stands before the general --email test, so that a registration lacking its password is told
  // all it needs in one message.
  if (cli.registerAccount && (cli.email.empty() || cli.password.empty() || cli.nickname.empty()))
    return bad("--register needs --email, --password and --nickname");
  if (!cli.email.empty() && cli.password.empty()) return bad("--email needs --password");
  // Since the test above has passed, an e-mail account always has a password here; what remains is
  // a password or nickname without an account.
  if (cli.email.empty() && (!cli.password.empty() || !cli.nickname.empty()))
    return bad("--password and --nickname go with --email");
  if (!cli.recover.empty() && (!cli.email.empty() || cli.signOut || cli.social || cli.linkSocial))
    return bad("--recover asks for a mail only; it cannot be combined with a sign-in");
  if (cli.social && !cli.email.empty()) return bad("--social and --email are two ways to sign in");
  if (cli.headless && !cli.server.empty() && cli.privateRoom.empty() && cli.table == 3)
    return bad("--table: online tables have 2 or 4 seats");
  // Nothing returned means "carry on"; a number, even 0 after --help, ends the program.
  return std::nullopt;
}

// The order matters: folders are checked, then the data folder is locked, and only then are its
// settings and database opened. The app comes after all of them, so a refusal on the way leaves no
// half-started game.
int Run(int argc, char** argv) {
  Cli cli;
  if (auto exit = ParseCommandLine(argc, argv, cli)) return *exit;

  spdlog::set_level(spdlog::level::from_str(CLI::detail::to_lower(cli.logLevel)));
  const std::filesystem::path dataDir =
      cli.dataDir.empty() ? DefaultDataDir() : std::filesystem::path(cli.dataDir);
  // Every folder the run writes in is checked before anything starts, so that a bad one is a
  // message and an exit code, not a failure half-way.
  const std::pair<std::string, std::string> folders[] = {{dataDir.string(), "data folder"},
                                                         {cli.snapshots, "snapshot folder"},
                                                         {cli.screenshotDir, "screenshot folder"}};
  for (const auto& [folder, what] : folders) {
    // The two picture folders are empty when their options are absent, which means that nothing
    // will be written there.
    if (folder.empty()) continue;
    if (const std::string problem = PrepareFolder(folder, what); !problem.empty()) {
      std::cerr << "kestrova: " << problem << "\n";
      return kExitFailed;
    }
  }
  std::string lockError;
  // Declared before the database and the app, so it is released after both are gone. Another copy
  // cannot get in while this one is still closing its files.
  const auto lock = DataFolderLock::Acquire(dataDir, &lockError);
  if (!lock) {
    std::cerr << "kestrova: " << lockError << "\n";
    return kExitFailed;
  }
  std::string settingsError;
  // A problem in the settings file is only a warning here, and the run goes on with what Load
  // returned.
  Settings settings = Settings::Load(dataDir / kSettingsFileName, &settingsError);
  if (!settingsError.empty()) spdlog::warn("{}: {}", kSettingsFileName, settingsError);
  // The command line wins over the file. Merging into `settings` means that everything below has
  // one place to look.
  if (!cli.server.empty()) settings.roomServer = cli.server;
  if (!cli.socialProvider.empty()) settings.socialProvider = cli.socialProvider;
  if (!cli.pictures.empty()) settings.picturesFolder = cli.pictures;
  if (!settings.roomServer.empty()) {
    std::string urlError;
    // Checked once here, because the room, chat and backend clients are all built from this
    // address.
    if (!net::ParseServerUrl(settings.roomServer, &urlError)) {
      std::cerr << "kestrova: the room service address '" << settings.roomServer
                << "' is not usable: " << urlError << "\n";
      return kExitBadOption;
    }
  }

  // The embedded backend's database only when there is no shared server.
  std::shared_ptr<backend::BackendStore> store;
  if (settings.roomServer.empty()) {
    std::string storeError;
    // Starts as a storage error, so a failure that sets no code ends with exit code 1 and is not
    // blamed on the settings.
    backend::ErrorCode storeCode = backend::ErrorCode::StorageError;
    store = OpenBackendStore(dataDir, settings, &storeError, &storeCode);
    if (!store) {
      std::cerr << "kestrova: cannot open the embedded backend: " << storeError << "\n";
      // Settings that are refused are the user's to fix, like a bad option.
      return storeCode == backend::ErrorCode::Misconfigured ? kExitBadOption : kExitFailed;
    }
  }

  App::Options options;
  // The seed chosen is logged further down, so a run can be started again with the same one
  // through --seed.
  options.seed = cli.seed != 0 ? cli.seed : std::random_device{}();
  options.dataDir = dataDir;
  // The shared room and chat services when a server is named, else a device in no room and
  // without chat; no notification facility on the desktop.
  App::Services chosen;
  // These are factories and not services: each takes the engine it is to work with, and that
  // belongs to the app built below. The address is captured by copy, so they do not depend on
  // `settings`.
  if (settings.roomServer.empty()) {
    chosen.room = [](engine::Engine&) { return std::make_unique<services::OfflineRoom>(); };
  } else {
    chosen.room = [url = settings.roomServer](engine::Engine& engine) {
      return std::make_unique<net::NetRoomClient>(engine, url);
    };
    // The chat service on the same server (its own path); the friends screens connect it.
    chosen.chat = [url = settings.roomServer](engine::Engine& engine) {
      return std::make_unique<net::NetChatClient>(engine, url);
    };
    spdlog::info("room and chat services {}", settings.roomServer);
  }
  chosen.notifications = [](engine::Engine&) {
    return std::make_unique<services::NullNotifications>();
  };
  // Shared texts and pictures are kept in the data folder's "shared" folder (and the clipboard).
  chosen.shareSheet = [folder = dataDir / "shared"](engine::Engine& engine) {
    return std::make_unique<sdl::DesktopShareSheet>(engine, folder);
  };
  std::string socialError;
  chosen.social = SocialChoice(settings, &socialError);
  // An empty factory alone is no error, so the text decides between refusing the settings and
  // going on without a social network.
  if (!socialError.empty()) {
    std::cerr << "kestrova: " << socialError << "\n";
    return kExitBadOption;
  }
  chosen.downloads = [](engine::Engine& engine) {
    return std::make_unique<net::NetDownloads>(engine);
  };
  App app(options, chosen);
  // The returned object is held in a variable for the rest of the run; declared after `app`, it is
  // destroyed before it.
  auto scope = app.MakeCurrent();
  // The shared server's backend beside its room service, or the embedded one: its own logic on
  // the SQLite file, answered in this process.
  std::shared_ptr<services::BackendService> backend;
  // `store` is set exactly when no server is named, since a failed opening has already returned.
  // Backend and room service therefore come from the same side.
  if (store) {
    backend = std::make_shared<local::InProcessBackend>(app.engine(), store);
  } else {
    backend = std::make_shared<net::NetBackendClient>(app.engine(), settings.roomServer);
    spdlog::info("backend at the same server as the room service");
  }
  spdlog::info("data folder {}, seed {}", dataDir.string(), options.seed);

  // Asked for explicitly, a missing network is an error; without these two options the game simply
  // starts without one.
  if ((cli.social || cli.linkSocial) && !chosen.social) {
    std::cerr << "kestrova: " << (cli.social ? "--social" : "--link-social")
              << ": no social network is configured: use --server with a "
                 "server that offers one, or --social-provider URL\n";
    return kExitBadOption;
  }

  MyGameMode mode = MyGameMode::Classic;
  // Lowered again because the parser's check ignores case but leaves the text as typed. "Classic"
  // needs no test, being the starting value.
  const std::string m = CLI::detail::to_lower(cli.mode);
  if (m == "master") mode = MyGameMode::Master;
  if (m == "quick") mode = MyGameMode::Quick;

  return cli.headless ? RunHeadless(app, std::move(backend), settings, cli, mode)
                      : RunWindow(app, std::move(backend), settings, cli);
}

}  // namespace

int main(int argc, char** argv) {
  // When an exception arrives here, Run's objects have already been destroyed, the lock on the
  // data folder included. Returning a code keeps the exit status among the documented ones.
  try {
    return Run(argc, argv);
  } catch (const std::exception& e) {
    // Every expected failure has its own message; this is the last line of defence.
    std::cerr << "kestrova: unexpected error: " << e.what() << "\n";
    return kExitFailed;
  }
}
