// Token secrets from the settings or from the data folder.
#include "server/backend/token_secret.h"

#include <fcntl.h>
#include <sodium.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>

namespace kestrova::backend {
namespace {

// Values that were shipped as defaults or examples: anyone can sign with them.
constexpr std::array<std::string_view, 1> kKnownDevelopmentSecrets = {
    "development-only-token-secret",
};

// Written as hex this makes 64 characters, two for each byte.
constexpr std::size_t kGeneratedSecretBytes = 32;

Error Misconfigured(std::string message) {
  return Error{ErrorCode::Misconfigured, std::move(message)};
}

// Takes the error number as an argument because errno may be overwritten by cleanup calls before
// the message is built.
std::string SystemError(const std::string& what, int error) {
  return what + ": " + std::strerror(error);
}

// Returns a view into its argument, which must outlive the result. For " abc\n" first is 1 and
// last is 3, giving 3 characters; text of whitespace alone gives an empty view.
std::string_view Trim(std::string_view s) {
  const auto first = s.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(" \t\r\n");
  return s.substr(first, last - first + 1);
}

Result<std::string> ReadSecretFile(const std::filesystem::path& file) {
  std::ifstream in(file);
  if (!in) return Misconfigured("cannot read " + file.string());
  std::stringstream buffer;
  buffer << in.rdbuf();
  // Copied into a string at once, because the view points into the temporary that str() returns.
  // Trimming drops the newline that LoadOrCreateSecret writes after the secret.
  const std::string secret(Trim(buffer.str()));
  // A file that is empty or too short is an error and is not replaced, since a new secret would
  // silently invalidate tokens signed with the old one.
  if (Status s = CheckConfiguredSecret(secret, file.string()); !s)
    return Misconfigured(s.error().message + "; delete the file to have a new secret made");
  struct stat info {};
  // The mask covers the group and other bits: 0640 leaves 040 and warns, 0600 leaves 0. Loose
  // permissions do not stop the start.
  if (::stat(file.c_str(), &info) == 0 && (info.st_mode & 077) != 0)
    spdlog::warn("{} can be read by other users; chmod 600 it", file.string());
  return secret;
}

// Flushes the folder entry, as fsync on a file does not ensure that its name survives a crash. It
// is best effort: errors are ignored because the secret is already in place.
void SyncFolder(const std::filesystem::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

}  // namespace

Status CheckConfiguredSecret(std::string_view secret, std::string_view setting) {
  for (std::string_view known : kKnownDevelopmentSecrets)
    if (secret == known)
      return Misconfigured(std::string(setting) +
                           " is a development value that anyone can sign with; set a secret of "
                           "your own (or leave it out to have a random one made)");
  // Counts bytes, not characters, so the limit is on the length of the raw text. The text itself
  // is not otherwise judged.
  if (secret.size() < kMinConfiguredSecretBytes)
    return Misconfigured(std::string(setting) + " has " + std::to_string(secret.size()) +
                         " characters; a token secret needs at least " +
                         std::to_string(kMinConfiguredSecretBytes) +
                         " (e.g. 64 hex digits from `openssl rand -hex 32`)");
  return {};
}

Result<std::string> LoadOrCreateSecret(const std::filesystem::path& dataDir, bool* created) {
  if (created) *created = false;
  const std::filesystem::path file = dataDir / kTokenSecretFileName;
  std::error_code ec;
  if (std::filesystem::exists(file, ec)) return ReadSecretFile(file);
  std::filesystem::create_directories(dataDir, ec);
  if (ec) return Misconfigured("cannot create " + dataDir.string() + ": " + ec.message());
  // Must precede randombytes_buf. A negative result is a failure; 1 only means that the library
  // was already started.
  if (sodium_init() < 0) return Misconfigured("libsodium cannot start");

  std::array<unsigned char, kGeneratedSecretBytes> raw{};
  randombytes_buf(raw.data(), raw.size());
  // Room for the hex digits and the zero that sodium_bin2hex appends: 32 * 2 + 1 = 65.
  std::string secret(raw.size() * 2 + 1, '\0');
  sodium_bin2hex(secret.data(), secret.size(), raw.data(), raw.size());
  // Wipes the raw key with a call that the compiler may not drop, as it could a plain memset
  // before the array dies.
  sodium_memzero(raw.data(), raw.size());
  secret.pop_back();  // the terminating zero

  // Written whole into a private temporary file, then linked under the final name: a reader never
  // sees half a secret, and of two programs starting at once the second finds the first's.
  std::string temp = (dataDir / (std::string(kTokenSecretFileName) + ".XXXXXX")).string();
  // mkstemp replaces the X's in place, so temp holds the real name from here on. The file lies in
  // the data folder because a hard link cannot cross file systems.
  const int fd = ::mkstemp(temp.data());  // mode 0600
  if (fd < 0)
    return Misconfigured(SystemError("cannot create a file in " + dataDir.string(), errno));
  const std::string line = secret + "\n";
  // A short write counts as a failure too, and fsync comes before the link so that the final name
  // never points at unsaved content.
  const bool written = ::fchmod(fd, 0600) == 0 &&
                       ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size()) &&
                       ::fsync(fd) == 0;
  // Saved before close and unlink, which may change errno.
  const int writeError = errno;
  ::close(fd);
  if (!written) {
    ::unlink(temp.c_str());
    return Misconfigured(SystemError("cannot write " + temp, writeError));
  }
  // link fails when the name exists, where rename would replace the other program's secret.
  // Removing the temporary name afterwards leaves the file reachable under its final one.
  const int linked = ::link(temp.c_str(), file.c_str());
  const int linkError = errno;
  ::unlink(temp.c_str());
  if (linked != 0) {
    // Another program won the race: its secret is used and created stays false.
    if (linkError == EEXIST) return ReadSecretFile(file);
    return Misconfigured(SystemError("cannot create " + file.string(), linkError));
  }
  SyncFolder(dataDir);
  if (created) *created = true;
  return secret;
}

Result<std::int64_t> ParseEndTime(std::string_view text) {
  const Error bad = Misconfigured("'" + std::string(text) +
                                  "' is not a time: expected YYYY-MM-DDTHH:MM:SSZ (UTC) or Unix "
                                  "seconds");
  std::int64_t seconds = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  // Requires the whole text to be a number; "2030-01-02T03:04:05Z" stops at the first dash and
  // goes on to the date form.
  if (ec == std::errc{} && end == text.data() + text.size()) return seconds;
  if (text.size() != 20) return bad;
  std::tm tm{};
  char zone = 0;
  int consumed = 0;
  const std::string copy(text);
  // %n is not counted in sscanf's result, hence 7 for eight targets. consumed must be 20, so
  // shorter fields or trailing text are refused.
  if (std::sscanf(copy.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%c%n", &tm.tm_year, &tm.tm_mon, &tm.tm_mday,
                  &tm.tm_hour, &tm.tm_min, &tm.tm_sec, &zone, &consumed) != 7 ||
      consumed != 20 || zone != 'Z' || tm.tm_mon < 1 || tm.tm_mon > 12 || tm.tm_mday < 1 ||
      tm.tm_mday > 31 || tm.tm_hour > 23 || tm.tm_min > 59 || tm.tm_sec > 60)
    return bad;
  // std::tm counts years from 1900 and months from 0, so January 2030 becomes 130 and 0.
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  // timegm reads the fields as UTC, whereas mktime would apply the machine's time zone.
  return static_cast<std::int64_t>(::timegm(&tm));
}

Result<TokenSecrets> ResolveTokenSecrets(const TokenSecretSettings& settings,
                                         const std::filesystem::path& dataDir, bool* created) {
  if (created) *created = false;
  TokenSecrets secrets;
  // The data folder is touched only when no secret is configured.
  if (settings.current.empty()) {
    Result<std::string> kept = LoadOrCreateSecret(dataDir, created);
    if (!kept) return kept.error();
    secrets.current = std::move(kept).value();
  } else {
    if (Status s = CheckConfiguredSecret(settings.current, "token_secret"); !s) return s.error();
    secrets.current = settings.current;
  }
  // The previous secret and its end time go together: neither is fine, one alone is refused. An
  // end time already past is accepted here and passed on with the secret.
  if (settings.previous.empty()) {
    if (!settings.previousUntil.empty())
      return Misconfigured("token_secret_previous_until is set without token_secret_previous");
    return secrets;
  }
  if (Status s = CheckConfiguredSecret(settings.previous, "token_secret_previous"); !s)
    return s.error();
  if (settings.previousUntil.empty())
    return Misconfigured(
        "token_secret_previous needs token_secret_previous_until: the time until which its "
        "tokens are still accepted");
  Result<std::int64_t> until = ParseEndTime(settings.previousUntil);
  if (!until) return Misconfigured("token_secret_previous_until: " + until.error().message);
  secrets.previous.push_back({settings.previous, until.value()});
  return secrets;
}

}  // namespace kestrova::backend
