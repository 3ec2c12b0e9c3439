// A player's record as the game holds it: a map from key to text. The session holds the
// signed-in player's copy; opponents' and friends' records are read into further instances.
//
// Reads of required keys return nothing when the key is missing or does not parse; the failure
// is logged, and callers show a neutral value and write nothing derived from it.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "platform/services/backend_service.h"

namespace kestrova {

class MyPlayerData {
 public:
  using Map = std::map<std::string, std::string>;

  static constexpr const char* TitleFirstLogin = "TitleFirstLogin";
  static constexpr const char* TotalEarnings = "TotalEarnings";
  static constexpr const char* GamesPlayed = "GamesPlayed";
  static constexpr const char* TwoPlayerWins = "TwoPlayerWins";
  static constexpr const char* FourPlayerWins = "FourPlayerWins";
  static constexpr const char* Coins = "Coins";
  static constexpr const char* Chats = "Chats";
  static constexpr const char* Emoji = "Emoji";
  static constexpr const char* AnimEmoji = "AnimEmoji";
  static constexpr const char* AvatarIndex = "AvatarIndex";
  static constexpr const char* FortuneWheelLastFreeTime = "FortuneWheelLastFreeTime";
  static constexpr const char* PlayerName = "PlayerName";
  static constexpr const char* PImage = "pImage";
  static constexpr const char* LoggedType = "LoggedType";
  static constexpr const char* FacebookID = "FacebookID";
  static constexpr const char* PlayerAvatarUrl = "PlayerAvatarUrl";

  MyPlayerData() = default;  // empty: no map
  explicit MyPlayerData(Map data) : data_(std::move(data)) {}
  static MyPlayerData FromRecord(const services::Record& record);

  bool loaded() const { return data_.has_value(); }
  const std::optional<Map>& data() const { return data_; }
  std::optional<std::string> Value(const std::string& key) const;

  // 0 without a map or without "Coins"; nothing when "Coins" is not a number.
  std::optional<std::int32_t> GetCoins() const;
  std::optional<std::int32_t> GetTotalEarnings() const;
  std::optional<std::int32_t> GetTwoPlayerWins() const;
  std::optional<std::int32_t> GetFourPlayerWins() const;
  // -1 without a map.
  std::optional<std::int32_t> GetPlayedGamesCount() const;
  std::optional<std::string> GetAvatarIndex() const;
  std::optional<std::string> GetChats() const;
  std::string GetEmoji() const;       // "error" when absent
  std::string GetAnimEmoji() const;   // "error" when absent
  std::string GetPlayerName() const;  // "Error" when absent

  // Replaces the values of keys the map already holds; keys it lacks are not added.
  void ApplyLocally(const services::RecordChanges& changes);

  // The eleven values of a fresh account, in their fixed order. `nowTicks` is the moment in
  // 100-nanosecond ticks since 0001-01-01 local time.
  static services::RecordChanges InitialUserData(bool social, std::int64_t nowTicks);
  // Whether a bought-items list (;'3';'0') holds pack n.
  static bool HasBoughtItem(const std::string& list, int pack);
  static std::string BoughtItemToken(int pack);

 private:
  std::optional<std::int32_t> RequiredInt(const char* key) const;
  std::optional<Map> data_;
};

// Plain decimal 32-bit parsing: digits with an optional leading '-', nothing else.
std::optional<std::int32_t> ParseInt32(const std::string& text);

}  // namespace kestrova
