#include "match/simulation.h"

#include <spdlog/spdlog.h>

#include <cstdio>
#include <limits>
#include <sstream>

#include "core/app.h"
#include "core/game_manager.h"
#include "match/game_gui.h"
#include "match/match_scene.h"
#include "match/offline_match.h"
#include "match/scripted_human.h"
#include "match/seat_widgets.h"
#include "platform/engine/scene_snapshot.h"
#include "platform/services/offline_room.h"
#include "rules/bot_script.h"
#include "rules/dice.h"
#include "rules/ludo_game.h"
#include "rules/ludo_pawn.h"

namespace kestrova::sim {
namespace {

constexpr const char* kLocalId = "LOCALPLAYER00001";

std::string Time(double t) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%.3f", t);
  return buffer;
}

}  // namespace

std::optional<Position> Position::Parse(const std::string& text, std::string* error) {
  Position position;
  std::istringstream in(text);
  std::string line;
  int number = 0;
  auto fail = [&](const std::string& why) {
    if (error) *error = "line " + std::to_string(number) + ": " + why;
    return std::nullopt;
  };
  while (std::getline(in, line)) {
    ++number;
    if (auto hash = line.find('#'); hash != std::string::npos) line.resize(hash);
    std::istringstream words(line);
    std::string keyword;
    if (!(words >> keyword)) continue;
    if (keyword != "seat") return fail("expected 'seat'");
    int seat = -1;
    Seat s;
    if (!(words >> seat) || seat < 0 || seat > 3) return fail("seat index 0..3 expected");
    for (int i = 0; i < 4; ++i) {
      int route = 0;
      if (!(words >> route) || route < -1 || route > 56)
        return fail("four route indices from -1 to 56 expected");
      s.pawns.push_back(route);
    }
    std::string flag;
    if (words >> flag) {
      if (flag != "captured") return fail("unknown flag '" + flag + "'");
      s.captured = true;
    }
    if (std::string more; words >> more) return fail("unexpected '" + more + "' at the end");
    if (position.seats.size() <= static_cast<std::size_t>(seat))
      position.seats.resize(static_cast<std::size_t>(seat) + 1);
    if (!position.seats[static_cast<std::size_t>(seat)].pawns.empty())
      return fail("seat " + std::to_string(seat) + " is given twice");
    position.seats[static_cast<std::size_t>(seat)] = s;
  }
  return position;
}

std::string_view EndName(Result::End end) {
  switch (end) {
    case Result::End::Finished:
      return "finished";
    case Result::End::NoMoves:
      return "no_moves";
    case Result::End::NoProgress:
      return "no_progress";
    case Result::End::Unended:
      return "unended";
  }
  return "unended";
}

namespace {

// What the match's observers write to. It outlives the match on a reused scene, whose
// observers stay attached until the scene is put back for the next match.
struct MatchRecord {
  bool log = false;
  std::ostringstream text;
  int rolls = 0;
  int turns = 0;
  std::vector<int> finishOrder;
};

}  // namespace

// One device for match after match: its App and, once the match scene is built, the scene as
// built. The record is declared first so that it outlives the App's teardown.
struct MatchRunner::Device {
  explicit Device(std::uint64_t seed) : app(AppOptions(seed)) {}
  static App::Options AppOptions(std::uint64_t seed) {
    App::Options options;
    options.seed = seed;
    options.playerId = kLocalId;
    return options;
  }
  MatchRecord record;
  App app;
  engine::SceneSnapshot scene;
  MyGameMode mode = MyGameMode::Classic;  // the mode the scene was built for
};

