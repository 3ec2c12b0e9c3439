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

inline constexpr const char* kLockFileName = "kestrova.lock";

// Makes sure `folder` exists (creating it and its parents) and that files can be made, written
// and removed in it; the reason, naming `what` and the folder, when not. Never throws.
std::string PrepareFolder(const std::filesystem::path& folder, const std::string& what);

// One copy of the game per data folder: an exclusive lock (flock) on kLockFileName in it, held
// for as long as the object lives. Another copy, or this one locking twice, is refused.
class DataFolderLock {
 public:
  // The lock, or nothing and the reason in `error`.
  static std::unique_ptr<DataFolderLock> Acquire(const std::filesystem::path& dataDir,
                                                 std::string* error);
  ~DataFolderLock();
  DataFolderLock(const DataFolderLock&) = delete;
  DataFolderLock& operator=(const DataFolderLock&) = delete;

 private:
  explicit DataFolderLock(int fd) : fd_(fd) {}
  int fd_;
};

// Opens (or creates) the backend database in `dataDir` with the settings' token secrets, or the
// folder's own secret when none is set; the error text (and code: Misconfigured for settings
// that are refused) when it cannot.
std::shared_ptr<backend::BackendStore> OpenBackendStore(const std::filesystem::path& dataDir,
                                                        const Settings& settings,
                                                        std::string* error,
                                                        backend::ErrorCode* code = nullptr);

}  // namespace kestrova
