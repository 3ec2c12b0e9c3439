/*
 * Turns one config into a plan of ids, seeds, delays, bot script and first seat, and builds
 * devices from it, each with its own app and engine. The devices connect, meet in one room, fill
 * their sessions and load the match, in that order, because each step reads what the one before it
 * left. From then on observers record a snapshot at every hand-over, while the match object steps
 * a shared clock. What a device recorded becomes an Outcome, which can be written as text, parsed
 * back and compared with the others' outcomes.
 */
#include "tests/multidevice/harness.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <sstream>

#include "core/game_manager.h"
#include "core/room_events.h"
#include "match/game_gui.h"
#include "match/match_scene.h"
#include "match/scripted_human.h"
#include "match/seat_widgets.h"
#include "online/online_manager.h"
#include "rules/bot_script.h"
#include "rules/dice.h"
#include "rules/ludo_pawn.h"

namespace kestrova::multidevice {
namespace {

constexpr const char* kRoomName = "table";
constexpr const char* kVersion = "1.4";
// Handed to the hub transport alone; the server transport is made without it.
constexpr double kDetectionDelay = 3.0;
// Nothing handed over for this long means the devices wait for each other for good.
constexpr double kStallSeconds = 300.0;
// RunToEnd gives up as Endless above this count, even if the board still changes.
constexpr std::size_t kMaxHandOvers = 3000;
// Hand-overs in a row with the same pawn positions that RunToEnd tolerates; the next one ends the
// run as Endless.
constexpr int kFrozenHandOvers = 200;

// The id comes from the plan's generator, so the same seed gives the same ids in every process.
// Sixteen hex digits and the terminating null fill the buffer exactly.
std::string HexId(engine::Random& random) {
  char buffer[17];
  std::snprintf(buffer, sizeof buffer, "%016llX",
                static_cast<unsigned long long>(random.NextU64()));
  return buffer;
}

}  // namespace

void PrintTo(const Snapshot& s, std::ostream* os) {
  *os << "{seat " << s.seat << " pawns";
  // A bar goes before every fourth pawn, so each seat's four pawns read as one group.
  for (std::size_t i = 0; i < s.pawns.size(); ++i) *os << (i % 4 == 0 ? " |" : " ") << s.pawns[i];
  *os << " | home";
  for (int n : s.finishedPawns) *os << " " << n;
  *os << " | script " << s.botCounter << "}";
}

// --- Device ------------------------------------------------------------------------------------

int Device::seat() const {
  // Without a scene the answer is -1: before the match is built, and again once Leave has cleared
  // gui.
  return gui ? gui->myIndex : -1;
}

bool Device::ended() const {
  return gui && gui->FinishWindowActive;
}

// Needs gui and board set, so it can be called from the match's observers but not after Leave. It
// must run before the snapshot is appended, because handOvers.size() serves as the index of the
// hand-over being recorded: at the third one the list holds two entries and the script position is
// read from entry 2. If the core has no such entry, botCounter keeps its initial value.
Snapshot Device::State(int handingOver) const {
  Snapshot s;
  s.seat = handingOver;
  for (const auto& seat : gui->playerObjects) {
    for (auto* object : seat->pawns)
      s.pawns.push_back(object->Get<rules::LudoPawnController>()->currentPosition);
    s.finishedPawns.push_back(seat->finishedPawns);
  }
  // The script's position as the rule core handed over (it may have played on into the next
  // computer turn since).
  if (const auto* core = board->matchCore();
      core && handOvers.size() < core->handOverScripts().size())
    s.botCounter = core->handOverScripts()[handOvers.size()];
  return s;
}

// Read live from the scene, so it is empty before the match is built and after Leave.
std::vector<std::string> Device::FinishOrder() const {
  std::vector<std::string> order;
  if (gui)
    for (const auto& seat : gui->playersFinished) order.push_back(seat->id);
  return order;
}

// Comes from the app's session and not from the scene, so it can still be read after Leave.
std::optional<std::int32_t> Device::coins() const {
  return app->session().myPlayerData.GetCoins();
}

// The core's own list while there is a board; after Leave, the copy that was kept in digests_.
std::vector<std::uint64_t> Device::digests() const {
  if (board)
    if (auto* core = board->matchCore()) return core->digests();
  return digests_;
}

// An empty string means that no disagreement was counted or that there is no core to ask.
std::string Device::coreDisagreement() const {
  if (board)
    if (auto* core = board->matchCore(); core && core->disagreements() > 0)
      return std::to_string(core->disagreements()) + " times, first: " + core->firstDisagreement();
  return {};
}

// The values are positional and must stay in the order of Outcome's fields.
Outcome Device::outcome() const {
  return {index, handOvers, FinishOrder(), coins(), digests(), coreDisagreement()};
}

// --- the plan and one device -------------------------------------------------------------------

Plan MakePlan(const Config& config) {
  // Everything random below comes from this one generator, so the order of the draws is part of
  // the plan. Adding, removing or moving a draw changes every later value for the same seed, and
  // all processes of a match must make the same draws to agree.
  engine::Random random(config.seed);
  Plan plan;
  plan.devices.resize(static_cast<std::size_t>(config.humans));
  // An id given in the config takes no draw, so a config with fixed ids yields other seeds than
  // one without, even with the same seed.
  for (std::size_t i = 0; i < plan.devices.size(); ++i)
    plan.devices[i].id = i < config.ids.size() ? config.ids[i] : HexId(random);
  for (auto& d : plan.devices) d.appSeed = random.NextU64();
  if (config.intruder) plan.intruder.emplace();
  // Half the spread each way, so that a path from one device through the room to another
  // spans 0 to maxLinkDelay.
  const auto half = static_cast<float>(config.maxLinkDelay / 2.0);
  // With a maxLinkDelay of 0.2 each leg is drawn from 0 to 0.1, so the sender's way in and the
  // receiver's way out add up to at most 0.2.
  const auto delays = [&](DevicePlan& d) {
    d.toService = random.Range(0.f, half);
    d.fromService = random.Range(0.f, half);
  };
  for (auto& d : plan.devices) delays(d);
  if (plan.intruder) {
    delays(*plan.intruder);
    plan.intruder->id = HexId(random);
  }
  // The creator draws the bot script and the first seat, as matchmaking does.
  plan.botScript = rules::GenerateBotScript(random, GameManagerController().playerTime);
  // Drawn even when the config fixes the first seat, so that fixing it leaves the human seeds
  // below unchanged.
  const int drawnSeat = random.Range(0, config.humans + config.bots);
  plan.firstSeat = config.firstSeat.value_or(drawnSeat);
  for (auto& d : plan.devices) d.humanSeed = random.NextU64();
  return plan;
}

// Places count from 1. With a stake of 100, four seats pay 300 and 100, three seats pay 200 and
// 100, and two seats pay 200 to the winner and nothing to the second.
std::int32_t PrizeFor(int seats, int place, std::int32_t stake) {
  if (place == 1) return seats == 4 ? 3 * stake : 2 * stake;
  if (place == 2 && seats >= 3) return stake;
  return 0;
}

namespace {

// Places the pawns once the match controller has set the seats up, before the first turn.
class ForcedPosition : public engine::Controller {
 public:
  std::vector<std::array<int, 4>> position;
  // Seats beyond the shorter of the two lists are left as they are; each seat that is placed must
  // have four pawns.
  void Start() override {
    auto& gui = *gameObject().Get<GameGUIController>();
    for (std::size_t s = 0; s < position.size() && s < gui.playerObjects.size(); ++s)
      for (std::size_t p = 0; p < 4; ++p)
        gui.playerObjects[s]->pawns[p]->Get<rules::LudoPawnController>()->PlaceAt(position[s][p]);
  }
};

void ObserveMatch(const Config& config, std::uint64_t humanSeed, Device& device,
                  GameGUIController& gui) {
  // From here on seat(), ended() and State() have a match to read. Both pointers belong to the
  // scene and must be cleared when it goes, as Leave does.
  device.gui = &gui;
  device.board = gui.board;
  // digests() and the SameDigests checks depend on this; it is switched on while the scene is
  // being built, before any turn is played.
  gui.board->keepDigests = true;
  // The observers hold the device by reference, so it has to stay at one address for as long as
  // the scene lives. State() is evaluated before the push, which its index relies on.
  gui.AddObserver([&device](const MatchEvent& e) {
    if (e.kind == MatchEvent::Kind::HandOver) device.handOvers.push_back(device.State(e.seat));
  });
  gui.board->AddObserver(
      [&device](const rules::BoardEvent& e) { device.boardEvents.push_back(e); });
  if (!config.position.empty()) gui.gameObject().Add<ForcedPosition>().position = config.position;
  if (!config.scriptedHumans) return;
  auto& human = gui.gameObject().Add<ScriptedHuman>();
  human.policy = ScriptedHuman::Policy::Random;
  // The human's choices have a seed of their own, apart from the app's seed, so each can be
  // reproduced from the plan.
  human.random.Seed(humanSeed);
  human.thinkMin = config.thinkMin;
  human.thinkMax = config.thinkMax;
  human.slowChance = config.slowChance;
}

}  // namespace

std::unique_ptr<Device> MakeDevice(
    const Config& config, const Plan& plan, int index,
    const std::function<std::unique_ptr<services::RoomService>(engine::Engine&)>& makeRoom) {
  // Throws for an index outside the plan.
  const DevicePlan& mine = plan.devices.at(static_cast<std::size_t>(index));
  auto device = std::make_unique<Device>();
  device->index = index;
  device->id = mine.id;
  App::Options options;
  options.seed = mine.appSeed;
  options.playerId = device->id;
  device->app = std::make_unique<App>(options);
  auto& engine = device->app->engine();
  auto client = makeRoom(engine);
  // The app takes ownership on the next line; this plain pointer is for the harness and is valid
  // as long as the app keeps the client.
  device->room = client.get();
  device->app->SetRoom(std::move(client));
  Device* d = device.get();
  // The scene is built later, when the match loads, so config and seed are captured by value. The
  // device is captured as a plain pointer because the unique_ptr is moved to the caller while the
  // object itself stays where it is.
  engine.RegisterScene(kGameSceneName, [config, seed = mine.humanSeed, d](engine::Engine& e) {
    ObserveMatch(config, seed, *d, BuildMatchScene(e));
  });
  // An empty scene under this name, so that loading it builds nothing.
  engine.RegisterScene("MenuScene", [](engine::Engine&) {});
  return device;
}

// Credentials, name and settings are in place before the connection is started. The same id serves
// as auth parameter, user id and player name.
void Connect(services::RoomService& room, const std::string& id, const std::string& token) {
  services::AuthValues auth;
  auth.AddParameter(services::kAuthUsernameParameter, id);
  auth.AddParameter(services::kAuthTokenParameter, token);
  auth.userId = id;
  room.SetAuthValues(auth);
  room.SetLocalPlayerName(id);
  room.ApplySettings({kAppId});
  room.ConnectUsingSettings(kVersion);
}

std::string RoomName() {
  return kRoomName;
}

services::RoomOptions RoomOptionsFor(const Config& config, const Plan& plan) {
  services::RoomOptions options;
  // The intruder needs a place of its own: three humans with an intruder make a room for four.
  // Computer players take none, as they are not clients.
  options.maxPlayers = config.humans + (config.intruder ? 1 : 0);
  options.isVisible = false;
  // FillSession reads these two keys back from the room, so a device plays with what the room
  // holds, not with its own copy of the plan.
  options.properties["bt"] = services::PropertyValue::Text(plan.botScript);
  options.properties["fp"] = services::PropertyValue::Int(plan.firstSeat);
  return options;
}

// The device must already be in the room. Mode, stake and seat count come from the config, script
// and first seat from the room's properties.
void FillSession(const Config& config, const Plan& plan, Device& device) {
  auto& app = *device.app;
  auto scope = app.MakeCurrent();
  auto& s = app.session();
  s.mode = config.mode;
  s.type = config.type;
  s.requiredPlayers = config.humans + config.bots;
  s.payoutCoins = config.stake;
  s.offlineMode = false;
  s.nameMy = "Player" + std::to_string(device.index);
  s.myPlayerData =
      MyPlayerData(MyPlayerData::Map{{MyPlayerData::Coins, std::to_string(kStartCoins)},
                                     {MyPlayerData::GamesPlayed, "0"},
                                     {MyPlayerData::TotalEarnings, "0"},
                                     {MyPlayerData::TwoPlayerWins, "0"},
                                     {MyPlayerData::FourPlayerWins, "0"}});
  // Opponents, bot moves and first seat are written after the reset, so it cannot wipe them.
  s.resetAllData();
  // The other humans in joining order, then the computer players in the last slots.
  std::size_t slot = 0;
  // Each device skips itself, so the lists differ: of devices A, B and C, B stores A in slot 0 and
  // C in slot 1.
  for (const auto& other : plan.devices) {
    if (other.id == device.id) continue;
    s.opponentsIDs[slot] = other.id;
    s.opponentsNames[slot] = "Player of " + other.id;
    ++slot;
  }
  // Every device has filled one slot per other human by now, so the computer players get the same
  // slots and ids everywhere. With two humans and two bots these are slots 1 and 2. The guest
  // names are drawn from the device's own engine and need not agree.
  for (int b = 0; b < config.bots; ++b, ++slot) {
    s.opponentsIDs[slot] = std::string(PlayerObject::kBotMarker) + std::to_string(slot);
    s.opponentsNames[slot] = "Guest" + std::to_string(app.engine().random().Range(100000, 999999));
  }
  const auto room = device.room->CurrentRoom();
  Require(room.has_value(), "device " + std::to_string(device.index) + " is in no room");
  const auto& properties = room->properties;
  const auto script = properties.find("bt");
  const auto first = properties.find("fp");
  Require(script != properties.end() && script->second.asText() && first != properties.end(),
          "the room has no bot script or first seat");
  rules::extractBotMoves(s, *script->second.asText());
  // A first seat that is not stored as an integer counts as seat 0.
  s.firstPlayerInGame = first->second.asInt().value_or(0);
  OnlineManager::Create(app.engine());
}

// Call it on one device only, after its FillSession, since it goes through the session's
// onlineManager. The master loads its own scene and then raises the start event, which differs for
// private games.
void StartMatch(const Config& config, Device& master) {
  auto scope = master.app->MakeCurrent();
  master.app->session().onlineManager->LoadGameScene();
  if (config.type == MyGameType::Private)
    Raise(*master.room, BeginPrivateGameEvent{});
  else
    Raise(*master.room, StartGameEvent{});
}

// --- MultiDeviceMatch --------------------------------------------------------------------------

MultiDeviceMatch::MultiDeviceMatch(const Config& config)
    : config_(config),
      plan_(MakePlan(config)),
      transport_(config.transport == Transport::Hub ? MakeHubTransport(kDetectionDelay)
                                                    : MakeServerTransport()) {
  // Created in plan order, so a device's index is also its place in devices_ and in plan_.devices.
  for (int i = 0; i < config.humans; ++i)
    devices_.push_back(MakeDevice(config, plan_, i, [this](engine::Engine& engine) {
      return transport_->CreateClient(engine);
    }));
  if (plan_.intruder) intruder_ = transport_->CreateClient(intruderEngine_);

  // The intruder joins the connecting and joining steps below like any device, but it has no app,
  // so it gets no session and no match.
  std::vector<std::pair<services::RoomService*, const DevicePlan*>> clients;
  for (auto& d : devices_)
    clients.emplace_back(d->room, &plan_.devices[static_cast<std::size_t>(d->index)]);
  if (intruder_) clients.emplace_back(intruder_.get(), &*plan_.intruder);
  // Delays are set before anyone connects, so connecting and joining are delayed as well. A client
  // with no delay planned is left at the transport's default.
  for (auto [client, planned] : clients)
    if (planned->toService > 0.0 || planned->fromService > 0.0)
      transport_->SetLinkDelay(*client, planned->toService, planned->fromService);

  for (auto [client, planned] : clients)
    Connect(*client, planned->id, transport_->TokenFor(planned->id));
  const auto all = [&](auto&& holds) {
    return std::all_of(clients.begin(), clients.end(), [&](auto& c) { return holds(*c.first); });
  };
  Require(
      RunUntil([&] { return all([](services::RoomService& c) { return c.IsConnected(); }); }, 10.0),
      "not every device connected");

  auto& master = *devices_.front();
  master.room->CreateRoom(kRoomName, RoomOptionsFor(config, plan_));
  Require(RunUntil([&] { return master.room->InRoom(); }, 10.0), "the room was not created");
  // One after the other, so that the actor numbers follow the joining order.
  for (auto [joining, planned] : clients) {
    // The master is in the room already, as its creator.
    if (joining == master.room) continue;
    joining->JoinRoom(kRoomName);
    // A plain pointer: Clang 14 cannot capture a structured binding in a lambda.
    services::RoomService* client = joining;
    Require(RunUntil([&] { return client->InRoom(); }, 10.0), planned->id + " did not join");
  }
  // The intruder is counted too. The wait comes before StartMatch, so that no device enters the
  // match with an incomplete player list.
  Require(RunUntil(
              [&] {
                return all(
                    [&](services::RoomService& c) { return c.Players().size() == clients.size(); });
              },
              10.0),
          "not every device heard of every player");

  for (auto& d : devices_) FillSession(config, plan_, *d);
  StartMatch(config, master);
  Require(RunUntil(
              [&] {
                return std::all_of(devices_.begin(), devices_.end(),
                                   [](auto& d) { return d->gui && d->gui->started(); });
              },
              10.0),
          "not every device set its match up");
}

MultiDeviceMatch::~MultiDeviceMatch() {
  // The apps go first: their scenes unregister from the clients they own.
  devices_.clear();
}

std::vector<Device*> MultiDeviceMatch::devices() {
  std::vector<Device*> out;
  for (auto& d : devices_) out.push_back(d.get());
  return out;
}

// Leaves out devices that left or were cut off; devices() keeps them.
std::vector<Device*> MultiDeviceMatch::present() {
  std::vector<Device*> out;
  for (auto& d : devices_)
    if (!d->gone) out.push_back(d.get());
  return out;
}

// A device that left reports -1 and is no longer found under its old seat. One that was cut off
// keeps its gui and still is. Null if nobody sits there.
Device* MultiDeviceMatch::AtSeat(int seat) {
  for (auto& d : devices_)
    if (d->seat() == seat) return d.get();
  return nullptr;
}

void MultiDeviceMatch::SetLinkDelay(Device& device, double toService, double fromService) {
  transport_->SetLinkDelay(*device.room, toService, fromService);
}

void MultiDeviceMatch::Step(double maxWait) {
  const Config::Lag& lag = config_.lag;
  if (lag.device >= 0 && lag.period > 0.0) {
    // Slow in even spells of the clock, as planned in odd ones; a step ends at the next turn.
    const double spell = std::floor(Now() / lag.period);
    // With a period of 5 and the clock at 12, the spell is 2, which is even, so the link is slow
    // until 15 and this step waits at most 3.
    const bool slow = static_cast<long long>(spell) % 2 == 0;
    const DevicePlan& planned = plan_.devices.at(static_cast<std::size_t>(lag.device));
    // Only the way from the service to the device changes; the other direction keeps its planned
    // delay.
    SetLinkDelay(device(lag.device), planned.toService, slow ? lag.delay : planned.fromService);
    // The lower limit keeps the wait above zero when rounding puts the clock right at a turn, so
    // that the step can still move on.
    maxWait = std::min(maxWait, std::max((spell + 1) * lag.period - Now(), 1e-6));
  }
  transport_->StepToNextEvent(maxWait);
}

void MultiDeviceMatch::RunFor(double seconds) {
  // The small margin stops the loop when only a rounding remainder is left of the target time.
  const double target = Now() + seconds;
  while (Now() + 1e-12 < target) Step(std::min(1.0, target - Now()));
}

bool MultiDeviceMatch::RunUntil(const std::function<bool()>& done, double maxSeconds) {
  const double end = Now() + maxSeconds;
  // The condition is tested before the time, so one that becomes true exactly at the limit still
  // counts, and one that already holds takes no step.
  while (!done()) {
    if (Now() >= end) return false;
    Step(std::min(1.0, end - Now()));
  }
  return true;
}

MultiDeviceMatch::End MultiDeviceMatch::RunToEnd(std::string* why, double maxSeconds) {
  const double end = Now() + maxSeconds;
  std::size_t seen = 0;
  double lastProgress = Now();
  int stuckHandOvers = 0;
  std::vector<int> lastBoard;
  // The reason is optional and is written for the unsuccessful ends only; Finished leaves it
  // untouched.
  const auto stop = [&](End result, std::string reason) {
    if (why) *why = std::move(reason);
    return result;
  };
  for (;;) {
    // Asked anew on each pass, because devices can leave. With nobody present the test holds and
    // the run counts as finished, so below this point there is at least one device.
    auto here = present();
    if (std::all_of(here.begin(), here.end(), [](Device* d) { return d->ended(); }))
      return End::Finished;
    std::size_t total = 0;
    Device* ahead = nullptr;
    // The device with the most hand-overs stands for the match; on a tie the first one is kept.
    for (Device* d : here)
      if (!ahead || d->handOvers.size() > total) {
        total = d->handOvers.size();
        ahead = d;
      }
    if (total != seen) {
      seen = total;
      lastProgress = Now();
      // Pawns can bar each other for good (all of a seat's pawns waiting for a capture behind
      // a blockade that never moves): then the board stays as it is, turn after turn.
      const auto& latest = ahead->handOvers.back().pawns;
      // The count goes back to 0 as soon as a pawn has moved. Only the newest snapshot is looked
      // at, so several hand-overs within one step count once.
      stuckHandOvers = latest == lastBoard ? stuckHandOvers + 1 : 0;
      lastBoard = latest;
      if (stuckHandOvers > kFrozenHandOvers)
        return stop(End::Endless, "the board has not changed for " +
                                      std::to_string(stuckHandOvers) + " hand-overs");
    }
    if (total > kMaxHandOvers)
      return stop(End::Endless, "still running after " + std::to_string(total) + " hand-overs");
    // Measured on the match clock, not in real time, from the last change in the leading count.
    if (Now() - lastProgress > kStallSeconds)
      return stop(End::Stalled, "nothing handed over since " + std::to_string(lastProgress) + " s");
    if (Now() >= end) return stop(End::TooLong, "still running at " + std::to_string(Now()) + " s");
    Step();
  }
}

// The device must have a match. Its hand-overs, coins and kept digests stay readable, but seat and
// finish order are gone with the scene.
void MultiDeviceMatch::Leave(Device& device) {
  auto& engine = device.app->engine();
  device.digests_ = device.digests();  // before the scene goes
  engine.RunDeferred([&] { device.gui->LeaveGame(false); });
  device.gone = true;
  device.gui = nullptr;
  device.board = nullptr;
}

// Unlike Leave, this keeps gui and board, so what the device goes on seeing by itself can still be
// read.
void MultiDeviceMatch::CutOff(Device& device) {
  transport_->CutOff(*device.room);
  device.gone = true;
}

// --- what a device saw, as text -----------------------------------------------------------------

std::string Format(const Outcome& outcome) {
  // One record per line, led by a keyword, such as "handover 2 pawns 0 5 home 1 script 7". The
  // finish and coins lines are written even when there is nothing to tell, since ParseOutcome
  // takes a text without them as incomplete. Changes here need the same change in the parser.
  std::ostringstream out;
  for (const Snapshot& s : outcome.handOvers) {
    out << "handover " << s.seat << " pawns";
    for (int p : s.pawns) out << " " << p;
    out << " home";
    for (int n : s.finishedPawns) out << " " << n;
    out << " script " << s.botCounter << "\n";
  }
  for (std::uint64_t d : outcome.digests) {
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(d));
    out << "digest " << hex << "\n";
  }
  if (!outcome.coreDisagreement.empty()) out << "disagree " << outcome.coreDisagreement << "\n";
  out << "finish";
  for (const auto& id : outcome.finishOrder) out << " " << id;
  out << "\ncoins " << (outcome.coins ? std::to_string(*outcome.coins) : "none") << "\n";
  return out.str();
}

