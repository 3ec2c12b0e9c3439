// The login scene and the sign-in flows on one device: the first start's login screen, the
// automatic sign-in of later starts, the e-mail, register and forgotten-password dialogs, the
// social sign-in and its cancel, linking from the menu, the first-title check, switching the
// user, and the order of the requests after a sign-in.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>

#include "account/preferences.h"
#include "account/protected_store.h"
#include "core/player_pictures.h"
#include "core/record_ops.h"
#include "core/static_strings.h"
#include "login_fixture.h"
#include "menu/login_scene.h"
#include "online/connection_windows.h"
#include "online/online_manager.h"
#include "online/social_network_manager.h"
#include "platform/engine/random.h"
#include "platform/services/offline_room.h"

namespace kestrova {
namespace {

using testing::Device;
using testing::FreshFolder;
using testing::World;

// For an App without the fixture, which fills a data folder before a Device starts on it. The
// tests close that App at the end of a block, so that two of them never hold the same folder.
App::Options Folder(const std::filesystem::path& dir) {
  App::Options options;
  options.dataDir = dir;
  return options;
}

// The default plan leaves the login screen to the player, so whatever happens here happens without
// a tap.
TEST(LoginScreen, AFirstStartAsksThePermissionsAndShowsTheButtonsWithTheirBalances) {
  World world;
  Device d(world, FreshFolder("first"));
  d.Start();
  EXPECT_EQ(d.app->engine().sceneName(), kLoginSceneName);
  EXPECT_TRUE(d.Shown("LoginScreen"));
  EXPECT_FALSE(d.Shown("Splash"));
  // Compared as a list, so the order of the two questions counts as well as their number.
  EXPECT_EQ(
      d.app->engine().permissions().asked(),
      (std::vector<std::string>{"android.permission.RECORD_AUDIO", "android.permission.CAMERA"}));
  // Both buttons have a child named "Coins", so the search starts from the button and not from the
  // engine.
  EXPECT_EQ(d.app->engine().Find("GuestButton")->Find("Coins")->Get<engine::Text>()->text, "5 000");
  EXPECT_EQ(d.app->engine().Find("SocialButton")->Find("Coins")->Get<engine::Text>()->text,
            "20 000");
  d.Run(3.0);  // nobody taps: nothing signs in
  EXPECT_EQ(d.reports, 0);
  EXPECT_EQ(d.app->engine().sceneName(), kLoginSceneName);
  ASSERT_NE(d.session().socialNetworkManager, nullptr);
  ASSERT_NE(d.session().onlineManager, nullptr);
  // `logged` is already true with nobody signed in, so it does not tell whether there is an
  // account. A disconnection sets it to false until the login scene has run again.
  EXPECT_TRUE(d.session().logged);
}

TEST(LoginScreen, TheClearStorageOptionDeletesEveryKeyAndStopsThere) {
  World world;
  const auto dir = FreshFolder("clear");
  {
    // A first start as guest leaves a logged type and a device key behind; without them the checks
    // for deleted keys below would prove nothing. The block ends this device before the next one
    // opens the folder.
    Device d(world, dir);
    d.Start(LoginPlan::Kind::Guest);
    ASSERT_TRUE(d.RunToMenu());
  }
  Device d(world, dir);
  // Device::Start has no parameter for clearing, so the test calls StartGame itself. The guest
  // plan is there on purpose: it would answer a login screen, so zero reports show that the start
  // ended before one came up.
  StartOptions options;
  options.clearStorage = true;
  options.plan.kind = LoginPlan::Kind::Guest;
  StartGame(
      *d.app, d.backend, Settings{}, [&](const StartResult&) { ++d.reports; }, options);
  d.Run(2.0);
  EXPECT_FALSE(Preferences(*d.app).HasLoggedType());
  EXPECT_FALSE(Preferences(*d.app).GetUniqueIdentifier());
  EXPECT_FALSE(d.Shown("LoginScreen"));
  EXPECT_FALSE(d.Shown("Splash"));
  EXPECT_EQ(d.reports, 0);
}

// A later start with "LoggedType" shows the splash and signs in without a tap, each kind the way
// it signed in the first time, as the same player.
TEST(LoginScreen, ALaterStartSignsInAgainWithoutInput) {
  // `firstSignIn` holds the taps of the first start only; the second start gets none. `loggedType`
  // is the text that tells the later start which way to sign in.
  struct Case {
    const char* name;
    std::function<void(Device&)> firstSignIn;
    const char* loggedType;
  };
  const Case cases[] = {
      {"Guest", [](Device& d) { d.Press("GuestButton"); }, "Guest"},
      {"EmailAccount",
       [](Device& d) {
         d.Press("EmailButton");
         d.Press("RegisterButton");
         d.Type("RegisterEmail", "cara@example.com");
         d.Type("RegisterPassword", "secret1");
         d.Type("RegisterNickname", "Cara");
         d.Press("RegisterConfirm");
       },
       "EmailAccount"},
      {"Facebook", [](Device& d) { d.Press("SocialButton"); }, "Facebook"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A world and a folder for each kind, so that no account or key from the kind before can
    // answer for this one.
    World world;
    const auto dir = FreshFolder("later");
    std::string firstId;
    {
      Device d(world, dir);
      d.Start();
      c.firstSignIn(d);
      ASSERT_TRUE(d.RunToMenu());
      ASSERT_TRUE(d.result && d.result->signedIn) << (d.result ? d.result->error : "");
      firstId = d.result->playerId;
      // The type is kept twice: in local storage, where the next start finds it, and in the
      // player's record on the backend.
      EXPECT_EQ(d.app->storage().GetString("LoggedType"), c.loggedType);
      EXPECT_EQ(d.session().myPlayerData.Value("LoggedType"), c.loggedType);
    }
    // Seed 6 instead of the default 5, so the same player id cannot come from drawing the same
    // random key again; it has to come from what the folder keeps.
    Device again(world, dir, 6);
    again.Start();
    // Start has already run for half a second, and a quick sign-in can be through by then, so the
    // menu is accepted in place of the splash.
    EXPECT_TRUE(again.Shown("Splash") || again.InMenu());
    EXPECT_FALSE(again.Shown("LoginScreen"));
    ASSERT_TRUE(again.RunToMenu());
    EXPECT_EQ(again.result->playerId, firstId);
    EXPECT_FALSE(again.result->newAccount);
  }
}

TEST(DeviceSignIn, TheDeviceKeyKeepsTheAccountAndSwitchingTheUserMakesANewOne) {
  World world;
  const auto dir = FreshFolder("device");
  std::string firstId;
  std::string key;
  {
    // The first start makes the key and the account. Only the id and the key are carried out of
    // the block, to be compared with what the second start finds in the same folder.
    Device d(world, dir);
    d.Start(LoginPlan::Kind::Guest);
    ASSERT_TRUE(d.RunToMenu());
    firstId = d.result->playerId;
    EXPECT_TRUE(d.result->newAccount);
    key = Preferences(*d.app).GetUniqueIdentifier().value_or("");
    EXPECT_TRUE(IsDeviceKey(key)) << key;
    EXPECT_EQ(d.Coins(), StaticStrings::initCoinsCountGuest);
    EXPECT_EQ(d.TextOf("PlayerName"), d.session().nameMy.value_or("?"));
  }
  Device again(world, dir, 99);  // another seed: the stored key decides
  again.Start();
  ASSERT_TRUE(again.RunToMenu());
  EXPECT_EQ(again.result->playerId, firstId);
  EXPECT_EQ(Preferences(*again.app).GetUniqueIdentifier(), key);

  // The menu's switch entry: every local key goes, the login screen shows, a guest tap makes a
  // new account with a new key.
  again.notifications->Schedule(1);
  // One notification was scheduled just before, so a pending count of 0 further down shows that
  // the switch cleared it and not that there was none.
  ASSERT_TRUE(again.Press("SwitchUserButton"));
  again.Run(0.5);
  EXPECT_EQ(again.notifications->clearAllCount(), 1);
  EXPECT_EQ(again.notifications->pendingCount(), 0u);
  EXPECT_EQ(again.app->engine().sceneName(), kLoginSceneName);
  EXPECT_TRUE(again.Shown("LoginScreen"));
  EXPECT_FALSE(Preferences(*again.app).HasLoggedType());
  EXPECT_FALSE(Preferences(*again.app).GetUniqueIdentifier());
  // The device key has a file of its own in the data folder, so the disk is looked at as well as
  // the preferences.
  EXPECT_FALSE(std::filesystem::exists(dir / Preferences::kDeviceKeyFileName));
  EXPECT_FALSE(again.session().myPlayerData.loaded());
  // The same Device goes on and its next report replaces `result`, so `newAccount` and `playerId`
  // below belong to the second account while `firstId` and `key` still hold the first one's.
  ASSERT_TRUE(again.Press("GuestButton"));
  ASSERT_TRUE(again.RunToMenu());
  EXPECT_TRUE(again.result->newAccount);
  EXPECT_NE(again.result->playerId, firstId);
  EXPECT_NE(Preferences(*again.app).GetUniqueIdentifier(), key);
}

TEST(GuestNames, AreGuestAndSixDigitsFromZeroToEight) {
  // The fixed seed makes each run draw the same names. 20000 names of 6 digits are 120000 draws
  // among 9 digits, so a digit that can turn up at all is practically certain to be seen.
  engine::Random random(20261225);
  std::set<char> seen;
  for (int i = 0; i < 20000; ++i) {
    const std::string name = GenerateGuestName(random);
    // "Guest" has 5 letters and 6 digits follow, which gives 11. The loop over the digits
    // therefore starts at index 5.
    ASSERT_EQ(name.size(), 11u) << name;
    ASSERT_EQ(name.rfind("Guest", 0), 0u) << name;
    for (std::size_t j = 5; j < name.size(); ++j) {
      ASSERT_TRUE(name[j] >= '0' && name[j] <= '8') << name;
      seen.insert(name[j]);
    }
  }
  EXPECT_EQ(seen.size(), 9u);  // every digit but 9 turns up
}

// The room service's disconnection: the managers go and the login scene signs the same player in
// again by itself; no local key is deleted and the notifications stay.
TEST(DeviceSignIn, ADisconnectionSignsTheSamePlayerInAgain) {
  World world;
  Device d(world, FreshFolder("disconnect"));
  d.Start(LoginPlan::Kind::Guest);
  ASSERT_TRUE(d.RunToMenu());
  const std::string id = d.result->playerId;
  const auto key = Preferences(*d.app).GetUniqueIdentifier();
  // Taken before the disconnection, because only a rise against this value shows that the social
  // client was activated again; the first start has its own activations.
  const int activations = d.social->activations;
  d.notifications->Schedule(1);
  auto* before = d.session().onlineManager;
  // The call goes through the engine's deferred run, as a service's callback would. `before` is
  // not used after it, since the managers are taken down by the disconnection.
  d.app->engine().RunDeferred(
      [&] { before->OnDisconnected(services::DisconnectCause::ConnectionLost); });
  EXPECT_FALSE(d.session().logged);
  EXPECT_EQ(d.session().socialNetworkManager, nullptr);
  ASSERT_TRUE(d.RunToMenu());
  // One report from the first sign-in and one from the automatic one. `result` is the second by
  // now, which is what makes the comparison with `id` mean something.
  EXPECT_EQ(d.reports, 2);
  EXPECT_EQ(d.result->playerId, id);
  EXPECT_FALSE(d.result->newAccount);
  EXPECT_EQ(Preferences(*d.app).GetUniqueIdentifier(), key);
  // The difference from switching the user, which clears the notifications: the same player comes
  // back, so the one scheduled above stays.
  EXPECT_EQ(d.notifications->pendingCount(), 1u);
  EXPECT_TRUE(d.session().logged);
  EXPECT_GT(d.social->activations, activations);  // the social client is taken up again
  ASSERT_NE(d.session().onlineManager, nullptr);
}

// One row of the table: a text and whether the whole of it should be taken as an address.
struct AddressCase {
  const char* address;
  bool valid;
};
const AddressCase kAddresses[] = {
    {"ann@example.com", true},
    {"a@b.cd", true},
    {"ann.lee@example.com", true},
    {"ann_lee+tag@mail.example.org", true},
    {"aNn@example.com", true},  // only the first and the last letter must be lower case
    {"anN@example.com", false},
    {"o'neil@example.ie", true},
    {"a-b@x-y.example.com", true},
    {"\"quoted local\"@example.com", true},
    {"\"a\\\"b\"@example.com", true},
    {"ann@[1.2.3.4]", true},
    {"ann@[192.168.100.200]", true},
    {"ann@ex.abcdefghijklmnopqrstuvwx", true},  // a last label of 24 characters
    {"Ann@example.com", false},                 // upper-case first letter
    {"ann@Example.com", false},                 // upper-case domain label
    {"ann@example.Com", false},
    {"ann..lee@example.com", false},
    {"ann.@example.com", false},
    {".ann@example.com", false},
    {"ann@example.c", false},                     // a last label of 1 character
    {"ann@ex.abcdefghijklmnopqrstuvwxy", false},  // 25 characters
    {"ann@example", false},
    {"ann@[1.2.3]", false},
    {"ann@[1234.2.3.4]", false},
    {"\"unterminated\\\"@example.com", false},
    {"ann", false},
    {"@example.com", false},
    {"ann@", false},
    {" ann@example.com", false},
    {"ann@example.com ", false},
    {"", false},
};

// Each row of the table becomes a test of its own, so one wrong address does not hide the result
// of the others.
class Addresses : public ::testing::TestWithParam<AddressCase> {};

TEST_P(Addresses, FollowThePatternOverTheWholeText) {
  EXPECT_EQ(IsValidEmailAddress(GetParam().address), GetParam().valid) << GetParam().address;
}

// gtest allows only letters, digits and underscores in these names, and an address has "@" and
// dots or may be empty. The index is used instead: the first row is Case0, and the failure message
// prints the address.
std::string CaseName(const ::testing::TestParamInfo<AddressCase>& param) {
  return "Case" + std::to_string(param.index);
}
INSTANTIATE_TEST_SUITE_P(Registration, Addresses, ::testing::ValuesIn(kAddresses), CaseName);

// Each refusal changes one thing in an input that is otherwise accepted: five characters instead
// of six, an empty nickname where a single letter is enough, or an upper-case first letter in the
// address.
TEST(Registration, WantsSixPasswordCharactersAndANickname) {
  EXPECT_FALSE(IsValidRegistration("ann@example.com", "12345", "Ann"));
  EXPECT_TRUE(IsValidRegistration("ann@example.com", "123456", "Ann"));
  EXPECT_TRUE(IsValidRegistration("ann@example.com", "éééééé", "Ann"));  // characters, not bytes
  EXPECT_FALSE(IsValidRegistration("ann@example.com", "123456", ""));
  EXPECT_TRUE(IsValidRegistration("ann@example.com", "123456", "A"));
  EXPECT_FALSE(IsValidRegistration("Ann@example.com", "123456", "A"));
}

// Goes from the login screen to the register dialog and fills it in.
void Register(Device& d, const std::string& email, const std::string& password,
              const std::string& nickname) {
  // Has to start with the login screen shown, as the register dialog is reached through the e-mail
  // dialog. The results of the presses are not checked here; a tap that fails shows up in what the
  // caller expects afterwards.
  d.Press("EmailButton");
  d.Press("RegisterButton");
  d.Type("RegisterEmail", email);
  d.Type("RegisterPassword", password);
  d.Type("RegisterNickname", nickname);
  d.Press("RegisterConfirm");
  // Gives the backend's answer time to arrive, so that a caller can look at the notice at once. An
  // accepted registration may already be on its way to the menu.
  d.Run(0.5);
}

TEST(Registration, InvalidInputAndARefusalAreSaidInTheDialog) {
  World world;
  // Registered straight in the store, so the address is taken although this device has never
  // signed in with it.
  ASSERT_TRUE(world.store->RegisterWithEmail("4E5A1", "taken@example.com", "secret1"));
  Device d(world, FreshFolder("register"));
  d.Start();
  Register(d, "Ann@example.com", "secret1", "Ann");
  EXPECT_TRUE(d.Shown("RegisterNotice"));
  EXPECT_EQ(d.TextOf("RegisterNotice"), "Invalid input specified");
  EXPECT_TRUE(d.Shown("RegisterDialog"));

  // Only the address is typed again. The password and the nickname are still there from the first
  // try, since a refused registration leaves the dialog open with its fields filled.
  d.Type("RegisterEmail", "taken@example.com");
  d.Press("RegisterConfirm");
  d.Run(0.5);
  EXPECT_TRUE(d.Shown("RegisterNotice"));
  // The notice has to be another one than for invalid input and must not be empty. Its exact words
  // are left open, as they depend on the backend's answer.
  EXPECT_NE(d.TextOf("RegisterNotice"), "Invalid input specified");
  EXPECT_FALSE(d.TextOf("RegisterNotice").empty());
  EXPECT_EQ(d.app->engine().sceneName(), kLoginSceneName);

  // Closing empties the fields, hides the notice and shows the login screen again.
  d.Press("CloseRegister");
  EXPECT_FALSE(d.Shown("RegisterDialog"));
  EXPECT_TRUE(d.Shown("LoginScreen"));
  EXPECT_EQ(d.Field("RegisterEmail"), "");
  EXPECT_EQ(d.Field("RegisterPassword"), "");
  EXPECT_EQ(d.Field("RegisterNickname"), "");
  EXPECT_FALSE(d.Shown("RegisterNotice"));

  // Goes the whole way from the login screen again, which also shows that closing the dialog left
  // the screen working after two refusals.
  Register(d, "ann@example.com", "secret1", "Ann");
  ASSERT_TRUE(d.RunToMenu());
  EXPECT_TRUE(d.result->newAccount);
  // The nickname reaches both the session and the stored record. An account made by e-mail starts
  // with the guest's balance, not the social one.
  EXPECT_EQ(d.session().nameMy, "Ann");
  EXPECT_EQ(d.session().myPlayerData.Value("PlayerName"), "Ann");
  EXPECT_EQ(d.session().myPlayerData.Value("LoggedType"), "EmailAccount");
  EXPECT_EQ(d.Coins(), StaticStrings::initCoinsCountGuest);
}

TEST(EmailSignIn, AWrongPasswordShowsTheNoticeAndClosingResetsTheDialog) {
  World world;
  // Made directly in the store with an address and a password but no player name, which matters
  // for the name check after the sign-in.
  ASSERT_TRUE(world.store->RegisterWithEmail("4E5A1", "dan@example.com", "secret1"));
  Device d(world, FreshFolder("email"));
  d.Start();
  d.Press("EmailButton");
  EXPECT_FALSE(d.Shown("LoginScreen"));
  EXPECT_TRUE(d.Shown("LoginDialog"));
  EXPECT_TRUE(d.app->engine().Find("LoginPassword")->Get<engine::InputField>()->masked);
  d.Type("LoginEmail", "dan@example.com");
  d.Type("LoginPassword", "wrong1");
  d.Press("LoginButton");
  d.Run(0.5);
  EXPECT_TRUE(d.Shown("LoginNotice"));
  EXPECT_TRUE(d.Shown("LoginDialog"));
  // Credentials are remembered only once they have been accepted; a wrong pair kept here would be
  // tried again at the next start.
  EXPECT_FALSE(ProtectedStore::For(*d.app).Get("email_account"));

  d.Press("CloseLogin");
  EXPECT_FALSE(d.Shown("LoginDialog"));
  EXPECT_TRUE(d.Shown("LoginScreen"));
  EXPECT_EQ(d.Field("LoginEmail"), "");
  EXPECT_EQ(d.Field("LoginPassword"), "");

  d.Press("EmailButton");
  // The notice of the failed try must not greet the player when the dialog opens again.
  EXPECT_FALSE(d.Shown("LoginNotice"));
  d.Type("LoginEmail", "dan@example.com");
  d.Type("LoginPassword", "secret1");
  d.Press("LoginButton");
  ASSERT_TRUE(d.RunToMenu());
  // This is the device's first sign-in, yet the account is not new: `newAccount` speaks of the
  // account on the backend, not of the device.
  EXPECT_FALSE(d.result->newAccount);
  // The account had no name: it gets a guest name, never an empty one.
  ASSERT_TRUE(d.session().nameMy);
  // The whole name has to match, so "Guest" with five or seven digits, or with a 9 among them,
  // would fail.
  EXPECT_TRUE(std::regex_match(*d.session().nameMy, std::regex("Guest[0-8]{6}")))
      << *d.session().nameMy;
  EXPECT_EQ(d.session().myPlayerData.Value("PlayerName"), d.session().nameMy);
  // Remembered in the protected store, never in the plain preferences.
  EXPECT_EQ(ProtectedStore::For(*d.app).Get("email_account"), "dan@example.com");
  EXPECT_FALSE(d.app->storage().HasKey("password"));
  // The file is read as raw text and not by key, so the password would be found under any key. The
  // empty braces stand for the iterator that marks the end of the stream.
  std::ifstream plain(d.app->storage().file());
  const std::string text((std::istreambuf_iterator<char>(plain)), {});
  EXPECT_EQ(text.find("secret1"), std::string::npos);
}

TEST(EmailSignIn, CredentialsAnOlderVersionLeftInPlainStorageStillSignIn) {
  World world;
  ASSERT_TRUE(world.store->RegisterWithEmail("4E5A1", "eve@example.com", "secret1"));
  const auto dir = FreshFolder("legacy");
  std::string id;
  {
    // Writes the three values as plain preferences, the way the protected store is meant to
    // replace them. Closing the App before the Device starts leaves only the folder to carry them
    // over.
    App app(Folder(dir));
    app.storage().SetString("LoggedType", "EmailAccount");
    app.storage().SetString("email_account", "eve@example.com");
    app.storage().SetString("password", "secret1");
  }
  Device d(world, dir);
  d.Start();
  // No tap and no typing, so the sign-in can only have used the values from the folder. The two
  // checks at the end then follow the password from the plain storage to the protected store.
  ASSERT_TRUE(d.RunToMenu());
  EXPECT_TRUE(d.result->signedIn);
  EXPECT_FALSE(d.app->storage().HasKey("password"));  // moved into the protected store
  EXPECT_EQ(ProtectedStore::For(*d.app).Get("password"), "secret1");
}

TEST(EmailSignIn, RefusedRememberedCredentialsAreForgottenSoTheFieldsCount) {
  World world;
  ASSERT_TRUE(world.store->RegisterWithEmail("4E5A1", "fay@example.com", "secret1"));
  const auto dir = FreshFolder("stale");
  {
    App app(Folder(dir));
    app.storage().SetString("LoggedType", "EmailAccount");
    // The address is right and only the password is out of date, as after a change of password
    // made elsewhere. The start will try this pair first and be refused.
    ProtectedStore::For(app).Set({{"email_account", "fay@example.com"}, {"password", "old-one"}});
  }
  Device d(world, dir);
  d.Start();
  d.Run(0.5);
  // After the refusal the player lands in the e-mail dialog with the notice, not on the splash,
  // where nothing could be typed.
  EXPECT_TRUE(d.Shown("LoginDialog"));
  EXPECT_TRUE(d.Shown("LoginNotice"));
  EXPECT_FALSE(d.Shown("Splash"));
  d.Type("LoginEmail", "fay@example.com");
  d.Type("LoginPassword", "secret1");
  // The typed password has to win over the remembered one. If "old-one" were still kept and
  // preferred, this tap would be refused in the same way as the automatic try.
  d.Press("LoginButton");
  ASSERT_TRUE(d.RunToMenu());
}

TEST(Recovery, SaysWhetherTheMailWentOut) {
  World world;
  ASSERT_TRUE(world.store->RegisterWithEmail("4E5A1", "gus@example.com", "secret1"));
  Device d(world, FreshFolder("recovery"));
  d.Start();
  // Without a delay the answer could arrive together with the tap, and the moment in which the
  // info is hidden could not be seen. 0.2 seconds is well inside the half second that each round
  // waits.
  d.backend->SetLatency(0.2);
  d.Press("EmailButton");
  d.Press("ForgotButton");
  EXPECT_TRUE(d.Shown("ForgotDialog"));
  EXPECT_FALSE(d.Shown("LoginDialog"));
  EXPECT_FALSE(d.Shown("ForgotInfo"));
  // The order matters little for the texts, but the second round begins with the first answer
  // still on the screen, so it shows that sending hides the old text before a new one comes.
  for (const auto& [address, said] :
       {std::pair{"gus@example.com", "Email sent to your address. Check your inbox"},
        std::pair{"nobody@example.com", "Account with specified email doesn't exist"}}) {
    d.Type("ForgotEmail", address);
    d.Press("SendRecovery");
    EXPECT_FALSE(d.Shown("ForgotInfo"));  // hidden until the answer
    d.Run(0.5);
    EXPECT_TRUE(d.Shown("ForgotInfo"));
    EXPECT_EQ(d.TextOf("ForgotInfo"), said);
  }
  d.Press("CloseForgot");
  // Closing leads to the login screen and not back to the e-mail dialog from which this one was
  // opened.
  EXPECT_TRUE(d.Shown("LoginScreen"));
  EXPECT_EQ(d.Field("ForgotEmail"), "");
}

TEST(SocialSignIn, ANewAccountGetsTheSocialBalanceNamePictureAndFacebookType) {
  World world;
  Device d(world, FreshFolder("social"));
  d.Start();
  ASSERT_TRUE(d.Press("SocialButton"));
  // The buttons are locked with the tap itself, so a second way to sign in cannot begin while the
  // network is being asked.
  EXPECT_FALSE(d.Usable("GuestButton"));
  // The network's login covers the game until it answers: the game's clock stands still.
  d.Run(0.05);
  EXPECT_EQ(d.app->engine().timeScale(), 0.0);
  const double covered = d.app->engine().Now();
  // The two runs add up to 0.15 seconds, less than the network's delay of 0.2, so the login still
  // covers the game. The clock is compared exactly, because a time scale of 0 adds nothing to it.
  d.Run(0.1);
  EXPECT_EQ(d.app->engine().Now(), covered);
  ASSERT_TRUE(d.RunToMenu());
  EXPECT_EQ(d.app->engine().timeScale(), 1.0);
  EXPECT_TRUE(d.result->newAccount);
  // The permissions of the latest login, in the order in which they were asked for.
  EXPECT_EQ(d.social->loginPermissions.back(),
            (std::vector<std::string>{"public_profile", "email", "user_friends"}));
  EXPECT_EQ(d.Coins(), StaticStrings::initCoinsCountSocial);
  const auto& record = d.session().myPlayerData;
  EXPECT_EQ(record.Value("PlayerName"), "Ann Social");
  // The record marks the avatar with "fb" and keeps the picture's address beside it, while the
  // session refers to the loaded picture by its name, as checked below.
  EXPECT_EQ(record.Value("AvatarIndex"), "fb");
  EXPECT_EQ(record.Value("FacebookID"), "sn-ann");
  EXPECT_EQ(record.Value("PlayerAvatarUrl"), "https://pictures.test/ann.png");
  EXPECT_EQ(record.Value("LoggedType"), "Facebook");
  // The picture's bytes are kept by name and are the own avatar.
  const auto* picture = d.app->engine().pictures().Find(kOwnSocialPictureName);
  ASSERT_NE(picture, nullptr);
  // The bytes are equal to what the world's web served, so the picture is kept as it arrived and
  // not encoded anew.
  EXPECT_EQ(picture->bytes, world.web->Find("https://pictures.test/ann.png")->body);
  EXPECT_EQ(d.session().avatarMy, kOwnSocialPictureName);
  EXPECT_EQ(d.session().socialPicture, kOwnSocialPictureName);
  EXPECT_FALSE(d.Shown("LinkButton"));  // a social account has nothing to link
}

// A player quicker than the network's initialisation: the login waits for it.
TEST(SocialSignIn, ALoginPressedBeforeTheNetworkIsReadyWaitsForIt) {
  World world;
  // Set before the Device is built, since the delay is copied then. Start runs for only 0.5 of
  // these 2 seconds, which is why the network is not ready at the tap.
  world.socialDelay = 2.0;
  Device d(world, FreshFolder("social-early"));
  d.Start();
  ASSERT_FALSE(d.app->social().IsInitialized());
  ASSERT_TRUE(d.Press("SocialButton"));
  EXPECT_FALSE(d.Usable("GuestButton"));
  // Each answer of the network takes two seconds here, so the start, the login and the reads after
  // it can add up to more than the usual limit of 5.
  ASSERT_TRUE(d.RunToMenu(20.0));
  EXPECT_EQ(d.Coins(), StaticStrings::initCoinsCountSocial);
}

TEST(SocialSignIn, ACancelOrAFailedLoginMakesTheButtonsUsableAgain) {
  for (auto outcome :
       {local::SocialStandIn::LoginOutcome::Cancel, local::SocialStandIn::LoginOutcome::Fail}) {
    World world;
    Device d(world, FreshFolder("cancel"));
    d.Start();
    // The service is running already; the outcome is looked up when a login is made, so setting it
    // before the tap is early enough.
    d.social->options().login = outcome;
    ASSERT_TRUE(d.Press("SocialButton"));
    EXPECT_FALSE(d.Usable("SocialButton"));
    EXPECT_FALSE(d.Usable("GuestButton"));
    // One second is longer than the network's 0.2, so the outcome has been delivered before the
    // buttons are checked.
    d.Run(1.0);
    EXPECT_TRUE(d.Usable("SocialButton"));
    EXPECT_TRUE(d.Usable("GuestButton"));
    EXPECT_TRUE(d.Shown("LoginScreen"));
    // A login that came to nothing leaves no type behind, so the next start would ask the player
    // again instead of trying the social network by itself.
    EXPECT_FALSE(Preferences(*d.app).HasLoggedType());
    EXPECT_EQ(d.reports, 0);
    // The player picks another way.
    ASSERT_TRUE(d.Press("GuestButton"));
    ASSERT_TRUE(d.RunToMenu());
  }
}

TEST(SocialSignIn, AFailedPictureReadStopsWithTheSplashShown) {
  World world;
  Device d(world, FreshFolder("graph"));
  d.Start();
  // The login itself succeeds and only the reading of the profile data fails. The splash has taken
  // the login screen's place by then, and the start stays there: no menu and no report.
  d.social->options().graphFails = true;
  ASSERT_TRUE(d.Press("SocialButton"));
  d.Run(3.0);
  EXPECT_TRUE(d.Shown("Splash"));
  EXPECT_EQ(d.app->engine().sceneName(), kLoginSceneName);
  EXPECT_EQ(d.reports, 0);
}

// A social network that cannot be initialised stops only a remembered social sign-in: the login
// screen shows for the player to choose.
TEST(SocialSignIn, AFailedInitialisationShowsTheLoginScreenForARememberedSocialSignIn) {
  World world;
  const auto dir = FreshFolder("init-fails");
  {
    App app(Folder(dir));
    // Only the type is stored, which is enough for the next start to take the social way without
    // asking.
    app.storage().SetString("LoggedType", "Facebook");
  }
  Device d(world, dir);
  // Has to be set between building the Device and Start, before the network's initialisation has
  // had time to give its answer.
  d.social->options().initFails = true;
  d.Start();
  d.Run(1.0);
  EXPECT_TRUE(d.Shown("LoginScreen"));
  EXPECT_FALSE(d.Shown("Splash"));
  EXPECT_TRUE(d.Usable("GuestButton"));
  EXPECT_EQ(d.reports, 0);
  ASSERT_TRUE(d.Press("GuestButton"));
  ASSERT_TRUE(d.RunToMenu());
}

TEST(Linking, CreditsTheRewardOncePerLinkAndHidesTheButton) {
  World world;
  Device d(world, FreshFolder("link"));
  d.Start(LoginPlan::Kind::Guest);
  ASSERT_TRUE(d.RunToMenu());
  d.Run(0.3);
  // Read from the session and not assumed, so the check is about the difference. A new guest has
  // the 5000 shown on its button; with 15000 for the link it reaches 20000, what a new social
  // account starts with.
  const auto before = d.Coins();
  EXPECT_TRUE(d.Shown("LinkButton"));
  EXPECT_EQ(d.app->engine().Find("LinkButton")->Find("Reward")->Get<engine::Text>()->text,
            "+ 15000");
  ASSERT_TRUE(d.Press("LinkButton"));
  d.Run(2.0);
  EXPECT_EQ(d.Coins(), before + StaticStrings::CoinsForLinkToSocial);
  EXPECT_EQ(Preferences(*d.app).GetLoggedType(), LoggedType::Facebook);
  EXPECT_FALSE(d.Shown("LinkButton"));
  EXPECT_EQ(d.TextOf("PlayerName"), "Ann Social");
  EXPECT_EQ(d.app->engine().sceneName(), kMenuSceneName);  // linking loads nothing
  // Stored, not only shown.
  std::optional<services::Record> stored;
  // Asks the backend for the record, past the session's own copy. The error callback is empty, so
  // a failed read leaves `stored` without a value and the assertion below stops the test.
  d.backend->GetRecord(d.result->playerId, [&](services::Record r) { stored = r; }, {});
  d.Run(0.2);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->at("Coins").value, std::to_string(before + 15000));
  EXPECT_EQ(stored->at("FacebookID").value, "sn-ann");
  EXPECT_EQ(stored->at("AvatarIndex").value, "fb");
  // The social account now signs in to the same player.
  auto token = world.store->socialNetwork()->IssueAccessToken("sn-ann");
  ASSERT_TRUE(token);
  auto login = world.store->LoginWithSocialToken("4E5A1", token.value(), false);
  ASSERT_TRUE(login);
  EXPECT_EQ(login.value().playerId, d.result->playerId);
}

TEST(Linking, AFailedLinkShowsTheConnectionLostWindowAndCreditsNothing) {
  World world;
  Device d(world, FreshFolder("link-fail"));
  d.Start(LoginPlan::Kind::Guest);
  ASSERT_TRUE(d.RunToMenu());
  d.Run(0.3);
  const auto before = d.Coins();
  // Fails the next link request only: the second try below goes through without anything being
  // reset.
  d.backend->InjectFailure(local::InProcessBackend::Operation::LinkSocialAccount,
                           {"LinkFailed", "refused"});
  ASSERT_TRUE(d.Press("LinkButton"));
  d.Run(2.0);
  EXPECT_EQ(d.Coins(), before);
  // The next start still signs in to this account.
  EXPECT_EQ(Preferences(*d.app).GetLoggedType(), LoggedType::Guest);
  ASSERT_NE(d.session().connectionLost, nullptr);
  EXPECT_TRUE(d.session().connectionLost->shown());
  EXPECT_TRUE(d.Shown("LinkButton"));
  // Tried again, it links and credits the reward once.
  d.session().connectionLost->gameObject().SetActive(false);
  ASSERT_TRUE(d.Press("LinkButton"));
  d.Run(2.0);
  // `before` is still the balance from ahead of both tries, so a reward given for the failed one
  // would show up as 30000 more instead of 15000.
  EXPECT_EQ(d.Coins(), before + StaticStrings::CoinsForLinkToSocial);
  EXPECT_FALSE(d.Shown("LinkButton"));
  EXPECT_EQ(d.app->engine().sceneName(), kMenuSceneName);
}

// An account of this backend that never got this game's initial values gets them at its next
// sign-in, a fresh balance included; an account that has them keeps its values.
TEST(FirstTitleCheck, WritesTheInitialValuesOnlyWhereTheMarkIsMissing) {
  for (const bool marked : {false, true}) {
    SCOPED_TRACE(marked ? "marked" : "not marked");
    World world;
    const auto dir = FreshFolder("title");
    {
      App app(Folder(dir));
      // The key is created in the folder that the Device opens later, and the account is made for
      // exactly this key. The start below therefore finds an account that exists but was not set
      // up by the game.
      const std::string key = Preferences(app).GetOrCreateUniqueIdentifier(app.engine().random());
      const auto login = world.store->LoginWithDeviceKey("4E5A1", key, true);
      ASSERT_TRUE(login);
      // 777 is neither of the game's starting balances, so the result tells whether the balance
      // was kept or written anew.
      backend::RecordChanges changes = {{"Coins", "777"}, {"PlayerName", "Old"}};
      if (marked) changes.push_back({"TitleFirstLogin", "1"});
      ASSERT_TRUE(world.store->UpdateRecord(login.value().playerId, changes, true));
      app.storage().SetString("LoggedType", "Guest");
    }
    Device d(world, dir);
    d.Start();
    ASSERT_TRUE(d.RunToMenu());
    EXPECT_FALSE(d.result->newAccount);
    // With the mark the 777 stays; without it the guest's starting balance replaces it. The mark
    // is "1" in both cases afterwards, so the next start would leave the values alone.
    EXPECT_EQ(d.Coins(), marked ? 777 : StaticStrings::initCoinsCountGuest);
    EXPECT_EQ(d.session().myPlayerData.Value("TitleFirstLogin"), "1");
    // The name survives in both cases, because the initial values do not include one and the
    // existing name is not replaced by a guest name.
    EXPECT_EQ(d.session().myPlayerData.Value("PlayerName"), "Old");
  }
}

}  // namespace
}  // namespace kestrova

