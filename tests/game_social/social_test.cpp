// The social features on one device: the invitable friends on the friends screen, invitations
// and link shares with their rewards, the screenshot share through the share sheet, and the game
// held while the network's dialogs cover it. The network, the downloads and the share sheet are
// small stand-ins answering on the simulated clock.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "account/preferences.h"
#include "core/app.h"
#include "core/game_manager.h"
#include "core/static_strings.h"
#include "fake_social_network.h"
#include "platform/local/share_sheet_stand_in.h"
#include "social/friends_menu.h"
#include "social/social_features.h"

namespace kestrova {
namespace {

using testing::FakeDownloads;
using testing::FakeSocialNetwork;

// The process id keeps two runs of the test program apart. Within one process the same tag gives
// the same folder, emptied at each call, so two users of one tag must not overlap in time.
std::filesystem::path TempDir(const std::string& tag) {
  const auto dir = std::filesystem::temp_directory_path() /
                   ("kestrova-social-" + tag + "-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

// A device whose social network, downloads and share sheet are the stand-ins, with 1000 coins.
class Device {
 public:
  // The factories made by Chosen and the hide callback below hold the address of this Device, so
  // it must stay where it was built. The body may use social because the factory has filled it by
  // then.
  explicit Device(std::filesystem::path dataDir = {})
      : app(Options(std::move(dataDir)), Chosen(*this)), scope(app.MakeCurrent()) {
    app.session().myPlayerData = MyPlayerData(MyPlayerData::Map{{"Coins", "1000"}});
    // As the sign-in's manager registers it when it starts the network's client.
    social->Init(nullptr, [this](bool shown) { social::OnHideGame(app, shown); });
  }

  static App::Options Options(std::filesystem::path dataDir) {
    App::Options o;
    o.dataDir = std::move(dataDir);
    return o;
  }
  static App::Services Chosen(Device& d) {
    App::Services s;
    s.social = [&d](engine::Engine& e) {
      auto fake = std::make_unique<FakeSocialNetwork>(e);
      d.social = fake.get();
      return fake;
    };
    s.downloads = [&d](engine::Engine& e) {
      auto fake = std::make_unique<FakeDownloads>(e);
      d.downloads = fake.get();
      return fake;
    };
    s.shareSheet = [&d](engine::Engine& e) {
      auto made = std::make_unique<local::ShareSheetStandIn>(e, 0.4);
      d.sheet = made.get();
      return made;
    };
    return s;
  }

  void SignedInAs(LoggedType type) { Preferences(app).SetLoggedType(type); }
  // A missing coin count shows as -1, which matches none of the expected amounts.
  std::int32_t Coins() { return app.session().myPlayerData.GetCoins().value_or(-1); }
  void Run(double seconds) { app.engine().RunFor(seconds); }

  // These three must stay above app. Members are initialised in order of declaration, and the
  // factories fill the pointers when app builds its services; placed below app, the nullptr
  // initialisers would run afterwards and wipe them.
  FakeSocialNetwork* social = nullptr;
  FakeDownloads* downloads = nullptr;
  local::ShareSheetStandIn* sheet = nullptr;
  App app;
  // Declared after app, so it is destroyed first, while the app it came from still exists.
  engine::EngineScope scope;
};

// ---- names and answers -------------------------------------------------------------------

TEST(FriendNameText, CutsFromFourteenCharactersOnAndNeverInsideACharacter) {
  // Lengths count code points, not bytes. The last row has 14 two-byte characters, 28 bytes in
  // all; 12 of them, 24 bytes, are kept before the dots. A cut by bytes could split a character
  // and leave broken UTF-8.
  struct Case {
    const char* name;
    const char* shown;
  } cases[] = {
      {"", ""},
      {"Ann", "Ann"},
      {"Abcdefghijklm", "Abcdefghijklm"},     // 13: whole
      {"Abcdefghijklmn", "Abcdefghijkl..."},  // 14: first 12 and "..."
      {"Abcdefghijklmnopqrst", "Abcdefghijkl..."},
      {"Zo\xC3\xAB Abcdefghi", "Zo\xC3\xAB Abcdefghi"},     // 13 code points
      {"Zo\xC3\xAB Abcdefghij", "Zo\xC3\xAB Abcdefgh..."},  // 14: 12 of them
      {"\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9"
       "\xC3\xA9\xC3\xA9\xC3\xA9",
       "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9"
       "\xC3\xA9..."},
  };
  for (const auto& c : cases) EXPECT_EQ(social::FriendNameText(c.name), c.shown) << c.name;
}

// The parser tells an empty list, which is a valid answer, from text it cannot understand, which
// gives no value. A missing "picture" ends the list, so id 3 is dropped although it has one, while
// an empty "picture" object does not end it.
TEST(ParseInvitableFriends, ReadsTheListUpToTheFirstElementWithoutAPicture) {
  struct Case {
    const char* name;
    const char* raw;
    bool understood;
    std::vector<std::string> ids;  // in list order
  } cases[] = {
      {"AllWithPictures",
       R"({"data":[{"id":"1","name":"A","picture":{"data":{"url":"u1"}}},
                   {"id":"2","name":"B","picture":{"data":{"url":"u2"}}}]})",
       true,
       {"1", "2"}},
      {"MissingPictureEndsTheList",
       R"({"data":[{"id":"1","name":"A","picture":{"data":{"url":"u1"}}},
                   {"id":"2","name":"B"},
                   {"id":"3","name":"C","picture":{"data":{"url":"u3"}}}]})",
       true,
       {"1"}},
      {"PictureWithoutAddressIsStillListed",
       R"({"data":[{"id":"1","name":"A","picture":{}}]})",
       true,
       {"1"}},
      {"EmptyList", R"({"data":[]})", true, {}},
      {"NotJson", "<html>", false, {}},
      {"NoData", R"({"friends":[]})", false, {}},
      {"DataNotAList", R"({"data":{"id":"1"}})", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string why;
    auto friends = social::ParseInvitableFriends(c.raw, &why);
    ASSERT_EQ(friends.has_value(), c.understood) << why;
    // A refused text must come with a reason. The continue also keeps the loop below from reading
    // an optional that holds nothing.
    if (!friends) {
      EXPECT_FALSE(why.empty());
      continue;
    }
    std::vector<std::string> ids;
    for (const auto& f : *friends) ids.push_back(f.id);
    EXPECT_EQ(ids, c.ids);
  }
  auto one = social::ParseInvitableFriends(
      R"({"data":[{"id":"7","name":"Eve","picture":{"data":{"url":"http://p/7.png"}}}]})");
  // The assertion stops the test here if the list is not exactly one long, since the next lines
  // read element 0.
  ASSERT_TRUE(one && one->size() == 1);
  EXPECT_EQ((*one)[0].name, "Eve");
  EXPECT_EQ((*one)[0].pictureUrl, "http://p/7.png");
}

