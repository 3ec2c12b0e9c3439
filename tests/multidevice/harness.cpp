#include "tests/multidevice/harness.h"

#include <spdlog/spdlog.h>

#include <algorithm>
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
constexpr double kDetectionDelay = 3.0;
// Nothing handed over for this long means the devices wait for each other for good.
constexpr double kStallSeconds = 300.0;
constexpr std::size_t kMaxHandOvers = 3000;
constexpr int kFrozenHandOvers = 200;

std::string TokenFor(const std::string& id) {
  return "token:" + id;
}

std::string HexId(engine::Random& random) {
  char buffer[17];
  std::snprintf(buffer, sizeof buffer, "%016llX",
                static_cast<unsigned long long>(random.NextU64()));
  return buffer;
}

}  // namespace

void PrintTo(const Snapshot& s, std::ostream* os) {
  *os << "{seat " << s.seat << " pawns";
  for (std::size_t i = 0; i < s.pawns.size(); ++i) *os << (i % 4 == 0 ? " |" : " ") << s.pawns[i];
  *os << " | home";
  for (int n : s.finishedPawns) *os << " " << n;
  *os << " | script " << s.botCounter << "}";
}

// --- Device ------------------------------------------------------------------------------------

int Device::seat() const {
  return gui ? gui->myIndex : -1;
}

bool Device::ended() const {
  return gui && gui->FinishWindowActive;
}

Snapshot Device::State(int handingOver) const {
  Snapshot s;
  s.seat = handingOver;
  for (const auto& seat : gui->playerObjects) {
    for (auto* object : seat->pawns)
      s.pawns.push_back(object->Get<rules::LudoPawnController>()->currentPosition);
    s.finishedPawns.push_back(seat->finishedPawns);
  }
  s.botCounter = board->botCounter;
  return s;
}

std::vector<std::string> Device::FinishOrder() const {
  std::vector<std::string> order;
  if (gui)
    for (const auto& seat : gui->playersFinished) order.push_back(seat->id);
  return order;
}

std::optional<std::int32_t> Device::coins() const {
  return app->session().myPlayerData.GetCoins();
}

// --- MultiDeviceMatch --------------------------------------------------------------------------

MultiDeviceMatch::MultiDeviceMatch(const Config& config)
    : config_(config),
      random_(config.seed),
      hub_([](const std::string& id, const std::string& token, const std::string&) {
        return token == TokenFor(id);
      }),
      driver_(hub_) {
  hub_.SetDisconnectDetectionDelay(kDetectionDelay);
  const int seatCount = seats();
  std::vector<std::string> ids = config.ids;
  while (static_cast<int>(ids.size()) < config.humans) ids.push_back(HexId(random_));

  for (int i = 0; i < config.humans; ++i) {
    auto device = std::make_unique<Device>();
    device->index = i;
    device->id = ids[static_cast<std::size_t>(i)];
    App::Options options;
    options.seed = random_.NextU64();
    options.playerId = device->id;
    device->app = std::make_unique<App>(options);
    auto client = hub_.CreateClient(device->app->engine());
    device->room = client.get();
    device->app->SetRoom(std::move(client));
    auto& engine = device->app->engine();
    Device* d = device.get();
    engine.RegisterScene(kGameSceneName,
                         [this, d](engine::Engine& e) { OnMatchScene(*d, BuildMatchScene(e)); });
    engine.RegisterScene("MenuScene", [](engine::Engine&) {});
    driver_.Add(engine);
    devices_.push_back(std::move(device));
  }
  if (config.intruder) {
    intruder_ = hub_.CreateClient(intruderEngine_);
    driver_.Add(intruderEngine_);
  }
  std::vector<local::RoomHubClient*> clients;
  for (auto& d : devices_) clients.push_back(d->room);
  if (intruder_) clients.push_back(intruder_.get());
  // Half the spread each way, so that a path from one device through the room to another
  // spans 0 to maxLinkDelay.
  const auto half = static_cast<float>(config.maxLinkDelay / 2.0);
  for (auto* client : clients) {
    const float toService = random_.Range(0.f, half);
    hub_.SetClientDelay(*client, toService, random_.Range(0.f, half));
  }

  for (auto& d : devices_) Connect(*d->room, d->id);
  if (intruder_) Connect(*intruder_, HexId(random_));
  RunUntil(
      [&] {
        return std::all_of(clients.begin(), clients.end(),
                           [](auto* c) { return c->IsConnected(); });
      },
      10.0);

  // The creator draws the bot script and the first seat, as matchmaking does.
  auto& master = *devices_.front();
  services::RoomOptions options;
  options.maxPlayers = config.humans + (config.intruder ? 1 : 0);
  options.isVisible = false;
  options.properties["bt"] =
      services::PropertyValue::Text(rules::generateBotMoves(master.app->session(), random_));
  options.properties["fp"] =
      services::PropertyValue::Int(config.firstSeat.value_or(random_.Range(0, seatCount)));
  master.room->CreateRoom(kRoomName, options);
  RunUntil([&] { return master.room->InRoom(); }, 10.0);
  // One after the other, so that the actor numbers follow the joining order.
  for (auto* client : clients) {
    if (client == master.room) continue;
    client->JoinRoom(kRoomName);
    RunUntil([&] { return client->InRoom(); }, 10.0);
  }
  RunUntil(
      [&] {
        return std::all_of(clients.begin(), clients.end(),
                           [&](auto* c) { return c->Players().size() == clients.size(); });
      },
      10.0);

  for (auto& d : devices_) FillSession(*d, ids);

  {
    auto scope = master.app->MakeCurrent();
    master.app->session().onlineManager->LoadGameScene();
    if (config.type == MyGameType::Private)
      Raise(*master.room, BeginPrivateGameEvent{});
    else
      Raise(*master.room, StartGameEvent{});
  }
  RunUntil(
      [&] {
        return std::all_of(devices_.begin(), devices_.end(),
                           [](auto& d) { return d->gui && d->gui->started(); });
      },
      10.0);
}