namespace {

// Everything of the device outside the scene as a new App has it, the scene's objects left
// for the snapshot to put back.
bool StartOver(MatchRunner::Device& device, std::uint64_t seed, std::string* why) {
  App& app = device.app;
  auto scope = app.MakeCurrent();
  if (!device.scene.DiscardAdditions(why)) return false;
  auto* room = dynamic_cast<services::OfflineRoom*>(&app.room());
  if (!room) {
    if (why) *why = "the device is in a room service";
    return false;
  }
  auto& engine = app.engine();
  engine.StartOver(seed);
  engine.SetAudio(std::make_unique<engine::NullAudio>());
  engine.SetDevice(std::make_unique<engine::NullDevice>());
  app.storage() = engine::LocalStorage{};
  app.session() = GameManagerController{};
  room->StartOver();
  app.UseNullServices();
  return true;
}

// Plays one match on the device: on its scene put back when `reuse`, else on a scene built
// now (and taken by the snapshot when `keep`). Nothing when the scene could not be put back:
// the device is spent then, and the caller plays the match on a new one.
std::optional<Result> PlayOn(MatchRunner::Device& device, const Options& options, bool reuse,
                             bool keep) {
  App& app = device.app;
  auto scope = app.MakeCurrent();
  auto& engine = app.engine();
  auto& session = app.session();
  session.mode = options.mode;
  session.type = options.seats == 2 ? MyGameType::TwoPlayer : MyGameType::FourPlayer;
  session.payoutCoins = 500;
  session.nameMy = "You";
  session.myPlayerData = MyPlayerData(MyPlayerData::Map{{"Coins", "100000"},
                                                        {"GamesPlayed", "0"},
                                                        {"TotalEarnings", "0"},
                                                        {"TwoPlayerWins", "0"},
                                                        {"FourPlayerWins", "0"}});
  PrepareOfflineMatch(app, options.seats);
  if (options.botScript && !rules::extractBotMoves(session, *options.botScript))
    spdlog::warn("the given bot script was rejected; using a drawn one");

  if (reuse) {
    std::string why;
    if (!device.scene.Restore(&why)) {
      spdlog::debug("the match scene could not be put back ({}); building it anew", why);
      return std::nullopt;
    }
  } else {
    RegisterMatchScene(engine);
    engine.RegisterScene("MenuScene", [](engine::Engine&) {});
    engine.LoadScene(kGameSceneName);
    device.mode = options.mode;
    if (keep) {
      KeepMatchSceneKinds(device.scene);
      std::string why;
      if (!device.scene.Take(engine, &why))
        spdlog::debug("the match scene cannot be kept ({}); each match builds it", why);
    }
  }
  auto* gui = engine.Find("GameGui")->Get<GameGUIController>();
  auto* board = gui->board;

  Result result;
  // The observers reach the record and the engine only: they may outlive this call.
  MatchRecord* out = &device.record;
  out->log = options.log;
  out->text.str({});
  out->text.clear();
  out->rolls = 0;
  out->turns = 0;
  out->finishOrder.clear();
  auto& log = out->text;
  int& rolls = out->rolls;
  engine::Engine* clock = &engine;
  const auto line = [out, clock](const std::string& body) {
    if (out->log) out->text << "{\"t\":" << Time(clock->Now()) << "," << body << "}\n";
  };
  // No text is built when no log is written: the counts are all a bench run needs.
  board->AddObserver([out, line](const rules::BoardEvent& e) {
    using K = rules::BoardEvent::Kind;
    if (e.kind == K::Roll) ++out->rolls;
    if (!out->log) return;
    const std::string seat = "\"seat\":" + std::to_string(e.seat);
    switch (e.kind) {
      case K::Roll:
        line("\"ev\":\"roll\"," + seat + ",\"value\":" + std::to_string(e.value));
        break;
      case K::Move:
        line("\"ev\":\"move\"," + seat + ",\"pawn\":" + std::to_string(e.pawn) +
             ",\"from\":" + std::to_string(e.from) + ",\"to\":" + std::to_string(e.to));
        break;
      case K::Capture:
        line("\"ev\":\"capture\"," + seat + ",\"pawn\":" + std::to_string(e.pawn) +
             ",\"at\":" + std::to_string(e.to) + ",\"victimSeat\":" + std::to_string(e.otherSeat) +
             ",\"victimPawn\":" + std::to_string(e.otherPawn));
        break;
      case K::PairFormed:
      case K::PairBroken:
        line(std::string("\"ev\":\"") + (e.kind == K::PairFormed ? "pair_formed" : "pair_broken") +
             "\"," + seat + ",\"pawns\":[" + std::to_string(e.pawn) + "," +
             std::to_string(e.otherPawn) + "],\"at\":" + std::to_string(e.to));
        break;
      case K::PawnHome:
        line("\"ev\":\"pawn_home\"," + seat + ",\"pawn\":" + std::to_string(e.pawn) +
             ",\"home\":" + std::to_string(e.value));
        break;
      case K::ExtraRoll:
        line("\"ev\":\"extra_roll\"," + seat);
        break;
      case K::ThirdSix:
        line("\"ev\":\"third_six\"," + seat);
        break;
      case K::NoMove:
        line("\"ev\":\"no_move\"," + seat + ",\"value\":" + std::to_string(e.value));
        break;
    }
  });
  gui->AddObserver([out, line](const MatchEvent& e) {
    using K = MatchEvent::Kind;
    if (e.kind == K::TurnStart) ++out->turns;
    if (e.kind == K::End) out->finishOrder = e.finishOrder;
    if (!out->log) return;
    const std::string seat = "\"seat\":" + std::to_string(e.seat);
    switch (e.kind) {
      case K::TurnStart:
        break;
      case K::HandOver:
        line("\"ev\":\"hand_over\"," + seat);
        break;
      case K::TimerExpired:
        line("\"ev\":\"timer_expired\"," + seat);
        break;
      case K::Departure:
        line("\"ev\":\"departure\"," + seat);
        break;
      case K::Finish:
        line("\"ev\":\"finish\"," + seat + ",\"place\":" + std::to_string(e.place) +
             ",\"prize\":" + std::to_string(e.prize));
        break;
      case K::End: {
        std::string order;
        for (int s : e.finishOrder) order += (order.empty() ? "" : ",") + std::to_string(s);
        line("\"ev\":\"end\",\"order\":[" + order + "]" +
             (e.ending == rules::MatchEnding::Finished
                  ? std::string()
                  : ",\"ending\":\"" + std::string(rules::Name(e.ending)) + "\""));
        break;
      }
    }
  });

  if (options.log) {
    log << "{\"t\":0.000,\"ev\":\"start\",\"seed\":" << options.seed << ",\"mode\":\""
        << Name(options.mode) << "\",\"seats\":" << options.seats << "}\n";
  }
  app.Tick(0.0);  // the match sets itself up
  auto& human = *ScriptedHuman::Attach(engine, options.humanThinkSeconds);
  human.policy = options.human;
  human.choices = options.humanChoices;
  human.random.Seed(options.seed ^ 0x68756d616eULL);  // its own stream: picks never shift others
  auto* localDice = board->dice[0]->Get<rules::GameDiceController>();
  if (!options.humanDice.empty()) {
    localDice->valueSource = [values = options.humanDice, i = std::size_t{0}]() mutable {
      return values[i++ % values.size()];
    };
  }
  if (options.position) {
    for (std::size_t s = 0; s < options.position->seats.size() && s < gui->playerObjects.size();
         ++s) {
      const auto& seat = options.position->seats[s];
      auto& record = *gui->playerObjects[s];
      for (std::size_t p = 0; p < seat.pawns.size() && p < 4; ++p)
        record.pawns[p]->Get<rules::LudoPawnController>()->PlaceAt(seat.pawns[p]);
      record.canEnterHome = seat.captured;
      if (seat.captured && record.homeLockObjects) record.homeLockObjects->SetActive(false);
    }
  }
  for (auto& seat : gui->playerObjects) result.seatIds.push_back(seat->id);
  result.localSeat = gui->myIndex;
  if (options.log) {
    std::string ids;
    for (const auto& id : result.seatIds) ids += (ids.empty() ? "\"" : ",\"") + id + "\"";
    line("\"ev\":\"seats\",\"ids\":[" + ids + "],\"local\":" + std::to_string(gui->myIndex));
  }

  // Frames fall on the moments something happens and nowhere else: every controller whose
  // per-frame work changes anything on its own says when (WakeIn), so the clock jumps straight
  // to the next event however far it is. The cap on the rolls is looked at every 10 s.
  constexpr double kAnyStep = std::numeric_limits<double>::infinity();
  while (!gui->FinishWindowActive && rolls < options.maxRolls) engine.RunFor(10.0, kAnyStep);
  if (!gui->FinishWindowActive) {
    result.end = Result::End::Unended;
  } else if (gui->ending == rules::MatchEnding::NoMoves) {
    result.end = Result::End::NoMoves;
  } else if (gui->ending == rules::MatchEnding::NoProgress) {
    result.end = Result::End::NoProgress;
  } else {
    result.end = Result::End::Finished;
  }
  if (result.end == Result::End::Unended)
    line(std::string("\"ev\":\"") + std::string(EndName(result.end)) + "\"");
  if (const auto* core = board->matchCore()) {
    result.coreDisagreements = core->disagreements();
    result.coreDisagreement = core->firstDisagreement();
  }
  result.rolls = rolls;
  result.turns = out->turns;
  result.finishOrder = out->finishOrder;
  result.gameSeconds = engine.Now();
  result.coinsAfter = session.myPlayerData.GetCoins().value_or(0);
  result.log = log.str();
  return result;
}

// The core has no turn timer: a think that outlasts the turn is played by the match scene.
bool OnCore(const Options& options) {
  if (options.engine != SimEngine::Core) return false;
  if (options.humanThinkSeconds < kCoreThinkLimit) return true;
  spdlog::warn("a think of {} s outlasts the turn time; playing on the game engine",
               options.humanThinkSeconds);
  return false;
}

}  // namespace

Result PlayMatch(const Options& options) {
  if (OnCore(options)) return PlayMatchCore(options);
  MatchRunner::Device device(options.seed);
  return *PlayOn(device, options, false, false);
}

MatchRunner::MatchRunner() = default;
MatchRunner::~MatchRunner() = default;
MatchRunner::MatchRunner(MatchRunner&&) noexcept = default;
MatchRunner& MatchRunner::operator=(MatchRunner&&) noexcept = default;

Result MatchRunner::Play(const Options& options) {
  if (OnCore(options)) return PlayMatchCore(options);
  // The pawns take the pair rule from the mode when the scene is built.
  if (device_ && device_->scene.taken() && device_->mode == options.mode) {
    std::string why;
    if (StartOver(*device_, options.seed, &why)) {
      if (auto result = PlayOn(*device_, options, true, true)) {
        ++reused_;
        return std::move(*result);
      }
    } else {
      spdlog::debug("the device cannot start over ({}); making a new one", why);
    }
  }
  device_.reset();
  device_ = std::make_unique<Device>(options.seed);
  return *PlayOn(*device_, options, false, true);
}

}  // namespace kestrova::sim