// ---- the friends screen -----------------------------------------------------------------

class FriendsScreen : public ::testing::Test {
 protected:
  // d is declared before menu, so the app exists when the screen is built in it. The tick runs one
  // frame without moving the clock, which lets the new components start.
  FriendsScreen() : menu(BuildFriendsScreen(d.app.engine().CreateObject("Root"))) {
    d.app.Tick(0.0);
  }

  // Returns what the button reports for the press. Objects the handler destroys are gone once
  // RunDeferred returns: the closing test looks up an old handle right after this call, without a
  // tick, and finds nothing.
  bool PressClose() {
    auto* button = d.app.engine().Find("CloseFriends")->Get<engine::Button>();
    bool pressed = false;
    d.app.engine().RunDeferred([&] { pressed = button->Press(); });
    return pressed;
  }

  // Lists the names in list order, on hidden pages too, because it does not look at activeSelf.
  // Handles whose object is gone are skipped.
  std::vector<std::string> ShownNames() {
    std::vector<std::string> names;
    for (auto handle : menu.friendsObjects)
      if (auto* entry = d.app.engine().Resolve(handle))
        names.push_back(entry->Find(FriendsMenu::kNameText)->Get<engine::Text>()->text);
    return names;
  }

  Device d;
  FriendsMenu& menu;
};

