#include "account/preferences.h"

#include <gtest/gtest.h>

#include <unistd.h>
#include <filesystem>
#include <regex>
#include <string>

#include "core/app.h"
#include "platform/engine/random.h"

namespace kestrova {
namespace {

float Mixer(App& app) {
  return app.engine().audio().GetMixerParameter(std::string(kSoundsMixerParameter)).value_or(0.f);
}

TEST(Preferences, FreshInstallHasEverythingOnAndNoSignIn) {
  App app;
  Preferences prefs(app);

  for (Setting s : {Setting::Sounds, Setting::Vibrations, Setting::Notifications,
                    Setting::FriendsRequests, Setting::PrivateRoomRequests})
    EXPECT_FALSE(prefs.IsSwitchedOff(s)) << KeyOf(s);
  EXPECT_FALSE(prefs.HasLoggedType());
  EXPECT_FALSE(prefs.GetUniqueIdentifier());
  EXPECT_FALSE(prefs.GetRememberedEmail());
  EXPECT_EQ(prefs.GetGamesPlayed(), 1);
  EXPECT_FALSE(prefs.GetGameRated());

  ApplySoundSetting(app);
  EXPECT_FLOAT_EQ(Mixer(app), 1.0f);
}

TEST(Preferences, SwitchedOffStoresOneUnderTheSettingsOwnKey) {
  App app;
  Preferences prefs(app);

  prefs.SetSwitchedOn(Setting::FriendsRequests, false);

  EXPECT_EQ(app.storage().GetInt("EnableFriendsRequestes", -1), 1);
  EXPECT_TRUE(prefs.IsSwitchedOff(Setting::FriendsRequests));
  EXPECT_FALSE(prefs.IsSwitchedOff(Setting::PrivateRoomRequests));
  prefs.SetSwitchedOn(Setting::FriendsRequests, true);
  EXPECT_EQ(app.storage().GetInt("EnableFriendsRequestes", -1), 0);
}

TEST(Preferences, LoggedTypeKnowsThreeKindsAndNothingElse) {
  App app;
  Preferences prefs(app);
  for (LoggedType type : {LoggedType::Guest, LoggedType::EmailAccount, LoggedType::Facebook}) {
    prefs.SetLoggedType(type);
    EXPECT_EQ(app.storage().GetString("LoggedType"), ToText(type));
    EXPECT_EQ(prefs.GetLoggedType(), type);
  }
  EXPECT_EQ(ToText(LoggedType::EmailAccount), "EmailAccount");

  // An unknown text still counts as "signed in before" for the start screen, but names no flow.
  app.storage().SetString("LoggedType", "Carrier pigeon");
  EXPECT_TRUE(prefs.HasLoggedType());
  EXPECT_FALSE(prefs.GetLoggedType());
}

TEST(Preferences, DeviceKeyIsALowerCaseGuidMadeOnceAndKept) {
  App app;
  Preferences prefs(app);
  engine::Random random(42);

  const std::string key = prefs.GetOrCreateUniqueIdentifier(random);

  EXPECT_TRUE(std::regex_match(
      key, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << key;
  EXPECT_EQ(app.storage().GetString("unique_identifier"), key);
  EXPECT_EQ(prefs.GetOrCreateUniqueIdentifier(random), key);
}

// A fresh device: a menu start at launch, then one after each match left. Gives the counter
// value seen by each menu start that showed the prompt.
std::vector<int> CountersWithPrompt(bool rated, int matches) {
  App app;
  Preferences prefs(app);
  if (rated) prefs.SetGameRated();
  std::vector<int> shown;
  auto menuStart = [&] {
    const int counter = prefs.GetGamesPlayed();
    if (prefs.TakeRatingPrompt()) shown.push_back(counter);
  };
  menuStart();
  for (int match = 1; match <= matches; ++match) {
    prefs.CountGamePlayed();
    menuStart();
  }
  return shown;
}

TEST(Preferences, RatingPromptComesAtEveryEighthCountUnlessRated) {
  // The counter reads 1 before the first match, so 8 is reached after the 7th; the prompt's own
  // increment brings the next multiple one match closer (after the 14th, then the 21st).
  EXPECT_EQ(CountersWithPrompt(false, 22), (std::vector<int>{8, 16, 24}));
  EXPECT_TRUE(CountersWithPrompt(false, 6).empty());
  EXPECT_TRUE(CountersWithPrompt(true, 22).empty());
}

TEST(Preferences, RatingPromptMovesTheCounterOnlyWhenShown) {
  App app;
  Preferences prefs(app);
  EXPECT_FALSE(prefs.TakeRatingPrompt());
  EXPECT_FALSE(app.storage().HasKey("GamesPlayed"));  // a menu start alone writes nothing

  prefs.SetGamesPlayed(16);
  EXPECT_TRUE(prefs.TakeRatingPrompt());
  EXPECT_EQ(prefs.GetGamesPlayed(), 17);
  EXPECT_FALSE(prefs.TakeRatingPrompt());  // the same menu again: no second prompt

  prefs.SetGamesPlayed(24);
  prefs.SetGameRated();
  EXPECT_FALSE(prefs.TakeRatingPrompt());
  EXPECT_EQ(prefs.GetGamesPlayed(), 24);
}

TEST(Preferences, CounterSaturatesInsteadOfWrapping) {
  App app;
  Preferences prefs(app);
  prefs.SetGamesPlayed(std::numeric_limits<std::int32_t>::max());
  prefs.CountGamePlayed();
  EXPECT_EQ(prefs.GetGamesPlayed(), std::numeric_limits<std::int32_t>::max());
}

TEST(Preferences, SoundLevelFollowsTheStoredValue) {
  App app;
  Preferences prefs(app);
  prefs.SetSwitchedOn(Setting::Sounds, false);
  ApplySoundSetting(app);
  EXPECT_FLOAT_EQ(Mixer(app), -80.0f);

  prefs.SetSwitchedOn(Setting::Sounds, true);
  ApplySoundSetting(app);
  EXPECT_FLOAT_EQ(Mixer(app), 1.0f);

  // The menu mutes for anything but 0, as stored by no version of the window but possible in
  // an edited file.
  app.storage().SetInt("EnableSounds", 2);
  ApplySoundSetting(app);
  EXPECT_FLOAT_EQ(Mixer(app), -80.0f);
}

TEST(Preferences, DeleteAllForgetsTheRememberedCredentialsToo) {
  const auto dir = std::filesystem::temp_directory_path() /
                   ("kestrova-prefs-delete-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  {
    App app(App::Options{.dataDir = dir});
    Preferences prefs(app);
    prefs.SetLoggedType(LoggedType::EmailAccount);
    ASSERT_TRUE(prefs.RememberCredentials("ana@example.org", "s3cret-pass"));

    prefs.DeleteAll();

    EXPECT_FALSE(prefs.HasLoggedType());
    EXPECT_FALSE(prefs.GetRememberedEmail());
  }
  App restarted(App::Options{.dataDir = dir});
  EXPECT_FALSE(Preferences(restarted).GetRememberedEmail());
  EXPECT_FALSE(Preferences(restarted).HasLoggedType());
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace kestrova
