// Typed access to the values a device keeps for itself in its local storage: how the player
// signed in last, the device key, the five on/off settings, the rating-prompt counter and flag,
// and (through the protected store) the remembered e-mail credentials.
//
// The settings are stored inverted: 0 (or no key) means switched on, 1 means switched off, so a
// fresh install has everything on.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/engine/storage.h"

namespace kestrova {

class App;
class ProtectedStore;

namespace engine {
class AudioSink;
class Random;
}  // namespace engine

// How the player signed in last, as stored under "LoggedType".
enum class LoggedType { Guest, EmailAccount, Facebook };
std::string_view ToText(LoggedType type);
std::optional<LoggedType> LoggedTypeFromText(std::string_view text);

// The five settings of the settings window.
enum class Setting { Sounds, Vibrations, Notifications, FriendsRequests, PrivateRoomRequests };
std::string_view KeyOf(Setting setting);

// The mixer parameter that carries the sound setting, and its two values.
inline constexpr std::string_view kSoundsMixerParameter = "EnableSounds";
inline constexpr float kSoundsOnLevel = 1.0f;
inline constexpr float kSoundsOffLevel = -80.0f;

class Preferences {
 public:
  static constexpr const char* LoggedTypeKey = "LoggedType";
  static constexpr const char* UniqueIdentifierKey = "unique_identifier";
  static constexpr const char* EmailAccountKey = "email_account";
  static constexpr const char* PasswordKey = "password";
  static constexpr const char* GamesPlayedKey = "GamesPlayed";
  static constexpr const char* GameRatedKey = "GameRated";

  // The app's storage and (on first use of the credentials) its protected store; cheap, make
  // one where needed.
  explicit Preferences(App& app);

  // "LoggedType": nothing when absent or not one of the three known texts.
  bool HasLoggedType() const;
  std::optional<LoggedType> GetLoggedType() const;
  void SetLoggedType(LoggedType type);

  // "unique_identifier": the device key. It is kept in a small file of its own as well
  // (kDeviceKeyFileName beside the storage file), so that the account survives a damaged
  // preferences file.
  static constexpr const char* kDeviceKeyFileName = "device.key";
  std::optional<std::string> GetUniqueIdentifier() const;
  void SetUniqueIdentifier(const std::string& key);
  // The stored device key (from the storage, else from its own file), or a new random GUID (36
  // characters, lower case, hyphenated) that is stored before it is returned.
  std::string GetOrCreateUniqueIdentifier(engine::Random& random);
  // Whether the key came from its own file because the storage had lost it.
  bool deviceKeyRecovered() const { return keyRecovered_; }

  // Remembered e-mail credentials, kept encrypted outside the plain storage.
  std::optional<std::string> GetRememberedEmail() const;
  std::optional<std::string> GetRememberedPassword() const;
  // Returns whether they reached the disk (they are kept for this run either way).
  bool RememberCredentials(const std::string& email, const std::string& password);

  // The stored value of a setting: 0 on, 1 off.
  std::int32_t GetSettingValue(Setting setting) const;
  // Whether the setting is switched off (stored 1).
  bool IsSwitchedOff(Setting setting) const;
  void SetSwitchedOn(Setting setting, bool on);

  // "GamesPlayed": 1 when absent.
  std::int32_t GetGamesPlayed() const;
  void SetGamesPlayed(std::int32_t count);
  // Leaving a match counts one more.
  void CountGamePlayed();

  // "GameRated": set once the player opened the store page to rate the game.
  bool GetGameRated() const;
  void SetGameRated();

  // Menu start: whether to show the rating prompt. When it is shown, the counter moves past the
  // multiple of 8 so the prompt waits for the next one.
  bool TakeRatingPrompt();

  // The mixer level for the stored sound setting: on only while the key holds 0.
  float SoundsLevel() const;

  // Deletes every local key, the remembered credentials included.
  void DeleteAll();

 private:
  ProtectedStore& credentials() const;

  std::filesystem::path DeviceKeyFile() const;

  App* app_;
  engine::LocalStorage* storage_;
  bool keyRecovered_ = false;
};

// Whether a text is a device key: 36 characters, lower-case hexadecimal digits and hyphens in
// the GUID places.
bool IsDeviceKey(std::string_view text);

// Menu start: sets the mixer parameter "EnableSounds" from the stored sound setting.
void ApplySoundSetting(Preferences& preferences, engine::AudioSink& mixer);
void ApplySoundSetting(App& app);

}  // namespace kestrova
