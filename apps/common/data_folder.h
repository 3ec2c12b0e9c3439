// What the game program keeps in its data folder besides the local preferences: the optional
// settings file and the embedded backend's SQLite database.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "core/settings.h"

namespace kestrova {

namespace backend {
class BackendStore;
}

inline constexpr const char* kBackendFileName = "backend.sqlite";
inline constexpr const char* kSettingsFileName = "kestrova.conf";

// Opens (or creates) the backend database in `dataDir`; the error text when it cannot.
std::shared_ptr<backend::BackendStore> OpenBackendStore(const std::filesystem::path& dataDir,
                                                        const Settings& settings,
                                                        std::string* error);

}  // namespace kestrova
