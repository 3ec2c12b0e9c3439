// kestrova-sim's core engine: the rule core and its match flow, timed as the match scene times
// them (dice animation, steps of a walk, the one-second pauses, the bot script's delays, the
// scripted human's think), with the same random draws in the same order, so that it writes the
// log the match scene writes for the same options.
#include <spdlog/spdlog.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <string>

#include "core/player_object.h"
#include "economy/coins.h"
#include "match/simulation.h"
#include "platform/engine/random.h"
#include "rules/board_builder.h"
#include "rules/bot_script.h"
#include "rules/core/digest.h"
#include "rules/core/flow.h"
#include "rules/core_board.h"

namespace kestrova::sim {
namespace {

namespace core = rules::core;

// In ordinal order 'L' (0x4C) comes before '_' (0x5F), so this id sorts ahead of the "_BOT" ids
// below and the local player sits at seat 0.
constexpr const char* kLocalId = "LOCALPLAYER00001";
// What the match scene's setup draws for each computer seat: a name, a picture out of the
// built-in ones but the last, and the record numbers of its player card.
constexpr int kBuiltInAvatars = 8;
constexpr std::int32_t kStartCoins = 100000;
constexpr std::int32_t kStake = 500;
constexpr float kPlayerTime = 20.f;
// Timings of the match scene.
constexpr double kFirstTurnAt = 0.1;  // the wait for ready players polls every 0.1 s
constexpr double kTurnPause = 1.0;
// Widened to double, 0.13f is about 0.129999995. A plain 0.13 would move landings by nanoseconds
// and could swap steps that nearly coincide.
constexpr double kStepSeconds = static_cast<double>(0.13f);
constexpr double kEnterSeconds = static_cast<double>(0.25f);
constexpr double kWindow = 10.0;     // the simulator runs the clock in windows of 10 s
constexpr double kNextFrame = 1e-6;  // the smallest frame step
// A step whose summed time falls a rounding error past the window's end still runs in that window.
constexpr double kDueSlack = 1e-9;

// Takes the place of the scene's clock. The flow asks for delays through the Scheduler calls,
// which become entries in a time-ordered queue; RunUntil pops them and calls the flow back, and
// the flow's events come in through On. The clock jumps from step to step without waiting.
class Driver final : public core::Scheduler, public core::EventSink {
 public:
  enum class Kind : std::uint8_t { FirstTurn, BotRoll, BotMove, RollShown, Landing, TurnEnd, Tap };
  struct Due {
    double t;
    std::uint64_t seq;
    Kind kind;
    std::int8_t seat, pawn, value;
  };

  // Keeps references, so both objects have to outlive the driver.
  Driver(const Options& options, Result& result) : options_(options), result_(result) {}

  // The flow takes the driver in its constructor, so the driver learns of the flow afterwards. Run
  // uses flow_ unchecked, which makes this call necessary before the first step.
  void Attach(core::MatchFlow& flow) { flow_ = &flow; }

  // core::Scheduler
  void ScheduleBotRoll(float delay) override {
    Push(now_ + static_cast<double>(delay), Kind::BotRoll);
  }
  void ScheduleBotMove(int seat, int pawn, float delay) override {
    Push(now_ + static_cast<double>(delay), Kind::BotMove, seat, pawn);
  }
  void RollStarted(int seat, int value) override {
    Push(now_ + rules::kDiceRollSeconds, Kind::RollShown, seat, -1, value);
  }
  void MoveStarted(int seat, int pawn, int walk, bool fromYard) override {
    // Leaving the yard takes 0.25 s whatever the walk. A walk of 3 begun at 2 s ends at (2 + 2 *
    // 0.13) + 0.13 = 2.39 s; the last step is added apart because another grouping of the sum
    // could differ in its last bits.
    double end = now_ + (fromYard ? kEnterSeconds : kStepSeconds);
    if (!fromYard && walk > 1)
      end = (now_ + static_cast<double>(walk - 1) * kStepSeconds) + kStepSeconds;
    Push(end, Kind::Landing, seat, pawn);
  }
  void ScheduleTurnEnd() override { Push(now_ + kTurnPause, Kind::TurnEnd); }

  // core::EventSink
  void On(const core::Event& e) override;

