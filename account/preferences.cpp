/*
 * Reads and writes the device's own values through the app's local storage, sends the e-mail
 * credentials to a protected store and keeps a second copy of the device key in a file beside the
 * storage. An object holds no values itself, just pointers and the recovered flag, so several of
 * them on one app work on the same data. GetOrCreateUniqueIdentifier brings the two copies of the
 * key into line, and DeleteAll has to remove both, or the next call would bring the old key back
 * from the file.
 */
#include "account/preferences.h"

#include <spdlog/spdlog.h>

#include <cassert>
#include <fstream>
#include <limits>

#include "account/protected_store.h"
#include "core/app.h"
#include "core/static_strings.h"
#include "platform/engine/device.h"
#include "platform/engine/random.h"

namespace kestrova {
namespace {

std::string Key(std::string_view key) {
  return std::string(key);
}

// Counters saturate instead of wrapping into negative numbers.
std::int32_t PlusOne(std::int32_t value) {
  // At 2147483647 the count stays put. That number leaves 7 when divided by 8, so TakeRatingPrompt
  // stays quiet from then on.
  return value == std::numeric_limits<std::int32_t>::max() ? value : value + 1;
}

}  // namespace

// These texts are what the storage holds, so changing one makes values already stored unreadable
// to LoggedTypeFromText.
std::string_view ToText(LoggedType type) {
  switch (type) {
    case LoggedType::Guest:
      return "Guest";
    case LoggedType::EmailAccount:
      return "EmailAccount";
    case LoggedType::Facebook:
      return "Facebook";
  }
  return "Guest";
}

std::optional<LoggedType> LoggedTypeFromText(std::string_view text) {
  // Comparing through ToText keeps both directions in step, but a new type must be added to this
  // list as well as to the switch. The match is exact, including case.
  for (LoggedType type : {LoggedType::Guest, LoggedType::EmailAccount, LoggedType::Facebook})
    if (ToText(type) == text) return type;
  return std::nullopt;
}

std::string_view KeyOf(Setting setting) {
  switch (setting) {
    case Setting::Sounds:
      return StaticStrings::SoundsKey;
    case Setting::Vibrations:
      return StaticStrings::VibrationsKey;
    case Setting::Notifications:
      return StaticStrings::NotificationsKey;
    case Setting::FriendsRequests:
      return StaticStrings::FriendsRequestesKey;
    case Setting::PrivateRoomRequests:
      return StaticStrings::PrivateRoomKey;
  }
  // With NDEBUG defined the assert disappears, and an unknown setting then falls through to the
  // sounds key.
  assert(false && "unknown setting");
  return StaticStrings::SoundsKey;
}

// Keeps plain pointers, so the app must outlive this object.
Preferences::Preferences(App& app) : app_(&app), storage_(&app.storage()) {}

ProtectedStore& Preferences::credentials() const {
  return ProtectedStore::For(*app_);
}

bool Preferences::HasLoggedType() const {
  return storage_->HasKey(LoggedTypeKey);
}

// An unknown text is reported as nothing but left in the storage, so HasLoggedType can be true
// while this returns no type.
std::optional<LoggedType> Preferences::GetLoggedType() const {
  if (!HasLoggedType()) return std::nullopt;
  const std::string text = storage_->GetString(LoggedTypeKey);
  auto type = LoggedTypeFromText(text);
  if (!type)
    spdlog::warn("local storage: unknown {} '{}'; no automatic sign-in", LoggedTypeKey, text);
  return type;
}

void Preferences::SetLoggedType(LoggedType type) {
  storage_->SetString(LoggedTypeKey, Key(ToText(type)));
}

// A key stored as an empty string comes back as an empty string, not as nothing;
// GetOrCreateUniqueIdentifier checks for that case.
std::optional<std::string> Preferences::GetUniqueIdentifier() const {
  if (!storage_->HasKey(UniqueIdentifierKey)) return std::nullopt;
  return storage_->GetString(UniqueIdentifierKey);
}

// Writes the storage alone. The key file catches up at the next GetOrCreateUniqueIdentifier, which
// compares the two.
void Preferences::SetUniqueIdentifier(const std::string& key) {
  storage_->SetString(UniqueIdentifierKey, key);
}

// Groups of 8, 4, 4, 4 and 12 digits with four hyphens make the 36 characters. The version and
// variant digits are not checked.
bool IsDeviceKey(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Empty when the storage has no file; callers test for that and leave out the file work.
std::filesystem::path Preferences::DeviceKeyFile() const {
  const auto& file = storage_->file();
  return file.empty() ? std::filesystem::path() : file.parent_path() / kDeviceKeyFileName;
}

// The storage comes first, then the key file, then a new key. The file is read even when the
// storage has a key, to see whether the copy needs rewriting.
std::string Preferences::GetOrCreateUniqueIdentifier(engine::Random& random) {
  const auto keyFile = DeviceKeyFile();
  // A failed write is logged and goes no further: the caller still gets its key, and the next call
  // tries again if the file does not match.
  const auto keepInFile = [&](const std::string& key) {
    std::string error;
    if (!keyFile.empty() && !engine::WriteFileAtomically(keyFile, key + "\n", &error))
      spdlog::error("device key not kept in {}: {}", keyFile.string(), error);
  };
  std::optional<std::string> inFile;
  if (!keyFile.empty()) {
    std::ifstream in(keyFile);
    std::string word;
    // Reading a word drops the newline that keepInFile adds after the key.
    if (in >> word && IsDeviceKey(word)) {
      inFile = word;
    } else if (std::filesystem::exists(keyFile)) {
      spdlog::error("{} does not hold a device key; it is not used", keyFile.string());
    }
  }
  if (auto existing = GetUniqueIdentifier(); existing && !existing->empty()) {
    // An absent or unusable file leaves inFile empty, which also differs from the stored key, so
    // the copy is written then too. When both agree, the disk is left alone.
    if (inFile != existing) keepInFile(*existing);
    return *existing;
  }
  if (inFile) {
    // The storage lost its values (a damaged file, or deleted by hand): the account stays.
    spdlog::warn("device key recovered from {}", keyFile.string());
    // Belongs to this object and is not stored: another Preferences on the same app finds the key
    // in the storage and reports false.
    keyRecovered_ = true;
    SetUniqueIdentifier(*inFile);
    return *inFile;
  }
  // A version-4 GUID: random bits with the version and variant fields set.
  unsigned char bytes[16];
  for (int half = 0; half < 2; ++half) {
    std::uint64_t bits = random.NextU64();
    // Each 64-bit number fills 8 bytes, lowest byte first; the second round fills bytes 8 to 15.
    for (int i = 0; i < 8; ++i) bytes[half * 8 + i] = static_cast<unsigned char>(bits >> (8 * i));
  }
  // The upper half of byte 6 becomes 4: 0xB7 turns into 0x47. In byte 8 the top two bits become
  // 10: 0xE5 turns into 0xA5. The other 122 bits stay random.
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string guid;
  for (int i = 0; i < 16; ++i) {
    // Hyphens before bytes 4, 6, 8 and 10 land at text positions 8, 13, 18 and 23, the places
    // IsDeviceKey tests. The two must agree, or a new key would be refused when read back from its
    // file.
    if (i == 4 || i == 6 || i == 8 || i == 10) guid += '-';
    guid += kHex[bytes[i] >> 4];
    guid += kHex[bytes[i] & 0x0F];
  }
  SetUniqueIdentifier(guid);
  keepInFile(guid);
  return guid;
}

std::optional<std::string> Preferences::GetRememberedEmail() const {
  return credentials().Get(EmailAccountKey);
}

std::optional<std::string> Preferences::GetRememberedPassword() const {
  return credentials().Get(PasswordKey);
}

bool Preferences::RememberCredentials(const std::string& email, const std::string& password) {
  return credentials().Set({{EmailAccountKey, email}, {PasswordKey, password}});
}

// A value other than 0 or 1 is logged and returned unchanged. With 2 stored, IsSwitchedOff says
// false, since it looks for 1, while SoundsLevel gives the off level, since it looks for 0.
std::int32_t Preferences::GetSettingValue(Setting setting) const {
  const std::string key = Key(KeyOf(setting));
  const std::int32_t value = storage_->GetInt(key, 0);
  if (value != 0 && value != 1)
    spdlog::warn("local storage: {} holds {}, expected 0 (on) or 1 (off)", key, value);
  return value;
}

bool Preferences::IsSwitchedOff(Setting setting) const {
  return GetSettingValue(setting) == 1;
}

void Preferences::SetSwitchedOn(Setting setting, bool on) {
  storage_->SetInt(Key(KeyOf(setting)), on ? 0 : 1);
}

// Starting from 1, seven calls of CountGamePlayed bring the count to 8, the first value at which
// TakeRatingPrompt can fire.
std::int32_t Preferences::GetGamesPlayed() const {
  return storage_->GetInt(GamesPlayedKey, 1);
}

void Preferences::SetGamesPlayed(std::int32_t count) {
  storage_->SetInt(GamesPlayedKey, count);
}

void Preferences::CountGamePlayed() {
  SetGamesPlayed(PlusOne(GetGamesPlayed()));
}

bool Preferences::GetGameRated() const {
  return storage_->GetInt(GameRatedKey, 0) != 0;
}

void Preferences::SetGameRated() {
  storage_->SetInt(GameRatedKey, 1);
}

// Changes the counter when it returns true, so call it once per menu start and show the prompt on
// true. At 8 it stores 9, and the next prompt comes at 16; without that step every menu start
// before the next match would prompt again. Once the game is rated the counter is left alone.
bool Preferences::TakeRatingPrompt() {
  const std::int32_t played = GetGamesPlayed();
  if (played % 8 != 0 || storage_->GetInt(GameRatedKey, 0) != 0) return false;
  SetGamesPlayed(PlusOne(played));
  return true;
}

float Preferences::SoundsLevel() const {
  return GetSettingValue(Setting::Sounds) == 0 ? kSoundsOnLevel : kSoundsOffLevel;
}

void Preferences::DeleteAll() {
  storage_->DeleteAll();
  credentials().Clear();
  // The device key goes with the other keys: switching the user starts another account.
  if (const auto keyFile = DeviceKeyFile(); !keyFile.empty()) {
    std::error_code ec;
    // Removing a file that does not exist sets no error, so the message below means a key file
    // that is really still there.
    std::filesystem::remove(keyFile, ec);
    if (ec) spdlog::error("cannot delete {}: {}", keyFile.string(), ec.message());
  }
}

void ApplySoundSetting(Preferences& preferences, engine::AudioSink& mixer) {
  mixer.SetMixerParameter(Key(kSoundsMixerParameter), preferences.SoundsLevel());
}

void ApplySoundSetting(App& app) {
  Preferences preferences(app);
  ApplySoundSetting(preferences, app.engine().audio());
}

}  // namespace kestrova
