// Mail as files in a folder, each written atomically.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>

#include "server/mail/mail_sender.h"

namespace kestrova::mail {
namespace {

// Turns a prepared mail into a file that shows up in the folder complete or not at all. Send
// builds the name, writes and flushes a dot-named temporary in the same folder, closes it, renames
// it and then flushes the folder, each step relying on the one before. A failure between creating
// the temporary and renaming it removes the temporary and reports TryAgain with the errno text;
// once renamed, the mail counts as sent. Check prepares the folder beforehand, since Send does not
// create it.
std::string Errno(const char* what) {
  return std::string(what) + ": " + std::strerror(errno);
}

// Writes all of `data`, through short writes and interruptions.
bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // A short write drops only the bytes taken: after 4 of 10, the next call starts at the fifth
    // byte.
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool SyncFolder(const std::filesystem::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::fsync(fd) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

OutboxSender::OutboxSender(std::filesystem::path folder) : folder_(std::move(folder)) {}

backend::Status OutboxSender::Check() {
  using backend::Error;
  using backend::ErrorCode;
  std::error_code ec;
  if (!std::filesystem::exists(folder_, ec)) {
    std::filesystem::create_directories(folder_, ec);
    if (!ec)
      std::filesystem::permissions(folder_, std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::replace, ec);
    if (ec)
      return Error{ErrorCode::Misconfigured,
                   "cannot make the mail outbox " + folder_.string() + ": " + ec.message()};
  }
  if (!std::filesystem::is_directory(folder_, ec))
    return Error{ErrorCode::Misconfigured,
                 "the mail outbox " + folder_.string() + " is not a folder"};
  // Making a new entry in a folder needs search permission (X_OK) as well as write permission.
  if (::access(folder_.c_str(), W_OK | X_OK) != 0)
    return Error{ErrorCode::Misconfigured, "cannot write to the mail outbox " + folder_.string() +
                                               ": " + std::strerror(errno)};
  return {};
}

SendOutcome OutboxSender::Send(const PreparedMail& mail) {
  static thread_local std::mt19937_64 random{std::random_device{}()};
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  char name[80];
  // The sequence separates names within one millisecond and goes from 999999 back to 000000.
  std::snprintf(name, sizeof name, "%013lld-%06llu-%08llx.eml", static_cast<long long>(ms),
                static_cast<unsigned long long>(++sequence_ % 1000000),
                static_cast<unsigned long long>(random() & 0xffffffffULL));
  const std::filesystem::path final = folder_ / name;
  const std::filesystem::path temporary = folder_ / (std::string(".") + name + ".tmp");

  // O_EXCL makes a name that already exists an error instead of overwriting that file.
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return {SendResult::TryAgain, Errno("cannot create a file in the mail outbox")};
  // The umask can take bits away from the mode given to open, so it is set again. The chain stops
  // at the first failure, which leaves errno describing that step.
  bool ok = ::fchmod(fd, 0600) == 0 && WriteAll(fd, mail.text) && ::fsync(fd) == 0;
  std::string error = ok ? "" : Errno("cannot write a mail file");
  // A close error is recorded only when nothing failed earlier, so the first cause is the one
  // reported.
  if (::close(fd) != 0 && ok) {
    ok = false;
    error = Errno("cannot close a mail file");
  }
  if (ok && std::rename(temporary.c_str(), final.c_str()) != 0) {
    ok = false;
    error = Errno("cannot move a mail file into the outbox");
  }
  if (!ok) {
    ::unlink(temporary.c_str());
    return {SendResult::TryAgain, error};
  }
  // The rename itself reaches the disk with the folder.
  if (!SyncFolder(folder_)) return {SendResult::Sent, Errno("the outbox folder was not flushed")};
  return {SendResult::Sent, {}};
}

}  // namespace kestrova::mail
