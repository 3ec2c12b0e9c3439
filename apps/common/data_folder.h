// What the game program keeps in its data folder besides the local preferences: the optional
// settings file, the embedded backend's SQLite database and, unless the settings name one, the
// backend's token secret (made at first start, readable by the user only).
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "core/settings.h"
#include "server/backend/result.h"

namespace kestrova {

namespace backend {
class BackendStore;
}

inline constexpr const char* kBackendFileName = "backend.sqlite";
inline constexpr const char* kSettingsFileName = "kestrova.conf";

// Opens (or creates) the backend database in `dataDir` with the settings' token secrets, or the
// folder's own secret when none is set; the error text (and code: Misconfigured for settings
// that are refused) when it cannot.
std::shared_ptr<backend::BackendStore> OpenBackendStore(const std::filesystem::path& dataDir,
                                                        const Settings& settings,
                                                        std::string* error,
                                                        backend::ErrorCode* code = nullptr);

}  // namespace kestrova