namespace {

template <class Int>
bool ToInt(const std::string& word, Int& value) {
  // The whole word must be the number: "12a", "+5", an empty word and a value too large for the
  // type are all refused.
  const auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), value);
  return ec == std::errc{} && end == word.data() + word.size();
}

// "handover SEAT pawns P... home N... script K"
std::optional<Snapshot> ParseHandOver(const std::vector<std::string>& words) {
  Snapshot s;
  std::size_t i = 1;
  // The length is checked first, because words 1 and 2 are read right after it.
  if (words.size() < 3 || !ToInt(words[i++], s.seat) || words[i++] != "pawns") return std::nullopt;
  for (int value = 0; i < words.size() && words[i] != "home"; ++i) {
    if (!ToInt(words[i], value)) return std::nullopt;
    s.pawns.push_back(value);
  }
  // Steps over "home", or fails if the words ran out before it.
  if (i++ == words.size()) return std::nullopt;
  for (int value = 0; i < words.size() && words[i] != "script"; ++i) {
    if (!ToInt(words[i], value)) return std::nullopt;
    s.finishedPawns.push_back(value);
  }
  // Exactly "script" and one number must remain. In "handover 1 pawns 0 5 home 2 script 9" there
  // are nine words and i stands at 7, so 7 + 2 fits. If "script" is missing, i has reached the end
  // and the sum is too large.
  if (i + 2 != words.size() || !ToInt(words[i + 1], s.botCounter)) return std::nullopt;
  return s;
}

}  // namespace

