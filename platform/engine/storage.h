// Local key-value storage of integers and texts for one device: one file, rewritten atomically
// (temporary file, flush, rename) on every change, so a crash never leaves half a file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace kestrova::engine {

class LocalStorage {
 public:
  // Without a path the storage lives in memory only (simulator, tests).
  explicit LocalStorage(std::filesystem::path file = {});

  bool HasKey(const std::string& key) const;
  std::int32_t GetInt(const std::string& key, std::int32_t fallback = 0) const;
  std::string GetString(const std::string& key, const std::string& fallback = "") const;
  void SetInt(const std::string& key, std::int32_t value);
  void SetString(const std::string& key, const std::string& value);
  void DeleteKey(const std::string& key);
  void DeleteAll();

  const std::filesystem::path& file() const { return file_; }
  // The last write error, if the most recent write failed.
  const std::optional<std::string>& lastError() const { return lastError_; }
  // What was wrong with the file at start, if it could not be used as it was (and where the old
  // file was kept): the values it held are reset.
  const std::optional<std::string>& loadProblem() const { return loadProblem_; }

 private:
  void Load();
  void Save();

  std::filesystem::path file_;
  std::map<std::string, std::int32_t> ints_;
  std::map<std::string, std::string> texts_;
  std::optional<std::string> lastError_;
  std::optional<std::string> loadProblem_;
};

// Writes `contents` to `file` through a temporary file in the same folder and a rename; the
// temporary file is flushed to the disk before the rename and the folder after it, so that after
// a crash or a power cut the file holds either the old or the new contents.
bool WriteFileAtomically(const std::filesystem::path& file, const std::string& contents,
                         std::string* error = nullptr);

}  // namespace kestrova::engine
