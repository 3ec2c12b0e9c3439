// The game's start-up on one device: the device sign-in on the backend the program chose, with
// the key from the local preferences, a fresh record for a new account, the record and the own
// name in the session, the room service named after the player, then the menu scene.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/settings.h"
#include "platform/services/backend_service.h"

namespace kestrova {

class App;

namespace engine {
class Random;
}

inline constexpr const char* kGuestNameKey = "GuestPlayerName";
// The scene shown while the device signs in (again, after a lost connection).
inline constexpr const char* kLoginSceneName = "LoginSplash";

// "Guest" and six digits, none of them a 9.
std::string GenerateGuestName(engine::Random& random);

struct StartResult {
  bool signedIn = false;
  std::string playerId;
  bool newAccount = false;
  std::string error;  // set when signing in or loading the record failed
  // What the player should hear of at start: local values that were lost and reset. The menu
  // shows it once in its dialog.
  std::string notice;
};

// The notice for a preferences file that could not be used as it was (`problem`), given
// whether the device key was recovered from its own file.
std::string PreferencesResetNotice(const std::string& problem, bool keyRecovered);

// Whether the app's room service is a real one to connect before the menu, or the offline one.
enum class RoomConnection { Offline, Online };

// Registers the menu and match scenes, makes `backend` the app's backend client and signs in
// through it; once the record is in the session, names the app's room service after the player,
// connects it with the backend's token when `connection` is Online (the menu waits until it is
// on its master server and in the lobby), and loads the menu. `done` runs on the main thread in
// either case; a room service that cannot be reached fails the start with its reason. When the
// room service is lost later, the device goes back to "LoginSplash" and signs in again the same
// way; `done` then runs again with that start's result.
void StartGame(App& app, std::shared_ptr<services::BackendService> backend,
               const Settings& settings, std::function<void(const StartResult&)> done,
               RoomConnection connection = RoomConnection::Offline);

}  // namespace kestrova