namespace kestrova {
namespace {

using testing::Device;
using testing::FreshFolder;
using testing::World;

// Notes every request the game makes of the backend, the room service and the chat service in
// one list, in the order they are made.
using Log = std::shared_ptr<std::vector<std::string>>;

// Passes each request on to `inner_` and notes it before doing so, which makes the list follow the
// order of the requests and not of their answers. Requests about friends and the recovery mail are
// passed on without a note, so they cannot disturb a comparison of the list.
class LoggingBackend final : public services::BackendService {
 public:
  LoggingBackend(std::shared_ptr<services::BackendService> inner, Log log)
      : inner_(std::move(inner)), log_(std::move(log)) {}
  void LoginWithDeviceKey(const std::string& t, const std::string& k, bool c,
                          std::function<void(services::LoginResult)> d,
                          services::ErrorCallback f) override {
    // The three ways to sign in leave the same words, so an expected list does not depend on which
    // was used; a registration is noted as something else.
    log_->push_back("sign in");
    inner_->LoginWithDeviceKey(t, k, c, std::move(d), std::move(f));
  }
  void LoginWithEmail(const std::string& t, const std::string& e, const std::string& p,
                      std::function<void(services::LoginResult)> d,
                      services::ErrorCallback f) override {
    log_->push_back("sign in");
    inner_->LoginWithEmail(t, e, p, std::move(d), std::move(f));
  }
  void LoginWithSocialToken(const std::string& t, const std::string& a, bool c,
                            std::function<void(services::LoginResult)> d,
                            services::ErrorCallback f) override {
    log_->push_back("sign in");
    inner_->LoginWithSocialToken(t, a, c, std::move(d), std::move(f));
  }
  void RegisterWithEmail(const std::string& t, const std::string& e, const std::string& p,
                         std::function<void(services::LoginResult)> d,
                         services::ErrorCallback f) override {
    log_->push_back("register");
    inner_->RegisterWithEmail(t, e, p, std::move(d), std::move(f));
  }
  void LinkSocialAccount(const std::string& a, bool force, services::DoneCallback d,
                         services::ErrorCallback f) override {
    log_->push_back("link");
    inner_->LinkSocialAccount(a, force, std::move(d), std::move(f));
  }
  void SetDisplayName(const std::string& n, services::DoneCallback d,
                      services::ErrorCallback f) override {
    log_->push_back("display name " + n);
    inner_->SetDisplayName(n, std::move(d), std::move(f));
  }
  void GetRecord(const std::string& id, std::function<void(services::Record)> d,
                 services::ErrorCallback f) override {
    log_->push_back("read record");
    inner_->GetRecord(id, std::move(d), std::move(f));
  }
  void UpdateRecord(const services::RecordChanges& c, bool p, services::DoneCallback d,
                    services::ErrorCallback f) override {
    std::string keys;
    // Joins the keys in the order they are sent: changes to Coins and then PlayerName give "write
    // Coins,PlayerName". The values are left out, so a list can be compared even where a value
    // differs from run to run.
    for (const auto& [k, v] : c) keys += (keys.empty() ? "" : ",") + k;
    log_->push_back("write " + keys);
    inner_->UpdateRecord(c, p, std::move(d), std::move(f));
  }
  void GetFriends(bool s, std::function<void(std::vector<services::FriendInfo>)> d,
                  services::ErrorCallback f) override {
    inner_->GetFriends(s, std::move(d), std::move(f));
  }
  void AddFriend(const std::string& id, services::DoneCallback d,
                 services::ErrorCallback f) override {
    inner_->AddFriend(id, std::move(d), std::move(f));
  }
  void RemoveFriend(const std::string& id, services::DoneCallback d,
                    services::ErrorCallback f) override {
    inner_->RemoveFriend(id, std::move(d), std::move(f));
  }
  void SendRecoveryEmail(const std::string& e, const std::string& t, services::DoneCallback d,
                         services::ErrorCallback f) override {
    inner_->SendRecoveryEmail(e, t, std::move(d), std::move(f));
  }
  void GetRoomServiceToken(const std::string& a, std::function<void(std::string)> d,
                           services::ErrorCallback f) override {
    // The note does not say whom the token is for. In the lists below the first one belongs to the
    // room service and the second to the chat, which only their places show.
    log_->push_back("token");
    inner_->GetRoomServiceToken(a, std::move(d), std::move(f));
  }

