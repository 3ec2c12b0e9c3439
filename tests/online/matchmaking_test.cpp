// Matchmaking on the in-process room hub, several devices on one simulated clock: who meets whom,
// the room's properties, the opponent slots, bot fill and its timings, private codes, master
// changes, departures, the start of the match and the background time-out of a search.
#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <regex>

#include "core/record_ops.h"
#include "core/room_events.h"
#include "core/static_strings.h"
#include "menu/offline_run.h"
#include "online/game_configuration.h"
#include "rules/bot_script.h"
#include "tests/online/matchmaking_fixture.h"

namespace kestrova {
namespace {

using testing::Devices;

// Compares the room names that the two clients report for themselves. A device in no room makes
// this false, so two devices that are both outside do not count as together.
bool InRoomTogether(Devices& d, int a, int b) {
  const auto ra = d[a].client->CurrentRoom();
  const auto rb = d[b].client->CurrentRoom();
  return ra && rb && ra->name == rb->name;
}

// Counts the slots that hold an id. An unset slot and one with an empty id both count as free,
// while a bot's id such as "_BOT2" counts as filled.
int Filled(GameManagerController& s) {
  return static_cast<int>(std::count_if(s.opponentsIDs.begin(), s.opponentsIDs.end(),
                                        [](const auto& id) { return id && !id->empty(); }));
}

// One row of the table: device 0 searches with the A values and opens the room, then device 1
// searches with the B values. `meet` tells whether the second search must end in the first one's
// room.
struct SearchCase {
  const char* name;
  MyGameMode modeA;
  MyGameType typeA;
  std::int32_t stakeA;
  MyGameMode modeB;
  MyGameType typeB;
  std::int32_t stakeB;
  bool meet;
};
// GoogleTest finds this by argument-dependent lookup and prints the row's name in its messages
// instead of the bytes of the struct. It must stay in the namespace of the type.
void PrintTo(const SearchCase& c, std::ostream* os) {
  *os << c.name;
}

// Each row that must not meet differs between A and B in exactly one of stake, kind and rule set,
// so a failing row points at the part of the match property that was ignored.
const SearchCase kSearches[] = {
    {"SameTableMeets", MyGameMode::Quick, MyGameType::TwoPlayer, 500, MyGameMode::Quick,
     MyGameType::TwoPlayer, 500, true},
    {"OtherStakeNeverMeets", MyGameMode::Quick, MyGameType::TwoPlayer, 500, MyGameMode::Quick,
     MyGameType::TwoPlayer, 2000, false},
    {"OtherKindNeverMeets", MyGameMode::Quick, MyGameType::TwoPlayer, 500, MyGameMode::Quick,
     MyGameType::FourPlayer, 500, false},
    {"OtherRuleSetNeverMeets", MyGameMode::Classic, MyGameType::FourPlayer, 10000,
     MyGameMode::Master, MyGameType::FourPlayer, 10000, false},
};

class Searches : public ::testing::TestWithParam<SearchCase> {};

// The first device must be in its room before the second searches, since the checks in between
// treat it as the creator. The second then either joins that room or opens its own, so waiting for
// it to be in a room holds for every row.
TEST_P(Searches, MeetOnlyWithTheSameRuleSetKindAndStake) {
  const SearchCase& c = GetParam();
  Devices d(2);
  d.Search(0, c.modeA, c.typeA, c.stakeA);
  ASSERT_TRUE(d.RunUntil([&] { return d[0].client->InRoom(); }, 2.0));
  // The creator's room carries what the search asked for, and its own script and first seat.
  const auto room = d[0].client->CurrentRoom();
  EXPECT_EQ(room->properties.at("m").asText(),
            OnlineManager::MatchProperty(c.modeA, c.typeA, c.stakeA));
  EXPECT_EQ(room->maxPlayers, c.typeA == MyGameType::TwoPlayer ? 2 : 4);
  EXPECT_EQ(room->properties.count("v"), 0u);
  // The first seat is drawn per room, so it is checked by range: 0 or 1 for a table of two, 0 to 3
  // for a table of four. The value is kept, because the joiner must later show the same one.
  const auto fp = room->properties.at("fp").asInt();
  ASSERT_TRUE(fp);
  EXPECT_GE(*fp, 0);
  EXPECT_LT(*fp, room->maxPlayers);
  EXPECT_EQ(d[0].session().firstPlayerInGame, *fp);
  EXPECT_EQ(d[0].session().botDiceValues.size(), 100u);
  EXPECT_TRUE(d[0].session().roomOwner);

  d.Search(1, c.modeB, c.typeB, c.stakeB);
  ASSERT_TRUE(d.RunUntil([&] { return d[1].client->InRoom(); }, 2.0));
  // Being in a room comes before the exchange of records and room properties. This second lets
  // both sessions settle before their slots and bot scripts are compared.
  d.RunFor(1.0);
  EXPECT_EQ(InRoomTogether(d, 0, 1), c.meet);
  if (!c.meet) return;
  // Each fills its first slot with the other, and the joiner took the creator's bot script.
  EXPECT_EQ(d[0].session().opponentsIDs[0], d[1].id());
  EXPECT_EQ(d[1].session().opponentsIDs[0], d[0].id());
  EXPECT_EQ(d[1].session().botDiceValues, d[0].session().botDiceValues);
  EXPECT_EQ(d[1].session().firstPlayerInGame, *fp);
  EXPECT_FALSE(d[1].session().roomOwner);
  // Two of two: the room closed and the master starts the match for both, each loading once.
  ASSERT_TRUE(d.RunUntil([&] { return d[0].matchLoads == 1 && d[1].matchLoads == 1; }, 5.0));
  EXPECT_FALSE(d[0].client->CurrentRoom()->isOpen);
  // The wait above stops at the first load on each device, so a second load could come unseen. Two
  // more seconds give it time to show up in the counters.
  d.RunFor(2.0);
  EXPECT_EQ(d[0].matchLoads, 1);
  EXPECT_EQ(d[1].matchLoads, 1);
}

// The row's name becomes part of the test's name, so it must be unique in the table and made of
// letters and digits, as GoogleTest asks.
INSTANTIATE_TEST_SUITE_P(Table, Searches, ::testing::ValuesIn(kSearches),
                         [](const auto& test) { return std::string(test.param.name); });

TEST(Opponents, AreShownWithTheNameAndAvatarOfTheirRecord) {
  Devices d(3);
  // The second player renamed itself; the third keeps the guest name its device sign-in wrote.
  d.On(1, [&] {
    record::UpdateUserData(*d[1].app, {{MyPlayerData::PlayerName, "Ann"},
                                       {MyPlayerData::LoggedType, "Guest"},
                                       {MyPlayerData::AvatarIndex, "3"}});
  });
  // The changed record has to be stored before device 0 reads it on the join, or the old name and
  // picture would be shown.
  d.RunFor(1.0);
  // The devices enter one after the other, each waiting until it is in the room. That fixes the
  // join order as 0, 1, 2, and the slot numbers checked below rest on it.
  for (int i = 0; i < 3; ++i) {
    d.Search(i, MyGameMode::Classic, MyGameType::FourPlayer, 500);
    ASSERT_TRUE(d.RunUntil([&] { return d[i].client->InRoom(); }, 2.0));
  }
  // The count includes the device itself and grows for an opponent when its record has arrived,
  // later than its id. At 3, the names and pictures of both opponents are there to check.
  ASSERT_TRUE(d.RunUntil([&] { return d[0].session().currentPlayersCount == 3; }, 3.0));
  auto& s = d[0].session();
  EXPECT_EQ(s.opponentsIDs[0], d[1].id());
  EXPECT_EQ(s.opponentsNames[0], "Ann");
  EXPECT_EQ(s.opponentsAvatars[0], "avatar_3");
  EXPECT_EQ(s.opponentsIDs[1], d[2].id());
  ASSERT_TRUE(d[2].session().nameMy);
  // `rfind` with position 0 is a test for a prefix: it gives 0 when the name begins with "Guest".
  EXPECT_EQ(d[2].session().nameMy->rfind("Guest", 0), 0u);
  EXPECT_EQ(s.opponentsNames[1], d[2].session().nameMy);
  EXPECT_EQ(s.opponentsAvatars[1], "avatar_0");
  // The last to come lists the others in the room's order.
  EXPECT_EQ(d[2].session().opponentsIDs[0], d[0].id());
  EXPECT_EQ(d[2].session().opponentsIDs[1], d[1].id());
  EXPECT_EQ(d[2].session().opponentsNames[1], "Ann");
  EXPECT_EQ(d[2].session().currentPlayersCount, 3);
}

// When each slot of each device got its bot, from the moment the master's wait began.
struct BotCase {
  const char* name;
  MyGameType type;
  int humans;
};
void PrintTo(const BotCase& c, std::ostream* os) {
  *os << c.name;
}
// The seats that the humans leave free go to bots: 2 - 1 = 1 in the first row, 4 - 2 = 2 in the
// second and 4 - 3 = 1 in the third.
const BotCase kBotCases[] = {
    {"TwoPlayerAlone", MyGameType::TwoPlayer, 1},
    {"FourPlayerWithOneOpponent", MyGameType::FourPlayer, 2},
    {"FourPlayerWithTwoOpponents", MyGameType::FourPlayer, 3},
};

class BotFill : public ::testing::TestWithParam<BotCase> {};

// Measures the whole fill on simulated time: the master's wait, the closing of the room, the pause
// before adding, the arrival of each bot on each device and the load of the match. Device 0 enters
// first and so is the master throughout.
TEST_P(BotFill, BotsTakeTheLastSlotsWithTheirIdsAndTimings) {
  const BotCase& c = GetParam();
  Devices d(c.humans);
  for (int i = 0; i < c.humans; ++i) {
    d.Search(i, MyGameMode::Quick, c.type, 2000);
    ASSERT_TRUE(d.RunUntil([&] { return d[i].session().currentPlayersCount == i + 1; }, 3.0));
  }
  const int required = c.type == MyGameType::TwoPlayer ? 2 : 4;
  ASSERT_TRUE(d.RunUntil([&] { return d[0].session().currentPlayersCount == c.humans; }, 3.0));
  // The master counted its last human just now: the wait runs 5 s from here.
  const double armed = d.Now();
  // One row per device and one entry per opponent slot. -1 means that nothing has arrived; an
  // entry that keeps it fails the lower bound further down.
  std::vector<std::vector<double>> arrival(static_cast<std::size_t>(c.humans),
                                           std::vector<double>(3, -1.0));
  double closedAt = -1.0;
  // The condition also takes the measurements. `RunUntil` calls it before each step, and a step is
  // at most 0.01 s, so a recorded time is late by about one step at most; the tolerance of 0.02 s
  // below allows for that.
  ASSERT_TRUE(d.RunUntil(
      [&] {
        if (closedAt < 0 && !d[0].client->CurrentRoom()->isOpen) closedAt = d.Now();
        // A device lists its opponents without itself, so a table of four has three slots. With
        // two humans slot 0 is the other human, and the bots take slots 1 and 2, from `humans - 1`
        // up to `required - 2`.
        for (int i = 0; i < c.humans; ++i)
          for (int slot = c.humans - 1; slot < required - 1; ++slot)
            if (arrival[i][slot] < 0 && d[i].session().opponentsIDs[slot])
              arrival[i][slot] = d.Now();
        return d[0].matchLoads == 1;
      },
      20.0));
  EXPECT_NEAR(closedAt - armed, StaticStrings::WaitTimeUntilStartWithBots, 0.05);
  double lastBot = 0.0;
  for (int i = 0; i < c.humans; ++i) {
    SCOPED_TRACE("device " + std::to_string(i));
    auto& s = d[i].session();
    for (int slot = c.humans - 1; slot < required - 1; ++slot) {
      SCOPED_TRACE("slot " + std::to_string(slot));
      EXPECT_EQ(s.opponentsIDs[slot], "_BOT" + std::to_string(slot));
      // The drawn name is "Guest" and six digits, the first of them not zero. The number differs
      // from run to run of the draw, so just its form is checked.
      EXPECT_TRUE(std::regex_match(*s.opponentsNames[slot], std::regex("Guest[1-9][0-9]{5}")));
      EXPECT_NE(s.opponentsAvatars[slot], "avatar_7");  // the last picture is no bot's
      // After the 3 s between closing and adding (plus the announcement's way to the others),
      // slot i arrives within [i, i + 0.9] s.
      const double since = arrival[i][slot] - closedAt - OnlineManager::kBotAddDelay;
      // Example for slot 2: the room closes 5 s after the wait began and the bot is seen at 10.4
      // s. Then `since` is 10.4 - 5 - 3 = 2.4, inside 2 to 2.9.
      EXPECT_GE(since, slot - 0.02);
      // On the master just the step size is allowed for. The other devices start their own fill
      // when the announcement reaches them over links with a delay of 0.05 s, hence the wider
      // margin of 0.25 s.
      EXPECT_LE(since, slot + 0.9 + (i == 0 ? 0.02 : 0.25));
      lastBot = std::max(lastBot, arrival[i][slot]);
    }
  }
  // The match starts 3 s after the last bot on the master, and loads once on every device.
  ASSERT_TRUE(d.RunUntil(
      [&] {
        // The master has loaded by now, since the measuring loop ended on that; what is still
        // awaited here is the load on the others.
        for (int i = 0; i < c.humans; ++i)
          if (d[i].matchLoads != 1) return false;
        return true;
      },
      3.0));
  // Bots are counted like humans, so in the end each device counts a full table.
  for (int i = 0; i < c.humans; ++i) EXPECT_EQ(d[i].session().currentPlayersCount, required);
  d.RunFor(1.0);
  for (int i = 0; i < c.humans; ++i) EXPECT_EQ(d[i].matchLoads, 1);
}

INSTANTIATE_TEST_SUITE_P(Table, BotFill, ::testing::ValuesIn(kBotCases),
                         [](const auto& test) { return std::string(test.param.name); });

// The isOpen flag serves as the sign that the wait ran out, because the master closes the room at
// that moment. The first two checks show the wait being restarted, the last part shows it running
// its full length from the last arrival.
TEST(BotFill, EveryArrivalStartsTheWaitAgain) {
  Devices d(3);
  d.Search(0, MyGameMode::Classic, MyGameType::FourPlayer, 500);
  ASSERT_TRUE(d.RunUntil([&] { return d[0].client->InRoom(); }, 2.0));
  // Arrivals 4.5 s apart never let the 5 s wait run out.
  d.RunFor(4.5);
  d.Search(1, MyGameMode::Classic, MyGameType::FourPlayer, 500);
  d.RunFor(4.5);
  // By now about 9 s have passed since the first device came, more than one wait of 5 s, but only
  // some 4.5 s since the second. The room is still open just because the second arrival began the
  // wait anew.
  EXPECT_TRUE(d[0].client->CurrentRoom()->isOpen);
  d.Search(2, MyGameMode::Classic, MyGameType::FourPlayer, 500);
  ASSERT_TRUE(d.RunUntil([&] { return d[0].session().currentPlayersCount == 3; }, 2.0));
  const double lastArrival = d.Now();
  ASSERT_TRUE(d.RunUntil([&] { return !d[0].client->CurrentRoom()->isOpen; }, 10.0));
  EXPECT_NEAR(d.Now() - lastArrival, StaticStrings::WaitTimeUntilStartWithBots, 0.05);
  ASSERT_TRUE(d.RunUntil([&] { return d[2].matchLoads == 1; }, 10.0));
  // With three humans, slots 0 and 1 hold the other two and the single bot takes slot 2, whose
  // number is in its id.
  EXPECT_EQ(d[2].session().opponentsIDs[2], "_BOT2");
}

TEST(BotFill, TheSenderNeverActsOnItsOwnAnnouncementAndASecondCopyAddsNothing) {
  Devices d(2);
  d.Search(0, MyGameMode::Classic, MyGameType::FourPlayer, 500);
  d.RunFor(0.5);
  d.Search(1, MyGameMode::Classic, MyGameType::FourPlayer, 500);
  // Slot 2 is the last to be filled, about a second after slot 1, so by then both bots are on the
  // second device.
  ASSERT_TRUE(d.RunUntil([&] { return d[1].session().opponentsIDs[2].has_value(); }, 20.0));
  d.RunFor(2.0);
  const auto master = d[0].client->LocalActorNumber();
  const auto other = d[1].client->LocalActorNumber();
  // The ids follow from the slot numbers and would be the same after a second fill. The names are
  // drawn at random, so a copy of them reveals it.
  const auto before = d[1].session().opponentsNames;
  const int counted = d[1].session().currentPlayersCount;
  int announcements = 0;
  // The listener is added after the real announcement has gone through, so its counter starts from
  // zero and sees just what comes later.
  d[1].client->AddEventListener([&](std::uint8_t code, const services::EventContent&, int) {
    if (code == Code(EnumRoom::StartWithBots)) ++announcements;
  });
  // Its own copy (as if it came back) and a repeat from the master change nothing.
  d.On(0, [&] { d[0].manager().OnEvent(Code(EnumRoom::StartWithBots), {}, master); });
  // The event is handed straight to the manager with the master's actor number as sender. It does
  // not pass through the client, so these two calls do not raise the counter of the listener
  // above.
  d.On(1, [&] { d[1].manager().OnEvent(Code(EnumRoom::StartWithBots), {}, master); });
  // A second fill would first pause for `kBotAddDelay` and then bring slot 1 within 1.9 s, so this
  // run is long enough for it to show.
  d.RunFor(OnlineManager::kBotAddDelay + 2.0);
  EXPECT_EQ(d[1].session().opponentsNames, before);
  EXPECT_EQ(d[1].session().currentPlayersCount, counted);
  EXPECT_EQ(announcements, 0);  // the master did not announce its bots again
  // The two calls differ in meaning only if the sender's number is device 0's own and not device
  // 1's.
  EXPECT_NE(master, other);
}

TEST(PrivateRooms, NeverGetBots) {
  Devices d(1);
  d.CreatePrivate(0, 500);
  ASSERT_TRUE(d.RunUntil([&] { return d[0].client->InRoom(); }, 2.0));
  // A public room would be full of bots after at most 5 + 3 + 2.9 = 10.9 s and would start about 3
  // s later, so 20 s without a bot or a load covers that whole course.
  d.RunFor(20.0);
  EXPECT_EQ(Filled(d[0].session()), 0);
  EXPECT_TRUE(d[0].client->CurrentRoom()->isOpen);
  EXPECT_EQ(d[0].matchLoads, 0);
}

// Seeds the device's random source so that its next four digits are `code`.
void NextCodeWillBe(Devices& d, int i, const std::string& code) {
  // Tries seeds in turn until one draws the wanted digits; with 10,000 possible codes that takes
  // some thousands of tries. There is no upper limit, so `code` must have exactly four digits or
  // the loop does not end.
  for (std::uint64_t seed = 1;; ++seed) {
    engine::Random probe(seed);
    std::string drawn;
    for (int k = 0; k < 4; ++k) drawn += static_cast<char>('0' + probe.Range(0, 10));
    if (drawn == code) {
      // The match holds just for the very next draws of this device. Anything that draws a random
      // number before the room is made shifts the code, so create the room directly after this
      // call.
      d[i].app->engine().random().Seed(seed);
      return;
    }
  }
}

TEST(PrivateRooms, CodesKeepTheirLeadingZerosAndATakenCodeIsDrawnAgain) {
  Devices d(2);
  NextCodeWillBe(d, 0, "0007");
  d.CreatePrivate(0, 500);
  ASSERT_TRUE(d.RunUntil([&] { return d[0].client->InRoom(); }, 2.0));
  EXPECT_EQ(d[0].client->CurrentRoom()->name, "0007");
  // The code is handled as text all the way. As a number "0007" would become 7, and another player
  // could not find the room by the name typed.
  EXPECT_EQ(d[0].session().privateRoomID, "0007");
  auto* code = d[0].screen().RoomIDText->Get<engine::Text>();
  EXPECT_EQ(code->text, "0007");
  EXPECT_TRUE(d[0].screen().RoomIDObject->activeSelf());
  EXPECT_EQ(d[0].client->CurrentRoom()->properties.at("pc").asInt(), 500);
  EXPECT_EQ(d[0].client->BackgroundTimeout(), StaticStrings::roomDisconnectTimeoutLong);

  // The second device is made to draw the code that is already a room's name. Its creation is
  // refused and it goes on to the next digits, which are not fixed here, so just their form is
  // checked.
  NextCodeWillBe(d, 1, "0007");
  d.CreatePrivate(1, 2000);
  ASSERT_TRUE(d.RunUntil([&] { return d[1].client->InRoom(); }, 2.0));
  const std::string second = d[1].client->CurrentRoom()->name;
  EXPECT_NE(second, "0007");
  EXPECT_TRUE(std::regex_match(second, std::regex("[0-9]{4}")));
  // One player means that the second device opened a room of its own and did not slip into the one
  // named "0007".
  EXPECT_EQ(d[1].client->Players().size(), 1u);
}

// `typed` is what the player enters, `coins` the balance of the joiner. The three flags are the
// possible outcomes, and each row sets exactly one of them.
struct CodeCase {
  const char* name;
  std::string typed;
  std::int32_t coins;
  bool joins;
  bool noSuchRoom;
  bool notEnoughCoins;
};
void PrintTo(const CodeCase& c, std::ostream* os) {
  *os << c.name;
}
// The room's stake is 2000, so a balance of 1999 is one coin short and tests the limit itself.
const CodeCase kCodes[] = {
    {"TheCodeJoins", "0007", 5000, true, false, false},
    {"WithoutItsLeadingZeroItIsAnotherCode", "007", 5000, false, true, false},
    {"AnUnknownCode", "1234", 5000, false, true, false},
    {"AStakeAboveTheBalance", "0007", 1999, false, false, true},
};

class JoinByCode : public ::testing::TestWithParam<CodeCase> {};

TEST_P(JoinByCode, FindsTheRoomInTheLobbyList) {
  const CodeCase& c = GetParam();
  Devices d(2);
  NextCodeWillBe(d, 0, "0007");
  d.CreatePrivate(0, 2000);
  ASSERT_TRUE(d.RunUntil([&] { return d[0].client->InRoom(); }, 2.0));
  d.RunFor(1.0);  // the lobby lists it
  // The two controllers are put on plain objects and wired by hand, without the menu's own
  // widgets, so the test reaches them directly. The dialog needs the configuration, the failure
  // object and the field set before it is shown.
  auto& config = d[1].app->engine().CreateObject("Configuration").Add<GameConfigrationController>();
  auto& dialog = d[1].app->engine().CreateObject("Code").Add<EnterPrivateCodeDialogController>();
  auto& failed = d[1].app->engine().CreateObject("NoSuchRoom");
  dialog.GameConfiguration = &config;
  dialog.failedDialog = &failed;
  auto& field = dialog.gameObject().Add<engine::InputField>();
  dialog.field = &field;
  d.On(1, [&] {
    d[1].session().type = MyGameType::Private;
    // The balance goes straight into the session, so the row decides it and not the coins that a
    // new player's record starts with.
    d[1].session().myPlayerData =
        MyPlayerData(MyPlayerData::Map{{MyPlayerData::Coins, std::to_string(c.coins)}});
    config.Show();
    dialog.Show();
    field.text = c.typed;
    dialog.JoinByRoomID();
  });
  d.RunFor(2.0);
  EXPECT_EQ(InRoomTogether(d, 0, 1), c.joins);
  EXPECT_EQ(failed.activeSelf(), c.noSuchRoom);
  EXPECT_EQ(d[1].app->engine().Resolve(d[1].session().dialog)->activeSelf(), c.notEnoughCoins);
  if (!c.joins) return;
  // The joiner takes over the stake of the room it found, whatever its own configuration was
  // showing.
  EXPECT_EQ(d[1].session().payoutCoins, 2000);
  EXPECT_TRUE(d[1].session().JoinedByID);
  // The joiner sees no code and no invitations, and may not leave the app for long.
  EXPECT_FALSE(d[1].screen().RoomIDObject->activeSelf());
  EXPECT_FALSE(d[1].screen().InviteToJoinButtons[0]->activeSelf());
  EXPECT_EQ(d[1].client->BackgroundTimeout(), StaticStrings::roomDisconnectTimeout);
  EXPECT_TRUE(d[1].screen().CancelButton->activeSelf());
  // Either may start now: the creator's start control became usable when the other came.
  EXPECT_TRUE(d[0].screen().startButtonPrivate->Get<engine::Button>()->interactable);
}

INSTANTIATE_TEST_SUITE_P(Table, JoinByCode, ::testing::ValuesIn(kCodes),
                         [](const auto& test) { return std::string(test.param.name); });

TEST(PrivateRooms, AJoinThatFailsShowsTheJoinFailedWindow) {
  Devices d(3);
  NextCodeWillBe(d, 0, "4711");
  d.CreatePrivate(0, 500);
  ASSERT_TRUE(d.RunUntil([&] { return d[0].client->InRoom(); }, 2.0));
  // The room closes (its start is scheduled) after the third device looked it up.
  d.On(2, [&] {
    d[2].session().type = MyGameType::Private;
    d[2].session().JoinedByID = true;
    // The matchmaking screen is opened before the join, since the failure window checked at the
    // end belongs to it.
    d[2].screen().MatchPlayer(false);
  });
  d.On(0, [&] { d[0].manager().StartGame(); });
  // The closing has to reach the hub before the join is tried. The room still exists under its
  // name then, so the join fails because it is closed.
  d.RunFor(0.5);
  d.On(2, [&] { d[2].manager().JoinRoomByName("4711"); });
  d.RunFor(1.0);
  EXPECT_FALSE(d[2].client->InRoom());
  // `activeInHierarchy` asks more than the window's own flag: the objects above it must be active
  // as well, so that the player really sees it.
  EXPECT_TRUE(d[2].screen().FailedToJoinRoomWindow->activeInHierarchy());
}

TEST(PrivateRooms, StartedByBothAtOnceTheMatchLoadsOnceOnEach) {
  Devices d(2);
  NextCodeWillBe(d, 0, "5150");
  d.CreatePrivate(0, 500);
  ASSERT_TRUE(d.RunUntil([&] { return d[0].client->InRoom(); }, 2.0));
  // Joining by name goes past the code dialog, so the test sets the kind and `JoinedByID` itself
  // before the screen opens.
  d.On(1, [&] {
    d[1].session().type = MyGameType::Private;
    d[1].session().JoinedByID = true;
    d[1].manager().JoinRoomByName("5150");
    d[1].screen().MatchPlayer(false);
  });
  // Both must have counted each other before either presses start, because a start needs the
  // second player to be there.
  ASSERT_TRUE(d.RunUntil([&] { return d[0].session().currentPlayersCount == 2; }, 3.0));
  ASSERT_TRUE(d.RunUntil([&] { return d[1].session().currentPlayersCount == 2; }, 3.0));
  // Both press start: each loads on its own delayed start and then hears the other's event.
  d.On(0, [&] { d[0].screen().StartGamePrivate(); });
  d.On(1, [&] { d[1].screen().StartGamePrivate(); });
  // Runs a fixed time instead of stopping at the first load, so that a second one, from the
  // other's event, would be counted too.
  d.RunFor(6.0);
  EXPECT_EQ(d[0].matchLoads, 1);
  EXPECT_EQ(d[1].matchLoads, 1);
}

TEST(Departures, APublicHostLeavingHandsTheWaitToTheNextMaster) {
  Devices d(3);
  // Entering in turn makes device 1 the next in line, which is why it is the one expected to
  // become master.
  for (int i = 0; i < 3; ++i) {
    d.Search(i, MyGameMode::Classic, MyGameType::FourPlayer, 500);
    ASSERT_TRUE(d.RunUntil([&] { return d[i].client->InRoom(); }, 2.0));
  }
  ASSERT_TRUE(d.RunUntil([&] { return d[2].session().currentPlayersCount == 3; }, 3.0));
  d.On(0, [&] { d[0].screen().CancelWaitingForPlayer(); });
  ASSERT_TRUE(d.RunUntil([&] { return !d[0].client->InRoom(); }, 2.0));
  ASSERT_TRUE(d.RunUntil([&] { return d[1].client->IsMasterClient(); }, 2.0));
  const double handedOver = d.Now();
  // The host's slot is free again on the others, and the new master's wait fills it and the last.
  EXPECT_EQ(d[1].session().currentPlayersCount, 2);
  // The slots do not close up: the other player stays in slot 1 and the gap at slot 0 remains for
  // a bot. The bots therefore come as "_BOT0" and "_BOT2", on both devices.
  EXPECT_FALSE(d[1].session().opponentsIDs[0]);
  EXPECT_FALSE(d[1].screen().OppoAvatar[0]->activeSelf());
  ASSERT_TRUE(d.RunUntil([&] { return !d[1].client->CurrentRoom()->isOpen; }, 10.0));
  // The new master begins a full wait of its own at the handover and does not finish the rest of
  // the old one.
  EXPECT_NEAR(d.Now() - handedOver, StaticStrings::WaitTimeUntilStartWithBots, 0.1);
  ASSERT_TRUE(d.RunUntil([&] { return d[1].matchLoads == 1 && d[2].matchLoads == 1; }, 15.0));
  EXPECT_EQ(d[1].session().opponentsIDs[0], "_BOT0");
  EXPECT_EQ(d[1].session().opponentsIDs[2], "_BOT2");
  EXPECT_EQ(d[2].session().opponentsIDs[0], "_BOT0");
  EXPECT_EQ(d[2].session().opponentsIDs[1], d[1].id());
  EXPECT_EQ(d[2].session().opponentsIDs[2], "_BOT2");
  // The one who left is back in the lobby with nothing of the room in its session.
  EXPECT_EQ(d[0].matchLoads, 0);
  EXPECT_EQ(Filled(d[0].session()), 0);
  EXPECT_EQ(d[0].session().currentPlayersCount, 0);
  EXPECT_FALSE(d[0].session().roomOwner);
  EXPECT_FALSE(d[0].session().gameSceneStarted);
  EXPECT_TRUE(d.RunUntil([&] { return d[0].client->InLobby(); }, 2.0));
}

// Unlike a public room, a private one does not pass to the next master. When its host goes, the
// others leave too and are shown the failure window, with their slots emptied and no match loaded.
TEST(Departures, APrivateHostLeavingSendsEveryoneOut) {
  Devices d(3);
  NextCodeWillBe(d, 0, "2468");
  d.CreatePrivate(0, 500);
  ASSERT_TRUE(d.RunUntil([&] { return d[0].client->InRoom(); }, 2.0));
  for (int i = 1; i < 3; ++i)
    d.On(i, [&, i] {
      d[i].session().type = MyGameType::Private;
      d[i].session().JoinedByID = true;
      d[i].manager().JoinRoomByName("2468");
      d[i].screen().MatchPlayer(false);
    });
  ASSERT_TRUE(d.RunUntil([&] { return d[0].session().currentPlayersCount == 3; }, 3.0));
  d.On(0, [&] { d[0].screen().CancelWaitingForPlayer(); });
  ASSERT_TRUE(d.RunUntil([&] { return !d[1].client->InRoom() && !d[2].client->InRoom(); }, 3.0));
  d.RunFor(1.0);  // the service confirms the leave
  for (int i = 1; i < 3; ++i) {
    EXPECT_TRUE(d[i].screen().FailedToJoinRoomWindow->activeInHierarchy());
    EXPECT_EQ(Filled(d[i].session()), 0);
    EXPECT_EQ(d[i].matchLoads, 0);
  }
}

TEST(Departures, APlayerLeavingBeforeItsRecordArrivedLeavesTheCountAsItWas) {
  // Without link delay the leave is quick enough to come in before the record of the leaver has
  // been read.
  Devices d(2, 0.0);
  d.Search(0, MyGameMode::Classic, MyGameType::FourPlayer, 500);
  ASSERT_TRUE(d.RunUntil([&] { return d[0].client->InRoom(); }, 2.0));
  d.Search(1, MyGameMode::Classic, MyGameType::FourPlayer, 500);
  // The second device leaves the moment the master hears of it, before its record is read.
  ASSERT_TRUE(d.RunUntil([&] { return d[0].session().opponentsIDs[0].has_value(); }, 2.0));
  // This is the state the test is about: the id stands in the slot, but the player is not counted
  // yet. If the record had come already, the rest would prove nothing.
  ASSERT_EQ(d[0].session().currentPlayersCount, 1);
  d.On(1, [&] { d[1].manager().LeaveRoom(); });
  d.RunFor(2.0);
  // Taking off a player that was never counted would give 0, and a record arriving late could give
  // 2. The count must stay at 1, the device itself.
  EXPECT_EQ(d[0].session().currentPlayersCount, 1);
  EXPECT_FALSE(d[0].session().opponentsIDs[0]);
}

TEST(Background, APublicSearchThatGoesToTheBackgroundIsDroppedAndSignsInAgain) {
  Devices d(2);
  d.Search(0, MyGameMode::Classic, MyGameType::TwoPlayer, 500);
  ASSERT_TRUE(d.RunUntil([&] { return d[0].client->InRoom(); }, 2.0));
  EXPECT_EQ(d[0].client->BackgroundTimeout(), StaticStrings::roomDisconnectTimeout);
  // Kept now, because the second sign-in replaces the start result that the id is read from.
  const std::string id = d[0].id();
  d.On(0, [&] { d[0].client->SetInBackground(true); });
  // Two seconds outlast the time-out of a public search, so the connection is dropped while the
  // device is still in the background.
  d.RunFor(2.0);
  EXPECT_FALSE(d[0].client->IsConnected());
  EXPECT_EQ(Filled(d[0].session()), 0);
  // Back in the foreground: the same player signs in again and reaches the menu.
  d.On(0, [&] { d[0].client->SetInBackground(false); });
  // The menu alone would not prove a new sign-in, so the second start answer is awaited as well.
  ASSERT_TRUE(d.RunUntil([&] { return d[0].starts == 2 && d[0].inMenu(); }, 20.0));
  EXPECT_EQ(d[0].started->error, "");
  EXPECT_EQ(d[0].id(), id);
  EXPECT_TRUE(d[0].client->InLobby());
  ASSERT_NE(d[0].session().onlineManager, nullptr);
}

}  // namespace
}  // namespace kestrova