MultiDeviceMatch::~MultiDeviceMatch() {
  // The apps go first: their scenes unregister from the clients they own.
  devices_.clear();
}

void MultiDeviceMatch::Connect(local::RoomHubClient& room, const std::string& id) {
  services::AuthValues auth;
  auth.AddParameter(services::kAuthUsernameParameter, id);
  auth.AddParameter(services::kAuthTokenParameter, TokenFor(id));
  auth.userId = id;
  room.SetAuthValues(auth);
  room.SetLocalPlayerName(id);
  room.ApplySettings({"kestrova-test"});
  room.ConnectUsingSettings(kVersion);
}

void MultiDeviceMatch::FillSession(Device& device, const std::vector<std::string>& humanIds) {
  auto& app = *device.app;
  auto scope = app.MakeCurrent();
  auto& s = app.session();
  s.mode = config_.mode;
  s.type = config_.type;
  s.requiredPlayers = seats();
  s.payoutCoins = config_.stake;
  s.offlineMode = false;
  s.nameMy = "Player" + std::to_string(device.index);
  s.myPlayerData =
      MyPlayerData(MyPlayerData::Map{{MyPlayerData::Coins, std::to_string(kStartCoins)},
                                     {MyPlayerData::GamesPlayed, "0"},
                                     {MyPlayerData::TotalEarnings, "0"},
                                     {MyPlayerData::TwoPlayerWins, "0"},
                                     {MyPlayerData::FourPlayerWins, "0"}});
  s.resetAllData();
  // The other humans in joining order, then the computer players in the last slots.
  std::size_t slot = 0;
  for (const auto& id : humanIds) {
    if (id == device.id) continue;
    s.opponentsIDs[slot] = id;
    s.opponentsNames[slot] = "Player of " + id;
    ++slot;
  }
  for (int b = 0; b < config_.bots; ++b, ++slot) {
    s.opponentsIDs[slot] = std::string(PlayerObject::kBotMarker) + std::to_string(slot);
    s.opponentsNames[slot] = "Guest" + std::to_string(app.engine().random().Range(100000, 999999));
  }
  const auto room = device.room->CurrentRoom();
  const auto& properties = room->properties;
  rules::extractBotMoves(s, *properties.at("bt").asText());
  s.firstPlayerInGame = properties.at("fp").asInt().value_or(0);
  OnlineManager::Create(app.engine());
}

void MultiDeviceMatch::OnMatchScene(Device& device, GameGUIController& gui) {
  device.gui = &gui;
  device.board = gui.board;
  gui.AddObserver([&device](const MatchEvent& e) {
    if (e.kind == MatchEvent::Kind::HandOver) device.handOvers.push_back(device.State(e.seat));
  });
  gui.board->AddObserver(
      [&device](const rules::BoardEvent& e) { device.boardEvents.push_back(e); });
  if (!config_.scriptedHumans) return;
  auto& human = gui.gameObject().Add<ScriptedHuman>();
  human.policy = ScriptedHuman::Policy::Random;
  human.random.Seed(random_.NextU64());
  human.thinkMin = config_.thinkMin;
  human.thinkMax = config_.thinkMax;
  human.slowChance = config_.slowChance;
}

