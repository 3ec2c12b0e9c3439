// The session of a device, the services it is given or starts without, the constant tables, the
// installation settings and the seat record.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "core/app.h"
#include "core/game_manager.h"
#include "core/player_object.h"
#include "core/settings.h"
#include "core/static_strings.h"
#include "platform/services/offline_room.h"

namespace kestrova {
namespace {

// Instance() answers for whichever app is current while the object returned by MakeCurrent()
// lives. The pointers are compared after both scopes have ended, which works because each session
// belongs to its App, and both apps live to the end of the test.
TEST(Session, OnePerAppAndTheSameOnEveryCall) {
  App first, second;
  GameManagerController* a = nullptr;
  {
    auto scope = first.MakeCurrent();
    a = &GameManagerController::Instance();
    EXPECT_EQ(&GameManagerController::Instance(), a);
    EXPECT_EQ(a, &first.session());
  }
  GameManagerController* b = nullptr;
  {
    auto scope = second.MakeCurrent();
    b = &GameManagerController::Instance();
  }
  EXPECT_NE(a, b);
  EXPECT_EQ(b, &second.session());

  // Inside a frame the running app is current; a write through one app stays in its session.
  GameManagerController* seenInFrame = nullptr;
  // Post only queues the closure; it runs inside the Tick below. No scope is held here, so
  // Instance() resolves only because the app makes itself current for the frame. The closure
  // captures locals by reference, so it has to run before the test returns.
  second.engine().Post([&] {
    seenInFrame = &GameManagerController::Instance();
    GameManagerController::Instance().requiredPlayers = 2;
  });
  second.Tick(0.1);
  EXPECT_EQ(seenInFrame, b);
  EXPECT_EQ(b->requiredPlayers, 2);
  // 4 is the initial value of requiredPlayers, so the 2 written through the second app did not
  // reach the first.
  EXPECT_EQ(a->requiredPlayers, 4);
}

TEST(Session, StartsWithTheInitialValuesOfItsFields) {
  App app;
  auto scope = app.MakeCurrent();
  const auto& s = GameManagerController::Instance();
  EXPECT_EQ(s.mode, MyGameMode::Classic);
  EXPECT_EQ(s.type, MyGameType::TwoPlayer);
  EXPECT_EQ(s.requiredPlayers, 4);
  EXPECT_EQ(s.payoutCoins, 15000000);
  EXPECT_FALSE(s.needToKillOpponentToEnterHome);
  EXPECT_FLOAT_EQ(s.playerTime, 20.0f);
  EXPECT_FALSE(s.offlineMode);
  EXPECT_FALSE(s.privateRoomID);
  EXPECT_FALSE(s.JoinedByID);
  EXPECT_EQ(s.invitationID, "");
  EXPECT_FALSE(s.challengedFriendID);
  EXPECT_FALSE(s.gameSceneStarted);
  // The slots are optionals, as the search for std::nullopt in the reset test shows. The check is
  // therefore for absence, whereas invitationID above starts as a present but empty text.
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_FALSE(s.opponentsIDs[i]);
    EXPECT_FALSE(s.opponentsNames[i]);
    EXPECT_FALSE(s.opponentsAvatars[i]);
  }
  EXPECT_FALSE(s.nameMy);
  EXPECT_FALSE(s.avatarMy);
  EXPECT_FALSE(s.myPlayerData.loaded());
  EXPECT_TRUE(s.playerObjects.empty());
  EXPECT_EQ(s.currentPlayer, nullptr);
  EXPECT_EQ(s.myPlayerIndex, 0);
  EXPECT_EQ(s.firstPlayerInGame, 0);
  EXPECT_EQ(s.currentPlayersCount, 0);
  // The ready count starts at 1 while currentPlayersCount starts at 0. resetAllData has to return
  // to this same pair, not to two zeros.
  EXPECT_EQ(s.readyPlayersCount, 1);
  EXPECT_FALSE(s.roomOwner);
  EXPECT_FALSE(s.opponentDisconnected);
  EXPECT_EQ(s.miniGame, nullptr);
  EXPECT_TRUE(s.botDiceValues.empty());
  EXPECT_TRUE(s.botDelays.empty());
  EXPECT_FALSE(s.readyToAnimateCoins);
}

// The setup gives each field a value that differs from its initial one, such as requiredPlayers 2
// instead of 4. Without that, a kept field could not be told from one put back to its default. A
// field newly added to the session belongs in one of the two groups of checks after the reset.
TEST(Session, ResetLeavesTheMatchButKeepsConfigurationRecordScriptAndSeats) {
  App app;
  auto& s = app.session();
  // A session in the middle of a four-player Quick match.
  s.mode = MyGameMode::Quick;
  s.type = MyGameType::FourPlayer;
  s.requiredPlayers = 2;
  s.payoutCoins = 2000;
  s.needToKillOpponentToEnterHome = true;
  s.myPlayerData = MyPlayerData(MyPlayerData::Map{{"Coins", "700"}});
  s.botDiceValues = {6, 1, 3};
  s.botDelays = {1.5f, 2.f};
  s.playerObjects = {std::make_shared<PlayerObject>("me", "A1", ""),
                     std::make_shared<PlayerObject>("bot", "_BOT0", "")};
  // currentPlayer shares ownership with the second seat, so the check after the reset compares
  // object identity and would fail if the seats were copied or rebuilt.
  s.currentPlayer = s.playerObjects[1];
  s.opponentsIDs = {"_BOT0", "B2", "C3"};
  s.opponentsNames = {"bot", "b", "c"};
  s.opponentsAvatars = {"avatar1", "avatar2", "avatar3"};
  s.readyPlayersCount = 4;
  s.currentPlayersCount = 4;
  s.gameSceneStarted = true;
  s.readyToAnimateCoins = true;
  s.opponentDisconnected = true;
  s.offlineMode = true;

  s.resetAllData();

  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_FALSE(s.opponentsIDs[i]) << i;
    EXPECT_FALSE(s.opponentsNames[i]) << i;
    EXPECT_FALSE(s.opponentsAvatars[i]) << i;
  }
  EXPECT_EQ(s.readyPlayersCount, 1);
  EXPECT_EQ(s.currentPlayersCount, 0);
  EXPECT_FALSE(s.gameSceneStarted);
  EXPECT_FALSE(s.readyToAnimateCoins);
  EXPECT_FALSE(s.opponentDisconnected);
  EXPECT_FALSE(s.offlineMode);

