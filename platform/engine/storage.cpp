/*
 * Keeps whole numbers and texts by key in memory and mirrors them in one JSON file. The file is
 * read once, on construction; after that reads are answered from the two maps, and a change
 * rewrites the whole file through WriteFileAtomically. A failed save leaves the new value in
 * memory and its reason in lastError_, while trouble on loading is told in loadProblem_. With an
 * empty path nothing is read or written.
 */
#include "platform/engine/storage.h"

#include <fcntl.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

namespace kestrova::engine {

// Writes a temporary file beside the target, flushes it and renames it over the target, so the
// name leads to the old contents or the new, not to a half-written mix. False does not prove that
// the old file is still there: when only flushing the folder fails, the new one is already in
// place.
bool WriteFileAtomically(const std::filesystem::path& file, const std::string& contents,
                         std::string* error) {
  auto fail = [&](const std::string& what) {
    if (error) *error = what + ": " + std::strerror(errno);
    return false;
  };
  std::error_code ec;
  // The error code is not looked at, as a folder that could not be made shows up when the file is
  // opened.
  if (file.has_parent_path()) std::filesystem::create_directories(file.parent_path(), ec);
  const std::filesystem::path tmp = file.string() + ".tmp";
  // Readable and writable by its owner alone. Truncating drops what an interrupted write may have
  // left under this name.
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return fail("cannot create " + tmp.string());
  std::size_t done = 0;
  while (done < contents.size()) {
    // One write may take less than asked: if 4096 of 10000 bytes go through, the next round offers
    // the remaining 5904 from there.
    const ssize_t n = ::write(fd, contents.data() + done, contents.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return fail("cannot write " + tmp.string());
    }
    done += static_cast<std::size_t>(n);
  }
  // Must come before the rename; otherwise a power cut could leave the new name on contents that
  // never reached the disk.
  const bool synced = ::fsync(fd) == 0;
  // close stands first in the test so that the descriptor is released even when the flush failed.
  if (::close(fd) != 0 || !synced) return fail("cannot flush " + tmp.string());
  if (std::rename(tmp.c_str(), file.c_str()) != 0) return fail("cannot replace " + file.string());
  // The rename itself lives in the folder's entries.
  const std::filesystem::path folder = file.has_parent_path() ? file.parent_path() : ".";
  const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return fail("cannot open " + folder.string() + " to flush it");
  const bool folderSynced = ::fsync(dir) == 0;
  ::close(dir);
  if (!folderSynced) return fail("cannot flush " + folder.string());
  return true;
}

LocalStorage::LocalStorage(std::filesystem::path file) : file_(std::move(file)) {
  if (!file_.empty()) Load();
}

void LocalStorage::Load() {
  std::error_code ec;
  if (!std::filesystem::exists(file_, ec)) return;  // a fresh device
  // A file we cannot use is kept for inspection instead of being overwritten on the next write.
  const auto aside = file_.string() + ".unreadable";
  std::ifstream in(file_, std::ios::binary);
  if (!in) {
    std::filesystem::rename(file_, aside, ec);
    spdlog::error(
        "local storage {} is unreadable (cannot open); starting empty, old file kept as {}",
        file_.string(), aside);
    loadProblem_ = file_.filename().string() + " could not be opened (kept as " +
                   std::filesystem::path(aside).filename().string() + ")";
    return;
  }
  std::stringstream buffer;
  buffer << in.rdbuf();
  in.close();
  std::string skipped;
  try {
    // A missing "ints" or "texts" makes at() throw, so such a file is treated like one that does
    // not parse.
    const auto doc = nlohmann::json::parse(buffer.str());
    for (const auto& [key, value] : doc.at("ints").items()) {
      // 2147483648 is one past the range and is skipped, as is 3.0, which JSON reads as a
      // floating-point number.
      if (value.is_number_integer() && value >= INT32_MIN && value <= INT32_MAX) {
        ints_[key] = value.get<std::int32_t>();
      } else {
        skipped += " " + key;
      }
    }
    for (const auto& [key, value] : doc.at("texts").items()) {
      if (value.is_string()) {
        texts_[key] = value.get<std::string>();
      } else {
        skipped += " " + key;
      }
    }
  } catch (const std::exception& e) {
    std::filesystem::rename(file_, aside, ec);
    spdlog::error("local storage {} is unreadable ({}); starting empty, old file kept as {}",
                  file_.string(), e.what(), aside);
    loadProblem_ = file_.filename().string() + " was damaged (kept as " +
                   std::filesystem::path(aside).filename().string() + ")";
    // The numbers may already be loaded when the texts turn out to be damaged; half a file is not
    // kept.
    ints_.clear();
    texts_.clear();
    return;
  }
  if (!skipped.empty()) {
    // Copied and not renamed, since the good values stay in use. The next Save writes the file
    // without the skipped ones.
    std::filesystem::copy_file(file_, aside, std::filesystem::copy_options::overwrite_existing, ec);
    spdlog::error("local storage {}: skipped values of the wrong kind:{}; old file kept as {}",
                  file_.string(), skipped, aside);
    // Each skipped key was added with a space before it, so substr(1) drops the first one.
    loadProblem_ = file_.filename().string() + " held values of the wrong kind (" +
                   skipped.substr(1) + "; kept as " +
                   std::filesystem::path(aside).filename().string() + ")";
  }
}

void LocalStorage::Save() {
  if (file_.empty()) return;
  nlohmann::json doc{{"ints", ints_}, {"texts", texts_}};
  std::string contents;
  try {
    contents = doc.dump(1);
  } catch (const nlohmann::json::exception& e) {
    // A text that is not UTF-8 must not cost the other values their place in the file.
    spdlog::error("local storage: {}; stored with replacement characters", e.what());
    contents = doc.dump(1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
  std::string error;
  if (WriteFileAtomically(file_, contents, &error)) {
    // lastError_ speaks of the latest save only; one success clears it.
    lastError_.reset();
  } else {
    lastError_ = error;
    spdlog::error("local storage not saved: {}", error);
  }
}

bool LocalStorage::HasKey(const std::string& key) const {
  return ints_.count(key) != 0 || texts_.count(key) != 0;
}

// A key that holds a text gives the fallback too, as nothing is converted between the kinds.
std::int32_t LocalStorage::GetInt(const std::string& key, std::int32_t fallback) const {
  auto it = ints_.find(key);
  return it == ints_.end() ? fallback : it->second;
}

std::string LocalStorage::GetString(const std::string& key, const std::string& fallback) const {
  auto it = texts_.find(key);
  return it == texts_.end() ? fallback : it->second;
}

void LocalStorage::SetInt(const std::string& key, std::int32_t value) {
  // A key holds one kind at a time. Without this, GetString would go on returning the old text
  // after the key became a number.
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
  // The sum makes both erases run, where || would stop after the first. An unknown key costs no
  // write.
  if (ints_.erase(key) + texts_.erase(key) > 0) Save();
}

// Saves even when nothing was stored, so the file then exists with two empty sections.
void LocalStorage::DeleteAll() {
  ints_.clear();
  texts_.clear();
  Save();
}

}  // namespace kestrova::engine