std::vector<Device*> MultiDeviceMatch::devices() {
  std::vector<Device*> out;
  for (auto& d : devices_) out.push_back(d.get());
  return out;
}

std::vector<Device*> MultiDeviceMatch::present() {
  std::vector<Device*> out;
  for (auto& d : devices_)
    if (!d->gone) out.push_back(d.get());
  return out;
}

Device* MultiDeviceMatch::AtSeat(int seat) {
  for (auto& d : devices_)
    if (d->seat() == seat) return d.get();
  return nullptr;
}

void MultiDeviceMatch::Step(double maxWait) {
  driver_.StepToNextEvent(maxWait);
}

void MultiDeviceMatch::RunFor(double seconds) {
  driver_.RunFor(seconds, 1.0);
}

bool MultiDeviceMatch::RunUntil(const std::function<bool()>& done, double maxSeconds) {
  const double end = Now() + maxSeconds;
  while (!done()) {
    if (Now() >= end) return false;
    driver_.StepToNextEvent(std::min(1.0, end - Now()));
  }
  return true;
}

MultiDeviceMatch::End MultiDeviceMatch::RunToEnd(std::string* why, double maxSeconds) {
  const double end = Now() + maxSeconds;
  std::size_t seen = 0;
  double lastProgress = Now();
  int stuckHandOvers = 0;
  std::vector<int> lastBoard;
  const auto stop = [&](End result, std::string reason) {
    if (why) *why = std::move(reason);
    return result;
  };
  for (;;) {
    auto here = present();
    if (std::all_of(here.begin(), here.end(), [](Device* d) { return d->ended(); }))
      return End::Finished;
    std::size_t total = 0;
    Device* ahead = nullptr;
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
      stuckHandOvers = latest == lastBoard ? stuckHandOvers + 1 : 0;
      lastBoard = latest;
      if (stuckHandOvers > kFrozenHandOvers)
        return stop(End::Endless, "the board has not changed for " +
                                      std::to_string(stuckHandOvers) + " hand-overs");
    }
    if (total > kMaxHandOvers)
      return stop(End::Endless, "still running after " + std::to_string(total) + " hand-overs");
    if (Now() - lastProgress > kStallSeconds)
      return stop(End::Stalled, "nothing handed over since " + std::to_string(lastProgress) + " s");
    if (Now() >= end) return stop(End::TooLong, "still running at " + std::to_string(Now()) + " s");
    Step();
  }
}

void MultiDeviceMatch::Leave(Device& device) {
  auto& engine = device.app->engine();
  engine.RunDeferred([&] { device.gui->LeaveGame(false); });
  device.gone = true;
  device.gui = nullptr;
  device.board = nullptr;
}

void MultiDeviceMatch::CutOff(Device& device) {
  hub_.CutOff(*device.room);
  device.gone = true;
}

// --- checks ------------------------------------------------------------------------------------

::testing::AssertionResult SameHandOvers(const std::vector<Device*>& devices) {
  for (std::size_t a = 0; a < devices.size(); ++a) {
    for (std::size_t b = a + 1; b < devices.size(); ++b) {
      const auto& x = devices[a]->handOvers;
      const auto& y = devices[b]->handOvers;
      const std::size_t n = std::min(x.size(), y.size());
      for (std::size_t i = 0; i < n; ++i) {
        if (x[i] == y[i]) continue;
        std::ostringstream out;
        out << "hand-over " << i << " differs: device " << devices[a]->index << " saw ";
        PrintTo(x[i], &out);
        out << ", device " << devices[b]->index << " saw ";
        PrintTo(y[i], &out);
        return ::testing::AssertionFailure() << out.str();
      }
    }
  }
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult SameFinishOrder(const std::vector<Device*>& devices) {
  if (devices.empty()) return ::testing::AssertionSuccess();
  const auto order = devices.front()->FinishOrder();
  for (Device* d : devices) {
    if (d->FinishOrder() == order) continue;
    std::ostringstream out;
    out << "finish orders differ: device " << devices.front()->index << ":";
    for (const auto& id : order) out << " " << id;
    out << ", device " << d->index << ":";
    for (const auto& id : d->FinishOrder()) out << " " << id;
    return ::testing::AssertionFailure() << out.str();
  }
  return ::testing::AssertionSuccess();
}

}  // namespace kestrova::multidevice