  EXPECT_EQ(s.mode, MyGameMode::Quick);
  EXPECT_EQ(s.type, MyGameType::FourPlayer);
  EXPECT_EQ(s.requiredPlayers, 2);
  EXPECT_EQ(s.payoutCoins, 2000);
  EXPECT_TRUE(s.needToKillOpponentToEnterHome);
  EXPECT_EQ(s.myPlayerData.GetCoins(), 700);
  EXPECT_EQ(s.botDiceValues, (std::vector<std::int32_t>{6, 1, 3}));
  EXPECT_EQ(s.botDelays, (std::vector<float>{1.5f, 2.f}));
  // This stops the test on a wrong size because the next line indexes seat 1.
  ASSERT_EQ(s.playerObjects.size(), 2u);
  EXPECT_EQ(s.currentPlayer, s.playerObjects[1]);

  // The next matchmaking finds slot 0 free first.
  const auto freeSlot = std::find(s.opponentsIDs.begin(), s.opponentsIDs.end(), std::nullopt);
  // The setup filled all three slots, so a reset that left them alone would make the search return
  // end(). One that cleared only a later slot would also fail, since the first match must be slot
  // 0.
  EXPECT_EQ(freeSlot, s.opponentsIDs.begin());
}

// With no factories given, the room still exists and takes its player name from Options::playerId.
// Connecting and raising events answer false instead of failing harder, while the backend is a
// null pointer that callers have to check for.
TEST(AppServices, WithoutChoicesTheDeviceIsInNoRoomUnderItsPlayerId) {
  App app(App::Options{.playerId = "0123456789ABCDEF"});
  auto& room = app.room();
  EXPECT_EQ(room.LocalPlayerName(), "0123456789ABCDEF");
  EXPECT_FALSE(room.ConnectUsingSettings("1.0"));
  EXPECT_FALSE(room.RaiseEvent(51, services::EventContent::Text("0;0;3")));
  EXPECT_FALSE(room.InRoom());
  EXPECT_EQ(app.backend(), nullptr);
  app.notifications().ClearAll();  // there is a facility to ask, even if it holds nothing
}

