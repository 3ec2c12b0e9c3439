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

// "Guest" and six digits, none of them a 9.
std::string GenerateGuestName(engine::Random& random);

struct StartResult {
  bool signedIn = false;
  std::string playerId;
  bool newAccount = false;
  std::string error;  // set when signing in or loading the record failed
};

// Registers the menu and match scenes, makes `backend` the app's backend client and signs in
// through it; once the record is in the session, names the app's room service after the player
// and loads the menu. `done` runs on the main thread in either case.
void StartGame(App& app, std::shared_ptr<services::BackendService> backend,
               const Settings& settings, std::function<void(const StartResult&)> done);

}  // namespace kestrova
