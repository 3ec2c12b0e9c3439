// The program's start-up on one device: the embedded backend store in the data folder, the
// device sign-in with the key from the local preferences, a fresh record for a new account, the
// record and the own name in the session, then the menu scene.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/settings.h"

namespace kestrova {

class App;
namespace backend {
class BackendStore;
}

namespace engine {
class Random;
}

inline constexpr const char* kBackendFileName = "backend.sqlite";
inline constexpr const char* kSettingsFileName = "kestrova.conf";
inline constexpr const char* kGuestNameKey = "GuestPlayerName";

// Opens (or creates) the backend database in `dataDir`; the error text when it cannot.
std::shared_ptr<backend::BackendStore> OpenBackendStore(const std::filesystem::path& dataDir,
                                                        const Settings& settings,
                                                        std::string* error);

// "Guest" and six digits, none of them a 9.
std::string GenerateGuestName(engine::Random& random);

struct StartResult {
  bool signedIn = false;
  std::string playerId;
  bool newAccount = false;
  std::string error;  // set when signing in or loading the record failed
};

// Registers the menu and match scenes, signs in on `store` and, once the record is in the
// session, loads the menu. `done` runs on the main thread in either case.
void StartGame(App& app, std::shared_ptr<backend::BackendStore> store, const Settings& settings,
               std::function<void(const StartResult&)> done, double latencySeconds = 0.0);

}  // namespace kestrova