TEST(AppServices, EachChosenServiceIsMadeOnTheAppsOwnEngine) {
  std::vector<engine::Engine*> engines;
  services::RoomService* madeRoom = nullptr;
  services::LocalNotifications* madeNotifications = nullptr;
  App::Services chosen;
  chosen.room = [&](engine::Engine& e) {
    engines.push_back(&e);
    auto room = std::make_unique<services::OfflineRoom>("chosen");
    // The raw pointer is taken before ownership passes to the App. It serves only to check later
    // that app.room() is this very object and not another room.
    madeRoom = room.get();
    return room;
  };
  chosen.backend = [&](engine::Engine& e) {
    engines.push_back(&e);
    // The factory may return an empty pointer. Its engine is recorded all the same, which is why
    // three entries are expected below.
    return std::shared_ptr<services::BackendService>();
  };
  chosen.notifications = [&](engine::Engine& e) {
    engines.push_back(&e);
    auto notifications = std::make_unique<services::NullNotifications>();
    madeNotifications = notifications.get();
    return notifications;
  };
  App app(App::Options{.playerId = "ignored"}, chosen);
  // Three equal addresses show that each factory ran exactly once and on this app's engine. They
  // say nothing about the order of the calls, since the entries are identical.
  EXPECT_EQ(engines, (std::vector<engine::Engine*>{&app.engine(), &app.engine(), &app.engine()}));
  EXPECT_EQ(&app.room(), madeRoom);
  // The name comes from the chosen room and not from Options::playerId, which only names the room
  // made by default.
  EXPECT_EQ(app.room().LocalPlayerName(), "chosen");
  EXPECT_EQ(&app.notifications(), madeNotifications);
}

// The numbers and the names are both pinned, so reordering the enumerators or renaming one shows
// up here.
TEST(Enumerations, ValuesAndRoomPropertyNames) {
  EXPECT_EQ(static_cast<int>(MyGameMode::Master), 1);
  EXPECT_EQ(static_cast<int>(MyGameType::Private), 2);
  EXPECT_EQ(Name(MyGameMode::Quick), "Quick");
  EXPECT_EQ(Name(MyGameType::FourPlayer), "FourPlayer");
}

TEST(Constants, StakesAndTheirTextsGoTogether) {
  // The two arrays are matched by index, entry 7 being 5000000 and "5M". Adding a stake without
  // its text stops the compilation.
  static_assert(StaticStrings::bidValues.size() == StaticStrings::bidValuesStrings.size());
  EXPECT_EQ(StaticStrings::bidValues.size(), 8u);
  EXPECT_TRUE(std::is_sorted(StaticStrings::bidValues.begin(), StaticStrings::bidValues.end()));
  EXPECT_EQ(StaticStrings::bidValues[7], 5000000);
  EXPECT_EQ(StaticStrings::bidValuesStrings[7], "5M");
  // Fixed texts, not computed: 2000 is not shortened while 10000 is.
  EXPECT_EQ(StaticStrings::bidValuesStrings[1], "2000");
  EXPECT_EQ(StaticStrings::bidValuesStrings[2], "10k");
}