  // Kept in order, latest first: the next step is the last one.
  void Push(double t, Kind kind, int seat = -1, int pawn = -1, int value = 0) {
    if (count_ == queue_.size()) {
      spdlog::error("core simulation: too many pending steps; one dropped");
      return;
    }
    const Due due{t,
                  nextSeq_++,
                  kind,
                  static_cast<std::int8_t>(seat),
                  static_cast<std::int8_t>(pawn),
                  static_cast<std::int8_t>(value)};
    std::size_t i = count_++;
    // Equal times run in the order they were asked for, as timed calls do.
    while (i > 0 && queue_[i - 1].t <= due.t) {
      // With 5.0 and 3.0 waiting, a new 3.0 goes between them: the order becomes 5.0, new 3.0, old
      // 3.0, and the old one is popped first.
      queue_[i] = queue_[i - 1];
      --i;
    }
    queue_[i] = due;
  }

  // Runs every step due up to `until`; false when nothing is left at all.
  void RunUntil(double until);

  double now() const { return now_; }
  bool idle() const { return count_ == 0; }
  int rolls = 0;
  // Borrowed from PlayMatchCore, which made the setup draws with it, so a human roll takes the
  // next number of that same sequence. It has to be set before a tap can roll.
  engine::Random* deviceRandom = nullptr;
  // Kept apart from deviceRandom so that random pawn picks leave the dice sequence alone.
  engine::Random humanRandom;
  // This counter and the next run on without wrapping; the modulo in Tap turns them into list
  // positions.
  std::size_t nextDice = 0;
  std::size_t nextChoice = 0;
  std::string log;

 private:
  void Run(const Due& due);
  void Tap();
  void Line(const char* body);

