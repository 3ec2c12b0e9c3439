// kestrova-server's settings file: "key = value" lines in the format of the game's settings file
// (core/settings.h), '#' starting a comment. The token secret has the game's key and development
// default, so a game and a server on one machine agree out of the box; installations set their
// own. The command line overrides the file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "server/relay/room_server.h"

namespace kestrova::relay {

inline constexpr std::string_view kDefaultHost = "127.0.0.1";
inline constexpr std::uint16_t kDefaultPort = 7460;
// The same value as kestrova::Settings::tokenSecret.
inline constexpr std::string_view kDevelopmentTokenSecret = "development-only-token-secret";
// The same value as kestrova::Settings::roomServiceAppId: the game's tokens are issued for it,
// and it shows them to the chat service as well.
inline constexpr std::string_view kDefaultRoomServiceAppId = "6f1d2c3b-0a9e-4d8c-b7a6-5e4f3a2b1c0d";

struct ServerConfig {
  ServerConfig();

  ServerOptions options;
  std::string logLevel = "info";

  bool UsesDevelopmentSecret() const { return options.tokenSecret == kDevelopmentTokenSecret; }

  // Unknown keys and bad values are reported in `error` (one line each) and skipped, leaving
  // the defaults in place.
  static ServerConfig FromText(const std::string& text, std::string* error = nullptr);
  // A file that cannot be read gives the defaults and an error.
  static ServerConfig Load(const std::filesystem::path& file, std::string* error = nullptr);
};

// "HOST:PORT" or "[IPv6]:PORT" with a port from 0 to 65535; false for anything else.
bool ParseListen(std::string_view text, std::string& host, std::uint16_t& port);

}  // namespace kestrova::relay
