// The settings window: five toggles whose state is stored on the device (on stores 0, off
// stores 1). Sounds also drive the mixer at once; switching notifications off takes back the
// pending reminder.
#pragma once

#include "platform/engine/device.h"
#include "platform/engine/scene_object.h"

namespace kestrova {

class SettingsWindowController : public engine::Controller {
 public:
  // The id of the one local notification the platform may still hold for the game.
  static constexpr int PendingNotificationId = 1;

  engine::Toggle* Sounds = nullptr;
  engine::Toggle* Vibrations = nullptr;
  engine::Toggle* Notifications = nullptr;
  engine::Toggle* FriendsRequests = nullptr;
  engine::Toggle* PrivateRoomRequests = nullptr;
  // The mixer whose "EnableSounds" parameter mutes the game; the engine's when not set.
  engine::AudioSink* gameMixer = nullptr;

  // Runs when the window is first shown: reflects the stored settings on the toggles and
  // attaches the change handlers.
  void Start() override;
};

}  // namespace kestrova
