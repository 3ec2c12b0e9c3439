// Remembered credentials, encrypted at rest. The values live in one file sealed with a secret
// key (authenticated encryption, a fresh random nonce on every write); the key lives in a second
// file that only the user may read or write. Both files are replaced atomically.
//
// Values an older version left in the plain local storage are read once, moved in here and then
// deleted from the plain storage. A store that cannot be read or decrypted counts as empty and
// stays on disk untouched until something new is remembered; then it is moved aside.
#pragma once

#include <array>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kestrova {

class App;

namespace engine {
class LocalStorage;
}

class ProtectedStore {
 public:
  static constexpr const char* KeyFileName = "credentials.key";
  static constexpr const char* StoreFileName = "credentials.store";
  static constexpr std::size_t KeySize = 32;

  using Values = std::vector<std::pair<std::string, std::string>>;

  // Files in `folder`; an empty folder keeps everything in memory. Texts found in `plain` under
  // one of `legacyKeys` are moved in.
  ProtectedStore(std::filesystem::path folder, engine::LocalStorage* plain,
                 const std::vector<std::string>& legacyKeys);
  ~ProtectedStore();
  ProtectedStore(const ProtectedStore&) = delete;
  ProtectedStore& operator=(const ProtectedStore&) = delete;

  // The app's store: files beside its local storage, or memory when the storage has no file.
  // Lives as long as the app's engine; the e-mail credentials are its legacy keys.
  static ProtectedStore& For(App& app);

  std::optional<std::string> Get(const std::string& key) const;
  // Each returns whether the change reached the disk (always true in memory); a change that
  // could not be written is still kept for this run.
  bool Set(const Values& values);
  bool Erase(const std::string& key);
  bool Clear();

  bool inMemory() const { return folder_.empty(); }
  std::filesystem::path keyFile() const { return folder_ / KeyFileName; }
  std::filesystem::path storeFile() const { return folder_ / StoreFileName; }
  // The last load or write problem, for tests and diagnostics; never holds a value.
  const std::optional<std::string>& lastError() const { return lastError_; }

 private:
  enum class KeyState { Missing, Loaded, Refused };

  void Load();
  void MigrateLegacy(const std::vector<std::string>& legacyKeys);
  bool Save();
  KeyState ReadKey();
  bool CreateKey();
  void Fail(std::string message);
  void ForgetValues();
  void Wipe();

  std::filesystem::path folder_;
  engine::LocalStorage* plain_;
  std::map<std::string, std::string> values_;
  std::array<unsigned char, KeySize> key_{};
  bool haveKey_ = false;
  bool sodiumReady_ = false;
  // The file on disk could not be read; it is moved aside before the next write.
  bool storeUnreadable_ = false;
  std::optional<std::string> lastError_;
};

}  // namespace kestrova