  const Options& options_;
  Result& result_;
  core::MatchFlow* flow_ = nullptr;
  std::array<Due, 32> queue_{};
  std::size_t count_ = 0;
  std::uint64_t nextSeq_ = 1;
  double now_ = 0.0;
  // True while a Tap is queued, so that no second one is added.
  bool humanPending_ = false;
  // Set by On when the turn passes during a step and cleared when the next step begins.
  bool handedOver_ = false;
};

void Driver::RunUntil(double until) {
  while (count_ > 0 && queue_[count_ - 1].t <= until + kDueSlack) {
    // Copied out, because Run may push a new step into the slot just freed. Steps pushed there
    // that are due by `until` are picked up by this same loop.
    const Due due = queue_[--count_];
    now_ = std::max(now_, due.t);
    Run(due);
  }
}

void Driver::Run(const Due& due) {
  auto& flow = *flow_;
  handedOver_ = false;
  switch (due.kind) {
    case Kind::FirstTurn:
      flow.StartFirstTurn();
      break;
    case Kind::BotRoll:
      flow.BotRollDue();
      break;
    case Kind::BotMove:
      flow.BotMoveDue(due.seat, due.pawn);
      break;
    case Kind::RollShown:
      flow.RollShown(due.seat, due.value);
      break;
    case Kind::Landing:
      flow.Landed(due.seat, due.pawn);
      break;
    case Kind::TurnEnd:
      flow.TurnEndDue();
      break;
    case Kind::Tap:
      // Cleared before Tap, so that the check at the end of Run can queue another tap if the flow
      // still waits for the human.
      humanPending_ = false;
      Tap();
      break;
  }
  // Done after the step has finished, not inside On, so the digest also covers what the step did
  // after the hand-over event. The old digest is multiplied before the XOR, which makes the order
  // of hand-overs count.
  if (handedOver_ && options_.digest)
    result_.digest = result_.digest * 0x100000001b3ULL ^ flow.Digest();
  // The scripted human looks at the screen every frame; what becomes tappable at a landing it
  // sees in the frame after.
  if (!humanPending_ && (flow.LocalTappablePawns() != 0 || flow.LocalMayRoll())) {
    humanPending_ = true;
    // With a think time of 0.5 s, a landing at 4.0 gives a tap at 4.500001, while another kind of
    // step at 4.0 gives 4.5.
    const double seen = due.kind == Kind::Landing ? now_ + kNextFrame : now_;
    Push(seen + options_.humanThinkSeconds, Kind::Tap);
  }
}

// A waiting pawn choice goes before a roll. The flow is asked again when the tap runs, and if it
// then accepts neither, nothing happens.
void Driver::Tap() {
  auto& flow = *flow_;
  const std::uint8_t pawns = flow.LocalTappablePawns();
  if (pawns != 0) {
    // Unpacks the bit mask into a list: 0b1010 gives {1, 3} with n = 2.
    std::array<int, core::kPawns> tappable{};
    int n = 0;
    for (int p = 0; p < core::kPawns; ++p)
      if ((pawns >> p) & 1U) tappable[static_cast<std::size_t>(n++)] = p;
    int pick = tappable[0];
    if (options_.human == HumanPolicy::Random) {
      pick = tappable[static_cast<std::size_t>(humanRandom.Range(0, n))];
    } else if (options_.human == HumanPolicy::Choices && !options_.humanChoices.empty()) {
      // The choices start over when the list runs out. A choice of 3 while pawns 0 and 1 are
      // tappable falls back to pawn 0, and the choice is used up all the same.
      const int want = options_.humanChoices[nextChoice++ % options_.humanChoices.size()];
      if (want >= 0 && want < core::kPawns && ((pawns >> want) & 1U)) pick = want;
    }
    flow.LocalTapPawn(pick);
    return;
  }
  if (!flow.LocalMayRoll()) return;
  int value = 0;
  if (!options_.humanDice.empty()) {
    // Given dice start over in the same way; a listed 0 counts as 1 and a 9 as 6.
    value = std::clamp(options_.humanDice[nextDice++ % options_.humanDice.size()], 1, 6);
  } else {
    value = deviceRandom->Range(1, 7);
  }
  flow.LocalRoll(value);
}

// The body is the inside of a JSON object without its braces and is written as it stands, with no
// escaping.
void Driver::Line(const char* body) {
  if (!options_.log) return;
  char time[32];
  std::snprintf(time, sizeof time, "%.3f", now_);
  log += "{\"t\":";
  log += time;
  log += ',';
  log += body;
  log += "}\n";
}

// The first switch keeps counts and results and runs with or without a log; the second only builds
// text. Anything the result depends on belongs in the first.
void Driver::On(const core::Event& e) {
  using K = core::Event::Kind;
  switch (e.kind) {
    case K::Roll:
      ++rolls;
      break;
    case K::TurnStart:
      ++result_.turns;
      return;
    case K::HandOver:
      handedOver_ = true;
      break;
    case K::End:
      // Copies just the places taken so far. The End case below reads this copy for its log line,
      // so it has to be filled first.
      result_.finishOrder.assign(flow_->finishOrder().begin(),
                                 flow_->finishOrder().begin() + flow_->finishedCount());
      break;
    default:
      break;
  }
  if (!options_.log) return;  // no text is built when no log is written
  char body[160];
  body[0] = '\0';
  switch (e.kind) {
    case K::Roll:
      std::snprintf(body, sizeof body, "\"ev\":\"roll\",\"seat\":%d,\"value\":%d", e.seat, e.value);
      break;
    case K::Move:
      std::snprintf(body, sizeof body,
                    "\"ev\":\"move\",\"seat\":%d,\"pawn\":%d,\"from\":%d,\"to\":%d", e.seat, e.pawn,
                    e.from, e.to);
      break;
    case K::Capture:
      std::snprintf(body, sizeof body,
                    "\"ev\":\"capture\",\"seat\":%d,\"pawn\":%d,\"at\":%d,\"victimSeat\":%d,"
                    "\"victimPawn\":%d",
                    e.seat, e.pawn, e.to, e.otherSeat, e.otherPawn);
      break;
    case K::PairFormed:
    case K::PairBroken:
      std::snprintf(body, sizeof body, "\"ev\":\"%s\",\"seat\":%d,\"pawns\":[%d,%d],\"at\":%d",
                    e.kind == K::PairFormed ? "pair_formed" : "pair_broken", e.seat, e.pawn,
                    e.otherPawn, e.to);
      break;
    case K::PawnHome:
      std::snprintf(body, sizeof body, "\"ev\":\"pawn_home\",\"seat\":%d,\"pawn\":%d,\"home\":%d",
                    e.seat, e.pawn, e.value);
      break;
    case K::ExtraRoll:
      std::snprintf(body, sizeof body, "\"ev\":\"extra_roll\",\"seat\":%d", e.seat);
      break;
    case K::ThirdSix:
      std::snprintf(body, sizeof body, "\"ev\":\"third_six\",\"seat\":%d", e.seat);
      break;
    case K::NoMove:
      std::snprintf(body, sizeof body, "\"ev\":\"no_move\",\"seat\":%d,\"value\":%d", e.seat,
                    e.value);
      break;
    case K::TurnStart:
      return;
    case K::HandOver:
      std::snprintf(body, sizeof body, "\"ev\":\"hand_over\",\"seat\":%d", e.seat);
      break;
    case K::TimerExpired:
      std::snprintf(body, sizeof body, "\"ev\":\"timer_expired\",\"seat\":%d", e.seat);
      break;
    case K::Departure:
      std::snprintf(body, sizeof body, "\"ev\":\"departure\",\"seat\":%d", e.seat);
      break;
    case K::Finish:
      std::snprintf(body, sizeof body, "\"ev\":\"finish\",\"seat\":%d,\"place\":%d,\"prize\":%d",
                    e.seat, e.place, static_cast<int>(e.prize));
      break;
    // The order {0, 2, 1} is written as [0,2,1]. An "ending" field is added for the two stuck
    // endings alone.
    case K::End: {
      std::string order;
      for (int s : result_.finishOrder) order += (order.empty() ? "" : ",") + std::to_string(s);
      std::string line = "\"ev\":\"end\",\"order\":[" + order + "]";
      if (e.value == static_cast<int>(core::Ending::NoMoves)) line += ",\"ending\":\"no_moves\"";
      if (e.value == static_cast<int>(core::Ending::NoProgress))
        line += ",\"ending\":\"no_progress\"";
      Line(line.c_str());
      return;
    }
  }
  Line(body);
}

}  // namespace

// The order of the random draws is what must be kept: names and pictures, bot script, first seat,
// colours, player cards, then the match. Adding, dropping or moving one changes the draws after it
// for the same seed.
Result PlayMatchCore(const Options& options) {
  Result result;
  const int seats = std::clamp(options.seats, 2, 4);
  engine::Random random(options.seed);

  // The offline match's preparation: names and pictures of the computer seats, the bot script,
  // the first seat.
  for (int i = 0; i + 1 < seats; ++i) {
    // The results of these draws are thrown away; the calls just move the generator on.
    random.Range(100000, 999999);
    random.Range(0, kBuiltInAvatars - 1);
  }
  // Drawn even when the options bring a script, so that the draws after it stay the same.
  std::array<std::int32_t, rules::kBotScriptLength> diceValues{};
  std::array<float, rules::kBotScriptLength> delays{};
  rules::DrawBotScript(random, kPlayerTime, diceValues, delays);
  // The view only points at the numbers. The arrays and `given` are locals of this function, so
  // they last until the match has been played.
  core::BotScriptView script{diceValues.data(), rules::kBotScriptLength, delays.data(),
                             rules::kBotScriptLength};
  std::optional<rules::BotScript> given;
  if (options.botScript) {
    given = rules::ParseBotScript(*options.botScript);
    if (given) {
      script = {given->diceValues.data(), static_cast<int>(given->diceValues.size()),
                given->delays.data(), static_cast<int>(given->delays.size())};
    } else {
      spdlog::warn("the given bot script was rejected; using a drawn one");
    }
  }
  const int firstPlayer = random.Range(0, seats);

  // The match scene's setup: the colour arrangement, then each computer seat's player card.
  random.Range(0, 4);
  std::vector<std::string> ids = {kLocalId};
  for (int i = 0; i + 1 < seats; ++i) {
    ids.push_back("_BOT" + std::to_string(i));
    random.Range(500, 1000);
    random.Range(1, 250);
    random.Range(1, 250);
    random.Range(10000, 50000);
    random.Range(1, 10000);
  }
  std::sort(ids.begin(), ids.end());  // ordinal, as the match orders its seats
  core::MatchSetup setup;
  setup.endStuckMatches = true;  // as the match scene ends them
  setup.mode = options.mode == MyGameMode::Master  ? core::Mode::Master
               : options.mode == MyGameMode::Quick ? core::Mode::Quick
                                                   : core::Mode::Classic;
  setup.seats = seats;
  for (int i = 0; i < seats; ++i) {
    const auto s = static_cast<std::size_t>(i);
    if (ids[s] == kLocalId) setup.localSeat = i;
    setup.isBot[s] = PlayerObject::IsBotId(ids[s]);
  }
  for (int i = 0; i < seats; ++i) {
    // The seat's distance after the local seat, 0 to seats - 1. Adding seats before the second %
    // removes the minus sign that C++ leaves on a negative remainder.
    const int after = ((i - setup.localSeat) % seats + seats) % seats;
    const int slot = seats <= 2 ? (after == 0 ? 0 : 2) : ((i - setup.localSeat) % 4 + 4) % 4;
    setup.slots[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(slot);
  }
  setup.firstSeat = firstPlayer;
  const Prizes prizes = PrizesFor(seats, kStake);
  setup.firstPlacePrize = prizes.firstPlacePrize;
  setup.secondPlacePrize = prizes.secondPlacePrize;
  setup.script = script;

  Driver driver(options, result);
  driver.deviceRandom = &random;
  driver.humanRandom.Seed(options.seed ^ 0x68756d616eULL);
  core::MatchFlow flow(rules::StandardCoreBoard(), setup, driver, driver);
  driver.Attach(flow);

  if (options.log) {
    driver.log += "{\"t\":0.000,\"ev\":\"start\",\"seed\":" + std::to_string(options.seed) +
                  ",\"mode\":\"" + std::string(Name(options.mode)) +
                  "\",\"seats\":" + std::to_string(options.seats) + "}\n";
  }
  if (options.position) {
    auto& position = flow.position();
    const auto& board = flow.board();
    // Surplus seats, and pawns past the fourth, are ignored. The position is set before the first
    // step runs, so the first turn starts from it.
    for (std::size_t s = 0; s < options.position->seats.size() && s < ids.size(); ++s) {
      const auto& seat = options.position->seats[s];
      for (std::size_t p = 0; p < seat.pawns.size() && p < 4; ++p)
        position.PlaceAt(board, static_cast<int>(s), static_cast<int>(p), seat.pawns[p]);
      position.canEnterHome[s] = seat.captured;
    }
  }
  result.seatIds = ids;
  result.localSeat = setup.localSeat;
  if (options.log) {
    std::string line = "{\"t\":0.000,\"ev\":\"seats\",\"ids\":[";
    for (std::size_t i = 0; i < ids.size(); ++i) line += (i ? ",\"" : "\"") + ids[i] + "\"";
    line += "],\"local\":" + std::to_string(setup.localSeat) + "}\n";
    driver.log += line;
  }

  // Without this first step the loop below would find the queue idle and stop at once.
  driver.Push(kFirstTurnAt, Driver::Kind::FirstTurn);
  double until = 0.0;
  // The roll limit is looked at between windows, so a match can pass it by the rolls of one
  // window.
  while (!flow.over() && driver.rolls < options.maxRolls) {
    if (driver.idle()) {
      // Nothing can happen any more (the match scene would wait for a turn timer here).
      spdlog::warn("core simulation: the match stands still at {:.3f} s", driver.now());
      break;
    }
    until += kWindow;
    driver.RunUntil(until);
  }
  result.end = !flow.over()                                ? Result::End::Unended
               : flow.ending() == core::Ending::NoMoves    ? Result::End::NoMoves
               : flow.ending() == core::Ending::NoProgress ? Result::End::NoProgress
                                                           : Result::End::Finished;
  result.rolls = driver.rolls;
  // This is the end of the last window, not the time of the last step: a match decided at 123.4 s
  // gives 130.
  result.gameSeconds = until;
  if (!flow.over() && options.log) {
    char time[32];
    std::snprintf(time, sizeof time, "%.3f", until);
    driver.log +=
        std::string("{\"t\":") + time + ",\"ev\":\"" + std::string(EndName(result.end)) + "\"}\n";
  }
  // Folds in the closing state, so that what happened after the last hand-over counts too.
  if (options.digest) result.digest = result.digest * 0x100000001b3ULL ^ flow.Digest();
  const int place = flow.localPlace();
  // The stake comes off whatever the place. Without a first or second place no prize is added,
  // which leaves 99500.
  result.coinsAfter = kStartCoins - kStake +
                      (place == 1   ? prizes.firstPlacePrize
                       : place == 2 ? prizes.secondPlacePrize
                                    : 0);
  result.log = std::move(driver.log);
  return result;
}

}  // namespace kestrova::sim