// Four elements, of which two get listed: f3 has no picture and ends the list before f4. The names
// of f1 and f2 have 13 and 14 letters, one on each side of the limit for shortening.
const char* kThreeFriends =
    R"({"data":[
      {"id":"f1","name":"Abcdefghijklm","picture":{"data":{"url":"http://pics/f1.png"}}},
      {"id":"f2","name":"Abcdefghijklmn","picture":{"data":{"url":"http://pics/f2.png"}}},
      {"id":"f3","name":"Without picture"},
      {"id":"f4","name":"Never listed","picture":{"data":{"url":"http://pics/f4.png"}}}]})";

TEST_F(FriendsScreen, ASocialPlayerSeesTheInvitableFriendsUpToTheFirstWithoutPicture) {
  d.SignedInAs(LoggedType::Facebook);
  // The fields of an answer are the error text, the raw reply, whether it was cancelled and the
  // post id. An empty error text with a reply means success.
  d.social->graph[social::kInvitableFriendsPath] = {"", kThreeFriends, false, ""};
  d.downloads->files["http://pics/f1.png"] = "PNG-f1";
  menu.OpenFriends();
  EXPECT_TRUE(menu.friendsScreen->activeSelf());
  ASSERT_EQ(d.social->CountOf("graph"), 1u);
  EXPECT_EQ(d.social->requests[0].text, social::kInvitableFriendsPath);
  EXPECT_TRUE(menu.friendsObjects.empty());  // the answer comes later
  // Longer than the fake network's delay of 0.3 s, so the list is filled and the downloads, which
  // answer one frame later, are in as well.
  d.Run(0.5);
  EXPECT_EQ(ShownNames(), (std::vector<std::string>{"Abcdefghijklm", "Abcdefghijkl..."}));

  // f1's picture arrived and shows in its entry; f2's address cannot be fetched.
  auto* f1 = d.app.engine().Resolve(menu.friendsObjects[0]);
  auto* f2 = d.app.engine().Resolve(menu.friendsObjects[1]);
  const auto* picture = d.app.engine().pictures().Find(FriendsMenu::PictureName("f1"));
  ASSERT_NE(picture, nullptr);
  EXPECT_EQ(picture->bytes, "PNG-f1");
  EXPECT_EQ(f1->FindPath(FriendsMenu::kAvatarPath)->Get<engine::Picture>()->sprite,
            FriendsMenu::PictureName("f1"));
  // An entry whose download failed must not point at a picture that was never stored.
  EXPECT_NE(f2->FindPath(FriendsMenu::kAvatarPath)->Get<engine::Picture>()->sprite,
            FriendsMenu::PictureName("f2"));
}

TEST_F(FriendsScreen, NothingIsAskedOrListedForOtherSignInsOrWhenTheNetworkFails) {
  d.SignedInAs(LoggedType::Guest);
  // The answer is ready for the guest too, so the empty list below is due to the kind of sign-in
  // and not to missing data.
  d.social->graph[social::kInvitableFriendsPath] = {"", kThreeFriends, false, ""};
  menu.OpenFriends();
  d.Run(0.5);
  EXPECT_EQ(d.social->CountOf("graph"), 0u);
  EXPECT_TRUE(menu.friendsObjects.empty());
  EXPECT_TRUE(menu.friendsScreen->activeSelf());

  d.SignedInAs(LoggedType::Facebook);
  d.social->graph[social::kInvitableFriendsPath] = {"(#200) permission missing", "", false, ""};
  menu.OpenFriends();
  d.Run(0.5);
  // This one request belongs to the second opening; the guest's opening added none.
  EXPECT_EQ(d.social->CountOf("graph"), 1u);
  EXPECT_TRUE(menu.friendsObjects.empty());
  EXPECT_TRUE(menu.friendsScreen->activeSelf());
}

