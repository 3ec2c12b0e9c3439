// The menu's offline path on one device with a backend store: tables, the not-enough-coins
// dialog, the back key, the settings window, the rating prompt, the start-up and screenshots.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "account/preferences.h"
#include "apps/common/data_folder.h"
#include "core/static_strings.h"
#include "economy/coin_counter.h"
#include "economy/coins.h"
#include "match/game_gui.h"
#include "match/match_scene.h"
#include "match/scripted_human.h"
#include "menu/offline_run.h"
#include "menu_fixture.h"
#include "platform/services/offline_room.h"
#include "rules/ludo_pawn.h"
#include "server/backend/backend_store.h"
#include "server/backend/token_secret.h"
#include "social/friends_menu.h"
#include "social/social_features.h"
#include "tests/game_social/fake_social_network.h"

namespace kestrova {
namespace {

// The process id in the name keeps test programs that run at the same time apart. A test that
// stops early at an ASSERT leaves its folder behind, so the folder is emptied before use. Asking
// twice for one tag in the same process wipes the first folder, so tests that run side by side
// need different tags.
std::filesystem::path TempDir(const std::string& tag) {
  const auto dir = std::filesystem::temp_directory_path() /
                   ("kestrova-menu-" + tag + "-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

// Reads the session's copy of the record, not the store. A record without a coin value gives -1,
// which no expectation here uses, so a missing balance fails a comparison instead of passing as 0.
std::int32_t Coins(MenuFixture& f) {
  return f.session().myPlayerData.GetCoins().value_or(-1);
}

// Plays the loaded match with the local seat tapped by a ScriptedHuman until the results window
// opens (or an hour of play has passed).
GameGUIController* PlayToResults(MenuFixture& f) {
  // The match scene must already be loaded, because the result of Find is used unchecked. The
  // pointer belongs to that scene, so callers fetch a new one for every match.
  auto* gui = f.engine().Find("GameGui")->Get<GameGUIController>();
  EXPECT_TRUE(ScriptedHuman::Attach(f.engine(), 0.4));
  // 14400 steps of 0.25 s make 3600 s on the simulated clock. The loop can also end with the
  // window still closed, so callers check FinishWindowActive themselves.
  for (int i = 0; i < 3600 * 4 && !gui->FinishWindowActive; ++i) f.engine().RunFor(0.25);
  return gui;
}

TEST(OfflinePath, ATableMatchPlaysToTheResultsAndTheMenuShowsTheNewBalanceEachTime) {
  MenuFixture f;
  ASSERT_TRUE(f.started && f.started->signedIn) << (f.started ? f.started->error : "no answer");
  ASSERT_EQ(f.engine().sceneName(), kMenuSceneName);
  ASSERT_EQ(Coins(f), 5000);                        // a new device account
  EXPECT_EQ(f.TextOf("CoinsText")->text, "5 000");  // from the first frame on

  // The second round starts from the balance the first one left, in a menu that was loaded again
  // after a match. That shows the result does not depend on a fresh start.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::int32_t before = Coins(f);
    ASSERT_TRUE(f.Press("PlayOffline"));
    EXPECT_TRUE(f.Shown("TablesCanvas"));
    EXPECT_FALSE(f.Shown("MenuCanvas"));
    ASSERT_TRUE(f.Press(TableButtonName(2)));
    ASSERT_EQ(f.engine().sceneName(), kGameSceneName);
    EXPECT_EQ(Coins(f), before - 500);  // the stake is taken when the match opens

    auto* gui = PlayToResults(f);
    ASSERT_TRUE(gui->FinishWindowActive);
    ASSERT_EQ(gui->playersFinished.size(), 2u);
    // The winner is read before Exit is pressed, because the list of finished players belongs to
    // the match and Exit loads the menu in its place.
    const bool won = gui->playersFinished.front()->id == gui->myId;
    EXPECT_TRUE(f.Shown("GameFinishWindow"));
    EXPECT_TRUE(f.Shown("Row0"));
    EXPECT_TRUE(f.Shown("Row1"));

    ASSERT_TRUE(f.Press("Exit"));
    ASSERT_EQ(f.engine().sceneName(), kMenuSceneName);
    EXPECT_FALSE(f.session().offlineMode);
    EXPECT_FALSE(f.session().gameSceneStarted);
    // Only the winner gets something back at a table for two. From 5000, a lost match leaves 5000
    // - 500 = 4500, and a won one leaves 4500 plus the first prize. Dice decide the outcome, so
    // the expectation follows the result instead of assuming one.
    const std::int32_t expected = before - 500 + (won ? PrizesFor(2, 500).firstPlacePrize : 0);
    EXPECT_EQ(Coins(f), expected);
    f.engine().RunFor(0.5);  // the counter refreshes five times a second
    EXPECT_EQ(f.TextOf("CoinsText")->text, CoinText(expected));
  }
  // The record reached the backend: two games counted.
  EXPECT_EQ(f.session().myPlayerData.Value(MyPlayerData::GamesPlayed), "2");
}

// The backend stops storing: read-only from the start, or full from the moment the match opens
// (the stake stored, the rest not). Whatever was lost, the menu, the results window and the
// offline run show the balance the backend holds, and say that a save failed.
TEST(RecordWrites, AfterAFailedWriteTheShownBalanceIsTheStoredOne) {
  struct Case {
    const char* name;
    const char* code;
    // True makes record updates fail before the stake is taken; false lets the stake through and
    // makes the later updates fail.
    bool failTheStake;
  };
  for (const Case c : {Case{"read-only backend", "ReadOnly", true},
                       Case{"disk full after the stake", "DiskFull", false}}) {
    SCOPED_TRACE(c.name);
    // The test keeps its own pointer to the store, so that it can compare what is shown with what
    // is really stored, without going through the session.
    auto store = MemoryStore();
    MenuFixture f({}, store);
    ASSERT_TRUE(f.started && f.started->signedIn);
    // The app hands out its backend by a more general type, and InjectFailure belongs to the
    // in-process one, hence the cast and the check.
    auto* backend = dynamic_cast<local::InProcessBackend*>(f.app.backend());
    ASSERT_TRUE(backend);
    using Op = local::InProcessBackend::Operation;
    if (c.failTheStake) backend->InjectFailure(Op::UpdateRecord, {c.code, "injected"}, -1);
    // PlayOfflineTable calls this at named moments of the run. By "match" the stake has been
    // stored, so a failure injected here hits only what is saved afterwards. The captured
    // references stay valid because the run ends before the loop body does.
    const SnapshotFn failLater = [&](const std::string& moment) {
      if (moment == "match" && !c.failTheStake)
        backend->InjectFailure(Op::UpdateRecord, {c.code, "injected"}, -1);
    };
    const OfflineRun run = PlayOfflineTable(f.app, 2, MyGameMode::Quick, 4 * 3600.0, failLater);
    ASSERT_EQ(run.outcome, OfflineRun::Outcome::Finished);
    const auto stored = store->GetRecord(f.started->playerId, f.started->playerId);
    ASSERT_TRUE(stored);
    const std::int32_t storedCoins = std::stoi(stored.value().at("Coins").value);
    // A refused stake leaves the new account's 5000 in the store. In the other case the stake went
    // through, 5000 - 500 = 4500, and a prize won later is not stored, so the figure is the same
    // whoever wins.
    EXPECT_EQ(storedCoins, c.failTheStake ? 5000 : 4500);
    EXPECT_EQ(run.coinsAfter, storedCoins);
    EXPECT_EQ(Coins(f), storedCoins);
    // Gives the coin counter time to pick up the balance that was read back before its text is
    // compared.
    f.engine().RunFor(0.5);
    EXPECT_EQ(f.TextOf("CoinsText")->text, CoinText(storedCoins));
    EXPECT_FALSE(run.writesPending);
    if (c.failTheStake || run.place == 1) {  // a lost second place writes nothing
      EXPECT_GT(run.writesFailed, 0);
      // The reported error is the code, a space and the message, for example "DiskFull injected".
      EXPECT_EQ(run.writeError, std::string(c.code) + " injected");
      EXPECT_EQ(f.TextOf("CoinsStatus")->text, "Coins not saved (" + std::string(c.code) +
                                                   " injected): the stored balance is shown");
    }
  }
}

// Describe is given all its inputs as arguments, so this needs no device. Every row passes the
// error text "Full x", but it may appear only in rows where failed is above 0. The number of
// failed saves is not part of the line: 2 failures read the same as 1.
TEST(RecordWrites, TheStatusLineSaysWhatBecameOfTheLastSave) {
  struct Case {
    bool showBalance;
    int pending, failed;
    bool reloading;
    const char* line;
  };
  for (const Case c :
       {Case{false, 0, 0, false, ""}, Case{false, 1, 0, false, "Coins saving..."},
        Case{false, 0, 2, true, "Coins not saved (Full x), reading the stored balance"},
        Case{true, 0, 0, false, "Your coins: 4 500"},
        Case{true, 0, 1, false,
             "Your coins: 4 500 - not saved (Full x): the stored balance is shown"}})
    EXPECT_EQ(RecordSyncText::Describe("4 500", c.showBalance, c.pending, c.failed, c.reloading,
                                       "Full x"),
              c.line);
}

struct TableCase {
  // Becomes the last part of the test's name, so it must be unique within the suite and made of
  // letters, digits or underscores, as GoogleTest demands.
  const char* name;
  std::int32_t balance;
  int seats;
  // A case that starts must have a balance equal to the table's stake, because the test expects 0
  // coins afterwards.
  bool starts;
};

class TableFee : public ::testing::TestWithParam<TableCase> {};

TEST_P(TableFee, StartsOnlyWhenTheBalanceCoversTheFee) {
  const TableCase& c = GetParam();
  MenuFixture f;
  // This replaces the session's record only; the store still holds what the new account was given.
  // The outcome therefore shows that the table checks the session's balance.
  f.SetCoins(c.balance);
  ASSERT_TRUE(f.Press("PlayOffline"));
  ASSERT_TRUE(f.Press(TableButtonName(c.seats)));
  if (c.starts) {
    EXPECT_EQ(f.engine().sceneName(), kGameSceneName);
    EXPECT_FALSE(f.dialog()->shown());
    EXPECT_EQ(f.session().requiredPlayers, c.seats);
    EXPECT_EQ(Coins(f), 0);  // every case that starts stakes its whole balance
  } else {
    EXPECT_EQ(f.engine().sceneName(), kMenuSceneName);
    EXPECT_TRUE(f.dialog()->shown());
    // A refused table must leave no trace: no match marked as started and no coin taken, so the
    // player can go on from the menu.
    EXPECT_FALSE(f.session().gameSceneStarted);
    EXPECT_EQ(Coins(f), c.balance);
    ASSERT_TRUE(f.Press("Ok"));
    EXPECT_FALSE(f.dialog()->shown());
  }
}

// 500 and 499 sit on both sides of the limit for two seats: a balance equal to the fee is enough,
// one coin less is not. Four seats cost 10000, so the 5000 of a new account do not open that
// table.
INSTANTIATE_TEST_SUITE_P(Menu, TableFee,
                         ::testing::Values(TableCase{"TwoSeatsExactlyAffordable", 500, 2, true},
                                           TableCase{"TwoSeatsOneCoinShort", 499, 2, false},
                                           TableCase{"FourSeatsExactlyAffordable", 10000, 4, true},
                                           TableCase{"FourSeatsOnStartingCoins", 5000, 4, false}),
                         [](const auto& param) { return std::string(param.param.name); });

TEST(OfflinePath, TheSharedDialogStillWorksAfterAMatchReloadedTheMenu) {
  MenuFixture f;
  ASSERT_TRUE(f.Press("PlayOffline"));
  ASSERT_TRUE(f.Press(TableButtonName(2)));
  // PressButton is used directly here because, unlike the fixture's Press, it runs no Tick of its
  // own. One Tick after the confirmation then applies the change of scene.
  ASSERT_TRUE(PressButton(f.engine(), "LeaveButton"));   // asks first
  ASSERT_TRUE(PressButton(f.engine(), "ConfirmLeave"));  // leaving mid-match goes to the menu
  f.app.Tick(0.0);
  ASSERT_EQ(f.engine().sceneName(), kMenuSceneName);

  // The dialog lives under the kept root, which outlasts scene loads, so a reloaded menu could add
  // a second one. Objects already waiting to be destroyed are not counted.
  int dialogs = 0;
  for (const auto& kept : f.engine().keptRoot().children())
    if (kept->Get<DialogGUIController>() && !kept->destroyPending()) ++dialogs;
  EXPECT_EQ(dialogs, 1);
  EXPECT_EQ(f.engine().Resolve(f.session().dialog), &f.dialog()->gameObject());
  // A second dialog controller gives way to the shared one.
  auto& extra = f.engine().CreateObject("AnotherDialog");
  // The handle is taken while the object still exists. The reference must not be used once the
  // object is destroyed, whereas a handle can still be resolved and then gives null.
  const auto extraHandle = f.engine().HandleOf(&extra);
  // The controller gives way by having its own object destroyed. Inside RunDeferred that takes
  // effect before the call returns, and the next check relies on it.
  f.engine().RunDeferred([&] { extra.Add<DialogGUIController>(); });
  EXPECT_EQ(f.engine().Resolve(extraHandle), nullptr);
  EXPECT_EQ(f.engine().Resolve(f.session().dialog), &f.dialog()->gameObject());

  // Leaving the match gave no refund, so the balance is 5000 - 500 = 4500. The refusal must reach
  // the player through the dialog that survived the reload.
  ASSERT_TRUE(f.Press("PlayOffline"));
  ASSERT_TRUE(f.Press(TableButtonName(4)));  // 4500 coins left: not enough for 10 000
  EXPECT_TRUE(f.dialog()->shown());
  EXPECT_EQ(f.engine().sceneName(), kMenuSceneName);
}

TEST(OfflinePath, BackLeavesTheTableScreenAndTheRuleSetButtonsChooseTheMode) {
  MenuFixture f;
  ASSERT_TRUE(f.Press("PlayOffline"));
  EXPECT_TRUE(f.session().offlineMode);
  ASSERT_TRUE(f.Press("RuleSetMaster"));
  EXPECT_EQ(f.session().mode, MyGameMode::Master);
  // Back has to clear offlineMode as well as switch canvases, since opening the tables had set it.
  ASSERT_TRUE(f.Press("BackButton"));
  EXPECT_FALSE(f.session().offlineMode);
  EXPECT_TRUE(f.Shown("MenuCanvas"));
  EXPECT_FALSE(f.Shown("TablesCanvas"));
}

TEST(MenuKeys, EscapeQuitsFromTheMenuButNotFromAMatch) {
  MenuFixture f;
  f.engine().PressBackKey();
  f.app.Tick(0.0);
  EXPECT_TRUE(f.device().quitRequested);

  // A second device, because the first has already asked to quit. Both are alive at once; C++
  // destroys them in reverse order, so this one's engine scope ends before the first one's.
  MenuFixture g;
  ASSERT_TRUE(g.Press("PlayOffline"));
  ASSERT_TRUE(g.Press(TableButtonName(2)));
  g.engine().PressBackKey();
  g.app.Tick(0.0);
  EXPECT_FALSE(g.device().quitRequested);
  EXPECT_TRUE(g.Shown("LeaveConfirm"));  // in a match it asks whether to leave
}

TEST(OfflinePath, PlayAgainOpensTheSameTableWithANewStake) {
  MenuFixture f;
  f.SetCoins(20000);
  ASSERT_TRUE(f.Press("PlayOffline"));
  ASSERT_TRUE(f.Press(TableButtonName(3)));
  ASSERT_EQ(f.engine().sceneName(), kGameSceneName);
  auto* gui = PlayToResults(f);
  ASSERT_TRUE(gui->FinishWindowActive);
  // This balance may or may not include a prize, so the next stake is checked as a difference from
  // it, not as a fixed sum.
  const std::int32_t after = Coins(f);

  ASSERT_TRUE(f.Press("PlayAgain"));  // via the menu, which opens the table as a tap would
  // Press runs one Tick of its own. The way back through the menu needs this further one before
  // the table is open.
  f.app.Tick(0.0);
  ASSERT_EQ(f.engine().sceneName(), kGameSceneName);
  EXPECT_EQ(f.session().requiredPlayers, 3);
  EXPECT_EQ(Coins(f), after - 2000);  // the three-seat table's stake, taken again
  // The request must be used up once the table opens, or a later load of the menu would find it
  // still set.
  EXPECT_FALSE(f.session().playAgain);

  // Without the coins for it, the menu stays and says so.
  gui = PlayToResults(f);
  ASSERT_TRUE(gui->FinishWindowActive);
  // One coin below the three-seat stake of 2000. It is set after the results are in, so a prize
  // from the match cannot lift it back over the limit.
  f.SetCoins(1999);
  ASSERT_TRUE(f.Press("PlayAgain"));
  f.app.Tick(0.0);
  EXPECT_EQ(f.engine().sceneName(), kMenuSceneName);
  EXPECT_TRUE(f.dialog()->shown());
  EXPECT_TRUE(f.Shown("TablesCanvas"));
}

TEST(SettingsWindow, TogglesStoreTheirValuesAndAReloadedMenuShowsThem) {
  MenuFixture f;
  ASSERT_TRUE(f.Press("SettingsButton"));
  ASSERT_TRUE(f.Shown("SettingsWindow"));
  // Pairs the name of each row's object in the window with the setting its toggle must write.
  const std::array<std::pair<const char*, Setting>, 5> rows = {{
      {"Sounds", Setting::Sounds},
      {"Vibration", Setting::Vibrations},
      {"Notifications", Setting::Notifications},
      {"Friend requests", Setting::FriendsRequests},
      {"Private room invitations", Setting::PrivateRoomRequests},
  }};
  // The toggles share the name "Toggle", so the row is found first and the toggle inside it. It is
  // looked up anew on each call because loading the scene replaces the objects, and a pointer kept
  // from before would be stale.
  auto toggleOf = [&](const char* row) {
    return f.engine().Find(row)->Find("Toggle")->Get<engine::Toggle>();
  };
  for (const auto& [row, setting] : rows) {
    ASSERT_TRUE(toggleOf(row)->isOn()) << row;  // a fresh device has everything on
    engine::Toggle* toggle = toggleOf(row);
    f.engine().RunDeferred([toggle] { toggle->SetIsOn(false); });
    // The stored value is inverted: 1 means switched off. A missing key read with default 0
    // therefore counts as on. The default passed here is the opposite of the expected value, so a
    // toggle that stored nothing fails.
    EXPECT_EQ(f.app.storage().GetInt(std::string(KeyOf(setting)), 0), 1) << row;
  }
  EXPECT_EQ(f.engine().audio().GetMixerParameter("EnableSounds"), kSoundsOffLevel);

  f.engine().LoadScene(kMenuSceneName);
  f.app.Tick(0.0);
  EXPECT_EQ(f.engine().audio().GetMixerParameter("EnableSounds"), kSoundsOffLevel);
  ASSERT_TRUE(f.Press("SettingsButton"));
  for (const auto& [row, setting] : rows) EXPECT_FALSE(toggleOf(row)->isOn()) << row;
  f.engine().RunDeferred([&] { toggleOf("Sounds")->SetIsOn(true); });
  // Now the default is 1 and 0 is expected, so this passes only if switching on really wrote the
  // key.
  EXPECT_EQ(f.app.storage().GetInt("EnableSounds", 1), 0);
  EXPECT_EQ(f.engine().audio().GetMixerParameter("EnableSounds"), kSoundsOnLevel);
}

TEST(FriendsScreen, TheFriendsButtonListsASocialPlayersInvitableFriendsAndCloseEmptiesIt) {
  MenuFixture f;
  ASSERT_EQ(f.engine().sceneName(), kMenuSceneName);
  auto fake = std::make_unique<testing::FakeSocialNetwork>(f.engine());
  // The app takes over the network object in the next step, so a plain pointer is kept to set its
  // answers and count its calls. It is valid as long as the app holds that object.
  auto* network = fake.get();
  f.app.SetSocial(std::move(fake));
  network->graph[social::kInvitableFriendsPath] = {
      "", R"({"data":[{"id":"f1","name":"Abcdefghijklmn","picture":{"data":{"url":""}}}]})", false,
      ""};

  // A device account: the screen opens with nobody of the social network on it.
  ASSERT_TRUE(f.Press("FriendsButton"));
  EXPECT_TRUE(f.Shown("FriendsScreen"));
  f.engine().RunFor(0.5);
  // The list must not merely be empty: for a device account the social network is not asked at
  // all.
  EXPECT_EQ(network->CountOf("graph"), 0u);
  EXPECT_FALSE(f.Shown("SocialFriend"));
  ASSERT_TRUE(f.Press("CloseFriends"));
  EXPECT_FALSE(f.Shown("FriendsScreen"));

  // Only the stored login type changes, with no new sign-in. The next opening of the screen reads
  // it and asks for the friends.
  Preferences(f.app).SetLoggedType(LoggedType::Facebook);
  ASSERT_TRUE(f.Press("FriendsButton"));
  f.engine().RunFor(0.5);
  ASSERT_TRUE(f.Shown("SocialFriend"));
  // The name has 14 letters; the row shows the first 12 followed by three dots.
  EXPECT_EQ(f.TextOf(FriendsMenu::kNameText)->text, "Abcdefghijkl...");
  ASSERT_TRUE(f.Press(FriendsMenu::kInviteButton));
  f.engine().RunFor(0.5);
  EXPECT_EQ(Coins(f), 5000 + StaticStrings::rewardCoinsForFriendInvite);
  ASSERT_TRUE(f.Press("CloseFriends"));
  // Closing removes the rows instead of hiding them and also empties the list that tracks them, so
  // the list keeps no entries for objects that are gone.
  EXPECT_EQ(f.engine().Find("SocialFriend"), nullptr);
  EXPECT_EQ(f.session().friendsMenu->friendsObjects.size(), 0u);
}

TEST(RatingPrompt, ShowsAtTheEighthCountedStartUnlessRated) {
  struct Case {
    std::int32_t gamesPlayed;  // 0: the key is absent
    bool rated;
    bool shown;
  };
  for (const Case c : {Case{0, false, false}, Case{7, false, false}, Case{8, false, true},
                       Case{16, false, true}, Case{8, true, false}}) {
    SCOPED_TRACE(std::to_string(c.gamesPlayed) + (c.rated ? " rated" : ""));
    MenuFixture f;
    // These values are written after the fixture has already loaded the menu once, so that load
    // did not see them. The LoadScene that follows is the start being tested.
    if (c.gamesPlayed > 0) f.app.storage().SetInt("GamesPlayed", c.gamesPlayed);
    if (c.rated) f.app.storage().SetInt("GameRated", 1);
    f.engine().LoadScene(kMenuSceneName);
    f.app.Tick(0.0);
    EXPECT_EQ(f.Shown("RateWindow"), c.shown);
    if (!c.shown) continue;
    // The start that shows the prompt is counted too: 8 becomes 9 and 16 becomes 17.
    EXPECT_EQ(f.app.storage().GetInt("GamesPlayed"), c.gamesPlayed + 1);
    ASSERT_TRUE(f.Press("Rate"));
    EXPECT_EQ(f.app.storage().GetInt("GameRated"), 1);
    ASSERT_EQ(f.device().openedUrls.size(), 1u);
    EXPECT_EQ(f.device().openedUrls[0], Settings{}.storePagePrefix + Settings{}.androidPackageName);
    EXPECT_FALSE(f.Shown("RateWindow"));
  }
}

TEST(StartUp, ADeviceKeepsItsAccountAndNameAcrossRestarts) {
  const auto dir = TempDir("restart");
  std::string firstId;
  std::string firstName;
  {
    // This block is the first run of the program. At its end the fixture and then this store
    // pointer are released, so the database is let go before the same folder is opened again.
    std::string error;
    auto store = OpenBackendStore(dir, Settings{}, &error);
    ASSERT_TRUE(store) << error;
    MenuFixture f(dir, store, 11);
    ASSERT_TRUE(f.started && f.started->signedIn);
    EXPECT_TRUE(f.started->newAccount);
    firstId = f.started->playerId;
    firstName = f.session().nameMy.value_or("");
    EXPECT_EQ(f.TextOf("PlayerName")->text, firstName);
    // "Guest" is 5 characters, which leaves 6 generated ones, and none of those may be a 9.
    ASSERT_EQ(firstName.size(), 11u);
    EXPECT_EQ(firstName.rfind("Guest", 0), 0u);
    EXPECT_EQ(firstName.find('9'), std::string::npos);
    ASSERT_TRUE(f.Press("PlayOffline"));
    ASSERT_TRUE(f.Press(TableButtonName(2)));  // the stake is written to the database
    // Gives the save of the stake time to reach the store before the first run ends; the 4500
    // expected after the restart depends on it.
    f.engine().RunFor(0.1);
  }
  std::string error;
  auto store = OpenBackendStore(dir, Settings{}, &error);
  ASSERT_TRUE(store) << error;
  MenuFixture again(dir, store, 12);  // another seed: the stored key decides, not the seed
  ASSERT_TRUE(again.started && again.started->signedIn);
  EXPECT_FALSE(again.started->newAccount);
  EXPECT_EQ(again.started->playerId, firstId);
  EXPECT_EQ(again.session().nameMy, firstName);
  // 5000 - 500: the stake written in the first run comes back from the database, not from anything
  // kept in memory.
  EXPECT_EQ(Coins(again), 4500);
  std::filesystem::remove_all(dir);
}

// The preferences file is damaged between two starts (or the key file is gone as well): the
// player hears what was reset, and keeps the account whenever the device key survived.
TEST(StartUp, ADamagedPreferencesFileKeepsTheAccountAndSaysWhatWasReset) {
  struct Case {
    const char* name;
    const char* preferences;  // written over preferences.json
    bool keyFileLost;
    bool sameAccount;
  };
  // The damage ranges from text that is not JSON, through an empty file, to valid JSON with a
  // number where the identifier should be text. With the key file intact, all three must lead back
  // to the same account.
  for (const Case c : {Case{"garbage", "{not json", false, true}, Case{"empty", "", false, true},
                       Case{"values of the wrong kind",
                            R"({"ints":{},"texts":{"unique_identifier":7}})", false, true},
                       Case{"the key file lost too", "{not json", true, false}}) {
    SCOPED_TRACE(c.name);
    const auto dir = TempDir("damaged");
    std::string firstId;
    {
      std::string error;
      auto store = OpenBackendStore(dir, Settings{}, &error);
      ASSERT_TRUE(store) << error;
      MenuFixture f(dir, store, 11);
      ASSERT_TRUE(f.started && f.started->signedIn);
      EXPECT_TRUE(f.started->notice.empty());
      firstId = f.started->playerId;
      // A value other than the default, so that the reset can be seen later: it reads 1 before the
      // damage and 0 after it.
      f.app.storage().SetInt("EnableSounds", 1);
    }
    ASSERT_TRUE(std::filesystem::exists(dir / Preferences::kDeviceKeyFileName));
    { std::ofstream(dir / "preferences.json", std::ios::trunc) << c.preferences; }
    // With the preferences unreadable, the key file is what still ties the device to its account.
    // Once it is gone too, the sign-in creates a new account, although the old one is still in the
    // database.
    if (c.keyFileLost) std::filesystem::remove(dir / Preferences::kDeviceKeyFileName);
    std::string error;
    auto store = OpenBackendStore(dir, Settings{}, &error);
    ASSERT_TRUE(store) << error;
    MenuFixture again(dir, store, 12);
    ASSERT_TRUE(again.started && again.started->signedIn);
    EXPECT_EQ(again.started->playerId == firstId, c.sameAccount);
    EXPECT_EQ(again.started->newAccount, !c.sameAccount);
    const std::string& notice = again.started->notice;
    EXPECT_NE(notice.find("preferences.json"), std::string::npos) << notice;
    EXPECT_NE(notice.find(c.sameAccount ? "account and coins are kept" : "new account"),
              std::string::npos)
        << notice;
    EXPECT_EQ(again.app.storage().GetInt("EnableSounds"), 0);  // reset, as the notice says
    ASSERT_TRUE(again.dialog());
    EXPECT_TRUE(again.dialog()->shown());
    EXPECT_EQ(again.dialog()->message->text, notice);
    std::filesystem::remove_all(dir);
  }
}

TEST(StartUp, DeletingAllLocalKeysForgetsTheDeviceKeyFileToo) {
  const auto dir = TempDir("delete-all");
  MenuFixture f(dir);
  ASSERT_TRUE(f.started && f.started->signedIn);
  ASSERT_TRUE(std::filesystem::exists(dir / Preferences::kDeviceKeyFileName));
  // Both places must be cleared. If the key file stayed, the next start would take the key from it
  // and sign in to the old account again.
  Preferences(f.app).DeleteAll();
  EXPECT_FALSE(std::filesystem::exists(dir / Preferences::kDeviceKeyFileName));
  EXPECT_FALSE(Preferences(f.app).GetUniqueIdentifier());
  std::filesystem::remove_all(dir);
}

// The embedded backend has no built-in secret: without a setting it signs with the one it made
// in the data folder, and a setting anyone could know stops it before anything is opened.
TEST(StartUp, TheEmbeddedBackendSignsWithItsFoldersSecretAndRefusesAKnownOne) {
  const auto dir = TempDir("secret");
  std::string error;
  auto store = OpenBackendStore(dir, Settings{}, &error);
  ASSERT_TRUE(store) << error;
  // Called after the store was opened, this loads the secret the folder already has. If it made a
  // different one, the token check below would fail.
  const auto secret = backend::LoadOrCreateSecret(dir);
  ASSERT_TRUE(secret.ok());
  const std::string id = store->LoginWithDeviceKey("4E5A1", "device", true).value().playerId;
  const std::string token = store->IssueToken(id, "app").value();
  const backend::TokenSigner service(secret.value(), nullptr, 3600);
  EXPECT_EQ(service.Verify(token, "app").value(), id);

  // A folder of its own, so that a missing database file shows that the refusal came before
  // anything was opened.
  const auto other = TempDir("known-secret");
  Settings known;
  known.tokenSecret = "development-only-token-secret";
  // Starts with a code other than the expected one, so the check fails if OpenBackendStore does
  // not set it.
  backend::ErrorCode code = backend::ErrorCode::StorageError;
  EXPECT_FALSE(OpenBackendStore(other, known, &error, &code));
  EXPECT_EQ(code, backend::ErrorCode::Misconfigured);
  EXPECT_NE(error.find("development value"), std::string::npos) << error;
  EXPECT_FALSE(std::filesystem::exists(other / kBackendFileName));
  std::filesystem::remove_all(dir);
  std::filesystem::remove_all(other);
}

TEST(StartUp, NamesTheProgramsOwnRoomServiceAfterThePlayer) {
  // The app owns the room. This pointer only lets the test check later that the app still uses
  // that same object and has renamed it, not replaced it.
  services::OfflineRoom* given = nullptr;
  App::Services chosen;
  chosen.room = [&](engine::Engine&) {
    auto room = std::make_unique<services::OfflineRoom>("before-sign-in");
    given = room.get();
    return room;
  };
  // The App is built by hand because MenuFixture takes no Services.
  App app({}, chosen);
  auto scope = app.MakeCurrent();
  std::optional<StartResult> result;
  StartGame(app, std::make_shared<local::InProcessBackend>(app.engine(), MemoryStore()), Settings{},
            [&](const StartResult& r) { result = r; });
  app.engine().RunFor(1.0);
  ASSERT_TRUE(result && result->signedIn) << (result ? result->error : "no answer");
  EXPECT_EQ(&app.room(), given);
  EXPECT_EQ(app.room().LocalPlayerName(), result->playerId);
}

TEST(StartUp, AFailedSignInIsReportedAndLoadsNoMenu) {
  App app;
  auto scope = app.MakeCurrent();
  std::optional<StartResult> result;
  // A store whose title differs refuses the sign-in.
  backend::BackendConfig config;
  // The secret is the one MemoryStore uses, so the store opens normally and the differing title is
  // what makes the sign-in fail.
  config.tokenSecret = "a-secret-of-at-least-sixteen-bytes";
  config.titleId = "another-title";
  auto store = backend::BackendStore::Open(config);
  ASSERT_TRUE(store);
  StartGame(app,
            std::make_shared<local::InProcessBackend>(
                app.engine(), std::shared_ptr<backend::BackendStore>(std::move(store).value())),
            Settings{}, [&](const StartResult& r) { result = r; });
  app.engine().RunFor(1.0);
  // The callback must arrive for a failure as well; a start that stayed silent would leave the
  // program waiting.
  ASSERT_TRUE(result);
  EXPECT_FALSE(result->signedIn);
  EXPECT_NE(result->error.find("TitleMismatch"), std::string::npos) << result->error;
  EXPECT_NE(app.engine().sceneName(), kMenuSceneName);
}

}  // namespace
}  // namespace kestrova