TEST(Constants, ShopPacks) {
  ASSERT_EQ(StaticStrings::chatNames.size(), 6u);
  ASSERT_EQ(StaticStrings::chatPrices.size(), 6u);
  ASSERT_EQ(StaticStrings::chatMessagesExtended.size(), 6u);
  // The set spans all packs, so a phrase repeated in two different packs also brings the total
  // below 6 * 6 = 36.
  std::set<std::string_view> phrases;
  for (const auto& pack : StaticStrings::chatMessagesExtended)
    for (const auto phrase : pack) {
      EXPECT_FALSE(phrase.empty());
      phrases.insert(phrase);
    }
  EXPECT_EQ(phrases.size(), 36u);  // six distinct phrases in every pack
  EXPECT_EQ(StaticStrings::chatNames[5], "Talking");
  EXPECT_EQ(StaticStrings::chatPrices[5], 250000);
  EXPECT_EQ(StaticStrings::chatMessagesExtended[5][5], "Of course");
  EXPECT_EQ(StaticStrings::emojisPrices.size(), 5u);
  EXPECT_EQ(StaticStrings::animEmojisPrices.size(), 4u);
  EXPECT_EQ(StaticStrings::chatMessages.size(), 18u);
  EXPECT_EQ(StaticStrings::chatMessages[0], "Please don't kill");
  EXPECT_EQ(StaticStrings::chatMessages[17], "Nice move");
}

// The odd spelling "Requestes" is part of the stored key. Correcting it would make the app look
// under a new name and miss the choice already saved on a device.
TEST(Constants, PreferenceKeysOtherDevicesAlreadyStore) {
  EXPECT_EQ(StaticStrings::SoundsKey, "EnableSounds");
  EXPECT_EQ(StaticStrings::VibrationsKey, "EnableVibrations");
  EXPECT_EQ(StaticStrings::NotificationsKey, "EnableNotifications");
  EXPECT_EQ(StaticStrings::FriendsRequestesKey, "EnableFriendsRequestes");
  EXPECT_EQ(StaticStrings::PrivateRoomKey, "EnablePrivateRoomRequestes");
}

// Accepts 32 hexadecimal digits and 4 dashes, 36 characters in all, in groups of 8, 4, 4, 4 and
// 12. Letters may be of either case, and braces around the text are refused by the length check.
bool IsGuid(const std::string& s) {
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    // A dash position needs exactly '-', and any other position a hex digit. The cast matters
    // because isxdigit is undefined for a negative char.
    if (dash ? s[i] != '-' : !std::isxdigit(static_cast<unsigned char>(s[i]))) return false;
  }
  return true;
}

TEST(Constants, DefaultIdentifiersHaveTheirForms) {
  const Settings defaults;
  EXPECT_EQ(defaults.androidPackageName.size(), 39u);
  EXPECT_EQ(defaults.backendTitleId.size(), 5u);
  EXPECT_TRUE(std::all_of(defaults.backendTitleId.begin(), defaults.backendTitleId.end(),
                          [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); }));
  EXPECT_TRUE(IsGuid(defaults.roomServiceAppId));
  EXPECT_TRUE(IsGuid(defaults.chatServiceAppId));
  EXPECT_EQ(defaults.addCoinsHackString.size(), 14u);
}

// The link is the prefix followed directly by the package name, so the prefix has to bring its own
// separator, here the final slash.
TEST(Constants, StorePageLinkFollowsTheConfiguredSettings) {
  Settings custom;
  custom.storePagePrefix = "https://store.example/app/";
  custom.androidPackageName = "org.example.game";
  StaticStrings::Configure(custom);
  EXPECT_EQ(StaticStrings::StorePageLink(), "https://store.example/app/org.example.game");
  EXPECT_EQ(StaticStrings::AndroidPackageName(), "org.example.game");
  // Configure changes state shared by the whole process. Putting the defaults back keeps the
  // custom values out of tests that run later.
  StaticStrings::Configure(Settings{});
  EXPECT_EQ(StaticStrings::addCoinsHackString(), Settings{}.addCoinsHackString);
}

