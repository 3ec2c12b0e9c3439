// Values that differ per installation: service identifiers, the store page, the cheat phrase and
// the backend's token secrets. Read from a settings file at start; development defaults otherwise,
// except for the token secret, which has none.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace kestrova {

struct Settings {
  std::string androidPackageName = "com.kestrova.ludo.development.build.app";  // 39 characters
  std::string backendTitleId = "4E5A1";
  std::string roomServiceAppId = "6f1d2c3b-0a9e-4d8c-b7a6-5e4f3a2b1c0d";
  std::string chatServiceAppId = "9a8b7c6d-5e4f-4a3b-8c2d-1e0f9a8b7c6d";
  std::string storePagePrefix = "https://play.google.com/store/apps/details?id=";
  std::string addCoinsHackString = "kestrova-coins";  // 14 characters
  // Signs the room and chat tokens. Empty: the embedded backend makes a random one and keeps it
  // in the data folder (server/backend/token_secret.h). A previous secret is still accepted until
  // its end time, for a rotation.
  std::string tokenSecret;
  std::string tokenSecretPrevious;
  std::string tokenSecretPreviousUntil;
  // The shared room service (ws://host:port or wss://host:port); empty: play offline.
  std::string roomServer;
  // The social network: a provider's base address (it names its endpoints itself); empty: the
  // shared server's own, when it offers one. An outside provider is named by its endpoints
  // instead. The browser command gets the sign-in address as its last argument.
  std::string socialProvider;
  std::string socialAuthorizationUrl;
  std::string socialTokenUrl;
  std::string socialGraphUrl;
  std::string socialClientId = "kestrova";
  std::string socialScope;
  std::string socialBrowser = "xdg-open";
  std::string socialLoginWaitSeconds = "300";
  // Where the profile window's picture chooser looks; empty: the user's picture folder.
  std::string picturesFolder;

  // Reads "key = value" lines; unknown keys and malformed lines are reported in `error`
  // and skipped, leaving the defaults in place.
  static Settings FromText(const std::string& text, std::string* error = nullptr);
  // A missing file gives the defaults; an unreadable one gives the defaults and an error.
  static Settings Load(const std::filesystem::path& file, std::string* error = nullptr);
};

}  // namespace kestrova