 private:
  std::shared_ptr<services::BackendService> inner_;
  Log log_;
};

// A room service that takes the connection and then stays silent (never reaches the lobby).
class LoggingRoom final : public services::OfflineRoom {
 public:
  explicit LoggingRoom(Log log) : log_(std::move(log)) {}
  // Returning true says that the attempt has begun. As no callback follows, the game stays in the
  // login scene and the list ends with the requests of the sign-in.
  bool ConnectUsingSettings(const std::string& version) override {
    log_->push_back("room connect " + version);
    return true;
  }

 private:
  Log log_;
};

// Notes the connection attempts and otherwise does nothing: the callbacks it is given are never
// called, and a test plays the service itself through Connected and Lose.
class LoggingChat final : public services::ChatService {
 public:
  explicit LoggingChat(Log log) : log_(std::move(log)) {}
  bool Connect(const std::string&, const std::string& version, services::AuthValues auth) override {
    log_->push_back("chat connect " + version + " as " + auth.userId);
    return true;
  }
  void Disconnect() override {}
  bool IsConnected() const override { return false; }
  std::string UserId() const override { return {}; }
  void Subscribe(std::vector<std::string>, services::ChatDone, services::ChatFailed) override {}
  void Unsubscribe(std::vector<std::string>, services::ChatDone, services::ChatFailed) override {}
  void Publish(std::string, std::string, services::ChatDone, services::ChatFailed) override {}
  void SetStatus(int, std::optional<std::string>, services::ChatDone,
                 services::ChatFailed) override {}
  void Follow(std::vector<std::string>, services::ChatDone, services::ChatFailed) override {}
  void Unfollow(std::vector<std::string>, services::ChatDone, services::ChatFailed) override {}
  void SendPrivateMessage(std::string, std::string, services::ChatDone,
                          services::ChatFailed) override {}
  // Holds a single listener, the last one added, and does not own it. Removing clears it whichever
  // listener is passed.
  void AddChatListener(services::ChatListener* listener) override { listener_ = listener; }
  void RemoveChatListener(services::ChatListener*) override { listener_ = nullptr; }
  // The service reports a connection, or its end.
  void Connected() {
    // Without a listener the report goes nowhere, so a test has to wait until the game has
    // registered one.
    if (listener_) listener_->OnChatConnected();
  }
  void Lose(services::ChatDisconnectCause cause) {
    if (listener_) listener_->OnChatDisconnected(cause);
  }