// The member pointer lets one test body read whichever text setting a row is about.
struct SettingsCase {
  const char* name;
  const char* text;
  std::string Settings::*field;
  const char* value;
  std::vector<const char*> problems;  // parts of the report, one per bad line
};

class SettingsText : public ::testing::TestWithParam<SettingsCase> {};

TEST_P(SettingsText, ReadsWhatItCanAndReportsTheRest) {
  const auto& c = GetParam();
  // Starting from a leftover text shows that FromText overwrites the report even when it has
  // nothing to report.
  std::string error = "stale";
  const Settings s = Settings::FromText(c.text, &error);
  EXPECT_EQ(s.*(c.field), c.value);
  if (c.problems.empty()) {
    EXPECT_EQ(error, "");
  }
  for (const char* p : c.problems)
    EXPECT_NE(error.find(p), std::string::npos) << p << " in " << error;
  // Each problem ends with one newline, so counting them catches extra reports that the substring
  // search above would not notice.
  EXPECT_EQ(static_cast<std::size_t>(std::count(error.begin(), error.end(), '\n')),
            c.problems.size());
}

const SettingsCase kSettings[] = {
    {"EmptyGivesDefaults", "", &Settings::backendTitleId, "4E5A1", {}},
    {"Override", "backend_title_id = 9F00C\n", &Settings::backendTitleId, "9F00C", {}},
    {"BlanksCommentsAndCarriageReturns",
     "# installation\r\n\r\n   room_service_app_id\t=  abc  \r\n",
     &Settings::roomServiceAppId,
     "abc",
     {}},
    {"ValueMayHoldEquals",
     "store_page_prefix = https://x/?id=\n",
     &Settings::storePagePrefix,
     "https://x/?id=",
     {}},
    {"LaterLineWins",
     "token_secret = one\ntoken_secret = two\n",
     &Settings::tokenSecret,
     "two",
     {}},
    {"LineWithoutEquals",
     "backend_title_id = 12345\njust words\n",
     &Settings::backendTitleId,
     "12345",
     {"line 2: expected key = value"}},
    {"UnknownKeyLeavesDefaults",
     "backend_titel_id = 12345\nchat_service_app_id = x\n",
     &Settings::backendTitleId,
     "4E5A1",
     {"line 1: unknown setting 'backend_titel_id'"}},
};
// The case names become test names, so they have to be unique and made of letters, digits or
// underscores.
INSTANTIATE_TEST_SUITE_P(Settings, SettingsText, ::testing::ValuesIn(kSettings),
                         [](const auto& tc) { return std::string(tc.param.name); });

TEST(SettingsFile, MissingFileGivesDefaultsWithoutError) {
  std::string error = "stale";
  const Settings s =
      Settings::Load(std::filesystem::path(::testing::TempDir()) / "no-such-settings.conf", &error);
  // A file that does not exist is a normal start, not a problem, so the report is emptied as it is
  // for a text without bad lines.
  EXPECT_EQ(error, "");
  EXPECT_EQ(s.backendTitleId, Settings{}.backendTitleId);
}

struct SeatCase {
  const char* name;
  const char* id;
  bool bot;
};
class Seats : public ::testing::TestWithParam<SeatCase> {};

// isBot is derived from the id alone, and the id itself is kept unchanged. The constructor takes
// name, id and avatar in that order, all three being texts that the compiler cannot tell apart if
// swapped.
TEST_P(Seats, ComputerSeatExactlyWhenTheIdHoldsTheMarker) {
  const PlayerObject seat("Name", GetParam().id, "avatar3");
  EXPECT_EQ(seat.isBot, GetParam().bot);
  EXPECT_EQ(seat.id, GetParam().id);
  EXPECT_EQ(seat.name, "Name");
  EXPECT_EQ(seat.avatar, "avatar3");
  EXPECT_FALSE(seat.canEnterHome);
  EXPECT_EQ(seat.finishedPawns, 0);
  EXPECT_FALSE(seat.data.loaded());
  EXPECT_EQ(seat.dice, nullptr);
}

