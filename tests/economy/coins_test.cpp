/*
 * Checks the money rules as plain functions, without an app or engine: how amounts are written,
 * how stakes become prizes, and whether a balance covers a price. Most checks are tables of named
 * cases run through one parameterized test, with the edges of the 32-bit and 64-bit ranges among
 * them. The text and affordability checks take 64-bit amounts, while prizes stay within 32 bits
 * and report when they had to be capped.
 */
#include "economy/coins.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "core/my_player_data.h"

namespace kestrova {
namespace {

// Balances and prizes are 32-bit, so this is the largest either can be.
constexpr std::int32_t kMax32 = std::numeric_limits<std::int32_t>::max();

// One amount and the exact text the coin counter shows for it.
struct CoinTextCase {
  const char* name;
  std::int64_t coins;
  const char* text;
};

class CoinTextTest : public testing::TestWithParam<CoinTextCase> {};

TEST_P(CoinTextTest, Formats) {
  EXPECT_EQ(CoinText(GetParam().coins), GetParam().text);
}

// A single digit other than zero gets a leading 0, after the sign if there is one: 5 gives "05"
// and -5 gives "-05", but 0 stays "0". The smallest 64-bit value has no positive counterpart in 64
// bits, so a formatter that simply negated it would overflow.
INSTANTIATE_TEST_SUITE_P(
    Cases, CoinTextTest,
    testing::Values(CoinTextCase{"Zero", 0, "0"}, CoinTextCase{"OneDigitIsPadded", 5, "05"},
                    CoinTextCase{"TwoDigits", 10, "10"}, CoinTextCase{"ThreeDigits", 999, "999"},
                    CoinTextCase{"FirstGroup", 1000, "1 000"},
                    CoinTextCase{"Stake", 250000, "250 000"},
                    CoinTextCase{"Millions", 1234567, "1 234 567"},
                    CoinTextCase{"Largest32Bit", kMax32, "2 147 483 647"},
                    CoinTextCase{"NegativeOneDigit", -5, "-05"},
                    CoinTextCase{"NegativeGrouped", -1234, "-1 234"},
                    CoinTextCase{"Smallest32Bit", std::numeric_limits<std::int32_t>::min(),
                                 "-2 147 483 648"},
                    CoinTextCase{"Smallest64Bit", std::numeric_limits<std::int64_t>::min(),
                                 "-9 223 372 036 854 775 808"}),
    [](const testing::TestParamInfo<CoinTextCase>& c) { return std::string(c.param.name); });

// Counts and coin changes group their digits as coins do, without the counter's padding.
TEST(NumberText, GroupsLikeCoinsEverywhere) {
  // Positive changes carry a plus sign, zero carries none. The change text keeps the coin padding,
  // so 7 reads "+07", while the plain number reads "7".
  const struct {
    std::int64_t n;
    const char* number;
    const char* change;
  } cases[] = {{0, "0", "0"},
               {7, "7", "+07"},
               {-500, "-500", "-500"},
               {1000, "1 000", "+1 000"},
               {-1500, "-1 500", "-1 500"},
               {1234567, "1 234 567", "+1 234 567"}};
  for (const auto& c : cases) {
    EXPECT_EQ(NumberText(c.n), c.number) << c.n;
    EXPECT_EQ(CoinChangeText(c.n), c.change) << c.n;
    // The same groups as the coin text, whatever the padding.
    if (c.n <= -10 || c.n >= 10) {
      // From two digits on there is no padding, so both functions must agree. Between -9 and 9
      // they may differ.
      EXPECT_EQ(NumberText(c.n), CoinText(c.n)) << c.n;
    }
  }
}

// The expected split of the stakes. The capped flag tells a prize that really equals the 32-bit
// maximum from one cut down to it.
struct PrizeCase {
  const char* name;
  int seats;
  std::int32_t stake;
  std::int32_t first;
  std::int32_t second;
  bool capped;
};

class PrizeRule : public testing::TestWithParam<PrizeCase> {};

// All three results are compared, so a prize with the right amount but the wrong capped flag still
// fails.
TEST_P(PrizeRule, SharesTheStakes) {
  const Prizes prizes = PrizesFor(GetParam().seats, GetParam().stake);
  EXPECT_EQ(prizes.firstPlacePrize, GetParam().first);
  EXPECT_EQ(prizes.secondPlacePrize, GetParam().second);
  EXPECT_EQ(prizes.capped, GetParam().capped);
}

// The second place gets its stake back at three or four seats and the first takes the rest: 4
// seats at 500 give 1500 and 500. Other seat counts than 2 to 4 pay one stake to the first. Half
// the maximum, 1073741823, doubles to 2147483646 and fits; one coin more gives 2147483648, which
// is capped.
INSTANTIATE_TEST_SUITE_P(
    Cases, PrizeRule,
    testing::Values(PrizeCase{"TwoSeats", 2, 500, 1000, 0, false},
                    PrizeCase{"ThreeSeats", 3, 500, 1000, 500, false},
                    PrizeCase{"FourSeats", 4, 500, 1500, 500, false},
                    PrizeCase{"OneSeat", 1, 500, 500, 0, false},
                    PrizeCase{"NoSeats", 0, 500, 500, 0, false},
                    PrizeCase{"FiveSeats", 5, 500, 500, 0, false},
                    PrizeCase{"LargestTableStake", 4, 5000000, 15000000, 5000000, false},
                    // A private room's stake comes from outside and may be any 32-bit value.
                    PrizeCase{"FirstPrizeJustFits", 2, kMax32 / 2, kMax32 - 1, 0, false},
                    PrizeCase{"FirstPrizeOverflowsTwoSeats", 2, kMax32 / 2 + 1, kMax32, 0, true},
                    PrizeCase{"FirstPrizeOverflowsFourSeats", 4, kMax32, kMax32, kMax32, true},
                    PrizeCase{"NegativeStakePaysNothing", 4, -500, 0, 0, false}),
    [](const testing::TestParamInfo<PrizeCase>& c) { return std::string(c.param.name); });

// The balance must be at least the price. A negative balance fails even a price of 0.
TEST(SpendingCheck, EqualBalanceIsEnoughOneCoinLessIsNot) {
  EXPECT_TRUE(CanAfford(std::optional<std::int32_t>{500}, 500));
  EXPECT_FALSE(CanAfford(std::optional<std::int32_t>{499}, 500));
  EXPECT_TRUE(CanAfford(std::optional<std::int32_t>{501}, 500));
  EXPECT_FALSE(CanAfford(std::optional<std::int32_t>{-10}, 0));
  // The stake of a listed room without one can only be met by the largest balance there is.
  EXPECT_FALSE(CanAfford(std::optional<std::int32_t>{kMax32 - 1}, kMax32));
}

// The price of 0 in the unreadable rows is deliberate: a bad text read as a balance of 0 would
// pass there, so only a real refusal gives false. "99999999999" is a number but does not fit 32
// bits, and counts as unreadable too.
TEST(SpendingCheck, ReadsTheRecordAndAnUnreadableBalanceAffordsNothing) {
  EXPECT_TRUE(CanAfford(MyPlayerData(MyPlayerData::Map{{"Coins", "300"}}), 300));
  EXPECT_FALSE(CanAfford(MyPlayerData(MyPlayerData::Map{{"Coins", "299"}}), 300));
  EXPECT_FALSE(CanAfford(MyPlayerData(MyPlayerData::Map{{"Coins", "a lot"}}), 0));
  EXPECT_FALSE(CanAfford(MyPlayerData(MyPlayerData::Map{{"Coins", "99999999999"}}), 0));
  // Even the lowest possible price is refused without a balance, so the missing value cannot have
  // been replaced by some number.
  EXPECT_FALSE(CanAfford(std::nullopt, std::numeric_limits<std::int64_t>::min()));
  // No record or no key reads as a balance of 0.
  EXPECT_TRUE(CanAfford(MyPlayerData(), 0));
  // Price 1 against an empty record shows that the missing key gives 0 and not a larger default.
  EXPECT_FALSE(CanAfford(MyPlayerData(MyPlayerData::Map{}), 1));
}

}  // namespace
}  // namespace kestrova
