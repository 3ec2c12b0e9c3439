/*
 * Turns text made of key = value lines into a Settings value that starts out with the defaults
 * from the struct. Load reads a whole file into memory and passes it to FromText, which looks up
 * each key in a table of member pointers and stores the value through the one it finds. A line
 * that can't be used adds a numbered message and parsing goes on, so one call reports every such
 * line and still returns the settings that were readable.
 */
#include "core/settings.h"

#include <fstream>
#include <map>
#include <sstream>

namespace kestrova {
namespace {

std::string Trim(const std::string& s) {
  // '\r' is in the set so that files with Windows line ends leave no stray character on a value;
  // getline has already taken the '\n'. For "  ab \r" first is 2 and last is 3, giving "ab".
  const auto first = s.find_first_not_of(" \t\r");
  if (first == std::string::npos) return {};
  const auto last = s.find_last_not_of(" \t\r");
  return s.substr(first, last - first + 1);
}

}  // namespace

Settings Settings::FromText(const std::string& text, std::string* error) {
  Settings settings;
  const std::map<std::string, std::string Settings::*> fields = {
      {"android_package_name", &Settings::androidPackageName},
      {"backend_title_id", &Settings::backendTitleId},
      {"room_service_app_id", &Settings::roomServiceAppId},
      {"chat_service_app_id", &Settings::chatServiceAppId},
      {"store_page_prefix", &Settings::storePagePrefix},
      {"add_coins_hack_string", &Settings::addCoinsHackString},
      {"token_secret", &Settings::tokenSecret},
      {"token_secret_previous", &Settings::tokenSecretPrevious},
      {"token_secret_previous_until", &Settings::tokenSecretPreviousUntil},
      {"server", &Settings::roomServer},
      {"social_provider", &Settings::socialProvider},
      {"social_authorization_url", &Settings::socialAuthorizationUrl},
      {"social_token_url", &Settings::socialTokenUrl},
      {"social_graph_url", &Settings::socialGraphUrl},
      {"social_client_id", &Settings::socialClientId},
      {"social_scope", &Settings::socialScope},
      {"social_browser", &Settings::socialBrowser},
      {"social_login_wait_seconds", &Settings::socialLoginWaitSeconds},
      {"pictures", &Settings::picturesFolder},
  };
  std::istringstream in(text);
  std::string line;
  int number = 0;
  std::string problems;
  while (std::getline(in, line)) {
    ++number;
    const std::string trimmed = Trim(line);
    if (trimmed.empty() || trimmed[0] == '#') continue;
    // The first '=' splits the line, so a value may hold more of them: "a = b=c" gives key "a" and
    // value "b=c".
    const auto eq = trimmed.find('=');
    if (eq == std::string::npos) {
      problems += "line " + std::to_string(number) + ": expected key = value\n";
      continue;
    }
    const std::string key = Trim(trimmed.substr(0, eq));
    auto it = fields.find(key);
    if (it == fields.end()) {
      problems += "line " + std::to_string(number) + ": unknown setting '" + key + "'\n";
      continue;
    }
    // A key given twice keeps its last value, and "key =" replaces a default with an empty string.
    settings.*(it->second) = Trim(trimmed.substr(eq + 1));
  }
  if (error) *error = problems;
  return settings;
}

Settings Settings::Load(const std::filesystem::path& file, std::string* error) {
  if (error) error->clear();
  std::ifstream in(file);
  if (!in) {
    // A file that does not exist leaves the error empty, so a caller can tell it from one that
    // exists but can't be opened.
    if (error && std::filesystem::exists(file)) *error = "cannot read " + file.string();
    return Settings{};
  }
  std::stringstream buffer;
  buffer << in.rdbuf();
  return FromText(buffer.str(), error);
}

}  // namespace kestrova
