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

Result PlayMatch(const Options& options) {
  if (options.engine == SimEngine::Core) {
    // The core has no turn timer: a think that outlasts the turn is played by the match scene.
    if (options.humanThinkSeconds < kCoreThinkLimit) return PlayMatchCore(options);
    spdlog::warn("a think of {} s outlasts the turn time; playing on the game engine",
                 options.humanThinkSeconds);
  }
  App::Options appOptions;
  appOptions.seed = options.seed;
  appOptions.playerId = kLocalId;
  App app(appOptions);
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

  RegisterMatchScene(engine);
  engine.RegisterScene("MenuScene", [](engine::Engine&) {});
  engine.LoadScene(kGameSceneName);
  auto* gui = engine.Find("GameGui")->Get<GameGUIController>();
  auto* board = gui->board;

  Result result;
  std::ostringstream log;
  int rolls = 0;
  const auto line = [&](const std::string& body) {
    if (options.log) log << "{\"t\":" << Time(engine.Now()) << "," << body << "}\n";
  };
  // No text is built when no log is written: the counts are all a bench run needs.
  board->AddObserver([&](const rules::BoardEvent& e) {
    using K = rules::BoardEvent::Kind;
    if (e.kind == K::Roll) ++rolls;
    if (!options.log) return;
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
  gui->AddObserver([&](const MatchEvent& e) {
    using K = MatchEvent::Kind;
    if (e.kind == K::TurnStart) ++result.turns;
    if (e.kind == K::End) result.finishOrder = e.finishOrder;
    if (!options.log) return;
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
  if (const auto* core = board->coreCheck()) {
    result.coreDisagreements = core->disagreements();
    result.coreDisagreement = core->firstDisagreement();
  }
  result.rolls = rolls;
  result.gameSeconds = engine.Now();
  result.coinsAfter = session.myPlayerData.GetCoins().value_or(0);
  result.log = log.str();
  return result;
}

}  // namespace kestrova::sim