TEST_F(FriendsScreen, ClosingDestroysTheEntriesAndALateAnswerFindsNoScreen) {
  d.SignedInAs(LoggedType::Facebook);
  d.social->graph[social::kInvitableFriendsPath] = {"", kThreeFriends, false, ""};
  menu.OpenFriends();
  d.Run(0.5);
  ASSERT_EQ(menu.friendsObjects.size(), 2u);
  // Copied before closing, because closing empties the list and the test still needs a handle to
  // look up.
  const auto first = menu.friendsObjects[0];
  ASSERT_TRUE(PressClose());
  EXPECT_TRUE(menu.friendsObjects.empty());
  EXPECT_EQ(d.app.engine().Resolve(first), nullptr);
  EXPECT_FALSE(menu.friendsScreen->activeSelf());

  // The screen goes with its scene while the network is still answering.
  menu.OpenFriends();
  menu.gameObject().Destroy();
  // The destruction takes effect in this frame. The reference menu must not be used from here on,
  // so the checks go through the session and the network.
  d.app.Tick(0.0);
  EXPECT_EQ(d.app.session().friendsMenu, nullptr);
  d.Run(0.5);  // the answer arrives and is dropped
  // The second request was really sent, so its answer did arrive with no screen left to take it.
  EXPECT_EQ(d.social->CountOf("graph"), 2u);
}

TEST_F(FriendsScreen, AnAnswerForAListClosedMeanwhileIsNotAddedToTheNextOne) {
  d.SignedInAs(LoggedType::Facebook);
  d.social->graph[social::kInvitableFriendsPath] = {"", kThreeFriends, false, ""};
  menu.OpenFriends();
  // Shorter than the delay of 0.3 s. The first answer is due at 0.3 and the second at 0.4, and the
  // run ends at 0.6, so both arrive; if the first were not dropped, four names would be listed.
  d.Run(0.1);
  menu.OpenFriends();  // pressed again before the first answer
  d.Run(0.5);
  EXPECT_EQ(d.social->CountOf("graph"), 2u);
  EXPECT_EQ(ShownNames(), (std::vector<std::string>{"Abcdefghijklm", "Abcdefghijkl..."}));
}

TEST_F(FriendsScreen, TheLargestAnswerIsListedWholeOnPagesOfSix) {
  std::string raw = R"({"data":[)";
  // Each friend has a picture with an empty address: the list does not end early, and there is
  // nothing to download.
  for (int i = 0; i < 5000; ++i)
    raw += (i ? "," : "") + std::string(R"({"id":"u)") + std::to_string(i) +
           R"(","name":"Friend )" + std::to_string(i) + R"(","picture":{"data":{"url":""}}})";
  raw += "]}";
  d.SignedInAs(LoggedType::Facebook);
  d.social->graph[social::kInvitableFriendsPath] = {"", raw, false, ""};
  menu.OpenFriends();
  d.Run(0.5);
  ASSERT_EQ(menu.friendsObjects.size(), 5000u);
  // 5000 entries fill 833 pages of 6, which makes 4998, and the last 2 need one more page.
  EXPECT_EQ(menu.pageCount(), 834);
  EXPECT_EQ(menu.pageText->text, "1 / 834");
  int shown = 0;
  // Entries of other pages exist as objects but are inactive, so only one page of them counts as
  // shown.
  for (auto h : menu.friendsObjects) shown += d.app.engine().Resolve(h)->activeSelf() ? 1 : 0;
  EXPECT_EQ(shown, FriendsMenu::kEntriesPerPage);
  ASSERT_TRUE(PressClose());
  d.app.Tick(0.0);
  EXPECT_TRUE(menu.friendsObjects.empty());
}

