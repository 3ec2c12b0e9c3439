// A player's record: getters and their fallbacks, local updates, the initial values of a fresh
// account, bought-items lists and the strict number parsing behind them.
#include "core/my_player_data.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

#include "core/static_strings.h"

namespace kestrova {
namespace {

using Map = MyPlayerData::Map;

// A getter can end in three ways: the parsed number, a fallback number, or no value at all. The
// expected field is optional so that one table covers them.
struct IntGetterCase {
  const char* name;
  std::optional<Map> record;  // nothing: an empty record (no map)
  std::optional<std::int32_t> (MyPlayerData::*getter)() const;
  std::optional<std::int32_t> expected;
};

class IntGetters : public ::testing::TestWithParam<IntGetterCase> {};

TEST_P(IntGetters, ParseOrFallBack) {
  const auto& c = GetParam();
  // A record without a map and a record with an empty map are different inputs, and
  // GetPlayedGamesCount answers them differently, so the default constructor is used for the
  // first.
  const MyPlayerData data = c.record ? MyPlayerData(*c.record) : MyPlayerData();
  EXPECT_EQ((data.*(c.getter))(), c.expected);
}

// Coins fall back to 0 both without a map and without the key, yet unreadable text gives no value
// instead of 0. Played games give -1 only when there is no map; a map that lacks the key gives no
// value. 2147483648 is one more than a 32-bit integer holds.
const IntGetterCase kIntGetters[] = {
    {"EmptyRecordHasNoCoins", std::nullopt, &MyPlayerData::GetCoins, 0},
    {"EmptyRecordPlayedMinusOne", std::nullopt, &MyPlayerData::GetPlayedGamesCount, -1},
    {"CoinsMissing", Map{{"GamesPlayed", "3"}}, &MyPlayerData::GetCoins, 0},
    {"CoinsNegative", Map{{"Coins", "-200"}}, &MyPlayerData::GetCoins, -200},
    {"CoinsNotANumber", Map{{"Coins", "12k"}}, &MyPlayerData::GetCoins, std::nullopt},
    {"CoinsTooLarge", Map{{"Coins", "2147483648"}}, &MyPlayerData::GetCoins, std::nullopt},
    {"PlayedMissing", Map{{"Coins", "1"}}, &MyPlayerData::GetPlayedGamesCount, std::nullopt},
    {"Played", Map{{"GamesPlayed", "41"}}, &MyPlayerData::GetPlayedGamesCount, 41},
    {"EarningsMissing", Map{}, &MyPlayerData::GetTotalEarnings, std::nullopt},
    {"EarningsEmptyText", Map{{"TotalEarnings", ""}}, &MyPlayerData::GetTotalEarnings,
     std::nullopt},
    {"Earnings", Map{{"TotalEarnings", "1500"}}, &MyPlayerData::GetTotalEarnings, 1500},
    {"TwoPlayerWins", Map{{"TwoPlayerWins", "7"}}, &MyPlayerData::GetTwoPlayerWins, 7},
    {"TwoPlayerWinsOnEmptyRecord", std::nullopt, &MyPlayerData::GetTwoPlayerWins, std::nullopt},
    {"FourPlayerWinsWithBlank", Map{{"FourPlayerWins", " 7"}}, &MyPlayerData::GetFourPlayerWins,
     std::nullopt},
};
INSTANTIATE_TEST_SUITE_P(MyPlayerData, IntGetters, ::testing::ValuesIn(kIntGetters),
                         [](const auto& tc) { return std::string(tc.param.name); });

TEST(TextGetters, FallbacksWhenKeysAreAbsent) {
  const MyPlayerData empty;
  const MyPlayerData bare(Map{});
  // The text getters treat a missing map and a missing key alike. The name falls back to "Error"
  // with a capital, the two emoji lists to "error", while the avatar and the chats have no
  // fallback text and return nothing.
  for (const MyPlayerData* data : {&empty, &bare}) {
    EXPECT_EQ(data->GetPlayerName(), "Error");
    EXPECT_EQ(data->GetEmoji(), "error");
    EXPECT_EQ(data->GetAnimEmoji(), "error");
    EXPECT_FALSE(data->GetAvatarIndex());
    EXPECT_FALSE(data->GetChats());
  }
  const MyPlayerData full(Map{{"PlayerName", "Ada"},
                              {"Emoji", ""},
                              {"AnimEmoji", ";'2'"},
                              {"AvatarIndex", "fb"},
                              {"Chats", ";'0'"}});
  EXPECT_EQ(full.GetPlayerName(), "Ada");
  EXPECT_EQ(full.GetEmoji(), "");  // present but empty is not absent
  EXPECT_EQ(full.GetAnimEmoji(), ";'2'");
  EXPECT_EQ(full.GetAvatarIndex(), "fb");
  EXPECT_EQ(full.GetChats(), ";'0'");
}

TEST(Record, FromBackendRecordKeepsOnlyTheValues) {
  services::Record record;
  record["Coins"] = {"300", 1700000000, true};
  record["pImage"] = {"aGk=", 1700000001, false};
  const auto data = MyPlayerData::FromRecord(record);
  ASSERT_TRUE(data.loaded());
  EXPECT_EQ(data.GetCoins(), 300);
  EXPECT_EQ(data.Value("pImage"), "aGk=");
  // A backend record without entries still produces a map, just one of size 0.
  EXPECT_FALSE(MyPlayerData::FromRecord({}).data()->size());
}

TEST(Record, ApplyLocallyReplacesKnownKeysAndAddsNone) {
  MyPlayerData data(Map{{"Coins", "300"}, {"Chats", ""}});
  // The value replaces the old one and is not added to it: 300 becomes -200, not 100. "Chats" is
  // updated because its key is present, even though its text was empty, and "pImage" is skipped
  // because the map lacks it.
  data.ApplyLocally({{"Coins", "-200"}, {"pImage", "aGk="}, {"Chats", ";'1'"}});
  EXPECT_EQ(*data.data(), (Map{{"Coins", "-200"}, {"Chats", ";'1'"}}));

  MyPlayerData empty;
  empty.ApplyLocally({{"Coins", "5000"}});
  // Changes applied to a record without a map are dropped and do not create one, so the record
  // does not pass for a loaded one.
  EXPECT_FALSE(empty.loaded());
}

TEST(Record, InitialValuesInTheirFixedOrder) {
  const std::int64_t now = 638400000000000000;
  const auto guest = MyPlayerData::InitialUserData(false, now);
  // The changes are a sequence, so this comparison covers the order as well as the values. The
  // time is written out in full as decimal text; it is far beyond 32 bits, so ParseInt32 cannot
  // read it back.
  const services::RecordChanges expected = {
      {"TotalEarnings", "0"},
      {"Chats", ""},
      {"Emoji", ""},
      {"AnimEmoji", ""},
      {"Coins", "5000"},
      {"AvatarIndex", "0"},
      {"GamesPlayed", "0"},
      {"TwoPlayerWins", "0"},
      {"FourPlayerWins", "0"},
      {"TitleFirstLogin", "1"},
      {"FortuneWheelLastFreeTime", "638400000000000000"},
  };
  EXPECT_EQ(guest, expected);

  const auto social = MyPlayerData::InitialUserData(true, now);
  // The loop below indexes both lists with the same i, so a different length has to stop the test
  // first.
  ASSERT_EQ(social.size(), 11u);
  for (std::size_t i = 0; i < social.size(); ++i) {
    EXPECT_EQ(social[i].first, expected[i].first);
    // Only the coins and the avatar depend on the kind of account; every other value must match
    // the guest's.
    if (social[i].first == "Coins") {
      EXPECT_EQ(social[i].second, std::to_string(StaticStrings::initCoinsCountSocial));
    } else if (social[i].first == "AvatarIndex") {
      EXPECT_EQ(social[i].second, "fb");
    } else {
      EXPECT_EQ(social[i].second, expected[i].second) << social[i].first;
    }
  }
  EXPECT_EQ(StaticStrings::initCoinsCountSocial, 20000);
  // A fresh account starts with a record the required getters can read.
  const MyPlayerData fresh(Map(guest.begin(), guest.end()));
  EXPECT_EQ(fresh.GetCoins(), 5000);
  // This getter has no fallback for a key missing from a map, so the initial values must include
  // "0" explicitly.
  EXPECT_EQ(fresh.GetPlayedGamesCount(), 0);
  EXPECT_EQ(fresh.GetTotalEarnings(), 0);
  EXPECT_EQ(fresh.GetTwoPlayerWins(), 0);
  EXPECT_EQ(fresh.GetFourPlayerWins(), 0);
}

struct BoughtCase {
  const char* name;
  const char* list;
  int pack;
  bool bought;
};
class BoughtItems : public ::testing::TestWithParam<BoughtCase> {};

// A pack counts as bought when its number stands between apostrophes. Pack 2 is therefore not
// found in ";'1';'12'", although the digit 2 occurs there. The getters' fallback "error" can be
// passed as a list and holds no pack.
TEST_P(BoughtItems, PackCountsOnlyWithItsApostrophes) {
  const auto& c = GetParam();
  EXPECT_EQ(MyPlayerData::HasBoughtItem(c.list, c.pack), c.bought);
}

const BoughtCase kBought[] = {
    {"OneOfTwo", ";'1';'12'", 1, true},          {"TwelveOfTwo", ";'1';'12'", 12, true},
    {"TwoIsNotInTwelve", ";'1';'12'", 2, false}, {"OneIsNotInTwentyOne", ";'21'", 1, false},
    {"BuyingOrder", ";'3';'0'", 0, true},        {"EmptyList", "", 0, false},
    {"ErrorFallback", "error", 0, false},
};
INSTANTIATE_TEST_SUITE_P(MyPlayerData, BoughtItems, ::testing::ValuesIn(kBought),
                         [](const auto& tc) { return std::string(tc.param.name); });

TEST(BoughtItemsList, TokensBuildTheListTheyAreFoundIn) {
  // Each token carries its own leading semicolon, so appending one to a list, even an empty one,
  // needs no separator.
  const std::string list = MyPlayerData::BoughtItemToken(3) + MyPlayerData::BoughtItemToken(0);
  EXPECT_EQ(list, ";'3';'0'");
  EXPECT_TRUE(MyPlayerData::HasBoughtItem(list, 3));
  EXPECT_FALSE(MyPlayerData::HasBoughtItem(list, 30));
}

TEST(ParseInt32, PlainDecimalOnly) {
  auto good = [](const char* text, std::int32_t value) {
    EXPECT_EQ(ParseInt32(text), value) << '"' << text << '"';
  };
  auto bad = [](const char* text) { EXPECT_FALSE(ParseInt32(text)) << '"' << text << '"'; };
  good("0", 0);
  good("-200", -200);
  good("007", 7);
  good("2147483647", 2147483647);
  // Written as a subtraction because 2147483648 does not fit a 32-bit int, and the minus sign is
  // applied only after the literal has been given its type.
  good("-2147483648", -2147483647 - 1);
  bad("");
  bad("-");
  bad("+5");
  bad(" 5");
  bad("5 ");
  bad("5\n");
  bad("1.5");
  bad("1e3");
  bad("0x10");
  bad("1 000");
  bad("2147483648");
  bad("-2147483649");
  // This exceeds even 64 bits, so widening to a 64-bit number before the range check would not be
  // enough.
  bad("99999999999999999999");
  // The length 4 is given explicitly because a string built from the bare literal would end at the
  // zero byte and leave "12", a valid number. The literal is split so that the 3 is not read as
  // part of the octal escape.
  EXPECT_FALSE(
      ParseInt32(std::string("12\0"
                             "3",
                             4)));
}

}  // namespace
}  // namespace kestrova