 private:
  Log log_;
  services::ChatListener* listener_ = nullptr;
};

// After a sign-in: its record changes, the display name and the token; after the token: the
// room service's connection, the record read and the chat's connection (with a token of its
// own), in that order.
TEST(SignInOrder, RecordChangesDisplayNameTokenThenRoomRecordChat) {
  // `signIn` works on the login screen after the start, and `expected` is the complete list from
  // the first request to the last.
  struct Case {
    const char* name;
    std::function<void(Device&)> signIn;
    std::vector<std::string> expected;  // {id} stands for the player id
  };
  // Even the order of the keys in a write is fixed: the guest sends PlayerName before LoggedType,
  // a registration the other way round. The social account writes AvatarIndex twice, first with
  // the initial values and then for its picture. The display name is the player id in each case,
  // not the name that the player sees.
  const Case cases[] = {
      {"new guest",
       [](Device& d) { d.Press("GuestButton"); },
       {"sign in",
        "write TotalEarnings,Chats,Emoji,AnimEmoji,Coins,AvatarIndex,GamesPlayed,TwoPlayerWins,"
        "FourPlayerWins,TitleFirstLogin",
        "write FortuneWheelLastFreeTime", "write PlayerName,LoggedType", "display name {id}",
        "token", "room connect 1.4", "read record", "token", "chat connect 1.4 as {id}"}},
      {"registration",
       [](Device& d) { Register(d, "hal@example.com", "secret1", "Hal"); },
       {"register",
        "write TotalEarnings,Chats,Emoji,AnimEmoji,Coins,AvatarIndex,GamesPlayed,TwoPlayerWins,"
        "FourPlayerWins,TitleFirstLogin",
        "write FortuneWheelLastFreeTime", "write LoggedType,PlayerName", "display name {id}",
        "token", "room connect 1.4", "read record", "token", "chat connect 1.4 as {id}"}},
      {"new social account",
       [](Device& d) { d.Press("SocialButton"); },
       {"sign in",
        "write TotalEarnings,Chats,Emoji,AnimEmoji,Coins,AvatarIndex,GamesPlayed,TwoPlayerWins,"
        "FourPlayerWins,TitleFirstLogin",
        "write FortuneWheelLastFreeTime", "write AvatarIndex",
        "write LoggedType,FacebookID,PlayerName,PlayerAvatarUrl", "display name {id}", "token",
        "room connect 1.4", "read record", "token", "chat connect 1.4 as {id}"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    World world;
    auto log = std::make_shared<std::vector<std::string>>();
    // Both factories and the backend below hold the same list through copies of the shared
    // pointer, so the entries of the three services come out in one order.
    Device d(
        world, FreshFolder("order"), 5,
        [log](engine::Engine&) { return std::make_unique<LoggingRoom>(log); },
        [log](engine::Engine&) { return std::make_unique<LoggingChat>(log); });
    // The logging backend wraps the device's own one, which exists only once the Device is built.
    // That is why it is passed to Start and not to the constructor.
    d.Start(LoginPlan::Kind::Player, RoomConnection::Online,
            std::make_shared<LoggingBackend>(d.backend, log));
    c.signIn(d);
    d.Run(2.0);
    ASSERT_NE(d.session().onlineManager, nullptr);
    const std::string id = d.session().onlineManager->playerId;
    ASSERT_FALSE(id.empty());
    std::vector<std::string> expected;
    for (std::string line : c.expected) {
      // The id is known only after the sign-in, so the placeholder is filled in now; 4 is the
      // length of "{id}". One replacement a line is enough, as no line has it twice.
      if (auto at = line.find("{id}"); at != std::string::npos) line.replace(at, 4, id);
      expected.push_back(line);
    }
    // The whole list is compared, so an additional request fails the test just as a missing or
    // misplaced one does.
    EXPECT_EQ(*log, expected);
    // The room service never reached its lobby: the menu waits, however long.
    EXPECT_TRUE(d.session().myPlayerData.loaded());
    EXPECT_EQ(d.app->engine().sceneName(), kLoginSceneName);
    EXPECT_TRUE(d.Shown("Splash"));
  }
}

// A chat connection that is lost is made again at once; one this client closed, one ended or
// taken over elsewhere, or a refused token is not; and attempts that never reach the service stop
// after a few in a row.
TEST(ChatConnection, IsMadeAgainAtOnceWhenLost) {
  using Cause = services::ChatDisconnectCause;
  World world;
  auto log = std::make_shared<std::vector<std::string>>();
  // Declared before the Device because its chat factory keeps a reference to this variable. The
  // chat belongs to the app, so the pointer is good only while `d` lives.
  LoggingChat* chat = nullptr;
  Device d(
      world, FreshFolder("chat"), 5,
      [log](engine::Engine&) { return std::make_unique<LoggingRoom>(log); },
      [log, &chat](engine::Engine&) {
        auto made = std::make_unique<LoggingChat>(log);
        chat = made.get();
        return made;
      });
  // No backend is passed, so sign-ins and writes are not noted here; the list holds only what the
  // room and the chat write.
  d.Start(LoginPlan::Kind::Guest, RoomConnection::Online);
  d.Run(2.0);
  const auto connects = [&] {
    // Counts the lines that begin with "chat connect", whatever version and user id follow.
    return std::count_if(log->begin(), log->end(),
                         [](const std::string& l) { return l.rfind("chat connect", 0) == 0; });
  };
  ASSERT_EQ(connects(), 1);
  // `connectedBefore` says whether the service first reports a connection, which ends a row of
  // failed attempts. `connectsAfter` is the total since the start and not the number for this
  // step.
  struct Step {
    Cause cause;
    bool connectedBefore;
    long connectsAfter;
  };
  // The first loss takes the count from 1 to 2, and the four causes after it leave it there. The
  // next loss makes the third attempt; it fails and the fourth follows, that fails and the fifth
  // follows. With three attempts in a row that never connected, the last failure changes nothing
  // and the count stays at 5.
  const Step steps[] = {
      {Cause::ConnectionLost, true, 2},        {Cause::ConnectedElsewhere, true, 2},
      {Cause::SessionEnded, true, 2},          {Cause::ClientRequest, true, 2},
      {Cause::AuthenticationRefused, true, 2}, {Cause::ConnectionLost, true, 3},
      {Cause::ConnectFailed, false, 4},        {Cause::ConnectFailed, false, 5},
      {Cause::ConnectFailed, false, 5},  // the fourth in a row is not tried again
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(services::ChatDisconnectCauseName(step.cause));
    // Both reports arrive in one deferred run, so no time passes between the connection and its
    // end and the new attempt can only be an answer to the loss.
    d.app->engine().RunDeferred([&] {
      if (step.connectedBefore) chat->Connected();
      chat->Lose(step.cause);
    });
    d.Run(0.2);  // the new connection's token
    EXPECT_EQ(connects(), step.connectsAfter);
  }
}

}  // namespace
}  // namespace kestrova
