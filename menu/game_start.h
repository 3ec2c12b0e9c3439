// The game's start-up on one device: it registers the scenes and loads the login scene
// ("LoginSplash"), whose start script signs the player in again the way it signed in last, or
// shows the login screen (guest, social network, e-mail). The sign-in gets the token that opens
// the room and chat services, loads the own record and opens the menu once the room service is on
// its master server and in the lobby.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/settings.h"
#include "platform/services/backend_service.h"

namespace kestrova {

class App;

// The scene shown while the device signs in (again, after a lost connection).
inline constexpr const char* kLoginSceneName = "LoginSplash";

struct StartResult {
  bool signedIn = false;  // the menu was reached
  std::string playerId;
  bool newAccount = false;
  std::string error;  // set when the sign-in failed
  // The login screen says why (refused credentials or registration) or what became of a
  // recovery mail; the player may try again there.
  bool canRetry = false;
  std::string screenText;
  // What the player should hear of at start: local values that were lost and reset. The menu
  // shows it once in its dialog.
  std::string notice;
};

// The notice for a preferences file that could not be used as it was (`problem`), given
// whether the device key was recovered from its own file.
std::string PreferencesResetNotice(const std::string& problem, bool keyRecovered);

// Whether the app's room service is a real one to connect before the menu, or the offline one.
enum class RoomConnection { Offline, Online };

// Who answers the login screen when it shows (nothing remembered how to sign in): the player,
// or the program on the player's behalf (headless runs, tests), through the same buttons and
// fields. It is used once; a later login screen (after switching the user) waits for the player.
struct LoginPlan {
  enum class Kind { Player, Guest, Email, Register, Recover, Social };
  Kind kind = Kind::Guest;
  std::string email;
  std::string password;
  std::string nickname;
};

struct StartOptions {
  RoomConnection connection = RoomConnection::Offline;
  LoginPlan plan;
  // The login screen's clear-storage option: every local key is deleted and nothing else runs.
  bool clearStorage = false;
};

// Registers the login, menu and match scenes, makes `backend` the app's backend client and loads
// the login scene. `done` runs on the main thread with every outcome: the menu reached, a failed
// sign-in, a refusal or recovery answer the login screen shows; and again after each later
// sign-in (after the user was switched or the room service was lost).
void StartGame(App& app, std::shared_ptr<services::BackendService> backend,
               const Settings& settings, std::function<void(const StartResult&)> done,
               StartOptions options);
void StartGame(App& app, std::shared_ptr<services::BackendService> backend,
               const Settings& settings, std::function<void(const StartResult&)> done,
               RoomConnection connection = RoomConnection::Offline);

}  // namespace kestrova
