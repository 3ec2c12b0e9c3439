/*
 * Holds a player's record as text and turns values into numbers on request. FromRecord keeps only
 * the value of each backend entry; Value is the lookup the getters build on, and ParseInt32
 * decides what counts as a number. No map, a missing key and unreadable text are separate cases,
 * and the fallback for them differs from getter to getter.
 */
#include "core/my_player_data.h"

#include <spdlog/spdlog.h>

#include <charconv>

#include "core/static_strings.h"

namespace kestrova {

std::optional<std::int32_t> ParseInt32(const std::string& text) {
  std::int32_t value = 0;
  const char* begin = text.data();
  const char* end = text.data() + text.size();
  if (begin == end || *begin == '+') return std::nullopt;
  auto [ptr, ec] = std::from_chars(begin, end, value);
  // from_chars reports overflow through ec and stops at the first character it cannot use, so both
  // results are checked: "12a" leaves ptr at the 'a' and gives nothing, "2147483648" is out of
  // range, and "-5" gives -5.
  if (ec != std::errc{} || ptr != end) return std::nullopt;
  return value;
}

MyPlayerData MyPlayerData::FromRecord(const services::Record& record) {
  Map map;
  for (const auto& [key, entry] : record) map[key] = entry.value;
  return MyPlayerData(std::move(map));
}

std::optional<std::string> MyPlayerData::Value(const std::string& key) const {
  if (!data_) return std::nullopt;
  auto it = data_->find(key);
  if (it == data_->end()) return std::nullopt;
  return it->second;
}

std::optional<std::int32_t> MyPlayerData::RequiredInt(const char* key) const {
  auto text = Value(key);
  if (!text) {
    spdlog::error("player record: required key {} is missing", key);
    return std::nullopt;
  }
  auto value = ParseInt32(*text);
  if (!value) spdlog::error("player record: {} is not a number: '{}'", key, *text);
  return value;
}

std::optional<std::int32_t> MyPlayerData::GetCoins() const {
  auto text = Value(Coins);
  if (!text) return 0;
  auto value = ParseInt32(*text);
  if (!value) spdlog::error("player record: Coins is not a number: '{}'", *text);
  return value;
}

std::optional<std::int32_t> MyPlayerData::GetTotalEarnings() const {
  return RequiredInt(TotalEarnings);
}
std::optional<std::int32_t> MyPlayerData::GetTwoPlayerWins() const {
  return RequiredInt(TwoPlayerWins);
}
std::optional<std::int32_t> MyPlayerData::GetFourPlayerWins() const {
  return RequiredInt(FourPlayerWins);
}
std::optional<std::int32_t> MyPlayerData::GetPlayedGamesCount() const {
  // Tested first so that an unloaded record gives -1 with no error in the log; RequiredInt would
  // report a missing key.
  if (!data_) return -1;
  return RequiredInt(GamesPlayed);
}

std::optional<std::string> MyPlayerData::GetAvatarIndex() const {
  auto value = Value(AvatarIndex);
  // Without a map the result is empty and nothing is logged; the error is for a loaded record that
  // lacks the key.
  if (!value && data_) spdlog::error("player record: required key AvatarIndex is missing");
  return value;
}

std::optional<std::string> MyPlayerData::GetChats() const {
  auto value = Value(Chats);
  if (!value && data_) spdlog::error("player record: required key Chats is missing");
  return value;
}

std::string MyPlayerData::GetEmoji() const {
  return Value(Emoji).value_or("error");
}
std::string MyPlayerData::GetAnimEmoji() const {
  return Value(AnimEmoji).value_or("error");
}
std::string MyPlayerData::GetPlayerName() const {
  return Value(PlayerName).value_or("Error");
}

// If the map holds only Coins, changes to Coins and PlayerName update Coins and drop PlayerName.
// Without a map the call does nothing.
void MyPlayerData::ApplyLocally(const services::RecordChanges& changes) {
  if (!data_) return;
  for (const auto& [key, value] : changes) {
    auto it = data_->find(key);
    if (it != data_->end()) it->second = value;
  }
}

services::RecordChanges MyPlayerData::InitialUserData(bool social, std::int64_t nowTicks) {
  const std::int32_t coins =
      social ? StaticStrings::initCoinsCountSocial : StaticStrings::initCoinsCountGuest;
  return {
      {TotalEarnings, "0"},
      {Chats, ""},
      {Emoji, ""},
      {AnimEmoji, ""},
      {Coins, std::to_string(coins)},
      {AvatarIndex, social ? "fb" : "0"},
      {GamesPlayed, "0"},
      {TwoPlayerWins, "0"},
      {FourPlayerWins, "0"},
      {TitleFirstLogin, "1"},
      {FortuneWheelLastFreeTime, std::to_string(nowTicks)},
  };
}

std::string MyPlayerData::BoughtItemToken(int pack) {
  return ";'" + std::to_string(pack) + "'";
}

// The quotes are part of the search text, so pack 3 is not found in ;'13' but is found in ;'3'.
// The semicolon plays no part in the match.
bool MyPlayerData::HasBoughtItem(const std::string& list, int pack) {
  return list.find("'" + std::to_string(pack) + "'") != std::string::npos;
}

}  // namespace kestrova