TEST_F(FriendsScreen, PicturesAreFetchedAsTheirEntriesAreShownAndGoWithTheList) {
  std::string raw = R"({"data":[)";
  for (int i = 0; i < 8; ++i) {
    const std::string n = std::to_string(i);
    raw += (i ? "," : "") + std::string(R"({"id":"u)") + n + R"(","name":"F)" + n +
           R"(","picture":{"data":{"url":"http://pics/)" + n + R"("}}})";
    d.downloads->files["http://pics/" + n] = "PNG-" + n;
  }
  raw += "]}";
  d.SignedInAs(LoggedType::Facebook);
  d.social->graph[social::kInvitableFriendsPath] = {"", raw, false, ""};
  menu.OpenFriends();
  d.Run(0.5);
  EXPECT_EQ(d.downloads->asked.size(), 6u);  // the first page
  menu.NextPage();
  // Going back in the same frame hides the second page before its downloads answer. Their pictures
  // must be kept all the same, as u7 shows below.
  menu.PreviousPage();
  d.Run(0.1);
  // 6 for the first page and 2 for the second; returning to the first page asks for nothing again.
  EXPECT_EQ(d.downloads->asked.size(), 8u);
  EXPECT_EQ(d.app.engine().pictures().Find(FriendsMenu::PictureName("u7"))->bytes, "PNG-7");

  // Closing takes the list's pictures with it; a download that arrives later keeps nothing.
  menu.OpenFriends();
  // Opening again closes the old list first. The new answer needs 0.3 s, so at this point not one
  // of the eight pictures may be left.
  for (int i = 0; i < 8; ++i)
    EXPECT_EQ(d.app.engine().pictures().Find(FriendsMenu::PictureName("u" + std::to_string(i))),
              nullptr);
  d.Run(0.5);
  // 8 from before and 6 for the new first page: the pictures went with the old list, so they have
  // to be fetched again.
  EXPECT_EQ(d.downloads->asked.size(), 14u);  // the new list's first page
  menu.hideFriends();
  d.Run(0.1);
  // u0 had been fetched anew by the time the list was hidden, so hideFriends itself has to remove
  // the pictures, not only the close button.
  EXPECT_EQ(d.app.engine().pictures().Find(FriendsMenu::PictureName("u0")), nullptr);
}

TEST_F(FriendsScreen, AnEntryWithoutNameIsNotMadeAndTheInviteButtonHasOneAction) {
  menu.showFriends();
  menu.AddSocialFriend("", "nobody", "");
  EXPECT_TRUE(menu.friendsObjects.empty());
  menu.AddSocialFriend("Bea", "b1", "");
  ASSERT_EQ(menu.friendsObjects.size(), 1u);
  auto* entry = d.app.engine().Resolve(menu.friendsObjects[0]);
  auto* button = entry->Find(FriendsMenu::kInviteButton)->Get<engine::Button>();
  // With a second listener one press would send two invitations and earn the reward twice.
  EXPECT_EQ(button->ListenerCount(), 1u);
  d.app.Tick(0.0);  // the reward text fills itself in when it starts
  EXPECT_EQ(entry->Find("InviteRewardText")->Get<engine::Text>()->text, "Earn 250 coins");
  EXPECT_TRUE(d.downloads->asked.empty());  // no address, nothing fetched
}

TEST_F(FriendsScreen, PagesShowSixEntriesAtATime) {
  // 14 entries make pages of 6, 6 and 2.
  for (int i = 0; i < 14; ++i) menu.AddSocialFriend("F" + std::to_string(i), std::to_string(i), "");
  auto shown = [&] {
    int n = 0;
    for (auto h : menu.friendsObjects) n += d.app.engine().Resolve(h)->activeSelf() ? 1 : 0;
    return n;
  };
  EXPECT_EQ(menu.pageCount(), 3);
  EXPECT_EQ(shown(), 6);
  menu.NextPage();
  menu.NextPage();
  menu.NextPage();  // stays on the last page
  // page() counts from 0 while the text counts from 1, so page 2 reads "3 / 3".
  EXPECT_EQ(menu.page(), 2);
  EXPECT_EQ(shown(), 2);
  EXPECT_EQ(menu.pageText->text, "3 / 3");
}

