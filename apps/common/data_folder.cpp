// The embedded backend's database in the data folder.
#include "apps/common/data_folder.h"

#include <fcntl.h>
#include <spdlog/spdlog.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "server/backend/backend_store.h"
#include "server/backend/token_secret.h"

namespace kestrova {

std::string PrepareFolder(const std::filesystem::path& folder, const std::string& what) {
  const std::string named = what + " '" + folder.string() + "'";
  if (folder.empty()) return "the " + what + " is an empty name";
  std::error_code ec;
  // Tested before creating anything, so that a plain file of this name gets its own message
  // instead of the system's error for creating a folder.
  if (std::filesystem::exists(folder, ec) && !std::filesystem::is_directory(folder, ec))
    return "the " + named + " is not a folder";
  std::filesystem::create_directories(folder, ec);
  if (ec) return "cannot create the " + named + ": " + ec.message();
  if (!std::filesystem::is_directory(folder, ec)) return "the " + named + " is not a folder";
  // Permissions do not tell the whole story (a read-only mount, a full disk, root): try it.
  const auto probe = folder / (".kestrova-probe-" + std::to_string(::getpid()));
  // The process id in the name keeps two copies that start together from removing each other's
  // probe. Mode 0600 keeps it private while it exists.
  const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return "cannot write in the " + named + ": " + std::strerror(errno);
  const bool written = ::write(fd, "k", 1) == 1;
  // Saved before close and remove, either of which can overwrite errno before the message is
  // built.
  const int writeErrno = errno;
  ::close(fd);
  std::filesystem::remove(probe, ec);
  // The write is judged only after the probe was removed, so a full disk does not leave an empty
  // probe behind.
  if (!written) return "cannot write in the " + named + ": " + std::strerror(writeErrno);
  if (ec) return "cannot remove files in the " + named + ": " + ec.message();
  return {};
}

std::unique_ptr<DataFolderLock> DataFolderLock::Acquire(const std::filesystem::path& dataDir,
                                                        std::string* error) {
  const auto file = dataDir / kLockFileName;
  // The file is created once and stays after the program ends. Only the flock on it counts, so a
  // leftover file does not block the next start.
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (error) *error = "cannot open " + file.string() + ": " + std::strerror(errno);
    return nullptr;
  }
  // LOCK_NB makes a held lock fail at once instead of waiting. The lock belongs to this open
  // descriptor, so a second Acquire in the same process is refused too.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int why = errno;
    ::close(fd);
    if (error)
      *error = why == EWOULDBLOCK
                   ? "another copy of the game is using the data folder '" + dataDir.string() +
                         "'; close it first, or give this one another folder with --data-dir"
                   : "cannot lock " + file.string() + ": " + std::strerror(why);
    return nullptr;
  }
  // The constructor is private, which std::make_unique cannot reach, hence the plain new.
  return std::unique_ptr<DataFolderLock>(new DataFolderLock(fd));
}

DataFolderLock::~DataFolderLock() {
  ::close(fd_);  // closing releases the lock
}

std::shared_ptr<backend::BackendStore> OpenBackendStore(const std::filesystem::path& dataDir,
                                                        const Settings& settings,
                                                        std::string* error,
                                                        backend::ErrorCode* code) {
  // Either output pointer may be null. The returned null pointer converts to the empty shared_ptr,
  // so each failure is a single return.
  auto fail = [&](const backend::Error& e, const std::string& context) {
    if (error)
      *error = context + ": " + std::string(backend::ErrorCodeName(e.code)) + ": " + e.message;
    if (code) *code = e.code;
    return nullptr;
  };
  bool created = false;
  // The settings' secrets go in first and `created` reports whether a new one was made in the
  // folder, so the log tells a first start from a later one.
  auto secrets = backend::ResolveTokenSecrets(
      {settings.tokenSecret, settings.tokenSecretPrevious, settings.tokenSecretPreviousUntil},
      dataDir, &created);
  if (!secrets) return fail(secrets.error(), "token secret");
  if (created)
    spdlog::info("made a new token secret in {}",
                 (dataDir / backend::kTokenSecretFileName).string());
  backend::BackendConfig config;
  config.databasePath = (dataDir / kBackendFileName).string();
  config.titleId = settings.backendTitleId;
  config.tokenSecret = secrets.value().current;
  // Earlier secrets are handed over beside the current one, which lets the backend know them after
  // a change of secret.
  config.previousTokenSecrets = secrets.value().previous;
  auto store = backend::BackendStore::Open(config);
  if (!store) return fail(store.error(), (dataDir / kBackendFileName).string());
  return std::shared_ptr<backend::BackendStore>(std::move(store).value());
}

}  // namespace kestrova