std::optional<Outcome> ParseOutcome(int index, const std::string& text, std::string* error) {
  Outcome outcome;
  outcome.index = index;
  std::istringstream lines(text);
  std::string line;
  int number = 0;
  bool finished = false;
  bool coins = false;
  // Refers to the current line and its number, so the message quotes the line being read when it
  // is called.
  const auto fail = [&](const std::string& why) -> std::optional<Outcome> {
    if (error) *error = "line " + std::to_string(number) + ": " + why + ": '" + line + "'";
    return std::nullopt;
  };
  while (std::getline(lines, line)) {
    ++number;
    std::istringstream in(line);
    std::vector<std::string> words;
    for (std::string word; in >> word;) words.push_back(word);
    if (words.empty()) continue;
    if (words[0] == "handover") {
      auto s = ParseHandOver(words);
      if (!s) return fail("not a hand-over");
      outcome.handOvers.push_back(std::move(*s));
    } else if (words[0] == "digest") {
      std::uint64_t d = 0;
      // A wrong word count is turned into an error code, so the test below stops at ec and does
      // not touch a words[1] that may not exist.
      const auto [end, ec] =
          words.size() == 2
              ? std::from_chars(words[1].data(), words[1].data() + words[1].size(), d, 16)
              : std::from_chars_result{nullptr, std::errc::invalid_argument};
      if (ec != std::errc{} || end != words[1].data() + words[1].size())
        return fail("not a digest");
      outcome.digests.push_back(d);
    } else if (words[0] == "disagree") {
      // Takes the rest of the line as it stands, because the explanation contains spaces.
      outcome.coreDisagreement = line.substr(line.find(' ') + 1);
    } else if (words[0] == "finish") {
      finished = true;
      outcome.finishOrder.assign(words.begin() + 1, words.end());
    } else if (words[0] == "coins") {
      std::int32_t n = 0;
      if (words.size() != 2 || (words[1] != "none" && !ToInt(words[1], n)))
        return fail("not coins");
      // "none" is a valid line that leaves the coins unset, which is why a separate flag records
      // that the line was there.
      if (words[1] != "none") outcome.coins = n;
      coins = true;
    }
    // Other lines are not the outcome's.
  }
  // Catches output that broke off before its last lines, as from a process that was killed.
  if (!finished || !coins) {
    line.clear();
    return fail("no finish order or coins");
  }
  return outcome;
}

