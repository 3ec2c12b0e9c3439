/*
 * Checks that the settings window and the stored settings agree in both directions, and that the
 * sound and notification toggles act at once. Each test builds the window by hand, ticks the App
 * so that the controller takes up its toggles, then flips a toggle and looks at the storage, the
 * mixer or the recorded notifications. Whatever the controller is to find, such as stored values,
 * toggles or a mixer of its own, must be in place before that tick. Storage holds the inverse of
 * the toggle: 1 is off, while 0 or no value is on.
 */
#include "account/settings_window.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "account/preferences.h"
#include "core/app.h"
#include "platform/local/notifications.h"

namespace kestrova {
namespace {

using ToggleField = engine::Toggle* SettingsWindowController::*;

// A settings window as the menu layout builds it: five toggles below the window object.
struct Window {
  explicit Window(App& app) {
    engine::GameObject& root = app.engine().CreateObject("SettingsWindow");
    controller = &root.Add<SettingsWindowController>();
    // The first element spells out std::pair so that the list's type can be deduced; the bare
    // braces after it convert to that type.
    for (auto [name, field] :
         {std::pair{"Sounds", &SettingsWindowController::Sounds},
          {"Vibrations", &SettingsWindowController::Vibrations},
          {"Notifications", &SettingsWindowController::Notifications},
          {"FriendsRequests", &SettingsWindowController::FriendsRequests},
          {"PrivateRoomRequests", &SettingsWindowController::PrivateRoomRequests}})
      controller->*field = &root.AddChild(name).Add<engine::Toggle>();
  }
  // Lets a test write window->*field for the toggle itself. The operator binds more loosely than a
  // member call, hence the parentheses in (window->*field).isOn().
  engine::Toggle& operator->*(ToggleField field) const { return *(controller->*field); }
  // Held by the App's engine, so a Window must not be used after its App is gone.
  SettingsWindowController* controller;
};

// A parameter that was never set reads as 0, which matches neither the 1 of sound on nor the -80
// of sound off, so it fails either check.
float Mixer(engine::AudioSink& audio) {
  return audio.GetMixerParameter(std::string(kSoundsMixerParameter)).value_or(0.f);
}

// An app whose notification facility records what the game asks of it.
App::Services RecordingNotifications() {
  App::Services services;
  services.notifications = [](engine::Engine&) {
    return std::make_unique<local::InProcessNotifications>();
  };
  return services;
}

// Works only for an App built with RecordingNotifications or another facility of this type; the
// cast to a reference throws std::bad_cast otherwise.
local::InProcessNotifications& Notifications(App& app) {
  return dynamic_cast<local::InProcessNotifications&>(app.notifications());
}

struct ToggleCase {
  const char* name;
  ToggleField field;
  const char* key;
};

// The keys are written out as stored, "Requestes" included. A changed spelling in the code would
// lose the choices players have already saved, and shows up here.
const ToggleCase kToggles[] = {
    {"Sounds", &SettingsWindowController::Sounds, "EnableSounds"},
    {"Vibrations", &SettingsWindowController::Vibrations, "EnableVibrations"},
    {"Notifications", &SettingsWindowController::Notifications, "EnableNotifications"},
    {"FriendsRequests", &SettingsWindowController::FriendsRequests, "EnableFriendsRequestes"},
    {"PrivateRoomRequests", &SettingsWindowController::PrivateRoomRequests,
     "EnablePrivateRoomRequestes"},
};

class SettingsToggle : public testing::TestWithParam<ToggleCase> {};

TEST_P(SettingsToggle, StoresTheInverseOfItsState) {
  App app;
  Window window(app);
  app.Tick(0.0);
  engine::Toggle& toggle = window->*GetParam().field;
  ASSERT_TRUE(toggle.isOn());

  toggle.SetIsOn(false);
  // The default of -1 tells a missing key from a stored 0 or 1.
  EXPECT_EQ(app.storage().GetInt(GetParam().key, -1), 1);
  toggle.SetIsOn(true);
  EXPECT_EQ(app.storage().GetInt(GetParam().key, -1), 0);
}

TEST_P(SettingsToggle, StartsOffWhenStoredOffLeavingTheOthersOn) {
  App app;
  app.storage().SetInt(GetParam().key, 1);
  Window window(app);
  app.Tick(0.0);

  // Expects on for every toggle but the one whose key was stored as 1, so a toggle wired to
  // another's key fails.
  for (const ToggleCase& other : kToggles)
    EXPECT_EQ((window->*other.field).isOn(), other.field != GetParam().field) << other.name;
}

INSTANTIATE_TEST_SUITE_P(AllFive, SettingsToggle, testing::ValuesIn(kToggles),
                         [](const testing::TestParamInfo<ToggleCase>& c) {
                           return std::string(c.param.name);
                         });

// Showing the stored state must not count as a change by the player: a handler run while the
// window opens would write a key or cancel a reminder.
TEST(SettingsWindow, FreshInstallShowsEverythingOnAndWritesNothing) {
  App app({}, RecordingNotifications());
  Window window(app);
  app.Tick(0.0);
  for (const ToggleCase& toggle : kToggles) {
    EXPECT_TRUE((window->*toggle.field).isOn()) << toggle.name;
    EXPECT_FALSE(app.storage().HasKey(toggle.key)) << toggle.name;
  }
  EXPECT_TRUE(Notifications(app).cancelled().empty());
}

TEST(SettingsWindow, OnlyTheValueOneSwitchesAToggleOff) {
  App app;
  // ApplySoundSetting treats a 2 under its own key differently: it mutes for it.
  app.storage().SetInt("EnableVibrations", 2);
  Window window(app);
  app.Tick(0.0);
  EXPECT_TRUE((window->*&SettingsWindowController::Vibrations).isOn());
}

TEST(SettingsWindow, SoundsOffMutesAtOnceAndAtTheNextMenuStart) {
  const auto dir = std::filesystem::temp_directory_path() /
                   ("kestrova-settings-sound-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  {
    App app(App::Options{.dataDir = dir});
    ApplySoundSetting(app);
    Window window(app);
    app.Tick(0.0);
    ASSERT_FLOAT_EQ(Mixer(app.engine().audio()), 1.0f);

    (window->*&SettingsWindowController::Sounds).SetIsOn(false);
    // No tick since the flip: the handler itself reaches the mixer.
    EXPECT_FLOAT_EQ(Mixer(app.engine().audio()), -80.0f);
  }
  {
    App restarted(App::Options{.dataDir = dir});
    // No window exists yet in this run, so the level can come only from the value stored by the
    // run before.
    ApplySoundSetting(restarted);
    EXPECT_FLOAT_EQ(Mixer(restarted.engine().audio()), -80.0f);

    Window window(restarted);
    restarted.Tick(0.0);
    engine::Toggle& sounds = window->*&SettingsWindowController::Sounds;
    EXPECT_FALSE(sounds.isOn());
    sounds.SetIsOn(true);
    EXPECT_FLOAT_EQ(Mixer(restarted.engine().audio()), 1.0f);
  }
  std::filesystem::remove_all(dir);
}

TEST(SettingsWindow, SoundsDriveTheGivenMixer) {
  App app;
  engine::NullAudio mixer;
  Window window(app);
  // Given before the first tick, like the toggles. Without it the level goes to the App's own
  // audio, as in the test above.
  window.controller->gameMixer = &mixer;
  app.Tick(0.0);

  (window->*&SettingsWindowController::Sounds).SetIsOn(false);

  EXPECT_FLOAT_EQ(Mixer(mixer), -80.0f);
  EXPECT_FALSE(app.engine().audio().GetMixerParameter("EnableSounds"));
}

TEST(SettingsWindow, NotificationsOffCancelsReminderOneEvenWhenNoneIsPending) {
  // The cancel request goes out whether or not reminder 1 is waiting. Reminder 2 is there to show
  // that it is aimed at one id and does not clear everything.
  for (bool pending : {false, true}) {
    App app({}, RecordingNotifications());
    if (pending) Notifications(app).Schedule(1);
    Notifications(app).Schedule(2);
    Window window(app);
    app.Tick(0.0);
    engine::Toggle& toggle = window->*&SettingsWindowController::Notifications;

    toggle.SetIsOn(false);
    EXPECT_EQ(Notifications(app).cancelled(), std::vector<int>{1}) << pending;
    EXPECT_FALSE(Notifications(app).IsPending(1));
    EXPECT_TRUE(Notifications(app).IsPending(2));

    toggle.SetIsOn(true);  // switching on asks nothing of the platform
    EXPECT_EQ(Notifications(app).cancelled().size(), 1u);
  }
}

TEST(SettingsWindow, ReopeningReplacesEarlierHandlers) {
  App app({}, RecordingNotifications());
  engine::Toggle& notifications =
      app.engine().CreateObject("NotificationsToggle").Add<engine::Toggle>();
  int foreignCalls = 0;
  // Stands for a handler that was on the toggle before the window; opening the window removes it,
  // so its count stays 0.
  notifications.AddListener([&](bool) { ++foreignCalls; });

  // The window opened twice over the same toggle; the first controller is gone by then.
  engine::GameObject& first = app.engine().CreateObject("FirstWindow");
  first.Add<SettingsWindowController>().Notifications = &notifications;
  app.Tick(0.0);
  // The toggle outlives this controller, so a handler left on it would refer to a destroyed
  // object.
  first.Destroy();
  app.engine().CreateObject("SecondWindow").Add<SettingsWindowController>().Notifications =
      &notifications;
  app.Tick(0.0);

  notifications.SetIsOn(false);
  EXPECT_EQ(foreignCalls, 0);
  // One entry means one live handler; two would have recorded 1 twice.
  EXPECT_EQ(Notifications(app).cancelled(), std::vector<int>{1});
  EXPECT_EQ(app.storage().GetInt("EnableNotifications", -1), 1);
}

}  // namespace
}  // namespace kestrova