namespace kestrova {
namespace {

using testing::Devices;

// Presses a button of device 0 between frames and tells whether the press was taken; a button that
// is not usable gives false. The short run afterwards lets the effects show before the caller
// checks them.
bool Pressed(Devices& d, std::string_view name) {
  bool pressed = false;
  d.On(0, [&] { pressed = PressButton(d[0].app->engine(), name); });
  d.RunFor(0.05);
  return pressed;
}

// Null when no object of that name is found. The callers use the result directly, so the name must
// be one that the menu has.
engine::Button* ButtonOf(Devices& d, std::string_view name) {
  auto* object = d[0].app->engine().Find(name);
  return object ? object->Get<engine::Button>() : nullptr;
}

TEST(Configuration, OpensAtTheFirstStakeAndRuleSetAndStopsAtTheEnds) {
  Devices d(1);
  auto& s = d[0].session();
  // Values that the screen does not open with, so the checks below pass only if opening it really
  // resets the rule set and the stake.
  s.mode = MyGameMode::Master;
  s.payoutCoins = 77;
  ASSERT_TRUE(d[0].app->engine().Find("OnlineEntries")->activeSelf());
  ASSERT_TRUE(Pressed(d, "FourPlayersOnline"));
  EXPECT_EQ(s.type, MyGameType::FourPlayer);
  EXPECT_EQ(s.payoutCoins, 500);
  EXPECT_EQ(s.mode, MyGameMode::Classic);
  EXPECT_EQ(d[0].app->engine().Find("ConfigTitle")->Get<engine::Text>()->text, "Four Players");
  EXPECT_FALSE(d[0].app->engine().Find("PrivateRoomJoin")->activeSelf());
  EXPECT_FALSE(ButtonOf(d, "DecreaseBid")->interactable);
  EXPECT_FALSE(Pressed(d, "DecreaseBid"));
  // Seven steps lead from 500 to 5,000,000, so there are eight stakes. A change to the list of
  // stakes changes this number.
  for (int i = 0; i < 7; ++i) EXPECT_TRUE(Pressed(d, "IncreaseBid"));
  EXPECT_EQ(s.payoutCoins, 5000000);
  EXPECT_EQ(d[0].app->engine().Find("BidText")->Get<engine::Text>()->text, "5M");
  EXPECT_FALSE(Pressed(d, "IncreaseBid"));
  EXPECT_EQ(s.payoutCoins, 5000000);
  // The toggle of the second rule set picks Quick; reopening starts over.
  auto* quick = d[0].app->engine().Find("ModeQuick")->Find("Toggle")->Get<engine::Toggle>();
  d.On(0, [&] { quick->SetIsOn(true); });
  EXPECT_EQ(s.mode, MyGameMode::Quick);
  ASSERT_TRUE(Pressed(d, "ConfigBack"));
  // Opens the same screen by another entry. The Quick rule set chosen before must be gone, and the
  // title, the button's label and the join entry must be those of a private room.
  ASSERT_TRUE(Pressed(d, "PrivateRoom"));
  EXPECT_EQ(s.mode, MyGameMode::Classic);
  EXPECT_EQ(s.payoutCoins, 500);
  EXPECT_EQ(d[0].app->engine().Find("ConfigTitle")->Get<engine::Text>()->text, "Private Room");
  EXPECT_EQ(d[0].app->engine().Find("ConfigPlay")->Find("Label")->Get<engine::Text>()->text,
            "CREATE CODE");
  EXPECT_TRUE(d[0].app->engine().Find("PrivateRoomJoin")->activeSelf());
}

TEST(Configuration, AStakeAboveTheBalanceShowsTheDialogAndSearchesNothing) {
  Devices d(1);
  // The screen opens at a stake of 500, so 400 coins are too few without any further step.
  d[0].session().myPlayerData = MyPlayerData(MyPlayerData::Map{{MyPlayerData::Coins, "400"}});
  ASSERT_TRUE(Pressed(d, "TwoPlayersOnline"));
  ASSERT_TRUE(Pressed(d, "ConfigPlay"));
  // Gives a search that was started by mistake time to reach the hub, where it would show as a
  // room.
  d.RunFor(2.0);
  EXPECT_TRUE(d[0].app->engine().Resolve(d[0].session().dialog)->activeSelf());
  EXPECT_FALSE(d[0].client->InRoom());
  EXPECT_TRUE(d.hub().Rooms().empty());
  EXPECT_FALSE(d[0].screen().matchPlayersCanvas->activeSelf());
}

TEST(Configuration, TheCodeDialogWantsFourCharacters) {
  Devices d(1);
  ASSERT_TRUE(Pressed(d, "PrivateRoom"));
  ASSERT_TRUE(Pressed(d, "PrivateRoomJoin"));
  auto* field = d[0].app->engine().Find("CodeInput")->Get<engine::InputField>();
  auto* hint = d[0].app->engine().Find("CodeTooShort");
  EXPECT_FALSE(ButtonOf(d, "JoinByCode")->interactable);
  // Three characters show the hint and leave the button unusable, the fourth reverses both.
  d.On(0, [&] { field->SetText("123"); });
  EXPECT_TRUE(hint->activeSelf());
  EXPECT_FALSE(ButtonOf(d, "JoinByCode")->interactable);
  d.On(0, [&] { field->SetText("1234"); });
  EXPECT_FALSE(hint->activeSelf());
  EXPECT_TRUE(ButtonOf(d, "JoinByCode")->interactable);
}

TEST(MatchmakingScreen, ShowsTheSeatsOfItsKindAndSharesTheCode) {
  Devices d(1);
  // A two-player search waits on one seat only.
  d.Search(0, MyGameMode::Classic, MyGameType::TwoPlayer, 500);
  auto& screen = d[0].screen();
  EXPECT_TRUE(screen.OppoProgressBar[0]->activeSelf());
  EXPECT_FALSE(screen.OppoProgressBar[1]->activeSelf());
  EXPECT_FALSE(screen.OppoProgressBar[2]->activeSelf());
  EXPECT_FALSE(screen.InviteToJoinButtons[0]->activeSelf());
  // Cancelling with nobody else in: out of the room after 3 s, the long time-out again.
  ASSERT_TRUE(d.RunUntil([&] { return d[0].client->InRoom(); }, 2.0));
  // Leaving takes 3 s, less than the 5 s after which the master would close the room for bots, so
  // the two do not meet here.
  d.On(0, [&] { screen.cancelMatching(); });
  EXPECT_FALSE(screen.cancelGameButton->activeSelf());
  // The two runs bracket the delay: still in the room after 2.9 s, out of it after 3.4 s.
  d.RunFor(2.9);
  EXPECT_TRUE(d[0].client->InRoom());
  d.RunFor(0.5);
  EXPECT_FALSE(d[0].client->InRoom());
  EXPECT_FALSE(screen.matchPlayersCanvas->activeSelf());
  EXPECT_EQ(d[0].client->BackgroundTimeout(), StaticStrings::roomDisconnectTimeoutLong);

  NextCodeWillBe(d, 0, "4711");
  d.CreatePrivate(0, 500);
  ASSERT_TRUE(d.RunUntil([&] { return d[0].client->InRoom(); }, 2.0));
  // The creator of a private room can invite on each seat, whereas the public search above showed
  // no invitation.
  for (auto* invite : screen.InviteToJoinButtons) EXPECT_TRUE(invite->activeSelf());
  d.On(0, [&] { screen.ShareCode(); });
  EXPECT_EQ(screen.lastShared,
            "Join me in Kestrova. My PRIVATE ROOM CODE is: 4711\n\n"
            "Download Kestrova from: " +
                StaticStrings::StorePageLink());
}

}  // namespace
}  // namespace kestrova
