#include "account/settings_window.h"

#include <spdlog/spdlog.h>

#include <array>
#include <string>
#include <utility>

#include "account/preferences.h"
#include "core/app.h"
#include "platform/engine/engine.h"

namespace kestrova {

void SettingsWindowController::Start() {
  App& app = App::Of(engine());
  // The order in which the stored values are applied to the toggles.
  const std::array<std::pair<Setting, engine::Toggle*>, 5> toggles = {{
      {Setting::Sounds, Sounds},
      {Setting::Notifications, Notifications},
      {Setting::Vibrations, Vibrations},
      {Setting::FriendsRequests, FriendsRequests},
      {Setting::PrivateRoomRequests, PrivateRoomRequests},
  }};

  Preferences preferences(app);
  for (const auto& [setting, toggle] : toggles) {
    if (!toggle) {
      spdlog::error("settings window: the toggle for {} is not set", KeyOf(setting));
      continue;
    }
    // Without notifying: handlers left from an earlier window may refer to objects that are
    // gone, and they would only store what is stored already.
    if (preferences.IsSwitchedOff(setting)) toggle->SetIsOnWithoutNotify(false);
  }

  // The handlers hold the app and the engine rather than this controller, so a toggle that
  // outlives the window never calls into a destroyed object.
  engine::Engine* eng = &engine();
  engine::AudioSink* mixer = gameMixer;
  for (const auto& [setting, toggle] : toggles) {
    if (!toggle) continue;
    toggle->RemoveAllListeners();
    toggle->AddListener(
        [&app, setting = setting](bool on) { Preferences(app).SetSwitchedOn(setting, on); });
  }
  if (Sounds) {
    Sounds->AddListener([eng, mixer](bool on) {
      engine::AudioSink& target = mixer ? *mixer : eng->audio();
      target.SetMixerParameter(std::string(kSoundsMixerParameter),
                               on ? kSoundsOnLevel : kSoundsOffLevel);
    });
  }
  if (Notifications) {
    Notifications->AddListener([&app](bool on) {
      if (!on) app.notifications().Cancel(PendingNotificationId);
    });
  }
}

}  // namespace kestrova