// The marker is "_BOT", matched anywhere in the id and with its case: "x_BOTy" counts, "_bot1" and
// "BOT1" do not.
const SeatCase kSeats[] = {
    {"BotOfSlotTwo", "_BOT2", true},          {"MarkerInside", "x_BOTy", true},
    {"BackendId", "4F2A9C01B7D3E655", false}, {"LowerCase", "_bot1", false},
    {"NoUnderscore", "BOT1", false},          {"Empty", "", false},
};
INSTANTIATE_TEST_SUITE_P(PlayerObject, Seats, ::testing::ValuesIn(kSeats),
                         [](const auto& tc) { return std::string(tc.param.name); });

TEST(BotRecord, ValuesInTheirRangesAndReproducible) {
  struct Bounds {
    const char* key;
    std::int64_t min, max, step;
  };
  // Earnings and coins are drawn in whole hundreds, so earnings run from 1000000 to 4999900 and
  // coins from 100 to 999900. The step of 100 checks that no other amounts appear.
  const Bounds bounds[] = {
      {MyPlayerData::GamesPlayed, 500, 999, 1},
      {MyPlayerData::TwoPlayerWins, 1, 249, 1},
      {MyPlayerData::FourPlayerWins, 1, 249, 1},
      {MyPlayerData::TotalEarnings, 100 * 10000, 100 * 49999, 100},
      {MyPlayerData::Coins, 100, 100 * 9999, 100},
  };
  // The fixed seed makes every run draw the same records. With 3000 of them, a range of 249 values
  // gets about 12 draws per value and one of 500 about 6, enough for the checks on both ends
  // below.
  engine::Random random(11);
  std::map<std::string, std::pair<std::int64_t, std::int64_t>> seen;  // lowest, highest
  for (int i = 0; i < 3000; ++i) {
    const MyPlayerData record = PlayerObject::MakeBotRecord(random);
    // Together with the five keys looked up in the loop, this proves that the record holds those
    // keys and no others.
    ASSERT_EQ(record.data()->size(), 5u);
    for (const auto& b : bounds) {
      const auto value = ParseInt32(*record.Value(b.key));
      ASSERT_TRUE(value) << b.key;
      ASSERT_GE(*value, b.min) << b.key;
      ASSERT_LE(*value, b.max) << b.key;
      ASSERT_EQ(*value % b.step, 0) << b.key;
      // The first record sets both ends to its value; later ones find the existing entry, which
      // the next two lines widen. The conversion to std::int64_t is there because std::min and
      // std::max need both arguments of one type.
      auto [it, fresh] = seen.try_emplace(b.key, *value, *value);
      it->second.first = std::min(it->second.first, std::int64_t{*value});
      it->second.second = std::max(it->second.second, std::int64_t{*value});
    }
    // The getters return optionals, so this asks whether each text could be read, not whether the
    // amount is above zero.
    ASSERT_TRUE(record.GetPlayedGamesCount() && record.GetTotalEarnings() && record.GetCoins());
  }
  // Both ends of the small ranges are reached.
  EXPECT_EQ(seen[MyPlayerData::TwoPlayerWins].first, 1);
  EXPECT_EQ(seen[MyPlayerData::TwoPlayerWins].second, 249);
  EXPECT_EQ(seen[MyPlayerData::GamesPlayed].first, 500);
  EXPECT_EQ(seen[MyPlayerData::GamesPlayed].second, 999);

  engine::Random a(5), b(5);
  // Equal seeds have to give equal records, so MakeBotRecord may draw on nothing but the generator
  // passed to it.
  EXPECT_EQ(PlayerObject::MakeBotRecord(a).data(), PlayerObject::MakeBotRecord(b).data());
}

}  // namespace
}  // namespace kestrova