// ---- invitations ------------------------------------------------------------------------

TEST_F(FriendsScreen, EveryInvitationSentEarns250EvenToTheSameFriend) {
  menu.showFriends();
  menu.AddSocialFriend("Bea", "b1", "");
  auto* entry = d.app.engine().Resolve(menu.friendsObjects[0]);
  auto* button = entry->Find(FriendsMenu::kInviteButton)->Get<engine::Button>();
  for (int i = 0; i < 2; ++i) {
    d.app.engine().RunDeferred([&] { button->Press(); });
    // Lets the dialog answer after its 0.3 s before the next press, so each invitation is finished
    // and paid on its own.
    d.Run(0.5);
  }
  EXPECT_EQ(d.Coins(), 1000 + 2 * StaticStrings::rewardCoinsForFriendInvite);
  ASSERT_EQ(d.social->CountOf("invite"), 2u);
  // Goes through all requests, so it also fails if anything other than these invitations was asked
  // of the network.
  for (const auto& r : d.social->requests) {
    EXPECT_EQ(r.text, "Come play this great game!");
    EXPECT_EQ(r.recipients, std::vector<std::string>{"b1"});
  }
}

TEST(Invitation, ACancelledOrFailedInvitationEarnsNothing) {
  struct Case {
    const char* name;
    services::SocialAnswer answer;
    std::int32_t coins;
  } cases[] = {
      {"Sent", {"", "{}", false, ""}, 1250},
      {"Cancelled", {"", "", true, ""}, 1000},
      {"Failed", {"network unreachable", "", false, ""}, 1000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new Device per row starts again at 1000 coins, so no row depends on the one before.
    Device d;
    d.social->inviteAnswer = c.answer;
    social::InviteFriend(d.app, "b1");
    d.Run(0.5);
    EXPECT_EQ(d.Coins(), c.coins);
  }
}

// ---- the link share ---------------------------------------------------------------------

TEST(LinkShare, OnlyAShareWithoutErrorCancelOrPostIdEarns50) {
  // The first two rows are both free of error and cancel, yet the one that carries a post id stays
  // at 1000. Success alone is therefore not the condition for the 50 coins.
  struct Case {
    const char* name;
    services::SocialAnswer answer;
    std::int32_t coins;
  } cases[] = {
      {"NoPostId", {"", "{}", false, ""}, 1050},
      {"WithPostId", {"", R"({"id":"p9"})", false, "p9"}, 1000},
      {"Cancelled", {"", "", true, ""}, 1000},
      {"Failed", {"rate limited", "", false, ""}, 1000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Device d;
    d.SignedInAs(LoggedType::Facebook);
    d.social->shareAnswer = c.answer;
    social::SocialShare(d.app);
    d.Run(0.5);
    EXPECT_EQ(d.Coins(), c.coins);
    // The fake notes a request before it answers, so cancelled and failed shares are counted here
    // too.
    ASSERT_EQ(d.social->CountOf("share"), 1u);
    const auto& r = d.social->requests[0];
    EXPECT_EQ(r.text, StaticStrings::StorePageLink());
    EXPECT_EQ(r.title, "I'm playing Kestrova. Available on Android and iOS.");
    EXPECT_EQ(r.description, "");
    EXPECT_EQ(r.picture, "");
  }
  // Each successful share earns again.
  Device d;
  d.SignedInAs(LoggedType::Facebook);
  // All three are started before the first one answers, so a share that is still waiting must not
  // block or swallow another: 1000 + 3 * 50 = 1150.
  for (int i = 0; i < 3; ++i) social::SocialShare(d.app);
  d.Run(0.5);
  EXPECT_EQ(d.Coins(), 1150);
}

TEST(LinkShare, PlayersSignedInAnotherWayShareNothing) {
  // The empty optional leaves the sign-in kind unset, as for a player who has not signed in yet.
  for (auto type : {std::optional<LoggedType>{}, std::optional{LoggedType::Guest},
                    std::optional{LoggedType::EmailAccount}}) {
    Device d;
    if (type) d.SignedInAs(*type);
    social::SocialShare(d.app);
    d.Run(0.5);
    EXPECT_EQ(d.social->CountOf("share"), 0u);
    EXPECT_EQ(d.Coins(), 1000);
  }
}

// ---- the game held while the network covers it ---------------------------------------------

TEST(HideGame, TheGameStandsStillWhileTheNetworksDialogCoversItAndGoesOnAfter) {
  Device d;
  auto& engine = d.app.engine();
  int ticks = 0;
  // This runs on the game's scheduler, which stops at time scale 0, while the fake network answers
  // on the realtime one. If the answer waited on game time too, the dialog would never close and
  // the game would stay held.
  engine.scheduler().InvokeRepeating(engine::kEngineOwner, "game", 0.1, 0.1, [&] { ++ticks; });
  d.Run(0.25);
  // Only the calls at 0.1 and 0.2 fall within the 0.25 s.
  EXPECT_EQ(ticks, 2);

  social::InviteFriend(d.app, "b1");  // the dialog opens at once and answers after 0.3 s
  EXPECT_EQ(engine.timeScale(), 0.0);
  const double gameTime = engine.Now();
  // Still short of the 0.3 s delay, so the dialog is open and neither the count nor the game clock
  // may move.
  d.Run(0.2);
  EXPECT_EQ(engine.timeScale(), 0.0);
  EXPECT_EQ(ticks, 2);
  EXPECT_EQ(engine.Now(), gameTime);
  d.Run(0.2);  // answered: shown again, the reward credited
  EXPECT_EQ(engine.timeScale(), 1.0);
  EXPECT_EQ(d.Coins(), 1250);
  d.Run(0.2);
  EXPECT_GT(ticks, 2);
  EXPECT_GT(engine.Now(), gameTime);
}

// ---- the screenshot share ---------------------------------------------------------------

// A screen that takes a while to write its capture, as an engine saving at the end of a frame.
class SlowCaptureDevice final : public engine::NullDevice {
 public:
  SlowCaptureDevice(engine::Engine& engine, double delay, bool works = true)
      : engine_(engine), delay_(delay), works_(works) {}
  // True means only that the capture was accepted; the file appears after the delay. The path is
  // noted even when the capture fails.
  bool CaptureScreenshot(const std::string& path) override {
    screenshots.push_back(path);
    if (!works_) return false;
    // The number is taken at the call, after the path was added, so it starts at 1 and the bytes
    // tell which capture a file came from.
    const std::string bytes = "\x89PNG capture " + std::to_string(screenshots.size());
    // The task holds copies of the path and bytes, because it runs after this call has returned.
    // It uses the realtime clock, so a held game would not delay the file.
    engine_.realtime().Invoke(engine::kEngineOwner, "capture", delay_,
                              [path, bytes] { std::ofstream(path, std::ios::binary) << bytes; });
    return true;
  }

 private:
  engine::Engine& engine_;
  double delay_;
  bool works_;
};

class ScreenShotShare : public ::testing::Test {
 protected:
  // dir comes before d in the class because d is built from it; the app's data folder is then this
  // test's own empty folder.
  ScreenShotShare() : dir(TempDir("shot")), d(dir) {
    owner = &d.app.engine().CreateObject("Owner").Add<engine::Controller>();
  }
  // The raw pointer is taken before the move, which leaves device empty. After a second call
  // capture refers to the newer device, whose list of screenshots starts empty.
  void UseDevice(double delay, bool works = true) {
    auto device = std::make_unique<SlowCaptureDevice>(d.app.engine(), delay, works);
    capture = device.get();
    d.app.engine().SetDevice(std::move(device));
  }

  std::filesystem::path dir;
  Device d;
  engine::Controller* owner = nullptr;
  SlowCaptureDevice* capture = nullptr;
};

TEST_F(ScreenShotShare, ReplacesTheOlderFileAndHandsTheNewOneToTheSheetOnceItExists) {
  const std::string path = social::ScreenShotPath(d.app);
  EXPECT_EQ(std::filesystem::path(path), dir / "ScreenshotLudo.png");
  // If this file were still there when the checks begin, it would be found at once and the old
  // picture shared.
  std::ofstream(path) << "an older screenshot";
  UseDevice(0.12);

  social::ShareScreenShot(d.app, *owner);
  EXPECT_FALSE(std::filesystem::exists(path));  // the old one went first
  ASSERT_EQ(capture->screenshots, std::vector<std::string>{path});
  d.Run(0.149);  // written at 0.12, seen at the check of 0.15
  EXPECT_TRUE(d.sheet->offers().empty());
  // 0.149 + 0.002 = 0.151 s, just past the check at 0.15, which is the first to find the file.
  d.Run(0.002);
  ASSERT_EQ(d.sheet->offers().size(), 1u);
  const auto& offer = d.sheet->offers()[0];
  EXPECT_EQ(offer.kind, local::ShareSheetStandIn::Offer::Kind::Image);
  EXPECT_EQ(offer.imagePath, path);
  EXPECT_EQ(offer.imageBytes, "\x89PNG capture 1");
  EXPECT_EQ(offer.text,
            "I finished game in Kestrova. It's my score :-) Join me and download Kestrova: " +
                StaticStrings::StorePageLink());
  EXPECT_EQ(offer.title, "");  // no subject
  // Long enough for more checks, so a check that went on after finding the file would show up as a
  // second offer.
  d.Run(1.0);
  EXPECT_EQ(d.sheet->offers().size(), 1u);  // handed over once
  EXPECT_EQ(d.Coins(), 1000);               // no coins for a screenshot
}

TEST_F(ScreenShotShare, DoesNotDependOnTheSignInKind) {
  UseDevice(0.0);
  for (auto type : {LoggedType::Guest, LoggedType::EmailAccount, LoggedType::Facebook}) {
    d.SignedInAs(type);
    social::ShareScreenShot(d.app, *owner);
    // Gives the check time to find each file before the next share removes it, as all three use
    // the same path.
    d.Run(0.2);
  }
  EXPECT_EQ(d.sheet->offers().size(), 3u);
  EXPECT_EQ(d.sheet->offers()[2].imageBytes, "\x89PNG capture 3");
}

TEST_F(ScreenShotShare, AFailedCaptureOrAFileThatNeverComesSharesNothingAndStopsLooking) {
  UseDevice(0.0, /*works=*/false);
  social::ShareScreenShot(d.app, *owner);
  d.Run(0.5);
  // Passes just as well if the name were misspelt; the same name is expected to be found further
  // down, which proves it is the one in use.
  EXPECT_FALSE(owner->IsInvoking("CheckScreenShotFile"));

  UseDevice(60.0);  // claims to capture, but the file is far too late
  social::ShareScreenShot(d.app, *owner);
  // The two runs end 0.1 s before and 0.1 s after the limit, so the search must last up to the
  // limit and stop right there.
  d.Run(social::kScreenshotGiveUpSeconds - 0.1);
  EXPECT_TRUE(owner->IsInvoking("CheckScreenShotFile"));
  d.Run(0.2);
  EXPECT_FALSE(owner->IsInvoking("CheckScreenShotFile"));
  EXPECT_TRUE(d.sheet->offers().empty());
}

}  // namespace
}  // namespace kestrova
