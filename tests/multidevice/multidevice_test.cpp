// Several devices playing one match over the room hub: every device must replay the others'
// turns exactly, end with the same finish order and credit its own player the right prize,
// with and without link delays (up to spreads far longer than a human's think), when a device
// leaves, and when junk arrives from the room.
#include <gtest/gtest.h>

#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>
#include "rules/core/moves.h"

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <vector>

#include "core/game_manager.h"
#include "core/room_events.h"
#include "match/game_gui.h"
#include "match/seat_widgets.h"
#include "rules/dice.h"
#include "rules/ludo_path.h"
#include "rules/ludo_pawn.h"
#include "tests/multidevice/harness.h"

namespace kestrova::multidevice {
namespace {

using services::EventContent;

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KESTROVA_UNDER_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define KESTROVA_UNDER_ASAN 1
#endif

// Matches per case: fewer under the sanitizer, which is many times slower.
#ifdef KESTROVA_UNDER_ASAN
constexpr int kSeeds = 1;
#else
constexpr int kSeeds = 6;
#endif
// Through the server a step waits for the network: fewer matches there.
constexpr int kServerSeeds = 1;

class Quiet : public ::testing::Environment {
 public:
  void SetUp() override { spdlog::set_level(spdlog::level::off); }
};
const auto* const kQuiet = ::testing::AddGlobalTestEnvironment(new Quiet);

// Every device still in the match replayed the same turns, ended with the same finish order,
// and credited its own player the prize of its place.
void ExpectSameEnd(MultiDeviceMatch& match) {
  const auto here = match.present();
  EXPECT_TRUE(SameHandOvers(here));
  EXPECT_TRUE(SameDigests(here));
  EXPECT_TRUE(SameFinishOrder(here));
  for (Device* d : here) {
    const auto order = d->FinishOrder();
    const auto me = std::find(order.begin(), order.end(), d->id);
    ASSERT_NE(me, order.end()) << "device " << d->index << " has no place";
    const int place = static_cast<int>(me - order.begin()) + 1;
    EXPECT_EQ(d->coins(), kStartCoins - match.config().stake +
                              PrizeFor(match.seats(), place, match.config().stake))
        << "device " << d->index << " in place " << place;
  }
}

// The harness set-up a table case describes, with the given seed.
template <class Case>
Config ConfigOf(const Case& c, std::uint64_t seed) {
  Config config;
  config.humans = c.humans;
  config.bots = c.bots;
  config.type = c.type;
  config.mode = c.mode;
  config.maxLinkDelay = c.maxLinkDelay;
  config.thinkMin = c.thinkMin;
  config.thinkMax = c.thinkMax;
  config.seed = seed;
  return config;
}

// A think of 0.8 to 2 s against spreads of link delays up to 5 s: a device may hear of a turn
// seconds after the next seat has already played it.
constexpr double kThinkMin = 0.8;
constexpr double kThinkMax = 2.0;
constexpr double kLongSpread = 5.0;

struct MatchCase {
  std::string name;
  int humans;
  int bots;
  MyGameType type;
  MyGameMode mode;
  double maxLinkDelay;
  double thinkMin = kThinkMin;
  double thinkMax = kThinkMax;
  Transport transport = Transport::Hub;
  int seeds = kSeeds;
  std::vector<std::array<int, 4>> position = {};             // forced before the first turn
  rules::MatchEnding ending = rules::MatchEnding::Finished;  // expected, when forced
  Config::Lag lag = {};
};

void PrintTo(const MatchCase& c, std::ostream* os) {
  *os << c.name;
}

struct Table {
  const char* name;
  int humans;
  int bots;
  MyGameType type;
};
const Table kTables[] = {
    {"TwoDevices", 2, 0, MyGameType::TwoPlayer},
    {"TwoDevicesTwoComputers", 2, 2, MyGameType::FourPlayer},
    {"ThreeDevicesOneComputer", 3, 1, MyGameType::FourPlayer},
    {"FourDevices", 4, 0, MyGameType::FourPlayer},
    {"ThreeDevicesPrivate", 3, 0, MyGameType::Private},
};

std::vector<MatchCase> MatchCases() {
  std::vector<MatchCase> cases;
  for (const auto& t : kTables)
    for (MyGameMode mode : {MyGameMode::Classic, MyGameMode::Master, MyGameMode::Quick})
      for (double delay : {0.0, 0.3})
        cases.push_back(
            {std::string(t.name) + std::string(Name(mode)) + (delay > 0 ? "Delayed" : ""), t.humans,
             t.bots, t.type, mode, delay});
  // Spreads of link delays well beyond a think, in every mode, with and without computers.
  const Table spread[] = {
      {"FourDevices", 4, 0, MyGameType::FourPlayer},
      {"ThreeDevicesOneComputer", 3, 1, MyGameType::FourPlayer},
  };
  for (const auto& t : spread)
    for (MyGameMode mode : {MyGameMode::Classic, MyGameMode::Master, MyGameMode::Quick})
      cases.push_back({std::string(t.name) + std::string(Name(mode)) + "Spread5s", t.humans, t.bots,
                       t.type, mode, kLongSpread});
  // Every pawn waits before its locked home column (index 50, no capture yet) but one of seat 0,
  // which may still play a 1: when it does, nobody can move any more, and every device ends the
  // match at that landing with the same places. In Master seat 1 ranks first (a pawn home).
  MatchCase masterDeadlock{
      "TwoDevicesMasterForcedDeadlock", 2, 0, MyGameType::TwoPlayer, MyGameMode::Master, 0.3};
  masterDeadlock.position = {{49, 50, 50, 50}, {56, 50, 50, 50}};
  masterDeadlock.ending = rules::MatchEnding::NoMoves;
  cases.push_back(masterDeadlock);
  MatchCase quickDeadlock{"TwoDevicesTwoComputersQuickForcedDeadlockSpread5s",
                          2,
                          2,
                          MyGameType::FourPlayer,
                          MyGameMode::Quick,
                          kLongSpread};
  quickDeadlock.position = {{49, 50, 50, 50}, {50, 50, 50, 50}, {50, 50, 50, 50}, {50, 50, 50, 50}};
  quickDeadlock.ending = rules::MatchEnding::NoMoves;
  cases.push_back(quickDeadlock);
  // One device hears the room 3 s late in every other spell of 2 s: it starts the computers'
  // turns late, and the next human's roll, sent once that human's device has played them,
  // reaches it while its own computer turn still runs.
  const Table lagging[] = {
      {"ThreeDevicesOneComputer", 3, 1, MyGameType::FourPlayer},
      {"TwoDevicesTwoComputers", 2, 2, MyGameType::FourPlayer},
  };
  for (const auto& t : lagging)
    for (MyGameMode mode : {MyGameMode::Classic, MyGameMode::Master, MyGameMode::Quick}) {
      MatchCase c{std::string(t.name) + std::string(Name(mode)) + "LagSpells",
                  t.humans,
                  t.bots,
                  t.type,
                  mode,
                  0.0};
      c.lag = {1, 3.0, 2.0};
      cases.push_back(c);
    }
  return cases;
}

// Through a kestrova-server on loopback, every table in every mode: the room's one order is the
// server's now, with a real socket and a network client per device.
std::vector<MatchCase> ServerMatchCases() {
  std::vector<MatchCase> cases;
  for (const auto& t : kTables)
    for (MyGameMode mode : {MyGameMode::Classic, MyGameMode::Master, MyGameMode::Quick}) {
      MatchCase c{
          std::string(t.name) + std::string(Name(mode)), t.humans, t.bots, t.type, mode, 0.0};
      c.transport = Transport::Server;
      c.seeds = kServerSeeds;
      cases.push_back(c);
    }
  return cases;
}

class WholeMatch : public ::testing::TestWithParam<MatchCase> {};

TEST_P(WholeMatch, EveryDeviceReplaysTheSameTurnsAndCreditsItsOwnPrize) {
  const MatchCase& c = GetParam();
  int finished = 0;
  for (int seed = 1; seed <= c.seeds; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    Config config =
        ConfigOf(c, static_cast<std::uint64_t>(seed) * 7919 + static_cast<std::uint64_t>(c.humans));
    config.transport = c.transport;
    config.slowChance = 0.02;
    config.position = c.position;
    config.lag = c.lag;
    MultiDeviceMatch match(config);
    std::string why;
    const auto end = match.RunToEnd(&why);
    // The game ends every match: by finishes, or when nobody can move or nothing progresses.
    ASSERT_EQ(end, MultiDeviceMatch::End::Finished)
        << why << "; " << SameHandOvers(match.present()).message();
    ExpectSameEnd(match);
    if (!c.position.empty()) {
      for (Device* d : match.present()) {
        EXPECT_EQ(d->gui->ending, c.ending);
        // It arose mid-match, at the landing of the one pawn that could still move.
        const auto moved = std::count_if(d->boardEvents.begin(), d->boardEvents.end(), [](auto& e) {
          return e.kind == rules::BoardEvent::Kind::Move && e.seat == 0 && e.from == 49;
        });
        EXPECT_EQ(moved, 1) << "device " << d->index;
      }
      if (c.mode == MyGameMode::Master) {
        const auto& seats = match.device(0).gui->playerObjects;
        EXPECT_EQ(match.device(0).FinishOrder(),
                  (std::vector<std::string>{seats[1]->id, seats[0]->id}))
            << "the seat with a pawn home ranks first";
      }
    }
    ++finished;
  }
  EXPECT_EQ(finished, c.seeds);
}

INSTANTIATE_TEST_SUITE_P(Table, WholeMatch, ::testing::ValuesIn(MatchCases()),
                         [](const auto& test) { return test.param.name; });
INSTANTIATE_TEST_SUITE_P(Server, WholeMatch, ::testing::ValuesIn(ServerMatchCases()),
                         [](const auto& test) { return test.param.name; });

// --- departures --------------------------------------------------------------------------------

struct DepartureCase {
  const char* name;
  int humans;
  int bots;
  MyGameType type;
  MyGameMode mode;
  bool cutOff;  // the network goes away instead of the player pressing leave
  double maxLinkDelay;
  double thinkMin = kThinkMin;
  double thinkMax = kThinkMax;
};

void PrintTo(const DepartureCase& c, std::ostream* os) {
  *os << c.name;
}

const DepartureCase kDepartures[] = {
    {"TwoDevicesLeave", 2, 0, MyGameType::TwoPlayer, MyGameMode::Classic, false, 0.0},
    {"TwoDevicesCutOff", 2, 0, MyGameType::TwoPlayer, MyGameMode::Quick, true, 0.3},
    {"ThreeDevicesOneComputerLeave", 3, 1, MyGameType::FourPlayer, MyGameMode::Master, false, 0.3},
    {"ThreeDevicesOneComputerCutOff", 3, 1, MyGameType::FourPlayer, MyGameMode::Classic, true, 0.3},
    {"FourDevicesLeave", 4, 0, MyGameType::FourPlayer, MyGameMode::Classic, false, 0.3},
    {"FourDevicesCutOff", 4, 0, MyGameType::FourPlayer, MyGameMode::Master, true, 0.0},
    {"ThreeDevicesPrivateLeave", 3, 0, MyGameType::Private, MyGameMode::Quick, false, 0.3},
    {"FourDevicesLeaveSpread5s", 4, 0, MyGameType::FourPlayer, MyGameMode::Classic, false,
     kLongSpread},
    {"ThreeDevicesOneComputerCutOffSpread5s", 3, 1, MyGameType::FourPlayer, MyGameMode::Master,
     true, kLongSpread},
    {"ThreeDevicesOneComputerLeaveSpread5s", 3, 1, MyGameType::FourPlayer, MyGameMode::Quick, false,
     kLongSpread},
    {"FourDevicesCutOffSpread5s", 4, 0, MyGameType::FourPlayer, MyGameMode::Quick, true,
     kLongSpread},
};

class Departure : public ::testing::TestWithParam<DepartureCase> {};

TEST_P(Departure, TheOthersPlayOnAndTheSeatsPawnsGoHomeEverywhere) {
  const DepartureCase& c = GetParam();
  for (int seed = 1; seed <= kSeeds; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    const Config config = ConfigOf(
        c, static_cast<std::uint64_t>(seed) * 104729 + static_cast<std::uint64_t>(c.humans));
    MultiDeviceMatch match(config);
    // Mid-match, at any moment of anyone's turn, while the leaver still plays.
    engine::Random pick(config.seed);
    Device& leaver = match.device(pick.Range(0, c.humans));
    const std::size_t after = static_cast<std::size_t>(6 + pick.Range(0, 10));
    ASSERT_TRUE(match.RunUntil([&] { return leaver.handOvers.size() >= after; }, 3600.0));
    match.RunFor(pick.Range(0.f, 4.f));
    if (leaver.gui->iFinished()) continue;  // too late for this seed: nothing is left to leave
    const int seat = leaver.seat();
    const std::string id = leaver.id;
    if (c.cutOff)
      match.CutOff(leaver);
    else
      match.Leave(leaver);

    std::string why;
    const auto end = match.RunToEnd(&why);
    ASSERT_NE(end, MultiDeviceMatch::End::Stalled) << why;
    ASSERT_NE(end, MultiDeviceMatch::End::TooLong) << why;
    if (end == MultiDeviceMatch::End::Finished) ExpectSameEnd(match);
    EXPECT_TRUE(SameHandOvers(match.present()));
    EXPECT_TRUE(SameDigests(match.present()));
    for (Device* d : match.present()) {
      SCOPED_TRACE("device " + std::to_string(d->index));
      const auto order = d->FinishOrder();
      EXPECT_EQ(std::find(order.begin(), order.end(), id), order.end())
          << "a departed seat has no place";
      EXPECT_FALSE(d->gui->PawnsLeaveOnPassing(seat)) << "the turn never passed the departed seat";
      for (auto* object : d->gui->playerObjects[static_cast<std::size_t>(seat)]->pawns) {
        const auto& pawn = *object->Get<rules::LudoPawnController>();
        EXPECT_EQ(pawn.currentPosition, -1);
        EXPECT_FALSE(pawn.standing());
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Table, Departure, ::testing::ValuesIn(kDepartures),
                         [](const auto& test) { return std::string(test.param.name); });

// --- junk from the room ------------------------------------------------------------------------

// Raises random, malformed and forged events from the room player without a seat and, in the
// name of other seats or players, from the seated devices, every few tenths of a second.
class JunkSource : public engine::Controller {
 public:
  struct Sender {
    services::RoomService* room;
    int seat;        // -1: no seat
    std::string id;  // the sender's own player id
  };
  std::vector<Sender> senders;
  std::vector<std::string> ids;  // every seat's id
  engine::Random random;
  int sent = 0;

  void Start() override { Next(); }

 private:
  void Next() {
    Invoke("junk", random.Range(0.1f, 0.6f), [this] {
      Send();
      Next();
    });
  }

  std::string Token() {
    static const char* const kTokens[] = {"0", "1",  "2",   "3",  "4",     "5",           "6",
                                          "7", "-1", "+3",  " 6", "6.0",   "99999999999", "",
                                          ";", "\\", "\\;", "x",  "_BOT3", "2147483648"};
    if (random.Range(0, 4) == 0)
      return ids[static_cast<std::size_t>(random.Range(0, int(ids.size())))];
    return kTokens[random.Range(0, static_cast<int>(std::size(kTokens)))];
  }

  EventContent Malformed() {
    switch (random.Range(0, 4)) {
      case 0:
        return EventContent::None();
      case 1: {
        static const std::int32_t kInts[] = {-1, 0, 1, 2, 3, 4, 7, 255, 2147483647, -2147483647};
        return EventContent::Int(kInts[random.Range(0, static_cast<int>(std::size(kInts)))]);
      }
      default: {
        std::string text = Token();
        for (int n = random.Range(0, 4); n > 0; --n)
          text += (random.Range(0, 5) ? ";" : "") + Token();
        return EventContent::Text(text);
      }
    }
  }

  // A well-formed event in the name of a seat or player that is not the sender's.
  EventContent Forged(std::uint8_t code, const Sender& from) {
    const int seats = static_cast<int>(ids.size());
    int seat = random.Range(0, seats);
    if (seat == from.seat) seat = (seat + 1) % seats;
    std::string other = ids[static_cast<std::size_t>(random.Range(0, seats))];
    if (other == from.id) other = ids[static_cast<std::size_t>((seat + 1) % seats)];
    if (other == from.id) other += "0";
    const int value = random.Range(1, 7);
    const int pawn = random.Range(0, 4);
    switch (code) {
      case 50:
        return Encode(DiceRollEvent{value, seat});
      case 51:
        return Encode(PawnMoveEvent{pawn, seat, value});
      case 52:  // receive-only: no client sends it, so it is junk whoever it names
        return EventContent::Text(std::to_string(seat) + ";" + std::to_string(pawn));
      case 172:
        return Encode(NextPlayerTurnEvent{seat});
      case 175:
        return Encode(ChatMessageEvent{";D", other});
      case 176:
        return Encode(ChatEmojiEvent{value * 1000, other});
      case 177:
        return Encode(AddFriendEvent{other, "Bo;b", ids.front()});
      case 178:
        return Encode(FinishedGameEvent{other});
      case 180:
        return Encode(ChatAnimEmojiEvent{value, other});
      default:
        return EventContent::None();
    }
  }

  // Whether an honest device could have sent it: then the receivers rightly apply it.
  static bool Honest(std::uint8_t code, const EventContent& content, const Sender& from,
                     int seats) {
    if (from.seat < 0) return false;
    switch (code) {
      case 50:
        if (auto e = DecodeDiceRoll(content, seats)) return e->seat == from.seat;
        return false;
      case 51:
        if (auto e = DecodePawnMove(content, seats)) return e->seat == from.seat;
        return false;
      case 172:
        if (auto e = DecodeNextPlayerTurn(content, seats)) return e->seat == from.seat;
        return false;
      case 178:
        if (auto e = DecodeFinishedGame(content)) return e->playerId == from.id;
        return false;
      default:
        return false;
    }
  }

  void Send() {
    static const std::uint8_t kCodes[] = {50,  51,  52,  171, 172, 173, 174,
                                          175, 176, 177, 178, 179, 180};
    const Sender& from = senders[static_cast<std::size_t>(random.Range(0, int(senders.size())))];
    const std::uint8_t code = random.Range(0, 5) == 0
                                  ? static_cast<std::uint8_t>(random.Range(0, 256))
                                  : kCodes[random.Range(0, static_cast<int>(std::size(kCodes)))];
    EventContent content = random.Range(0, 3) == 0 ? Forged(code, from) : Malformed();
    if (Honest(code, content, from, static_cast<int>(ids.size()))) content = EventContent::None();
    from.room->RaiseEvent(code, content);
    ++sent;
  }
};

TEST(Robustness, JunkAndForgedEventsLeaveTheHonestDevicesIdentical) {
  for (int seed = 1; seed <= kSeeds; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    Config config;
    config.humans = 3;
    config.bots = 1;
    config.mode = seed % 2 ? MyGameMode::Master : MyGameMode::Classic;
    config.maxLinkDelay = 0.3;
    config.intruder = true;
    config.seed = static_cast<std::uint64_t>(seed) * 15485863;
    MultiDeviceMatch match(config);
    auto& object = match.intruderEngine().CreateObject("Junk");
    auto& junk = object.Add<JunkSource>();
    junk.random.Seed(config.seed);
    for (Device* d : match.devices()) {
      junk.senders.push_back({d->room, d->seat(), d->id});
      junk.ids.resize(d->gui->playerObjects.size());
    }
    for (std::size_t i = 0; i < junk.ids.size(); ++i)
      junk.ids[i] = match.device(0).gui->playerObjects[i]->id;
    junk.senders.push_back({&match.intruder(), -1, "FFFFFFFFFFFFFFFF"});

    std::string why;
    const auto end = match.RunToEnd(&why);
    ASSERT_TRUE(end == MultiDeviceMatch::End::Finished || end == MultiDeviceMatch::End::Endless)
        << why << "; " << SameHandOvers(match.present()).message();
    EXPECT_GT(junk.sent, 100);
    EXPECT_TRUE(SameHandOvers(match.present()));
    EXPECT_TRUE(SameDigests(match.present()));
    if (end == MultiDeviceMatch::End::Finished) ExpectSameEnd(match);
  }
}

// --- a cheating player -------------------------------------------------------------------------

// What a seated player's client forges for its own seat (so the sender check passes), each at
// a moment its own board gives it. It plays its turns as usual otherwise. What it sends out of
// turn it sends just after its own hand-over, so that every receiver has passed the turn on by
// then: events that race a hand-over from another sender reach the receivers on either side of
// it, and nothing in them tells a receiver which side the sender was on.
enum class Cheat {
  RollOutOfTurn,              // its turn has passed on: a six for itself, and its move
  SecondRollWhileAMoveWaits,  // its roll shows: another roll, and a move for that one
  SecondMoveForOneRoll,       // its move starts: another move for the same roll
  MoveOfAPawnThatMayNotPlay,  // its roll shows: a move of a pawn that may not play it
  MoveOfAnotherLength,        // its roll shows: a move of a pawn that may play another roll
  RollAfterItsTurnEnded,      // it hands over: a six and its move, just before the hand-over
  MoveAfterTheThirdSix,       // its third six shows: a move for it (its dice is loaded)
  FinishWithPawnsOut,         // its roll shows: a finish in its own name
  HandOverOutOfTurn,          // its turn has passed on: a hand-over of its own seat
  RemoveOfAnOpponentsPawn,    // its roll shows: code 52 for an opponent's pawn on a square
  RemoveOfItsOwnPawn,         // its roll shows: code 52 for its own pawn on a square
};

struct CheatCase {
  const char* name;
  Cheat cheat;
  MyGameMode mode;
};

void PrintTo(const CheatCase& c, std::ostream* os) {
  *os << c.name;
}

class Cheater {
 public:
  Cheater(Device& device, Cheat cheat, std::uint64_t seed)
      : device_(device), cheat_(cheat), random_(seed) {
    if (cheat == Cheat::MoveAfterTheThirdSix) {
      // Half of its rolls are sixes, so third sixes come often.
      auto& dice = *own().dice->Get<rules::GameDiceController>();
      dice.valueSource = [this] { return random_.Range(0, 2) ? 6 : random_.Range(1, 6); };
    }
    device.board->AddObserver([this](const rules::BoardEvent& e) { OnBoard(e); });
    device.gui->AddObserver([this](const MatchEvent& e) { OnMatch(e); });
  }

  int sent() const { return sent_; }

 private:
  int me() const { return device_.seat(); }
  PlayerObject& own() const { return *device_.gui->playerObjects[static_cast<std::size_t>(me())]; }
  rules::LudoPawnController& pawn(int seat, int index) const {
    return *device_.gui->playerObjects[static_cast<std::size_t>(seat)]
                ->pawns[static_cast<std::size_t>(index)]
                ->Get<rules::LudoPawnController>();
  }
  // The first own pawn for which the rules say `legal` about playing `roll`.
  std::optional<int> OwnPawn(int roll, bool legal) const {
    const auto& flow = device_.gui->board->matchCore()->flow();
    for (int p = 0; p < kPawnsPerSeat; ++p)
      if (rules::core::IsLegal(flow.board(), flow.position(), me(), p, roll) == legal) return p;
    return std::nullopt;
  }
  // The first pawn of `seat` standing on a square.
  std::optional<int> StandingPawn(int seat) const {
    for (int p = 0; p < kPawnsPerSeat; ++p)
      if (pawn(seat, p).standing()) return p;
    return std::nullopt;
  }

  template <class Event>
  void Send(const Event& event) {
    Raise(*device_.room, event);
    ++sent_;
  }
  void SendRemove(int seat, int pawnIndex) {
    device_.room->RaiseEvent(
        Code(EnumGame::PawnRemove),
        EventContent::Text(std::to_string(seat) + ";" + std::to_string(pawnIndex)));
    ++sent_;
  }
  void RollAndMove(int roll) {
    Send(DiceRollEvent{roll, me()});
    if (auto p = OwnPawn(roll, true)) Send(PawnMoveEvent{*p, me(), roll});
  }

  void OnMatch(const MatchEvent& e) {
    if (e.kind == MatchEvent::Kind::HandOver) {
      // Reported just before the hand-over is sent, so this goes out ahead of it.
      handedOver_ = e.seat == me();
      if (handedOver_ && cheat_ == Cheat::RollAfterItsTurnEnded) RollAndMove(6);
    } else if (e.kind == MatchEvent::Kind::TurnStart && handedOver_) {
      // The next seat's turn has begun, and the hand-over went out ahead of this.
      handedOver_ = false;
      if (cheat_ == Cheat::RollOutOfTurn) RollAndMove(6);
      if (cheat_ == Cheat::HandOverOutOfTurn) Send(NextPlayerTurnEvent{me()});
    }
  }

  void OnBoard(const rules::BoardEvent& e) {
    using K = rules::BoardEvent::Kind;
    const bool mine = e.seat == me() && device_.gui->currentPlayerIndex() == me();
    const bool myRoll = e.kind == K::Roll && mine;
    switch (cheat_) {
      case Cheat::RollOutOfTurn:
      case Cheat::RollAfterItsTurnEnded:
      case Cheat::HandOverOutOfTurn:
        break;  // on the hand-over, above
      case Cheat::SecondRollWhileAMoveWaits:
        if (myRoll && OwnPawn(e.value, true)) RollAndMove(e.value == 6 ? 5 : 6);
        break;
      case Cheat::SecondMoveForOneRoll:
        if (e.kind == K::Move && mine)
          Send(PawnMoveEvent{OwnPawn(e.value, true).value_or(e.pawn), me(), e.value});
        break;
      case Cheat::MoveOfAPawnThatMayNotPlay:
        if (myRoll)
          if (auto p = OwnPawn(e.value, false)) Send(PawnMoveEvent{*p, me(), e.value});
        break;
      case Cheat::MoveOfAnotherLength:
        if (myRoll)
          for (int other = 1; other <= 6; ++other)
            if (other != e.value)
              if (auto p = OwnPawn(other, true)) {
                Send(PawnMoveEvent{*p, me(), other});
                break;
              }
        break;
      case Cheat::MoveAfterTheThirdSix:
        if (e.kind == K::ThirdSix && e.seat == me())
          if (auto p = OwnPawn(6, true)) Send(PawnMoveEvent{*p, me(), 6});
        break;
      case Cheat::FinishWithPawnsOut:
        if (myRoll) Send(FinishedGameEvent{device_.id});
        break;
      case Cheat::RemoveOfAnOpponentsPawn:
        if (myRoll)
          for (int seat = 0; seat < static_cast<int>(device_.gui->playerObjects.size()); ++seat)
            if (auto p = StandingPawn(seat); p && seat != me()) {
              SendRemove(seat, *p);
              break;
            }
        break;
      case Cheat::RemoveOfItsOwnPawn:
        if (myRoll)
          if (auto p = StandingPawn(me())) SendRemove(me(), *p);
        break;
    }
  }

  Device& device_;
  Cheat cheat_;
  engine::Random random_;
  int sent_ = 0;
  bool handedOver_ = false;
};

const CheatCase kCheats[] = {
    {"RollOutOfTurn", Cheat::RollOutOfTurn, MyGameMode::Classic},
    {"SecondRollWhileAMoveWaits", Cheat::SecondRollWhileAMoveWaits, MyGameMode::Master},
    {"SecondMoveForOneRoll", Cheat::SecondMoveForOneRoll, MyGameMode::Classic},
    {"MoveOfAPawnThatMayNotPlay", Cheat::MoveOfAPawnThatMayNotPlay, MyGameMode::Master},
    {"MoveOfAnotherLength", Cheat::MoveOfAnotherLength, MyGameMode::Quick},
    {"RollAfterItsTurnEnded", Cheat::RollAfterItsTurnEnded, MyGameMode::Classic},
    {"MoveAfterTheThirdSix", Cheat::MoveAfterTheThirdSix, MyGameMode::Quick},
    {"FinishWithPawnsOut", Cheat::FinishWithPawnsOut, MyGameMode::Classic},
    {"HandOverOutOfTurn", Cheat::HandOverOutOfTurn, MyGameMode::Master},
    {"RemoveOfAnOpponentsPawn", Cheat::RemoveOfAnOpponentsPawn, MyGameMode::Quick},
    {"RemoveOfItsOwnPawn", Cheat::RemoveOfItsOwnPawn, MyGameMode::Classic},
};

class Cheating : public ::testing::TestWithParam<CheatCase> {};

TEST_P(Cheating, TheHonestDevicesRefuseTheForgedEventsAndStayIdentical) {
  const CheatCase& c = GetParam();
  int finished = 0;
  int sent = 0;
  for (int seed = 1; seed <= kSeeds; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    Config config;
    config.humans = 3;
    config.bots = 1;
    config.mode = c.mode;
    config.maxLinkDelay = 0.3;
    config.seed = static_cast<std::uint64_t>(seed) * 32452843 + static_cast<std::uint64_t>(c.cheat);
    MultiDeviceMatch match(config);
    Device& cheating = match.device(1);
    Cheater cheater(cheating, c.cheat, config.seed);
    std::vector<Device*> honest;
    for (Device* d : match.devices())
      if (d != &cheating) honest.push_back(d);

    std::string why;
    const auto end = match.RunToEnd(&why);
    ASSERT_TRUE(end == MultiDeviceMatch::End::Finished || end == MultiDeviceMatch::End::Endless)
        << why << "; " << SameHandOvers(match.present()).message();
    sent += cheater.sent();
    EXPECT_TRUE(SameHandOvers(honest));
    EXPECT_TRUE(SameDigests(honest));
    // The cheater's own device never hears its forged events; when every receiver refuses
    // them, it stays identical to the honest ones as well.
    EXPECT_TRUE(SameHandOvers(match.devices()));
    if (end != MultiDeviceMatch::End::Finished) continue;
    ++finished;
    EXPECT_TRUE(SameFinishOrder(honest));
    ExpectSameEnd(match);
  }
  EXPECT_GT(sent, 0) << "the cheat never found its moment";
  EXPECT_GT(2 * finished, kSeeds);
}

INSTANTIATE_TEST_SUITE_P(Table, Cheating, ::testing::ValuesIn(kCheats),
                         [](const auto& test) { return std::string(test.param.name); });

// --- what a receiver accepts -------------------------------------------------------------------

// Three humans and a computer with fixed ids, so the seats are known: 1111... at seat 0, 2222...
// at seat 1, 3333... at seat 2, the computer at seat 3. Seat 0 starts. Nobody plays by itself:
// the test sends in the others' names and watches device B (seat 1).
constexpr const char* kIdA = "1111111111111111";
constexpr const char* kIdC = "3333333333333333";

struct Step {
  char from;  // 'A' or 'C' raise an event, 'I' the room player without a seat; 'b' is B's own
              // player letting its turn time run out; 'x' runs `act` on B
  std::uint8_t code = 0;
  EventContent content;
  // Seconds before the next step: an honest sender moves after its dice has shown the roll;
  // 0 raises it together with the next step.
  double wait = 0.6;
  std::function<void(Device&)> act = nullptr;
};

struct ReceiverCase {
  const char* name;
  std::vector<Step> steps;
  // What B's board did (rolls, moves, pawns home), B's current seat, and who has finished.
  std::string seen;
  std::function<void(Device& b)> before = nullptr;
};

void PrintTo(const ReceiverCase& c, std::ostream* os) {
  *os << c.name;
}

constexpr double kTogether = 0.0;
constexpr double kWhileItWalks = 0.1;

Step A(std::uint8_t code, EventContent content, double wait = 0.6) {
  return {'A', code, std::move(content), wait};
}
Step C(std::uint8_t code, EventContent content, double wait = 0.6) {
  return {'C', code, std::move(content), wait};
}
Step I(std::uint8_t code, EventContent content) {
  return {'I', code, std::move(content)};
}
const Step kBHandsOver = {'b'};
EventContent T(std::string text) {
  return EventContent::Text(std::move(text));
}
EventContent N(std::int32_t value) {
  return EventContent::Int(value);
}

// A pawn of `seat` two squares before its final square, with the capture that opens home.
std::function<void(Device&)> NearlyHome(int seat) {
  return [seat](Device& b) {
    auto& record = *b.gui->playerObjects[static_cast<std::size_t>(seat)];
    record.pawns[0]->Get<rules::LudoPawnController>()->PlaceAt(54);
    record.canEnterHome = true;
  };
}

std::string Seen(Device& b, std::size_t firstEvent) {
  std::string out;
  for (std::size_t i = firstEvent; i < b.boardEvents.size(); ++i) {
    const auto& e = b.boardEvents[i];
    using K = rules::BoardEvent::Kind;
    std::string line;
    if (e.kind == K::Roll) line = "roll " + std::to_string(e.seat) + " " + std::to_string(e.value);
    if (e.kind == K::Move)
      line = "move " + std::to_string(e.seat) + " " + std::to_string(e.pawn) + " " +
             std::to_string(e.from) + ">" + std::to_string(e.to);
    if (e.kind == K::PawnHome) line = "home " + std::to_string(e.seat);
    if (e.kind == K::NoMove) line = "nomove " + std::to_string(e.seat);
    if (!line.empty()) out += (out.empty() ? "" : ", ") + line;
  }
  out += " / current " + std::to_string(b.gui->currentPlayerIndex()) + " / seat0";
  for (auto* object : b.gui->playerObjects[0]->pawns)
    out += " " + std::to_string(object->Get<rules::LudoPawnController>()->currentPosition);
  out += " / finished";
  for (const auto& id : b.FinishOrder()) out += " " + id.substr(0, 1);
  return out;
}

const char* const kNothing = " / current 0 / seat0 -1 -1 -1 -1 / finished";

const ReceiverCase kReceiverCases[] = {
    {"RollOfTheCurrentSeatIsReplayed",
     {A(50, T("6;0"))},
     "roll 0 6 / current 0 / seat0 -1 -1 -1 -1 / finished"},
    {"RollForAnotherPlayersSeat", {A(50, T("6;1"))}, kNothing},
    {"RollForTheComputerSeat", {A(50, T("6;3"))}, kNothing},
    {"RollFromAPlayerOfAnotherSeat", {C(50, T("6;0"))}, kNothing},
    {"RollFromOutsideTheMatch", {I(50, T("6;0"))}, kNothing},
    {"RollOfASeatWhoseTurnItIsNot", {C(50, T("6;2"))}, kNothing},
    {"RollOfSeven", {A(50, T("7;0"))}, kNothing},
    {"RollWithoutItsSeat", {A(50, T("6"))}, kNothing},
    {"RollAsAnInteger", {A(50, N(6))}, kNothing},
    {"MoveOfTheRollIsReplayed",
     {A(50, T("6;0")), A(51, T("2;0;6"))},
     "roll 0 6, move 0 2 -1>0 / current 0 / seat0 -1 -1 0 -1 / finished"},
    {"MoveWithoutARoll", {A(51, T("2;0;6"))}, kNothing},
    {"MoveOfAnotherValueThanRolled",
     {A(50, T("6;0")), A(51, T("2;0;5"))},
     "roll 0 6 / current 0 / seat0 -1 -1 -1 -1 / finished"},
    {"MoveOfAPawnThatMayNotPlayTheRoll",
     {A(50, T("5;0")), A(51, T("2;0;5"))},
     "roll 0 5 / current 0 / seat0 -1 -1 -1 -1 / finished"},
    {"SecondMoveForOneRoll",
     {A(50, T("6;0")), A(51, T("2;0;6")), A(51, T("3;0;6"))},
     "roll 0 6, move 0 2 -1>0 / current 0 / seat0 -1 -1 0 -1 / finished"},
    // A seat rolls at the start of its turn and again only after a landing that earned it.
    {"RollAgainAfterASixWasPlayed",
     {A(50, T("6;0")), A(51, T("2;0;6")), A(50, T("3;0")), A(51, T("2;0;3"))},
     "roll 0 6, move 0 2 -1>0, roll 0 3, move 0 2 0>3 / current 0 / seat0 -1 -1 3 -1 / finished"},
    {"SecondRollWhileAMoveWaits",
     {A(50, T("6;0")), A(50, T("5;0")), A(51, T("2;0;5")), A(51, T("2;0;6"))},
     "roll 0 6, move 0 2 -1>0 / current 0 / seat0 -1 -1 0 -1 / finished"},
    {"SecondRollAfterARollWithoutAMove",
     {A(50, T("3;0")), A(50, T("6;0")), A(51, T("2;0;6"))},
     "roll 0 3 / current 0 / seat0 -1 -1 -1 -1 / finished"},
    {"RollAfterALandingThatEarnedNothing",
     {A(50, T("3;0")), A(51, T("0;0;3")), A(50, T("6;0")), A(51, T("1;0;6"))},
     "roll 0 3, move 0 0 10>13 / current 0 / seat0 13 -1 -1 -1 / finished",
     [](Device& b) {
       b.gui->playerObjects[0]->pawns[0]->Get<rules::LudoPawnController>()->PlaceAt(10);
     }},
    {"MoveAfterTheThirdSix",
     {A(50, T("6;0")), A(51, T("0;0;6")), A(50, T("6;0")), A(51, T("1;0;6")), A(50, T("6;0")),
      A(51, T("2;0;6"))},
     "roll 0 6, move 0 0 -1>0, roll 0 6, move 0 1 -1>0, roll 0 6 / current 0 / seat0 0 0 -1 -1 / "
     "finished"},
    {"MoveFromAPlayerOfAnotherSeat",
     {A(50, T("6;0")), C(51, T("2;0;6"))},
     "roll 0 6 / current 0 / seat0 -1 -1 -1 -1 / finished"},
    // No client sends a removal: whoever sends it and whichever pawn it names, the pawn stays.
    {"RemoveOfTheSendersOwnPawnAfterItLanded",
     {A(50, T("6;0")), A(51, T("2;0;6")), A(52, T("0;2"))},
     "roll 0 6, move 0 2 -1>0 / current 0 / seat0 -1 -1 0 -1 / finished"},
    {"RemoveOfTheSendersOwnPawnWhileItWalks",
     {A(50, T("6;0")), A(51, T("2;0;6"), kWhileItWalks), A(52, T("0;2"))},
     "roll 0 6, move 0 2 -1>0 / current 0 / seat0 -1 -1 0 -1 / finished"},
    {"RemoveOfAnOpponentsPawn",
     {A(50, T("6;0")), A(51, T("2;0;6")), C(52, T("0;2"))},
     "roll 0 6, move 0 2 -1>0 / current 0 / seat0 -1 -1 0 -1 / finished"},
    {"RemoveOfAPawnInItsYard", {A(52, T("0;1"))}, kNothing},
    {"HandOverOfTheCurrentSeat", {A(172, N(0))}, " / current 1 / seat0 -1 -1 -1 -1 / finished"},
    {"HandOverNamingAnotherSeat", {A(172, N(1))}, kNothing},
    {"HandOverFromAPlayerOfAnotherSeat", {C(172, N(0))}, kNothing},
    {"HandOverAsText", {A(172, T("0"))}, kNothing},
    {"HandOverBeyondTheSeats", {A(172, N(4))}, kNothing},
    // The finish and the hand-over arrive while the last pawn still walks: they wait for it,
    // the pawn counts as home on this device too, and the finished seat still hands on its turn.
    {"FinishOfTheSenderAfterItsLastPawn",
     {A(50, T("2;0")), A(51, T("0;0;2"), kTogether), A(178, T(kIdA), kTogether), A(172, N(0))},
     "roll 0 2, move 0 0 54>56, home 0 / current 1 / seat0 56 -1 -1 -1 / finished 1",
     NearlyHome(0)},
    {"FinishInAnotherPlayersName", {A(178, T(kIdC))}, kNothing},
    {"FinishOfTheComputer", {A(178, T("_BOT2"))}, kNothing},
    // Without its pawns home the sender can only have finished as the last one playing; here
    // the others still play, so its place waits.
    {"FinishWithoutPawnsHomeWhileOthersPlay", {A(178, T(kIdA))}, kNothing},
    // A roll still showing when its seat hands over is only shown, even if a computer's turn
    // has begun meanwhile.
    {"RollStillShowingWhenTheTurnMovesToTheComputer",
     {A(172, N(0)), kBHandsOver, C(50, T("5;2"), kTogether), C(172, N(2))},
     "roll 2 5 / current 3 / seat0 -1 -1 -1 -1 / finished"},
    // A roll and move of the seat after the computer's, sent by a device that has played the
    // computer's turn already, wait here until that turn is over and then apply.
    {"RollOfTheNextSeatDuringTheComputersTurnWaitsForItsTurn",
     {A(172, N(0)), kBHandsOver, C(172, N(2), 0.3), A(50, T("6;0"), kTogether),
      A(51, T("2;0;6"), 8.0)},
     "roll 3 4, nomove 3, move 0 2 -1>0, roll 0 6 / current 0 / seat0 -1 -1 0 -1 / finished"},
    // An out-of-order finish arriving in a computer's turn does not cut that turn short.
    {"FinishArrivingInTheComputersTurn",
     {A(172, N(0)), kBHandsOver, C(50, T("2;2")), C(51, T("0;2;2")), C(172, N(2)), C(178, T(kIdC))},
     "roll 2 2, move 2 0 54>56, home 2 / current 3 / seat0 -1 -1 -1 -1 / finished 3",
     NearlyHome(2)},
};

class Receiver : public ::testing::TestWithParam<ReceiverCase> {};

TEST_P(Receiver, AppliesOnlyWhatTheSendersSeatMayDoNow) {
  const ReceiverCase& c = GetParam();
  Config config;
  config.humans = 3;
  config.bots = 1;
  config.mode = MyGameMode::Quick;
  config.ids = {kIdA, "2222222222222222", kIdC};
  config.firstSeat = 0;
  config.scriptedHumans = false;
  config.intruder = true;
  MultiDeviceMatch match(config);
  Device& b = match.device(1);
  ASSERT_TRUE(match.RunUntil([&] { return b.gui->AllPlayersReady(); }, 5.0));
  ASSERT_EQ(b.seat(), 1);
  if (c.before) {
    c.before(b);
    b.board->ResyncCore();  // the rule core of the match takes the placed pawns too
  }
  const std::size_t first = b.boardEvents.size();
  for (const Step& step : c.steps) {
    if (step.from == 'b' || step.from == 'x') {
      auto scope = b.app->MakeCurrent();
      if (step.act)
        step.act(b);
      else
        b.gui->OnLocalTimerExpired();
    } else {
      auto& room = step.from == 'A'   ? *match.device(0).room
                   : step.from == 'C' ? *match.device(2).room
                                      : match.intruder();
      room.RaiseEvent(step.code, step.content);
    }
    if (step.wait > 0) match.RunFor(step.wait);
  }
  EXPECT_EQ(Seen(b, first), c.seen);
}

INSTANTIATE_TEST_SUITE_P(Table, Receiver, ::testing::ValuesIn(kReceiverCases),
                         [](const auto& test) { return std::string(test.param.name); });

// A removal is not applied anywhere, and every receiver says so once, naming the sender.
TEST(Receiver, APawnRemoveIsLoggedOnceByEveryReceiverWithItsSender) {
  Config config;
  config.humans = 3;
  config.bots = 1;
  config.ids = {kIdA, "2222222222222222", kIdC};
  config.firstSeat = 0;
  config.scriptedHumans = false;
  MultiDeviceMatch match(config);
  ASSERT_TRUE(match.RunUntil([&] { return match.device(1).gui->AllPlayersReady(); }, 5.0));

  auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64);
  auto logger = std::make_shared<spdlog::logger>("receiver", sink);
  logger->set_level(spdlog::level::warn);
  const auto previous = spdlog::default_logger();
  spdlog::set_default_logger(logger);
  Device& a = match.device(0);
  a.room->RaiseEvent(52, T("0;0"));
  match.RunFor(1.0);
  spdlog::set_default_logger(previous);

  const std::string sender = "actor " + std::to_string(a.room->LocalActorNumber());
  std::vector<std::string> removals;
  for (const auto& line : sink->last_formatted())
    if (line.find("PawnRemove") != std::string::npos) removals.push_back(line);
  ASSERT_EQ(removals.size(), match.devices().size() - 1) << ::testing::PrintToString(removals);
  for (const auto& line : removals) {
    EXPECT_NE(line.find("[warning]"), std::string::npos) << line;
    EXPECT_NE(line.find(sender), std::string::npos) << line;
  }
}

// A sender far ahead: of its events for a turn still to come here, 64 wait and the rest are
// logged and dropped; of those that waited, what its turn allows applies, the rest is refused.
TEST(Receiver, EarlyEventsWaitInABoundedQueue) {
  Config config;
  config.humans = 3;
  config.bots = 1;
  config.ids = {kIdA, "2222222222222222", kIdC};
  config.firstSeat = 3;  // the computer's turn comes first
  config.scriptedHumans = false;
  MultiDeviceMatch match(config);
  Device& b = match.device(1);
  ASSERT_TRUE(match.RunUntil([&] { return b.gui->AllPlayersReady(); }, 5.0));
  ASSERT_EQ(b.gui->currentPlayerIndex(), 3);

  auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(256);
  auto logger = std::make_shared<spdlog::logger>("receiver", sink);
  logger->set_level(spdlog::level::info);
  const auto previous = spdlog::default_logger();
  spdlog::set_default_logger(logger);
  const std::size_t first = b.boardEvents.size();
  for (int i = 0; i < 70; ++i) match.device(0).room->RaiseEvent(50, T("5;0"));
  match.RunFor(0.05);
  const std::size_t waiting = b.board->waitingCount();
  match.RunUntil([&] { return b.gui->currentPlayerIndex() == 0; }, 30.0);
  match.RunFor(1.0);
  spdlog::set_default_logger(previous);

  EXPECT_EQ(waiting, rules::LudoGameController::kMaxWaiting);
  EXPECT_EQ(b.board->waitingCount(), 0u);
  int dropped = 0, refused = 0, rolls = 0;
  for (const auto& line : sink->last_formatted()) {
    dropped += line.find("dropped: 64 events wait already") != std::string::npos;
    refused += line.find("seat 0 may not roll now") != std::string::npos;
  }
  for (std::size_t i = first; i < b.boardEvents.size(); ++i)
    rolls += b.boardEvents[i].kind == rules::BoardEvent::Kind::Roll && b.boardEvents[i].seat == 0;
  // Both receivers (B and C) log to the one default logger.
  EXPECT_EQ(dropped, 2 * (70 - 64));
  EXPECT_EQ(rolls, 1) << "the first applies when seat 0's turn begins";
  EXPECT_EQ(refused, 2 * 63);
}

// The controllers' board drifts from the rule core's (a pawn is moved behind the core's back):
// the next hand-over shows it, loudly, and the harness's check fails on it.
TEST(Receiver, ControllersThatPartWaysWithTheCoreAreReportedLoudly) {
  Config config;
  config.humans = 3;
  config.bots = 1;
  config.ids = {kIdA, "2222222222222222", kIdC};
  config.firstSeat = 0;
  config.scriptedHumans = false;
  MultiDeviceMatch match(config);
  Device& b = match.device(1);
  ASSERT_TRUE(match.RunUntil([&] { return b.gui->AllPlayersReady(); }, 5.0));
  EXPECT_TRUE(SameDigests(match.devices()));

  auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(16);
  auto logger = std::make_shared<spdlog::logger>("receiver", sink);
  logger->set_level(spdlog::level::critical);
  const auto previous = spdlog::default_logger();
  spdlog::set_default_logger(logger);
  b.gui->playerObjects[2]->pawns[1]->Get<rules::LudoPawnController>()->PlaceAt(7);
  match.device(0).room->RaiseEvent(172, N(0));
  match.RunFor(0.5);
  spdlog::set_default_logger(previous);

  EXPECT_EQ(b.gui->currentPlayerIndex(), 1) << "the hand-over itself applies";
  const auto lines = sink->last_formatted();
  ASSERT_EQ(lines.size(), 1u) << ::testing::PrintToString(lines);
  EXPECT_NE(lines[0].find("disagree"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("| -1 7 -1 -1 |"), std::string::npos) << lines[0];
  EXPECT_FALSE(SameDigests(match.devices()));
  EXPECT_TRUE(match.device(2).coreDisagreement().empty());
}

TEST(Receiver, ADepartedSeatsPawnsLeaveWhenTheTurnPassesIt) {
  Config config;
  config.humans = 3;
  config.bots = 1;
  config.ids = {kIdA, "2222222222222222", kIdC};
  config.firstSeat = 0;
  config.scriptedHumans = false;
  MultiDeviceMatch match(config);
  Device& b = match.device(1);
  ASSERT_TRUE(match.RunUntil([&] { return b.gui->AllPlayersReady(); }, 5.0));
  auto& pawn = *b.gui->playerObjects[2]->pawns[0]->Get<rules::LudoPawnController>();
  pawn.PlaceAt(10);
  b.gui->board->ResyncCore();

  // Seat 2 leaves during seat 0's turn: it is out of the turn cycle at once, but its pawn
  // stays where the others may still meet it until the turn passes its seat.
  match.Leave(match.device(2));
  match.RunFor(0.1);
  EXPECT_FALSE(b.gui->AvatarOf(*b.gui->playerObjects[2])->Active);
  EXPECT_TRUE(pawn.standing());
  match.device(0).room->RaiseEvent(172, N(0));
  match.RunFor(0.1);
  ASSERT_EQ(b.gui->currentPlayerIndex(), 1);
  EXPECT_TRUE(pawn.standing());

  {
    auto scope = b.app->MakeCurrent();
    b.gui->OnLocalTimerExpired();  // B's turn ends: the turn passes seat 2 on its way to the
                                   // computer
  }
  EXPECT_EQ(b.gui->currentPlayerIndex(), 3);
  EXPECT_EQ(pawn.currentPosition, -1);
  EXPECT_FALSE(pawn.standing());
  EXPECT_FALSE(b.gui->PawnsLeaveOnPassing(2));
}

}  // namespace
}  // namespace kestrova::multidevice
