#include "platform/engine/storage.h"

#include <fcntl.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

namespace kestrova::engine {

bool WriteFileAtomically(const std::filesystem::path& file, const std::string& contents,
                         std::string* error) {
  auto fail = [&](const std::string& what) {
    if (error) *error = what + ": " + std::strerror(errno);
    return false;
  };
  std::error_code ec;
  if (file.has_parent_path()) std::filesystem::create_directories(file.parent_path(), ec);
  const std::filesystem::path tmp = file.string() + ".tmp";
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return fail("cannot create " + tmp.string());
  std::size_t done = 0;
  while (done < contents.size()) {
    const ssize_t n = ::write(fd, contents.data() + done, contents.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return fail("cannot write " + tmp.string());
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) return fail("cannot flush " + tmp.string());
  if (std::rename(tmp.c_str(), file.c_str()) != 0) return fail("cannot replace " + file.string());
  return true;
}

LocalStorage::LocalStorage(std::filesystem::path file) : file_(std::move(file)) {
  if (!file_.empty()) Load();
}

void LocalStorage::Load() {
  std::ifstream in(file_, std::ios::binary);
  if (!in) return;  // a fresh device
  std::stringstream buffer;
  buffer << in.rdbuf();
  try {
    const auto doc = nlohmann::json::parse(buffer.str());
    for (const auto& [key, value] : doc.at("ints").items())
      if (value.is_number_integer()) ints_[key] = value.get<std::int32_t>();
    for (const auto& [key, value] : doc.at("texts").items())
      if (value.is_string()) texts_[key] = value.get<std::string>();
  } catch (const std::exception& e) {
    // Keep the unreadable file for inspection instead of overwriting it on the next write.
    const auto aside = file_.string() + ".unreadable";
    std::error_code ec;
    std::filesystem::rename(file_, aside, ec);
    spdlog::error("local storage {} is unreadable ({}); starting empty, old file kept as {}",
                  file_.string(), e.what(), aside);
    ints_.clear();
    texts_.clear();
  }
}

void LocalStorage::Save() {
  if (file_.empty()) return;
  nlohmann::json doc{{"ints", ints_}, {"texts", texts_}};
  std::string error;
  if (WriteFileAtomically(file_, doc.dump(1), &error)) {
    lastError_.reset();
  } else {
    lastError_ = error;
    spdlog::error("local storage not saved: {}", error);
  }
}

bool LocalStorage::HasKey(const std::string& key) const {
  return ints_.count(key) != 0 || texts_.count(key) != 0;
}

std::int32_t LocalStorage::GetInt(const std::string& key, std::int32_t fallback) const {
  auto it = ints_.find(key);
  return it == ints_.end() ? fallback : it->second;
}

std::string LocalStorage::GetString(const std::string& key, const std::string& fallback) const {
  auto it = texts_.find(key);
  return it == texts_.end() ? fallback : it->second;
}

void LocalStorage::SetInt(const std::string& key, std::int32_t value) {
  texts_.erase(key);
  ints_[key] = value;
  Save();
}

void LocalStorage::SetString(const std::string& key, const std::string& value) {
  ints_.erase(key);
  texts_[key] = value;
  Save();
}

void LocalStorage::DeleteKey(const std::string& key) {
  if (ints_.erase(key) + texts_.erase(key) > 0) Save();
}

void LocalStorage::DeleteAll() {
  ints_.clear();
  texts_.clear();
  Save();
}

}  // namespace kestrova::engine