// --- checks ------------------------------------------------------------------------------------

::testing::AssertionResult SameHandOvers(const std::vector<Outcome>& outcomes) {
  // Every pair is compared, not just each device with the first. If device 0 left after 10
  // hand-overs, a difference between devices 1 and 2 at the twentieth shows up only when those two
  // are compared.
  for (std::size_t a = 0; a < outcomes.size(); ++a) {
    for (std::size_t b = a + 1; b < outcomes.size(); ++b) {
      const auto& x = outcomes[a].handOvers;
      const auto& y = outcomes[b].handOvers;
      // Only the common part counts: with 40 and 38 hand-overs the first 38 must match, so a
      // device that is behind or left early does not fail the check.
      const std::size_t n = std::min(x.size(), y.size());
      for (std::size_t i = 0; i < n; ++i) {
        if (x[i] == y[i]) continue;
        std::ostringstream out;
        out << "hand-over " << i << " differs: device " << outcomes[a].index << " saw ";
        PrintTo(x[i], &out);
        out << ", device " << outcomes[b].index << " saw ";
        PrintTo(y[i], &out);
        return ::testing::AssertionFailure() << out.str();
      }
    }
  }
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult SameDigests(const std::vector<std::vector<std::uint64_t>>& digests) {
  // The common part of each pair, as for the hand-overs. The numbers in the message are positions
  // in the list passed in.
  for (std::size_t a = 0; a < digests.size(); ++a)
    for (std::size_t b = a + 1; b < digests.size(); ++b) {
      const std::size_t n = std::min(digests[a].size(), digests[b].size());
      for (std::size_t i = 0; i < n; ++i)
        if (digests[a][i] != digests[b][i])
          return ::testing::AssertionFailure()
                 << "the rule core's digest at hand-over " << i << " differs between device " << a
                 << " and device " << b;
    }
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult SameDigests(const std::vector<Outcome>& outcomes) {
  std::vector<std::vector<std::uint64_t>> digests;
  for (const Outcome& o : outcomes) {
    if (!o.coreDisagreement.empty())
      return ::testing::AssertionFailure()
             << "device " << o.index << ": the rule core and the match disagree "
             << o.coreDisagreement;
    // An empty list has no common part with any other and would pass unnoticed, so hand-overs
    // without digests are a failure.
    if (o.digests.empty() && !o.handOvers.empty())
      return ::testing::AssertionFailure() << "device " << o.index << " has no core digests";
    digests.push_back(o.digests);
  }
  return SameDigests(digests);
}

::testing::AssertionResult SameDigests(const std::vector<Device*>& devices) {
  std::vector<std::vector<std::uint64_t>> digests;
  for (Device* d : devices) {
    if (const auto why = d->coreDisagreement(); !why.empty())
      return ::testing::AssertionFailure()
             << "device " << d->index << ": the rule core and the match disagree " << why;
    digests.push_back(d->digests());
    // The same rule as for outcomes: a device that saw hand-overs must have digests to compare.
    if (d->digests().empty() && !d->handOvers.empty())
      return ::testing::AssertionFailure() << "device " << d->index << " has no core digests";
  }
  return SameDigests(digests);
}

::testing::AssertionResult SameFinishOrder(const std::vector<Outcome>& outcomes) {
  // Guards the front() below; no outcomes means nothing to disagree about.
  if (outcomes.empty()) return ::testing::AssertionSuccess();
  const auto& order = outcomes.front().finishOrder;
  for (const Outcome& o : outcomes) {
    // Whole orders are compared here, not a common part, so a device that left, with its empty
    // order, differs from those that finished.
    if (o.finishOrder == order) continue;
    std::ostringstream out;
    out << "finish orders differ: device " << outcomes.front().index << ":";
    for (const auto& id : order) out << " " << id;
    out << ", device " << o.index << ":";
    for (const auto& id : o.finishOrder) out << " " << id;
    return ::testing::AssertionFailure() << out.str();
  }
  return ::testing::AssertionSuccess();
}

namespace {
// Takes each device's state at the time of the call, so live devices go through the same checks as
// outcomes parsed from text.
std::vector<Outcome> OutcomesOf(const std::vector<Device*>& devices) {
  std::vector<Outcome> out;
  for (Device* d : devices) out.push_back(d->outcome());
  return out;
}
}  // namespace

::testing::AssertionResult SameHandOvers(const std::vector<Device*>& devices) {
  return SameHandOvers(OutcomesOf(devices));
}

::testing::AssertionResult SameFinishOrder(const std::vector<Device*>& devices) {
  return SameFinishOrder(OutcomesOf(devices));
}

}  // namespace kestrova::multidevice
